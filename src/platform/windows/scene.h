// The Windows scene of an output's life, which the rooms of its acts share (look.cpp, identity.cpp,
// new_file.cpp, placing.cpp, rewrite.cpp): the output's name, the old file found there and its
// access rules, the new file, and what more than one room asks of a name, a file or the disk.
#pragma once

#include "platform/output/acts.h"
#include "platform/platform.h"
#include "platform/windows/files.h"
#include "platform/windows/win32.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace platform {

// The new file while it is written. Hidden and marked temporary (which also keeps the cache
// manager from writing it out early), opened without sharing so that no other program can open it
// meanwhile, and marked for deletion, so that the system removes it whatever ends the process: a
// closed console window, Ctrl+C, logoff, TerminateProcess. The mark comes off only for the call
// that gives it the output's name, or while it stands as the copy beside a torn old file.
struct NewFile {
    win32::Handle file;
    std::wstring path;
    bool marked = false;
    bool keep = false; // the one whole copy of the new bytes, since the old output is torn

    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { discard(); }

    // Closes it; a file whose mark the file system refused goes by its name, unless it is kept.
    void discard();
};

// What access rules the new file was made with.
enum class Rules { folders, old_files, private_copy };

namespace output {

// The output's name, what was found there, and the new file.
struct Scene {
    const Folder& folder;
    std::wstring path;
    std::wstring input; // the input's path, which may name the output under another spelling
    BY_HANDLE_FILE_INFORMATION old{};
    std::vector<std::uint8_t> security; // the old file's access rules
    NewFile temporary;
    Rules rules = Rules::folders;
    win32::Handle old_file; // the old file, opened for its rewrite and locked against other runs
    std::uint64_t old_size = 0;

    Scene(const Folder& in_folder, std::wstring name, std::wstring input_path)
        : folder(in_folder), path(std::move(name)), input(std::move(input_path))
    {
    }
};

} // namespace output

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

// --- names, files and the disk (scene.cpp) -------------------------------------------------------

// Whether two names are one to the file system, which ignores case.
bool same_text(std::wstring_view a, std::wstring_view b);

// The last component of a full path.
std::wstring_view leaf_of(std::wstring_view path);

// Opens an existing file for writing as a rewrite would (sharing reading and writing, without
// truncating it), giving a holder that denies writing its second to let go.
bool open_as_rewrite(win32::Handle& file, const std::wstring& path);

// The free space the user may still fill on the folder's volume; none known, the most there is.
std::uint64_t free_space(const Folder& folder);

// Whether a call was refused because a file stands at the name it was to give. wine says so
// (ERROR_ALREADY_EXISTS) also of a rename over a file where the file system renames only to a free
// name (fusefat 0.3: EEXIST), whatever ReplaceIfExists asked.
bool taken_by_another_file(DWORD error);

// What a failed call's error says about the folder or the disk, for a file made or renamed.
output::Found finding_of(DWORD error);

// What a failed write of `writing` bytes tells: a full disk wherever the free space left is less
// than that, whatever the file system answered (fusefat under wine: access denied), or that the
// bytes did not reach the file.
output::Found finding_of_write(const Folder& folder, DWORD error, std::size_t writing);

// --- what made the old file that file (identity.cpp) ---------------------------------------------

// The old file's access rules, for the new file to be made with; empty where they cannot be read.
std::vector<std::uint8_t> security_of(const std::wstring& path);

// A new file can be given all the old one has where the user owns it (a new file's owner is the
// user), its access rules can be read, it has no other streams and no other names. Under wine the
// rules stand for a Unix mode that they do not show whole (no group bits) and that a new file
// would not get back from them, so there a new file never has all; a test build can be told to
// take the way Windows takes all the same.
bool identity_can_be_carried(const output::Scene& scene);

// The copy beside a rewrite is the user's alone: only its owner has any access to it. Under wine
// rules become a Unix mode whose group bits follow the owner's reading, so there the owner is
// given writing and deleting alone (mode 0200, as narrow as any file the user may write; without
// writing wine would take it for read-only and never delete it). Its owner may give it back more.
struct PrivateRules {
    SECURITY_DESCRIPTOR descriptor;
    alignas(ACL) std::uint8_t acl[128];
    alignas(TOKEN_USER) std::uint8_t user[256];
};
// The descriptor within `rules`, made for this process's user; null where it cannot be made.
void* private_rules(PrivateRules& rules);

// Gives the open temporary other access rules than it was made with.
bool set_rules(NewFile& temporary, void* security);

// What a rewrite leaves of the old file's attributes; the archive bit marks it changed.
DWORD kept_attributes(DWORD old);

// The attributes and creation time the output is to have (other times of zero stay as they are). On
// a drive that keeps no attributes (under wine fusefat 0.1a refuses the mode it sets with them),
// enough that the file shows those wanted already. fusefat 0.3 changes no mode at all (ENOSYS), and
// wine then refuses every FileBasicInfo, a time alone too (ERROR_GEN_FAILURE): there a file keeps
// the creation time the drive gave it, as every file there does.
bool set_attributes(NewFile& temporary, DWORD attributes, const FILETIME* created);

// --- the new file and its name (new_file.cpp, placing.cpp) ---------------------------------------

// Marks the new file for deletion when its last handle closes, or takes the mark off.
bool set_deletion_mark(NewFile& temporary, bool marked);

// Gives the temporary the output's name in one call, over what is there when `replace`: no moment
// in which the name holds nothing. Unmarked for that call alone. False with the last error set.
bool rename_into_place(NewFile& temporary, const std::wstring& path, bool replace);

// Where the file system renames only to a free name (fusefat 0.3): the old file at `path` is
// renamed aside under a temporary name of its own, the temporary takes the name thus freed, and
// the old file goes. The temporary's deletion mark comes off before the first rename, and the old
// file gets one only once the temporary has the name, so that a process ended between the two
// renames (TerminateProcess, a closed console window, Ctrl+C) leaves both files whole, each under a
// hidden name of its own, and the output's name empty; should the temporary not take the name, the
// old file takes it back. False with the last error set, everything as it was.
bool rename_aside_into_place(NewFile& temporary, const std::wstring& path);

} // namespace platform
