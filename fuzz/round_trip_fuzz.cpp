// Arbitrary bytes through compression and, where the ratio allows, back: the same bytes, and
// every output carries the header that sends it back to expansion.
#include "codec/codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> input(data, data + size);
    Conversion packed = compress_image(Image(input.data(), input.size()));
    if (packed.result != Z_OK || packed.produced > compress_capacity(size) || !looks_compressed(packed.output()))
        std::abort();
    Conversion unpacked = expand_image(packed.output());
    bool fits = expand_capacity(packed.produced) >= size;
    if (!fits) {
        if (unpacked.result != Z_BUF_ERROR)
            std::abort();
        return 0;
    }
    if (unpacked.result != Z_OK || unpacked.produced != size ||
        (size > 0 && std::memcmp(unpacked.buffer.get(), data, size) != 0))
        std::abort();
    return 0;
}
