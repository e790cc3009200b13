#include "scratch.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Inputs = Scratch;

// The input named, reached through its folder as the driver reaches it.
platform::InputFile open(const platform::Name& path)
{
    platform::FolderHandle folder = platform::open_folder(path);
    return folder ? platform::open_input(*folder, path) : platform::InputFile();
}

TEST_F(Inputs, ReadsARegularFileWhole)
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

TEST_F(Inputs, OpensOnlyRegularFiles)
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
TEST_F(Inputs, FolderHandlesHeldAtOnceEachReachTheirFolder)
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

} // namespace
