// The one loop of an output's life: look, plan, give the acts the plan's orders, learn from what an
// act found, plan again. Each system only observes and acts (acts.h); what is done, in what order,
// and what a finding teaches is decided here, and the test builds' trace names it.
#include "platform/output/life.h"

#include "platform/output/plan.h"
#include "platform/test_hooks.h"

#include <string>

namespace platform::output {

namespace {

// Every finding narrows what is seen, so a few rounds reach a plan that stands; a name whose file
// keeps changing under the run is given up.
constexpr int most_rounds = 8;

// What a finding teaches about the folder and the old file, the one table of it; false for a
// finding there is nothing to learn from, which ends the try. (A name taken meanwhile teaches
// nothing of the folder: the name is looked at again.)
bool learn(Observed& seen, Found found)
{
    switch (found) {
    case Found::no_room:
        seen.new_bytes_fit = false;
        return true;
    case Found::too_long:
        seen.fits_file_system = false;
        return true;
    case Found::no_new_name:
        seen.folder_takes_names = false;
        return true;
    case Found::held:
        seen.old = OldFile::held;
        return true;
    case Found::pinned:
        seen.old = OldFile::pinned;
        return true;
    case Found::free_names_only:
        seen.renames_over = false;
        return true;
    case Found::names_stay:
        seen.names_go_back = false;
        return true;
    case Found::not_flushed:
        seen.copy_stays = false;
        return true;
    default:
        return false;
    }
}

// What a step of a round leads to.
enum class Next { go_on, plan_again, placed, failed };

Next next_after(Found found, Observed& seen)
{
    return found == Found::done ? Next::go_on : learn(seen, found) ? Next::plan_again : Next::failed;
}

// A look at the name, and the life's own reading of it: whether the old file is the input (by its
// number, or where names ignore case by its entry), and whether the input's bytes changed since
// they were read.
Look look_at(Scene& scene, const FileIdentity& input)
{
    Look looked = look(scene);
    if (looked.seen.at_name != AtName::file)
        return looked;
    bool same_number = looked.old.volume == input.volume && looked.old.index == input.index;
    looked.seen.is_input = same_number || looked.input_by_name;
    looked.seen.input_changed = looked.seen.is_input && !same_content(looked.old, input, same_number);
    return looked;
}

// Writes the bytes through `write(offset, piece)` in pieces, telling `progress` how far it has come;
// a test build passes the pause point `pause` half-way, so that a test can act on the run while an
// output is half-written.
template <class Write>
Found write_in_pieces(std::span<const std::uint8_t> bytes, const Progress& progress, std::string_view pause, Write write)
{
    Found found = Found::done;
    auto piece = [&](std::uint64_t at, std::uint64_t length) {
        found = write(at, bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
        return found == Found::done;
    };
    // Half-way is told only once the pause has passed, so that the pause shows the step as it was.
    std::uint64_t half = test_hooks::enabled ? bytes.size() / 2 : bytes.size();
    Progress first_half = [&](std::uint64_t done, std::uint64_t total) {
        if (done < half && progress)
            progress(done, total);
    };
    if (!in_pieces(0, half, bytes.size(), piece, first_half))
        return found;
    test_hooks::pause_point(pause);
    if (half > 0 && progress)
        progress(half, bytes.size());
    in_pieces(half, bytes.size(), bytes.size(), piece, progress);
    return found;
}

// --- rewriting the old file in place -------------------------------------------------------------

enum class Copy { beside, none };

// The room a rewrite needs beyond what its cut gives back must be free, and the growth past the old
// end is asked of the file system itself; where it reserves nothing ahead, the free space decides.
Found reserve_room(Scene& scene, Look& looked, std::uint64_t size)
{
    Room room = room_for_rewrite(scene, size);
    if (room.needed > room.free)
        return Found::no_room;
    FileIdentity left = looked.old;
    Found found = reserve_growth(scene, size, left);
    if (found == Found::cannot_reserve)
        return Found::done;
    looked.old = left; // a refused reservation may have changed the file's times, never its bytes
    return found;
}

// Opens the old file for its rewrite if it still holds the bytes it was looked at with, marks it
// against other runs, and makes sure of the room before any old byte changes.
Found prepare_rewrite(Scene& scene, Look& looked, std::uint64_t size)
{
    FileIdentity now;
    Found found = open_for_rewrite(scene, now);
    if (found != Found::done)
        return found;
    if (!same_content(now, looked.old, looked.seen.numbers_kept)) {
        test_hooks::event("changed");
        return Found::failed;
    }
    found = mark_for_rewrite(scene);
    return found == Found::done ? reserve_room(scene, looked, size) : found;
}

// How a rewrite ended: whether its file was cut (and is torn unless it was done), and what was found.
struct Rewritten {
    bool cut = false;
    Found found = Found::done;
};

// Rewrites the old file in place, as it was looked at. Once its end was set, any failure leaves it
// torn; then the copy, if one stands beside it, is kept: the one whole form of the new bytes.
Rewritten rewrite_held(Scene& scene, Look& looked, std::span<const std::uint8_t> bytes, const Progress& progress,
                       Copy copy)
{
    Found found = prepare_rewrite(scene, looked, bytes.size());
    if (found != Found::done)
        return {false, found};
    test_hooks::pause_point("in place");
    copy_outlives_stops(scene, true);
    found = cut_for_rewrite(scene, bytes.size());
    if (found != Found::done) {
        copy_outlives_stops(scene, false);
        return {false, found};
    }
    test_hooks::pause_point("cut");
    found = write_in_pieces(bytes, progress, "rewriting", [&](std::uint64_t offset, std::span<const std::uint8_t> piece) {
        return rewrite_piece(scene, offset, piece);
    });
    if (found == Found::done) {
        copy_outlives_stops(scene, false); // whole: what a stop leaves now is the new file
        test_hooks::pause_point("rewritten");
        found = finish_rewrite(scene, bytes.size());
    }
    if (found == Found::done) {
        test_hooks::event("flush");
        if (copy == Copy::beside)
            discard_new_file(scene);
    } else if (copy == Copy::beside) {
        test_hooks::pause_point("torn");
        test_hooks::event(keep_copy(scene) == Found::done ? "copy in place" : "copy kept");
    }
    return {true, found};
}

// A rewrite that was refused before its cut teaches what it found: where the copy left no room for
// the old file's growth, the way without it may.
Next rewrite(Scene& scene, Look& looked, std::span<const std::uint8_t> bytes, const Progress& progress, Copy copy)
{
    hold_stops(scene, true);
    Rewritten rewritten = rewrite_held(scene, looked, bytes, progress, copy);
    hold_stops(scene, false);
    if (rewritten.found == Found::done)
        return Next::placed;
    if (!rewritten.cut && copy == Copy::beside && learn(looked.seen, rewritten.found))
        return Next::plan_again;
    return Next::failed;
}

// --- the new file ------------------------------------------------------------------------------

// The state of the new file across rounds: made, as what (Making::folders too where it was made
// for the old file's identity but not yet given it), written, flushed, named as the copy.
struct NewFileState {
    bool made = false;
    Making made_as = Making::folders;
    bool written = false;
    bool flushed = false;
    bool copy_named = false;
};

// The new file fitted to what the orders make it: given all the old file has, or made the user's
// own. Where it cannot be given all, the plan changes.
Next fit(Scene& scene, Observed& seen, Making making, NewFileState& file)
{
    if (file.made_as == making || making == Making::folders)
        return Next::go_on;
    if (making == Making::old_files && !give_identity(scene)) {
        make_private(scene);
        file.made_as = Making::private_copy;
        seen.identity_in_full = false;
        return Next::plan_again;
    }
    if (making == Making::private_copy)
        make_private(scene);
    file.made_as = making;
    return Next::go_on;
}

Next make(Scene& scene, Observed& seen, const Orders& orders, NewFileState& file)
{
    if (!file.made) {
        Next next = next_after(make_new_file(scene, orders.making, orders.at_its_own_name), seen);
        if (next != Next::go_on)
            return next;
        file.made = true;
        file.made_as = orders.making == Making::old_files ? Making::folders : orders.making;
    }
    return fit(scene, seen, orders.making, file);
}

Next write(Scene& scene, Observed& seen, NewFileState& file, std::span<const std::uint8_t> bytes,
           const Progress& progress)
{
    if (file.written)
        return Next::go_on;
    Found found = write_in_pieces(bytes, progress, "writing", [&](std::uint64_t, std::span<const std::uint8_t> piece) {
        return write_new_piece(scene, piece);
    });
    file.written = found == Found::done;
    if (!file.written) {
        discard_new_file(scene);
        file = NewFileState{};
    }
    return next_after(found, seen);
}

Next flush(Scene& scene, const Orders& orders, NewFileState& file)
{
    if (!orders.flush_first || file.flushed)
        return Next::go_on;
    if (flush_new_file(scene) != Found::done)
        return Next::failed;
    file.flushed = true;
    test_hooks::event("flush");
    return Next::go_on;
}

// The new file made, fitted, written and flushed as the orders want it.
Next ready(Scene& scene, Observed& seen, const Orders& orders, NewFileState& file, std::span<const std::uint8_t> bytes,
           const Progress& progress)
{
    Next next = make(scene, seen, orders, file);
    if (next == Next::go_on)
        next = write(scene, seen, file, bytes, progress);
    return next == Next::go_on ? flush(scene, orders, file) : next;
}

// A look at the name once the new file is made, which is fitted at once to what stands there now:
// the file found is asked whether the new one can have all it has.
Look look_again(Scene& scene, const FileIdentity& input, NewFileState& file)
{
    Look looked = look_at(scene, input);
    if (looked.seen.at_name == AtName::file && looked.seen.identity_in_full) {
        looked.seen.identity_in_full = give_identity(scene);
        file.made_as = looked.seen.identity_in_full ? Making::old_files : Making::folders;
    }
    return looked;
}

// Just before a rename over the old file: it still holds the bytes it was looked at with, or
// another run has put its own output there since, which is left to it. Where only its attributes
// changed (a chmod, a second name), the new file is fitted to them again and the plan asked again.
Next still_as_looked(Scene& scene, Look& looked, const FileIdentity& input, NewFileState& file)
{
    Look now = look_at(scene, input);
    bool file_there = now.seen.at_name == AtName::file;
    if (file_there && !same_content(now.old, looked.old, looked.seen.numbers_kept)) {
        test_hooks::event("changed");
        return Next::failed;
    }
    if (file_there && now.old.changed == looked.old.changed)
        return Next::go_on;
    looked = look_again(scene, input, file);
    return Next::plan_again;
}

Next place(Scene& scene, Look& looked, const Orders& orders, const FileIdentity& input, NewFileState& file)
{
    if (looked.seen.at_name == AtName::file) {
        Next next = still_as_looked(scene, looked, input, file);
        if (next != Next::go_on)
            return next;
    }
    if (orders.guard_input && old_file_being_rewritten(scene))
        return Next::failed; // the input's own file holds what another run writes now
    Found found = place_new_file(scene, orders.placing);
    if (found == Found::done)
        return Next::placed;
    if (found == Found::name_taken) {
        // Another program made a file of that name meanwhile: it is looked at as any other.
        looked = look_again(scene, input, file);
        return Next::plan_again;
    }
    return next_after(found, looked.seen);
}

Next beside_copy(Scene& scene, Look& looked, NewFileState& file, std::span<const std::uint8_t> bytes,
                 const Progress& progress)
{
    if (!file.copy_named) {
        Next next = next_after(name_copy(scene), looked.seen);
        if (next != Next::go_on)
            return next;
        file.copy_named = true;
        test_hooks::event("copy flushed");
    }
    return rewrite(scene, looked, bytes, progress, Copy::beside);
}

// The rounds: ask the plan, carry out its orders, learn from what an act found and ask again.
bool live(Scene& scene, const FileIdentity& input, std::span<const std::uint8_t> bytes, const Progress& progress)
{
    NewFileState file;
    Look looked = look_at(scene, input);
    for (int round = 0; round < most_rounds; ++round) {
        Orders orders = plan_output(looked.seen);
        test_hooks::event(std::string("plan ").append(plan_name(orders.plan)));
        if (orders.plan == Plan::refuse)
            return false;
        if (orders.plan == Plan::rewrite_without_copy) {
            discard_new_file(scene); // its room is given back first
            return rewrite(scene, looked, bytes, progress, Copy::none) == Next::placed;
        }
        Next next = ready(scene, looked.seen, orders, file, bytes, progress);
        if (next == Next::go_on)
            next = orders.plan == Plan::rewrite_beside_copy ? beside_copy(scene, looked, file, bytes, progress)
                                                            : place(scene, looked, orders, input, file);
        if (next != Next::plan_again)
            return next == Next::placed;
    }
    return false;
}

} // namespace

bool carry_out(Scene& scene, const FileIdentity& input, std::span<const std::uint8_t> bytes, const Progress& progress)
{
    if (live(scene, input, bytes, progress))
        return true;
    discard_new_file(scene); // nothing is left behind but a torn rewrite's copy, which is kept
    return false;
}

} // namespace platform::output
