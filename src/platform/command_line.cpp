#include "platform/command_line.h"

#include <cstddef>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The program's path: quotes group, nothing escapes, and it ends at a blank outside quotes.
std::size_t skip_program_path(std::string_view line)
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

std::vector<std::string> split_command_line(std::string_view line, LeadByteTest is_lead_byte)
{
    std::vector<std::string> args;
    std::string arg;
    bool in_arg = false; // an empty pair of quotes makes an argument too
    bool quoted = false;
    for (std::size_t i = skip_program_path(line); i < line.size(); ++i) {
        char c = line[i];
        if (is_blank(c) && !quoted) {
            if (in_arg)
                args.push_back(std::move(arg));
            arg.clear();
            in_arg = false;
            continue;
        }
        in_arg = true;
        if (is_lead_byte(static_cast<unsigned char>(c)) && i + 1 < line.size()) {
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
    if (in_arg)
        args.push_back(std::move(arg));
    return args;
}
