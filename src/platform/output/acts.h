// What a system can do to an output, and the findings it answers with: each system implements
// these acts over a scene of its own (linux/replace.cpp, windows/replace.cpp), and output/life.cpp
// alone decides, through the plan, which it does and what a finding changes.
#pragma once

#include "platform/output/plan.h"
#include "platform/platform.h"

#include <cstdint>
#include <span>

namespace platform::output {

// A system's own: the output's folder and name, what stands there, and the new file while it is
// made. Only the acts look inside.
struct Scene;

// What an act found. An act never chooses: a finding is a fact the life learns from.
enum class Found {
    done,
    no_room,     // the disk, or the user's quota, has no room for it
    no_new_name, // the folder takes no new name there (read-only, immutable, denied)
    name_taken,  // a file stands at the name that was not there when it was looked at
    held,        // another program holds the old file, so that it cannot be renamed over
    pinned,      // the old file cannot be renamed over: mounted at the name, or another's in a sticky folder
    free_names_only, // the file system renames only to a free name (fusefat 0.3): nothing goes over the old file
    names_stay,  // a name made there can be neither renamed nor removed again (chattr +a seen through FUSE)
    too_long,    // longer than the file system, or a limit (ulimit -f), lets a file be
    not_flushed, // named, but the name cannot be made to outlive a crash (a folder one may not read)
    changed,     // the old file is not what was read or looked at: another program changed it
    torn,        // failed after old bytes had changed
    failed,      // failed, with nothing changed that matters
};

// What stands at the output's name and around it, and the old file's identity as it was seen then.
// `input` is the file the new bytes were made from.
struct Look {
    Observed seen;
    FileIdentity old;
};
Look look(Scene& scene, const FileIdentity& input);

// --- the new file ---------------------------------------------------------------------------------

// Makes the new file beside the output, never more open than the file it becomes.
Found make_new_file(Scene& scene, const Observed& seen);
// Gives the new file all the old one has (owner, group, mode, attributes, access rules); true when
// it has all of it, else it is left the user's private copy. Asked again when the name's file changed.
bool give_identity(Scene& scene, const Observed& seen);
Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece);
// Its data, and what it takes to read it back, on the disk.
Found flush_new_file(Scene& scene);
// Gives it the output's name: where nothing was there, only where nothing is; else over what is.
Found place_new_file(Scene& scene, const Observed& seen);
// Gives it a name of its own beside the old file, and makes that name outlive a crash: the copy.
Found name_copy(Scene& scene);
// The new file and whatever name it has go.
void discard_new_file(Scene& scene);

// --- rewriting the old file in place ---------------------------------------------------------

// While held, no stop from outside cuts the run short: on Linux the signals wait until it is over;
// Windows cannot hold back TerminateProcess, and leaves that to the copy's deletion mark.
void hold_stops(Scene& scene, bool held);
// Opens the old file for its rewrite, if it is still `expected`, and makes sure the room past its
// end that `size` bytes need is there, before any old byte changes.
Found open_for_rewrite(Scene& scene, const FileIdentity& expected, std::uint64_t size);
// While the old file is not whole, the copy beside it, if there is one, outlives whatever ends the
// run (Windows takes off its deletion mark meanwhile; on Linux it has a name, and stops are held).
void copy_outlives_stops(Scene& scene, bool outlives);
// Sets the file's end once, before its bytes: as "wb" would, or where the system allows only that,
// just short of the new length (done: the bytes may follow; failed: refused, nothing changed; torn).
Found cut_for_rewrite(Scene& scene, std::uint64_t size);
Found rewrite_piece(Scene& scene, std::uint64_t offset, std::span<const std::uint8_t> piece);
// The rewrite flushed and closed.
Found finish_rewrite(Scene& scene);
// The rewrite tore: the copy takes the output's place, with what of the old file's owner, group
// and mode the user may give it, or stays where it is, readable by the old file's owner. Done when
// it took the name.
Found keep_copy(Scene& scene);

} // namespace platform::output
