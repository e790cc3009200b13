// Report lines, the same on every system: names kept from driving a terminal, slots filled, line
// ends as a text-mode stream writes them.
#include "platform/report_line.h"

#include <string>
#include <vector>

namespace platform {

namespace {

// Whether the name holds a C1 control in UTF-8 (0xC2 0x80 to 0xC2 0x9F) at byte i.
bool utf8_c1_at(std::string_view name, std::size_t i)
{
    return i + 1 < name.size() && static_cast<unsigned char>(name[i]) == 0xC2 &&
           static_cast<unsigned char>(name[i + 1]) >= 0x80 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
}

} // namespace

std::string harmless_name(std::string_view name, bool utf8)
{
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        if (utf8 && utf8_c1_at(name, i)) {
            shown += '?';
            ++i;
        } else {
            shown += byte < 0x20 || byte == 0x7F ? '?' : name[i];
        }
    }
    return shown;
}

std::wstring harmless_name(std::wstring_view name)
{
    std::wstring shown(name);
    for (wchar_t& unit : shown)
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            unit = L'?';
    return shown;
}

std::string report_line(ConsoleForm form, const Words& pattern, const std::vector<std::string_view>& names,
                        const Words& ending)
{
    bool utf8 = form.terminal && form.utf8;
    std::vector<std::string> harmless;
    if (form.terminal) {
        for (std::string_view name : names)
            harmless.push_back(harmless_name(name, utf8));
    }
    std::vector<std::string_view> shown = form.terminal ? std::vector<std::string_view>(harmless.begin(), harmless.end())
                                                        : names;
    std::string line = fill<char>(utf8 ? pattern.utf8 : pattern.cp932, shown);
    line += utf8 ? ending.utf8 : ending.cp932;
    return text_mode<char>(line);
}

} // namespace platform
