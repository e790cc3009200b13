// The Windows side of the process and its console: the wide command line split by zconv's own
// rules and shown in the ANSI code page, each report line written whole, and the key wait on the
// console input device.
#include "platform/ansi_form.h"
#include "platform/command_line.h"
#include "platform/common.h"
#include "platform/platform.h"
#include "platform/windows/win32.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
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

HANDLE console_output = nullptr; // standard output when it is a console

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

void print(const Words& pattern, std::initializer_list<std::string_view> names, const Words& ending)
{
    // The console shows the code page's bytes, which are zconv's own.
    std::string out = report_line(ConsoleForm{}, pattern, names, ending);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    // A console is given each line in one write: it cannot join a double-byte character's lead
    // byte and trail byte that reach it in two, as the C runtime's unbuffered stream would send
    // them. Redirected, the buffer goes out at exit.
    if (console_output)
        win32::write_all(console_output, bytes);
    else
        std::fwrite(out.data(), 1, out.size(), stdout);
}

void wait_for_key()
{
    Handle in(::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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

} // namespace platform
