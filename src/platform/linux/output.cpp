// The Linux side of an output's new file: a file with no name until it is complete, or, where the
// file system cannot make one, a temporary name that every stop removes.
#include "platform/linux/output.h"

#include "platform/linux/posix.h"
#include "platform/output/temporary_name.h"
#include "platform/test_hooks.h"

#include <cerrno>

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

// The temporary takes the output's name, over what is there; a file mounted at the name cannot be
// renamed over (EBUSY), nor another's in a sticky folder (EPERM), and where the file system renames
// only to a free name (fusefat on Debian 13: EEXIST) no file can.
Found rename_into_place(NewFile& out, const std::string& leaf)
{
    if (::renameat(out.folder, out.temporary.c_str(), out.folder, leaf.c_str()) != 0)
        return errno == EEXIST ? Found::free_names_only : errno == EBUSY || errno == EPERM ? Found::pinned : finding_of(errno);
    return named_so(out);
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

void discard_output(NewFile& out)
{
    out.file = Descriptor();
    if (out.temporary.empty())
        return;
    ::unlinkat(out.folder, out.temporary.c_str(), 0);
    posix::clear_pending_name();
    out.temporary.clear();
}

void keep_temporary(NewFile& out)
{
    posix::clear_pending_name();
    out.temporary.clear();
}

Found create_output(NewFile& out, mode_t mode)
{
    // An unnamed file is linked by its /proc name where AT_EMPTY_PATH is refused.
    if (posix::proc_fds_available()) {
        int fd = ::openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.file = Descriptor(fd);
            return Found::done;
        }
    }
    return create_named(out, mode);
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
