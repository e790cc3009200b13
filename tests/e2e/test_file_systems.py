"""Outputs on the file systems a user meets: each made and mounted for one case (btrfs, xfs, FAT and
exFAT through FUSE, NTFS through ntfs-3g, overlayfs, ext4, tmpfs). SharedRows holds what every one
of them must do alike, one file system a column; the classes after it hold what a file system of
its own asks of a replacement: copy-on-write room, names that ignore case, sticky and
append-only folders, hard links, inode flags, FAT's length limit, room for a longer output."""
import fcntl
import os
import random
import signal
import struct
import subprocess
import time
import zlib

import harness
from harness import RW, ScratchCase, Trace, compress_failed, compressed, console, leave_free, noise

TEXT = b"Written beside its input, on a file system of its own.\n" * 300
OWNER, MEMBER, OTHER, SHARED_GROUP = 1001, 1002, 1003, 2000
GROUP_MEMBER = (MEMBER, MEMBER, [SHARED_GROUP])


def stream(data):
    return zlib.compress(data, 6)


def put(folder, name, data, owner=None, mode=None):
    path = os.path.join(folder, os.fsencode(name))
    with open(path, "wb") as f:
        f.write(data)
    if owner is not None:
        os.chown(path, *owner)
    if mode is not None:
        os.chmod(path, mode)
    return path


def read(folder, name):
    with open(os.path.join(folder, os.fsencode(name)), "rb") as f:
        return f.read()


def contents(folder):
    """Every name in the folder with its bytes (a large file by its size)."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        if st.st_size > 1 << 20:
            found[name] = ("size", st.st_size)
        else:
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


def names(folder):
    return sorted(n for n in os.listdir(folder) if not n.startswith(b"filler"))


def read_as(user, path):
    """What `user` (uid, gid, groups) reads at path; None when it may not."""
    done = subprocess.run(harness.as_user(user) + ["cat", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout if done.returncode == 0 else None


def acl_of(path):
    return subprocess.run(["getfacl", "-n", "-p", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def words(size, seed=5):
    """Text that compresses to about a third of its size."""
    rnd = random.Random(seed)
    vocabulary = [bytes(rnd.choices(b"abcdefghijklmnopqrstuvwxyz", k=rnd.randint(3, 9))) for _ in range(4000)]
    return b" ".join(rnd.choices(vocabulary, k=size // 5))[:size]


# The columns: each file system as a user mounts it, and what it holds of a file's identity.
# owners: owner, group and mode per file; inodes: a file keeps its inode number whatever name
# leads to it and whatever layer it sits in.
COLUMNS = {
    "ext4": dict(kind="ext4", owners=True, xattrs=True, acls=True, inodes=True),
    "tmpfs": dict(kind="tmpfs", owners=True, xattrs=True, acls=True, inodes=True),
    "btrfs": dict(kind="btrfs", owners=True, xattrs=True, acls=True, inodes=True),
    "xfs": dict(kind="xfs", owners=True, xattrs=True, acls=True, inodes=True),
    "fat (fusefat)": dict(kind="vfat", owners=False, xattrs=False, acls=False, inodes=False),
    "exfat (exfat-fuse)": dict(kind="exfat", owners=False, xattrs=False, acls=False, inodes=False),
    # Without "permissions" every file is root's with mode 0777, and chown and chmod do nothing.
    "ntfs (ntfs-3g)": dict(kind="ntfs", options="permissions", owners=True, xattrs=True, acls=False, inodes=True),
    # Files laid out in the lower layer, replaced through the merged folder; copied up to another
    # file system, so the inode number changes.
    "overlayfs": dict(kind="overlay", owners=True, xattrs=True, acls=True, inodes=False),
}


class FileSystemCase(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_linux("Linux file systems")
        self.require_root("mounting file systems and files of other users")
        self.mounts = 0

    def skip_under_a_memory_checker(self):
        # Inputs of many MiB: under a memory checker they take minutes and check no other code.
        if harness.MEMORY_CHECKED:
            self.skipTest("a memory checker's runtime comes first")

    def mounted(self, column, lay_out=None, size=None, options=None):
        """A fresh file system of the column's kind, with lay_out(folder) done in it."""
        self.mounts += 1
        traits = COLUMNS.get(column, {"kind": column})
        return self.file_system("fs%d" % self.mounts, traits["kind"], size=size,
                                options=options or traits.get("options"), lay_out=lay_out)


