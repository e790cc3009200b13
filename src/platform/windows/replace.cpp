// The Windows side of putting an output in place: written to a temporary that the system deletes
// whatever ends the process until the very call that puts it in place, flushed first when it
// replaces a file, then put there by ReplaceFileW, which keeps the old file's identity, or
// rewritten in place when another program holds the old file and lets others write.
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/windows/files.h"
#include "platform/windows/win32.h"

#include <random>
#include <vector>

#include <windows.h>

namespace platform {

bool win32::write_all(HANDLE h, std::span<const std::uint8_t> bytes)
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

namespace {

using win32::Handle;

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

// --- another program holding the output ---------------------------------------------------

// What another opener causes: it shares no writing or no deleting, has the file mapped, or is
// deleting it itself.
bool held_by_another(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_USER_MAPPED_FILE || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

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

// Opens an existing file for writing as a rewrite would (sharing reading and writing, without
// truncating it), giving a holder that denies writing its second to let go.
bool open_as_rewrite(Handle& file, const std::wstring& path)
{
    return retry_while_held([&] {
        file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid();
    });
}

// --- what is at the output's name ---------------------------------------------------------

// Whether the open file has another name than the one `path` ends in: the name is a link. Windows
// marks its own links as reparse points; wine shows a Unix symbolic link as the file it points to,
// and only the final path of a handle tells. An 8.3 short name differs from the file's name too,
// and always holds a '~'.
bool reached_by_link(HANDLE file, const std::wstring& path)
{
    std::wstring resolved(32768, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(file, resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= resolved.size())
        return false;
    resolved.resize(n);
    std::wstring_view leaf = std::wstring_view(path).substr(path.rfind(L'\\') + 1);
    std::wstring_view final_leaf = std::wstring_view(resolved).substr(resolved.rfind(L'\\') + 1);
    return leaf.find(L'~') == std::wstring_view::npos &&
           ::CompareStringOrdinal(leaf.data(), static_cast<int>(leaf.size()), final_leaf.data(),
                                  static_cast<int>(final_leaf.size()), TRUE) != CSTR_EQUAL;
}

// A link at the output's name (a reparse point) is replaced itself, never followed: what it points
// to is left alone.
struct Existing {
    enum Kind { none, file, link, refused } kind = none;
    DWORD attributes = 0;
};

Existing existing_output(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {::GetLastError() == ERROR_FILE_NOT_FOUND ? Existing::none : Existing::refused, 0};
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return {Existing::link, 0};
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return {Existing::refused, 0};
    // Opened as a rewrite would open it, it answers exactly what the rewrite would be told.
    Handle probe;
    BY_HANDLE_FILE_INFORMATION info;
    if (!open_as_rewrite(probe, path) || ::GetFileType(probe.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(probe.h, &info))
        return {Existing::refused, 0};
    if (reached_by_link(probe.h, path))
        return {Existing::link, 0};
    return {Existing::file, info.dwFileAttributes};
}

// What a rewrite leaves of the old file's attributes; the archive bit marks it changed.
DWORD kept_attributes(DWORD old)
{
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (old & settable) | FILE_ATTRIBUTE_ARCHIVE;
}

// The old file's access rules, for the temporary to be made with: a replacement is never more open
// than the file it replaces, not even while it is written. Empty where they cannot be read.
std::vector<std::uint8_t> security_of(const std::wstring& path)
{
    DWORD need = 0;
    ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    std::vector<std::uint8_t> descriptor(need);
    if (need == 0 || !::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), need, &need))
        descriptor.clear();
    return descriptor;
}

// --- the output while it is written -------------------------------------------------------

// Hidden and marked temporary (which also keeps the cache manager from writing it out early),
// opened without sharing so that no other program can open it while it is written, and marked for
// deletion, so that the system removes it whatever ends the process: a closed console window,
// Ctrl+C, logoff, TerminateProcess. The mark comes off only for the call that puts it in place, or
// to leave it beside an output that is rewritten in place.
struct Temporary {
    Handle file;
    std::wstring path;
    bool named = false; // not marked: it goes only when it is deleted by its name
    bool keep = false;  // the one whole copy of the new bytes, since the old output is gone or torn

    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary()
    {
        file.close();
        if (named && !keep)
            ::DeleteFileW(path.c_str());
    }
};

bool set_deletion_mark(HANDLE h, bool marked)
{
    FILE_DISPOSITION_INFO disposition{marked};
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool create_temporary(Temporary& temporary, const std::wstring& folder, std::vector<std::uint8_t>& security)
{
    static std::mt19937 random{std::random_device{}() ^ ::GetCurrentProcessId() ^ ::GetTickCount()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    SECURITY_ATTRIBUTES rules{sizeof rules, security.empty() ? nullptr : security.data(), FALSE};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring leaf = L".zconv-";
        for (int i = 0; i < 12; ++i)
            leaf += static_cast<wchar_t>(digits[random() % 36]);
        temporary.path = folder + leaf;
        temporary.file.reset(::CreateFileW(temporary.path.c_str(), GENERIC_WRITE | DELETE, 0,
                                           security.empty() ? nullptr : &rules, CREATE_NEW,
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (temporary.file.valid()) {
            // Should the file system refuse the mark, the file is still removed by its name.
            temporary.named = !set_deletion_mark(temporary.file.h, true);
            return true;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

// The attributes the output is to have (times of zero are left as they are).
bool set_attributes(Temporary& temporary, DWORD attributes)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    return ::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Takes the mark off and closes the file: from here it goes only by its name.
bool unmark(Temporary& temporary)
{
    if (!temporary.file.valid())
        return true;
    if (!temporary.named && !set_deletion_mark(temporary.file.h, false))
        return false;
    temporary.named = true;
    return temporary.file.close();
}

// The temporary opened and marked again after a call that did not put it in place.
void mark_again(Temporary& temporary)
{
    temporary.file.reset(::CreateFileW(temporary.path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (temporary.file.valid() && set_deletion_mark(temporary.file.h, true))
        temporary.named = false;
}

// Puts the temporary in place by `place`, unmarked for that call alone, so that a process ended
// at any other moment leaves nothing.
template <class Place>
bool placed_by(Temporary& temporary, Place place)
{
    if (!unmark(temporary))
        return false;
    if (place()) {
        temporary.named = false; // its name is the output's now
        return true;
    }
    DWORD error = ::GetLastError();
    mark_again(temporary);
    ::SetLastError(error);
    return false;
}

bool moved_into_place(Temporary& temporary, const std::wstring& path, DWORD flags)
{
    return placed_by(temporary, [&] { return ::MoveFileExW(temporary.path.c_str(), path.c_str(), flags | MOVEFILE_WRITE_THROUGH); });
}

// The one case where an output is rewritten in place: another program holds it open and lets
// others write, as a rewrite would have been allowed to. The finished, flushed temporary stands
// beside it until the new bytes, the new end and the flush are done, and is kept as the one whole
// copy if any of them fails after the first byte is overwritten. The file is grown first, so that
// a disk too full for the new bytes is found before that.
bool rewrite_in_place(Temporary& temporary, const std::wstring& path, std::span<const std::uint8_t> bytes)
{
    Handle out;
    LARGE_INTEGER size;
    if (!open_as_rewrite(out, path) || !::GetFileSizeEx(out.h, &size) || !unmark(temporary))
        return false;
    test_hooks::event("in place");
    if (bytes.size() > static_cast<std::uint64_t>(size.QuadPart) && !win32::set_end(out.h, bytes.size()))
        return false;
    temporary.keep = true;
    if (!win32::seek(out.h, 0) || !win32::write_all(out.h, bytes) || !win32::set_end(out.h, bytes.size()) ||
        !::FlushFileBuffers(out.h) || !out.close())
        return false;
    temporary.keep = false;
    return true;
}

bool output_is_gone(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

// ReplaceFileW carries the old file's security, creation time, short name and streams over to the
// new one. While a holder keeps it from going, no call is made that could fail halfway: the old
// file is first opened for deletion, as ReplaceFileW will open it.
bool replace_existing(Temporary& temporary, const std::wstring& path, std::span<const std::uint8_t> bytes)
{
    bool replaced = retry_while_held([&] {
        Handle deletable(::CreateFileW(path.c_str(), DELETE, share_read_write | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return deletable.valid() && deletable.close() && placed_by(temporary, [&] {
                   return ::ReplaceFileW(path.c_str(), temporary.path.c_str(), nullptr,
                                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                                         nullptr);
               });
    });
    if (replaced)
        return true;
    DWORD error = ::GetLastError();
    // ReplaceFileW may have taken the old file away without putting the new one there.
    bool gone = output_is_gone(path);
    if (!gone && held_by_another(error))
        return rewrite_in_place(temporary, path, bytes);
    // Where ReplaceFileW cannot do it (a path or file system it does not take), a rename does, the
    // attributes already carried over.
    if (moved_into_place(temporary, path, MOVEFILE_REPLACE_EXISTING))
        return true;
    if (gone && unmark(temporary))
        temporary.keep = true;
    return false;
}

} // namespace

bool replace_file(const Folder& folder, const Name& name, std::span<const std::uint8_t> bytes)
{
    std::wstring path = win32::system_path(name.native);
    Existing old = existing_output(path);
    if (old.kind == Existing::refused)
        return false;
    std::vector<std::uint8_t> security = old.kind == Existing::file ? security_of(path) : std::vector<std::uint8_t>();
    Temporary temporary;
    if (!create_temporary(temporary, folder.path, security) ||
        !test_hooks::write_with_pause(bytes, [&](auto piece) { return win32::write_all(temporary.file.h, piece); }))
        return false;
    // A new output's input is still there; a replaced one's old bytes are about to go.
    if (old.kind != Existing::none) {
        if (!::FlushFileBuffers(temporary.file.h))
            return false;
        test_hooks::event("flush");
    }
    if (!set_attributes(temporary, old.kind == Existing::file ? kept_attributes(old.attributes) : FILE_ATTRIBUTE_ARCHIVE))
        return false;
    if (old.kind != Existing::file) {
        if (moved_into_place(temporary, path, old.kind == Existing::link ? MOVEFILE_REPLACE_EXISTING : 0))
            return true;
        DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return false;
    }
    return replace_existing(temporary, path, bytes);
}

} // namespace platform
