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
    long disk = 0;      // the folder's file system, as statfs names it
    bool numbers_kept = true;
    bool reserve = true;                  // room may be reserved in the old file for its rewrite
    std::optional<FileIdentity> left_at; // how zconv itself left the old file, where it changed its times
    struct stat old{};
    NewFile out;
    posix::Descriptor old_file; // the old file, opened for its rewrite
    std::optional<posix::StopsHeld> stops;

    Scene(int in_folder, std::string name, std::string path, std::string input_leaf, std::uint64_t bytes)
        : folder(in_folder), leaf(std::move(name)), given(std::move(path)), input(std::move(input_leaf)),
          size(bytes), out(in_folder, leaf)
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

// statfs's names for the file systems of other systems' disks, and FAT's largest file.
constexpr long fuse_magic = 0x65735546, msdos_magic = 0x4d44, exfat_magic = 0x2011BAB0, ntfs3_magic = 0x7366746e,
               overlay_magic = 0x794c7630, btrfs_magic = 0x9123683e;
constexpr std::uint64_t fat_largest_file = (std::uint64_t{1} << 32) - 1;

long disk_type(int folder)
{
    struct statfs disk;
    return ::fstatfs(folder, &disk) == 0 ? static_cast<long>(disk.f_type) : 0;
}

// File systems whose names may ignore case, each spelling of one file a number of its own where
// FUSE serves them (FAT, exFAT, NTFS).
bool may_ignore_case(long disk)
{
    return disk == fuse_magic || disk == msdos_magic || disk == exfat_magic || disk == ntfs3_magic;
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
    if (!may_ignore_case(scene.disk))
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
        seen.changed = !same_content(old, input, false);
    }
}

// The mount the folder lies on, as "major:minor".
std::string device_of(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::string();
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// Whether the file system tells how many names a file has. SFTP tells no link count, so sshfs, and
// GNOME's gvfs over it, show one for every file, whatever the server holds.
bool link_count_told(const Scene& scene)
{
    if (scene.disk != fuse_magic)
        return true;
    std::string type = figures::mount_type(posix::read_text("/proc/self/mountinfo"), device_of(scene.folder));
    return type != "fuse.sshfs" && type != "fuse.gvfsd-fuse";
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
    seen.names_go_back = seen.names_go_back && !(attributes & STATX_ATTR_APPEND);
    uid_t me = ::geteuid();
    seen.planted = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && scene.old.st_uid != me &&
                   scene.old.st_uid != folder.st_uid;
}

// FAT holds no file of 4 GiB or more. The kernel's vfat refuses a write past that (EFBIG); fusefat
// refuses it only after minutes of writing, and keeps an end set past it short without a word, so
// the limit is known before the first byte. Only an output that long asks, which is rare enough to
// read the mounts.
bool file_system_holds(int folder, long disk, std::uint64_t size)
{
    if (size <= fat_largest_file)
        return true;
    if (disk == msdos_magic)
        return false;
    std::string type = figures::mount_type(posix::read_text("/proc/self/mountinfo"), device_of(folder));
    return type != "fuse.fusefat" && type != "vfat" && type != "msdos";
}

} // namespace

