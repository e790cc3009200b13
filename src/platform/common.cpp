// What the platform layer does the same way on every system.
#include "platform/common.h"
#include "platform/platform.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

// Builds the bytes of report lines and the status line's text and state, and takes checked blocks
// from the C heap. report_line passes names through harmless_name for a terminal, fills them into
// the pattern and turns each LF into CR LF. A status begins with show_status, which stores file
// and step in one shared record; status_progress redraws from that record, and clear_status
// switches it off. Drawing and erasing are left to draw_status and erase_status, which each system
// supplies.
Block heap_block(std::uint64_t size)
{
    // Where size_t has 32 bits, the cast below would cut a larger size down and give a block that
    // is too small.
    if (size == 0 || size > SIZE_MAX)
        return Block();
    return Block(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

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
        // The pair becomes a single '?', so the second byte is skipped as well.
        if (utf8 && utf8_c1_at(name, i)) {
            shown += '?';
            ++i;
        } else {
            // Bytes from 0x80 up pass unchanged, since in CP932 they can be halves of a
            // double-byte character.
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
    // These views point into `harmless`, which must be complete first: a growing vector moves its
    // strings.
    std::vector<std::string_view> shown = form.terminal ? std::vector<std::string_view>(harmless.begin(), harmless.end())
                                                        : names;
    std::string line = fill<char>(utf8 ? pattern.utf8 : pattern.cp932, shown);
    // The ending is added after the filling, so a %s in it would stay as it is.
    line += utf8 ? ending.utf8 : ending.cp932;
    return text_mode<char>(line);
}

namespace {

// The status shown now, to be drawn again as its step comes on.
struct ShownStatus {
    bool on = false;
    Status file;
    Words step;
    // Negative until a percentage has been drawn.
    int percent = -1;
};

ShownStatus& shown_status()
{
    static ShownStatus shown;
    return shown;
}

std::string size_text(std::uint64_t size)
{
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    if (size < gib)
        return std::to_string(size >> 20).append(" MiB");
    // Tenths are cut, not rounded: 1,600,000,000 bytes give 14 and show as "1.4 GiB".
    std::uint64_t tenths = size * 10 / gib;
    return std::to_string(tenths / 10).append(".").append(std::to_string(tenths % 10)).append(" GiB");
}

// Whether a character, by its code point, takes two columns: the East Asian wide ranges.
bool wide_character(std::uint32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The length in bytes and the width in columns of the character at the start of `text`.
std::pair<std::size_t, std::size_t> next_character(std::string_view text, bool utf8)
{
    auto lead = static_cast<unsigned char>(text[0]);
    if (!utf8) {
        // A lead byte at the very end has no partner and counts as one byte in one column.
        bool double_byte = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) && text.size() > 1;
        return {double_byte ? 2 : 1, double_byte ? 2 : 1};
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, text.size());
    // The mask keeps the lead byte's payload bits. For E8 AA AD the length is 3 and the mask 0x0F,
    // so c goes 0x8, 0x22A, 0x8AAD, which is wide.
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {length, wide_character(c) ? 2 : 1};
}

} // namespace

std::string status_text(const Status& file, std::string_view step, int percent, std::string_view name)
{
    std::string text = "[";
    text.append(std::to_string(file.number)).append("/").append(std::to_string(file.count)).append("] ").append(step);
    if (percent >= 0)
        text.append(" ").append(std::to_string(percent)).append("%");
    text.append(" ").append(name).append(" (").append(size_text(file.size)).append(")");
    return text;
}

std::string fit_columns(std::string_view text, bool utf8, std::size_t columns)
{
    std::size_t at = 0;
    std::size_t used = 0;
    while (at < text.size()) {
        auto [length, width] = next_character(text.substr(at), utf8);
        // A wide character with one column left is dropped whole, so the result may be a column
        // short.
        if (used + width > columns)
            break;
        at += length;
        used += width;
    }
    return std::string(text.substr(0, at));
}

void show_status(const Status& file, const Words& step)
{
    if (file.size < status_from || !status_console())
        return;
    // The -1 differs from every real percentage, so the first progress call draws even 0%.
    shown_status() = {true, file, step, -1};
    draw_status(file, step, -1);
}

void status_progress(std::uint64_t done, std::uint64_t total)
{
    ShownStatus& shown = shown_status();
    if (!shown.on || total == 0)
        return;
    int percent = static_cast<int>(done * 100 / total);
    // With 8 MiB pieces of a 3 GiB file, about one call in four reaches a new percentage and
    // draws.
    if (percent == shown.percent)
        return;
    shown.percent = percent;
    draw_status(shown.file, shown.step, percent);
}

void clear_status()
{
    ShownStatus& shown = shown_status();
    if (!shown.on)
        return;
    // From here on progress calls draw nothing until the next show_status, and a second clear does
    // not erase again.
    shown.on = false;
    erase_status();
}

} // namespace platform
