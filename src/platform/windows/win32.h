// What the Windows platform sources share: handles that close themselves, whole writes, positions
// and ends, full paths in the form that takes any length, retries while another program holds a
// file, and whether the files lie on a Unix system underneath (wine).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <windows.h>

#include "platform/platform.h"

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

// Which file the information is of, and how it stood: its volume, its index there, its size and
// its last write (the same time stands for its last change, which Windows keeps apart from it).
platform::FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info);

// Writes all the bytes in pieces that fit WriteFile's 32-bit count; false on the first failure.
bool write_all(HANDLE h, std::span<const std::uint8_t> bytes);

bool seek(HANDLE h, std::uint64_t to);
bool set_end(HANDLE h, std::uint64_t at);

// Takes the byte far past any file's end that a rewrite locks against other zconv runs, at once;
// false only where another holds it. No other program reads, writes or locks there; it goes with
// the handle.
bool lock_for_rewrite(HANDLE h);

// The form of a path that the file functions take at any length: \\?\ and the full path. A name
// already in that form is the user's exact name and is used as it stands.
std::wstring system_path(const std::wstring& path);

// The folder part of a full path, with its closing separator; empty when there is none.
std::wstring folder_of(const std::wstring& full);

// The path the system resolves an open handle to (links followed); empty when it cannot say.
std::wstring final_path(HANDLE h);

// What another opener causes: it shares no writing or no deleting, or has the file mapped or
// locked.
bool held_by_another(DWORD error);

// Whether another program has the file at `path` open without sharing deleting, so that no name
// can go over it now; the last error is then ERROR_SHARING_VIOLATION.
bool held_against_replacing(const std::wstring& path);

// Tries until `attempt` succeeds, fails for a reason of its own, or about a second has passed:
// indexers and virus scanners let go of a file quickly. The last error is left for the caller.
template <class Attempt>
bool retry_while_held(Attempt attempt)
{
    ULONGLONG deadline = ::GetTickCount64() + 1000;
    for (;;) {
        if (attempt())
            return true;
        DWORD error = ::GetLastError();
        if (!held_by_another(error) || ::GetTickCount64() >= deadline) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(50);
    }
}

// Whether the files lie on a Unix system that Windows calls are translated to (wine): a file's
// mode, owner and group there are more than its Win32 security shows or can set.
bool unix_underneath();

} // namespace platform::win32
