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
    posix::Descriptor file;
    std::string temporary; // the name it has, while it has one that is not the output's

    explicit NewFile(int in_folder) : folder(in_folder) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();
};

// What a failed call's errno says about the folder or the disk.
output::Found finding_of(int error);

// Creates the file in the folder with `mode` (the umask narrows it further), so that it is never
// more open than the file it becomes.
output::Found create_output(NewFile& out, mode_t mode);

// Gives an unnamed output a temporary name, so that it outlives a crash beside the old output;
// done at once for one that has a name.
output::Found name_temporarily(NewFile& out);

// Puts the complete output in place under `leaf`: where nothing was there, only while nothing is
// (name_taken otherwise); else renamed over what is. Closed first, so that a file system that
// reports a failed write only then (NFS) leaves the old output alone.
output::Found put_in_place(NewFile& out, const std::string& leaf, bool replacing);

// Leaves the temporary where it is, whatever ends the run: the one whole copy of the new bytes.
void keep_temporary(NewFile& out);

// Removes the temporary name now, and closes the file.
void discard_output(NewFile& out);

} // namespace platform