class SharedRows(FileSystemCase):
    """The same replacements on every file system: a new output, the user's own output renamed
    over, another user's output rewritten, a full disk, an input that is its own output, a stop
    while writing. A new file system is one more entry in COLUMNS."""

    def each_column(self, row):
        for column, traits in COLUMNS.items():
            with self.subTest(column):
                row(column, traits)

    def test_a_new_output(self):
        def row(column, traits):
            d = self.mounted(column, lambda d: put(d, "a.txt", TEXT))
            self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
            self.assertEqual(contents(d), {b"a.txt": TEXT, b"a.enc": stream(TEXT)})
        self.each_column(row)

    def test_the_users_own_output_is_renamed_over_keeping_what_the_file_system_holds(self):
        def lay_out(d, traits):
            put(d, "a.txt", TEXT, owner=(OWNER, OWNER) if traits["owners"] else None)
            old = put(d, "a.enc", b"the old output")
            if traits["owners"]:
                os.chown(d, OWNER, OWNER)
                os.chown(old, OWNER, SHARED_GROUP)
                os.chmod(old, 0o640)
            if traits["xattrs"]:
                os.setxattr(old, "user.origin", b"scanner")
            if traits["acls"]:
                subprocess.run(["setfacl", "-m", "u:%d:r" % harness.NOBODY, old], check=True)

        def row(column, traits):
            d = self.mounted(column, lambda d: lay_out(d, traits))
            old = os.path.join(d, b"a.enc")
            before = os.stat(old)
            acl = acl_of(old)
            user = (OWNER, OWNER, [SHARED_GROUP]) if traits["owners"] else None
            trace = Trace(self)
            self.assertEqual(harness.run(["a.txt"], d, user=user, env=trace.env),
                             (console(compressed(b"a.txt", b"a.enc")), 0))
            if harness.has_hooks():
                # A file system that keeps no attributes or flags has none a new file would lack
                # (fusefat on Debian 13 then refuses the rename itself: the file is rewritten).
                self.assertEqual([e for e in trace.events() if e.startswith("plan ")][:1], ["plan rename with identity"])
            after = os.stat(old)
            self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))
            if traits["xattrs"]:
                self.assertEqual(os.getxattr(old, "user.origin"), b"scanner")
            self.assertEqual(acl_of(old), acl)
            self.assertEqual(contents(d), {b"a.txt": TEXT, b"a.enc": stream(TEXT)})
        self.each_column(row)

    def test_another_users_output_is_rewritten(self):
        def lay_out(d):
            shared = os.path.join(d, b"shared")
            os.mkdir(shared)
            put(shared, "x.txt", TEXT, mode=0o644)
            put(shared, "x.enc", b"the old output", owner=(OWNER, SHARED_GROUP), mode=0o660)
            os.chown(shared, OWNER, SHARED_GROUP)
            os.chmod(shared, 0o2770)

        def row(column, traits):
            if not traits["owners"]:
                self.skipTest("%s keeps no owner per file" % column)
            d = self.mounted(column, lay_out)
            shared = os.path.join(d, b"shared")
            inode = os.stat(os.path.join(shared, b"x.enc")).st_ino
            out = harness.run(["shared/x.txt"], d, user=GROUP_MEMBER)
            self.assertEqual(out, (console(compressed(b"x.txt", b"x.enc")), 0))
            st = os.stat(os.path.join(shared, b"x.enc"))
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (OWNER, SHARED_GROUP, 0o660))
            if traits["inodes"]:
                self.assertEqual(st.st_ino, inode, "rewritten in place")
            self.assertEqual(names(shared), [b"x.enc", b"x.txt"], "no temporary is left")
            self.assertEqual(read_as((OWNER, OWNER, []), os.path.join(shared, b"x.enc")), stream(TEXT))
        self.each_column(row)

    def test_a_full_disk(self):
        # A new output and a replaced one that do not fit fail alone and leave no trace, a small one
        # still fits, and an input that is its own output keeps its bytes.
        big, only_copy = noise(100 << 10), noise(100 << 10, seed=2)

        def lay_out(d):
            for name, data in (("new.bin", big), ("old.bin", big), ("old.enc", b"previous output"),
                               ("small.txt", b"abc"), ("precious.enc", only_copy)):
                put(d, name, data)

        def row(column, traits):
            d = self.mounted(column, lay_out)
            leave_free(d, 48 << 10)
            before = contents(d)
            out = harness.run(["new.bin", "old.bin", "small.txt", "precious.enc"], d)
            self.assertEqual(out, (console(compress_failed(b"new.bin", RW), compress_failed(b"old.bin", RW),
                                           compressed(b"small.txt", b"small.enc"),
                                           compress_failed(b"precious.enc", RW)), 0))
            after = contents(d)
            self.assertEqual(after.pop(b"small.enc", None), harness.ABC_STREAM)
            self.assertEqual(after, before, "a failed output leaves no trace")
        self.each_column(row)

    def test_an_input_that_is_its_own_output(self):
        data = noise(64 << 10, seed=3)

        def row(column, traits):
            d = self.mounted(column, lambda d: put(d, "own.enc", data))
            self.assertEqual(harness.run(["own.enc"], d), (console(compressed(b"own.enc", b"own.enc")), 0))
            self.assertEqual(contents(d), {b"own.enc": stream(data)})
        self.each_column(row)

    def test_a_stop_while_writing(self):
        # Stopped half-way through a new output and through a replacing one: the folder is as it was.
        self.require_hooks()

        def lay_out(d):
            for name, data in (("new.txt", TEXT), ("old.txt", TEXT), ("old.enc", b"the old output")):
                put(d, name, data)

        def row(column, traits):
            d = self.mounted(column, lay_out)
            for name in ("new.txt", "old.txt"):
                before = contents(d)
                trace = Trace(self, pause_ms=30000)
                proc = harness.start([name], d, env=trace.env)
                self.assertTrue(trace.wait_for("writing", proc), trace.events())
                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (-signal.SIGTERM, b"", b""), name)
                self.assertEqual(contents(d), before, name)
        self.each_column(row)


