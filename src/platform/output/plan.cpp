// The one decision of how an output takes its place, and the orders that carry it out.
#include "platform/output/plan.h"

namespace platform {

namespace {

// A name made beside the output that can go again: a new file's temporary name, the copy's.
bool folder_lends_names(const Observed& seen)
{
    return seen.folder_takes_names && seen.names_go_back;
}

// A rename keeps what a rewrite keeps only where the new file fits beside the old one, can have
// all the old one had, and nothing pins the old file to its name.
bool rename_keeps_all(const Observed& seen)
{
    return folder_lends_names(seen) && seen.new_bytes_fit && seen.identity_in_full && seen.old == OldFile::free;
}

Plan plan_for_file(const Observed& seen)
{
    if (!seen.may_write || seen.planted || seen.input_changed)
        return Plan::refuse;
    if (rename_keeps_all(seen))
        return seen.renames_over ? Plan::rename_with_identity : Plan::rename_aside;
    // The copy is what lets a crash half-way through the rewrite leave the new bytes whole.
    if (folder_lends_names(seen) && seen.copy_stays && seen.new_bytes_fit)
        return Plan::rewrite_beside_copy;
    // An input that is its own output is not risked without one: the user's data would go with it.
    // Any other output can be made again from its input, as "wb" would leave it.
    return seen.is_input ? Plan::refuse : Plan::rewrite_without_copy;
}

Plan plan_of(const Observed& seen)
{
    // Nothing is written that the file system cannot hold: where it refuses the write only late,
    // or keeps the file short without a word (fusefat), an old output would go for nothing.
    if (!seen.fits_file_system)
        return Plan::refuse;
    switch (seen.at_name) {
    case AtName::other:
        return Plan::refuse;
    case AtName::nothing:
        return seen.folder_takes_names && seen.new_bytes_fit ? Plan::new_name : Plan::refuse;
    case AtName::link:
        // The link's own name goes when the new file takes it; one that may not be renamed over
        // (another's, in a sticky folder) stays, since nothing else stands in for its name.
        return folder_lends_names(seen) && seen.new_bytes_fit && seen.old == OldFile::free ? Plan::new_name
                                                                                         : Plan::refuse;
    case AtName::file:
        return plan_for_file(seen);
    }
    return Plan::refuse;
}

Making making_for(const Observed& seen, Plan plan)
{
    if (seen.at_name != AtName::file)
        return Making::folders;
    return plan == Plan::rename_with_identity || plan == Plan::rename_aside ? Making::old_files : Making::private_copy;
}

// A link, too, goes aside where nothing can be renamed over a name that is taken.
Placing placing_for(const Observed& seen, Plan plan)
{
    if (seen.at_name == AtName::nothing)
        return Placing::free_name;
    return plan == Plan::rename_aside || !seen.renames_over ? Placing::old_aside : Placing::over_old;
}

} // namespace

Orders plan_output(const Observed& seen)
{
    Orders orders;
    orders.plan = plan_of(seen);
    orders.making = making_for(seen, orders.plan);
    orders.at_its_own_name = !seen.names_go_back;
    orders.placing = placing_for(seen, orders.plan);
    orders.flush_first = seen.at_name != AtName::nothing;
    orders.guard_input = seen.is_input;
    return orders;
}

bool same_content(const FileIdentity& a, const FileIdentity& b, bool numbers_kept)
{
    bool same_number = a.volume == b.volume && a.index == b.index;
    return (same_number || !numbers_kept) && a.size == b.size && a.modified == b.modified;
}

std::string_view plan_name(Plan plan)
{
    switch (plan) {
    case Plan::new_name:
        return "new name";
    case Plan::rename_with_identity:
        return "rename with identity";
    case Plan::rename_aside:
        return "rename aside";
    case Plan::rewrite_beside_copy:
        return "rewrite beside copy";
    case Plan::rewrite_without_copy:
        return "rewrite without copy";
    case Plan::refuse:
        return "refuse";
    }
    return "refuse";
}

} // namespace platform
