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

// Obtains the room and runs one library call over the whole image. Without the room the library
// is still called, with no output, and says why: Z_STREAM_ERROR, or Z_MEM_ERROR when its own
// working memory cannot be had either.
Conversion convert(Image image, std::uint64_t capacity, ZlibCall call)
{
    constexpr std::uint64_t largest_count = std::numeric_limits<uLong>::max();
    if (capacity > largest_count || image.size() > largest_count)
        return {Z_MEM_ERROR, platform::Block(), 0}; // more than this build's counts can describe
    // A room the machine cannot give is reserved only as far as it can; running out of that is
    // running out of memory, not the stream outgrowing its room.
    // An eighth is left for the library and everything else that runs. Only a large room is worth
    // the question, which costs a read of the system's figures for every file.
    constexpr std::uint64_t always_affordable = 64u << 20;
    std::uint64_t available = capacity <= always_affordable ? capacity : platform::memory_available() / 8 * 7;
    std::uint64_t room_size = capacity < available ? capacity : available;
    platform::Block room = platform::obtain_block(room_size);
    uLongf room_len = static_cast<uLongf>(room_size);
    uLong image_len = static_cast<uLong>(image.size());
    int result = call(room.get(), &room_len, image.data(), &image_len);
    if (result == Z_BUF_ERROR && room_size < capacity)
        result = Z_MEM_ERROR;
    return {result, std::move(room), result == Z_OK ? room_len : 0};
}

} // namespace

Conversion compress_image(Image image)
{
    return convert(image, compress_capacity(image.size()), compress_call);
}

Conversion expand_image(Image image)
{
    return convert(image, expand_capacity(image.size()), expand_call);
}
