// Pieces of the platform layer that are the same on every system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text as a text-mode console stream writes it: each LF as CR LF, every other byte as it is.
std::string text_mode(std::string_view text);

} // namespace platform
