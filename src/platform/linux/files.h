// What the Linux file sources share: the folder a named file lies in, held open for its files.
#pragma once

#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <string>

#include <sys/types.h>

namespace platform {

// An O_PATH descriptor of the folder: it can be searched and named from, never read. The next
// file named in the same folder shares it (inputs.cpp), as long as the path still leads to it.
struct Folder {
    posix::Descriptor fd;
    std::string path; // as the file's name gives it
    dev_t volume = 0;
    ino_t index = 0;
    int handles = 0; // the handles that hold it now
};

} // namespace platform
