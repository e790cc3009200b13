#include "scratch.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Replace = Scratch;

// Puts `text` at `path` through its folder, as the driver does.
bool replace(const std::string& path, std::string_view text)
{
    platform::Name name{path, path};
    platform::FolderHandle folder = platform::open_folder(name);
    platform::Status status;
    return folder && platform::replace_file(*folder, name, as_bytes(text), {}, status);
}

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(Replace, CreatesAndReplaces)
{
    ASSERT_TRUE(replace(path("out.enc"), "first"));
    EXPECT_EQ(read("out.enc"), "first");
    ASSERT_TRUE(replace(path("out.enc"), ""));
    EXPECT_EQ(read("out.enc"), "");
    EXPECT_EQ(leaves(), std::vector<std::string>{"out.enc"}) << "no temporary file may remain";
}

// A new output gets what a new file gets (0666 less the umask); a replacement the mode of the file
// it replaces, even where the umask would have narrowed it, but never its setuid, setgid or sticky
// bit, which were the old bytes' and are no rewrite's.
TEST_F(Replace, KeepsTheModeOfTheFileItReplaces)
{
    const struct {
        mode_t umask, new_output;
    } umasks[] = {{027, 0640}, {022, 0644}, {002, 0664}, {000, 0666}};
    for (const auto& u : umasks) {
        SCOPED_TRACE(u.umask);
        write("wide.enc", "old");
        ASSERT_EQ(::chmod(path("wide.enc").c_str(), 0666), 0);
        write("narrow.enc", "old");
        ASSERT_EQ(::chmod(path("narrow.enc").c_str(), 0600), 0);
        write("special.enc", "old");
        ASSERT_EQ(::chmod(path("special.enc").c_str(), 07755), 0);
        mode_t saved = ::umask(u.umask);
        bool placed = replace(path("new.enc"), "new") && replace(path("wide.enc"), "new") &&
                      replace(path("narrow.enc"), "new") && replace(path("special.enc"), "new");
        ::umask(saved);
        ASSERT_TRUE(placed);
        EXPECT_EQ(mode_of(path("new.enc")), u.new_output);
        EXPECT_EQ(mode_of(path("wide.enc")), 0666u);
        EXPECT_EQ(mode_of(path("narrow.enc")), 0600u);
        // As a write by the same user leaves them: root keeps every bit, a user keeps the sticky one.
        EXPECT_EQ(mode_of(path("special.enc")), ::geteuid() == 0 ? 07755u : 01755u);
        fs::remove(path("new.enc"));
    }
}

