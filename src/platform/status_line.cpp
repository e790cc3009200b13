// The status line: when it shows, what it says, how far its step has come.
#include "platform/status_line.h"

#include <algorithm>
#include <string>
#include <utility>

namespace platform {

namespace {

std::string size_text(std::uint64_t size)
{
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    if (size < gib)
        return std::to_string(size >> 20).append(" MiB");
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
        bool double_byte = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) && text.size() > 1;
        return {double_byte ? 2 : 1, double_byte ? 2 : 1};
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, text.size());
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
        if (used + width > columns)
            break;
        at += length;
        used += width;
    }
    return std::string(text.substr(0, at));
}

void show_status(Status& status, const Words& step)
{
    if (status.size < status_from || !status_console())
        return;
    status.step = step;
    status.percent = -1;
    status.shown = true;
    draw_status(status);
}

void show_progress(Status& status, std::uint64_t done, std::uint64_t total)
{
    if (!status.shown || total == 0)
        return;
    int percent = static_cast<int>(done * 100 / total);
    if (percent == status.percent)
        return;
    status.percent = percent;
    draw_status(status);
}

Progress progress_of(Status& status)
{
    return [&status](std::uint64_t done, std::uint64_t total) { show_progress(status, done, total); };
}

void clear_status(Status& status)
{
    if (!status.shown)
        return;
    status.shown = false;
    erase_status();
}

} // namespace platform
