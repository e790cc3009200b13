"""Disks for outputs: filling one up or to a given free space, and how each file system a user meets
is made and mounted (ScratchCase.file_system mounts them)."""
import os

def fill_up(path, leave=0):
    """Writes a file until its disk has no room left but `leave` bytes."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        if leave:
            disk = os.statvfs(os.path.dirname(path))
            os.write(fd, b"\0" * (disk.f_bavail * disk.f_frsize - leave))
            return
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def renames_over(folder):
    """Whether the folder's file system renames a file over another (fusefat 0.3, Debian 13's,
    renames only to a free name: EEXIST)."""
    a, b = os.path.join(folder, b"probe-a"), os.path.join(folder, b"probe-b")
    for path in (a, b):
        with open(path, "wb"):
            pass
    try:
        os.rename(a, b)
        return True
    except FileExistsError:
        return False
    finally:
        for path in (a, b):
            if os.path.exists(path):
                os.remove(path)


# How each file system of ScratchCase.file_system is made and mounted, the smallest image this
# machine's mkfs takes (btrfs 109 MiB, xfs 300 MiB; sparse, so they cost what is written) or
# a small one. FAT and exFAT go through FUSE (fusefat, exfat-fuse), as a kernel without their
# modules mounts them; NTFS through ntfs-3g.
FILE_SYSTEMS = {
    "tmpfs": {"size": 32 << 20},
    "overlay": {"size": 32 << 20},
    # No blocks kept back for root, so that a full disk is full for root too.
    "ext4": {"package": "e2fsprogs", "size": 32 << 20, "mkfs": ["mkfs.ext4", "-q", "-F", "-m", "0"],
             "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "btrfs": {"package": "btrfs-progs", "size": 128 << 20, "mkfs": ["mkfs.btrfs", "-q", "-f"],
              "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "xfs": {"package": "xfsprogs", "size": 300 << 20, "mkfs": ["mkfs.xfs", "-q", "-f"],
            "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "vfat": {"package": "dosfstools", "size": 32 << 20, "mkfs": ["mkfs.vfat"],
             "mount": ["fusefat", "-o", "OPTIONS", "DEVICE"], "options": "rw+"},
    "exfat": {"package": "exfatprogs", "size": 32 << 20, "mkfs": ["mkfs.exfat"],
              "mount": ["mount.exfat-fuse", "-o", "OPTIONS", "DEVICE"]},
    "ntfs": {"package": "ntfs-3g", "size": 32 << 20, "mkfs": ["mkntfs", "-q", "-F", "-f"],
             "mount": ["ntfs-3g", "-o", "OPTIONS", "DEVICE"]},
}


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def sync_file_system(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
        _libc().syncfs(fd)  # btrfs counts freed and taken room once its transaction commits
    finally:
        os.close(fd)


def leave_free(folder, leave):
    """Fills the file system of `folder` with files named filler* until `leave` bytes stay free
    (within 64 KiB), as its statvfs counts them."""
    for i in range(20):
        sync_file_system(folder)
        free = free_bytes(folder)
        if free <= leave + (64 << 10):
            return free
        fd = os.open(os.path.join(folder, b"filler%d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.posix_fallocate(fd, 0, free - leave)
        except OSError:
            pass  # a file system that counts more than it gives: the next round measures again
        finally:
            os.close(fd)
    raise AssertionError("%s keeps %d bytes free, not %d" % (folder, free_bytes(folder), leave))


_libc_handle = []


def _libc():
    if not _libc_handle:
        import ctypes
        _libc_handle.append(ctypes.CDLL(None, use_errno=True))
    return _libc_handle[0]


def memory_available():
    """What the kernel says the machine can still give (MemAvailable), in bytes."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) << 10
    return 0
