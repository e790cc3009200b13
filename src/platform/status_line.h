// The status line a console shows while a large file is worked on: when it shows, what it says,
// how far the step has come. Each system draws and erases it (console.cpp).
#pragma once

#include "platform/pieces.h"
#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Files from this size on show their steps on a console.
inline constexpr std::uint64_t status_from = std::uint64_t{64} << 20;

// The status line's text, "[2/5] 読込中 42% big.iso (3.0 GiB)": the step in the encoding it is
// given in, the name as given, no percentage where `percent` is negative.
std::string status_text(const Status& file, std::string_view step, int percent, std::string_view name);

// The text cut at a character so that it takes at most `columns` columns of a terminal (a
// character of East Asian width takes two), in UTF-8 or in CP932.
std::string fit_columns(std::string_view text, bool utf8, std::size_t columns);

// How far the step shown has come: the status is drawn again when its percentage changes.
// Nothing happens when no status is shown.
void show_progress(Status& status, std::uint64_t done, std::uint64_t total);

// What tells `status` how far a step has come, for the loops that read and write in pieces.
Progress progress_of(Status& status);

// What each system does for the status: whether standard output shows one at all, and how it is
// drawn over the line and erased again.
bool status_console();
void draw_status(const Status& status);
void erase_status();

} // namespace platform
