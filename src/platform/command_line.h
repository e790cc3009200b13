// Splits a Windows command line into file paths by zconv's own rules, which differ from the
// C runtime's: only a backslash right before a quote is special. Pure, so any system can test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a code unit starts a double-byte character in the command line's code page.
using LeadByteTest = bool (*)(unsigned unit);

// For UTF-16 text, where no unit takes the next one with it.
inline bool no_lead_bytes(unsigned)
{
    return false;
}

// The arguments after the program's own path, in order. Spaces and tabs separate; a quote opens
// or closes a stretch in which they do not; \" is a literal quote; a lead byte takes the next unit
// with it, so a trail byte 0x5C never escapes a quote. Narrow and wide text alike.
template <class Char>
std::vector<std::basic_string<Char>> split_command_line(std::basic_string_view<Char> line,
                                                        LeadByteTest is_lead_byte);

inline std::vector<std::string> split_command_line(std::string_view line, LeadByteTest is_lead_byte)
{
    return split_command_line<char>(line, is_lead_byte);
}
