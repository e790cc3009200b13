// What the platform layer does the same way on every system.
#include "platform/common.h"
#include "platform/platform.h"

#include <cstdlib>

namespace platform {

Block heap_block(std::uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return Block();
    return Block(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

std::string text_mode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace platform
