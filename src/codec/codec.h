// The codec adapter: tells a zlib stream from an ordinary file and converts a whole image
// with zlib's one-shot calls, passing zlib's result code on unchanged.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <span>

using Image = std::span<const std::uint8_t>;

// What a conversion gives back: zlib's code, the output room (null when it could not be
// obtained) and how many bytes at its start are the output, which counts only with Z_OK.
struct Conversion {
    int result;
    platform::Block buffer;
    std::uint64_t produced;

    Image output() const { return {buffer.get(), static_cast<std::size_t>(produced)}; }
};

// True when the image starts with 0x78 0x9C, the header that compress_image writes.
bool looks_compressed(Image image);

// Room for compressing n bytes: 12 for none, else n + ceil(n / 1000) + 11, above zlib's bound.
std::uint64_t compress_capacity(std::uint64_t n);

// Room for expanding a stream of n bytes: 30 n, the largest expansion accepted.
std::uint64_t expand_capacity(std::uint64_t n);

// One zlib stream at the default level holding the image.
Conversion compress_image(Image image);

// The bytes the stream in the image expands to, at most 30 times its length.
Conversion expand_image(Image image);
