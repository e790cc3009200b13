// The pieces the Windows platform sources share.
#include "platform/windows/win32.h"

namespace platform::win32 {

platform::FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    auto written = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
            (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, written, written};
}

bool write_all(HANDLE h, std::span<const std::uint8_t> bytes)
{
    constexpr DWORD largest_piece = 1u << 30;
    while (!bytes.empty()) {
        DWORD piece = bytes.size() < largest_piece ? static_cast<DWORD>(bytes.size()) : largest_piece;
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), piece, &written, nullptr) || written == 0)
            return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

bool seek(HANDLE h, std::uint64_t to)
{
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(to);
    return ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN) != 0;
}

bool set_end(HANDLE h, std::uint64_t at)
{
    return seek(h, at) && ::SetEndOfFile(h);
}

bool lock_for_rewrite(HANDLE h)
{
    // 2^62: past any length a file system holds, within the offsets wine can lock on a Unix file.
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    // A file system that takes no locks leaves the rewrite to its other guards.
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ||
           ::GetLastError() != ERROR_LOCK_VIOLATION;
}

// GetFullPathNameW would drop a trailing dot or blank from a \\?\ name.
std::wstring system_path(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0)
        return path;
    std::wstring full(need, L'\0');
    DWORD got = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return path;
    full.resize(got);
    if (full.rfind(L"\\\\.\\", 0) == 0)
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring folder_of(const std::wstring& full)
{
    std::size_t separator = full.rfind(L'\\');
    return separator == std::wstring::npos ? std::wstring() : full.substr(0, separator + 1);
}

std::wstring final_path(HANDLE h)
{
    std::wstring resolved(32768, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= resolved.size())
        return std::wstring();
    resolved.resize(n);
    return resolved;
}

bool held_by_another(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_USER_MAPPED_FILE;
}

bool held_against_replacing(const std::wstring& path)
{
    Handle probe(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (probe.valid() || ::GetLastError() != ERROR_SHARING_VIOLATION)
        return false;
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return true;
}

bool unix_underneath()
{
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

} // namespace platform::win32
