// Arbitrary bytes as a Windows command line: the splitter reads nothing past the text, and a line
// rebuilt from the arguments by the quoting rules splits back into the same arguments.
#include "platform/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

bool cp932_lead(unsigned b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// One argument written so that the splitter gives it back, or nothing when it cannot be: a quoted
// stretch with each quote as \", and the backslashes that end the argument after the stretch,
// where no quote follows them. A lead byte and its partner are written as they are.
std::string quoted(const std::string& arg)
{
    std::size_t content = arg.size(); // where the backslashes that end the argument begin
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (cp932_lead(static_cast<unsigned char>(arg[i]))) {
            if (i + 1 == arg.size())
                return std::string(); // a lead byte at the end would take what follows it
            ++i;
            content = arg.size();
        } else if (arg[i] != '\\') {
            content = arg.size();
        } else if (content == arg.size()) {
            content = i;
        }
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < content; ++i) {
        if (cp932_lead(static_cast<unsigned char>(arg[i]))) {
            out += arg[i];
            out += arg[++i];
        } else if (arg[i] == '"') {
            out += "\\\"";
        } else {
            out += arg[i];
        }
    }
    return out + "\"" + arg.substr(content);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly the text, on the heap, so that a read past its end is caught.
    std::unique_ptr<char[]> text(new char[size]);
    std::copy(data, data + size, text.get());
    std::vector<std::string> args = split_command_line(std::string_view(text.get(), size), cp932_lead);

    std::string rebuilt = "zconv.exe";
    for (const std::string& arg : args) {
        std::string q = quoted(arg);
        if (q.empty())
            return 0; // not every argument can be written back; those are not compared
        rebuilt += ' ' + q;
    }
    if (split_command_line(rebuilt, cp932_lead) != args)
        std::abort();
    return 0;
}
