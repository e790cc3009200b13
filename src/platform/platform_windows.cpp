// The Windows side of the platform layer: the wide command line split by zconv's own rules and
// shown in the ANSI code page, the console input device for the key wait, and Win32 files opened
// by their real UTF-16 names, long ones included, sharing read and write access.
#include "platform/ansi_form.h"
#include "platform/command_line.h"
#include "platform/common.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

struct File {
    HANDLE handle;
};

void FileClose::operator()(File* file) const noexcept
{
    ::CloseHandle(file->handle);
    delete file;
}

void BlockRelease::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}

namespace {

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD largest_piece = 1u << 30; // ReadFile and WriteFile take 32-bit counts

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close()
    {
        if (valid())
            ::CloseHandle(release());
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    HANDLE release()
    {
        HANDLE out = h;
        h = INVALID_HANDLE_VALUE;
        return out;
    }
};

bool console_output = false;

// One character (one or two UTF-16 units) in the ANSI code page, exactly: nothing when the code
// page lacks it, never a look-alike such as '\' for the yen sign.
std::string ansi_character(std::wstring_view character)
{
    char bytes[16];
    BOOL replaced = FALSE;
    bool utf8 = ::GetACP() == CP_UTF8; // lacks no character, and refuses both the flag and the question
    int n = ::WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, character.data(),
                                  static_cast<int>(character.size()), bytes, sizeof bytes, nullptr,
                                  utf8 ? nullptr : &replaced);
    if (n <= 0 || replaced)
        return std::string();
    return std::string(bytes, static_cast<std::size_t>(n));
}

AnsiForm ansi_form_of(const std::wstring& name)
{
    return ansi_form(std::wstring_view(name), ansi_character);
}

// The form of a path that the file functions take at any length: \\?\ and the full path.
std::wstring system_path(const std::wstring& path)
{
    DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0)
        return path;
    std::wstring full(need, L'\0');
    DWORD got = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return path;
    full.resize(got);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool write_all(HANDLE h, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        DWORD piece = bytes.size() < largest_piece ? static_cast<DWORD>(bytes.size()) : largest_piece;
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), piece, &written, nullptr) || written == 0)
            return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

bool read_all(HANDLE h, std::span<std::uint8_t> into)
{
    while (!into.empty()) {
        DWORD piece = into.size() < largest_piece ? static_cast<DWORD>(into.size()) : largest_piece;
        DWORD got = 0;
        if (!::ReadFile(h, into.data(), piece, &got, nullptr) || got == 0)
            return false;
        into = into.subspan(got);
    }
    return true;
}

bool seek(HANDLE h, DWORD from, LARGE_INTEGER& position)
{
    LARGE_INTEGER zero{};
    return ::SetFilePointerEx(h, zero, &position, from) != 0;
}

// --- key wait -------------------------------------------------------------

