// Pieces of the platform layer that are the same on every system.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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
std::string report_line(ConsoleForm form, const Words& pattern, std::initializer_list<std::string_view> names,
                        const Words& ending);

// The pattern with its %s slots replaced, in order, by the names given; a name is copied as it
// stands, its own %s included.
std::string fill(std::string_view pattern, std::span<const std::string_view> names);

// A name as a terminal may show it: each control character (C0 and DEL; in UTF-8 also C1, which
// some terminals obey there) as '?', as ls shows such names.
std::string harmless_name(std::string_view name, bool utf8);

// The text as a text-mode console stream writes it: each LF as CR LF, every other byte as it is.
std::string text_mode(std::string_view text);

} // namespace platform
