// What the platform layer does the same way on every system.
#include "platform/common.h"
#include "platform/platform.h"


namespace platform {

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
