// The Linux side of an output's new file: a file with no name until it is complete, or, where the
// file system cannot make one, a temporary name that every stop removes.
#include "platform/linux/output.h"

#include "platform/linux/posix.h"
#include "platform/output/temporary_name.h"
#include "platform/test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Found;
using posix::Descriptor;

// Gives the output a temporary name by `make_named(leaf)`, trying fresh names while one is taken;
// the pending name is noted before it exists, so that a stop at any moment removes it.
template <class MakeNamed>
Found under_temporary_name(NewFile& out, MakeNamed make_named)
{
    int error = 0;
    std::string leaf = under_fresh_name(out.output, [&](const std::string& leaf) {
        posix::note_pending_name(out.folder, leaf);
        if (make_named(leaf))
            return NameTry::made;
        error = errno;
        posix::clear_pending_name();
        return error == EEXIST ? NameTry::taken : NameTry::failed;
    });
    if (leaf.empty())
        return finding_of(error);
    out.temporary = leaf;
    return Found::done;
}

// Links the open file under `leaf`. AT_EMPTY_PATH is refused to a process without
// CAP_DAC_READ_SEARCH on kernels before 6.10 (newer ones allow it for a file the process opened);
// once refused, the link goes through /proc, which needs no privilege and costs a few microseconds
// more.
bool link_into(int fd, int folder, const std::string& leaf)
{
    static bool empty_path_allowed = true;
    if (empty_path_allowed) {
        if (::linkat(fd, "", folder, leaf.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        empty_path_allowed = false;
    }
    return ::linkat(AT_FDCWD, posix::proc_fd_path(fd).c_str(), folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The folders of this run where a name zconv made could be neither renamed nor removed again: an
// append-only folder seen through FUSE, which shows no such flag. Each is learnt once, so that no
// later output there leaves a name behind.
std::vector<std::pair<dev_t, ino_t>>& folders_keeping_names()
{
    static std::vector<std::pair<dev_t, ino_t>> folders;
    return folders;
}

std::optional<std::pair<dev_t, ino_t>> folder_key(int folder)
{
    struct stat st;
    if (::fstat(folder, &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

void learn_folder_keeps_names(int folder)
{
    if (auto key = folder_key(folder); key && !keeps_names(folder))
        folders_keeping_names().push_back(*key);
}

// Removes the temporary's name; where the folder keeps it, the folder is learnt, and the file, if
// it is no other name's, stays the user's alone.
void remove_temporary(NewFile& out, bool other_name)
{
    if (::unlinkat(out.folder, out.temporary.c_str(), 0) != 0 && (errno == EPERM || errno == EACCES)) {
        learn_folder_keeps_names(out.folder);
        if (!other_name && out.file.fd >= 0)
            ::fchmod(out.file.fd, 0600);
    }
    posix::clear_pending_name();
    out.temporary.clear();
}

Found create_named(NewFile& out, mode_t mode)
{
    return under_temporary_name(out, [&](const std::string& leaf) {
        out.file = Descriptor(::openat(out.folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        return out.file.fd >= 0;
    });
}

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
    return Found::failed;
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
        remove_temporary(out, true);
        out.file = Descriptor();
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

Found finding_of(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return Found::no_room;
    case EACCES:
    case EPERM:
    case EROFS:
    case EMLINK:
        return Found::no_new_name;
    default:
        return Found::failed;
    }
}

NewFile::~NewFile()
{
    discard_output(*this);
}

bool keeps_names(int folder)
{
    auto& folders = folders_keeping_names();
    if (folders.empty())
        return false;
    auto key = folder_key(folder);
    return key && std::find(folders.begin(), folders.end(), *key) != folders.end();
}

void discard_output(NewFile& out)
{
    if (!out.temporary.empty())
        remove_temporary(out, false);
    out.file = Descriptor();
}

void keep_temporary(NewFile& out)
{
    posix::clear_pending_name();
    out.temporary.clear();
}

Found create_output(NewFile& out, mode_t mode, bool names_go_back)
{
    // An unnamed file is linked by its /proc name where AT_EMPTY_PATH is refused.
    if (posix::proc_fds_available()) {
        int fd = ::openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.file = Descriptor(fd);
            return Found::done;
        }
    }
    if (names_go_back)
        return create_named(out, mode);
    // A temporary name could not go again: a new output is made at its own name at once, only
    // while nothing stands there, and written as "wb" would.
    out.file = Descriptor(::openat(out.folder, out.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.file.fd < 0)
        return errno == EEXIST ? Found::name_taken : finding_of(errno);
    out.at_its_name = true;
    return Found::done;
}

Found name_temporarily(NewFile& out)
{
    if (!out.temporary.empty())
        return Found::done;
    return under_temporary_name(out, [&](const std::string& leaf) { return link_into(out.file.fd, out.folder, leaf); });
}

// An unnamed file gets the output's name straight when nothing is there (one directory
// operation), or a temporary name at once renamed over what is there.
Found put_in_place(NewFile& out, const std::string& leaf, Placing how)
{
    if (out.at_its_name)
        return close_output(out) ? Found::done : Found::failed;
    bool replacing = how != Placing::to_free_name;
    if (!replacing && out.temporary.empty()) {
        if (link_into(out.file.fd, out.folder, leaf))
            return close_or_unlink(out, leaf);
        return errno == EEXIST ? Found::name_taken : finding_of(errno);
    }
    Found named = name_temporarily(out);
    if (named != Found::done)
        return named;
    if (!close_output(out))
        return Found::failed;
    Found found = how == Placing::to_free_name ? rename_to_free_name(out, leaf)
                  : how == Placing::over_old   ? rename_into_place(out, leaf)
                                               : rename_aside_into_place(out, leaf);
    // Refused, it is opened again by its name, for what the life does with it next: a flush, the
    // identity of a file that appeared at the name, a rewrite beside it.
    if (found != Found::done && !out.temporary.empty())
        out.file = posix::Descriptor(::openat(out.folder, out.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return found;
}

} // namespace platform
