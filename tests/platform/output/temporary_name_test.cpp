#include "platform/output/temporary_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using platform::NameTry;

TEST(TemporaryName, HiddenAndDifferentForEachNumber)
{
    std::set<std::string> seen;
    for (std::uint64_t r : {0ull, 1ull, 35ull, 36ull, 0xFFFFFFFFFFFFFFFFull}) {
        std::string leaf = platform::temporary_leaf(r);
        EXPECT_EQ(leaf.rfind(".zconv-", 0), 0u);
        EXPECT_EQ(leaf.size(), 19u);
        EXPECT_EQ(leaf.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 7), std::string::npos) << leaf;
        seen.insert(leaf);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(TemporaryName, FreshNamesAreTriedWhileOneIsTaken)
{
    std::set<std::string> tried;
    std::string got = platform::under_fresh_name([&](const std::string& leaf) {
        tried.insert(leaf);
        return tried.size() < 3 ? NameTry::taken : NameTry::made;
    });
    EXPECT_EQ(tried.size(), 3u) << "each try a new name";
    EXPECT_EQ(tried.count(got), 1u);
}

TEST(TemporaryName, AFailureOfItsOwnOrEveryNameTakenGivesNone)
{
    int tries = 0;
    EXPECT_EQ(platform::under_fresh_name([&](const std::string&) {
        ++tries;
        return NameTry::failed;
    }), "");
    EXPECT_EQ(tries, 1) << "a failure that is not a taken name is not tried again";
    tries = 0;
    EXPECT_EQ(platform::under_fresh_name([&](const std::string&) {
        ++tries;
        return NameTry::taken;
    }), "");
    EXPECT_EQ(tries, 100) << "a folder full of taken names ends the tries";
}

} // namespace
