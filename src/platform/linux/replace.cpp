// The Linux acts of an output's life (output/acts.h): what stands at the output's name and around
// it, the new file given what made the old one that file, and the old file rewritten in place.
// output/life.cpp decides which act comes when.
#include "platform/linux/figures.h"
#include "platform/linux/files.h"
#include "platform/linux/output.h"
#include "platform/linux/posix.h"
#include "platform/output/acts.h"
#include "platform/output/life.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace output {

// The output's name in the input's folder, the old file found there, and the new file.
struct Scene {
    int folder;
    std::string leaf;  // as the folder spells it, once it was looked at
    std::string given; // the path as named, for a system without /proc
    std::string input; // the input's name in the same folder
    std::uint64_t size; // how many new bytes there are
    struct stat old{};
    NewFile out;
    posix::Descriptor old_file; // the old file, opened for its rewrite
    std::optional<posix::StopsHeld> stops;

    Scene(int in_folder, std::string name, std::string path, std::string input_leaf, std::uint64_t bytes)
        : folder(in_folder), leaf(std::move(name)), given(std::move(path)), input(std::move(input_leaf)),
          size(bytes), out(in_folder)
    {
    }
};

} // namespace output

namespace {

using output::Found;
using output::Scene;
using posix::Descriptor;

// --- what stands at the name ----------------------------------------------------------------

// One look at a name: what stat says, and the attributes statx adds (a file mounted there, a
// folder that only takes names). False, errno set, where nothing can be seen.
bool look_at(int folder, const char* leaf, int flags, struct stat& st, std::uint64_t& attributes)
{
    struct statx x{};
    if (::statx(folder, leaf, flags, STATX_BASIC_STATS, &x) != 0)
        return false;
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    attributes = x.stx_attributes & x.stx_attributes_mask;
    return true;
}

bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    return a.volume == b.volume && a.index == b.index;
}

