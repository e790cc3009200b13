// The limit zconv is measured against: for each file, read it whole, one compress call (or one
// uncompress call into 30 times its length), write the result to FILE.lz (or FILE.ld).
//   limit c|d FILE...
// C and D write it as the bare safe replacement does instead: to a new file, flushed by
// fdatasync, then renamed over FILE.lzs (or FILE.lds).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], Free>;

bool write_plainly(const std::string& name, const unsigned char* bytes, std::size_t n)
{
    std::FILE* f = std::fopen(name.c_str(), "wb");
    bool ok = f && std::fwrite(bytes, 1, n, f) == n;
    return f && std::fclose(f) == 0 && ok;
}

bool write_durably(const std::string& name, const unsigned char* bytes, std::size_t n)
{
    std::string temporary = name + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes, n) == static_cast<ssize_t>(n) && ::fdatasync(fd) == 0;
    return ::close(fd) == 0 && ok && ::rename(temporary.c_str(), name.c_str()) == 0;
}

bool convert(const char* path, bool compressing, bool durable)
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
    std::string name = std::string(path) + (compressing ? ".lz" : ".ld") + (durable ? "s" : "");
    return durable ? write_durably(name, out.get(), room) : write_plainly(name, out.get(), room);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "c" && mode != "d" && mode != "C" && mode != "D"))
        return 2;
    int failed = 0;
    for (int i = 2; i < argc; ++i)
        failed += !convert(argv[i], mode == "c" || mode == "C", mode == "C" || mode == "D");
    return failed ? 1 : 0;
}
