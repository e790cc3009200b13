#include "platform/report_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::ConsoleForm;
using platform::Words;

std::string filled(std::string_view pattern, std::vector<std::string_view> names)
{
    return platform::fill<char>(pattern, names);
}

// A Windows console's line, in UTF-16: the same slots and line ends as the bytes get.
TEST(ReportLine, WideLinesAreFilledAndEndedAsBytesAre)
{
    std::vector<std::u16string_view> names{u"\ud55c\uad6d.txt", u"\ud55c\uad6d.enc"};
    std::u16string line = platform::fill<char16_t>(u"[\u5727\u7e2e\u5b8c\u4e86] %s -> %s\n", names);
    EXPECT_EQ(platform::text_mode<char16_t>(line), u"[\u5727\u7e2e\u5b8c\u4e86] \ud55c\uad6d.txt -> \ud55c\uad6d.enc\r\n");
    std::vector<std::u16string_view> one{u"%s"};
    EXPECT_EQ(platform::fill<char16_t>(u"<%s> <%s>", one), u"<%s> <%s>") << "a name's own %s is not a slot";
}

TEST(ReportLine, FillPutsNamesInOrder)
{
    EXPECT_EQ(filled("[%s] -> [%s]", {"a", "b"}), "[a] -> [b]");
    EXPECT_EQ(filled("\"%s\": ", {"x.txt"}), "\"x.txt\": ");
    // A name is copied as it stands, its own %s included.
    EXPECT_EQ(filled("<%s> <%s>", {"%s%s", "z"}), "<%s%s> <z>");
    EXPECT_EQ(filled("no slot", {"a"}), "no slot");
    EXPECT_EQ(filled("%s", {""}), "");
}

TEST(ReportLine, ControlCharactersInANameShowAsQuestionMarks)
{
    struct Case {
        std::string_view name;
        bool utf8;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain.txt", false, "plain.txt"},
        {"\x1b]0;owned\a.txt", false, "?]0;owned?.txt"},
        {"\x1b[2J\r.txt", true, "?[2J?.txt"},
        {std::string_view("\x01\x1f\x20\x7e\x7f", 5), false, "?? ~?"},
        // C1 controls are characters only in UTF-8; in CP932 the same bytes begin other characters.
        {"\xc2\x9b" "2J.txt", true, "?2J.txt"},
        {"\xc2\x9b" "2J.txt", false, "\xc2\x9b" "2J.txt"},
        {"\xc2\x80" "a\xc2\x9f" "b.txt", true, "?a?b.txt"}, // U+0080 and U+009F, the C1 range's ends
        {"\xc2\xa0\xc2", true, "\xc2\xa0\xc2"},                 // U+00A0 is text
        {"\xe5\x9c\xa7.txt", true, "\xe5\x9c\xa7.txt"},
        {"\x88\xb3\x8f\x6b.txt", false, "\x88\xb3\x8f\x6b.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::harmless_name(c.name, c.utf8), c.shown) << c.name;
}

TEST(ReportLine, ControlCharactersInAWideNameShowAsQuestionMarks)
{
    // What a Windows console is given: C0, DEL and C1 units, none of the text around them.
    EXPECT_EQ(platform::harmless_name(std::wstring_view(L"\x1b[2J\x1b[31m.txt")), L"?[2J?[31m.txt");
    EXPECT_EQ(platform::harmless_name(std::wstring_view(L"\x01\x1f \x7e\x7f\x80\x9f\xa0.txt")), L"?? ~???\xa0.txt");
    EXPECT_EQ(platform::harmless_name(std::wstring_view(L"\u5831\u544a\U0001F600.txt")), L"\u5831\u544a\U0001F600.txt");
}

constexpr Words done{"[\x88\xb3\x8f\x6b\x8a\xae\x97\xb9] %s -> %s\n", "[圧縮完了] %s -> %s\n"};
constexpr Words head{"[\x93\x57\x8a\x4a\x8e\xb8\x94\x73] \"%s\": ", "[展開失敗] \"%s\": "};
constexpr Words reason{"\x8c\xb4\x88\xf6\x95\x73\x96\xbe\n", "原因不明\n"};

TEST(ReportLine, EachFormGetsItsWordsAndItsNames)
{
    const ConsoleForm redirected{}, cp932_terminal{true, false}, utf8_terminal{true, true};
    std::string_view bell = "a\a.txt";
    EXPECT_EQ(platform::report_line(redirected, done, {bell, "a.enc"}, {}),
              "[\x88\xb3\x8f\x6b\x8a\xae\x97\xb9] a\a.txt -> a.enc\r\n");
    EXPECT_EQ(platform::report_line(cp932_terminal, done, {bell, "a.enc"}, {}),
              "[\x88\xb3\x8f\x6b\x8a\xae\x97\xb9] a?.txt -> a.enc\r\n");
    EXPECT_EQ(platform::report_line(utf8_terminal, done, {bell, "a.enc"}, {}), "[圧縮完了] a?.txt -> a.enc\r\n");
    EXPECT_EQ(platform::report_line(utf8_terminal, head, {"x\n.enc"}, reason), "[展開失敗] \"x?.enc\": 原因不明\r\n");
    EXPECT_EQ(platform::report_line(redirected, head, {"x\n.enc"}, reason),
              "[\x93\x57\x8a\x4a\x8e\xb8\x94\x73] \"x\r\n.enc\": \x8c\xb4\x88\xf6\x95\x73\x96\xbe\r\n");
    // utf8 alone, without a terminal, changes nothing.
    EXPECT_EQ(platform::report_line({false, true}, done, {bell, "a.enc"}, {}),
              platform::report_line(redirected, done, {bell, "a.enc"}, {}));
}

} // namespace
