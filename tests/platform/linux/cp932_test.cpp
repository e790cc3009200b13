#include "platform/linux/cp932.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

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

} // namespace
