/*
 * Splits in one pass from left to right. The program's path is skipped first under its own quoting
 * rule, and the loop then resumes at the blank that ended it. From there the state is the argument
 * being built, whether one has begun, and whether a quote is open.
 */
#include "platform/command_line.h"

#include <cstddef>
#include <type_traits>

namespace {

template <class Char>
bool is_blank(Char c)
{
    return c == ' ' || c == '\t';
}

template <class Char>
unsigned unit(Char c)
{
    // Goes through the unsigned type first: a signed char 0x81 would otherwise widen to 0xFFFFFF81
    // and miss the lead-byte ranges.
    return static_cast<std::make_unsigned_t<Char>>(c);
}

// The program's path: quotes group, nothing escapes, and it ends at a blank outside quotes.
template <class Char>
std::size_t skip_program_path(std::basic_string_view<Char> line)
{
    bool quoted = false;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (is_blank(line[i]) && !quoted)
            break;
    }
    return i;
}

} // namespace

template <class Char>
std::vector<std::basic_string<Char>> split_command_line(std::basic_string_view<Char> line,
                                                        LeadByteTest is_lead_byte)
{
    std::vector<std::basic_string<Char>> args;
    std::basic_string<Char> arg;
    bool in_arg = false; // an empty pair of quotes makes an argument too
    bool quoted = false;
    for (std::size_t i = skip_program_path(line); i < line.size(); ++i) {
        Char c = line[i];
        if (is_blank(c) && !quoted) {
            if (in_arg)
                args.push_back(std::move(arg));
            // A moved-from string has unspecified content, so it is emptied before reuse.
            arg.clear();
            in_arg = false;
            continue;
        }
        in_arg = true;
        // Tested before the backslash: in 0x83 0x5C '"' the 0x5C is copied as a trail byte and the
        // quote still toggles.
        if (is_lead_byte(unit(c)) && i + 1 < line.size()) {
            arg += c;
            arg += line[++i];
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            arg += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else {
            arg += c;
        }
    }
    // The last argument has no blank after it; one with an unclosed quote is kept too.
    if (in_arg)
        args.push_back(std::move(arg));
    return args;
}

template std::vector<std::string> split_command_line(std::string_view, LeadByteTest);
template std::vector<std::wstring> split_command_line(std::wstring_view, LeadByteTest);
template std::vector<std::u16string> split_command_line(std::u16string_view, LeadByteTest);
