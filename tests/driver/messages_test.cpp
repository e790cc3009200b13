#include "driver/messages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <iconv.h>
#endif

namespace {

// Bytes written as the end-to-end harness writes them ("8f 91 ..."), so that a row here reads as
// the one there.
std::string hex(std::string_view spelled)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < spelled.size(); at += 3)
        bytes.push_back(static_cast<char>(std::stoi(std::string(spelled.substr(at, 2)), nullptr, 16)));
    return bytes;
}

// The reason that ends a failure line, for each zlib result, against its CP932 bytes spelled here
// apart from the program's table (tests/e2e/harness holds the same bytes as R5, R4, R3 and RX):
// the results no conversion meets end to end among them.
TEST(Messages, EachResultEndsItsLineWithItsReasonsBytes)
{
    const std::string buffer_too_small = hex("8f 91 8d 9e 83 6f 83 62 83 74 83 40 95 73 91 ab 0a");
    const std::string out_of_memory = hex("83 81 83 82 83 8a 95 73 91 ab 0a");
    const std::string invalid_data = hex("95 73 90 b3 82 c8 83 66 81 5b 83 5e 0a");
    const std::string cause_unknown = hex("8c b4 88 f6 95 73 96 be 0a");
    const struct {
        int result;
        const std::string& reason;
    } cases[] = {
        {Z_BUF_ERROR, buffer_too_small}, {Z_MEM_ERROR, out_of_memory}, {Z_DATA_ERROR, invalid_data},
        {Z_STREAM_ERROR, cause_unknown}, {Z_ERRNO, cause_unknown},     {Z_VERSION_ERROR, cause_unknown},
        {Z_NEED_DICT, cause_unknown},    {Z_STREAM_END, cause_unknown}, {-100, cause_unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message::reason_for(c.result).cp932, c.reason) << c.result;
}

#if !defined(_WIN32)
// The text re-encoded from CP932 to UTF-8 by the C library; empty when it is not CP932.
std::string cp932_to_utf8(std::string_view cp932)
{
    iconv_t convert = ::iconv_open("UTF-8", "CP932");
    if (convert == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "the C library converts no CP932";
        return std::string();
    }
    std::string out(cp932.size() * 3, '\0');
    char* in = const_cast<char*>(cp932.data());
    std::size_t in_left = cp932.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    bool whole = ::iconv(convert, &in, &in_left, &at, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
    ::iconv_close(convert);
    if (!whole)
        return std::string();
    out.resize(out.size() - out_left);
    return out;
}

// The UTF-8 column is the CP932 one re-encoded, byte for byte, so the two cannot drift apart.
TEST(Messages, EachUtf8MessageIsTheCp932OneReEncoded)
{
    for (const message::Words& words : message::all) {
        EXPECT_FALSE(words.cp932.empty());
        EXPECT_EQ(cp932_to_utf8(words.cp932), words.utf8) << words.utf8;
    }
}
#endif

} // namespace
