// Pieces of the platform layer that are the same on every system.
#pragma once

#include "platform/platform.h"
#include "platform/test_hooks.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A block from the C heap, freed by BlockRelease; null for size 0 or what the heap cannot give.
Block heap_block(std::uint64_t size);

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

// --- the status line ----------------------------------------------------------------------

// Files from this size on show their steps on a console.
inline constexpr std::uint64_t status_from = std::uint64_t{64} << 20;
// Reading and writing go in pieces of this size, and look at the status between two.
inline constexpr std::size_t status_piece = std::size_t{8} << 20;

// The status line's text, "[2/5] 読込中 42% big.iso (3.0 GiB)": the step in the encoding it is
// given in, the name as given, no percentage where `percent` is negative.
std::string status_text(const Status& file, std::string_view step, int percent, std::string_view name);

// The text cut at a character so that it takes at most `columns` columns of a terminal (a
// character of East Asian width takes two), in UTF-8 or in CP932.
std::string fit_columns(std::string_view text, bool utf8, std::size_t columns);

// How far the step shown has come: the status is drawn again when its percentage changes.
// Nothing happens when no status is shown.
void status_progress(std::uint64_t done, std::uint64_t total);

// Erases a status that is shown; print does so before each line.
void clear_status();

// What each system does for the status: whether standard output shows one at all, and how it is
// drawn over the line and erased again.
bool status_console();
void draw_status(const Status& file, const Words& step, int percent);
void erase_status();

// Writes the bytes through `write` in pieces, telling the status how far it has come after each;
// in a test build the pause point "writing" comes half-way, so that a test can stop the run while
// an output is half-written.
template <class Write>
bool write_in_pieces(std::span<const std::uint8_t> bytes, Write write)
{
    std::size_t half = test_hooks::enabled ? bytes.size() / 2 : bytes.size();
    bool paused = !test_hooks::enabled;
    std::size_t done = 0;
    while (done < bytes.size() || !paused) {
        std::size_t end = std::min(bytes.size(), done + status_piece);
        if (!paused)
            end = std::min(end, half);
        if (end > done && !write(bytes.subspan(done, end - done)))
            return false;
        done = end;
        if (!paused && done == half) {
            test_hooks::pause_point("writing");
            paused = true;
        }
        status_progress(done, bytes.size());
    }
    return true;
}

} // namespace platform
