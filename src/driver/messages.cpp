#include "driver/messages.h"

#include <zlib.h>

namespace message {

std::string fill(std::string_view pattern, std::string_view first, std::string_view second)
{
    std::string line;
    line.reserve(pattern.size() + first.size() + second.size());
    std::string_view names[] = {first, second};
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%s") == 0 && next < 2) {
            line += names[next++];
            ++i;
        } else {
            line += pattern[i];
        }
    }
    return line;
}

std::string_view reason_for(int result)
{
    switch (result) {
    case Z_BUF_ERROR:
        return buffer_too_small;
    case Z_MEM_ERROR:
        return out_of_memory;
    case Z_DATA_ERROR:
        return invalid_data;
    default:
        return cause_unknown;
    }
}

} // namespace message
