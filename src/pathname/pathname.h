// Path-name helpers: the last component of a path and the path without its last extension.
// Both scan bytes from the end and pass over a '\' or '.' that follows a byte of 0x81 or above,
// taking it for the second byte of a double-byte character; '/' always separates.
#pragma once

#include <string_view>

// The text after the last separator, or the whole path when it has none (position 0 never counts).
std::string_view base_name(std::string_view path);

// The text before the last component's extension dot, or the whole path when it has none (a dot
// at position 0 or right after a separator never counts; nothing left of the last separator does).
std::string_view strip_extension(std::string_view path);