class CopyOnWriteNearlyFull(FileSystemCase):
    """Overwriting in place takes new room where blocks are copied on write (btrfs, a reflinked
    file on XFS): a rewrite must not tear the output, nor the only copy of a file's data."""

    def setUp(self):
        super().setUp()
        self.skip_under_a_memory_checker()

    def test_btrfs_the_users_own_output_is_rewritten_as_wb_would(self):
        # 20 MiB replaced by a 10 MiB stream with 6,000 KiB free: the copy does not fit; "wb" cuts
        # to nothing (20 MiB given back) and writes the stream.
        data = noise(10 << 20)
        d = self.mounted("btrfs", lambda d: (put(d, "a.txt", data), put(d, "a.enc", noise(20 << 20, seed=2))),
                         size=192 << 20)
        leave_free(d, 6000 << 10)
        inode = os.stat(os.path.join(d, b"a.enc")).st_ino
        self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
        self.assertEqual(read(d, "a.enc"), stream(data))
        self.assertEqual(os.stat(os.path.join(d, b"a.enc")).st_ino, inode)
        self.assertEqual(names(d), [b"a.enc", b"a.txt"])

    def test_btrfs_a_group_members_run_over_the_only_copy_of_another_users_data(self):
        # x.enc is its own output, 20 MiB of another user's data, with 25 MiB free: a flushed copy
        # fits beside it, the rewrite in place then does not. Whatever happens, the data stays whole
        # somewhere its owner can read it.
        data = noise(20 << 20, seed=4)

        def lay_out(d):
            shared = os.path.join(d, b"shared")
            os.mkdir(shared)
            put(shared, "x.enc", data, owner=(OWNER, SHARED_GROUP), mode=0o660)
            os.chown(shared, OWNER, SHARED_GROUP)
            os.chmod(shared, 0o2770)

        d = self.mounted("btrfs", lay_out, size=192 << 20)
        shared = os.path.join(d, b"shared")
        leave_free(d, 25 << 20)
        trace = Trace(self)
        out, status = harness.run(["shared/x.enc"], d, user=GROUP_MEMBER, env=trace.env)
        owner = (OWNER, OWNER, [])
        now = read_as(owner, os.path.join(shared, b"x.enc"))
        if now == stream(data):
            self.assertEqual(out, console(compressed(b"x.enc", b"x.enc")))
        elif now == data:
            self.assertEqual(out, console(compress_failed(b"x.enc", RW)))
        else:
            copies = [n for n in os.listdir(shared) if n.startswith(b".zconv-")]
            readable = [n for n in copies if read_as(owner, os.path.join(shared, n)) == stream(data)]
            self.assertTrue(readable, "x.enc is torn (%s), and no whole copy of the data is one its owner can read: "
                            "%r, trace %s" % ("unreadable" if now is None else "%d bytes" % len(now),
                                              [(n, oct(os.stat(os.path.join(shared, n)).st_mode), os.stat(
                                                  os.path.join(shared, n)).st_uid) for n in copies], trace.events()))
            self.assertEqual(out, console(compress_failed(b"x.enc", RW)))
        st = os.stat(os.path.join(shared, b"x.enc"))
        self.assertEqual((st.st_gid, st.st_mode & 0o7777), (SHARED_GROUP, 0o660))

    def test_xfs_a_reflinked_output(self):
        # a.enc shares its blocks with keep.bak: overwriting them takes new room, which 6,000 KiB
        # do not give a 10 MiB stream. The old output stays whole, or the new one is whole.
        old, data = noise(20 << 20, seed=2), noise(10 << 20)

        def lay_out(d):
            put(d, "a.txt", data)
            put(d, "a.enc", old)
            subprocess.run(["cp", "--reflink=always", os.path.join(d, b"a.enc"), os.path.join(d, b"keep.bak")],
                           check=True)

        d = self.mounted("xfs", lay_out)
        leave_free(d, 6000 << 10)
        out, status = harness.run(["a.txt"], d)
        now = read(d, "a.enc")
        if now == stream(data):
            self.assertEqual(out, console(compressed(b"a.txt", b"a.enc")))
        else:
            self.assertEqual((out, len(now)), (console(compress_failed(b"a.txt", RW)), len(old)), "a torn output")
            self.assertEqual(now, old, "a torn output")
        self.assertEqual(read(d, "keep.bak"), old)
        self.assertEqual(names(d), [b"a.enc", b"a.txt", b"keep.bak"])


