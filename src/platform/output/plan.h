// How an output takes its place, decided in one pure function from the facts each system saw at
// the output's name and around it: the plan and the orders that carry it out. output/life.cpp
// gives the orders to the acts and asks again when an act finds something new. Any system tests it.
#pragma once

#include "platform/platform.h"

#include <string_view>

namespace platform {

// What stands at the output's name, seen from the name itself, never through a link.
enum class AtName {
    nothing, // no file of that name
    file,    // a regular file in the input's folder
    link,    // a link, or a name that resolves outside the input's folder: replaced as a name
    other,   // a folder, a device, or what could not be looked at
};

// What keeps the old file from being renamed over, found before or by the attempt.
enum class OldFile {
    free,
    held,   // another program holds it open, letting others write but not delete it
    pinned, // only its bytes can change: mounted at the name, or another's in a sticky folder
};

// Everything the plan depends on: facts, never choices. The defaults are what a plain folder and
// a new output show.
struct Observed {
    AtName at_name = AtName::nothing;
    bool may_write = true;          // the user may write the file at the name
    bool planted = false;           // in a sticky, world-writable folder, a file of neither the user nor the folder's owner
    bool input_changed = false;     // the file is the input, changed by another program since it was read
    bool folder_takes_names = true; // a new file can be made and named beside the output
    bool names_go_back = true;      // a name made there can be renamed or removed again (not so: chattr +a)
    bool copy_stays = true;         // a copy's name can be flushed, so that it outlives a crash
    bool identity_in_full = true;   // a new file can be given all the old one has, each part read in full
    OldFile old = OldFile::free;
    bool new_bytes_fit = true;      // the new bytes fit in a new file beside what stands there (a full disk says no)
    bool is_input = false;          // the old file is the input itself: its bytes exist nowhere else
    bool fits_file_system = true;   // the output is no longer than the largest file there (FAT: 4 GiB - 1)
    bool numbers_kept = true;       // the file system keeps a file's number while it lives (not so: FUSE, overlayfs)
    bool renames_over = true;       // a file can be renamed over another (not so: fusefat 0.3, only to a free name)
};

enum class Plan {
    new_name,             // a new file takes the name (over a link, replacing the link itself)
    rename_with_identity, // a new file with the old one's identity is renamed over it
    rename_aside,         // the same where nothing can be renamed over a file: the old one renamed aside, then gone
    rewrite_beside_copy,  // the old file is rewritten while a flushed copy of the new bytes stands beside it
    rewrite_without_copy, // the old file is rewritten, as "wb" would, with no copy beside it
    refuse,               // nothing is touched
};

// What the new file is made as: under the folder's rules (nothing was at the name), with all the
// old file has (to be renamed over it), or as the user's own copy (to stand beside its rewrite).
enum class Making { folders, old_files, private_copy };

// How the new file takes the output's name: only while nothing stands there, over what does, or by
// way of the old file renamed aside.
enum class Placing { free_name, over_old, old_aside };

// What the plan orders the acts, so that none of them decides again.
struct Orders {
    Plan plan = Plan::refuse;
    Making making = Making::folders;
    // Where the new file can have no name of its own, it is made at the output's name itself: a
    // temporary name there could not go again.
    bool at_its_own_name = false;
    Placing placing = Placing::free_name;
    // Its bytes reach the disk before it takes the name: only where old bytes are about to go. A new
    // output's input is still there.
    bool flush_first = false;
    // The old file is the input: another run's rewrite of it, which holds what that run writes now,
    // is looked for before anything goes over it.
    bool guard_input = false;
};

Orders plan_output(const Observed& seen);

// Whether two looks saw one file holding the same bytes: the same number, where the file system
// keeps a file's number for its whole life (FUSE and overlayfs number a file anew once the kernel
// forgets it or copies it up), its size and its data's last change. A change of its attributes
// alone is none: it leaves the bytes another run or program wrote as they were.
bool same_content(const FileIdentity& a, const FileIdentity& b, bool numbers_kept);

// The plan's name, for the test builds' trace ("plan rewrite beside copy").
std::string_view plan_name(Plan plan);

} // namespace platform
