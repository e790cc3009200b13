#include "platform/status_line.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(StatusLine, NamesTheFileItsStepAndSize)
{
    platform::Status file{2, 5, {}, std::uint64_t{3} << 30};
    file.name.text = "big.iso";
    EXPECT_EQ(platform::status_text(file, "読込中", 42, "big.iso"), "[2/5] 読込中 42% big.iso (3.0 GiB)");
    EXPECT_EQ(platform::status_text(file, "圧縮中", -1, "big.iso"), "[2/5] 圧縮中 big.iso (3.0 GiB)");
    file.size = (std::uint64_t{64} << 20) + 1;
    EXPECT_EQ(platform::status_text(file, "w", 0, "x"), "[2/5] w 0% x (64 MiB)");
    file.size = (std::uint64_t{1} << 30) - 1;
    EXPECT_EQ(platform::status_text(file, "w", 100, "x"), "[2/5] w 100% x (1023 MiB)");
    file.size = std::uint64_t{1} << 30;
    EXPECT_EQ(platform::status_text(file, "w", 100, "x"), "[2/5] w 100% x (1.0 GiB)") << "exactly 1 GiB";
    file.size = (std::uint64_t{11} << 30) / 10 - 1;
    EXPECT_EQ(platform::status_text(file, "w", 100, "x"), "[2/5] w 100% x (1.0 GiB)") << "tenths cut, not rounded";
}

TEST(StatusLine, FitsTheTerminalAtACharacter)
{
    struct Case {
        std::string_view text;
        bool utf8;
        std::size_t columns;
        std::string_view fitted;
    };
    const Case cases[] = {
        {"abcdef", true, 4, "abcd"},
        {"abc", true, 10, "abc"},
        {"読込中 x", true, 5, "読込"},      // two columns each: the third does not fit in one
        {"読込中 x", true, 6, "読込中"},
        {"\x93\xc7\x8d\x9e x", false, 3, "\x93\xc7"}, // CP932 double-byte characters
        {"\xb1\xb2\xb3", false, 2, "\xb1\xb2"},        // single-byte katakana take one column
        {"a\xf0\x9f\x98\x80" "b", true, 2, "a"},       // an emoji takes two
        // CP932's lead bytes run 81-9F and E0-FC: 髙 (FB FC) and the other IBM extensions (FA-FC)
        // and the user-defined area (F0-F9) take two columns too.
        {"a\xfb\xfc" "b", false, 2, "a"},
        {"a\xfb\xfc" "b", false, 3, "a\xfb\xfc"},
        {"\xf0\x40\xf9\xfc" "c", false, 3, "\xf0\x40"},
        {"\xe0\x40\x9f\xfc" "c", false, 3, "\xe0\x40"},
        {"\xa0\xdf\xfd" "c", false, 3, "\xa0\xdf\xfd"}, // single bytes: A0, DF and FD begin no pair
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::fit_columns(c.text, c.utf8, c.columns), c.fitted) << c.text;
}
