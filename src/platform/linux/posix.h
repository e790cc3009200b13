// What the Linux platform sources share: descriptors that close themselves, whole writes, the
// kernel's small files, and the way back to a file that was looked at.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <sys/stat.h>

namespace platform {
struct FileIdentity;
}

namespace platform::posix {

// --- descriptors, files of the kernel's, paths (posix.cpp) -------------------------------------

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int release();
};

// A file's identity from what stat found.
platform::FileIdentity identity_of(const struct stat& st);

// Writes all the bytes, through short writes and interruptions; false on the first failure, errno
// set (as for a write that wrote nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The same at `offset`, without moving the file's position.
bool pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// A small file of the kernel's (/proc, /sys) whole; empty when it cannot be read.
std::string read_text(const char* path);

// Whether /proc shows the process's own descriptors (a chroot or a container may lack it), and the
// name there of an open descriptor: how an open file or folder is reached again without its path.
bool proc_fds_available();
std::string proc_fd_path(int fd);

// Opens with `flags` the very file that `at` stands for, an O_PATH descriptor of `leaf` in
// `folder` whose stat is `seen`: through /proc/self/fd, so that the file that was looked at is the
// file opened; where there is no /proc, or no descriptor is left for a third open file (ulimit -n:
// `at` is then closed first), by its name, and only if that still leads to the same file. -1 if
// it cannot.
int reopen(Descriptor& at, const struct stat& seen, int folder, const char* leaf, int flags);

// The last component of a path, and the folder before it ("." when there is none).
std::string leaf_of(const std::string& path);
std::string folder_of(const std::string& path);

} // namespace platform::posix
