// The Windows side of files: Win32 files opened by their real UTF-16 names, long ones included;
// inputs shared with every other opener, and outputs written to a temporary that the system
// deletes whatever ends the process, then put in place by ReplaceFileW, which keeps the old file's
// identity, or rewritten in place when another program holds the old file and lets others write.
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/windows/win32.h"

#include <random>

#include <windows.h>

namespace platform {

struct File {
    HANDLE handle;
    std::uint64_t length;
    FileId id;
};

void FileClose::operator()(File* file) const noexcept
{
    ::CloseHandle(file->handle);
    delete file;
}

namespace {

using win32::Handle;

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The form of a path that the file functions take at any length: \\?\ and the full path. A name
// already in that form is the user's exact name and is used as it stands (GetFullPathNameW would
// drop a trailing dot or blank from it).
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

// The folder part of a full path, with its closing separator.
std::wstring folder_of(const std::wstring& full)
{
    std::size_t separator = full.rfind(L'\\');
    return separator == std::wstring::npos ? std::wstring() : full.substr(0, separator + 1);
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

bool read_all(HANDLE h, std::span<std::uint8_t> into)
{
    std::uint8_t probe;
    DWORD got = 0;
    if (into.empty())
        return ::ReadFile(h, &probe, 1, &got, nullptr) && got == 0;
    constexpr DWORD largest_piece = 1u << 30;
    while (!into.empty()) {
        DWORD piece = into.size() < largest_piece ? static_cast<DWORD>(into.size()) : largest_piece;
        if (!::ReadFile(h, into.data(), piece, &got, nullptr) || got == 0)
            return false;
        into = into.subspan(got);
    }
    return true;
}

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
    FileId id;
};

Existing existing_output(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {::GetLastError() == ERROR_FILE_NOT_FOUND ? Existing::none : Existing::refused, 0, {}};
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return {Existing::link, 0, {}};
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return {Existing::refused, 0, {}};
    // Opened as a rewrite would open it, it answers exactly what the rewrite would be told.
    Handle probe;
    BY_HANDLE_FILE_INFORMATION info;
    if (!open_as_rewrite(probe, path) || ::GetFileType(probe.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(probe.h, &info))
        return {Existing::refused, 0, {}};
    if (reached_by_link(probe.h, path))
        return {Existing::link, 0, {}};
    return {Existing::file, info.dwFileAttributes, id_of(info)};
}

// What a rewrite leaves of the old file's attributes; the archive bit marks it changed.
DWORD kept_attributes(DWORD old)
{
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (old & settable) | FILE_ATTRIBUTE_ARCHIVE;
}

// --- the output while it is written -------------------------------------------------------

// Hidden and marked temporary (which also keeps the cache manager from writing it out early),
// opened without sharing so that no other program can open it while it is written, and marked for
// deletion from the start, so that the system removes it whatever ends the process: a closed
// console window, Ctrl+C, logoff, TerminateProcess. The mark comes off only once it is complete.
struct Temporary {
    Handle file;
    std::wstring path;
    bool named = false; // no longer marked: it goes only when it is deleted by its name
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

bool create_temporary(Temporary& temporary, const std::wstring& folder)
{
    static std::mt19937 random{std::random_device{}() ^ ::GetCurrentProcessId() ^ ::GetTickCount()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring leaf = L".zconv-";
        for (int i = 0; i < 12; ++i)
            leaf += static_cast<wchar_t>(digits[random() % 36]);
        temporary.path = folder + leaf;
        temporary.file.reset(::CreateFileW(temporary.path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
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

// Gives the complete temporary the attributes the output is to have, takes the deletion mark off
// and closes it: from here until it is in place, a few directory operations, it has a name.
bool finish_temporary(Temporary& temporary, DWORD attributes)
{
    FILE_BASIC_INFO basic{}; // times of zero are left as they are
    basic.FileAttributes = attributes;
    if (!::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic) ||
        !set_deletion_mark(temporary.file.h, false))
        return false;
    temporary.named = true;
    return temporary.file.close();
}

void placed(Temporary& temporary)
{
    temporary.named = false; // its name is the output's now
}

// The one case where an output is rewritten in place: another program holds it open and lets
// others write, as a rewrite would have been allowed to. The finished temporary stays until the
// new bytes, the new end and the flush are done, and is kept as the one whole copy if any of them
// fails after the first byte is overwritten. The file is grown first, so that a disk too full for
// the new bytes is found before that.
bool rewrite_in_place(Temporary& temporary, const std::wstring& path, std::span<const std::uint8_t> bytes)
{
    Handle out;
    LARGE_INTEGER size;
    if (!open_as_rewrite(out, path) || !::GetFileSizeEx(out.h, &size))
        return false;
    test_hooks::event("in place");
    if (bytes.size() > static_cast<std::uint64_t>(size.QuadPart) && !set_end(out.h, bytes.size()))
        return false;
    temporary.keep = true;
    if (!seek(out.h, 0) || !win32::write_all(out.h, bytes) || !set_end(out.h, bytes.size()) ||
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
        return deletable.valid() && deletable.close() &&
               ::ReplaceFileW(path.c_str(), temporary.path.c_str(), nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    });
    if (replaced) {
        placed(temporary);
        return true;
    }
    if (held_by_another(::GetLastError()))
        return rewrite_in_place(temporary, path, bytes);
    // Where ReplaceFileW cannot do it (a path or file system it does not take), a rename does, the
    // attributes already carried over.
    if (::MoveFileExW(temporary.path.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        placed(temporary);
        return true;
    }
    temporary.keep = output_is_gone(path);
    return false;
}

} // namespace

InputFile open_input(const Name& name)
{
    // Deletion is shared too, so that another program may replace a file while it is read.
    Handle h(::CreateFileW(system_path(name.native).c_str(), GENERIC_READ, share_read_write | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Devices such as CON or NUL open too; only a file on a disk is an input.
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || ::GetFileType(h.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return InputFile();
    std::uint64_t length = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return InputFile(new File{h.release(), length, id_of(info)});
}

std::uint64_t file_length(const File& file)
{
    return file.length;
}

FileId file_id(const File& file)
{
    return file.id;
}

bool read_from_start(File& file, std::span<std::uint8_t> into)
{
    return seek(file.handle, 0) && read_all(file.handle, into);
}

bool replace_file(const Name& name, std::span<const std::uint8_t> bytes, const FileId& input)
{
    std::wstring path = system_path(name.native);
    std::wstring folder = folder_of(path);
    if (folder.empty())
        return false;
    Existing old = existing_output(path);
    if (old.kind == Existing::refused)
        return false;
    Temporary temporary;
    if (!create_temporary(temporary, folder) ||
        !test_hooks::write_with_pause(bytes, [&](auto piece) { return win32::write_all(temporary.file.h, piece); }))
        return false;
    if (old.kind == Existing::file && old.id == input) {
        test_hooks::event("flush");
        if (!::FlushFileBuffers(temporary.file.h))
            return false;
    }
    DWORD attributes = old.kind == Existing::file ? kept_attributes(old.attributes) : FILE_ATTRIBUTE_ARCHIVE;
    if (!finish_temporary(temporary, attributes))
        return false;
    if (old.kind != Existing::file) {
        DWORD replacing = old.kind == Existing::link ? MOVEFILE_REPLACE_EXISTING : 0;
        if (::MoveFileExW(temporary.path.c_str(), path.c_str(), replacing | MOVEFILE_WRITE_THROUGH)) {
            placed(temporary);
            return true;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return false;
    }
    return replace_existing(temporary, path, bytes);
}

} // namespace platform
