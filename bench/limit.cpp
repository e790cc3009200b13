// The limit zconv is measured against: for each file, read it whole, one compress call (or one
// uncompress call into 30 times its length), write the result to FILE.lz (or FILE.ld).
//   limit c|d FILE...
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <zlib.h>

namespace {

struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], Free>;

bool convert(const char* path, bool compressing)
{
    std::FILE* in = std::fopen(path, "rb");
    if (!in)
        return false;
    std::fseek(in, 0, SEEK_END);
    long n = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    Buffer image(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
    bool ok = std::fread(image.get(), 1, n, in) == static_cast<std::size_t>(n);
    std::fclose(in);
    uLongf room = compressing ? compressBound(n) : 30ul * n;
    Buffer out(static_cast<unsigned char*>(std::malloc(room)));
    int result = compressing ? compress(out.get(), &room, image.get(), n)
                             : uncompress(out.get(), &room, image.get(), n);
    if (!ok || result != Z_OK)
        return false;
    std::string name = std::string(path) + (compressing ? ".lz" : ".ld");
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ok = f && std::fwrite(out.get(), 1, room, f) == room;
    return f && std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (argv[1][0] != 'c' && argv[1][0] != 'd'))
        return 2;
    int failed = 0;
    for (int i = 2; i < argc; ++i)
        failed += !convert(argv[i], argv[1][0] == 'c');
    return failed ? 1 : 0;
}
