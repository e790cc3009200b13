// The Linux side of an output while it is written: a file with no name until it is complete, or,
// where the file system cannot make one, a temporary name that every stop removes.
#include "platform/linux/output.h"
#include "platform/linux/posix.h"
#include "platform/output/plan.h"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::Descriptor;

// A name no other file in the folder has yet.
std::string fresh_leaf()
{
    static std::mt19937_64 random{std::random_device{}()};
    return temporary_leaf(random());
}

// Gives the output a temporary name by `make_named(leaf)`, trying fresh names while one is taken.
template <class MakeNamed>
bool under_temporary_name(Output& out, MakeNamed make_named)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = fresh_leaf();
        posix::note_pending_name(out.folder, leaf);
        if (make_named(leaf)) {
            out.temporary = leaf;
            return true;
        }
        int error = errno;
        posix::clear_pending_name();
        errno = error;
        if (error != EEXIST)
            return false;
    }
    return false;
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

bool create_named(Output& out, mode_t mode)
{
    return under_temporary_name(out, [&](const std::string& leaf) {
        out.file = Descriptor(::openat(out.folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        return out.file.fd >= 0;
    });
}

bool close_output(Output& out)
{
    return ::close(out.file.release()) == 0;
}

// The file took its name before a close that may tell of a failed write: the name goes again
// then, unless it leads to another file by now (another run's output).
bool close_or_unlink(Output& out, const std::string& leaf)
{
    struct stat mine, named;
    bool known = ::fstat(out.file.fd, &mine) == 0;
    if (close_output(out))
        return true;
    int error = errno;
    if (known && ::fstatat(out.folder, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
        ::unlinkat(out.folder, leaf.c_str(), 0);
    errno = error;
    return false;
}

bool rename_into_place(Output& out, const std::string& leaf)
{
    if (::renameat(out.folder, out.temporary.c_str(), out.folder, leaf.c_str()) != 0)
        return false;
    posix::clear_pending_name();
    out.temporary.clear(); // the name is the output's now
    return true;
}

} // namespace

Output::~Output()
{
    discard_temporary(*this);
}

void discard_temporary(Output& out)
{
    if (out.temporary.empty())
        return;
    ::unlinkat(out.folder, out.temporary.c_str(), 0);
    posix::clear_pending_name();
    out.temporary.clear();
}

void keep_temporary(Output& out)
{
    posix::clear_pending_name();
    out.temporary.clear();
}

bool create_output(Output& out, mode_t mode)
{
    // An unnamed file is linked by its /proc name where AT_EMPTY_PATH is refused.
    if (posix::proc_fds_available()) {
        int fd = ::openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.file = Descriptor(fd);
            return true;
        }
    }
    return create_named(out, mode);
}

bool name_temporarily(Output& out)
{
    if (!out.temporary.empty())
        return true;
    return under_temporary_name(out, [&](const std::string& leaf) { return link_into(out.file.fd, out.folder, leaf); });
}

// An unnamed file gets the output's name straight when nothing is there (one directory
// operation), or a temporary name at once renamed over what is there. The file is closed before it
// takes the output's name, so that a file system that reports a failed write only then (NFS)
// leaves the old output alone.
bool put_in_place(Output& out, const std::string& leaf, bool replacing)
{
    if (out.temporary.empty() && !replacing) {
        if (link_into(out.file.fd, out.folder, leaf))
            return close_or_unlink(out, leaf);
        if (errno != EEXIST)
            return false;
    }
    return name_temporarily(out) && close_output(out) && rename_into_place(out, leaf);
}

} // namespace platform
