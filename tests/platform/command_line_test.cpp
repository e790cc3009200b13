#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The lead bytes of code page 932.
bool cp932_lead(unsigned b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

bool no_lead(unsigned)
{
    return false;
}

using Args = std::vector<std::string>;

struct LineCase {
    const char* line;
    Args args;
};

const LineCase cp932_cases[] = {
    {"zconv.exe", {}},
    {"zconv.exe   ", {}},
    {"zconv.exe a.txt", {"a.txt"}},
    {"zconv.exe  a.txt \t b.txt\t", {"a.txt", "b.txt"}},
    {"\"C:\\Program Files\\zconv.exe\" a.txt", {"a.txt"}},
    {"\"C:\\Program Files\\zconv.exe\"", {}},
    {"C:\\tools\\zconv.exe \"C:\\My Files\\a b.txt\"", {"C:\\My Files\\a b.txt"}},
    {"zconv.exe \"\"", {""}},
    {"zconv.exe \"\" \"\"", {"", ""}},
    {"zconv.exe a\"\"b", {"ab"}},
    {"zconv.exe a\" \"b", {"a b"}},
    {"zconv.exe \"C:\\dir\\\" x", {"C:\\dir\" x"}}, // a folder's closing backslash escapes the quote
    {"zconv.exe a\\\"b", {"a\"b"}},
    {"zconv.exe a\\\\\"b c\"", {"a\\\"b", "c"}}, // \\" is a backslash, then a literal quote
    {"zconv.exe \"a\\\"b c\" d", {"a\"b c", "d"}}, // \" inside quotes closes nothing
    {"zconv.exe a\\\\b \\\\server\\share\\f", {"a\\\\b", "\\\\server\\share\\f"}},
    {"zconv.exe \"a\tb\"", {"a\tb"}},
    {"zconv.exe \"unclosed stretch", {"unclosed stretch"}},
    {"zconv.exe *.txt ?.bin", {"*.txt", "?.bin"}},
    {"zconv.exe trailing\\", {"trailing\\"}},
    // A trail byte 0x5C belongs to its character: the quote after it still closes.
    {"zconv.exe \"\x83\x5c\" next", {"\x83\x5c", "next"}},
    {"zconv.exe \x95\x5c\"x y\"", {"\x95\x5cx y"}},
    {"zconv.exe \x83\x5c\x5c\"q", {"\x83\x5c\"q"}},
    // A lead byte takes the byte after it even when that is a blank or a quote.
    {"zconv.exe \x83 x", {"\x83 x"}},
    {"zconv.exe \x83\"x", {"\x83\"x"}},
    {"zconv.exe \x83", {"\x83"}}, // a lead byte at the very end stands alone
};

TEST(CommandLine, SplitsByTheRulesWithCodePage932)
{
    for (const LineCase& c : cp932_cases)
        EXPECT_EQ(split_command_line(c.line, cp932_lead), c.args) << c.line;
}

TEST(CommandLine, WithoutLeadBytesATrailByteBackslashEscapes)
{
    EXPECT_EQ(split_command_line("zconv.exe \"\x83\x5c\" next", no_lead), Args{"\x83\" next"});
}

} // namespace

namespace {

std::u16string widened(std::string_view ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

bool has_cp932_bytes(std::string_view line)
{
    return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The path the .exe takes: its command line as UTF-16, where no unit takes the next with it.
TEST(CommandLine, TheWideLineFollowsTheSameTable)
{
    int rows = 0;
    for (const LineCase& c : cp932_cases) {
        if (has_cp932_bytes(c.line))
            continue; // those rows are the narrow path's own
        std::vector<std::u16string> args;
        for (const std::string& arg : c.args)
            args.push_back(widened(arg));
        EXPECT_EQ(split_command_line(std::u16string_view(widened(c.line)), no_lead_bytes), args) << c.line;
        ++rows;
    }
    EXPECT_GE(rows, 20);
}

TEST(CommandLine, TheWideLineKeepsEveryCharacter)
{
    using WideArgs = std::vector<std::u16string>;
    struct Case {
        std::u16string_view line;
        WideArgs args;
    };
    const Case cases[] = {
        {u"zconv.exe \"a b\" x\\\"y \"\" c¥d.txt", {u"a b", u"x\"y", u"", u"c¥d.txt"}},
        // ソ is U+30BD: no unit is a lead byte, so the backslash after it escapes the quote.
        {u"zconv.exe \"ソ\\\" z", {u"ソ\" z"}},
        {u"zconv.exe 😀.txt \"한 국.txt\"", {u"😀.txt", u"한 국.txt"}}, // a surrogate pair, blanks quoted
        {u"zconv.exe a\u3000b", {u"a\u3000b"}},                        // an ideographic space separates nothing
        {u"zconv.exe \\\\?\\C:\\x.txt.", {u"\\\\?\\C:\\x.txt."}},        // a verbatim name, as it stands
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_command_line(c.line, no_lead_bytes), c.args);
}

} // namespace
