#include "platform/linux/cp932.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zconv-platform-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& leaf) const { return (dir / leaf).string(); }
    platform::Name name(const std::string& leaf) const { return {path(leaf), path(leaf)}; }

    void write(const std::string& leaf, std::string_view text) const
    {
        std::ofstream(path(leaf), std::ios::binary) << text;
    }

    std::string read(const std::string& leaf) const
    {
        std::ifstream in(path(leaf), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::string> leaves() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The input named, reached through its folder as the driver reaches it.
platform::InputFile open(const platform::Name& path)
{
    platform::FolderHandle folder = platform::open_folder(path);
    return folder ? platform::open_input(*folder, path) : platform::InputFile();
}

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

TEST_F(Scratch, ReadsARegularFileWhole)
{
    write("in.bin", std::string("a\0b\r\nc", 6));
    platform::InputFile in = open(name("in.bin"));
    ASSERT_TRUE(in);
    ASSERT_EQ(platform::file_length(*in), 6u);
    Bytes got(6);
    platform::Status status;
    ASSERT_TRUE(platform::read_from_start(*in, got, status));
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("a\0b\r\nc", 6));
    ASSERT_TRUE(platform::read_from_start(*in, got, status)) << "a second read starts from the start again";
    Bytes more(7);
    EXPECT_FALSE(platform::read_from_start(*in, more, status)) << "a short read must be noticed";
}

TEST_F(Scratch, OpensOnlyRegularFiles)
{
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(path("nowhere"), path("dangling"));
    for (const char* leaf : {"missing", "folder", "fifo", "dangling"})
        EXPECT_FALSE(open(name(leaf))) << leaf;
    EXPECT_FALSE(open({"/dev/null", "/dev/null"}));
    EXPECT_FALSE(open({"", ""}));
}

// Files of one folder share its handle; each handle held stays usable, whichever is let go first.
TEST_F(Scratch, FolderHandlesHeldAtOnceEachReachTheirFolder)
{
    fs::create_directory(path("a"));
    fs::create_directory(path("b"));
    platform::FolderHandle a = platform::open_folder(name("a/x.txt"));
    platform::FolderHandle shared = platform::open_folder(name("a/y.txt"));
    platform::FolderHandle b = platform::open_folder(name("b/z.txt"));
    ASSERT_TRUE(a && shared && b);
    shared.reset();
    platform::Status status;
    EXPECT_TRUE(platform::replace_file(*a, name("a/x.enc"), as_bytes("to a"), {}, status));
    EXPECT_TRUE(platform::replace_file(*b, name("b/z.enc"), as_bytes("to b"), {}, status));
    b.reset();
    EXPECT_TRUE(platform::replace_file(*a, name("a/y.enc"), as_bytes("to a again"), {}, status));
    EXPECT_EQ(read("a/x.enc") + read("b/z.enc") + read("a/y.enc"), "to ato bto a again");
}

TEST_F(Scratch, ReplaceCreatesAndReplaces)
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
TEST_F(Scratch, ReplaceKeepsTheModeOfTheFileItReplaces)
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
TEST_F(Scratch, ReplaceKeepsTheOwnerAndTheGroupWhereTheUserMayGiveThem)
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

TEST_F(Scratch, ReplaceKeepsExtendedAttributesAndAcls)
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
TEST_F(Scratch, ReplaceLargeFilesAndLinksToThem)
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
TEST_F(Scratch, ReplaceInAFolderAsDeepAsPathsAllow)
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

TEST_F(Scratch, ReplaceRefusesWhatItCannotWriteAndLeavesNoTrace)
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

TEST_F(Scratch, ReplaceRespectsAReadOnlyFile)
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
TEST_F(Scratch, EveryReplacementIsFlushedFirstAndNoNewOutputIs)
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

// The kernel's tables are read in pieces of 4 KiB, and a container's mount table, where the memory
// group and a folder's mount type are looked up, runs to several: each piece is kept, in order, the
// last one short.
TEST_F(Scratch, AKernelTableIsReadWhole)
{
    std::string table;
    for (int i = 0; table.size() < 3 * 4096 + 100; ++i)
        table += std::to_string(100 + i) + " 99 0:" + std::to_string(50 + i) + " / /mnt/" + std::to_string(i) +
                 " rw - tmpfs tmpfs rw\n";
    write("mountinfo", table);
    EXPECT_EQ(platform::posix::read_text(path("mountinfo").c_str()), table);
    write("empty", "");
    EXPECT_EQ(platform::posix::read_text(path("empty").c_str()), "");
    EXPECT_EQ(platform::posix::read_text(path("missing").c_str()), "") << "a table that cannot be read is empty";
}

TEST(Blocks, ZeroAndImpossibleSizesGiveNoBlock)
{
    EXPECT_FALSE(platform::obtain_block(0));
    EXPECT_FALSE(platform::obtain_block(UINT64_MAX));
    EXPECT_TRUE(platform::obtain_block(1));
    EXPECT_FALSE(platform::obtain_room(0).block);
}

// A terabyte is more than any machine that runs these tests has free: as a block it is refused,
// although the kernel would map it; as a room it is cut to what can be had.
TEST(Blocks, WhatTheMachineCannotGiveIsRefusedOrCut)
{
    constexpr std::uint64_t terabyte = std::uint64_t{1} << 40;
    EXPECT_FALSE(platform::obtain_block(terabyte));
    platform::Room room = platform::obtain_room(terabyte);
    ASSERT_TRUE(room.block);
    EXPECT_GT(room.size, 0u);
    EXPECT_LT(room.size, terabyte);
    room.block[room.size - 1] = 1; // all of it is there to write
    platform::Room small = platform::obtain_room(1000);
    ASSERT_TRUE(small.block);
    EXPECT_EQ(small.size, 1000u);
}

} // namespace

