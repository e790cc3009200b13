// What the Windows file sources share: the folder a named file lies in, held open for that file.
#pragma once

#include "platform/platform.h"
#include "platform/windows/win32.h"

#include <string>

namespace platform {

// The folder, open without delete sharing, so that it cannot be renamed, moved or removed while
// its file is converted (where the user may list it); `path` is its full path with the closing
// separator.
struct Folder {
    win32::Handle handle;
    std::wstring path;
};

} // namespace platform
