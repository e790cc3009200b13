// A block from the C heap, the way both systems take their smaller blocks.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>

namespace platform {

// Freed by BlockRelease; null for size 0 or what the heap cannot give.
inline Block heap_block(std::uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return Block();
    return Block(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

} // namespace platform