bool same_state(const FileIdentity& a, const FileIdentity& b)
{
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// statfs's names for the file systems of other systems' disks, and FAT's largest file.
constexpr long fuse_magic = 0x65735546, msdos_magic = 0x4d44, exfat_magic = 0x2011BAB0, ntfs3_magic = 0x7366746e;
constexpr std::uint64_t fat_largest_file = (std::uint64_t{1} << 32) - 1;

// File systems whose names may ignore case, each spelling of one file a number of its own where
// FUSE serves them (FAT, exFAT, NTFS).
bool may_ignore_case(int folder)
{
    struct statfs disk;
    if (::fstatfs(folder, &disk) != 0)
        return false;
    long type = static_cast<long>(disk.f_type);
    return type == fuse_magic || type == msdos_magic || type == exfat_magic || type == ntfs3_magic;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The folder's own spelling of each name, as its listing shows it: the name itself where it is
// there, else the one entry it equals but for case; empty where there is none.
std::pair<std::string, std::string> spelled_as_stored(int folder, const std::string& a, const std::string& b)
{
    std::pair<std::string, std::string> stored;
    Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing.fd >= 0 ? ::fdopendir(listing.fd) : nullptr;
    if (!entries)
        return stored;
    listing.release(); // closedir closes it
    auto take = [](std::string& into, const std::string& name, const char* entry) {
        if (name == entry || (into.empty() && equal_ignoring_case(name, entry)))
            into = entry;
    };
    while (const dirent* entry = ::readdir(entries)) {
        take(stored.first, a, entry->d_name);
        take(stored.second, b, entry->d_name);
    }
    ::closedir(entries);
    return stored;
}

// Where the folder may ignore case, the output's name takes the spelling the folder keeps for it
// (as "wb" would keep it), and the input is the same file where both names lead to one entry,
// whatever numbers the two spellings show.
// The file is looked at again through that spelling: FUSE numbers each spelling apart, and later
// acts reach it through this one.
void look_at_spelling(Scene& scene, FileIdentity& old, const FileIdentity& input, Observed& seen)
{
    if (!may_ignore_case(scene.folder))
        return;
    auto [output, source] = spelled_as_stored(scene.folder, scene.leaf, scene.input);
    std::uint64_t attributes = 0;
    if (output.empty() || (output != scene.leaf && !look_at(scene.folder, output.c_str(), AT_SYMLINK_NOFOLLOW,
                                                             scene.old, attributes)))
        return;
    scene.leaf = output;
    old = posix::identity_of(scene.old);
    if (!seen.only_copy && output == source) {
        seen.only_copy = true;
        seen.changed = !same_state(old, input);
    }
}

// In a sticky folder that anyone may write (as /tmp), a file of neither the user nor the folder's
// owner may have been planted for the user to write into: it is not written, whatever the
// kernel's protected_regular says. A folder that only takes names (chattr +a) gives none back.
void look_at_folder(const Scene& scene, Observed& seen)
{
    struct stat folder;
    std::uint64_t attributes = 0;
    if (!look_at(scene.folder, "", AT_EMPTY_PATH, folder, attributes))
        return;
    seen.names_go_back = !(attributes & STATX_ATTR_APPEND);
    uid_t me = ::geteuid();
    seen.planted = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && scene.old.st_uid != me &&
                   scene.old.st_uid != folder.st_uid;
}

// FAT holds no file of 4 GiB or more. The kernel's vfat refuses a write past that (EFBIG), but
// fusefat wraps the length instead and spoils the clusters of other files, so the limit is known
// before the first byte. Only an output that long asks, which is rare enough to read the mounts.
bool file_system_holds(int folder, std::uint64_t size)
{
    struct statfs disk;
    struct stat st;
    if (size <= fat_largest_file)
        return true;
    if (::fstatfs(folder, &disk) == 0 && static_cast<long>(disk.f_type) == msdos_magic)
        return false;
    if (::fstat(folder, &st) != 0)
        return true;
    std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string type = figures::mount_type(posix::read_text("/proc/self/mountinfo"), device);
    return type != "fuse.fusefat" && type != "vfat" && type != "msdos";
}

} // namespace

namespace output {

// A symbolic link is replaced itself, never followed: what it points to is left alone.
Look look(Scene& scene, const FileIdentity& input)
{
    Look looked;
    Observed& seen = looked.seen;
    seen.fits_file_system = file_system_holds(scene.folder, scene.size);
    std::uint64_t attributes = 0;
    if (scene.leaf.empty() || !look_at(scene.folder, scene.leaf.c_str(), AT_SYMLINK_NOFOLLOW, scene.old, attributes)) {
        seen.at_name = !scene.leaf.empty() && errno == ENOENT ? AtName::nothing : AtName::other;
        return looked;
    }
    looked.old = posix::identity_of(scene.old);
    seen.at_name = S_ISLNK(scene.old.st_mode) ? AtName::link : S_ISREG(scene.old.st_mode) ? AtName::file : AtName::other;
    if (seen.at_name != AtName::file)
        return looked;
    seen.may_write = ::faccessat(scene.folder, scene.leaf.c_str(), W_OK, AT_EACCESS) == 0;
    // A file mounted at the name (as containers mount single files) cannot be renamed over.
    seen.old = attributes & STATX_ATTR_MOUNT_ROOT ? OldFile::pinned : OldFile::free;
    seen.only_copy = same_file(looked.old, input);
    seen.changed = seen.only_copy && !(looked.old == input);
    look_at_spelling(scene, looked.old, input, seen);
    // A new file would not have the old one's other names.
    seen.identity_in_full = scene.old.st_nlink == 1;
    look_at_folder(scene, seen);
    return looked;
}

} // namespace output

namespace {

// --- what made the old file that file ---------------------------------------------------------

// The old file reached through the folder's descriptor, so that no part of its path is looked up
// again; by the path given where there is no /proc.
std::string path_of_old(const Scene& scene)
{
    if (!posix::proc_fds_available() && scene.given.size() < PATH_MAX)
        return scene.given;
    return posix::proc_fd_path(scene.folder) + "/" + scene.leaf;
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
    // ntfs-3g keeps an ACL without listing it: it is asked for by name.
    if (!acl && read_attribute(old_path, access_acl, value))
        return ::fsetxattr(to, access_acl, value.data(), value.size(), 0) == 0;
    if (!acl && errno != ENODATA && errno != ENOTSUP)
        return false;
    // A new file takes the folder's default ACL, which the old file did not have.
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

bool give_mode(int fd, const struct stat& old)
{
    struct stat now;
    return (::fstat(fd, &now) == 0 && (now.st_mode & 07777) == (old.st_mode & 0777)) ||
           ::fchmod(fd, old.st_mode & 0777) == 0;
}

// The inode flags a user sets with chattr that a new file would not have: no dump, no access
// times, synchronous, no copy-on-write, compressed or not, and the rest a rewrite keeps. Not those
// the file system sets itself (extents, inline data) or that only a new file's folder gives.
constexpr long carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                               FS_NOTAIL_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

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

// The user's own copy: no one else may open it, whatever the folder's default ACL says.
void make_private(int fd)
{
    ::fremovexattr(fd, access_acl);
    ::fchmod(fd, 0600);
}

// Whether another run holds the file's lock for its rewrite; `how` is taken, and held while the
// descriptor is open. A file system without locks has none to hold.
bool being_rewritten(int fd, int how)
{
    return ::flock(fd, how | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whether the new file is as long as what was written to it, for an output of 4 GiB or more: a FAT
// whose mount could not be told (no /proc) wraps the length rather than refuse. Smaller files are
// taken at the writes' word.
bool holds_all(const Scene& scene)
{
    struct stat st;
    return scene.size <= fat_largest_file ||
           (::fstat(scene.out.file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == scene.size);
}

// --- reaching the disk --------------------------------------------------------------------------

// The folder's own entries, so that a name just given survives a crash.
bool flush_folder(int folder)
{
    Descriptor entries(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return entries.fd >= 0 && ::fsync(entries.fd) == 0;
}

// --- rewriting in place -----------------------------------------------------------------------

// The old file opened for writing, if it is still the regular file that was looked at; `now` is
// how it stands, seen before the open (overlayfs gives a file copied up for writing another
// number).
Descriptor open_old_for_rewrite(const Scene& scene, struct stat& now)
{
    Descriptor at(::openat(scene.folder, scene.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.fd < 0 || ::fstat(at.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != scene.old.st_dev ||
        now.st_ino != scene.old.st_ino)
        return Descriptor();
    return Descriptor(posix::reopen(at, now, scene.folder, scene.leaf.c_str(), O_WRONLY | O_CLOEXEC));
}

// The free space the user may still fill there; the most there is where nothing is known.
std::uint64_t free_space(int fd)
{
    struct statvfs disk;
    if (::fstatvfs(fd, &disk) != 0)
        return UINT64_MAX;
    return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

// How many of the file's bytes lie in blocks another file shares (FIEMAP_EXTENT_SHARED: xfs and
// btrfs reflinks and snapshots); none where the file system cannot say.
std::uint64_t shared_bytes(int fd)
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap) std::uint8_t buffer[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    std::uint64_t shared = 0;
    for (std::uint64_t from = 0;;) {
        std::memset(buffer, 0, sizeof buffer);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            return shared;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                shared += extent.fe_length;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST)
                return shared;
            from = extent.fe_logical + extent.fe_length;
        }
    }
}

// Whether `needed` bytes are free. A disk that looks too full may only not have given back yet
// what was freed a moment ago (a copy just discarded): ext4 and btrfs lend freed blocks again once
// their journal or transaction commits, which is then asked for.
bool room_for(int fd, std::uint64_t needed)
{
    return free_space(fd) >= needed || (::syncfs(fd) == 0 && free_space(fd) >= needed);
}

// The room past the old end, asked for without moving the end, so that a disk too full for the
// new bytes shows before any old byte changes. The free space is asked first: blocks a
// reservation that fell short took are given back, but only once the journal commits. Where the
// file system cannot reserve room, the free space decides alone.
Found reserve(int fd, off_t old_size, off_t size)
{
    // The cut gives back only blocks no other file shares (a reflinked copy, a snapshot).
    std::uint64_t kept = shared_bytes(fd);
    auto old_blocks = static_cast<std::uint64_t>(old_size);
    std::uint64_t given_back = old_blocks > kept ? old_blocks - kept : 0;
    auto new_bytes = static_cast<std::uint64_t>(size);
    if (new_bytes <= given_back)
        return Found::done;
    if (!room_for(fd, new_bytes - given_back))
        return Found::no_room;
    if (size <= old_size)
        return Found::done;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, old_size, size - old_size) == 0)
        return Found::done;
    int error = errno;
    if (unsupported(error))
        return Found::done; // the free space sufficed
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_size, size - old_size);
    // EFBIG: past the largest file the file system holds.
    return error == EFBIG ? Found::no_room : finding_of(error);
}

} // namespace

namespace output {

Found make_new_file(Scene& scene, const Observed& seen)
{
    // Created with the old file's mode, so that it is never more open than the file it becomes.
    return create_output(scene.out, seen.at_name == AtName::file ? scene.old.st_mode & 0777 : 0666);
}

bool give_identity(Scene& scene, const Observed& seen)
{
    int fd = scene.out.file.fd;
    if (seen.identity_in_full && give_owner(fd, scene.old) && carry_attributes(path_of_old(scene), fd) &&
        carry_flags(scene, fd) && give_mode(fd, scene.old))
        return true;
    make_private(fd);
    return false;
}

Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece)
{
    return posix::write_all(scene.out.file.fd, piece) ? Found::done : finding_of(errno);
}

Found flush_new_file(Scene& scene)
{
    return ::fdatasync(scene.out.file.fd) == 0 ? Found::done : Found::failed;
}

Found place_new_file(Scene& scene, const Observed& seen)
{
    if (!holds_all(scene))
        return Found::failed;
    // The input's own file, which another run is rewriting, holds what that run writes now.
    if (seen.only_copy) {
        Descriptor old(::openat(scene.folder, scene.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (old.fd >= 0 && being_rewritten(old.fd, LOCK_SH))
            return Found::changed;
    }
    Found found = put_in_place(scene.out, scene.leaf, seen.at_name != AtName::nothing);
    // A link that may not be renamed over (another's, in a sticky folder) stays: nothing else
    // stands in for its name.
    return found == Found::pinned && seen.at_name != AtName::file ? Found::no_new_name : found;
}

// Closed once named and flushed, so that a file system that tells of a failed write only at the
// close (NFS) has told it before the old file is touched; kept, it is opened again by its name.
Found name_copy(Scene& scene)
{
    if (!holds_all(scene))
        return Found::failed;
    Found named = name_temporarily(scene.out);
    if (named != Found::done)
        return named;
    // (Already closed where a rename over the old file was tried and refused.)
    if (scene.out.file.fd >= 0 && ::close(scene.out.file.release()) != 0)
        return Found::failed; // as a failed write
    return flush_folder(scene.folder) ? Found::done : Found::not_flushed;
}

void discard_new_file(Scene& scene)
{
    discard_output(scene.out);
}

void hold_stops(Scene& scene, bool held)
{
    if (held)
        scene.stops.emplace();
    else
        scene.stops.reset();
}

// The rewrite holds the file's lock until it is done, so that another run about to rewrite or
// replace the same file, which may have read it half-written, leaves it alone.
Found open_for_rewrite(Scene& scene, const FileIdentity& expected, std::uint64_t size)
{
    struct stat now;
    scene.old_file = open_old_for_rewrite(scene, now);
    if (scene.old_file.fd < 0)
        return Found::failed;
    if (!(posix::identity_of(now) == expected) || being_rewritten(scene.old_file.fd, LOCK_EX))
        return Found::changed;
    return reserve(scene.old_file.fd, now.st_size, static_cast<off_t>(size));
}

// Linux leaves the copy its name, and the stops wait.
void copy_outlives_stops(Scene&, bool) {}

// Cut to nothing, as "wb" would: the old blocks are free again before the new ones are written,
// which a file system that writes anew what is overwritten (btrfs) needs, and no old tail or half
// block can outlive the cut.
Found cut_for_rewrite(Scene& scene, std::uint64_t)
{
    return ::ftruncate(scene.old_file.fd, 0) == 0 ? Found::done : Found::failed;
}

Found rewrite_piece(Scene& scene, std::uint64_t offset, std::span<const std::uint8_t> piece)
{
    while (!piece.empty()) {
        ssize_t n = ::pwrite(scene.old_file.fd, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? finding_of(errno) : Found::failed;
        piece = piece.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return Found::done;
}

Found finish_rewrite(Scene& scene)
{
    bool flushed = ::fdatasync(scene.old_file.fd) == 0;
    return ::close(scene.old_file.release()) == 0 && flushed ? Found::done : Found::failed;
}

// The copy is given what of the old file the user may give (root all; a user the group and the
// mode), then renamed over the torn file; where that is refused, it stays beside it so.
Found keep_copy(Scene& scene)
{
    NewFile& copy = scene.out;
    if (copy.file.fd < 0)
        copy.file = Descriptor(::openat(scene.folder, copy.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.file.fd >= 0) {
        give_owner(copy.file.fd, scene.old);
        carry_attributes(path_of_old(scene), copy.file.fd);
        ::fchmod(copy.file.fd, scene.old.st_mode & 0777);
    }
    std::string kept = copy.temporary;
    keep_temporary(copy);
    if (::renameat(scene.folder, kept.c_str(), scene.folder, scene.leaf.c_str()) != 0)
        return Found::failed;
    flush_folder(scene.folder);
    return Found::done;
}

} // namespace output

bool replace_file(const Folder& folder, const Name& name, std::span<const std::uint8_t> bytes, const Source& input,
                  Status& status)
{
    output::Scene scene(folder.fd.fd, posix::leaf_of(name.native), name.native, posix::leaf_of(input.name.native),
                        bytes.size());
    return output::carry_out(scene, input.identity, bytes, status);
}

} // namespace platform
