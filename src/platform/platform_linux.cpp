// The Linux side of the platform layer: POSIX files, /dev/tty for the key wait.
#include "platform/common.h"
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

struct File {
    int fd;
};

void FileClose::operator()(File* file) const noexcept
{
    ::close(file->fd);
    delete file;
}

void BlockRelease::operator()(std::uint8_t* block) const noexcept
{
    if (mapped)
        ::munmap(block, mapped);
    else
        std::free(block);
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        int d = fd;
        fd = -1;
        return d;
    }
};

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_all(int fd, std::span<std::uint8_t> into)
{
    while (!into.empty()) {
        ssize_t n = ::read(fd, into.data(), into.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// --- memory ---------------------------------------------------------------

// Blocks from this size on are mapped from the kernel on their own; smaller ones come from the
// heap, which keeps them for the next file.
constexpr std::size_t large_block = 2u << 20;

// A whole-file block straight from the kernel. Nothing is committed until it is written, and
// with MAP_NORESERVE a room of 30 times the stream can be reserved even where that is more than
// the machine's memory. (Huge pages were tried: on the virtual machines measured, their pages
// came cold from the host and cost more than the faults they saved.)
Block map_block(std::size_t size)
{
    void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return Block();
    return Block(static_cast<std::uint8_t*>(area), BlockRelease{size});
}

// --- key wait -------------------------------------------------------------

constexpr int key_piece_timeout_ms = 50;

// One byte from the terminal; with a timeout, only when it arrives within it.
bool read_key_byte(int fd, unsigned char& byte, int timeout_ms = -1)
{
    if (timeout_ms >= 0) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&p, 1, timeout_ms);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
    }
    ssize_t n;
    do
        n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// The rest of an escape sequence (cursor and function keys send ESC [ ... final, or ESC O x),
// so that one press leaves none of its bytes behind.
void consume_escape_sequence(int fd)
{
    unsigned char byte;
    if (!read_key_byte(fd, byte, key_piece_timeout_ms))
        return; // the Esc key itself
    if (byte == 'O') {
        read_key_byte(fd, byte, key_piece_timeout_ms);
        return;
    }
    if (byte != '[')
        return; // Alt with a key
    bool first = true;
    for (int i = 0; i < 16 && read_key_byte(fd, byte, key_piece_timeout_ms); ++i) {
        if (first && byte == '[') { // the Linux console's F1 to F5: ESC [ [ A
            first = false;
            continue;
        }
        first = false;
        if (byte >= 0x40 && byte <= 0x7E)
            return;
    }
}

// The continuation bytes of a UTF-8 character typed as one key.
void consume_utf8_tail(int fd, unsigned char lead)
{
    int tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    unsigned char byte;
    while (tail-- > 0 && read_key_byte(fd, byte, key_piece_timeout_ms)) {
    }
}

void read_one_key(int fd)
{
    unsigned char byte;
    if (!read_key_byte(fd, byte))
        return;
    if (byte == 0x1B)
        consume_escape_sequence(fd);
    else if (byte >= 0xC2 && byte <= 0xF4)
        consume_utf8_tail(fd, byte);
}

// --- output ---------------------------------------------------------------

std::string folder_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A new, empty file in `folder` under a name no other file has; its name goes to `name`.
Descriptor create_temporary(const std::string& folder, std::string& name)
{
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = ".zconv-";
        std::uint64_t r = random();
        for (int i = 0; i < 12; ++i, r /= 36)
            leaf += digits[r % 36];
        name = folder + "/" + leaf;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return Descriptor(fd);
        if (errno != EEXIST)
            break;
    }
    name.clear();
    return Descriptor();
}

// What "wb" would meet at `path`: nothing there, a file it may write, or a refusal.
enum class Existing { none, writable, refused };

Existing existing_output(const std::string& path, struct stat& st)
{
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Existing::none : Existing::refused;
    if (!S_ISREG(st.st_mode))
        return Existing::refused;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return Existing::refused;
    return Existing::writable;
}

// The replacement keeps the owner and mode that truncating the old file would have kept, where
// the file system allows.
void keep_attributes(int fd, const struct stat& old)
{
    [[maybe_unused]] int owner_kept = ::fchown(fd, old.st_uid, old.st_gid);
    [[maybe_unused]] int mode_kept = ::fchmod(fd, old.st_mode & 0777);
}

// A replaced file's cached pages are dead weight: dropped before the replacement is written,
// they are there for its pages to reuse. Worth the extra calls only for a large file.
void drop_cached_pages(const std::string& path, const struct stat& old)
{
    constexpr off_t worth_dropping = 1 << 20;
    if (old.st_size < worth_dropping)
        return;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd >= 0)
        ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
}

