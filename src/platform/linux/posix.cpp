// The pieces the Linux platform sources share: descriptors, whole writes, kernel text files,
// reopening what was looked at, path parts.
#include "platform/linux/posix.h"
#include "platform/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.release();
    }
    return *this;
}

Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close(fd);
}

int Descriptor::release()
{
    int d = fd;
    fd = -1;
    return d;
}

platform::FileIdentity identity_of(const struct stat& st)
{
    constexpr std::int64_t ns = 1000000000;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * ns + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * ns + st.st_ctim.tv_nsec};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // nothing written, and nothing said why
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::string read_text(const char* path)
{
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.fd < 0)
        return text;
    char piece[4096];
    ssize_t n;
    while ((n = ::read(fd.fd, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(piece, static_cast<std::size_t>(n));
    return text;
}

bool proc_fds_available()
{
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string proc_fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

namespace {

bool same_file(int fd, const struct stat& seen)
{
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
}

// By name, the file may have been swapped meanwhile for a FIFO, whose open would wait for a
// writer: opened without waiting first. A lease refuses that; the open then waits as "rb" would,
// once the name still leads to the file that was looked at.
int open_by_name(const struct stat& seen, int folder, const char* leaf, int flags)
{
    Descriptor by_name(::openat(folder, leaf, flags | O_NONBLOCK | O_NOCTTY));
    if (by_name.fd < 0 && errno == EWOULDBLOCK) {
        Descriptor again(::openat(folder, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (again.fd >= 0 && same_file(again.fd, seen)) {
            again = Descriptor();
            by_name = Descriptor(::openat(folder, leaf, flags | O_NOCTTY));
        }
    }
    if (by_name.fd < 0 || !same_file(by_name.fd, seen))
        return -1;
    if (!(flags & O_NONBLOCK))
        ::fcntl(by_name.fd, F_SETFL, ::fcntl(by_name.fd, F_GETFL) & ~O_NONBLOCK);
    return by_name.release();
}

} // namespace

int reopen(Descriptor& at, const struct stat& seen, int folder, const char* leaf, int flags)
{
    if (proc_fds_available()) {
        int fd = ::open(proc_fd_path(at.fd).c_str(), flags);
        if (fd >= 0 || errno != EMFILE)
            return fd;
        at = Descriptor(); // the descriptor it takes
    }
    return open_by_name(seen, folder, leaf, flags);
}

std::string leaf_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace platform::posix
