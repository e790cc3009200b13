// The Linux side of putting an output in place: it looks at what stands at the output's name and
// around it, asks the shared plan how the output is to take its place, and carries that out: a new
// name, a rename of a new file that has all the old one had, or a rewrite of the old file in
// place, beside a flushed copy where it can be. New bytes reach the disk before old ones can go.
#include "platform/linux/files.h"
#include "platform/linux/output.h"
#include "platform/linux/posix.h"
#include "platform/output/plan.h"
#include "platform/platform.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform {

namespace {

using posix::Descriptor;

// The output's name in the input's folder, and the old file that was found there.
struct Target {
    int folder;
    std::string leaf;
    std::string given; // the path as named, for a system without /proc
    struct stat old{};
};

// --- what stands at the name ----------------------------------------------------------------

// A symbolic link is replaced itself, never followed: what it points to is left alone.
AtName look_at_name(Target& t)
{
    if (t.leaf.empty())
        return AtName::refused;
    if (::fstatat(t.folder, t.leaf.c_str(), &t.old, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? AtName::nothing : AtName::refused;
    if (S_ISLNK(t.old.st_mode))
        return AtName::link;
    if (!S_ISREG(t.old.st_mode))
        return AtName::refused;
    // A file the user may not write is not replaced, as a rewrite could not have touched it.
    if (::faccessat(t.folder, t.leaf.c_str(), W_OK, AT_EACCESS) != 0)
        return AtName::refused;
    return AtName::writable_file;
}

// A file mounted at the name (as containers mount single files) cannot be renamed over.
OldFile what_holds(const Target& t)
{
    struct statx st{};
    if (::statx(t.folder, t.leaf.c_str(), AT_SYMLINK_NOFOLLOW, 0, &st) == 0 &&
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return OldFile::mount_point;
    return OldFile::free;
}

// Errors with which a folder refuses a new file (EPERM: chattr +i), or the disk has no room for
// one: either way a writable output can still be rewritten, as "wb" would.
bool no_new_file_here(int error)
{
    return error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT;
}

bool no_room(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// --- what made the old file that file ---------------------------------------------------------

// The old file reached through the folder's descriptor, so that no part of its path is looked up
// again; by the path given where there is no /proc.
std::string path_of_old(const Target& t)
{
    if (!posix::proc_fds_available() && t.given.size() < PATH_MAX)
        return t.given;
    return posix::proc_fd_path(t.folder) + "/" + t.leaf;
}

constexpr const char* access_acl = "system.posix_acl_access";

// An attribute's whole value, read by path: an ACL needs no access to the file at all, and none
// of it needs the file opened, which a lease would refuse. False when it cannot be read in full.
bool read_attribute(const std::string& path, const char* attribute, std::string& value)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::lgetxattr(path.c_str(), attribute, nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        size = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return true;
        }
        if (errno != ERANGE) // grown meanwhile: asked again
            return false;
    }
    return false;
}

// Every extended attribute, POSIX ACLs among them, from the old file onto the new one. False when
// any of them cannot be read or set: the new file would then lack what the old one had. A file
// system that keeps none has none to carry.
bool carry_attributes(const std::string& old_path, int to)
{
    ssize_t listed = ::llistxattr(old_path.c_str(), nullptr, 0);
    if (listed < 0)
        return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(listed), '\0');
    listed = listed > 0 ? ::llistxattr(old_path.c_str(), names.data(), names.size()) : 0;
    if (listed < 0)
        return false;
    names.resize(static_cast<std::size_t>(listed));
    bool acl = false;
    std::string value;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* attribute = names.c_str() + at;
        acl = acl || std::strcmp(attribute, access_acl) == 0;
        if (!read_attribute(old_path, attribute, value) ||
            ::fsetxattr(to, attribute, value.data(), value.size(), 0) != 0)
            return false;
    }
    // A new file takes the folder's default ACL, which the old file may not have had.
    return acl || ::fremovexattr(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Root may give the new file any owner; a user keeps their own and may give it a group they
// belong to. True when the new file has the old one's owner and group.
bool give_owner(int fd, const struct stat& old)
{
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return false;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid)
        return true;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
        return false;
    return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
}

// The cached pages of a large old file are dropped on the way, so that the new file's pages can
// take their place; an old file that cannot be opened for that keeps them.
void drop_cached_pages(const Target& t)
{
    constexpr off_t worth_dropping = 1 << 20;
    if (t.old.st_size < worth_dropping)
        return;
    Descriptor from(::openat(t.folder, t.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (from.fd >= 0)
        ::posix_fadvise(from.fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Gives the new file the old one's owner, group, extended attributes, ACLs and mode. False when
// any of it cannot be had: the new file is then only the replacer's own copy (0600, no ACL).
bool take_identity(const Target& t, int fd)
{
    if (give_owner(fd, t.old) && carry_attributes(path_of_old(t), fd)) {
        drop_cached_pages(t);
        struct stat now;
        if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) == (t.old.st_mode & 0777))
            return true;
        if (::fchmod(fd, t.old.st_mode & 0777) == 0)
            return true;
    }
    ::fremovexattr(fd, access_acl);
    ::fchmod(fd, 0600);
    return false;
}

// --- reaching the disk --------------------------------------------------------------------------

// The data and what it takes to read it back; noted only once it is done.
bool flush(int fd)
{
    if (::fdatasync(fd) != 0)
        return false;
    test_hooks::event("flush");
    return true;
}

// The folder's own entries, so that a name just given survives a crash.
bool flush_folder(int folder)
{
    Descriptor entries(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return entries.fd >= 0 && ::fsync(entries.fd) == 0;
}

// --- rewriting in place -----------------------------------------------------------------------

// The old file opened for writing, if it is still the regular file that was looked at.
Descriptor open_old_for_rewrite(const Target& t)
{
    Descriptor at(::openat(t.folder, t.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (at.fd < 0 || ::fstat(at.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != t.old.st_dev ||
        now.st_ino != t.old.st_ino)
        return Descriptor();
    return Descriptor(posix::reopen(at.fd, t.folder, t.leaf.c_str(), O_WRONLY | O_CLOEXEC));
}

bool write_at_start(int fd, std::span<const std::uint8_t> bytes)
{
    off_t offset = 0;
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// The room past the old end, reserved without moving the end, so that a disk too full for the new
// bytes shows before any old byte changes, and a power cut meanwhile leaves the old file as it
// was. A file system that cannot reserve lets the write tell.
bool reserve(int fd, off_t old_size, off_t size)
{
    if (size <= old_size || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, old_size, size - old_size) == 0)
        return true;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
}

// Rewrites the old file with the new bytes, keeping all it is: owner, group, mode, ACLs, extended
// attributes, links. Stops are held back meanwhile, so that none lands between the first byte and
// the flush. `torn` says whether a failure came after old bytes were overwritten.
bool rewrite(const Target& t, std::span<const std::uint8_t> bytes, bool& torn)
{
    posix::StopsHeld held;
    torn = false;
    Descriptor fd = open_old_for_rewrite(t);
    off_t size = static_cast<off_t>(bytes.size());
    if (fd.fd < 0 || !reserve(fd.fd, t.old.st_size, size))
        return false;
    test_hooks::pause_point("in place");
    torn = true;
    // A shorter output's end is cut first: where that is refused, nothing has changed yet.
    if (size < t.old.st_size && ::ftruncate(fd.fd, size) != 0) {
        torn = false;
        return false;
    }
    // The end set again after the bytes: the old length was looked at before, and another writer
    // may have lengthened the file since.
    if (!write_at_start(fd.fd, bytes) || ::ftruncate(fd.fd, size) != 0 || !flush(fd.fd) || ::close(fd.release()) != 0)
        return false;
    torn = false;
    return true;
}

// The new bytes stand beside the old file under a temporary name, flushed with that name, while it
// is rewritten, so that no crash leaves the user without one whole copy. They are removed once the
// rewrite is done, and kept if it failed half-way. Where the copy cannot be named, or its name not
// flushed (a folder one may write but not read), the rewrite goes ahead as "wb" would, but for the
// input's own file, whose bytes a crash would then take with it.
bool rewrite_beside_copy(Output& copy, const Target& t, const Observed& seen, std::span<const std::uint8_t> bytes)
{
    bool named = name_temporarily(copy);
    bool flushed = named && flush_folder(copy.folder);
    if (flushed)
        test_hooks::event("copy flushed");
    else if (seen.only_copy)
        return false;
    // Held until the copy is known to stay or go: a stop meanwhile would remove it.
    posix::StopsHeld held;
    bool torn = false;
    if (rewrite(t, bytes, torn))
        return true;
    if (torn && named) {
        test_hooks::pause_point("torn");
        keep_temporary(copy);
    }
    return false;
}

// The new file written whole, and flushed where old bytes are about to go.
bool write_new_file(Output& out, const Observed& seen, std::span<const std::uint8_t> bytes, Status& status)
{
    return write_in_pieces(bytes, status, [&](auto piece) { return posix::write_all(out.file.fd, piece); }) &&
           (!flush_before_placing(seen) || flush(out.file.fd));
}

// Carries out the plan; what an attempt finds out (no room for a copy, a mount point) goes back
// into the observations, and the plan is asked again.
bool carry_out(Target& t, Output& out, Observed& seen, std::span<const std::uint8_t> bytes, Status& status)
{
    bool written = false;
    for (;;) {
        Plan plan = plan_output(seen);
        test_hooks::event(std::string("plan ") + std::string(plan_name(plan)));
        if (plan == Plan::refuse)
            return false;
        bool torn = false;
        if (plan == Plan::rewrite_without_copy) {
            out.file = Descriptor(); // an unnamed copy's room is given back first
            discard_temporary(out);
            return rewrite(t, bytes, torn);
        }
        if (!written && !write_new_file(out, seen, bytes, status)) {
            if (seen.at_name != AtName::writable_file || !no_room(errno))
                return false;
            seen.copy_fits = false;
            continue;
        }
        written = true;
        if (plan == Plan::rewrite_beside_copy)
            return rewrite_beside_copy(out, t, seen, bytes);
        if (put_in_place(out, t.leaf, seen.at_name != AtName::nothing))
            return true;
        if (seen.at_name != AtName::writable_file || errno != EBUSY)
            return false;
        seen.old = OldFile::mount_point;
    }
}

} // namespace

bool replace_file(const Folder& folder, const Name& name, std::span<const std::uint8_t> bytes,
                  const FileIdentity& input, Status& status)
{
    Target t{folder.fd.fd, posix::leaf_of(name.native), name.native};
    Observed seen;
    seen.at_name = look_at_name(t);
    if (seen.at_name == AtName::refused)
        return false;
    bool replacing_file = seen.at_name == AtName::writable_file;
    if (replacing_file) {
        seen.old = what_holds(t);
        seen.only_copy = t.old.st_dev == input.volume && t.old.st_ino == input.index;
        seen.fits_in_old = bytes.size() <= static_cast<std::uint64_t>(t.old.st_size);
    }
    // Created with the old file's mode, so that it is never more open than the file it becomes.
    Output out(t.folder);
    if (!create_output(out, replacing_file ? t.old.st_mode & 0777 : 0666)) {
        if (!no_new_file_here(errno))
            return false;
        seen.folder_takes_names = false;
    } else if (replacing_file) {
        seen.identity_in_full = take_identity(t, out.file.fd);
    }
    return carry_out(t, out, seen, bytes, status);
}

} // namespace platform
