// How an output takes its place, decided in one pure function from what the system saw at the
// output's name and around it; each system only observes and acts. Any system tests it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What stands at the output's name, seen from the name itself, never through a link.
enum class AtName {
    nothing,       // no file of that name
    writable_file, // a regular file in the input's folder that the user may write
    link,          // a link, or a name that resolves outside the input's folder: replaced as a name
    refused,       // a folder, a device, a file the user may not write, or what could not be looked at
};

// What keeps the old file from being renamed over, found before or by the attempt.
enum class OldFile {
    free,
    held,        // another program holds it open, letting others write but not delete it
    mount_point, // a file mounted at the name: only its bytes can change
};

// Everything the plan depends on. The defaults are what a plain folder and file show.
struct Observed {
    AtName at_name = AtName::nothing;
    bool folder_takes_names = true; // a new file can be made and named beside the output
    bool identity_in_full = true;   // a new file can be given all the old one has, each part read in full
    OldFile old = OldFile::free;
    bool copy_fits = true;          // the new bytes could be written beside the old file (a disk too full says no)
    bool only_copy = false;         // the old file is the input itself: its bytes exist nowhere else
    bool fits_in_old = true;        // the new bytes are no longer than the old file
};

enum class Plan {
    new_name,             // a new file takes the name (over a link, replacing the link itself)
    rename_with_identity, // a new file with the old one's identity is renamed over it
    rewrite_beside_copy,  // the old file is rewritten while a flushed copy of the new bytes stands beside it
    rewrite_without_copy, // the old file is rewritten, as "wb" would, with no copy beside it
    refuse,               // nothing is touched
};

Plan plan_output(const Observed& seen);

// Whether the new bytes must reach the disk before they take the name: only where old bytes are
// about to go. A new output's input is still there, so a new output is not flushed.
bool flush_before_placing(const Observed& seen);

// The plan's name, for the test builds' trace ("plan rewrite beside copy").
std::string_view plan_name(Plan plan);

// A temporary's name from a random number: .zconv- and twelve letters and digits.
std::string temporary_leaf(std::uint64_t random);

} // namespace platform