TEST(SavedReport, NamesAreCp932WhereTheyAreUtf8)
{
    struct Case {
        std::string_view name;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"日本.txt", "\x93\xfa\x96\x7b.txt"},
        {"한국.txt", "??.txt"},            // CP932 has no hangul
        {"x¥y‾.txt", "x?y?.txt"},          // only look-alikes: '\', '~'
        {"～∥.txt", "\x81\x60\x81\x61.txt"}, // the characters those bytes are
        {"ﾃｽﾄ.txt", "\xc3\xbd\xc4.txt"},    // half-width katakana, one byte each
        {"\x93\xfa\x96\x7b.txt", "\x93\xfa\x96\x7b.txt"}, // not UTF-8: CP932 already, kept
        {"\xff\xfe.txt", "\xff\xfe.txt"},
        {"\xed\xa0\x80.txt", "\xed\xa0\x80.txt"}, // a surrogate is no UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::posix::cp932_name(c.name), c.shown) << c.name;
}

// The JIS X 0208 characters that Linux input methods type under other code points than the ones
// CP932 reads back: each is written as its CP932 bytes, as iconv -t CP932 writes it.
TEST(SavedReport, JisCharactersUnderOtherCodePointsAreTheirCp932Bytes)
{
    struct Case {
        std::string_view character;
        std::string_view cp932;
    };
    const Case cases[] = {
        {"\u301C", "\x81\x60"}, // 〜 WAVE DASH
        {"\u2016", "\x81\x61"}, // ‖ DOUBLE VERTICAL LINE
        {"\u2212", "\x81\x7C"}, // − MINUS SIGN
        {"\u2014", "\x81\x5C"}, // — EM DASH
        {"\u00A2", "\x81\x91"}, // ¢
        {"\u00A3", "\x81\x92"}, // £
        {"\u00AC", "\x81\xCA"}, // ¬
    };
    for (const Case& c : cases) {
        // Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) on "1" + a temporary string.
        std::string name = "1", shown = "1";
        name.append(c.character).append("3.txt");
        shown.append(c.cp932).append("3.txt");
        EXPECT_EQ(platform::posix::cp932_name(name), shown) << c.character;
    }
}

// A name is converted only when all of it is UTF-8; a byte sequence that only looks like a
// character keeps the whole name's bytes, as a name most likely CP932 already.
TEST(SavedReport, NamesThatAreNotUtf8KeepTheirBytes)
{
    const std::string_view kept[] = {
        "\xc0\xaf.txt",         // an overlong '/'
        "\xc1\xbf.txt",         // an overlong DEL
        "\xe0\x80\xaf.txt",     // an overlong '/' in three bytes
        "\xe0\x9f\xbf.txt",     // an overlong U+07FF
        "\xf0\x8f\xbf\xbf.txt", // an overlong U+FFFF in four bytes
        "\xf5\x80\x80\x80.txt", // lead bytes F5 to F7 begin nothing
        "\xf7\xbf\xbf\xbf.txt",
        "\xf4\x90\x80\x80.txt", // past U+10FFFF
        "\xf4\x9f\xbf\xbf.txt",
        "\xe6\x97\xc0.txt",     // a lead byte where a continuation is due
        "\xe6\xff\xa5.txt",
        "\xc3\xc3\xa9.txt",
        "\xe6\x97\xa5\xe6\x97.txt", // a character cut short at the end
        "\x81\x60.txt",         // CP932 already: 〜
    };
    for (std::string_view name : kept)
        EXPECT_EQ(platform::posix::cp932_name(name), name) << testing::PrintToString(std::string(name));
}

// The first three-byte characters (lead byte E0: U+0800 to U+0FFF, Devanagari, Thai, ...) are
// UTF-8 like any other: '?' where CP932 lacks them, the rest of the name converted.
TEST(SavedReport, CharactersFromU0800AreConverted)
{
    EXPECT_EQ(platform::posix::cp932_name("\u0800\u0905\u0E01\u0FFF日本.txt"), "????\x93\xfa\x96\x7b.txt");
    EXPECT_EQ(platform::posix::cp932_name("\u0E44\u0E17\u0E22.txt"), "???.txt");
    EXPECT_EQ(platform::posix::cp932_name("\U0010FFFF\U0001F600x.txt"), "??x.txt"); // the last and a four-byte one
}
