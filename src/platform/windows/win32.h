// What the Windows platform sources share: handles that close themselves and whole writes.
#pragma once

#include <cstdint>
#include <span>

#include <windows.h>

namespace platform::win32 {

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void reset(HANDLE handle)
    {
        close();
        h = handle;
    }
    bool close()
    {
        return !valid() || ::CloseHandle(release()) != 0;
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    HANDLE release()
    {
        HANDLE out = h;
        h = INVALID_HANDLE_VALUE;
        return out;
    }
};

// Writes all the bytes in pieces that fit WriteFile's 32-bit count; false on the first failure.
bool write_all(HANDLE h, std::span<const std::uint8_t> bytes);

} // namespace platform::win32
