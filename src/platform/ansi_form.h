// A UTF-16 name beside its form in the system's ANSI code page, character by character, so that a
// position found in the ANSI bytes can be taken back to the real name. Pure, so any system tests it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct AnsiForm {
    std::string text;                 // the ANSI bytes, '?' for a character the code page lacks
    std::vector<std::size_t> wide_at; // wide_at[b]: the UTF-16 index where the character holding byte b begins
};

// The ANSI form of a name, given how one character (one or two UTF-16 units) is written in the
// code page: its bytes, or nothing when the code page lacks it.
template <class WideChar, class OneCharacter>
AnsiForm ansi_form(std::basic_string_view<WideChar> wide, OneCharacter convert)
{
    AnsiForm form;
    for (std::size_t i = 0; i < wide.size();) {
        bool pair = i + 1 < wide.size() && wide[i] >= 0xD800 && wide[i] <= 0xDBFF && wide[i + 1] >= 0xDC00 &&
                    wide[i + 1] <= 0xDFFF;
        std::size_t units = pair ? 2 : 1;
        std::string bytes = convert(wide.substr(i, units));
        if (bytes.empty())
            bytes.push_back('?');
        form.text += bytes;
        form.wide_at.insert(form.wide_at.end(), bytes.size(), i);
        i += units;
    }
    form.wide_at.push_back(wide.size()); // the end of the text maps to the end of the name
    return form;
}

// The UTF-16 length of the name's prefix whose ANSI form is the first `bytes` bytes. A count that
// ends inside a character's bytes is taken to the end of that character.
inline std::size_t wide_prefix_length(const AnsiForm& form, std::size_t bytes)
{
    if (bytes >= form.text.size())
        return form.wide_at.back();
    std::size_t begins = form.wide_at[bytes];
    if (bytes == 0 || form.wide_at[bytes - 1] != begins)
        return begins;
    while (bytes < form.text.size() && form.wide_at[bytes] == begins)
        ++bytes;
    return form.wide_at[bytes];
}
