// The Linux scene of an output's life, which the rooms of its acts share (look.cpp, identity.cpp,
// new_file.cpp, placing.cpp, rewrite.cpp): the output's name in the input's folder, the old file
// found there, the new file, and what more than one room asks of the disk.
#pragma once

#include "platform/linux/posix.h"
#include "platform/linux/stops.h"
#include "platform/output/acts.h"

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// A file with no name (O_TMPFILE), or, where the file system cannot make one or /proc is not there
// to link it by, a named temporary. Whatever ends its life early takes its name with it, unless it
// is kept as the one whole copy of the new bytes.
struct NewFile {
    int folder;
    std::string output;       // the output's name in the folder, which its temporary names tell
    posix::Descriptor file;
    std::string temporary;    // the name it has, while it has one that is not the output's
    bool at_its_name = false; // made at the output's own name, where a temporary name could not go again
    std::uint64_t written = 0;

    NewFile(int in_folder, std::string output_leaf) : folder(in_folder), output(std::move(output_leaf)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();
};

namespace output {

// The output's name in the input's folder, the old file found there, and the new file.
struct Scene {
    int folder;
    std::string leaf;   // as the folder spells it, once it was looked at
    std::string given;  // the path as named, for a system without /proc
    std::string input;  // the input's name in the same folder
    std::uint64_t size; // how many new bytes there are
    long disk = 0;      // the folder's file system, as statfs names it
    bool numbers_kept = true;
    bool reserve = true; // room may be reserved in the old file for its rewrite
    struct stat old{};   // the file at the name, as looked at; once opened for its rewrite, as it stands
    NewFile out;
    posix::Descriptor old_file; // the old file, opened for its rewrite
    std::optional<posix::StopsHeld> stops;

    Scene(int in_folder, std::string name, std::string path, std::string input_leaf, std::uint64_t bytes)
        : folder(in_folder), leaf(std::move(name)), given(std::move(path)), input(std::move(input_leaf)),
          size(bytes), out(in_folder, leaf)
    {
    }
};

} // namespace output

// statfs's names for the file systems whose ways the acts know, and FAT's largest file.
inline constexpr long fuse_magic = 0x65735546, msdos_magic = 0x4d44, exfat_magic = 0x2011BAB0,
                      ntfs3_magic = 0x7366746e, overlay_magic = 0x794c7630, btrfs_magic = 0x9123683e;
inline constexpr std::uint64_t fat_largest_file = (std::uint64_t{1} << 32) - 1;

// --- the disk (scene.cpp) --------------------------------------------------------------------

// The file system a descriptor lies on, as statfs names it; 0 where it cannot say.
long disk_type(int fd);

// The mount a descriptor lies on, as "major:minor".
std::string device_of(int fd);

// The free space the user may still fill there; the most there is where nothing is known.
std::uint64_t free_space(int fd);

// The folder's own entries, so that a name just given survives a crash.
bool flush_folder(int folder);

// --- what made the old file that file (identity.cpp) -----------------------------------------

// The old file reached through the folder's descriptor, so that no part of its path is looked up
// again; by the path given where there is no /proc.
std::string path_of_old(const output::Scene& scene);

// Every extended attribute, POSIX ACLs among them, from the old file onto `to`; false when any of
// them cannot be read or set.
bool carry_attributes(const std::string& old_path, int to);

// The old file's owner and group onto `fd`, as far as the user may give them; true when it has both.
bool give_owner(int fd, const struct stat& old);

// The mode a write by this user leaves the old file, as the kernel leaves its set-ID bits.
mode_t mode_after_a_write(mode_t old);

// A file's inode flags (chattr); false where the file system keeps none, errno set.
bool flags_of(int fd, long& flags);

// Whether an error says the file system does not do what was asked at all.
bool unsupported(int error);

// --- the new file (new_file.cpp, placing.cpp) ----------------------------------------------

// What a failed call's errno says about the folder or the disk, for a name made, linked or renamed.
output::Found finding_of(int error);

// What a failed write of `writing` bytes into `fd` tells, the new file's or a rewrite's: a full
// disk wherever the free space left is less than that, whatever the file system answered.
output::Found finding_of_write(int fd, int error, std::size_t writing);

// Links the open file under `leaf`. AT_EMPTY_PATH is refused to a process without
// CAP_DAC_READ_SEARCH on kernels before 6.10 (newer ones allow it for a file the process opened);
// once refused, the link goes through /proc, which needs no privilege and costs a few microseconds
// more.
bool link_into(int fd, int folder, const std::string& leaf);

// Gives an unnamed new file a temporary name, so that it outlives a crash beside the old output;
// done at once for one that has a name.
output::Found name_temporarily(NewFile& out);


// Whether this run has found that names zconv makes in the folder can be neither renamed nor
// removed again, and learns that of a folder.
bool keeps_names(int folder);
void learn_folder_keeps_names(int folder);

// Leaves the temporary where it is, whatever ends the run: the one whole copy of the new bytes.
void keep_temporary(NewFile& out);

// Removes the temporary name now, and closes the file.
void discard_output(NewFile& out);

// Where the file system renames only to a free name (fusefat 0.3): the file at `leaf` is renamed
// aside under a temporary name of its own, `from` takes the name thus freed, and the old file goes.
// No stop comes between: a kill between the two renames leaves both files, each under a name of
// its own; should `from` not take the name, the old file takes it back.
output::Found swap_in(int folder, const std::string& from, const std::string& leaf);

// Whether another run rewrites the file, or another program holds it for writing (rewrite.cpp).
bool written_by_another(int fd);

} // namespace platform
