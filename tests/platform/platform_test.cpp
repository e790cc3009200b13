#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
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

TEST_F(Scratch, ReadsARegularFileWhole)
{
    write("in.bin", std::string("a\0b\r\nc", 6));
    platform::InputFile in = platform::open_input(name("in.bin"));
    ASSERT_TRUE(in);
    ASSERT_EQ(platform::file_length(*in), 6u);
    Bytes got(6);
    ASSERT_TRUE(platform::read_from_start(*in, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("a\0b\r\nc", 6));
    Bytes more(7);
    EXPECT_FALSE(platform::read_from_start(*in, more)) << "a short read must be noticed";
}

TEST_F(Scratch, OpensOnlyRegularFiles)
{
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(path("nowhere"), path("dangling"));
    for (const char* leaf : {"missing", "folder", "fifo", "dangling"})
        EXPECT_FALSE(platform::open_input(name(leaf))) << leaf;
    EXPECT_FALSE(platform::open_input({"/dev/null", "/dev/null"}));
    EXPECT_FALSE(platform::open_input({"", ""}));
}

TEST_F(Scratch, ReplaceCreatesAndReplaces)
{
    ASSERT_TRUE(platform::replace_file(name("out.enc"), as_bytes("first"), false));
    EXPECT_EQ(read("out.enc"), "first");
    ASSERT_TRUE(platform::replace_file(name("out.enc"), as_bytes(""), true));
    EXPECT_EQ(read("out.enc"), "");
    EXPECT_EQ(leaves(), std::vector<std::string>{"out.enc"}) << "no temporary file may remain";
}

TEST_F(Scratch, ReplaceKeepsTheModeOfTheFileItReplaces)
{
    write("out.enc", "old");
    ASSERT_EQ(::chmod(path("out.enc").c_str(), 0640), 0);
    ASSERT_TRUE(platform::replace_file(name("out.enc"), as_bytes("new"), false));
    struct stat st;
    ASSERT_EQ(::stat(path("out.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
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
    ASSERT_TRUE(platform::replace_file(name("out.enc"), as_bytes("new"), false));
    ASSERT_TRUE(platform::replace_file(name("link.enc"), as_bytes("link"), false));
    EXPECT_EQ(read("out.enc"), "new");
    struct stat st;
    ASSERT_EQ(::stat(path("out.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::is_symlink(path("link.enc")));
    EXPECT_EQ(read("link.enc"), "link");
    EXPECT_EQ(read("target"), large);
    EXPECT_EQ(leaves(), (std::vector<std::string>{"link.enc", "out.enc", "target"}));
}

TEST_F(Scratch, ReplaceRefusesWhatItCannotWriteAndLeavesNoTrace)
{
    fs::create_directory(path("folder.enc"));
    EXPECT_FALSE(platform::replace_file(name("folder.enc"), as_bytes("x"), false));
    EXPECT_FALSE(platform::replace_file(name("no/such/folder/out.enc"), as_bytes("x"), false));
    EXPECT_FALSE(platform::replace_file(name(std::string(300, 'n') + ".enc"), as_bytes("x"), false));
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
        replaced = platform::replace_file(name("out.enc"), as_bytes("new"), false);
    }
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read("out.enc"), "keep");
    EXPECT_EQ(leaves(), std::vector<std::string>{"out.enc"});
}

TEST(Blocks, ZeroAndImpossibleSizesGiveNoBlock)
{
    EXPECT_FALSE(platform::obtain_block(0));
    EXPECT_FALSE(platform::obtain_block(UINT64_MAX));
    EXPECT_TRUE(platform::obtain_block(1));
}

} // namespace
