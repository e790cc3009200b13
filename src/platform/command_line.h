// Splits a Windows command line into file paths by zconv's own rules, which differ from the
// C runtime's: only a backslash right before a quote is special. Pure, so any system can test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a byte starts a double-byte character in the command line's code page.
using LeadByteTest = bool (*)(unsigned char byte);

// The arguments after the program's own path, in order. Spaces and tabs separate; a quote opens
// or closes a stretch in which they do not; \" is a literal quote; a lead byte takes the next byte
// with it, so a trail byte 0x5C never escapes a quote.
std::vector<std::string> split_command_line(std::string_view line, LeadByteTest is_lead_byte);