namespace output {

// A symbolic link is replaced itself, never followed: what it points to is left alone.
Look look(Scene& scene, const FileIdentity& input)
{
    Look looked;
    Observed& seen = looked.seen;
    scene.disk = disk_type(scene.folder);
    // FUSE numbers a file anew once the kernel forgets it, overlayfs once it copies it up.
    scene.numbers_kept = scene.disk != fuse_magic && scene.disk != overlay_magic;
    seen.numbers_kept = scene.numbers_kept;
    seen.fits_file_system = file_system_holds(scene.folder, scene.disk, scene.size);
    seen.names_go_back = !keeps_names(scene.folder);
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
    seen.changed = seen.only_copy && !same_content(looked.old, input, true);
    look_at_spelling(scene, looked.old, input, seen);
    // A new file would not have the old one's other names.
    seen.identity_in_full = scene.old.st_nlink == 1 && link_count_told(scene);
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

// The mode a write leaves the old file, as the kernel leaves it: one by a user without the
// privilege to keep them clears its set-user-ID bit, and its set-group-ID bit where its group may
// run it; root's keeps both, and the sticky bit stays.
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

// A rewrite marks its file with a write lock on one byte no file reaches, which only zconv asks
// for, so that another run about to rewrite or replace the same file leaves it alone; other
// programs' locks on the file's bytes do not meet it. The lock belongs to the open file, not the
// process, and goes when it is closed.
constexpr off_t rewrite_mark = off_t{1} << 62;

struct flock mark_of(short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = rewrite_mark;
    lock.l_len = 1;
    return lock;
}

// Whether another run rewrites the file, or another program holds it for writing: a lock over its
// whole length for writing (fcntl), or an exclusive flock. A reader's lock of either kind is none;
// a shared flock is taken meanwhile, and held while the descriptor is open, so that a program that
// asks for an exclusive one waits. A file system without locks has none to hold.
bool written_by_another(int fd)
{
    struct flock probe = mark_of(F_RDLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return true;
    return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Marks the file as this run's to rewrite; false where another is writing it. Where a reader's
// lock over the whole file covers the mark too, the rewrite goes on unmarked, as "wb" would.
bool mark_as_rewritten(int fd)
{
    if (written_by_another(fd))
        return false;
    struct flock mark = mark_of(F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &mark) == 0 || !written_by_another(fd);
}

// Whether the new file is as long as what was written to it, for an output of 4 GiB or more: a FAT
// whose mount could not be told (no /proc) may keep it short without refusing a write. Smaller
// files are taken at the writes' word.
bool holds_all(const Scene& scene)
{
    struct stat st;
    return scene.size <= fat_largest_file ||
           (::fstat(scene.out.file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == scene.size);
}

// --- reaching the disk --------------------------------------------------------------------------

// The free space the user may still fill there; the most there is where nothing is known.
std::uint64_t free_space(int fd)
{
    struct statvfs disk;
    if (::fstatvfs(fd, &disk) != 0)
        return UINT64_MAX;
    return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

// What a failed write of `writing` bytes tells: a full disk wherever the free space left is less
// than that, whatever the file system answered (fusefat answers EPERM, or on Debian 13 EIO); a file
// longer than the file system or a limit lets one be (EFBIG); else nothing to learn from, whatever
// the error's name says (fusefat 0.1 refuses every write past 2 GiB with EPERM).
Found finding_of_write(int fd, int error, std::size_t writing)
{
    if (error == ENOSPC || error == EDQUOT || free_space(fd) < writing)
        return Found::no_room;
    return error == EFBIG ? Found::too_long : Found::failed;
}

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
    if (at.fd < 0 || ::fstat(at.fd, &now) != 0 || !S_ISREG(now.st_mode) ||
        (scene.numbers_kept && (now.st_dev != scene.old.st_dev || now.st_ino != scene.old.st_ino)))
        return Descriptor();
    return Descriptor(posix::reopen(at, now, scene.folder, scene.leaf.c_str(), O_WRONLY | O_CLOEXEC));
}

// How many of the file's bytes a cut to nothing gives back to the disk: the blocks it holds (a
// sparse file holds fewer than its length), less those another file shares (FIEMAP_EXTENT_SHARED:
// xfs and btrfs reflinks and snapshots) and those kept compressed (FIEMAP_EXTENT_ENCODED: btrfs,
// which counts them at their full length and does not tell what they take on the disk).
std::uint64_t given_back_by_cut(int fd, const struct stat& st)
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap) std::uint8_t buffer[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512, kept = 0;
    for (std::uint64_t from = 0;;) {
        std::memset(buffer, 0, sizeof buffer);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            return held > kept ? held - kept : 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & (FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_ENCODED))
                kept += extent.fe_length;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST)
                return held > kept ? held - kept : 0;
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

// Whether room may be reserved in the file without changing how it is kept: btrfs keeps a file it
// has reserved room in uncompressed from then on, so not where it compresses what is written.
bool reservation_keeps_the_file(const Scene& scene, int fd)
{
    long flags = 0;
    if (scene.disk != btrfs_magic)
        return true;
    if (flags_of(fd, flags) && (flags & FS_COMPR_FL))
        return false;
    return figures::mount_options(posix::read_text("/proc/self/mountinfo"), device_of(fd)).find("compress") ==
           std::string::npos;
}

// Before any old byte changes: the room the new bytes need beyond what the cut gives back is free,
// and the growth past the old end is asked of the file system itself, without moving the end (a
// quota near its limit refuses it though the disk has room). The free space is asked first: blocks
// a reservation that fell short took are given back, but only once the journal commits. Where the
// file system cannot reserve room, the free space decides alone.
Found reserve(Scene& scene, int fd, const struct stat& now, off_t size)
{
    auto new_bytes = static_cast<std::uint64_t>(size);
    std::uint64_t given_back = given_back_by_cut(fd, now);
    if (new_bytes > given_back && !room_for(fd, new_bytes - given_back))
        return Found::no_room;
    scene.reserve = reservation_keeps_the_file(scene, fd);
    if (size <= now.st_size || !scene.reserve)
        return Found::done;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, now.st_size, size - now.st_size) == 0)
        return Found::done;
    int error = errno;
    if (unsupported(error))
        return Found::done; // the free space sufficed
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, now.st_size, size - now.st_size);
    // The reservation and its hole punched back changed the file's times, not its bytes: a later
    // look at it expects them.
    struct stat after;
    if (::fstat(fd, &after) == 0)
        scene.left_at = posix::identity_of(after);
    // EFBIG: past the largest file the file system holds.
    return error == EFBIG ? Found::too_long : finding_of(error);
}

} // namespace

