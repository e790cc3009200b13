// The Windows side of memory: blocks from the C heap, which commits what it gives, so that a
// block the system cannot back is refused at once. A 32-bit process runs out of address space for
// one block long before the machine runs out of memory, so a room falls back to what it can get.
#include "platform/heap_block.h"
#include "platform/platform.h"

#include <cstdlib>

#include <windows.h>

namespace platform {

void BlockRelease::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}

namespace {

// The largest stretch of free address space, where the largest block that can still be had lies.
std::uint64_t largest_free_region()
{
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    auto address = static_cast<const char*>(system.lpMinimumApplicationAddress);
    std::uint64_t largest = 0;
    MEMORY_BASIC_INFORMATION region;
    while (address < system.lpMaximumApplicationAddress &&
           ::VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_FREE && region.RegionSize > largest)
            largest = region.RegionSize;
        address = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return largest;
}

// No room is worth less: a stream that needs more gives "out of memory" either way.
constexpr std::uint64_t smallest_room = 64u << 10;

} // namespace

Block obtain_block(std::uint64_t size)
{
    return heap_block(size);
}

Room obtain_room(std::uint64_t wanted)
{
    if (Block block = heap_block(wanted))
        return {std::move(block), wanted};
    // The whole room cannot be had: the largest the address space still holds, a little less each
    // time the heap cannot place it there.
    std::uint64_t size = largest_free_region();
    if (size > wanted)
        size = wanted;
    for (; size >= smallest_room; size -= size / 8)
        if (Block block = heap_block(size))
            return {std::move(block), size};
    return {};
}

} // namespace platform
