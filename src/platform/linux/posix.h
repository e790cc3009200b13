// What the Linux platform sources share: descriptors that close themselves, whole writes, and
// what each concern gives to process set-up and to the handler of a stop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform::posix {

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

// Writes all the bytes, through short writes and interruptions; false on the first failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// A small file of the kernel's (/proc, /sys) whole; empty when it cannot be read.
std::string read_text(const char* path);

// Heap settings for a run of many files (memory).
void tune_heap();

// Removes the name of an output that is not complete yet, if there is one (files). Safe in a
// signal handler.
void remove_pending_name() noexcept;

// Puts back the terminal's mode if the key wait changed it (console). Safe in a signal handler.
void restore_terminal() noexcept;

} // namespace platform::posix