CASE_INSENSITIVE = ("fat (fusefat)", "exfat (exfat-fuse)")


class CaseInsensitiveNames(FileSystemCase):
    """FAT and exFAT (through FUSE) ignore case in names, and give each spelling of one file an
    inode number of its own: X.enc is X.ENC."""

    def test_an_input_that_is_its_own_output_under_another_spelling_on_a_nearly_full_stick(self):
        # No room for a copy beside the only copy of the data: refused, as under the same spelling.
        self.skip_under_a_memory_checker()
        data = words(8 << 20)
        for column in CASE_INSENSITIVE:
            with self.subTest(column):
                d = self.mounted(column, lambda d: put(d, "X.ENC", data))
                leave_free(d, 1 << 20)
                trace = Trace(self)
                out = harness.run(["X.ENC"], d, env=trace.env)
                events = trace.events()
                if "in place" in events:
                    self.assertIn("copy flushed", events[:events.index("in place")],
                                  "the only copy was cut with no copy beside it: %s" % events)
                self.assertEqual(out, (console(compress_failed(b"X.ENC", RW)), 0), events)
                self.assertEqual(names(d), [b"X.ENC"])
                self.assertEqual(read(d, "X.ENC"), data)

    def test_a_replaced_output_keeps_the_case_of_its_name(self):
        # B.txt gives B.enc, which is b.enc; X.ENC gives X.enc, which is itself. "wb" keeps each
        # name as it was.
        data = noise(64 << 10, seed=6)
        for column in CASE_INSENSITIVE:
            with self.subTest(column):
                d = self.mounted(column, lambda d: (put(d, "B.txt", TEXT), put(d, "b.enc", b"old"), put(d, "X.ENC", data)))
                out = harness.run(["B.txt", "X.ENC"], d)
                self.assertEqual(out, (console(compressed(b"B.txt", b"B.enc"), compressed(b"X.ENC", b"X.enc")), 0))
                self.assertEqual(names(d), [b"B.txt", b"X.ENC", b"b.enc"])
                # Read through the names the folder keeps, which zconv wrote through: another
                # spelling's size, which FUSE keeps for a second, may lag.
                self.assertEqual((read(d, "b.enc"), read(d, "X.ENC")), (stream(TEXT), stream(data)))


