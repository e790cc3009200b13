#include "platform/linux/proc_tables.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::proc_tables;

constexpr std::string_view meminfo = "MemTotal:       24598084 kB\n"
                                     "MemFree:        23760252 kB\n"
                                     "MemAvailable:   23932780 kB\n"
                                     "Buffers:           12084 kB\n";

TEST(ProcTables, FieldsOfProcFiles)
{
    EXPECT_EQ(kib_field(meminfo, "MemAvailable"), 23932780ull * 1024);
    EXPECT_EQ(kib_field(meminfo, "MemTotal"), 24598084ull * 1024);
    EXPECT_EQ(kib_field(meminfo, "Mem"), std::nullopt) << "a name is matched whole";
    EXPECT_EQ(kib_field("Name:\tzconv\nVmSize:\t    2668 kB\nVmData:\t     312 kB\n", "VmData"), 312ull * 1024);
    EXPECT_EQ(kib_field("MemTotal: 1 kB", "MemAvailable"), std::nullopt) << "an old kernel without the estimate";

    constexpr std::string_view stat = "cache 4096\nrss 8192\nhierarchical_memory_limit 536870912\n"
                                      "total_inactive_file 1000\ntotal_active_file 24\ninactive_file 7\n";
    EXPECT_EQ(stat_field(stat, "hierarchical_memory_limit"), 536870912u);
    EXPECT_EQ(stat_field(stat, "inactive_file"), 7u) << "not total_inactive_file";
    EXPECT_EQ(stat_field(stat, "swap"), std::nullopt);

    EXPECT_EQ(number_or_max("536870912\n"), 536870912u);
    EXPECT_EQ(number_or_max("max\n"), unlimited);
    EXPECT_EQ(number_or_max(""), std::nullopt) << "a file that could not be read";
}

// Each layout: /proc/self/cgroup, /proc/self/mountinfo, and the folders that must be found.
struct Layout {
    const char* what;
    std::string_view cgroup, mountinfo;
    bool version1;
    std::vector<std::string> folders;
};

