// The output's life against a pretend system whose acts answer what each test scripts, one finding
// at a time: what the life does next, and what the name holds when it ends.
#include "platform/output/life.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

using platform::AtName;
using platform::FileIdentity;
using platform::Making;
using platform::Observed;
using platform::OldFile;
using platform::Placing;
using platform::output::Found;
using platform::output::Look;

namespace {

// The input as it was read, and another file at the name.
constexpr FileIdentity input_read{.volume = 1, .index = 100, .size = 7, .modified = 7, .changed = 7};
constexpr FileIdentity other_file{.volume = 1, .index = 2, .size = 3, .modified = 4, .changed = 4};

} // namespace

namespace platform::output {

// The pretend system: what it shows at each look, what each act answers in turn (done once its
// list is used up), which acts were done, and what the output's name holds.
struct Scene {
    std::vector<Look> looks;
    std::size_t looked = 0;
    std::map<std::string, std::deque<Found>> answers;
    bool identity_can_be_given = true;
    bool changed_before_rewrite = false; // another program changes the old file before its rewrite opens it
    bool room_short = false;             // the free space is less than a rewrite needs

    std::vector<std::string> acts;
    std::string name = "old"; // "old", "new" or "torn"
    bool new_file = false;     // the new file exists, named or not
    bool copy = false;         // it stands named beside the old file
    bool copy_kept = false;    // the copy outlives the run, holding the whole new bytes
    bool stops_held = false;
    Placing placed_as = Placing::free_name;

    Found answer(const std::string& act)
    {
        acts.push_back(act);
        std::deque<Found>& queue = answers[act];
        if (queue.empty())
            return Found::done;
        Found found = queue.front();
        queue.pop_front();
        return found;
    }

    const Look& current() const { return looks[std::min(looked, looks.size()) - 1]; }
};

Look look(Scene& scene)
{
    scene.acts.push_back("look");
    return scene.looks[std::min(scene.looked++, scene.looks.size() - 1)];
}

Found make_new_file(Scene& scene, Making, bool)
{
    Found found = scene.answer("make");
    scene.new_file = found == Found::done;
    return found;
}

bool give_identity(Scene& scene)
{
    scene.acts.push_back("identity");
    return scene.identity_can_be_given;
}

void make_private(Scene& scene)
{
    scene.acts.push_back("private");
}

// A test build writes in two pieces, pausing half-way; they are one act here.
Found write_new_piece(Scene& scene, std::span<const std::uint8_t>)
{
    return scene.acts.back() == "write" ? Found::done : scene.answer("write");
}

Found flush_new_file(Scene& scene)
{
    return scene.answer("flush");
}

bool old_file_being_rewritten(Scene& scene)
{
    return scene.answer("guard") == Found::being_written;
}

Found place_new_file(Scene& scene, Placing how)
{
    Found found = scene.answer("place");
    scene.placed_as = how;
    if (found == Found::done) {
        scene.name = "new";
        scene.new_file = false;
    }
    return found;
}

Found name_copy(Scene& scene)
{
    Found found = scene.answer("name copy");
    scene.copy = found == Found::done || found == Found::not_flushed;
    return found;
}

void discard_new_file(Scene& scene)
{
    scene.acts.push_back("discard");
    scene.new_file = scene.copy = false;
}

void hold_stops(Scene& scene, bool held)
{
    scene.stops_held = held;
}

Found open_for_rewrite(Scene& scene, FileIdentity& now)
{
    EXPECT_TRUE(scene.stops_held) << "no stop between the look at the old file and its rewrite";
    now = scene.current().old;
    if (scene.changed_before_rewrite)
        now.modified += 1;
    return scene.answer("open");
}

Found mark_for_rewrite(Scene& scene)
{
    return scene.answer("mark");
}

Room room_for_rewrite(Scene& scene, std::uint64_t)
{
    return scene.room_short ? Room{1, 0} : Room{};
}

Found reserve_growth(Scene& scene, std::uint64_t, FileIdentity&)
{
    return scene.answer("reserve");
}

void copy_outlives_stops(Scene&, bool) {}

Found cut_for_rewrite(Scene& scene, std::uint64_t)
{
    Found found = scene.answer("cut");
    if (found == Found::done)
        scene.name = "torn";
    return found;
}

Found rewrite_piece(Scene& scene, std::uint64_t, std::span<const std::uint8_t>)
{
    return scene.acts.back() == "rewrite" ? Found::done : scene.answer("rewrite");
}

Found finish_rewrite(Scene& scene, std::uint64_t)
{
    EXPECT_TRUE(scene.stops_held);
    Found found = scene.answer("finish");
    if (found == Found::done)
        scene.name = "new";
    return found;
}

Found keep_copy(Scene& scene)
{
    EXPECT_TRUE(scene.copy) << "only a named copy is kept";
    EXPECT_TRUE(scene.stops_held) << "a stop meanwhile would take the copy";
    Found found = scene.answer("keep");
    scene.copy = scene.new_file = false;
    if (found == Found::done)
        scene.name = "new"; // the copy took the output's name
    else
        scene.copy_kept = true;
    return found;
}

} // namespace platform::output

