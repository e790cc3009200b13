// What the Windows file sources share: full paths in the form that takes any length, the folder a
// named file lies in, held open for that file, and positions in a file.
#pragma once

#include "platform/platform.h"
#include "platform/windows/win32.h"

#include <cstdint>
#include <string>

#include <windows.h>

namespace platform {

// The folder, open without delete sharing, so that it cannot be renamed, moved or removed while
// its file is converted (where the user may list it); `path` is its full path with the closing
// separator.
struct Folder {
    win32::Handle handle;
    std::wstring path;
};

namespace win32 {

// The form of a path that the file functions take at any length: \\?\ and the full path. A name
// already in that form is the user's exact name and is used as it stands.
std::wstring system_path(const std::wstring& path);

// The folder part of a full path, with its closing separator; empty when there is none.
std::wstring folder_of(const std::wstring& full);

bool seek(HANDLE h, std::uint64_t to);
bool set_end(HANDLE h, std::uint64_t at);

} // namespace win32

} // namespace platform
