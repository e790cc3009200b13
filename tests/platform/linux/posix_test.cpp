#include "scratch.h"

#include "platform/linux/posix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Posix = Scratch;

// The kernel's tables are read in pieces of 4 KiB, and a container's mount table, where the memory
// group and a folder's mount type are looked up, runs to several: each piece is kept, in order, the
// last one short.
TEST_F(Posix, AKernelTableIsReadWhole)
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

} // namespace