// Root may give a replacement any owner and group: each is kept on its own.
TEST_F(Replace, KeepsTheOwnerAndTheGroupWhereTheUserMayGiveThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const struct {
        uid_t uid;
        gid_t gid;
    } owners[] = {{65534, 0}, {0, 65534}, {65534, 65534}};
    for (const auto& o : owners) {
        SCOPED_TRACE(std::to_string(o.uid) + ":" + std::to_string(o.gid));
        write("out.enc", "old");
        ASSERT_EQ(::chown(path("out.enc").c_str(), o.uid, o.gid), 0);
        ASSERT_TRUE(replace(path("out.enc"), "new"));
        struct stat st{};
        ASSERT_EQ(::stat(path("out.enc").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, o.uid);
        EXPECT_EQ(st.st_gid, o.gid);
        EXPECT_EQ(read("out.enc"), "new");
    }
}

// An access ACL in the kernel's form: version 2, then (tag, permissions, id) entries. This one
// lets user 1234 read a file that is otherwise its owner's alone.
std::string access_acl()
{
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 1234}, {0x04, 0, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
                             {0x20, 0, 0xFFFFFFFF}};
    std::string acl("\x02\0\0\0", 4);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

std::string attribute(const std::string& path, const char* key)
{
    std::string value(256, '\0');
    ssize_t n = ::getxattr(path.c_str(), key, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n < 0 ? "(none)" : value;
}

TEST_F(Replace, KeepsExtendedAttributesAndAcls)
{
    write("out.enc", "old");
    if (::setxattr(path("out.enc").c_str(), "user.origin", "scanner", 7, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
    std::string acl = access_acl();
    if (::setxattr(path("out.enc").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    mode_t mode = mode_of(path("out.enc"));
    ASSERT_TRUE(replace(path("out.enc"), "new"));
    EXPECT_EQ(read("out.enc"), "new");
    EXPECT_EQ(attribute(path("out.enc"), "user.origin"), "scanner");
    EXPECT_EQ(attribute(path("out.enc"), "system.posix_acl_access"), acl);
    EXPECT_EQ(mode_of(path("out.enc")), mode) << "the group bits of a file with an ACL are its mask";
}

// Large old files take another path first: their cached pages are dropped before the new bytes
// are written. A link there is replaced itself; its target is left as it was.
TEST_F(Replace, LargeFilesAndLinksToThem)
{
    const std::string large(3 << 20, 'o');
    write("out.enc", large);
    write("target", large);
    ASSERT_EQ(::chmod(path("out.enc").c_str(), 0640), 0);
    fs::create_symlink(path("target"), path("link.enc"));
    fs::create_symlink(path("nowhere"), path("dangling.enc"));
    ASSERT_TRUE(replace(path("out.enc"), "new"));
    ASSERT_TRUE(replace(path("link.enc"), "link"));
    ASSERT_TRUE(replace(path("dangling.enc"), "dangling"));
    EXPECT_EQ(read("out.enc"), "new");
    EXPECT_EQ(mode_of(path("out.enc")), 0640u);
    for (const char* leaf : {"link.enc", "dangling.enc"})
        EXPECT_FALSE(fs::is_symlink(path(leaf))) << leaf;
    EXPECT_EQ(read("link.enc"), "link");
    EXPECT_EQ(read("dangling.enc"), "dangling");
    EXPECT_EQ(read("target"), large);
    EXPECT_EQ(leaves(), (std::vector<std::string>{"dangling.enc", "link.enc", "out.enc", "target"}));
}

// The temporary is made beside the output and reached from its folder, so a folder whose path
// leaves no room for a temporary's name after it still takes an output.
TEST_F(Replace, InAFolderAsDeepAsPathsAllow)
{
    std::string folder = path("");
    while (folder.size() < 4080 - 101)
        folder += std::string(100, 'd') + "/";
    folder += std::string(4080 - folder.size(), 'e');
    ASSERT_EQ(folder.size(), 4080u);
    fs::create_directories(folder);
    std::string output = folder + "/a.enc";
    ASSERT_TRUE(replace(output, "new"));
    ASSERT_TRUE(replace(output, "newer"));
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(Replace, RefusesWhatItCannotWriteAndLeavesNoTrace)
{
    fs::create_directory(path("folder.enc"));
    EXPECT_FALSE(replace(path("folder.enc"), "x"));
    EXPECT_FALSE(replace(path("no/such/folder/out.enc"), "x"));
    EXPECT_FALSE(replace(path(std::string(300, 'n') + ".enc"), "x"));
    EXPECT_EQ(leaves(), std::vector<std::string>{"folder.enc"});
}

// Root may write any file, so as root the check runs as nobody for the one call.
struct AsOrdinaryUser {
    bool switched = ::geteuid() == 0 && ::setegid(65534) == 0 && ::seteuid(65534) == 0;
    ~AsOrdinaryUser()
    {
        if (switched && (::seteuid(0) != 0 || ::setegid(0) != 0))
            std::abort();
    }
};

TEST_F(Replace, RespectsAReadOnlyFile)
{
    fs::permissions(dir, fs::perms::all);
    write("out.enc", "keep");
    ASSERT_EQ(::chmod(path("out.enc").c_str(), 0444), 0);
    bool replaced;
    {
        AsOrdinaryUser user;
        replaced = replace(path("out.enc"), "new");
    }
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read("out.enc"), "keep");
    EXPECT_EQ(leaves(), std::vector<std::string>{"out.enc"});
}

// The test build notes in its trace each flush that succeeded: every replaced output's new bytes
// reach the disk before the old ones can go, the input itself by another name among them (a file
// of two names, rewritten beside a copy so that both keep leading to it); a new output, whose
// input is still there, is not flushed.
TEST_F(Replace, EveryReplacementIsFlushedFirstAndNoNewOutputIs)
{
#if !defined(ZCONV_TEST_HOOKS)
    GTEST_SKIP() << "a build without the test hooks keeps no trace";
#endif
    std::string trace = path("trace");
    ::setenv("ZCONV_TEST_TRACE", trace.c_str(), 1);
    write("REPORT.ENC", "only copy");
    ASSERT_EQ(::link(path("REPORT.ENC").c_str(), path("REPORT.enc").c_str()), 0);
    write("other.enc", "another file");
    EXPECT_TRUE(replace(path("new.enc"), "x"));
    EXPECT_EQ(read("trace"), "plan new name\nwriting\n") << "a new output is not flushed";
    EXPECT_TRUE(replace(path("other.enc"), "x"));
    EXPECT_TRUE(replace(path("REPORT.enc"), "x"));
    ::unsetenv("ZCONV_TEST_TRACE");
    EXPECT_EQ(read("trace"), "plan new name\nwriting\n"
                             "plan rename with identity\nwriting\nflush\n"
                             "plan rewrite beside copy\nwriting\nflush\ncopy flushed\nin place\ncut\nrewriting\nrewritten\nflush\n");
    EXPECT_EQ(read("REPORT.enc"), "x");
    EXPECT_EQ(read("REPORT.ENC"), "x") << "one file by both names";
}

} // namespace
