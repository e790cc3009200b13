// The Linux side of memory: a block is taken only when the system can give it, so that a file too
// large for the machine, the process's limits or its control group fails on its own, never by the
// out-of-memory killer; large blocks are mapped from the kernel and committed only where written.
#include "platform/heap_block.h"
#include "platform/linux/proc_tables.h"
#include "platform/linux/memory.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace platform {

void BlockRelease::operator()(std::uint8_t* block) const noexcept
{
    if (mapped)
        ::munmap(block, mapped);
    else
        std::free(block);
}

namespace {

// Blocks from this size on are mapped from the kernel on their own; smaller ones come from the
// heap, which keeps them for the next file.
constexpr std::size_t large_block = 2u << 20;

// Smaller blocks are taken without asking what the system can give: reading its figures costs
// about 50 microseconds (measured), which only a block this large, and its file, makes small.
constexpr std::uint64_t worth_asking = 16u << 20;

// Left over for what the process needs beside its blocks: the empty process (about 3 MiB
// resident), zlib's working memory (about 270 KiB to compress, 40 KiB to expand) and stdio.
constexpr std::uint64_t margin = 8u << 20;

// A whole-file block straight from the kernel. Nothing is committed until it is written, and
// with MAP_NORESERVE a room larger than what the overcommit heuristic allows in one piece can be
// reserved. (Huge pages were tried: on the virtual machines measured, their pages came cold from
// the host and cost more than the faults they saved.)
Block map_block(std::size_t size)
{
    void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return Block();
    return Block(static_cast<std::uint8_t*>(area), BlockRelease{size});
}

Block take(std::uint64_t size)
{
    return size >= large_block ? map_block(static_cast<std::size_t>(size)) : heap_block(size);
}

std::uint64_t least(std::uint64_t a, std::uint64_t b)
{
    return a < b ? a : b;
}

std::uint64_t room_left(std::uint64_t limit, std::uint64_t used)
{
    return limit > used ? limit - used : 0;
}

std::string read_file(const std::string& path)
{
    return posix::read_text(path.c_str());
}

// What the machine can give without swapping out or killing: the kernel's own estimate.
std::uint64_t machine_can_give()
{
    return proc_tables::kib_field(posix::read_text("/proc/meminfo"), "MemAvailable").value_or(proc_tables::unlimited);
}

// What the address-space and data limits (ulimit -v, ulimit -d) leave the process. The kernel
// refuses a mapping past them anyway; asking first sizes a room to fit.
std::uint64_t limits_can_give()
{
    rlimit as{}, data{};
    bool as_set = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    bool data_set = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!as_set && !data_set)
        return proc_tables::unlimited;
    std::string status = posix::read_text("/proc/self/status");
    std::uint64_t room = proc_tables::unlimited;
    if (as_set)
        room = least(room, room_left(as.rlim_cur, proc_tables::kib_field(status, "VmSize").value_or(0)));
    if (data_set)
        room = least(room, room_left(data.rlim_cur, proc_tables::kib_field(status, "VmData").value_or(0)));
    return room;
}

// The first version states its inherited limit and its usage with the file pages among it.
std::uint64_t version1_group_can_give(const std::string& folder)
{
    std::string stat = read_file(folder + "/memory.stat");
    std::optional<std::uint64_t> limit = proc_tables::stat_field(stat, "hierarchical_memory_limit");
    std::optional<std::uint64_t> usage = proc_tables::number_or_max(read_file(folder + "/memory.usage_in_bytes"));
    // Without a limit the kernel shows its largest page count in bytes, somewhat below 2^63.
    if (!limit || !usage || *limit >= (std::uint64_t{1} << 62))
        return proc_tables::unlimited;
    std::uint64_t files = proc_tables::stat_field(stat, "total_active_file").value_or(0) +
                          proc_tables::stat_field(stat, "total_inactive_file").value_or(0);
    return proc_tables::group_room(*limit, *usage, files);
}

// The second version: every group from the process's up may set a limit of its own.
std::uint64_t version2_group_can_give(const std::vector<std::string>& folders)
{
    std::uint64_t room = proc_tables::unlimited;
    for (const std::string& folder : folders) {
        std::optional<std::uint64_t> limit = proc_tables::number_or_max(read_file(folder + "/memory.max"));
        std::optional<std::uint64_t> usage = proc_tables::number_or_max(read_file(folder + "/memory.current"));
        if (!limit || *limit == proc_tables::unlimited || !usage)
            continue;
        std::string stat = read_file(folder + "/memory.stat");
        std::uint64_t files = proc_tables::stat_field(stat, "active_file").value_or(0) +
                              proc_tables::stat_field(stat, "inactive_file").value_or(0);
        room = least(room, proc_tables::group_room(*limit, *usage, files));
    }
    return room;
}

// What the memory control group (a container's limit, a systemd slice) leaves the process.
std::uint64_t group_can_give()
{
    // Where the group is does not change during a run; what it holds does.
    static const std::optional<proc_tables::MemoryGroup> group =
        proc_tables::memory_group(posix::read_text("/proc/self/cgroup"), posix::read_text("/proc/self/mountinfo"));
    if (!group || group->folders.empty())
        return proc_tables::unlimited;
    return group->version1 ? version1_group_can_give(group->folders.front()) : version2_group_can_give(group->folders);
}

// The largest block the system can give now, with the margin and the block's own page tables
// (8 bytes for each 4 KiB page written) left aside.
std::uint64_t largest_block_now()
{
    std::uint64_t can_give = least(machine_can_give(), least(limits_can_give(), group_can_give()));
    if (can_give == proc_tables::unlimited)
        return can_give;
    std::uint64_t usable = can_give > margin ? can_give - margin : 0;
    return usable - usable / 513;
}

} // namespace

void posix::tune_heap()
{
    // zlib's working memory (about 270 KB for each file) and the blocks of small files stay in
    // the heap for the next file instead of going back to the kernel after every one. Blocks of
    // 2 MiB and more are mapped on their own (take).
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block));
}

Block obtain_block(std::uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return Block();
    if (size >= worth_asking && size > largest_block_now())
        return Block();
    return take(size);
}

Room obtain_room(std::uint64_t wanted)
{
    std::uint64_t size = least(wanted, SIZE_MAX);
    if (size >= worth_asking)
        size = least(size, largest_block_now());
    // Where the kernel still refuses (strict overcommit), a smaller room may yet be had.
    for (; size > 0; size /= 2) {
        if (Block block = take(size))
            return {std::move(block), size};
        if (size < worth_asking)
            break;
    }
    return {};
}

} // namespace platform
