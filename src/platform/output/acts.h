// What a system can do to an output, and what each act found: each system implements these acts
// over a scene of its own, in rooms that mirror this header (look, identity, new file, rewrite), and
// output/life.cpp alone decides, through the plan's orders, which it does and what a finding teaches.
#pragma once

#include "platform/output/plan.h"
#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <span>

namespace platform::output {

// A system's own: the output's folder and name, what stands there, and the new file while it is
// made. Only the acts look inside.
struct Scene;
struct SceneClose {
    void operator()(Scene* scene) const noexcept;
};
using SceneHandle = std::unique_ptr<Scene, SceneClose>;

// The scene of the output `path` in `folder`, for `size` new bytes made from the file `input`.
SceneHandle open_scene(const Folder& folder, const Name& path, const Name& input, std::uint64_t size);

// What an act found: what happened, never what to do about it.
enum class Found {
    done,
    no_room,         // the disk, or the user's quota, has no room for it
    too_long,        // longer than the file system, or a limit (ulimit -f), lets a file be
    no_new_name,     // the folder takes no new name there (read-only, immutable, denied)
    name_taken,      // a file stands at the name that was not there when it was looked at
    held,            // another program holds the old file, so that it cannot be renamed over
    pinned,          // the name cannot be renamed over: mounted there, or another's in a sticky folder
    free_names_only, // the file system renames only to a free name (fusefat 0.3): nothing goes over a file
    names_stay,      // a name made there can be neither renamed nor removed again (chattr +a through FUSE)
    not_flushed,     // named, but the name cannot be made to outlive a crash (a folder one may not read)
    being_written,   // another run rewrites the old file, or another program holds it for writing
    cannot_reserve,  // the file system reserves no room ahead of the bytes
    not_written,     // the bytes did not all reach the file: a write, or the close that tells of one, failed
    failed,          // failed for a reason there is nothing to learn from
};

// --- what stands at the name (look) ---------------------------------------------------------------

// The facts at the output's name and around it, the old file's identity as it was seen then, and,
// where names ignore case, whether the name the output takes is the input's own entry whatever
// numbers two spellings of it show. Whether the old file is the input, and changed since it was
// read, the life tells from these.
struct Look {
    Observed seen;
    FileIdentity old;
    bool input_by_name = false;
};
Look look(Scene& scene);

// --- the new file (identity, new file) -----------------------------------------------------------

// Makes the new file beside the output as `making` says, never more open than the file it becomes;
// where it can have no name of its own and `at_its_own_name`, at the output's name itself.
Found make_new_file(Scene& scene, Making making, bool at_its_own_name);
// Gives the new file all the old one has (owner, group, mode, attributes, access rules, flags);
// true when it has all of it, else it is left as it was.
bool give_identity(Scene& scene);
// Makes the new file the user's own: no one else may open it.
void make_private(Scene& scene);
Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece);
// Its data, and what it takes to read it back, on the disk.
Found flush_new_file(Scene& scene);
// Whether another run rewrites the old file now, which then holds what that run writes.
bool old_file_being_rewritten(Scene& scene);
// Gives it the output's name as `how` says.
Found place_new_file(Scene& scene, Placing how);
// Gives it a name of its own beside the old file, and makes that name outlive a crash: the copy.
Found name_copy(Scene& scene);
// The new file and whatever name it has go.
void discard_new_file(Scene& scene);

// --- rewriting the old file in place (rewrite) -----------------------------------------------------

// While held, no stop from outside cuts the run short: on Linux the signals wait until it is over;
// Windows cannot hold back TerminateProcess, and leaves that to the copy's deletion mark.
void hold_stops(Scene& scene, bool held);
// Opens the old file for its rewrite, if it is still the regular file looked at; `now` is how it
// stands.
Found open_for_rewrite(Scene& scene, FileIdentity& now);
// Marks it as this run's to rewrite, so that another run leaves it alone (being_written: another
// run, or another program that writes it, holds it).
Found mark_for_rewrite(Scene& scene);
// The room a rewrite to `size` bytes needs beyond what its cut gives back, and the room free.
struct Room {
    std::uint64_t needed = 0;
    std::uint64_t free = UINT64_MAX;
};
Room room_for_rewrite(Scene& scene, std::uint64_t size);
// Reserves the room past the old end without moving it; `left` is how the old file stands after,
// whose times a reservation the file system refused may have changed.
Found reserve_growth(Scene& scene, std::uint64_t size, FileIdentity& left);
// While the old file is not whole, the copy beside it, if there is one, outlives whatever ends the
// run (Windows takes off its deletion mark meanwhile; on Linux it has a name, and stops are held).
void copy_outlives_stops(Scene& scene, bool outlives);
// Sets the file's end before its bytes, as the system's rewrite wants it (done: the bytes may
// follow; anything else: refused, nothing changed).
Found cut_for_rewrite(Scene& scene, std::uint64_t size);
Found rewrite_piece(Scene& scene, std::uint64_t offset, std::span<const std::uint8_t> piece);
// The rewrite whole: flushed, closed, and holding exactly `size` bytes.
Found finish_rewrite(Scene& scene, std::uint64_t size);
// The rewrite tore: the copy takes the output's place, with what of the old file's owner, group
// and mode the user may give it, or stays where it is, readable by the old file's owner. Done when
// it took the name.
Found keep_copy(Scene& scene);

} // namespace platform::output
