/*
 * Checks the compression and expansion of whole buffers against fixed streams, against round trips
 * and against streams made directly with zlib. Input goes through compress_image or expand_image,
 * and the Conversion that comes back is judged by its zlib result code first and by its output
 * bytes only after that. The capacity functions set how much room a conversion may fill, which
 * decides between success, invalid data and a full buffer. Generated input starts from fixed
 * seeds, so a failure repeats from run to run.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes output_of(const Conversion& c)
{
    Image out = c.output();
    return Bytes(out.begin(), out.end());
}

// A zlib stream written with settings the tool never uses itself.
Bytes zlib_stream(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // deflateBound allows for the worst case, so the single Z_FINISH call below can end the stream
    // without a loop.
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Bytes of every kind: text, runs, and noise from a fixed generator.
Bytes sample(std::size_t n, std::uint32_t seed)
{
    Bytes out(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Blocks of 64 bytes take turns: bytes 0 to 63 are noise, 64 to 191 text, 192 to 255 noise
        // again. A sample of up to 64 bytes is therefore noise alone. The noise is the top byte of
        // x, as the low bits of such a generator repeat after short periods.
        out[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(x >> 24)
                                   : static_cast<std::uint8_t>("lorem ipsum dolor "[i % 18]);
    }
    return out;
}

TEST(Capacity, AtTellingLengths)
{
    struct Row {
        std::uint64_t n, compress, expand;
    };
    // The compress column equals n + (n - 1) / 1000 + 12 in whole division for n above 0: 1000
    // gives 1012, and 1001 gives 1001 + 1 + 12 = 1014. The expand column is 30 * n. The last rows
    // straddle the point where each column passes 4294967295.
    const Row rows[] = {
        {0, 12, 0},
        {1, 13, 30},
        {999, 1011, 29970},
        {1000, 1012, 30000},
        {1001, 1014, 30030},
        {65536, 65613, 1966080},
        {1000000, 1001011, 30000000},
        {1048000, 1049059, 31440000},
        {143165576, 143308753, 4294967280},
        {143165577, 143308754, 4294967310}, // past 32 bits: wider, never wrapped
        {4290676607, 4294967295, 128720298210},
        {4290676608, 4294967296, 128720298240},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(compress_capacity(r.n), r.compress);
        EXPECT_EQ(expand_capacity(r.n), r.expand);
    }
}

TEST(Signature, OnlyTheDefaultHeaderCounts)
{
    struct Row {
        Bytes image;
        bool stream;
    };
    // Both bytes must be there, in this order. The one-byte rows check that a short image is
    // refused, and 78 01, 78 5E and 78 DA are valid zlib headers that other levels write.
    const Row rows[] = {
        {{}, false},
        {{0x78}, false},
        {{0x9C}, false},
        {{0x78, 0x9C}, true},
        {{0x78, 0x9C, 0xFF, 0xFF}, true},
        {{0x9C, 0x78}, false},
        {{0x78, 0x01}, false},
        {{0x78, 0x5E}, false},
        {{0x78, 0xDA}, false},
        {{0x1F, 0x8B, 0x08}, false}, // gzip
        {bytes_of("Hello"), false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(looks_compressed(r.image), r.stream) << r.image.size() << " bytes";
}

TEST(Compress, KnownStreams)
{
    struct Row {
        Bytes input, stream;
    };
    // Each stream ends with the Adler-32 of its input, high byte first. That sum is 1 for empty
    // input, and 0x024D0127 for "abc", whose low half is 1 + 97 + 98 + 99 = 295 = 0x0127.
    const Row rows[] = {
        {{}, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {bytes_of("abc"), {0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}},
    };
    for (const Row& r : rows) {
        Conversion c = compress_image(r.input);
        ASSERT_EQ(c.result, Z_OK);
        EXPECT_EQ(output_of(c), r.stream);
        EXPECT_TRUE(looks_compressed(c.output()));
    }
}

TEST(Compress, RoundTripsAndEveryOutputLooksCompressed)
{
    for (std::size_t n : {1u, 2u, 1000u, 4096u, 65537u, 300000u}) {
        SCOPED_TRACE(n);
        Bytes input = sample(n, static_cast<std::uint32_t>(n));
        Conversion packed = compress_image(input);
        ASSERT_EQ(packed.result, Z_OK);
        ASSERT_TRUE(looks_compressed(packed.output()));
        EXPECT_LE(packed.produced, compress_capacity(n));
        Conversion unpacked = expand_image(packed.output());
        ASSERT_EQ(unpacked.result, Z_OK);
        EXPECT_EQ(output_of(unpacked), input);
    }
}

TEST(Compress, IncompressibleInputAlwaysFits)
{
    // Noise is zlib's worst case: stored blocks, larger than the input.
    std::uint32_t x = 1;
    for (std::size_t n : {1u, 2u, 17u, 999u, 1000u, 1001u, 16384u, 65536u, 100000u, 1048000u}) {
        Bytes noise(n);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        Conversion c = compress_image(noise);
        ASSERT_EQ(c.result, Z_OK) << n;
        EXPECT_GT(c.produced, n);
    }
}

TEST(Compress, StreamsOfOtherSettingsAreCompressedAgain)
{
    const Bytes text = sample(5000, 7);
    const int levels[] = {1, 9};
    for (int level : levels) {
        Bytes foreign = zlib_stream(text, level);
        // Levels 1 and 9 write 78 01 and 78 DA. If this did not hold, the stream would not be one
        // of other settings and the rest would prove nothing.
        ASSERT_FALSE(looks_compressed(foreign)) << level;
        Conversion again = compress_image(foreign);
        ASSERT_EQ(again.result, Z_OK);
        EXPECT_TRUE(looks_compressed(again.output()));
    }
}

TEST(Expand, KnownStreams)
{
    struct Row {
        Bytes stream, content;
    };
    const Row rows[] = {
        {{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, {}},
        {{0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}, bytes_of("abc")},
        // Bytes after the trailer are not part of the stream.
        {{0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27, 'x', 'y'}, bytes_of("abc")},
    };
    for (const Row& r : rows) {
        Conversion c = expand_image(r.stream);
        ASSERT_EQ(c.result, Z_OK);
        EXPECT_EQ(output_of(c), r.content);
    }
}

TEST(Expand, StreamsOfOtherLevelsWithTheDefaultHeaderExpand)
{
    // A filtered stream at the default level carries the default header too.
    const Bytes text = sample(20000, 3);
    // The header records a level class but not the strategy, so level 6 with Z_FILTERED still
    // starts with 78 9C.
    Bytes filtered = zlib_stream(text, 6, Z_FILTERED);
    ASSERT_TRUE(looks_compressed(filtered));
    Conversion c = expand_image(filtered);
    ASSERT_EQ(c.result, Z_OK);
    EXPECT_EQ(output_of(c), text);
}

TEST(Expand, DamagedStreamsAreInvalidData)
{
    const Bytes content = sample(3000, 11);
    const Bytes good = zlib_stream(content, 6);
    ASSERT_TRUE(looks_compressed(good));

    std::vector<std::pair<std::string, Bytes>> damaged;
    // 'H' announces a stored block whose two length fields do not agree.
    damaged.emplace_back("Hello world after the header", bytes_of("\x78\x9c" "Hello world"));
    damaged.emplace_back("header only", Bytes(good.begin(), good.begin() + 2));
    damaged.emplace_back("last byte lost", Bytes(good.begin(), good.end() - 1));
    damaged.emplace_back("trailer lost", Bytes(good.begin(), good.end() - 4));
    // The last four bytes are the checksum. Flipping one bit in each in turn leaves the compressed
    // data whole, so only the comparison at the very end can find the damage.
    for (std::size_t i = 1; i <= 4; ++i) {
        Bytes changed = good;
        changed[changed.size() - i] ^= 0x01;
        damaged.emplace_back("trailer byte changed", changed);
    }
    for (const auto& [what, stream] : damaged) {
        Conversion c = expand_image(stream);
        EXPECT_EQ(c.result, Z_DATA_ERROR) << what;
    }
}

TEST(Expand, MoreThanThirtyTimesItsLengthDoesNotFit)
{
    Conversion zeros = compress_image(Bytes(100000, 0));
    ASSERT_EQ(zeros.result, Z_OK);
    // Expansion gets 30 times the stream's length as room, so the test needs a stream of at most
    // 3333 bytes: 3333 * 30 = 99990, short of the 100000 zeros.
    ASSERT_LT(zeros.produced * 30, 100000u);
    EXPECT_EQ(expand_image(zeros.output()).result, Z_BUF_ERROR);
}

// Where the room fills exactly as a cut-short stream runs out, zlib alone says Z_BUF_ERROR;
// the input ended early all the same, and that is invalid data.
TEST(Expand, CutShortAsTheRoomFillsIsInvalidData)
{
    // Runs of 75 equal bytes compress to about 1/30 of their size, so some cut lands there.
    Bytes runs;
    std::uint32_t x = 75;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        runs.insert(runs.end(), 75, static_cast<std::uint8_t>(x >> 16));
    }
    const Bytes stream = zlib_stream(runs, 6);
    int corners = 0;
    // The cuts start just past the two header bytes and stop five bytes before the end, so that
    // each one loses the whole checksum and some compressed data as well.
    for (std::size_t cut = 3; cut + 4 < stream.size(); ++cut) {
        Bytes room(30 * cut);
        // uncompress2 overwrites both lengths, with the bytes written and the bytes consumed, so
        // they are set anew for each cut.
        uLongf room_len = room.size();
        uLong used = cut;
        // Z_BUF_ERROR with used still equal to cut means that the input was all consumed just as
        // the room filled. Other cuts either leave input unread or run out with room to spare, and
        // are passed over.
        if (uncompress2(room.data(), &room_len, stream.data(), &used) != Z_BUF_ERROR || used != cut)
            continue;
        ++corners;
        EXPECT_EQ(expand_image(Image(stream.data(), cut)).result, Z_DATA_ERROR) << cut;
    }
    // Without this check the test would pass without testing anything if a different zlib packed
    // the runs so that no cut met the condition.
    EXPECT_GT(corners, 0) << "no cut fills the room exactly; the case is not exercised";
}

TEST(Expand, InputRemainingWhenTheRoomFillsIsBufferError)
{
    // A cut-short stream whose early part already overflows its room keeps Z_BUF_ERROR.
    Conversion zeros = compress_image(Bytes(1000000, 0));
    ASSERT_EQ(zeros.result, Z_OK);
    // Only part of the checksum is cut off. The zeros overflow the room long before the reader
    // gets there, so the missing end goes unnoticed.
    Image cut = zeros.output().first(zeros.produced - 3);
    EXPECT_EQ(expand_image(cut).result, Z_BUF_ERROR);
}

} // namespace