namespace {

using platform::output::Scene;

const Observed nothing{};
const Observed own_file{.at_name = AtName::file};
const Observed others_file{.at_name = AtName::file, .identity_in_full = false};
const Observed own_input{.at_name = AtName::file, .is_input = true};

const std::vector<std::uint8_t> bytes(100, 'x');

// One run of the life, with the test builds' trace in a file of its own.
struct Ending {
    bool placed;
    std::vector<std::string> trace;
};

int process_id()
{
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

Ending carry_out(Scene& scene)
{
    // A file of each test's and each process's own: ctest runs the tests side by side, and the two
    // Windows builds run theirs at once in one wine prefix, whose temporary folder they share.
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string name = "zconv-life-" + test + "-" + std::to_string(process_id());
    std::string trace = (std::filesystem::temp_directory_path() / name).string();
    std::remove(trace.c_str());
#ifdef _WIN32
    _putenv_s("ZCONV_TEST_TRACE", trace.c_str());
#else
    ::setenv("ZCONV_TEST_TRACE", trace.c_str(), 1);
#endif
    platform::Progress progress = [](std::uint64_t done, std::uint64_t total) {
        EXPECT_LE(done, total) << "progress past the bytes there are";
    };
    Ending run{platform::output::carry_out(scene, input_read, bytes, progress), {}};
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
        run.trace.push_back(line);
    std::remove(trace.c_str());
    return run;
}

// A scene showing these looks one after another: a file at the name is the input where the look
// says so (the life tells it by its number), another file otherwise.
Scene seeing(std::vector<Observed> looks)
{
    Scene scene;
    for (Observed seen : looks) {
        FileIdentity old = seen.is_input ? input_read : other_file;
        if (seen.input_changed)
            old.modified += 1;
        scene.looks.push_back({seen, old});
    }
    return scene;
}

std::vector<std::string> plans(const Ending& run)
{
    std::vector<std::string> out;
    for (const std::string& event : run.trace)
        if (event.rfind("plan ", 0) == 0)
            out.push_back(event.substr(5));
    return out;
}

// What every ending must leave: the new bytes at the name and nothing else; or the old bytes and
// nothing else; or, once a rewrite tore, the whole new bytes at the name or in a copy kept beside
// it, unless no copy could stand and the output can be made again from its input.
void expect_a_documented_ending(const Scene& scene, const Ending& run, bool is_input)
{
    EXPECT_FALSE(scene.new_file && !scene.copy_kept) << "a new file is left behind";
    EXPECT_FALSE(scene.stops_held) << "stops are held after the run";
    if (run.placed) {
        EXPECT_EQ(scene.name, "new");
        EXPECT_FALSE(scene.copy_kept);
    } else if (scene.name == "torn") {
        bool without_copy = !plans(run).empty() && plans(run).back() == "rewrite without copy";
        EXPECT_TRUE(scene.copy_kept || (without_copy && !is_input)) << "torn, and no whole copy";
    }
}

TEST(OutputLife, ANewOutputIsMadeWrittenAndNamedWithoutAFlush)
{
    Scene scene = seeing({nothing});
    Ending run = carry_out(scene);
    EXPECT_TRUE(run.placed);
    EXPECT_EQ(scene.acts, (std::vector<std::string>{"look", "make", "write", "place"}));
    EXPECT_EQ(run.trace, (std::vector<std::string>{"plan new name", "writing"}));
    EXPECT_EQ(scene.placed_as, Placing::free_name);
}

TEST(OutputLife, TheUsersOwnOutputIsFlushedThenRenamedOver)
{
    Scene scene = seeing({own_file});
    Ending run = carry_out(scene);
    EXPECT_TRUE(run.placed);
    EXPECT_EQ(scene.acts, (std::vector<std::string>{"look", "make", "identity", "write", "flush", "look", "place"}));
    EXPECT_EQ(run.trace, (std::vector<std::string>{"plan rename with identity", "writing", "flush"}));
    EXPECT_EQ(scene.placed_as, Placing::over_old);
}

TEST(OutputLife, AnInputThatIsItsOwnOutputIsGuardedAgainstAnotherRunsRewrite)
{
    Scene scene = seeing({own_input});
    Ending run = carry_out(scene);
    EXPECT_TRUE(run.placed);
    EXPECT_NE(std::find(scene.acts.begin(), scene.acts.end(), "guard"), scene.acts.end());
    Scene rewritten = seeing({own_input});
    rewritten.answers["guard"] = {Found::being_written};
    run = carry_out(rewritten);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(rewritten.name, "old");
    expect_a_documented_ending(rewritten, run, true);
}

TEST(OutputLife, ANewFileMadeForARenameIsTheUsersOwnAsTheCopy)
{
    // Made with the old file's identity, to be renamed over it; the old file turns out held, and the
    // new file stands beside its rewrite: it is made the user's own first.
    Scene scene = seeing({own_file});
    scene.answers["place"] = {Found::held};
    Ending run = carry_out(scene);
    EXPECT_TRUE(run.placed);
    EXPECT_EQ(scene.acts, (std::vector<std::string>{"look", "make", "identity", "write", "flush", "look", "place",
                                                    "private", "name copy", "open", "mark", "reserve", "cut",
                                                    "rewrite", "finish", "discard"}));
}

TEST(OutputLife, TheOldFileIsLookedAtAgainJustBeforeItIsRenamedOver)
{
    // Another run has put its own output at the name since the first look: it is left to that run.
    // A change of the old file's attributes alone (here a second name) fits the new file to them
    // again and asks the plan again.
    FileIdentity another_runs = other_file, relinked = other_file;
    another_runs.index = 9;
    relinked.changed += 1;
    Scene replaced;
    replaced.looks = {{own_file, other_file}, {own_file, another_runs}};
    Ending run = carry_out(replaced);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(replaced.name, "old");
    EXPECT_EQ(run.trace.back(), "changed");
    EXPECT_EQ(std::count(replaced.acts.begin(), replaced.acts.end(), "place"), 0);
    expect_a_documented_ending(replaced, run, false);

    Scene linked;
    linked.looks = {{own_file, other_file}, {others_file, relinked}};
    run = carry_out(linked);
    EXPECT_TRUE(run.placed);
    EXPECT_EQ(plans(run), (std::vector<std::string>{"rename with identity", "rewrite beside copy"}));
    EXPECT_EQ(std::count(linked.acts.begin(), linked.acts.end(), "place"), 0);
    EXPECT_NE(std::find(linked.acts.begin(), linked.acts.end(), "private"), linked.acts.end());
}

TEST(OutputLife, AFileThatAppearsWhileTheOutputIsWrittenIsLookedAtAndPlannedFor)
{
    // Another user's file appears at the name: the new file becomes the private copy beside its
    // rewrite, flushed first, as any other replacement.
    Scene scene = seeing({nothing, others_file});
    scene.answers["place"] = {Found::name_taken};
    Ending run = carry_out(scene);
    EXPECT_TRUE(run.placed);
    EXPECT_EQ(scene.acts, (std::vector<std::string>{"look", "make", "write", "place", "look", "private", "flush",
                                                    "name copy", "open", "mark", "reserve", "cut", "rewrite",
                                                    "finish", "discard"}));
    EXPECT_EQ(plans(run), (std::vector<std::string>{"new name", "rewrite beside copy"}));
}

TEST(OutputLife, ANameThatKeepsChangingIsGivenUp)
{
    Scene scene = seeing({nothing});
    scene.answers["place"] = std::deque<Found>(100, Found::name_taken);
    Ending run = carry_out(scene);
    EXPECT_FALSE(run.placed);
    EXPECT_LE(scene.answers["place"].size(), 100u - 2);
    EXPECT_LE(std::count(scene.acts.begin(), scene.acts.end(), "place"), 8);
    expect_a_documented_ending(scene, run, false);
}

TEST(OutputLife, EachFindingLeadsToItsPlan)
{
    struct Case {
        const char* what;
        std::vector<Observed> looks;
        std::string act;
        Found found;
        bool placed;
        std::vector<std::string> plans;
        std::string name;
    };
    const Case cases[] = {
        {"no room for another's copy: rewritten as wb would", {others_file}, "write", Found::no_room, true,
         {"rewrite beside copy", "rewrite without copy"}, "new"},
        {"no room for the input's copy: refused", {own_input}, "write", Found::no_room, false,
         {"rename with identity", "refuse"}, "old"},
        {"no room for a new output", {nothing}, "write", Found::no_room, false, {"new name", "refuse"}, "old"},
        {"no inode for the copy: the room, not the folder", {others_file}, "make", Found::no_room, true,
         {"rewrite beside copy", "rewrite without copy"}, "new"},
        {"a folder that takes no new file", {own_file}, "make", Found::no_new_name, true,
         {"rename with identity", "rewrite without copy"}, "new"},
        {"a folder that takes no new file, nothing there", {nothing}, "make", Found::no_new_name, false,
         {"new name", "refuse"}, "old"},
        {"held by a viewer: beside a copy", {own_file}, "place", Found::held, true,
         {"rename with identity", "rewrite beside copy"}, "new"},
        {"mounted at the name: beside a copy", {own_file}, "place", Found::pinned, true,
         {"rename with identity", "rewrite beside copy"}, "new"},
        {"a link that may not be renamed over stays", {{.at_name = AtName::link}}, "place", Found::pinned, false,
         {"new name", "refuse"}, "old"},
        {"renamed only to a free name: the old file aside", {own_file}, "place", Found::free_names_only, true,
         {"rename with identity", "rename aside"}, "new"},
        {"renamed only to a free name: a link aside too", {{.at_name = AtName::link}}, "place",
         Found::free_names_only, true, {"new name", "new name"}, "new"},
        {"a folder that gives no name back: rewritten as wb would", {own_file}, "place", Found::names_stay, true,
         {"rename with identity", "rewrite without copy"}, "new"},
        {"longer than the file system holds a file: untouched", {own_file}, "write", Found::too_long, false,
         {"rename with identity", "refuse"}, "old"},
        {"a copy's name that cannot be flushed, another's file", {others_file}, "name copy", Found::not_flushed, true,
         {"rewrite beside copy", "rewrite without copy"}, "new"},
        {"a copy's name that cannot be flushed, the input's own file",
         {{.at_name = AtName::file, .identity_in_full = false, .is_input = true}}, "name copy", Found::not_flushed,
         false, {"rewrite beside copy", "refuse"}, "old"},
        {"another run rewrites it: untouched", {others_file}, "mark", Found::being_written, false,
         {"rewrite beside copy"}, "old"},
        {"no room for a rewrite's growth beside the copy: rewritten as wb would", {others_file}, "reserve",
         Found::no_room, true, {"rewrite beside copy", "rewrite without copy"}, "new"},
        {"no room for the only copy's growth beside its copy: untouched",
         {{.at_name = AtName::file, .old = OldFile::held, .is_input = true}}, "reserve", Found::no_room, false,
         {"rewrite beside copy", "refuse"}, "old"},
        {"a file system that reserves nothing ahead: the free space decided", {others_file}, "reserve",
         Found::cannot_reserve, true, {"rewrite beside copy"}, "new"},
        {"a cut refused (a mapped file): untouched", {others_file}, "cut", Found::failed, false,
         {"rewrite beside copy"}, "old"},
        {"torn by a failed write: the copy takes the name", {others_file}, "rewrite", Found::not_written, false,
         {"rewrite beside copy"}, "new"},
        {"torn by a failed flush: the copy takes the name", {others_file}, "finish", Found::not_written, false,
         {"rewrite beside copy"}, "new"},
        {"a flush of the new file that fails", {own_file}, "flush", Found::not_written, false,
         {"rename with identity"}, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene = seeing(c.looks);
        scene.answers[c.act] = {c.found};
        Ending run = carry_out(scene);
        EXPECT_EQ(run.placed, c.placed);
        EXPECT_EQ(plans(run), c.plans);
        EXPECT_EQ(scene.name, c.name);
        expect_a_documented_ending(scene, run, c.looks.back().is_input);
    }
}

TEST(OutputLife, WhatTheLifeItselfSeesOfTheOldFile)
{
    // The input changed since it was read: refused. Changed before its rewrite opens it, or with no
    // room free beyond what the cut gives back: untouched, or, where a copy left no room, rewritten
    // without it.
    Scene changed_input = seeing({{.at_name = AtName::file, .input_changed = true, .is_input = true}});
    Ending run = carry_out(changed_input);
    EXPECT_EQ(plans(run), (std::vector<std::string>{"refuse"}));
    Scene changed = seeing({others_file});
    changed.changed_before_rewrite = true;
    run = carry_out(changed);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(changed.name, "old");
    EXPECT_EQ(std::count(changed.acts.begin(), changed.acts.end(), "cut"), 0);
    Scene short_of_room = seeing({others_file});
    short_of_room.room_short = true;
    run = carry_out(short_of_room);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(plans(run), (std::vector<std::string>{"rewrite beside copy", "rewrite without copy"}));
    EXPECT_EQ(short_of_room.name, "old");
}

TEST(OutputLife, ATornRewriteWithoutACopyLeavesTheOutputToBeMadeAgain)
{
    Scene scene = seeing({{.at_name = AtName::file, .folder_takes_names = false}});
    scene.answers["rewrite"] = {Found::not_written};
    Ending run = carry_out(scene);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(scene.name, "torn");
    EXPECT_EQ(std::count(scene.acts.begin(), scene.acts.end(), "keep"), 0);
}

TEST(OutputLife, ACopyThatCannotTakeTheNameIsKeptBeside)
{
    Scene scene = seeing({others_file});
    scene.answers["rewrite"] = {Found::not_written};
    scene.answers["keep"] = {Found::failed};
    Ending run = carry_out(scene);
    EXPECT_FALSE(run.placed);
    EXPECT_EQ(scene.name, "torn");
    EXPECT_TRUE(scene.copy_kept);
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "copy kept"), run.trace.end());
}

// Every act answering every finding at its first call, over every kind of name: the life ends, in
// one of the documented endings.
TEST(OutputLife, EveryFindingOfEveryActEndsInADocumentedEnding)
{
    const std::vector<Observed> kinds[] = {{nothing},   {own_file},  {others_file}, {own_input},
                                           {{.at_name = AtName::link}}, {nothing, others_file}};
    const char* acts[] = {"make", "write", "flush", "guard", "place", "name copy", "open", "mark", "reserve",
                          "cut",  "rewrite", "finish", "keep"};
    const Found findings[] = {Found::no_room,       Found::too_long,   Found::no_new_name,    Found::name_taken,
                              Found::held,          Found::pinned,     Found::free_names_only, Found::names_stay,
                              Found::not_flushed,   Found::being_written, Found::cannot_reserve, Found::not_written,
                              Found::failed};
    for (const std::vector<Observed>& looks : kinds)
        for (const char* act : acts)
            for (Found found : findings) {
                SCOPED_TRACE(testing::Message() << act << " answering " << static_cast<int>(found));
                Scene scene = seeing(looks);
                scene.answers[act] = std::deque<Found>(3, found);
                Ending run = carry_out(scene);
                EXPECT_LT(scene.acts.size(), 100u) << "the life must not loop";
                expect_a_documented_ending(scene, run, looks.back().is_input);
            }
}

} // namespace
