// The one loop of an output's life: look, plan, act, learn from what the act found, plan again.
// Each system only observes and acts (acts.h); what is done, in what order, and what a finding
// changes is decided here, and the test builds' trace names it.
#include "platform/output/life.h"

#include "platform/output/plan.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"

#include <algorithm>
#include <string>

namespace platform::output {

namespace {

// Every finding narrows what is seen, so a few rounds reach a plan that stands; a name whose file
// keeps changing under the run is given up.
constexpr int most_rounds = 8;

void trace(std::string_view what)
{
    test_hooks::event(what);
}

// What a finding teaches about the folder and the old file; false for a finding that ends the try.
bool learn(Observed& seen, Found found)
{
    switch (found) {
    case Found::no_new_name:
        seen.folder_takes_names = false;
        return true;
    case Found::no_room:
        seen.copy_fits = false;
        return true;
    case Found::not_flushed:
        seen.copy_stays = false;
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
    case Found::too_long:
        seen.fits_file_system = false;
        return true;
    default:
        return false;
    }
}

// Writes the bytes through `write(offset, piece)` in pieces, telling the status how far it has
// come after each; in a test build the pause point `pause` comes half-way, so that a test can act
// on the run while an output is half-written.
template <class Write>
Found write_in_pieces(std::span<const std::uint8_t> bytes, Status& status, std::string_view pause, Write write)
{
    std::size_t half = test_hooks::enabled ? bytes.size() / 2 : bytes.size();
    bool paused = !test_hooks::enabled;
    std::size_t done = 0;
    while (done < bytes.size() || !paused) {
        std::size_t end = std::min(bytes.size(), done + status_piece);
        if (!paused)
            end = std::min(end, half);
        if (end > done) {
            Found found = write(done, bytes.subspan(done, end - done));
            if (found != Found::done)
                return found;
        }
        done = end;
        if (!paused && done == half) {
            test_hooks::pause_point(pause);
            paused = true;
        }
        show_progress(status, done, bytes.size());
    }
    return Found::done;
}

// Rewrites the old file in place, as it was looked at. Once its end was set, any failure leaves it
// torn; then the copy, if one stands beside it, is kept: the one whole form of the new bytes.
Found rewrite_held(Scene& scene, const Look& looked, std::span<const std::uint8_t> bytes, Status& status, bool copy)
{
    Found found = open_for_rewrite(scene, looked.old, bytes.size());
    if (found != Found::done)
        return found;
    test_hooks::pause_point("in place");
    copy_outlives_stops(scene, true);
    found = cut_for_rewrite(scene, bytes.size());
    bool cut = found == Found::done;
    if (cut) {
        test_hooks::pause_point("cut");
        found = write_in_pieces(bytes, status, "rewriting", [&](std::uint64_t offset, std::span<const std::uint8_t> piece) {
            return rewrite_piece(scene, offset, piece);
        });
    }
    if (found == Found::done || (!cut && found != Found::torn))
        copy_outlives_stops(scene, false); // whole: what a stop leaves now is the old or the new file
    if (found == Found::done) {
        test_hooks::pause_point("rewritten");
        found = finish_rewrite(scene);
    }
    if (found == Found::done) {
        trace("flush");
        if (copy)
            discard_new_file(scene);
        return found;
    }
    if (!cut && found != Found::torn)
        return found; // untouched
    if (copy) {
        test_hooks::pause_point("torn");
        trace(keep_copy(scene) == Found::done ? "copy in place" : "copy kept");
    }
    return Found::torn;
}

Found rewrite(Scene& scene, const Look& looked, std::span<const std::uint8_t> bytes, Status& status, bool copy)
{
    hold_stops(scene, true);
    Found found = rewrite_held(scene, looked, bytes, status, copy);
    hold_stops(scene, false);
    return found;
}

// The state of the new file across rounds: made, given its identity, written, flushed.
struct NewFileSteps {
    bool made = false;
    bool written = false;
    bool flushed = false;
};

// What a step of a round leads to.
enum class Next { go_on, plan_again, placed, failed };

Next after(Found found, Observed& seen)
{
    return found == Found::done ? Next::go_on : learn(seen, found) ? Next::plan_again : Next::failed;
}

// A look at the name, and the new file's identity fitted to what is there now.
Look look_again(Scene& scene, const FileIdentity& input, const NewFileSteps& file)
{
    Look looked = look(scene, input);
    if (file.made && looked.seen.at_name == AtName::file)
        looked.seen.identity_in_full = give_identity(scene, looked.seen);
    return looked;
}

Next make(Scene& scene, Observed& seen, NewFileSteps& file)
{
    if (file.made)
        return Next::go_on;
    Next next = after(make_new_file(scene, seen), seen);
    if (next != Next::go_on)
        return next;
    file.made = true;
    if (seen.at_name == AtName::file && give_identity(scene, seen) != seen.identity_in_full) {
        seen.identity_in_full = false; // it could not be given all: the plan changes
        return Next::plan_again;
    }
    return Next::go_on;
}

Next write(Scene& scene, Observed& seen, NewFileSteps& file, std::span<const std::uint8_t> bytes, Status& status)
{
    if (file.written)
        return Next::go_on;
    Found found = write_in_pieces(bytes, status, "writing", [&](std::uint64_t, std::span<const std::uint8_t> piece) {
        return write_new_piece(scene, piece);
    });
    file.written = found == Found::done;
    if (!file.written) {
        discard_new_file(scene);
        file.made = false;
    }
    return after(found, seen);
}

Next flush(Scene& scene, const Observed& seen, NewFileSteps& file)
{
    if (!flush_before_placing(seen) || file.flushed)
        return Next::go_on;
    if (flush_new_file(scene) != Found::done)
        return Next::failed;
    file.flushed = true;
    trace("flush");
    return Next::go_on;
}

// Just before a rename over the old file: it still holds the bytes it was looked at with, or
// another run has put its own output there since, which is left to it. Where only its attributes
// changed (a chmod, a second name), the new file is fitted to them again and the plan asked again.
Next still_as_looked(Scene& scene, Look& looked, const FileIdentity& input, const NewFileSteps& file)
{
    Look now = look(scene, input);
    bool file_there = now.seen.at_name == AtName::file;
    if (file_there && !same_content(now.old, looked.old, looked.seen.numbers_kept)) {
        trace("changed");
        return Next::failed;
    }
    if (file_there && now.old.changed == looked.old.changed)
        return Next::go_on;
    looked = look_again(scene, input, file);
    return Next::plan_again;
}

Next place(Scene& scene, Look& looked, const FileIdentity& input, const NewFileSteps& file)
{
    if (looked.seen.at_name == AtName::file) {
        Next next = still_as_looked(scene, looked, input, file);
        if (next != Next::go_on)
            return next;
    }
    Found found = place_new_file(scene, looked.seen);
    if (found == Found::done)
        return Next::placed;
    if (found == Found::name_taken) {
        // Another program made a file of that name meanwhile: it is looked at as any other.
        looked = look_again(scene, input, file);
        return Next::plan_again;
    }
    return after(found, looked.seen);
}

Next rewrite_beside_copy(Scene& scene, Look& looked, NewFileSteps& file, std::span<const std::uint8_t> bytes,
                         Status& status)
{
    // Made to be renamed over the old file (which turned out held or pinned), the new file carries
    // its identity; standing beside it as the copy, it is the user's own.
    if (looked.seen.identity_in_full) {
        Observed as_copy = looked.seen;
        as_copy.identity_in_full = false;
        give_identity(scene, as_copy);
    }
    Next next = after(name_copy(scene), looked.seen);
    if (next != Next::go_on)
        return next;
    trace("copy flushed");
    Found found = rewrite(scene, looked, bytes, status, true);
    if (found == Found::no_room) {
        // Where the copy leaves no room for the old file's growth, the way without it may.
        discard_new_file(scene);
        file = NewFileSteps{};
        learn(looked.seen, found);
        return Next::plan_again;
    }
    return found == Found::done ? Next::placed : Next::failed;
}

// The rounds: ask the plan, take its steps, learn from what an act found and ask again.
bool live(Scene& scene, const FileIdentity& input, std::span<const std::uint8_t> bytes, Status& status)
{
    NewFileSteps file;
    Look looked = look_again(scene, input, file);
    Observed& seen = looked.seen;
    for (int round = 0; round < most_rounds; ++round) {
        Plan plan = plan_output(seen);
        trace(std::string("plan ").append(plan_name(plan)));
        if (plan == Plan::refuse)
            return false;
        if (plan == Plan::rewrite_without_copy) {
            discard_new_file(scene); // its room is given back first
            return rewrite(scene, looked, bytes, status, false) == Found::done;
        }
        Next next = make(scene, seen, file);
        if (next == Next::go_on)
            next = write(scene, seen, file, bytes, status);
        if (next == Next::go_on)
            next = flush(scene, seen, file);
        if (next == Next::go_on)
            next = plan == Plan::rewrite_beside_copy ? rewrite_beside_copy(scene, looked, file, bytes, status)
                                                     : place(scene, looked, input, file);
        if (next != Next::plan_again)
            return next == Next::placed;
    }
    return false;
}

} // namespace

bool carry_out(Scene& scene, const FileIdentity& input, std::span<const std::uint8_t> bytes, Status& status)
{
    if (live(scene, input, bytes, status))
        return true;
    discard_new_file(scene); // nothing is left behind but a torn rewrite's copy, which is kept
    return false;
}

} // namespace platform::output
