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
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::fit_columns(c.text, c.utf8, c.columns), c.fitted) << c.text;
}
