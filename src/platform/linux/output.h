// The Linux side of an output's new file, from its creation beside the old output to its taking
// the output's name: unnamed where the system allows, else under a temporary name that a stop
// removes.
#pragma once

#include "platform/linux/posix.h"
#include "platform/output/acts.h"

#include <string>

#include <sys/types.h>

namespace platform {

// A file with no name (O_TMPFILE), or, where the file system cannot make one or /proc is not there
// to link it by, a named temporary. Whatever ends its life early takes its name with it, unless it
// is kept as the one whole copy of the new bytes.
struct NewFile {
    int folder;
    std::string output;    // the output's name in the folder, which its temporary names tell
    posix::Descriptor file;
    std::string temporary; // the name it has, while it has one that is not the output's
    bool at_its_name = false; // made at the output's own name, where a temporary name could not go again

    NewFile(int in_folder, std::string output_leaf) : folder(in_folder), output(std::move(output_leaf)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();
};

// What a failed call's errno says about the folder or the disk.
output::Found finding_of(int error);

// Creates the file in the folder with `mode` (the umask narrows it further), so that it is never
// more open than the file it becomes. Where it can have no name of its own and a temporary name
// could not go again (`names_go_back` false), a new output is made at its own name.
output::Found create_output(NewFile& out, mode_t mode, bool names_go_back);

// Whether this run has found that names zconv makes in the folder can be neither renamed nor
// removed again.
bool keeps_names(int folder);

// Gives an unnamed output a temporary name, so that it outlives a crash beside the old output;
// done at once for one that has a name.
output::Found name_temporarily(NewFile& out);

// How the new file takes the output's name: where nothing was there, only while nothing is
// (name_taken otherwise); over what is there; or, where nothing can be renamed over a file, by way
// of the old file renamed aside.
enum class Placing { to_free_name, over_old, old_aside };

// Puts the complete output in place under `leaf`, closed first, so that a file system that
// reports a failed write only then (NFS) leaves the old output alone.
output::Found put_in_place(NewFile& out, const std::string& leaf, Placing how);

// Where the file system renames only to a free name (fusefat 0.3): the file at `leaf` is renamed
// aside under a temporary name of its own, `from` takes the name thus freed, and the old file goes.
// No stop comes between: a kill between the two renames leaves both files, each under a name of
// its own; should `from` not take the name, the old file takes it back.
output::Found swap_in(int folder, const std::string& from, const std::string& leaf);

// Leaves the temporary where it is, whatever ends the run: the one whole copy of the new bytes.
void keep_temporary(NewFile& out);

// Removes the temporary name now, and closes the file.
void discard_output(NewFile& out);

} // namespace platform
