#include "pathname/pathname.h"

#include <cstddef>

namespace {

// A '\' or '.' right after a byte of 0x81 or above may be the trail byte of a
// double-byte character; only that one preceding byte is looked at.
bool hidden_by_lead(std::string_view path, std::size_t i)
{
    return static_cast<unsigned char>(path[i - 1]) >= 0x81;
}

bool is_separator(std::string_view path, std::size_t i)
{
    return path[i] == '/' || (path[i] == '\\' && !hidden_by_lead(path, i));
}

bool is_extension_dot(std::string_view path, std::size_t i)
{
    return path[i] == '.' && !hidden_by_lead(path, i);
}

} // namespace

std::string_view base_name(std::string_view path)
{
    for (std::size_t i = path.size(); i-- > 1;) {
        if (is_separator(path, i))
            return path.substr(i + 1);
    }
    return path;
}

std::string_view strip_extension(std::string_view path)
{
    for (std::size_t i = path.size(); i-- > 1;) {
        if (is_extension_dot(path, i))
            return path.substr(0, i);
    }
    return path;
}
