#include "platform/ansi_form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Code page 932 for the characters these tests use; nothing for any other.
std::string cp932(std::u16string_view c)
{
    if (c.size() == 1 && c[0] < 0x80)
        return std::string(1, static_cast<char>(c[0]));
    if (c == u"ソ")
        return "\x83\x5c";
    if (c == u"表")
        return "\x95\x5c";
    if (c == u"ﾄ")
        return "\xc4";
    return std::string(); // ¥, é, 한, emoji: not in the code page
}

AnsiForm form(std::u16string_view name)
{
    return ansi_form(name, cp932);
}

TEST(AnsiForm, ShowsEachMissingCharacterAsOneQuestionMark)
{
    EXPECT_EQ(form(u"report.txt").text, "report.txt");
    EXPECT_EQ(form(u"x¥y.txt").text, "x?y.txt");
    EXPECT_EQ(form(u"Café 한.txt").text, "Caf? ?.txt");
    EXPECT_EQ(form(u"\U0001F600.txt").text, "?.txt"); // a surrogate pair is one character
    EXPECT_EQ(form(u"ソ表ﾄ").text, "\x83\x5c\x95\x5c\xc4");
    EXPECT_EQ(form(std::u16string(1, u'\xD800') + u"a").text, "?a"); // a lone surrogate
    EXPECT_EQ(form(u"").text, "");
}

TEST(AnsiForm, BytePositionsMapBackToTheName)
{
    struct Row {
        std::u16string name;
        std::size_t bytes, units;
    };
    const Row rows[] = {
        {u"report.txt", 6, 6},
        {u"ソ.txt", 2, 1},           // after a double-byte character
        {u"dir\\ソ表\\a.txt", 8, 6},  // both trail bytes are 0x5C
        {u"x¥y.txt", 3, 3},          // after a replaced character
        {u"\U0001F600\\a.txt", 1, 2}, // after a surrogate pair shown as one byte
        {u"é한ソ.txt", 4, 3},
        {u"ソ.txt", 1, 1},           // inside a character: to its end
        {u"ソ.txt", 0, 0},
        {u"ソ.txt", 6, 5},           // the whole text
        {u"ソ.txt", 99, 5},
    };
    for (const Row& r : rows) {
        AnsiForm f = form(r.name);
        EXPECT_EQ(wide_prefix_length(f, r.bytes), r.units) << f.text << " at " << r.bytes;
    }
}

} // namespace
