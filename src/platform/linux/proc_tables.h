// The kernel's tables (memory figures, control groups, the mount table), read from the text of its
// files by pure functions, so that every format (meminfo, process status, control groups of both
// versions, mountinfo) is tested without a system that writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc_tables {

inline constexpr std::uint64_t unlimited = UINT64_MAX;

// A "Name:   value kB" line of /proc/meminfo or /proc/self/status, in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name);

// A "name value" line of a control group's memory.stat.
std::optional<std::uint64_t> stat_field(std::string_view text, std::string_view name);

// A control group file that holds one number, or "max" for none (unlimited).
std::optional<std::uint64_t> number_or_max(std::string_view text);

// Where the process's memory control group is, from /proc/self/cgroup and /proc/self/mountinfo.
// A first-version group states the limit it inherits (hierarchical_memory_limit), so its own folder
// is enough; a second-version group does not, so every folder from it up to its hierarchy's root
// is listed, each of which may set a limit.
struct MemoryGroup {
    bool version1 = false;
    std::vector<std::string> folders;
};
std::optional<MemoryGroup> memory_group(std::string_view cgroup, std::string_view mountinfo);

// What a group can still give: its limit less its usage, plus the file pages it holds, which the
// kernel takes back before it refuses memory. Never less than nothing.
std::uint64_t group_room(std::uint64_t limit, std::uint64_t usage, std::uint64_t reclaimable);

// The type of the mount whose device is `device` ("major:minor"), from /proc/self/mountinfo, with
// a FUSE file system's own name after it ("fuse.fusefat"); empty where no mount has that device.
std::string mount_type(std::string_view mountinfo, std::string_view device);

// The options of that mount's file system itself ("rw,compress=zstd:3,space_cache=v2"); empty where
// there is none.
std::string mount_options(std::string_view mountinfo, std::string_view device);

} // namespace platform::proc_tables
