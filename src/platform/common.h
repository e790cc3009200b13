// Pieces of the platform layer that are the same on every system.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A block from the C heap, freed by BlockRelease; null for size 0 or what the heap cannot give.
Block heap_block(std::uint64_t size);

// The text as a text-mode console stream writes it: each LF as CR LF, every other byte as it is.
std::string text_mode(std::string_view text);

} // namespace platform
