// What the Linux file sources share: the folder a named file lies in, held open for that file.
#pragma once

#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <sys/types.h>

namespace platform {

// An O_PATH descriptor of the folder: it can be searched and named from, never read; and the
// device and inode of the input opened in it.
struct Folder {
    posix::Descriptor fd;
    dev_t input_device = 0;
    ino_t input_inode = 0;
};

} // namespace platform
