// Heap blocks for images and output rooms; the same C heap on every system.
#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>

namespace platform {

void BlockRelease::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}

Block obtain_block(std::uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return Block();
    return Block(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

} // namespace platform