class StickyFolder(FileSystemCase):
    """A world-writable sticky folder (as /tmp): a file there owned by neither the user nor the
    folder's owner is not written, whatever fs.protected_regular says."""

    def test_a_file_another_user_planted(self):
        for column in ("ext4", "tmpfs"):
            for planter, written in ((OTHER, False), (OWNER, True), (0, True)):
                with self.subTest(column=column, owner=planter):
                    d = self.mounted(column)
                    os.chmod(d, 0o1777)
                    put(d, "x.txt", TEXT, owner=(OWNER, OWNER), mode=0o644)
                    put(d, "x.enc", b"planted", owner=(planter, planter), mode=0o666)
                    out = harness.run(["x.txt"], d, user=OWNER)
                    st = os.stat(os.path.join(d, b"x.enc"))
                    if written:
                        self.assertEqual(out, (console(compressed(b"x.txt", b"x.enc")), 0))
                        self.assertEqual(read(d, "x.enc"), stream(TEXT))
                    else:
                        self.assertEqual(out, (console(compress_failed(b"x.txt", RW)), 0),
                                         "uid %d can now read uid %d's text" % (planter, OWNER))
                        self.assertEqual(read(d, "x.enc"), b"planted")
                    self.assertEqual(st.st_uid, planter)
                    self.assertEqual(names(d), [b"x.enc", b"x.txt"])