const Layout layouts[] = {
    {"both hierarchies, memory in the first (this project's machines)",
     "4:memory:/process_api/c306\n0::/\n",
     "25 24 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
     "30 25 0:27 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
     "35 25 0:32 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
     true, {"/sys/fs/cgroup/memory/process_api/c306"}},
    {"the second version only, a systemd service: every level up may limit",
     "0::/system.slice/backup.service\n",
     "27 22 0:24 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
     false, {"/sys/fs/cgroup/system.slice/backup.service", "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}},
    {"a container with its own cgroup namespace",
     "0::/\n",
     "612 600 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup ro\n",
     false, {"/sys/fs/cgroup"}},
    {"a container whose group is mounted as the hierarchy's root",
     "12:cpu,cpuacct:/docker/abc\n9:memory:/docker/abc\n",
     "700 690 0:40 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
     true, {"/sys/fs/cgroup/memory"}},
    {"a mount point with a blank, escaped",
     "0::/a\n", "27 22 0:24 / /mnt/cgroup\\040two rw - cgroup2 none rw\n",
     false, {"/mnt/cgroup two/a", "/mnt/cgroup two"}},
    // mountinfo escapes a blank, a tab, a newline and a backslash; one may end the field.
    {"a mount point ending in an escaped backslash, a tab and a newline within",
     "0::/a\n", "27 22 0:24 / /mnt/t\\011n\\012b\\134 rw - cgroup2 none rw\n",
     false, {"/mnt/t\tn\nb\\/a", "/mnt/t\tn\nb\\"}},
    {"a mount point ending in an escaped blank",
     "4:memory:/x\n", "30 25 0:27 / /mnt/memory\\040 rw - cgroup cgroup rw,memory\n",
     true, {"/mnt/memory /x"}},
    {"a group mounted as the hierarchy's root, that root ending in an escaped blank",
     "9:memory:/docker/ab /inner\n",
     "700 690 0:40 /docker/ab\\040 /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
     true, {"/sys/fs/cgroup/memory/inner"}},
    // /proc/self/cgroup splits at the first two colons only: the path after them may hold more.
    {"a second-version group whose path holds colons",
     "0::/system.slice/run-u1:2.service\n",
     "27 22 0:24 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
     false, {"/sys/fs/cgroup/system.slice/run-u1:2.service", "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}},
    {"a first-version group whose path holds a colon",
     "12:cpu,cpuacct:/k8s:pod1\n4:memory:/k8s:pod1/c:1\n",
     "30 25 0:27 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n",
     true, {"/sys/fs/cgroup/memory/k8s:pod1/c:1"}},
};

TEST(ProcTables, TheMemoryGroupIsFoundWhereverItIsMounted)
{
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        std::optional<MemoryGroup> group = memory_group(layout.cgroup, layout.mountinfo);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->version1, layout.version1);
        EXPECT_EQ(group->folders, layout.folders);
    }
}

// A container's mount table runs to many KiB: the group's mount is found wherever it stands, past
// lines of other mounts (their blanks escaped, their optional fields many) and the first version's
// other controllers; the first mount of the hierarchy is the one taken.
TEST(ProcTables, TheGroupIsFoundInALargeMountTable)
{
    std::string mountinfo;
    for (int i = 0; i < 300; ++i)
        mountinfo += std::to_string(100 + i) + " 99 0:" + std::to_string(50 + i) + " / /var/lib/docker/overlay2/" +
                     std::string(64, 'a' + i % 26) + "/merged\\040-\\040x rw,relatime shared:" + std::to_string(i) +
                     " - overlay overlay rw,lowerdir=/l" + std::to_string(i) + "\n";
    mountinfo += "500 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
    mountinfo += "501 36 0:36 /docker/abc /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    mountinfo += "502 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    ASSERT_GT(mountinfo.size(), 16u * 1024);
    std::optional<MemoryGroup> group = memory_group("9:memory:/docker/abc/inner\n0::/\n", mountinfo);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->version1);
    EXPECT_EQ(group->folders, std::vector<std::string>{"/sys/fs/cgroup/memory/inner"});

    std::string version2 = mountinfo.substr(0, mountinfo.find("500 36"));
    version2 += "600 22 0:24 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    version2 += "601 600 0:24 /system.slice /mnt/slice rw - cgroup2 cgroup2 rw\n"; // the same again, deeper
    group = memory_group("0::/system.slice/x.service\n", version2);
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->version1);
    EXPECT_EQ(group->folders, (std::vector<std::string>{"/sys/fs/cgroup/system.slice/x.service",
                                                         "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}));
}

TEST(ProcTables, NoGroupWithoutAMountOrAnEntry)
{
    // The first version mounted without its memory controller, and no second version.
    EXPECT_FALSE(memory_group("4:memory:/x\n", "30 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"));
    EXPECT_FALSE(memory_group("", "27 22 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"));
    EXPECT_FALSE(memory_group("0::/\n", ""));
}

TEST(ProcTables, AGroupGivesItsLimitLessWhatItCannotTakeBack)
{
    EXPECT_EQ(group_room(512, 100, 0), 412u);
    EXPECT_EQ(group_room(512, 500, 300), 312u) << "file pages are taken back before memory is refused";
    EXPECT_EQ(group_room(512, 900, 0), 0u) << "over its limit it gives nothing, not a wrapped count";
    EXPECT_EQ(group_room(512, 100, 200), 512u);
    EXPECT_EQ(group_room(unlimited, 100, 0), unlimited);
}

// The mount a file's device belongs to, by its "major:minor": the first of several that share it (a
// bind mount), a FUSE file system by its own name, past optional fields and escaped blanks.
TEST(ProcTables, TheTypeOfAMount)
{
    constexpr std::string_view mountinfo =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "51 22 0:45 / /media/stick\\040one rw,nosuid,nodev shared:30 master:2 - fuse.fusefat fusefat rw,user_id=0\n"
        "52 22 0:46 / /mnt/e rw - fuseblk /dev/loop1 rw,allow_other\n"
        "60 22 254:1 /home /srv/home rw - ext4 /dev/vda1 rw\n"
        "61 22 8:17 / /mnt/k rw - vfat /dev/sdb1 rw,fmask=0022\n";
    EXPECT_EQ(mount_type(mountinfo, "0:45"), "fuse.fusefat");
    EXPECT_EQ(mount_type(mountinfo, "0:46"), "fuseblk");
    EXPECT_EQ(mount_type(mountinfo, "254:1"), "ext4");
    EXPECT_EQ(mount_type(mountinfo, "8:17"), "vfat");
    EXPECT_EQ(mount_type(mountinfo, "0:4"), "") << "a device matched whole";
    EXPECT_EQ(mount_type("", "8:17"), "") << "a mount table that could not be read";
}

// A mount's own options, which say whether btrfs compresses what is written there.
TEST(ProcTables, TheOptionsOfAMount)
{
    constexpr std::string_view mountinfo =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro\n"
        "70 22 0:50 / /srv/data\\134x rw,relatime - btrfs /dev/vdb rw,compress-force=zstd:3,space_cache=v2\n"
        "71 22 0:50 /sub /srv/sub rw - btrfs /dev/vdb rw,space_cache=v2\n";
    EXPECT_EQ(mount_options(mountinfo, "254:1"), "rw,errors=remount-ro");
    EXPECT_EQ(mount_options(mountinfo, "0:50"), "rw,compress-force=zstd:3,space_cache=v2") << "the first of a device";
    EXPECT_EQ(mount_options(mountinfo, "0:5"), "");
}

} // namespace
