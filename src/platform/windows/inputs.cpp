// The Windows side of inputs: Win32 files opened by their real UTF-16 names, long ones included,
// shared with every other opener; the folder a named file lies in, held for that file.
#include "platform/platform.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"
#include "platform/windows/files.h"
#include "platform/windows/win32.h"

#include <algorithm>

#include <windows.h>

namespace platform {

struct File {
    win32::Handle handle;
    FileIdentity identity;
};

void FileClose::operator()(File* file) const noexcept
{
    delete file;
}

void FolderClose::operator()(Folder* folder) const noexcept
{
    delete folder;
}

namespace {

using win32::Handle;

bool read_exactly(HANDLE h, std::span<std::uint8_t> into)
{
    while (!into.empty()) {
        DWORD got = 0;
        if (!::ReadFile(h, into.data(), static_cast<DWORD>(into.size()), &got, nullptr) || got == 0)
            return false;
        into = into.subspan(got);
    }
    return true;
}

// A file said to be empty is read for one byte: it may state no length at all.
bool read_all(HANDLE h, std::span<std::uint8_t> into, Status& status)
{
    std::uint8_t probe;
    DWORD got = 0;
    if (into.empty())
        return ::ReadFile(h, &probe, 1, &got, nullptr) && got == 0;
    return in_pieces(0, into.size(), into.size(), [&](std::uint64_t at, std::uint64_t length) {
        return read_exactly(h, into.subspan(at, length));
    }, progress_of(status));
}

// A path in the device namespace (what CON or COM1 become, \\.\...) leads to a device, never to a
// file on a disk.
bool names_a_device(const std::wstring& path)
{
    return path.rfind(L"\\\\.\\", 0) == 0;
}

} // namespace

FolderHandle open_folder(const Name& path)
{
    std::wstring full = win32::system_path(path.native);
    std::wstring folder = win32::folder_of(full);
    if (folder.empty() || names_a_device(full))
        return FolderHandle();
    // Listing access, shared with readers and writers but not with deleting, is what keeps others
    // from renaming or removing the folder meanwhile. A folder the user may pass through but not
    // list still holds files to convert, only without that hold.
    Handle h(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return FolderHandle(new Folder{Handle(h.release()), folder});
}

InputFile open_input(const Folder&, const Name& name)
{
    // A folder is told by its attributes, before anything opens it.
    std::wstring path = win32::system_path(name.native);
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) || names_a_device(path))
        return InputFile();
    // Deletion is shared too, so that another program may replace a file while it is read.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || ::GetFileType(h.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return InputFile();
    return InputFile(new File{Handle(h.release()), win32::identity_of(info)});
}

std::uint64_t file_length(const File& file)
{
    return file.identity.size;
}

FileIdentity identity_of(const File& file)
{
    return file.identity;
}

bool read_from_start(File& file, std::span<std::uint8_t> into, Status& status)
{
    bool whole = win32::seek(file.handle.h, 0) && read_all(file.handle.h, into, status);
    if (whole)
        test_hooks::pause_point("read");
    return whole;
}

} // namespace platform
