#include "codec/codec.h"

#include <limits>

#include <zlib.h>

bool looks_compressed(Image image)
{
    return image.size() >= 2 && image[0] == 0x78 && image[1] == 0x9C;
}

std::uint64_t compress_capacity(std::uint64_t n)
{
    // The integer form of n * 1.001 + 12 as the double nearest 1.001 gives it: that double lies
    // just below 1.001, so a multiple of 1000 gets one byte less than ceil would suggest.
    return n == 0 ? 12 : n + (n + 999) / 1000 + 11;
}

std::uint64_t expand_capacity(std::uint64_t n)
{
    return 30 * n;
}

namespace {

using ZlibCall = int (*)(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong* source_len);

int compress_call(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong* source_len)
{
    return compress(dest, dest_len, source, *source_len);
}

int expand_call(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong* source_len)
{
    uLong given = *source_len;
    int result = uncompress2(dest, dest_len, source, source_len);
    // uncompress2 says Z_BUF_ERROR when the room filled up as the input ran out; the stream
    // was cut short all the same, and input that ended early is invalid data.
    if (result == Z_BUF_ERROR && *source_len == given)
        return Z_DATA_ERROR;
    return result;
}

// Runs one library call over the whole image into the room. Without a room the library is still
// called, told of the room it wanted but given no output, and says why: Z_STREAM_ERROR, or
// Z_MEM_ERROR when its own working memory cannot be had either.
Conversion convert(Image image, platform::Room room, std::uint64_t wanted, ZlibCall call)
{
    uLongf room_len = static_cast<uLongf>(room.block ? room.size : wanted);
    uLong image_len = static_cast<uLong>(image.size());
    int result = call(room.block.get(), &room_len, image.data(), &image_len);
    return {result, std::move(room.block), result == Z_OK ? room_len : 0};
}

constexpr std::uint64_t largest_count = std::numeric_limits<uLong>::max();

} // namespace

Conversion compress_image(Image image)
{
    // The room is taken whole or not at all: the stream may need every byte of it.
    std::uint64_t capacity = compress_capacity(image.size());
    if (capacity > largest_count)
        return {Z_MEM_ERROR, platform::Block(), 0}; // more than this build's counts can describe
    platform::Room room{platform::obtain_block(capacity), capacity};
    return convert(image, std::move(room), capacity, compress_call);
}

Conversion expand_image(Image image)
{
    // A room larger than the library's count can say (32 bits on Windows) is cut to what it can
    // say, and one the system cannot give in full to what it can: the stream may well fit. Running
    // out of such a room is running out of memory, not the stream outgrowing its 30 times.
    std::uint64_t capacity = expand_capacity(image.size());
    if (image.size() > largest_count)
        return {Z_MEM_ERROR, platform::Block(), 0};
    std::uint64_t wanted = capacity < largest_count ? capacity : largest_count;
    platform::Room room = platform::obtain_room(wanted);
    bool cut = room.size < capacity;
    Conversion expanded = convert(image, std::move(room), wanted, expand_call);
    if (expanded.result == Z_BUF_ERROR && cut)
        expanded.result = Z_MEM_ERROR;
    return expanded;
}
