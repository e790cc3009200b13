// The one decision of how an output takes its place.
#include "platform/output/plan.h"

namespace platform {

namespace {

// A rename keeps what a rewrite keeps only where the new file fits beside the old one, can have
// all the old one had, and nothing pins the old file to its name.
bool rename_keeps_all(const Observed& seen)
{
    return seen.folder_takes_names && seen.copy_fits && seen.identity_in_full && seen.old == OldFile::free;
}

} // namespace

Plan plan_output(const Observed& seen)
{
    switch (seen.at_name) {
    case AtName::refused:
        return Plan::refuse;
    case AtName::nothing:
    case AtName::link:
        return seen.folder_takes_names ? Plan::new_name : Plan::refuse;
    case AtName::writable_file:
        if (rename_keeps_all(seen))
            return Plan::rename_with_identity;
        // The copy is what lets a crash half-way through the rewrite leave the new bytes whole. An
        // input that is its own output is not risked without one: the user's data would go with it.
        // A disk with no room for the copy has none for bytes past the old end either.
        if (seen.folder_takes_names && seen.copy_fits)
            return Plan::rewrite_beside_copy;
        if (seen.only_copy || (!seen.copy_fits && !seen.fits_in_old))
            return Plan::refuse;
        return Plan::rewrite_without_copy;
    }
    return Plan::refuse;
}

bool flush_before_placing(const Observed& seen)
{
    return seen.at_name != AtName::nothing;
}

std::string_view plan_name(Plan plan)
{
    switch (plan) {
    case Plan::new_name:
        return "new name";
    case Plan::rename_with_identity:
        return "rename with identity";
    case Plan::rewrite_beside_copy:
        return "rewrite beside copy";
    case Plan::rewrite_without_copy:
        return "rewrite without copy";
    case Plan::refuse:
        return "refuse";
    }
    return "refuse";
}

std::string temporary_leaf(std::uint64_t random)
{
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string leaf = ".zconv-";
    for (int i = 0; i < 12; ++i, random /= 36)
        leaf += digits[random % 36];
    return leaf;
}

} // namespace platform
