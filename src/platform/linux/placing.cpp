// The Linux new file taking the output's name (output/acts.h): where nothing was there, only while
// nothing is; over the old file in one rename; or, where the file system renames only to a free
// name, by way of the old file renamed aside.
#include "platform/linux/scene.h"

#include "platform/linux/stops.h"
#include "platform/output/temporary_name.h"
#include "platform/test_hooks.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Found;
using output::Scene;
using posix::Descriptor;

bool close_output(NewFile& out)
{
    return ::close(out.file.release()) == 0;
}

// The file took its name before a close that may tell of a failed write: the name goes again
// then, unless it leads to another file by now (another run's output).
Found close_or_unlink(NewFile& out, const std::string& leaf)
{
    struct stat mine, named;
    bool known = ::fstat(out.file.fd, &mine) == 0;
    if (close_output(out))
        return Found::done;
    if (known && ::fstatat(out.folder, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
        ::unlinkat(out.folder, leaf.c_str(), 0);
    return Found::not_written;
}

// The temporary's name is the output's now.
Found named_so(NewFile& out)
{
    posix::clear_pending_name();
    out.temporary.clear();
    return Found::done;
}

// A rename of the temporary refused with EPERM: another's file in a sticky folder, or a folder
// that gives no name back (an append-only one seen through FUSE, which shows no flag), told apart
// by renaming the temporary under a fresh name of its own.
Found refused_by(NewFile& out)
{
    int error = 0;
    std::string moved = under_fresh_name(out.output, [&](const std::string& leaf) {
        struct stat there;
        if (::fstatat(out.folder, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            return NameTry::taken;
        posix::note_pending_name(out.folder, leaf);
        if (::renameat(out.folder, out.temporary.c_str(), out.folder, leaf.c_str()) == 0)
            return NameTry::made;
        error = errno;
        posix::note_pending_name(out.folder, out.temporary);
        return NameTry::failed;
    });
    if (!moved.empty()) {
        out.temporary = moved;
        return Found::pinned;
    }
    if (error != EPERM && error != EACCES)
        return Found::pinned;
    learn_folder_keeps_names(out.folder);
    return Found::names_stay;
}

// The temporary takes the output's name, over what is there; a file mounted at the name cannot be
// renamed over (EBUSY), nor another's in a sticky folder (EPERM), and where the file system renames
// only to a free name (fusefat on Debian 13: EEXIST) no file can.
Found rename_into_place(NewFile& out, const std::string& leaf)
{
    if (::renameat(out.folder, out.temporary.c_str(), out.folder, leaf.c_str()) == 0)
        return named_so(out);
    int error = errno;
    if (error == EPERM)
        return refused_by(out);
    return error == EEXIST ? Found::free_names_only : error == EBUSY ? Found::pinned : finding_of(error);
}

// The temporary takes the output's name by way of the old file renamed aside.
Found rename_aside_into_place(NewFile& out, const std::string& leaf)
{
    Found found = swap_in(out.folder, out.temporary, leaf);
    return found == Found::done ? named_so(out) : found;
}

// A named temporary takes a name where nothing stands, never over what appeared meanwhile. A file
// system that cannot rename so (FUSE ones) links it there instead, and one that keeps no links
// (FAT) renames it once nothing is seen there, which leaves only the moment between the two.
Found rename_to_free_name(NewFile& out, const std::string& leaf)
{
    if (::renameat2(out.folder, out.temporary.c_str(), out.folder, leaf.c_str(), RENAME_NOREPLACE) == 0)
        return named_so(out);
    if (errno == EEXIST)
        return Found::name_taken;
    if (errno != EINVAL && errno != ENOSYS)
        return finding_of(errno);
    if (::linkat(out.folder, out.temporary.c_str(), out.folder, leaf.c_str(), 0) == 0) {
        // Closed already: where the folder keeps the temporary name, it stays another name of the
        // output's, as it was.
        discard_output(out);
        return Found::done;
    }
    if (errno == EEXIST)
        return Found::name_taken;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return finding_of(errno);
    struct stat there;
    if (::fstatat(out.folder, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return Found::name_taken;
    return rename_into_place(out, leaf);
}

// An unnamed file gets the output's name straight when nothing is there (one directory
// operation), or a temporary name at once renamed over what is there. Closed first, so that a file
// system that reports a failed write only then (NFS) leaves the old output alone; refused, it is
// opened again by its name, for what the life does with it next: a flush, the identity of a file
// that appeared at the name, a rewrite beside it.
Found put_in_place(NewFile& out, const std::string& leaf, Placing how)
{
    if (out.at_its_name)
        return close_output(out) ? Found::done : Found::not_written;
    if (how == Placing::free_name && out.temporary.empty()) {
        if (link_into(out.file.fd, out.folder, leaf))
            return close_or_unlink(out, leaf);
        return errno == EEXIST ? Found::name_taken : finding_of(errno);
    }
    Found named = name_temporarily(out);
    if (named != Found::done)
        return named;
    if (!close_output(out))
        return Found::not_written;
    Found found = how == Placing::free_name ? rename_to_free_name(out, leaf)
                  : how == Placing::over_old ? rename_into_place(out, leaf)
                                             : rename_aside_into_place(out, leaf);
    if (found != Found::done && !out.temporary.empty())
        out.file = Descriptor(::openat(out.folder, out.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return found;
}

} // namespace

Found swap_in(int folder, const std::string& from, const std::string& leaf)
{
    posix::StopsHeld held;
    int error = 0;
    std::string aside = under_fresh_name(leaf, [&](const std::string& name) {
        struct stat there;
        if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            return NameTry::taken;
        if (::renameat(folder, leaf.c_str(), folder, name.c_str()) == 0)
            return NameTry::made;
        error = errno;
        return error == EEXIST ? NameTry::taken : NameTry::failed;
    });
    if (aside.empty())
        return finding_of(error);
    test_hooks::pause_point("aside");
    if (::renameat(folder, from.c_str(), folder, leaf.c_str()) != 0) {
        error = errno;
        ::renameat(folder, aside.c_str(), folder, leaf.c_str());
        return finding_of(error);
    }
    ::unlinkat(folder, aside.c_str(), 0);
    return Found::done;
}

namespace output {

Found place_new_file(Scene& scene, Placing how)
{
    return put_in_place(scene.out, scene.leaf, how);
}

bool old_file_being_rewritten(Scene& scene)
{
    Descriptor old(::openat(scene.folder, scene.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return old.fd >= 0 && written_by_another(old.fd);
}

} // namespace output

} // namespace platform
