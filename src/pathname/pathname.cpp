#include "pathname/pathname.h"

#include <cstddef>

namespace {

// A '\' or '.' right after a byte of 0x81 or above may be the trail byte of a
// double-byte character; only that one preceding byte is looked at.
bool hidden_by_lead(std::string_view path, std::size_t i)
{
    return static_cast<unsigned char>(path[i - 1]) >= 0x81;
}

// A '\' in the first byte has no byte before it that could hide it.
bool is_separator(std::string_view path, std::size_t i)
{
    return path[i] == '/' || (path[i] == '\\' && (i == 0 || !hidden_by_lead(path, i)));
}

// A separator in the first byte has nothing before it that could hide it.
bool separator_before(std::string_view path, std::size_t i)
{
    std::size_t before = i - 1;
    if (before == 0)
        return path[0] == '/' || path[0] == '\\';
    return is_separator(path, before);
}

// A dot that begins the last component (".profile") names the file; it starts no extension.
bool is_extension_dot(std::string_view path, std::size_t i)
{
    return path[i] == '.' && !hidden_by_lead(path, i) && !separator_before(path, i);
}

} // namespace

// A file right under the root ("/x.txt", "\\x.txt") is named by what follows that first separator.
std::string_view base_name(std::string_view path)
{
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_separator(path, i))
            return path.substr(i + 1);
    }
    return path;
}

// The search ends at the last component's separator: a dot in a folder's name is no extension, so
// that an output always lands in its input's folder.
std::string_view strip_extension(std::string_view path)
{
    for (std::size_t i = path.size(); i-- > 1;) {
        if (is_separator(path, i))
            return path;
        if (is_extension_dot(path, i))
            return path.substr(0, i);
    }
    return path;
}