bool write_and_place(Descriptor& out, const std::string& temporary, const std::string& path,
                     std::span<const std::uint8_t> bytes, Existing existing, const struct stat& old,
                     bool only_copy)
{
    if (!write_all(out.fd, bytes))
        return false;
    if (existing == Existing::writable)
        keep_attributes(out.fd, old);
    if (only_copy && ::fsync(out.fd) != 0)
        return false;
    if (::close(out.release()) != 0)
        return false;
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

void start()
{
    // A reader that went away must not end the run: every file still gets converted.
    std::signal(SIGPIPE, SIG_IGN);
    // zlib's working memory (about 260 KB for each file) and the blocks of small files stay in
    // the heap for the next file instead of going back to the kernel after every one. Blocks of
    // 2 MiB and more are mapped on their own (obtain_block).
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block));
}

std::vector<Name> arguments(int argc, char** argv)
{
    std::vector<Name> paths;
    for (int i = 1; i < argc; ++i)
        paths.push_back({argv[i], argv[i]});
    return paths;
}

Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix)
{
    std::string text = name.text.substr(0, text_bytes) + std::string(suffix);
    return {text, text};
}

void print(std::string_view text)
{
    std::string out = text_mode(text);
    // Nothing can be done about a console that will not take the text; the run goes on.
    write_all(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

void wait_for_key()
{
    Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0)
        return;
    termios saved;
    if (::tcgetattr(tty.fd, &saved) != 0)
        return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: a key typed during the conversions must end the wait.
    if (::tcsetattr(tty.fd, TCSANOW, &raw) != 0)
        return;
    read_one_key(tty.fd);
    ::tcsetattr(tty.fd, TCSANOW, &saved);
}

Block obtain_block(std::uint64_t size)
{
    if (size >= large_block && size <= SIZE_MAX)
        return map_block(static_cast<std::size_t>(size));
    return heap_block(size);
}

std::uint64_t memory_available()
{
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (!info)
        return UINT64_MAX;
    unsigned long long kib = 0;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info))
        found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(info);
    return found ? kib * 1024 : UINT64_MAX;
}

InputFile open_input(const Name& name)
{
    const std::string& path = name.native;
    // Checked before opening, so that a FIFO or device is never opened at all, and again after,
    // in case the name was switched in between; O_NONBLOCK keeps even that from hanging.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return InputFile();
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return InputFile();
    int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return InputFile();
    return InputFile(new File{fd.release()});
}

std::optional<std::uint64_t> file_length(File& file)
{
    off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

bool read_from_start(File& file, std::span<std::uint8_t> into)
{
    if (::lseek(file.fd, 0, SEEK_SET) != 0)
        return false;
    return read_all(file.fd, into);
}

bool replace_file(const Name& name, std::span<const std::uint8_t> bytes, bool only_copy)
{
    const std::string& path = name.native;
    struct stat old{};
    Existing existing = existing_output(path, old);
    if (existing == Existing::refused)
        return false;
    if (existing == Existing::writable)
        drop_cached_pages(path, old);
    std::string temporary;
    Descriptor out = create_temporary(folder_of(path), temporary);
    if (out.fd < 0)
        return false;
    if (write_and_place(out, temporary, path, bytes, existing, old, only_copy))
        return true;
    ::unlink(temporary.c_str());
    return false;
}

} // namespace platform
