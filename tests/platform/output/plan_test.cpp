#include "platform/output/plan.h"

#include <gtest/gtest.h>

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

constexpr Observed file{.at_name = AtName::file};
constexpr Observed own_input{.at_name = AtName::file, .only_copy = true};

const Case cases[] = {
    {"nothing at the name", {}, Plan::new_name},
    {"nothing there, a folder that takes no new name", {.folder_takes_names = false}, Plan::refuse},
    {"nothing there, no room on the disk", {.copy_fits = false}, Plan::refuse},
    {"nothing there, an append-only folder: an unnamed file takes its name at once", {.names_go_back = false},
     Plan::new_name},
    {"a link is replaced as a name", {.at_name = AtName::link}, Plan::new_name},
    {"a link in a folder that takes no new name", {.at_name = AtName::link, .folder_takes_names = false}, Plan::refuse},
    {"a link in an append-only folder, whose name cannot go", {.at_name = AtName::link, .names_go_back = false},
     Plan::refuse},
    {"a folder, a device, what could not be looked at", {.at_name = AtName::other}, Plan::refuse},
    {"the user's own file", file, Plan::rename_with_identity},
    {"a file the user may not write", {.at_name = AtName::file, .may_write = false}, Plan::refuse},
    {"another user's file planted in a sticky folder", {.at_name = AtName::file, .planted = true}, Plan::refuse},
    {"the input, changed since it was read", {.at_name = AtName::file, .changed = true, .only_copy = true},
     Plan::refuse},
    {"another user's file, attributes that cannot be read, other names",
     {.at_name = AtName::file, .identity_in_full = false}, Plan::rewrite_beside_copy},
    {"held by a viewer that lets others write", {.at_name = AtName::file, .old = OldFile::held},
     Plan::rewrite_beside_copy},
    {"mounted at the name, or another's in a sticky folder", {.at_name = AtName::file, .old = OldFile::pinned},
     Plan::rewrite_beside_copy},
    {"no room for the copy", {.at_name = AtName::file, .copy_fits = false}, Plan::rewrite_without_copy},
    {"a folder that takes no new name", {.at_name = AtName::file, .folder_takes_names = false},
     Plan::rewrite_without_copy},
    {"an append-only folder, where no copy's name could go again", {.at_name = AtName::file, .names_go_back = false},
     Plan::rewrite_without_copy},
    {"a copy's name that cannot be flushed, another user's file",
     {.at_name = AtName::file, .copy_stays = false, .identity_in_full = false}, Plan::rewrite_without_copy},
    {"a copy's name that cannot be flushed does not matter to a rename", {.at_name = AtName::file, .copy_stays = false},
     Plan::rename_with_identity},
    {"the input's own file, renamed over", own_input, Plan::rename_with_identity},
    {"the input's own file, held, a copy beside it",
     {.at_name = AtName::file, .old = OldFile::held, .only_copy = true}, Plan::rewrite_beside_copy},
    {"the input's own file, no room for a copy", {.at_name = AtName::file, .copy_fits = false, .only_copy = true},
     Plan::refuse},
    {"the input's own file in a folder that takes no new name",
     {.at_name = AtName::file, .folder_takes_names = false, .only_copy = true}, Plan::refuse},
    {"the input's own file in an append-only folder",
     {.at_name = AtName::file, .names_go_back = false, .only_copy = true}, Plan::refuse},
    {"the input's own file, another user's, its copy's name not flushed",
     {.at_name = AtName::file, .copy_stays = false, .identity_in_full = false, .only_copy = true}, Plan::refuse},
    {"the user's own file where nothing can be renamed over a file", {.at_name = AtName::file, .renames_over = false},
     Plan::rename_aside},
    {"the input's own file there", {.at_name = AtName::file, .only_copy = true, .renames_over = false},
     Plan::rename_aside},
    {"another user's file there", {.at_name = AtName::file, .identity_in_full = false, .renames_over = false},
     Plan::rewrite_beside_copy},
    {"nothing there, longer than the file system holds", {.fits_file_system = false}, Plan::refuse},
    {"the user's own file, longer than the file system holds", {.at_name = AtName::file, .fits_file_system = false},
     Plan::refuse},
};

TEST(OutputPlan, EachObservationGivesItsPlan)
{
    for (const Case& c : cases)
        EXPECT_EQ(platform::plan_name(platform::plan_output(c.seen)), platform::plan_name(c.plan)) << c.what;
}

// Over every combination of facts, what no plan may ever do.
TEST(OutputPlan, NoPlanLosesTheOnlyCopyOrWritesWhatItMayNot)
{
    int combinations = 0;
    for (AtName at : {AtName::nothing, AtName::file, AtName::link, AtName::other})
        for (OldFile old : {OldFile::free, OldFile::held, OldFile::pinned})
            for (unsigned bits = 0; bits < (1u << 11); ++bits, ++combinations) {
                auto bit = [&](int n) { return (bits >> n & 1) != 0; };
                Observed seen{at,     bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6),
                              old,    bit(7), bit(8), bit(9)};
                seen.renames_over = bit(10);
                Plan plan = platform::plan_output(seen);
                bool rewrite = plan == Plan::rewrite_beside_copy || plan == Plan::rewrite_without_copy;
                bool renamed = plan == Plan::rename_with_identity || plan == Plan::rename_aside;
                bool lends_a_name = renamed || plan == Plan::rewrite_beside_copy ||
                                    (plan == Plan::new_name && at == AtName::link);
                SCOPED_TRACE(testing::Message() << "combination " << combinations);
                EXPECT_TRUE(!rewrite || (at == AtName::file && seen.may_write && !seen.planted && !seen.changed))
                    << "only a file the user may write, and still as it was, is rewritten";
                EXPECT_TRUE(!renamed || (seen.identity_in_full && old == OldFile::free))
                    << "a rename loses nothing the old file had";
                EXPECT_TRUE(plan != Plan::rename_with_identity || seen.renames_over)
                    << "renamed over a file where no rename may replace one";
                EXPECT_TRUE(plan != Plan::rewrite_without_copy || !seen.only_copy) << "the only copy risked";
                EXPECT_TRUE(plan != Plan::rewrite_beside_copy || seen.copy_stays) << "a copy that a crash may take";
                EXPECT_TRUE(!lends_a_name || (seen.names_go_back && seen.folder_takes_names))
                    << "a name left where none can go again";
                EXPECT_TRUE(plan != Plan::new_name || at == AtName::nothing || at == AtName::link);
                EXPECT_TRUE(seen.fits_file_system || plan == Plan::refuse)
                    << "nothing written that the file system cannot hold";
            }
    EXPECT_EQ(combinations, 4 * 3 * 2048);
}

TEST(OutputPlan, OnlyWhatReplacesIsFlushedFirst)
{
    EXPECT_FALSE(platform::flush_before_placing({}));
    EXPECT_TRUE(platform::flush_before_placing({.at_name = AtName::link}));
    EXPECT_TRUE(platform::flush_before_placing(file));
}

} // namespace