bool is_modifier_or_lock(WORD key)
{
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL: case VK_LMENU: case VK_RMENU:
    case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

// Cursor and editing keys, F1 to F12 and the numeric keypad give a key code without a character.
bool has_extended_code(WORD key)
{
    return (key >= VK_PRIOR && key <= VK_DOWN) || key == VK_INSERT || key == VK_DELETE ||
           (key >= VK_F1 && key <= VK_F12) || (key >= VK_NUMPAD0 && key <= VK_DIVIDE) || key == VK_CLEAR;
}

bool ends_the_wait(const INPUT_RECORD& record)
{
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
        return false;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (is_modifier_or_lock(key.wVirtualKeyCode))
        return false;
    return key.uChar.AsciiChar != 0 || has_extended_code(key.wVirtualKeyCode);
}

// --- output ---------------------------------------------------------------

// The folder part of a path as the system itself parses it, with its closing separator.
std::wstring folder_of(const std::wstring& path)
{
    std::wstring full = system_path(path);
    std::size_t separator = full.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : full.substr(0, separator + 1);
}

// A new, empty file in `folder` under a name no other file has; its name goes to `name`.
Handle create_temporary(const std::wstring& folder, std::wstring& name)
{
    static std::mt19937 random{std::random_device{}() ^ ::GetCurrentProcessId() ^ ::GetTickCount()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring leaf = L".zconv-";
        for (int i = 0; i < 12; ++i)
            leaf += static_cast<wchar_t>(digits[random() % 36]);
        name = folder + leaf;
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, share_read_write, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return Handle(h);
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    name.clear();
    return Handle();
}

// What "wb" would meet at `path`: nothing there, a file it may write, or a refusal.
enum class Existing { none, writable, refused };

Existing existing_output(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? Existing::none : Existing::refused;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return Existing::refused;
    // Opening it for writing, without truncating, asks exactly what "wb" would be told.
    Handle probe(::CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid() || ::GetFileType(probe.h) != FILE_TYPE_DISK)
        return Existing::refused;
    return Existing::writable;
}

bool write_and_place(Handle& out, const std::wstring& temporary, const std::wstring& path,
                     std::span<const std::uint8_t> bytes, bool only_copy)
{
    if (!write_all(out.h, bytes))
        return false;
    if (only_copy && !::FlushFileBuffers(out.h))
        return false;
    if (!::CloseHandle(out.release()))
        return false;
    return ::MoveFileExW(temporary.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace

void start()
{
    // The LF to CR LF translation is done by print itself, the same for every kind of output.
    _setmode(_fileno(stdout), _O_BINARY);
    DWORD mode;
    console_output = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    if (!console_output)
        std::setvbuf(stdout, nullptr, _IOFBF, 512);
}

std::vector<Name> arguments(int, char**)
{
    // The wide line, not the narrow one, whose best-fit conversion would turn characters the code
    // page lacks into others ('\' for the yen sign) and so name another file. The C runtime's own
    // argv follows other quoting rules and expands wildcards.
    std::vector<Name> names;
    for (std::wstring& native : split_command_line(std::wstring_view(::GetCommandLineW()), no_lead_bytes)) {
        std::string text = ansi_form_of(native).text;
        names.push_back({std::move(text), std::move(native)});
    }
    return names;
}

Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix)
{
    std::size_t units = wide_prefix_length(ansi_form_of(name.native), text_bytes);
    return {name.text.substr(0, text_bytes) + std::string(suffix),
            name.native.substr(0, units) + std::wstring(suffix.begin(), suffix.end())};
}

void print(std::string_view text)
{
    std::string out = text_mode(text);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // On a console every line is shown at once; redirected, the buffer goes out at exit.
    if (console_output)
        std::fflush(stdout);
}

void wait_for_key()
{
    Handle in(::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, share_read_write, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    DWORD saved;
    if (!in.valid() || !::GetConsoleMode(in.h, &saved) || !::SetConsoleMode(in.h, 0))
        return;
    INPUT_RECORD record;
    DWORD got = 0;
    while (::ReadConsoleInputA(in.h, &record, 1, &got) && got == 1 && !ends_the_wait(record)) {
    }
    ::SetConsoleMode(in.h, saved);
}

Block obtain_block(std::uint64_t size)
{
    return heap_block(size);
}

// The largest stretch of free address space: a 32-bit process runs out of one block that size
// long before the machine runs out of memory.
std::uint64_t largest_free_region()
{
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    auto address = static_cast<const char*>(system.lpMinimumApplicationAddress);
    std::uint64_t largest = 0;
    MEMORY_BASIC_INFORMATION region;
    while (address < system.lpMaximumApplicationAddress &&
           ::VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_FREE && region.RegionSize > largest)
            largest = region.RegionSize;
        address = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return largest;
}

std::uint64_t memory_available()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    std::uint64_t physical = ::GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : UINT64_MAX;
    std::uint64_t region = largest_free_region();
    return region < physical ? region : physical;
}

InputFile open_input(const Name& name)
{
    Handle h(::CreateFileW(system_path(name.native).c_str(), GENERIC_READ, share_read_write, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // Devices such as CON or NUL open too; only a file on a disk is an input.
    if (!h.valid() || ::GetFileType(h.h) != FILE_TYPE_DISK)
        return InputFile();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return InputFile();
    return InputFile(new File{h.release()});
}

std::optional<std::uint64_t> file_length(File& file)
{
    LARGE_INTEGER end;
    if (!seek(file.handle, FILE_END, end) || end.QuadPart < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end.QuadPart);
}

bool read_from_start(File& file, std::span<std::uint8_t> into)
{
    LARGE_INTEGER start;
    return seek(file.handle, FILE_BEGIN, start) && read_all(file.handle, into);
}

bool replace_file(const Name& name, std::span<const std::uint8_t> bytes, bool only_copy)
{
    std::wstring path = system_path(name.native);
    Existing existing = existing_output(path);
    if (existing == Existing::refused)
        return false;
    std::wstring folder = folder_of(path);
    if (folder.empty())
        return false;
    std::wstring temporary;
    Handle out = create_temporary(folder, temporary);
    if (!out.valid())
        return false;
    if (write_and_place(out, temporary, path, bytes, only_copy))
        return true;
    out.close(); // an open file cannot be deleted here
    ::DeleteFileW(temporary.c_str());
    return false;
}

} // namespace platform