namespace output {

Found make_new_file(Scene& scene, const Observed& seen)
{
    // Created with the old file's mode, so that it is never more open than the file it becomes.
    return create_output(scene.out, seen.at_name == AtName::file ? scene.old.st_mode & 0777 : 0666, seen.names_go_back);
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
    return posix::write_all(scene.out.file.fd, piece) ? Found::done : finding_of_write(scene.out.file.fd, errno, piece.size());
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
        if (old.fd >= 0 && written_by_another(old.fd))
            return Found::changed;
    }
    Placing how = seen.at_name == AtName::nothing ? Placing::to_free_name
                  : seen.renames_over             ? Placing::over_old
                                                  : Placing::old_aside;
    Found found = put_in_place(scene.out, scene.leaf, how);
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
    if (::close(scene.out.file.release()) != 0)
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

// The rewrite holds the file's mark until it is done, so that another run about to rewrite or
// replace the same file, which may have read it half-written, leaves it alone.
Found open_for_rewrite(Scene& scene, const FileIdentity& expected, std::uint64_t size)
{
    struct stat now;
    scene.old_file = open_old_for_rewrite(scene, now);
    if (scene.old_file.fd < 0)
        return errno == ENOSPC || errno == EDQUOT ? Found::no_room : Found::failed;
    FileIdentity found = posix::identity_of(now);
    bool as_expected = same_content(found, expected, scene.numbers_kept) ||
                       (scene.left_at && same_content(found, *scene.left_at, scene.numbers_kept));
    if (!as_expected || !mark_as_rewritten(scene.old_file.fd))
        return Found::changed;
    // overlayfs has copied the file up for writing: it is the copy that is rewritten.
    if (::fstat(scene.old_file.fd, &now) != 0)
        return Found::failed;
    return reserve(scene, scene.old_file.fd, now, static_cast<off_t>(size));
}

// Linux leaves the copy its name, and the stops wait.
void copy_outlives_stops(Scene&, bool) {}

// Cut to nothing, as "wb" would: the old blocks are free again before the new ones are written,
// which a file system that writes anew what is overwritten (btrfs) needs, and no old tail or half
// block can outlive the cut. The room the new bytes need is then reserved at once, before their
// first byte, so that no other program can take what the cut gave back meanwhile. Should that
// reservation fall short, the rewrite goes on all the same: the free space sufficed a moment ago.
Found cut_for_rewrite(Scene& scene, std::uint64_t size)
{
    if (::ftruncate(scene.old_file.fd, 0) != 0)
        return Found::failed;
    if (scene.reserve && size > 0)
        ::fallocate(scene.old_file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    return Found::done;
}

Found rewrite_piece(Scene& scene, std::uint64_t offset, std::span<const std::uint8_t> piece)
{
    while (!piece.empty()) {
        ssize_t n = ::pwrite(scene.old_file.fd, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? finding_of_write(scene.old_file.fd, errno, piece.size()) : Found::failed;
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
        ::fchmod(copy.file.fd, mode_after_a_write(scene.old.st_mode));
    }
    std::string kept = copy.temporary;
    keep_temporary(copy);
    if (::renameat(scene.folder, kept.c_str(), scene.folder, scene.leaf.c_str()) != 0 &&
        (errno != EEXIST || swap_in(scene.folder, kept, scene.leaf) != Found::done))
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
