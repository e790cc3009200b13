// Holds a file open as another program would, for the end-to-end tests under wine:
//   holder.exe hold PATH SHARE   opens PATH for reading, sharing "r", "rw" or "rwd" (and with "m"
//                                maps a view of it, as viewers do); prints "held", waits for a line
//                                on standard input, then prints the file's bytes as its handle
//                                reads them from the start
//   holder.exe attributes PATH [VALUE]   prints PATH's attributes in hex, after setting them to VALUE,
//                                as the file itself holds them (asked through a handle)
//   holder.exe listed PATH       prints PATH's attributes in hex as its folder's listing shows them
//                                (Explorer's view: wine adds "hidden" to a name with a leading dot)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

DWORD share_of(const char* letters)
{
    DWORD share = 0;
    share |= std::strchr(letters, 'r') ? FILE_SHARE_READ : 0;
    share |= std::strchr(letters, 'w') ? FILE_SHARE_WRITE : 0;
    share |= std::strchr(letters, 'd') ? FILE_SHARE_DELETE : 0;
    return share;
}

int hold(const char* path, const char* share)
{
    // W: open for writing too, as an editor holds a file it may save.
    DWORD access = GENERIC_READ | (std::strchr(share, 'W') ? GENERIC_WRITE : 0);
    HANDLE h = ::CreateFileA(path, access, share_of(share), nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 2;
    HANDLE mapping = nullptr;
    const void* view = nullptr;
    if (std::strchr(share, 'm')) {
        mapping = ::CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!view)
            return 4;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 3;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char piece[4096];
    DWORD got;
    while (::ReadFile(h, piece, sizeof piece, &got, nullptr) && got > 0)
        std::fwrite(piece, 1, got, stdout);
    if (view) {
        ::UnmapViewOfFile(view);
        ::CloseHandle(mapping);
    }
    ::CloseHandle(h);
    return 0;
}

int attributes(const char* path, const char* value)
{
    if (value && !::SetFileAttributesA(path, std::strtoul(value, nullptr, 16)))
        return 2;
    HANDLE h = ::CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info))
        return 3;
    ::CloseHandle(h);
    std::printf("%lx\n", info.dwFileAttributes);
    return 0;
}

int listed(const char* path)
{
    WIN32_FIND_DATAA entry;
    HANDLE found = ::FindFirstFileA(path, &entry);
    if (found == INVALID_HANDLE_VALUE)
        return 2;
    ::FindClose(found);
    std::printf("%lx\n", entry.dwFileAttributes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY); // the bytes as they are
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
        return hold(argv[2], argv[3]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "attributes") == 0)
        return attributes(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 3 && std::strcmp(argv[1], "listed") == 0)
        return listed(argv[2]);
    return 100;
}
