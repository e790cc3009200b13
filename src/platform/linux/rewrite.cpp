// The Linux rewrite of an old output in place (output/acts.h): the old file opened as it was looked
// at, marked against other runs, the room it needs reckoned and reserved, cut, written, flushed; or,
// torn, its copy taking its place.
#include "platform/linux/proc_tables.h"
#include "platform/linux/scene.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Found;
using output::Scene;
using posix::Descriptor;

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

// The old file opened for writing, if it is still the regular file that was looked at (where the
// file system keeps numbers, the very one); `before` is how it stood before the open (overlayfs
// gives a file copied up for writing another number).
Descriptor open_old_for_rewrite(const Scene& scene, struct stat& before)
{
    Descriptor at(::openat(scene.folder, scene.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.fd < 0 || ::fstat(at.fd, &before) != 0 || !S_ISREG(before.st_mode) ||
        (scene.numbers_kept && (before.st_dev != scene.old.st_dev || before.st_ino != scene.old.st_ino)))
        return Descriptor();
    return Descriptor(posix::reopen(at, before, scene.folder, scene.leaf.c_str(), O_WRONLY | O_CLOEXEC));
}

// The bytes of the disk a file holds: its blocks (a sparse file holds fewer than its length). A FUSE
// file system that counts no blocks at all (fusefat 0.3) holds a file's length: FAT has no holes.
std::uint64_t bytes_held(const struct stat& st, long disk)
{
    if (st.st_blocks == 0 && st.st_size > 0 && disk == fuse_magic)
        return static_cast<std::uint64_t>(st.st_size);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// How many of the file's bytes a cut to nothing gives back to the disk: what it holds, less the
// blocks another file shares (FIEMAP_EXTENT_SHARED: xfs and btrfs reflinks and snapshots) and
// those kept compressed (FIEMAP_EXTENT_ENCODED: btrfs, which counts them at their full length and
// does not tell what they take on the disk).
std::uint64_t given_back_by_cut(int fd, const struct stat& st, long disk)
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap) std::uint8_t buffer[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    std::uint64_t held = bytes_held(st, disk), kept = 0;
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

// Whether room may be reserved in the file without changing how it is kept: btrfs keeps a file it
// has reserved room in uncompressed from then on, so not where it compresses what is written.
bool reservation_keeps_the_file(const Scene& scene, int fd)
{
    long flags = 0;
    if (scene.disk != btrfs_magic)
        return true;
    if (flags_of(fd, flags) && (flags & FS_COMPR_FL))
        return false;
    return proc_tables::mount_options(posix::read_text("/proc/self/mountinfo"), device_of(fd)).find("compress") ==
           std::string::npos;
}

} // namespace

// A reader's lock of either kind is none; a shared flock is taken meanwhile, and held while the
// descriptor is open, so that a program that asks for an exclusive one waits. A file system
// without locks has none to hold.
bool written_by_another(int fd)
{
    struct flock probe = mark_of(F_RDLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return true;
    return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

namespace output {

void hold_stops(Scene& scene, bool held)
{
    if (held)
        scene.stops.emplace();
    else
        scene.stops.reset();
}

Found open_for_rewrite(Scene& scene, FileIdentity& now)
{
    struct stat before;
    scene.old_file = open_old_for_rewrite(scene, before);
    if (scene.old_file.fd < 0)
        return errno == ENOSPC || errno == EDQUOT ? Found::no_room : Found::failed;
    now = posix::identity_of(before);
    // overlayfs has copied the file up for writing: it is the copy that is rewritten.
    return ::fstat(scene.old_file.fd, &scene.old) == 0 ? Found::done : Found::failed;
}

// Held until the rewrite is done. Where a reader's lock over the whole file covers the mark too,
// the rewrite goes on unmarked, as "wb" would.
Found mark_for_rewrite(Scene& scene)
{
    int fd = scene.old_file.fd;
    if (written_by_another(fd))
        return Found::being_written;
    struct flock mark = mark_of(F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &mark) == 0 || !written_by_another(fd) ? Found::done : Found::being_written;
}

// A disk that looks too full may only not have given back yet what was freed a moment ago (a copy
// just discarded): ext4 and btrfs lend freed blocks again once their journal or transaction
// commits, which is then asked for.
Room room_for_rewrite(Scene& scene, std::uint64_t size)
{
    int fd = scene.old_file.fd;
    std::uint64_t given_back = given_back_by_cut(fd, scene.old, scene.disk);
    Room room{size > given_back ? size - given_back : 0, free_space(fd)};
    if (room.free < room.needed && ::syncfs(fd) == 0)
        room.free = free_space(fd);
    return room;
}

// Asked of the file system itself, so that a quota near its limit refuses it though the disk has
// room.
Found reserve_growth(Scene& scene, std::uint64_t size, FileIdentity& left)
{
    int fd = scene.old_file.fd;
    auto old_size = static_cast<std::uint64_t>(scene.old.st_size);
    scene.reserve = reservation_keeps_the_file(scene, fd);
    if (!scene.reserve)
        return Found::cannot_reserve;
    if (size <= old_size)
        return Found::done;
    auto growth = static_cast<off_t>(size - old_size);
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, scene.old.st_size, growth) == 0)
        return Found::done;
    int error = errno;
    if (unsupported(error))
        return Found::cannot_reserve;
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, scene.old.st_size, growth);
    struct stat after;
    if (::fstat(fd, &after) == 0)
        left = posix::identity_of(after);
    return error == ENOSPC || error == EDQUOT ? Found::no_room : error == EFBIG ? Found::too_long : Found::failed;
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
    int fd = scene.old_file.fd;
    if (posix::pwrite_all(fd, piece, offset))
        return Found::done;
    return finding_of_write(fd, errno, piece.size());
}

Found finish_rewrite(Scene& scene, std::uint64_t)
{
    bool flushed = ::fdatasync(scene.old_file.fd) == 0;
    return ::close(scene.old_file.release()) == 0 && flushed ? Found::done : Found::not_written;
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

} // namespace platform
