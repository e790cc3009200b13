// The Windows side of names: the wide command line split by zconv's own rules, each name beside
// its form in the ANSI code page, and parts of a name cut at the same character in both forms.
#include "platform/ansi_form.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/windows/win32.h"

#include <windows.h>

namespace platform {

namespace {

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

} // namespace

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

bool path_exists(const Name& path)
{
    return ::GetFileAttributesW(win32::system_path(path.native).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix)
{
    std::size_t units = wide_prefix_length(ansi_form_of(name.native), text_bytes);
    return {name.text.substr(0, text_bytes) + std::string(suffix),
            name.native.substr(0, units) + std::wstring(suffix.begin(), suffix.end())};
}

Name name_from(const Name& name, std::size_t text_from)
{
    std::size_t units = wide_prefix_length(ansi_form_of(name.native), text_from);
    return {name.text.substr(text_from), name.native.substr(units)};
}

} // namespace platform
