// The pieces the Linux platform sources share: descriptors, whole writes, kernel text files.
#include "platform/linux/posix.h"

#include <cerrno>

#include <fcntl.h>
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

} // namespace platform::posix
