#include "platform/output/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using platform::AtName;
using platform::Observed;
using platform::OldFile;
using platform::Plan;

struct Case {
    const char* what;
    Observed seen;
    Plan plan;
};

constexpr Observed plain_file{AtName::writable_file, true, true, OldFile::free, true};

Observed with(Observed seen, void (*change)(Observed&))
{
    change(seen);
    return seen;
}

const Case cases[] = {
    {"nothing at the name", {AtName::nothing}, Plan::new_name},
    {"nothing there, a folder that takes no new name", {AtName::nothing, false}, Plan::refuse},
    {"a link is replaced as a name", {AtName::link}, Plan::new_name},
    {"a link in a folder that takes no new name", {AtName::link, false}, Plan::refuse},
    {"a folder, a device or a file the user may not write", {AtName::refused}, Plan::refuse},
    {"refused whatever else is seen", {AtName::refused, true, true, OldFile::held, true}, Plan::refuse},
    {"the user's own file", plain_file, Plan::rename_with_identity},
    {"another user's file, or attributes that cannot be read",
     with(plain_file, [](Observed& s) { s.identity_in_full = false; }), Plan::rewrite_beside_copy},
    {"a folder that takes no new name",
     with(plain_file, [](Observed& s) { s.folder_takes_names = false; }), Plan::rewrite_without_copy},
    {"held by a viewer that lets others write", with(plain_file, [](Observed& s) { s.old = OldFile::held; }),
     Plan::rewrite_beside_copy},
    {"a file mounted at the name", with(plain_file, [](Observed& s) { s.old = OldFile::mount_point; }),
     Plan::rewrite_beside_copy},
    {"no room for the copy, identity in full",
     with(plain_file, [](Observed& s) { s.copy_fits = false; }), Plan::rewrite_without_copy},
    {"no room for the copy, the new bytes longer than the old file",
     with(plain_file, [](Observed& s) { s.copy_fits = false; s.fits_in_old = false; }), Plan::refuse},
    {"a folder that takes no new name, the new bytes longer: the rewrite takes the room first",
     with(plain_file, [](Observed& s) { s.folder_takes_names = false; s.fits_in_old = false; }),
     Plan::rewrite_without_copy},
    {"no room for the copy beside another user's file",
     with(plain_file, [](Observed& s) { s.identity_in_full = false; s.copy_fits = false; }),
     Plan::rewrite_without_copy},
    {"held, in a folder that takes no new name",
     with(plain_file, [](Observed& s) { s.old = OldFile::held; s.folder_takes_names = false; }),
     Plan::rewrite_without_copy},
    {"the input's own file, no room for a copy",
     with(plain_file, [](Observed& s) { s.copy_fits = false; s.only_copy = true; }), Plan::refuse},
    {"the input's own file in a folder that takes no new name",
     with(plain_file, [](Observed& s) { s.folder_takes_names = false; s.only_copy = true; }), Plan::refuse},
    {"the input's own file, held, a copy beside it",
     with(plain_file, [](Observed& s) { s.old = OldFile::held; s.only_copy = true; }), Plan::rewrite_beside_copy},
    {"the input's own file, renamed over",
     with(plain_file, [](Observed& s) { s.only_copy = true; }), Plan::rename_with_identity},
};

TEST(OutputPlan, EachObservationGivesItsPlan)
{
    for (const Case& c : cases)
        EXPECT_EQ(platform::plan_name(platform::plan_output(c.seen)), platform::plan_name(c.plan)) << c.what;
}

TEST(OutputPlan, ARenameNeverLosesWhatTheOldFileHad)
{
    // Over every combination: a rename over a file only where all of it is carried and nothing
    // pins it; never a rewrite of what is not a writable file.
    for (AtName at : {AtName::nothing, AtName::writable_file, AtName::link, AtName::refused})
        for (bool names : {false, true})
            for (bool identity : {false, true})
                for (OldFile old : {OldFile::free, OldFile::held, OldFile::mount_point})
                    for (bool fits : {false, true})
                    for (bool only : {false, true})
                    for (bool in_old : {false, true}) {
                        Observed seen{at, names, identity, old, fits, only, in_old};
                        Plan plan = platform::plan_output(seen);
                        bool rewrite = plan == Plan::rewrite_beside_copy || plan == Plan::rewrite_without_copy;
                        EXPECT_TRUE(plan != Plan::rename_with_identity || (identity && names && fits && old == OldFile::free));
                        EXPECT_TRUE(!rewrite || at == AtName::writable_file);
                        EXPECT_TRUE(plan != Plan::rewrite_beside_copy || (names && fits));
                        EXPECT_TRUE(plan != Plan::new_name || (names && (at == AtName::nothing || at == AtName::link)));
                        EXPECT_TRUE(plan != Plan::refuse || at == AtName::refused || !names || only || !fits);
                        EXPECT_TRUE(plan != Plan::rewrite_without_copy || fits || in_old) << "past a full disk's room";
                        EXPECT_TRUE(plan != Plan::rewrite_without_copy || !only) << "the only copy risked";
                    }
}

TEST(OutputPlan, OnlyWhatReplacesIsFlushedFirst)
{
    EXPECT_FALSE(platform::flush_before_placing({AtName::nothing}));
    EXPECT_TRUE(platform::flush_before_placing({AtName::link}));
    EXPECT_TRUE(platform::flush_before_placing(plain_file));
}

TEST(OutputPlan, TemporaryNamesAreHiddenAndDiffer)
{
    std::set<std::string> seen;
    for (std::uint64_t r : {0ull, 1ull, 35ull, 36ull, 0xFFFFFFFFFFFFFFFFull}) {
        std::string leaf = platform::temporary_leaf(r);
        EXPECT_EQ(leaf.rfind(".zconv-", 0), 0u);
        EXPECT_EQ(leaf.size(), 19u);
        EXPECT_EQ(leaf.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 7), std::string::npos) << leaf;
        seen.insert(leaf);
    }
    EXPECT_EQ(seen.size(), 5u);
}

} // namespace
