// What the Linux file sources share: the folder a named file lies in, held open for that file.
#pragma once

#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <sys/types.h>

namespace platform {

// An O_PATH descriptor of the folder: it can be searched and named from, never read.
struct Folder {
    posix::Descriptor fd;
};

} // namespace platform
