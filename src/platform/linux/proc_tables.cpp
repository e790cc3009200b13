// The kernel's tables (memory figures, control groups, the mount table) read from their text.
#include "platform/linux/proc_tables.h"

#include <charconv>

namespace platform::proc_tables {

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> number(std::string_view s)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end == s.data())
        return std::nullopt;
    return value;
}

// Calls `each` with every line of the text, without its line end.
template <class Each>
void for_each_line(std::string_view text, Each each)
{
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        each(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

std::vector<std::string_view> split(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t end; (end = s.find(separator)) != std::string_view::npos; s.remove_prefix(end + 1))
        parts.push_back(s.substr(0, end));
    parts.push_back(s);
    return parts;
}

bool holds(std::string_view list, std::string_view item)
{
    for (std::string_view part : split(list, ','))
        if (part == item)
            return true;
    return false;
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ and three octal digits.
std::string unescaped(std::string_view path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 3 < path.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = path[i + k];
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// A mountinfo line cut at " - ": its own fields before, the file system's after.
struct MountLine {
    std::vector<std::string_view> left, right;
};

std::optional<MountLine> mount_line(std::string_view line)
{
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos)
        return std::nullopt;
    MountLine cut{split(line.substr(0, dash), ' '), split(line.substr(dash + 3), ' ')};
    if (cut.left.size() < 5 || cut.right.size() < 3)
        return std::nullopt;
    return cut;
}

struct Mount {
    std::string point;
    std::string root;
};

// The mount of a hierarchy: the second version's, or the first version's that holds `controller`.
std::optional<Mount> find_mount(std::string_view mountinfo, bool version1)
{
    std::optional<Mount> found;
    for_each_line(mountinfo, [&](std::string_view line) {
        std::optional<MountLine> cut = found ? std::nullopt : mount_line(line);
        if (!cut)
            return;
        bool match = version1 ? cut->right[0] == "cgroup" && holds(cut->right[2], "memory") : cut->right[0] == "cgroup2";
        if (match)
            found = Mount{unescaped(cut->left[4]), unescaped(cut->left[3])};
    });
    return found;
}

// The group's path in its hierarchy, from /proc/self/cgroup.
std::optional<std::string> group_path(std::string_view cgroup, bool version1)
{
    std::optional<std::string> found;
    for_each_line(cgroup, [&](std::string_view line) {
        std::vector<std::string_view> fields = split(line, ':');
        if (found || fields.size() < 3)
            return;
        bool match = version1 ? holds(fields[1], "memory") : fields[0] == "0" && fields[1].empty();
        if (match) // the path itself may hold colons
            found = std::string(line.substr(fields[0].size() + fields[1].size() + 2));
    });
    return found;
}

// The group's folder: the mount point joined with the path below what the mount shows as its root.
std::string folder_of(const Mount& mount, std::string path)
{
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0)
        path.erase(0, mount.root.size());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() != '/')
        path = "/" + path;
    return mount.point + path;
}

} // namespace

std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name)
{
    std::optional<std::uint64_t> found;
    for_each_line(text, [&](std::string_view line) {
        if (found || line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
            line[name.size()] != ':')
            return;
        std::string_view value = trimmed(line.substr(name.size() + 1));
        bool in_kib = value.size() > 3 && value.substr(value.size() - 3) == " kB";
        if (std::optional<std::uint64_t> n = number(trimmed(in_kib ? value.substr(0, value.size() - 3) : value)))
            found = in_kib ? *n * 1024 : *n;
    });
    return found;
}

std::optional<std::uint64_t> stat_field(std::string_view text, std::string_view name)
{
    std::optional<std::uint64_t> found;
    for_each_line(text, [&](std::string_view line) {
        if (!found && line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
            found = number(trimmed(line.substr(name.size() + 1)));
    });
    return found;
}

std::optional<std::uint64_t> number_or_max(std::string_view text)
{
    text = trimmed(text);
    if (text == "max")
        return unlimited;
    return number(text);
}

std::optional<MemoryGroup> memory_group(std::string_view cgroup, std::string_view mountinfo)
{
    // Where both hierarchies are mounted, memory is the first version's when it has that controller.
    for (bool version1 : {true, false}) {
        std::optional<std::string> path = group_path(cgroup, version1);
        std::optional<Mount> mount = find_mount(mountinfo, version1);
        if (!path || !mount)
            continue;
        MemoryGroup group{version1, {}};
        std::string folder = folder_of(*mount, *path);
        group.folders.push_back(folder);
        while (!version1 && folder.size() > mount->point.size()) {
            folder.erase(folder.rfind('/'));
            if (folder.size() < mount->point.size())
                break;
            group.folders.push_back(folder);
        }
        return group;
    }
    return std::nullopt;
}

std::uint64_t group_room(std::uint64_t limit, std::uint64_t usage, std::uint64_t reclaimable)
{
    if (limit == unlimited)
        return unlimited;
    std::uint64_t used = usage > reclaimable ? usage - reclaimable : 0;
    return limit > used ? limit - used : 0;
}

namespace {

// The file system's field `field` (0 its type, 2 its own options) of the first mount of `device`.
std::string mount_field(std::string_view mountinfo, std::string_view device, std::size_t field)
{
    std::optional<std::string> found;
    for_each_line(mountinfo, [&](std::string_view line) {
        std::optional<MountLine> cut = found ? std::nullopt : mount_line(line);
        if (cut && cut->left[2] == device)
            found = std::string(cut->right[field]);
    });
    return found.value_or("");
}

} // namespace

std::string mount_type(std::string_view mountinfo, std::string_view device)
{
    return mount_field(mountinfo, device, 0);
}

std::string mount_options(std::string_view mountinfo, std::string_view device)
{
    return mount_field(mountinfo, device, 2);
}

} // namespace platform::proc_tables
