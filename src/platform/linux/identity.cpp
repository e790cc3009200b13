// What made the old Linux file that file, given to the new one (output/acts.h): owner and group,
// extended attributes and ACLs, inode flags, and the mode a write would leave; or the new file made
// the user's own.
#include "platform/linux/scene.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Scene;
using posix::Descriptor;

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

// True when the new file has that mode; the kernel drops a set-group-ID bit a user may not give.
bool give_mode(int fd, const struct stat& old)
{
    mode_t wanted = mode_after_a_write(old.st_mode);
    struct stat now;
    if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) == wanted)
        return true;
    return ::fchmod(fd, wanted) == 0 && ::fstat(fd, &now) == 0 && (now.st_mode & 07777) == wanted;
}

// The inode flags a user sets with chattr that a new file would not have: no dump, no access
// times, synchronous, no copy-on-write, compressed or not, and the rest a rewrite keeps. Not those
// the file system sets itself (extents, inline data) or that only a new file's folder gives.
constexpr long carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                               FS_NOTAIL_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

// The old file's flags onto the new one, which is still empty (copy-on-write can be changed only
// then). True when the new file has them; a file system without flags has none to carry. The old
// file is opened for it without waiting (a lease answers at once) and without becoming anyone's
// terminal; its cached pages are dropped on the way where it is large, so that the new file's
// pages can take their place.
bool carry_flags(const Scene& scene, int to)
{
    Descriptor from(::openat(scene.folder, scene.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    long old_flags = 0, new_flags = 0;
    if (from.fd < 0 || !flags_of(from.fd, old_flags))
        return from.fd >= 0 && unsupported(errno);
    constexpr off_t worth_dropping = 1 << 20;
    if (scene.old.st_size >= worth_dropping)
        ::posix_fadvise(from.fd, 0, 0, POSIX_FADV_DONTNEED);
    if (!flags_of(to, new_flags))
        return (old_flags & carried_flags) == 0;
    long wanted = (new_flags & ~carried_flags) | (old_flags & carried_flags);
    if (wanted == new_flags)
        return true;
    int value = static_cast<int>(wanted);
    return ::ioctl(to, FS_IOC_SETFLAGS, &value) == 0 && flags_of(to, new_flags) &&
           (new_flags & carried_flags) == (old_flags & carried_flags);
}

} // namespace

std::string path_of_old(const Scene& scene)
{
    if (!posix::proc_fds_available() && scene.given.size() < PATH_MAX)
        return scene.given;
    return posix::proc_fd_path(scene.folder) + "/" + scene.leaf;
}

// A file system that keeps no attributes has none to carry. An ACL the old file lacks is taken off
// the new one, which has it from the folder's default ACL.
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
    // ntfs-3g keeps an ACL without listing it: it is asked for by name.
    if (!acl && read_attribute(old_path, access_acl, value))
        return ::fsetxattr(to, access_acl, value.data(), value.size(), 0) == 0;
    if (!acl && errno != ENODATA && errno != ENOTSUP)
        return false;
    return acl || ::fremovexattr(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Root may give the new file any owner; a user keeps their own and may give it a group they
// belong to.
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

// One by a user without the privilege to keep them clears the set-user-ID bit, and the
// set-group-ID bit where the group may run the file; root's keeps both, and the sticky bit stays.
mode_t mode_after_a_write(mode_t old)
{
    mode_t mode = old & 07777;
    if (::geteuid() != 0) {
        mode &= ~S_ISUID;
        if (mode & S_IXGRP)
            mode &= ~S_ISGID;
    }
    return mode;
}

bool flags_of(int fd, long& flags)
{
    int value = 0; // the kernel reads and writes an int, whatever the ioctl's name says
    if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0)
        return false;
    flags = static_cast<unsigned>(value);
    return true;
}

bool unsupported(int error)
{
    return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

namespace output {

bool give_identity(Scene& scene)
{
    int fd = scene.out.file.fd;
    return give_owner(fd, scene.old) && carry_attributes(path_of_old(scene), fd) && carry_flags(scene, fd) &&
           give_mode(fd, scene.old);
}

// No one else may open it, whatever the folder's default ACL says.
void make_private(Scene& scene)
{
    ::fremovexattr(scene.out.file.fd, access_acl);
    ::fchmod(scene.out.file.fd, 0600);
}

} // namespace output

} // namespace platform
