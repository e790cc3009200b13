#include "platform/output/plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::AtName;
using platform::Making;
using platform::Observed;
using platform::OldFile;
using platform::Orders;
using platform::Placing;
using platform::Plan;

struct Case {
    const char* what;
    Observed seen;
    Plan plan;
};

constexpr Observed file{.at_name = AtName::file};

const Case cases[] = {
    {"nothing at the name", {}, Plan::new_name},
    {"nothing there, a folder that takes no new name", {.folder_takes_names = false}, Plan::refuse},
    {"nothing there, no room on the disk", {.new_bytes_fit = false}, Plan::refuse},
    {"nothing there, an append-only folder: an unnamed file takes its name at once", {.names_go_back = false},
     Plan::new_name},
    {"a link is replaced as a name", {.at_name = AtName::link}, Plan::new_name},
    {"a link in a folder that takes no new name", {.at_name = AtName::link, .folder_takes_names = false}, Plan::refuse},
    {"a link in an append-only folder, whose name cannot go", {.at_name = AtName::link, .names_go_back = false},
     Plan::refuse},
    {"a link that may not be renamed over (another's, in a sticky folder)",
     {.at_name = AtName::link, .old = OldFile::pinned}, Plan::refuse},
    {"a folder, a device, what could not be looked at", {.at_name = AtName::other}, Plan::refuse},
    {"the user's own file", file, Plan::rename_with_identity},
    {"a file the user may not write", {.at_name = AtName::file, .may_write = false}, Plan::refuse},
    {"another user's file planted in a sticky folder", {.at_name = AtName::file, .planted = true}, Plan::refuse},
    {"the input, changed since it was read", {.at_name = AtName::file, .input_changed = true, .is_input = true},
     Plan::refuse},
    {"another user's file, attributes that cannot be read, other names",
     {.at_name = AtName::file, .identity_in_full = false}, Plan::rewrite_beside_copy},
    {"held by a viewer that lets others write", {.at_name = AtName::file, .old = OldFile::held},
     Plan::rewrite_beside_copy},
    {"mounted at the name, or another's in a sticky folder", {.at_name = AtName::file, .old = OldFile::pinned},
     Plan::rewrite_beside_copy},
    {"no room for the copy", {.at_name = AtName::file, .new_bytes_fit = false}, Plan::rewrite_without_copy},
    {"a folder that takes no new name", {.at_name = AtName::file, .folder_takes_names = false},
     Plan::rewrite_without_copy},
    {"an append-only folder, where no copy's name could go again", {.at_name = AtName::file, .names_go_back = false},
     Plan::rewrite_without_copy},
    {"a copy's name that cannot be flushed, another user's file",
     {.at_name = AtName::file, .copy_stays = false, .identity_in_full = false}, Plan::rewrite_without_copy},
    {"a copy's name that cannot be flushed does not matter to a rename", {.at_name = AtName::file, .copy_stays = false},
     Plan::rename_with_identity},
    {"the input's own file, renamed over", {.at_name = AtName::file, .is_input = true}, Plan::rename_with_identity},
    {"the input's own file, held, a copy beside it", {.at_name = AtName::file, .old = OldFile::held, .is_input = true},
     Plan::rewrite_beside_copy},
    {"the input's own file, no room for a copy", {.at_name = AtName::file, .new_bytes_fit = false, .is_input = true},
     Plan::refuse},
    {"the input's own file in a folder that takes no new name",
     {.at_name = AtName::file, .folder_takes_names = false, .is_input = true}, Plan::refuse},
    {"the input's own file in an append-only folder", {.at_name = AtName::file, .names_go_back = false, .is_input = true},
     Plan::refuse},
    {"the input's own file, another user's, its copy's name not flushed",
     {.at_name = AtName::file, .copy_stays = false, .identity_in_full = false, .is_input = true}, Plan::refuse},
    {"the user's own file where nothing can be renamed over a file", {.at_name = AtName::file, .renames_over = false},
     Plan::rename_aside},
    {"the input's own file there", {.at_name = AtName::file, .is_input = true, .renames_over = false},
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
        EXPECT_EQ(platform::plan_name(platform::plan_output(c.seen).plan), platform::plan_name(c.plan)) << c.what;
}

// What the acts are told beside the plan: what the new file is made as, how it takes the name,
// whether it is flushed first, whether the input is guarded.
TEST(OutputPlan, TheOrdersThatCarryAPlanOut)
{
    struct Row {
        const char* what;
        Observed seen;
        Making making;
        Placing placing;
        bool flush_first;
        bool guard_input;
    };
    const Row rows[] = {
        {"a new output", {}, Making::folders, Placing::free_name, false, false},
        {"over a link", {.at_name = AtName::link}, Making::folders, Placing::over_old, true, false},
        {"the user's own file", file, Making::old_files, Placing::over_old, true, false},
        {"the input's own file", {.at_name = AtName::file, .is_input = true}, Making::old_files, Placing::over_old,
         true, true},
        {"where nothing is renamed over a file", {.at_name = AtName::file, .renames_over = false}, Making::old_files,
         Placing::old_aside, true, false},
        {"beside another's file", {.at_name = AtName::file, .identity_in_full = false}, Making::private_copy,
         Placing::over_old, true, false},
        {"a link where nothing is renamed over a name", {.at_name = AtName::link, .renames_over = false},
         Making::folders, Placing::old_aside, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Orders orders = platform::plan_output(row.seen);
        EXPECT_EQ(orders.making, row.making);
        EXPECT_EQ(orders.placing, row.placing);
        EXPECT_EQ(orders.flush_first, row.flush_first);
        EXPECT_EQ(orders.guard_input, row.guard_input);
    }
    EXPECT_TRUE(platform::plan_output({.names_go_back = false}).at_its_own_name)
        << "a new output where no temporary name could go again";
    EXPECT_FALSE(platform::plan_output({}).at_its_own_name);
}

// Every fact set and cleared in turn, each by its name.
std::vector<Observed> every_combination()
{
    std::vector<Observed> all;
    for (AtName at : {AtName::nothing, AtName::file, AtName::link, AtName::other})
        for (OldFile old : {OldFile::free, OldFile::held, OldFile::pinned})
            for (unsigned bits = 0; bits < (1u << 11); ++bits) {
                auto bit = [&](int n) { return (bits >> n & 1) != 0; };
                all.push_back({.at_name = at,
                               .may_write = bit(0),
                               .planted = bit(1),
                               .input_changed = bit(2),
                               .folder_takes_names = bit(3),
                               .names_go_back = bit(4),
                               .copy_stays = bit(5),
                               .identity_in_full = bit(6),
                               .old = old,
                               .new_bytes_fit = bit(7),
                               .is_input = bit(8),
                               .fits_file_system = bit(9),
                               .renames_over = bit(10)});
            }
    return all;
}

// Over every combination of facts, what no plan may ever do.
TEST(OutputPlan, NoPlanLosesTheOnlyCopyOrWritesWhatItMayNot)
{
    std::vector<Observed> all = every_combination();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Observed& seen = all[i];
        Orders orders = platform::plan_output(seen);
        Plan plan = orders.plan;
        bool rewrite = plan == Plan::rewrite_beside_copy || plan == Plan::rewrite_without_copy;
        bool renamed = plan == Plan::rename_with_identity || plan == Plan::rename_aside;
        bool lends_a_name = renamed || plan == Plan::rewrite_beside_copy || (plan == Plan::new_name && seen.at_name == AtName::link);
        SCOPED_TRACE(testing::Message() << "combination " << i);
        EXPECT_TRUE(!rewrite || (seen.at_name == AtName::file && seen.may_write && !seen.planted && !seen.input_changed))
            << "only a file the user may write, and still as it was, is rewritten";
        EXPECT_TRUE(plan != Plan::rewrite_without_copy || !seen.is_input) << "the only copy risked";
        EXPECT_TRUE(plan != Plan::rewrite_beside_copy || seen.copy_stays) << "a copy that a crash may take";
        EXPECT_TRUE(!lends_a_name || (seen.names_go_back && seen.folder_takes_names))
            << "a name left where none can go again";
        EXPECT_TRUE(plan != Plan::new_name || seen.at_name == AtName::nothing || seen.at_name == AtName::link);
        EXPECT_TRUE(seen.fits_file_system || plan == Plan::refuse) << "nothing written that the file system cannot hold";
        EXPECT_TRUE(plan != Plan::rename_with_identity || seen.renames_over)
            << "renamed over a file where no rename may replace one";
        EXPECT_TRUE(!renamed || orders.making == Making::old_files) << "renamed over without the old file's identity";
        EXPECT_TRUE(plan != Plan::rewrite_beside_copy || orders.making == Making::private_copy)
            << "a copy more open than the user's own";
        EXPECT_EQ(orders.flush_first, seen.at_name != AtName::nothing) << "flushed where no old bytes go, or not where they do";
    }
    EXPECT_EQ(all.size(), 4u * 3 * 2048);
}

} // namespace