class AppendOnlyFolder(FileSystemCase):
    """A folder under chattr +a (as log folders carry) takes new names and gives none back: its
    outputs are rewritten in place as "wb" would, and no temporary is ever linked there."""

    def test_outputs_in_an_append_only_folder(self):
        for column in ("ext4", "btrfs"):
            with self.subTest(column):
                def lay_out(d):
                    log = os.path.join(d, b"log")
                    os.mkdir(log)
                    put(log, "a.txt", TEXT)
                    put(log, "a.enc", b"the user's own old output", owner=(MEMBER, MEMBER), mode=0o644)
                    put(log, "b.txt", TEXT)
                    put(log, "b.enc", b"another user's old output", owner=(OWNER, SHARED_GROUP), mode=0o660)
                    os.chown(log, MEMBER, SHARED_GROUP)
                    os.chmod(log, 0o775)

                d = self.mounted(column, lay_out)
                log = os.path.join(d, b"log")
                subprocess.run(["chattr", "+a", log], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-a", log])
                inodes = [os.stat(os.path.join(log, n)).st_ino for n in (b"a.enc", b"b.enc")]
                out = harness.run(["log/a.txt", "log/b.txt"], d, user=GROUP_MEMBER)
                self.assertEqual(out, (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")), 0))
                self.assertEqual(names(log), [b"a.enc", b"a.txt", b"b.enc", b"b.txt"], "names no one can remove")
                self.assertEqual([os.stat(os.path.join(log, n)).st_ino for n in (b"a.enc", b"b.enc")], inodes)
                self.assertEqual((read(log, "a.enc"), read(log, "b.enc")), (stream(TEXT), stream(TEXT)))


class HardLinkedOutput(FileSystemCase):
    """An output with a second name is one file: a new file cannot carry that identity."""

    def test_both_names_get_the_new_bytes(self):
        for column in ("ext4", "tmpfs", "btrfs", "xfs", "ntfs (ntfs-3g)"):
            with self.subTest(column):
                def lay_out(d):
                    put(d, "a.txt", TEXT)
                    put(d, "a.enc", b"the old output")
                    os.link(os.path.join(d, b"a.enc"), os.path.join(d, b"keep.enc"))

                d = self.mounted(column, lay_out)
                self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
                self.assertEqual(os.stat(os.path.join(d, b"a.enc")).st_ino, os.stat(os.path.join(d, b"keep.enc")).st_ino,
                                 "the output was split from its other name")
                self.assertEqual((read(d, "a.enc"), read(d, "keep.enc")), (stream(TEXT), stream(TEXT)))


FS_IOC_GETFLAGS = 0x80086601
# chattr's letters and their bits: c compress, S synchronous, d no dump, A no atime, C no copy on write.
FLAG_BITS = {"c": 0x4, "S": 0x8, "d": 0x40, "A": 0x80, "C": 0x800000}


def inode_flags(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
    finally:
        os.close(fd)
    return "".join(letter for letter, bit in FLAG_BITS.items() if flags & bit)


class InodeFlags(FileSystemCase):
    """Flags an output carries (chattr) come back with it."""

    # column, output and the flags it carries (C is set while the file is empty).
    CASES = [("ext4", "a.enc", "SdA"), ("xfs", "a.enc", "SdA"), ("btrfs", "a.enc", "SdAC"), ("btrfs", "a.enc", "c")]

    def test_flags_are_kept(self):
        for column, name, flags in self.CASES:
            with self.subTest(column=column, flags=flags):
                def lay_out(d):
                    put(d, "a.txt", TEXT)
                    old = put(d, name, b"")
                    subprocess.run(["chattr", "+" + flags, old], check=True)
                    with open(old, "ab") as f:
                        f.write(b"the old output")

                d = self.mounted(column, lay_out)
                self.assertEqual(inode_flags(os.path.join(d, b"a.enc")), flags)
                self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
                self.assertEqual(read(d, "a.enc"), stream(TEXT))
                self.assertEqual(inode_flags(os.path.join(d, b"a.enc")), flags)


def memory_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) << 10
    return 0


def stream_of_exactly(size):
    """A stream that holds exactly `size` bytes of 60-byte runs, made in a moment: one flushed raw
    segment of 4 MiB of runs repeated, then the rest in a final block of its own."""
    rnd = random.Random(60)
    block = b"".join(bytes([rnd.randrange(256)]) * 60 for _ in range((4 << 20) // 60))
    count, rest = divmod(size, len(block))
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    segment = packer.compress(block) + packer.flush(zlib.Z_FULL_FLUSH)
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    last = packer.compress(block[:rest]) + packer.flush()
    adler = 1
    for _ in range(count):
        adler = zlib.adler32(block, adler)
    adler = zlib.adler32(block[:rest], adler)
    return b"\x78\x9c" + segment * count + last + adler.to_bytes(4, "big")


class FatLengthLimit(FileSystemCase):
    """FAT holds no file of 4 GiB or more, and fusefat refuses none at its first byte: Debian 13's
    (0.3) fails the write that passes 4 GiB - 1, after six minutes of writing, Debian 12's (0.1a)
    any write past 2 GiB, and a driver that wrapped the length would spoil the clusters of other
    files. An output that long is refused before its first byte, its old output and every other
    file whole; one of 4 GiB - 1 bytes is not refused for its length. Each case expands its
    output: about 12 s with Debian 12's fusefat, 25 s with 13's, which writes the input slower."""

    def setUp(self):
        super().setUp()
        self.skip_under_a_memory_checker()
        # zconv holds 4 GiB at its peak, beside the tests that run at the same time.
        if memory_available() < (8 << 30):
            self.skipTest("expanding 4 GiB needs 8 GiB of memory free")

    def skip_without_room(self, out):
        # A memory control group may give less than the machine has free.
        if out[0] in (console(harness.expand_failed(b"big.enc", reason)) for reason in (harness.R4, harness.RX)):
            self.skipTest("zconv could not have the room to expand 4 GiB here")

    def test_an_output_of_4_gib(self):
        # Expanded from about 170 MiB: within the 30 times its length that expanding takes. The
        # disk (a sparse image) has room for it, so that only the length refuses it.
        big = stream_of_exactly(4 << 30)
        other = noise(1 << 20, seed=10)
        old = b"the old output"

        def lay_out(d):
            put(d, "big.enc", big)
            put(d, "other.bin", other)
            put(d, "big.dec", old)
        d = self.mounted("fat (fusefat)", lay_out, size=6 << 30)
        trace = Trace(self)
        out = harness.run(["big.enc"], d, env=trace.env)
        self.skip_without_room(out)
        self.assertEqual(out, (console(harness.expand_failed(b"big.enc", RW)), 0))
        if harness.has_hooks():
            # Refused at its first plan, and nothing after it: no new file made, no byte written.
            events = trace.events()
            self.assertEqual([e for e in events if e.startswith("plan ")], ["plan refuse"], events)
            self.assertEqual(events[-1], "plan refuse", events)
        self.assertEqual(names(d), [b"big.dec", b"big.enc", b"other.bin"])
        self.assertEqual(read(d, "big.dec"), old)
        self.assertEqual(read(d, "other.bin"), other)

    def test_an_output_of_4_gib_less_a_byte_is_begun(self):
        # The largest file FAT holds is not refused for its length. Written whole it would take
        # minutes with Debian 13's fusefat, and Debian 12's refuses any file past 2 GiB: the run
        # is stopped once it is writing, which removes its new file.
        self.require_hooks()
        d = self.mounted("fat (fusefat)", lambda d: put(d, "big.enc", stream_of_exactly((4 << 30) - 1)), size=6 << 30)
        trace = Trace(self)
        proc = harness.start(["big.enc"], d, env=trace.env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while not any(e.startswith("plan ") for e in trace.events()) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        self.skip_without_room((out, proc.returncode))
        self.assertEqual([e for e in trace.events() if e.startswith("plan ")], ["plan new name"], (out, err))
        self.assertEqual((err, proc.returncode), (b"", -signal.SIGTERM))
        self.assertEqual(names(d), [b"big.enc"])

    def test_an_output_past_what_fusefat_holds_leaves_the_old_one_whole(self):
        # Debian 12's fusefat refuses every write past 2 GiB (EPERM), though FAT holds up to 4 GiB
        # - 1: an output between the two fails as "wb" would, and its old output stays whole.
        # Where fusefat holds more (Debian 13's, which would take minutes to write it), the case
        # does not apply. The probe, on a disk of its own (the clusters of a file whose write was
        # refused are not all given back), and the run write 2 GiB each: about 60 s.
        if self.holds_past_2_gib():
            self.skipTest("this fusefat holds files past 2 GiB")
        big = stream_of_exactly((2 << 30) + (4 << 20))
        other = noise(1 << 20, seed=10)
        old = b"the old output"

        def lay_out(d):
            put(d, "big.enc", big)
            put(d, "other.bin", other)
            put(d, "big.dec", old)
        d = self.mounted("fat (fusefat)", lay_out, size=6 << 30)
        trace = Trace(self)
        out = harness.run(["big.enc"], d, env=trace.env)
        self.skip_without_room(out)
        self.assertEqual(out, (console(harness.expand_failed(b"big.enc", RW)), 0))
        self.assertEqual(names(d), [b"big.dec", b"big.enc", b"other.bin"])
        self.assertEqual(read(d, "big.dec"), old, trace.events())
        self.assertEqual(read(d, "other.bin"), other)

    def holds_past_2_gib(self):
        """Whether this fusefat takes a byte past 2 GiB, asked on a disk of its own."""
        d = self.mounted("fat (fusefat)", size=3 << 30)
        probe = os.open(os.path.join(d, b"probe"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(probe, b"x", 2 << 30)
            return True
        except PermissionError:
            return False
        finally:
            os.close(probe)


class RoomForGrowth(FileSystemCase):
    """A longer output needs only the room its growth takes: old 6 MiB, new 7 MiB, 3 MiB free."""

    def test_a_longer_output_on_a_nearly_full_disk(self):
        self.skip_under_a_memory_checker()
        data = noise(7 << 20)
        for column in ("tmpfs", "ext4", "xfs", "btrfs"):
            with self.subTest(column):
                d = self.mounted(column, lambda d: (put(d, "a.txt", data), put(d, "a.enc", noise(6 << 20, seed=2))))
                leave_free(d, 3 << 20)
                self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
                self.assertEqual(read(d, "a.enc"), stream(data))
                self.assertEqual(names(d), [b"a.enc", b"a.txt"])


class NtfsAcls(FileSystemCase):
    """ntfs-3g mounted with "acl" keeps POSIX ACLs, but does not list them among a file's
    attributes: a new file renamed over the old one would come without."""

    def test_an_acl_is_kept(self):
        def lay_out(d):
            put(d, "a.txt", TEXT)
            old = put(d, "a.enc", b"the old output", mode=0o640)
            subprocess.run(["setfacl", "-m", "u:%d:r" % harness.NOBODY, old], check=True)

        d = self.mounted("ntfs", lay_out, options="acl")
        acl = acl_of(os.path.join(d, b"a.enc"))
        self.assertIn(b"user:%d:r--" % harness.NOBODY, acl)
        self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
        self.assertEqual(acl_of(os.path.join(d, b"a.enc")), acl)
        self.assertEqual(read(d, "a.enc"), stream(TEXT))
