// What the Linux platform sources share: descriptors that close themselves, whole writes, and
// what each concern gives to process set-up and to the handler of a stop.
#pragma once

#include <csignal>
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

// Writes all the bytes, through short writes and interruptions; false on the first failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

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

// --- stops from outside (stops.cpp) ---------------------------------------------------------

// Holds back, while it lives, every stop the run cleans up after, so that none can leave an
// output half-rewritten; a stop that came meanwhile acts once it ends.
struct StopsHeld {
    sigset_t before;
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;
};

// Makes every ending signal remove the pending name and put the terminal back before it ends the
// run.
void handle_stops();

// The temporary name a stop must remove until it is cleared: noted before the name exists, cleared
// once it is the output's or gone.
void note_pending_name(int folder, const std::string& leaf);
void clear_pending_name();

// --- the heap (memory.cpp) ------------------------------------------------------------------

// Heap settings for a run of many files.
void tune_heap();

// --- the terminal (console.cpp) -------------------------------------------------------------

// Puts back the terminal's mode if the key wait changed it and it is still as the wait set it.
// Safe in a signal handler.
void restore_terminal() noexcept;

} // namespace platform::posix
