#include "driver/messages.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

TEST(Messages, FillPutsNamesInOrder)
{
    EXPECT_EQ(message::fill("[%s] -> [%s]", "a", "b"), "[a] -> [b]");
    EXPECT_EQ(message::fill("\"%s\": ", "x.txt"), "\"x.txt\": ");
    // A name is copied as it stands, its own %s included.
    EXPECT_EQ(message::fill("<%s> <%s>", "%s%s", "z"), "<%s%s> <z>");
    EXPECT_EQ(message::fill("no slot", "a"), "no slot");
    EXPECT_EQ(message::fill("%s", ""), "");
}

TEST(Messages, OneReasonForEachResult)
{
    EXPECT_EQ(message::reason_for(Z_BUF_ERROR), message::buffer_too_small);
    EXPECT_EQ(message::reason_for(Z_MEM_ERROR), message::out_of_memory);
    EXPECT_EQ(message::reason_for(Z_DATA_ERROR), message::invalid_data);
    for (int other : {Z_STREAM_ERROR, Z_ERRNO, Z_VERSION_ERROR, Z_NEED_DICT, 1, -100})
        EXPECT_EQ(message::reason_for(other), message::cause_unknown) << other;
}

} // namespace
