#include "driver/messages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <iconv.h>
#endif

namespace {

TEST(Messages, OneReasonForEachResult)
{
    EXPECT_EQ(&message::reason_for(Z_BUF_ERROR), &message::buffer_too_small);
    EXPECT_EQ(&message::reason_for(Z_MEM_ERROR), &message::out_of_memory);
    EXPECT_EQ(&message::reason_for(Z_DATA_ERROR), &message::invalid_data);
    for (int other : {Z_STREAM_ERROR, Z_ERRNO, Z_VERSION_ERROR, Z_NEED_DICT, 1, -100})
        EXPECT_EQ(&message::reason_for(other), &message::cause_unknown) << other;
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
