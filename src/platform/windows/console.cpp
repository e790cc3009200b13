// The Windows side of the process and its console: each report line written whole (on a console
// as UTF-16, its names kept from driving it), and the key wait on the console input device.
#include "platform/platform.h"
#include "platform/report_line.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"
#include "platform/windows/win32.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

using win32::Handle;

HANDLE console_output = nullptr; // standard output when it is a console

// zconv's words in UTF-16, from their UTF-8 form, which says exactly what the CP932 bytes say: no
// code page, the console's or the system's, has a say in it.
std::wstring wide_words(std::string_view utf8)
{
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// A line for the console, as text it shows in any code page its font can draw: the words and each
// name's real characters, its control characters as '?', since a console that processes virtual
// terminal sequences would obey them (a name with ESC[2J clears the screen).
std::wstring console_line(const Words& pattern, std::initializer_list<Name> names, const Words& ending)
{
    std::vector<std::wstring> harmless;
    for (const Name& name : names)
        harmless.push_back(harmless_name(std::wstring_view(name.native)));
    std::vector<std::wstring_view> wide(harmless.begin(), harmless.end());
    std::wstring line = fill<wchar_t>(wide_words(pattern.utf8), wide) + wide_words(ending.utf8);
    return text_mode<wchar_t>(line);
}

// Nothing can be done about a console that will not take the text; the run goes on.
void write_console(std::wstring_view line)
{
    while (!line.empty()) {
        DWORD written = 0;
        if (!::WriteConsoleW(console_output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
            written == 0)
            return;
        line.remove_prefix(written);
    }
}

// A name's real characters in UTF-8, for the status text, which is built in UTF-8.
std::string utf8_of(std::wstring_view wide)
{
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The window's title before the first status took its place, to be given back.
std::wstring title_before;
bool title_taken = false;

// The console's width in columns, 80 where it states none; the status stays one short of it, so
// that it never wraps.
std::size_t console_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!::GetConsoleScreenBufferInfo(console_output, &screen) || screen.dwSize.X < 1)
        return 80;
    return static_cast<std::size_t>(screen.dwSize.X);
}

// The line the cursor is on blanked with a carriage return and spaces, which every console takes,
// the cursor back at its start.
std::wstring blanked_line()
{
    return L"\r" + std::wstring(console_columns() - 1, L' ') + L"\r";
}

// --- key wait -------------------------------------------------------------------------------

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

} // namespace

void start()
{
    // The LF to CR LF translation is done by print itself, the same for every kind of output.
    _setmode(_fileno(stdout), _O_BINARY);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (::GetConsoleMode(out, &mode))
        console_output = out;
    else
        std::setvbuf(stdout, nullptr, _IOFBF, 512);
}

void print_plain(std::string_view text)
{
    std::string out = text_mode<char>(text);
    if (console_output)
        return write_console(wide_words(out));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

bool status_console()
{
    return console_output != nullptr;
}

// Drawn over the line the cursor is on, one column short of its end, so that it never wraps (on a
// console too narrow for any of it, not at all); the title says the same.
void draw_status(const Status& status)
{
    std::string text = status_text(status, status.step.utf8, status.percent,
                                   utf8_of(harmless_name(std::wstring_view(status.name.native))));
    std::wstring title = wide_words(text);
    if (!title_taken) {
        std::wstring before(1024, L'\0');
        before.resize(::GetConsoleTitleW(before.data(), static_cast<DWORD>(before.size())));
        title_before = before;
        title_taken = true;
    }
    ::SetConsoleTitleW(title.c_str());
    std::size_t room = console_columns() - 1;
    if (room > 0)
        write_console(blanked_line() + wide_words(fit_columns(text, true, room)));
}

void erase_status()
{
    write_console(blanked_line());
    if (title_taken)
        ::SetConsoleTitleW(title_before.c_str());
}

void print(const Words& pattern, std::initializer_list<Name> names, const Words& ending)
{
    // A console is given each line in one call. Redirected, the report is zconv's CP932 bytes
    // and the names' ANSI bytes, through the buffer, which goes out at exit.
    if (console_output)
        return write_console(console_line(pattern, names, ending));
    std::vector<std::string_view> texts;
    for (const Name& name : names)
        texts.push_back(name.text);
    std::string out = report_line(ConsoleForm{}, pattern, texts, ending);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void wait_for_key()
{
    Handle in(::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    DWORD saved;
    if (!in.valid() || !::GetConsoleMode(in.h, &saved) || !::SetConsoleMode(in.h, 0))
        return;
    test_hooks::event("key wait");
    INPUT_RECORD record;
    DWORD got = 0;
    while (::ReadConsoleInputA(in.h, &record, 1, &got) && got == 1 && !ends_the_wait(record)) {
    }
    test_hooks::event("key read");
    ::SetConsoleMode(in.h, saved);
}

} // namespace platform
