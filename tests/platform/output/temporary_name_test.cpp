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
        std::string leaf = platform::temporary_leaf(std::string("notes.enc"), r);
        EXPECT_EQ(leaf.rfind(".notes.enc.zconv-", 0), 0u) << "hidden, and says whose output it is";
        EXPECT_EQ(leaf.size(), 29u);
        EXPECT_EQ(leaf.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 17), std::string::npos) << leaf;
        seen.insert(leaf);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(TemporaryName, ALongOutputNameIsCutAtACharacterToFitOneName)
{
    // 255 bytes (Linux) or UTF-16 units (Windows) at most, never half a character.
    std::string tag = platform::temporary_tag(7);
    std::string ascii(255, 'a');
    std::string cut = platform::temporary_leaf(ascii, 7);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.find_first_not_of('a', 1), 255 - tag.size());
    std::string japanese; // 日 is three bytes: 85 of them are 255
    for (int i = 0; i < 85; ++i)
        japanese += "\xe6\x97\xa5";
    std::string leaf = platform::temporary_leaf(japanese, 7);
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_EQ((leaf.size() - 1 - tag.size()) % 3, 0u) << "cut inside a character";
    std::wstring pairs; // 𝄞 is two UTF-16 units
    for (int i = 0; i < 127; ++i)
        pairs += L"\xD834\xDD1E";
    std::wstring wide = platform::temporary_leaf(pairs, 7);
    EXPECT_LE(wide.size(), 255u);
    EXPECT_EQ((wide.size() - 1 - tag.size()) % 2, 0u) << "cut between the two halves of a pair";
    EXPECT_EQ(platform::temporary_leaf(std::string("a"), 7).substr(0, 2), ".a") << "a short name whole";
    EXPECT_EQ(platform::temporary_leaf(std::string("a"), 7).size(), 2 + tag.size());
}

TEST(TemporaryName, FreshNamesAreTriedWhileOneIsTaken)
{
    std::set<std::string> tried;
    std::string got = platform::under_fresh_name(std::string("x.enc"), [&](const std::string& leaf) {
        tried.insert(leaf);
        return tried.size() < 3 ? NameTry::taken : NameTry::made;
    });
    EXPECT_EQ(tried.size(), 3u) << "each try a new name";
    EXPECT_EQ(tried.count(got), 1u);
}

TEST(TemporaryName, AFailureOfItsOwnOrEveryNameTakenGivesNone)
{
    int tries = 0;
    EXPECT_EQ(platform::under_fresh_name(std::string("x.enc"), [&](const std::string&) {
        ++tries;
        return NameTry::failed;
    }), "");
    EXPECT_EQ(tries, 1) << "a failure that is not a taken name is not tried again";
    tries = 0;
    EXPECT_EQ(platform::under_fresh_name(std::string("x.enc"), [&](const std::string&) {
        ++tries;
        return NameTry::taken;
    }), "");
    EXPECT_EQ(tries, 100) << "a folder full of taken names ends the tries";
}

} // namespace
