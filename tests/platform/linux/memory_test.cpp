#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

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
