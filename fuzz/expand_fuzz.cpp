// Arbitrary bytes as a would-be stream: expansion must answer one of zlib's codes, stay
// within its room, and touch no byte outside the blocks (the sanitizers watch that).
#include "codec/codec.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zlib.h>

namespace {
volatile std::uint8_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The image in a block of exactly its size, so that a read past it is caught.
    std::vector<std::uint8_t> image(data, data + size);
    Image view(image.data(), image.size());
    if (!looks_compressed(view))
        return 0;
    Conversion c = expand_image(view);
    // zlib itself is not instrumented; a branch for each outcome and output size keeps inputs
    // that reach new ones in the corpus.
    for (std::uint64_t bits = c.result == Z_OK ? c.produced : 0; bits != 0; bits >>= 1)
        sink = static_cast<std::uint8_t>(sink + 1);
    switch (c.result) {
    case Z_OK:
        if (c.produced > expand_capacity(size))
            std::abort();
        // Every produced byte lies inside the block: reading them all is checked by ASan.
        for (std::uint8_t byte : c.output())
            sink = static_cast<std::uint8_t>(sink ^ byte);
        break;
    case Z_DATA_ERROR:
    case Z_BUF_ERROR:
    case Z_MEM_ERROR:
    case Z_STREAM_ERROR:
        break;
    default:
        std::abort();
    }
    return 0;
}
