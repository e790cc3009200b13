// A report line as each kind of standard output gets it: the pattern's slots filled with names, a
// terminal's names kept from driving it, each LF as CR LF. The same on every system.
#pragma once

#include "platform/platform.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How standard output shows a report line. A terminal's lines are read by a person and are kept
// from driving it; everything else gets zconv's report as it stands.
struct ConsoleForm {
    bool terminal = false;
    bool utf8 = false; // the terminal reads UTF-8
};

// The bytes print writes for one report line in that form, each LF as CR LF.
std::string report_line(ConsoleForm form, const Words& pattern, const std::vector<std::string_view>& names,
                        const Words& ending);

// The pattern with its %s slots replaced, in order, by the names given; a name is copied as it
// stands, its own %s included. In bytes, or in UTF-16 for a Windows console.
template <class Char>
std::basic_string<Char> fill(std::basic_string_view<Char> pattern, std::span<const std::basic_string_view<Char>> names)
{
    std::basic_string<Char> line;
    line.reserve(pattern.size() + 64);
    auto next = names.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == Char('%') && i + 1 < pattern.size() && pattern[i + 1] == Char('s') && next != names.end()) {
            line += *next++;
            ++i;
        } else {
            line += pattern[i];
        }
    }
    return line;
}

// A name as a terminal may show it: each control character (C0 and DEL; in UTF-8 also C1, which
// some terminals obey there) as '?', as ls shows such names.
std::string harmless_name(std::string_view name, bool utf8);
// The same for a name in UTF-16, as a Windows console is given it.
std::wstring harmless_name(std::wstring_view name);

// The text as a text-mode console stream writes it: each LF as CR LF, every other unit as it is.
template <class Char>
std::basic_string<Char> text_mode(std::basic_string_view<Char> text)
{
    std::basic_string<Char> out;
    out.reserve(text.size() + 4);
    for (Char c : text) {
        if (c == Char('\n'))
            out += Char('\r');
        out += c;
    }
    return out;
}

} // namespace platform
