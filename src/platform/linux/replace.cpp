// The Linux side of putting an output in place: by a rename where the new file can be given all
// that made the old one that file, else by rewriting the old file in place, as a rewrite would;
// in both cases the new bytes reach the disk before the old ones can go.
#include "platform/linux/files.h"
#include "platform/linux/output.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::Descriptor;

// What a rewrite would meet at the output's name. A symbolic link there is replaced itself,
// never followed: what it points to is left alone.
enum class Existing { none, file, link, refused };

Existing existing_output(int folder, const std::string& leaf, struct stat& st)
{
    if (leaf.empty())
        return Existing::refused;
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Existing::none : Existing::refused;
    if (S_ISLNK(st.st_mode))
        return Existing::link;
    if (!S_ISREG(st.st_mode))
        return Existing::refused;
    // A file the user may not write is not replaced, as a rewrite could not have touched it.
    if (::faccessat(folder, leaf.c_str(), W_OK, AT_EACCESS) != 0)
        return Existing::refused;
    return Existing::file;
}

// --- what made the old file that file ---------------------------------------------------------

// The old file reached through the folder's descriptor, so that no part of its path is looked up
// again; by the path given where there is no /proc.
std::string path_of_old(int folder, const std::string& leaf, const std::string& given)
{
    if (!posix::proc_fds_available() && given.size() < PATH_MAX)
        return given;
    return posix::proc_fd_path(folder) + "/" + leaf;
}

constexpr const char* access_acl = "system.posix_acl_access";

// Extended attributes, POSIX ACLs among them, go from the old file to the new one where the file
// system has them and the user may set them; their absence is no failure. Returns whether an
// access ACL was among them.
bool carry_attributes(const Descriptor& from, std::size_t listed, int to)
{
    std::string names(listed, '\0');
    ssize_t n = ::flistxattr(from.fd, names.data(), names.size());
    std::string value;
    bool acl = false;
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
        const char* attribute = names.c_str() + at;
        acl = acl || std::strcmp(attribute, access_acl) == 0;
        ssize_t size = ::fgetxattr(from.fd, attribute, nullptr, 0);
        if (size < 0)
            continue;
        value.resize(static_cast<std::size_t>(size));
        size = ::fgetxattr(from.fd, attribute, value.data(), value.size());
        if (size >= 0)
            ::fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(size), 0);
    }
    return acl;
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

// The new file takes on the old one's owner and group, extended attributes and mode; false when
// it cannot have the owner and group, and is then only the replacer's own copy (0600). The
// attributes are listed by path first: most files have none, and then the old file need not be
// opened at all, unless it is large and its cached pages are dropped on the way, so that the new
// file's pages can take their place.
bool take_identity(int folder, const std::string& leaf, const std::string& path, const struct stat& old, int fd)
{
    if (!give_owner(fd, old)) {
        ::fchmod(fd, 0600);
        return false;
    }
    constexpr off_t worth_dropping = 1 << 20;
    ssize_t listed = ::llistxattr(path_of_old(folder, leaf, path).c_str(), nullptr, 0);
    bool acl = false;
    if (listed > 0 || old.st_size >= worth_dropping) {
        Descriptor from(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (from.fd >= 0 && old.st_size >= worth_dropping)
            ::posix_fadvise(from.fd, 0, 0, POSIX_FADV_DONTNEED);
        if (from.fd >= 0 && listed > 0)
            acl = carry_attributes(from, static_cast<std::size_t>(listed), fd);
    }
    // A new file takes the folder's default ACL, which the old file may not have had.
    if (!acl)
        ::fremovexattr(fd, access_acl);
    struct stat now;
    if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (old.st_mode & 0777))
        ::fchmod(fd, old.st_mode & 0777);
    return true;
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
Descriptor open_old_for_rewrite(int folder, const std::string& leaf, const struct stat& old)
{
    Descriptor at(::openat(folder, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (at.fd < 0 || ::fstat(at.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != old.st_dev ||
        now.st_ino != old.st_ino)
        return Descriptor();
    return Descriptor(posix::reopen(at.fd, folder, leaf.c_str(), O_WRONLY | O_CLOEXEC));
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

// Rewrites the old file with the new bytes, keeping all it is: owner, group, mode, ACLs, extended
// attributes, links. The room for bytes beyond its old end is taken first, so that a disk too full
// for them shows before any old byte is overwritten. The caller holds back stops, so that none
// lands between the first byte and the flush. `torn` says whether a failure came after old bytes
// were overwritten.
bool rewrite(int folder, const std::string& leaf, const struct stat& old, std::span<const std::uint8_t> bytes,
             bool& torn)
{
    torn = false;
    Descriptor fd = open_old_for_rewrite(folder, leaf, old);
    if (fd.fd < 0)
        return false;
    off_t size = static_cast<off_t>(bytes.size());
    if (size > old.st_size) {
        int error = ::posix_fallocate(fd.fd, old.st_size, size - old.st_size);
        if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
            [[maybe_unused]] int ignored = ::ftruncate(fd.fd, old.st_size);
            return false;
        }
    }
    test_hooks::event("in place");
    torn = true;
    if (!write_at_start(fd.fd, bytes) || ::ftruncate(fd.fd, size) != 0 || !flush(fd.fd) || ::close(fd.release()) != 0)
        return false;
    torn = false;
    return true;
}

// The new bytes stand beside the old file under a temporary name, flushed with that name, while it
// is rewritten, so that no crash leaves the user without one whole copy. They are removed once the
// rewrite is done, and kept if it failed half-way. Where the copy cannot be named, or its name not
// flushed (a folder one may write but not read), the rewrite goes ahead as "wb" would.
bool rewrite_beside_copy(Output& copy, const std::string& leaf, const struct stat& old,
                         std::span<const std::uint8_t> bytes)
{
    bool named = name_temporarily(copy);
    if (named)
        flush_folder(copy.folder);
    // Held until the copy is known to stay or go: a stop meanwhile would remove it.
    posix::StopsHeld held;
    bool torn = false;
    if (rewrite(copy.folder, leaf, old, bytes, torn))
        return true;
    if (torn && named)
        keep_temporary(copy);
    return false;
}

} // namespace

bool replace_file(const Folder& folder, const Name& name, std::span<const std::uint8_t> bytes)
{
    std::string leaf = posix::leaf_of(name.native);
    int at = folder.fd.fd;
    struct stat old{};
    Existing existing = existing_output(at, leaf, old);
    if (existing == Existing::refused)
        return false;
    Output out(at);
    if (!create_output(out, existing == Existing::file ? old.st_mode & 0777 : 0666)) {
        // A folder that takes no new name still lets a writable output be rewritten, as "wb" would.
        if (existing != Existing::file || (errno != EACCES && errno != EPERM))
            return false;
        posix::StopsHeld held;
        bool torn = false;
        return rewrite(at, leaf, old, bytes, torn);
    }
    bool renamed_keeps_all = existing != Existing::file || take_identity(at, leaf, name.native, old, out.file.fd);
    if (!test_hooks::write_with_pause(bytes, [&](auto piece) { return posix::write_all(out.file.fd, piece); }))
        return false;
    // A new output's input is still there; a replaced one's old bytes are about to go.
    if (existing != Existing::none && !flush(out.file.fd))
        return false;
    if (!renamed_keeps_all)
        return rewrite_beside_copy(out, leaf, old, bytes);
    return put_in_place(out, leaf, existing != Existing::none);
}

} // namespace platform
