"""Outputs on the file systems a user meets: each made and mounted for one case (btrfs, xfs, FAT and
exFAT through FUSE, NTFS through ntfs-3g, overlayfs, ext4, tmpfs). SharedRows holds what every one
of them must do alike, one file system a column; the classes after it hold what a file system of
its own asks of a replacement: copy-on-write room, names that ignore case, sticky and
append-only folders, hard links, inode flags, FAT's length limit, room for a longer output."""
import copy
import fcntl
import os
import random
import signal
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import harness
import test_replacement as replacement
from harness import RW, ScratchCase, Trace, compress_failed, compressed, console, leave_free, noise
from harness.rows import check_row, on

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


SSHD_CONFIG = """ListenAddress 127.0.0.1
Port {port}
HostKey {folder}/host
AuthorizedKeysFile {folder}/client.pub
PidFile {folder}/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OverSftp(FileSystemCase):
    """A folder of this machine's seen through sshfs, as a server's is: an SSH server of the case's
    own on the loopback, and sshfs mounting `under` at `over`."""

    def sshfs(self):
        for tool in ("sshd", "sshfs", "ssh-keygen"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                self.skipTest("%s is not installed (Debian's openssh-server, sshfs)" % tool)
        keys = tempfile.mkdtemp(prefix="zconv-ssh-")
        self.addCleanup(shutil.rmtree, keys, ignore_errors=True)
        for key in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, key)], check=True)
        port = free_port()
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(SSHD_CONFIG.format(port=port, folder=keys))
        os.makedirs("/run/sshd", exist_ok=True)  # its privilege separation folder
        server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.terminate(), server.wait()))
        under, over = self.path("under"), self.path("over")
        os.mkdir(under)
        os.mkdir(over)
        options = "IdentityFile=%s/client,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,port=%d" % (
            keys, port)
        for _ in range(50):  # until the server listens
            if subprocess.run(["sshfs", "root@127.0.0.1:" + os.fsdecode(under), over, "-o", options],
                              stderr=subprocess.DEVNULL).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", over], stderr=subprocess.DEVNULL)
                return under, over
            time.sleep(0.1)
        self.skipTest("sshfs did not mount the case's own server's folder")

    def test_a_file_of_two_names_on_the_server(self):
        # SFTP tells no link count: sshfs shows one for every file. A file of two names there must
        # not be renamed over, which would leave its other name the old bytes: it is rewritten.
        under, over = self.sshfs()
        put(under, "a.txt", TEXT)
        put(under, "a.enc", b"the old output")
        os.link(os.path.join(under, b"a.enc"), os.path.join(under, b"keep.enc"))
        self.assertEqual(os.stat(os.path.join(over, b"a.enc")).st_nlink, 1, "sshfs shows one name")
        self.assertEqual(harness.run(["a.txt"], over), (console(compressed(b"a.txt", b"a.enc")), 0))
        self.assertEqual((read(under, "a.enc"), read(under, "keep.enc")), (stream(TEXT), stream(TEXT)))
        self.assertEqual(os.stat(os.path.join(under, b"a.enc")).st_ino, os.stat(os.path.join(under, b"keep.enc")).st_ino)
        self.assertEqual(names(under), [b"a.enc", b"a.txt", b"keep.enc"])


def renamed_aside(row):
    """The row as Linux takes it where every rename over a file is refused."""
    plans = []
    for plan in on(row.plans, "linux"):
        plans += [plan, "plan rename aside"] if plan == "plan rename with identity" else [plan]
    aside = copy.copy(row)
    aside.plans = plans
    return aside


class SharedRows(FileSystemCase):
    """The same replacements on every file system: a new output, the user's own output renamed
    over, another user's output rewritten, a full disk, an input that is its own output, a stop
    while writing. A new file system is one more entry in COLUMNS. A new output and an input that
    is its own output are rows of test_replacement.ROWS, which both systems run in a scratch folder;
    here they run on each file system."""

    def each_column(self, row):
        for column, traits in COLUMNS.items():
            with self.subTest(column):
                row(column, traits)

    def each_column_runs(self, what):
        """The row of test_replacement.ROWS named `what`, in a folder of each file system. Where no
        rename goes over a file (fusefat 0.3), each rename over is learnt to be refused and the old
        file renamed aside."""
        row = next(row for row in replacement.ROWS if row.what == what)

        def run(column, traits):
            d = self.mounted(column)
            check_row(self, row if harness.renames_over(d) else renamed_aside(row), "linux", d)
        self.each_column(run)

    def test_a_new_output(self):
        self.each_column_runs("a new output")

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
            if traits["xattrs"]:  # where the file system lists them as set, the ACL in the middle
                os.setxattr(old, "user.after", b"")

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
                self.assertEqual((os.getxattr(old, "user.origin"), os.getxattr(old, "user.after")), (b"scanner", b""))
            self.assertEqual(acl_of(old), acl)
            self.assertEqual(contents(d), {b"a.txt": TEXT, b"a.enc": stream(TEXT)})
        self.each_column(row)

    def test_another_users_output_is_rewritten(self):
        # The main case is test_replacement.RenameOrRewrite; here it is a column of file systems,
        # each of which must keep owner, group and mode as the scratch folder's does.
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
        self.each_column_runs("an input that is its own output")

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
            copies = [n for n in os.listdir(shared) if harness.is_temporary(n)]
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


class RoomForARewrite(FileSystemCase):
    """A rewrite in place begins only where it can finish: the room the new bytes need beyond what
    the cut gives back (the blocks the old file holds, not its length; not what btrfs keeps
    compressed) is there before the cut, and reserved again at once after it, so that no other
    program takes it meanwhile."""

    def setUp(self):
        super().setUp()
        self.skip_under_a_memory_checker()

    def test_a_sparse_old_file_gives_back_only_the_blocks_it_holds(self):
        # a.enc is 20,000,000 bytes long and holds 64 KiB; with a second name it is rewritten in
        # place. 2 MiB free: no room for a copy of the 1.5 MB stream, but for the rewrite as "wb"
        # would, once its 64 KiB are given back.
        data = noise(1500 << 10)

        def lay_out(d):
            put(d, "a.txt", data)
            with open(os.path.join(d, b"a.enc"), "wb") as f:
                f.write(noise(64 << 10, seed=2))
                f.truncate(20000000)
            os.link(os.path.join(d, b"a.enc"), os.path.join(d, b"keep.enc"))

        d = self.mounted("ext4", lay_out)
        leave_free(d, 2 << 20)
        self.assertEqual(harness.run(["a.txt"], d), (console(compressed(b"a.txt", b"a.enc")), 0))
        self.assertEqual((read(d, "a.enc"), read(d, "keep.enc")), (stream(data), stream(data)))
        self.assertEqual(names(d), [b"a.enc", b"a.txt", b"keep.enc"])

    def test_btrfs_compressed_blocks_are_not_counted_as_given_back(self):
        # 30 MB of text, which btrfs keeps in a few MB, with a second name; the new stream is 12 MiB
        # that does not compress. With 8 MiB free the cut would give back too little: refused,
        # untouched. With 20 MiB free it is rewritten, as "wb" would.
        text, data = words(30 << 20), noise(12 << 20)
        for leave, written in ((8 << 20, False), (20 << 20, True)):
            with self.subTest(free=leave):
                def lay_out(d):
                    put(d, "a.txt", data)
                    put(d, "a.enc", text)
                    os.link(os.path.join(d, b"a.enc"), os.path.join(d, b"keep.enc"))

                d = self.mounted("btrfs", lay_out, size=192 << 20, options="compress-force=zstd")
                leave_free(d, leave)
                out = harness.run(["a.txt"], d)
                now = (read(d, "a.enc"), read(d, "keep.enc"))
                if written:
                    self.assertEqual((out, now), ((console(compressed(b"a.txt", b"a.enc")), 0), (stream(data),) * 2))
                else:
                    self.assertEqual(out, (console(compress_failed(b"a.txt", RW)), 0))
                    self.assertTrue(now == (text, text), "torn at %d bytes" % len(now[0]))
                self.assertEqual(names(d), [b"a.enc", b"a.txt", b"keep.enc"])

    def test_the_room_is_held_while_another_program_fills_the_disk(self):
        # Held once the old file is cut, another program fills the disk: the room the rewrite
        # needs was reserved before, and it finishes whole. Another user's output, rewritten
        # beside a copy.
        self.require_hooks()
        data = noise(3 << 20)

        def lay_out(d):
            shared = os.path.join(d, b"shared")
            os.mkdir(shared)
            put(shared, "x.txt", data, mode=0o644)
            put(shared, "x.enc", noise(1 << 20, seed=2), owner=(OWNER, SHARED_GROUP), mode=0o660)
            os.chown(shared, OWNER, SHARED_GROUP)
            os.chmod(shared, 0o2777)

        for column in ("ext4", "tmpfs", "xfs"):
            with self.subTest(column):
                d = self.mounted(column, lay_out)
                shared = os.path.join(d, b"shared")
                trace = Trace(self, pause_ms=3000)
                trace.env["ZCONV_TEST_PAUSE_AT"] = "cut"
                proc = harness.start(["x.txt"], shared, env=trace.env, preexec_fn=lambda: (
                    os.setgroups([SHARED_GROUP]), os.setgid(MEMBER), os.setuid(MEMBER)))
                self.assertTrue(trace.wait_for("cut", proc), trace.events())
                harness.fill_up(os.path.join(d, b"filler"))
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err), (console(compressed(b"x.txt", b"x.enc")), b""), trace.events())
                self.assertEqual(read_as((OWNER, OWNER, []), os.path.join(shared, b"x.enc")), stream(data))
                self.assertEqual(names(shared), [b"x.enc", b"x.txt"])

    def test_overlayfs_copies_the_old_file_up_before_its_rewrite(self):
        # A group member rewrites the owner's 5,000,000-byte output of the lower layer; opened for
        # writing, it is copied up whole, which takes room in the upper layer beside the copy of
        # the new bytes, and gives it a new number there.
        data = noise(2 << 20)

        def lay_out(d):
            put(d, "x.txt", data, mode=0o644)
            put(d, "x.enc", noise(5000000, seed=2), owner=(OWNER, SHARED_GROUP), mode=0o660)
            os.chown(d, OWNER, SHARED_GROUP)
            os.chmod(d, 0o2777)

        for upper in (6 << 20, 7500 << 10, 8 << 20):
            with self.subTest(upper=upper):
                d = self.mounted("overlayfs", lay_out, size=upper)
                self.assertEqual(harness.run(["x.txt"], d, user=GROUP_MEMBER), (console(compressed(b"x.txt", b"x.enc")), 0))
                st = os.stat(os.path.join(d, b"x.enc"))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (OWNER, SHARED_GROUP, 0o660))
                self.assertEqual(read_as((OWNER, OWNER, []), os.path.join(d, b"x.enc")), stream(data))
                self.assertEqual(names(d), [b"x.enc", b"x.txt"])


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

    def test_an_input_under_another_spelling_saved_by_another_program_meanwhile(self):
        # X.ENC is read whole; before zconv looks at X.enc, which is X.ENC itself, an editor saves
        # it in place. Its bytes are the editor's now, the only copy of them: left alone.
        self.require_hooks()
        for column in CASE_INSENSITIVE:
            with self.subTest(column):
                d = self.mounted(column, lambda d: put(d, "X.ENC", noise(64 << 10, seed=6)))
                trace = Trace(self, pause_ms=3000)
                trace.env["ZCONV_TEST_PAUSE_AT"] = "read"
                proc = harness.start(["X.ENC"], d, env=trace.env)
                self.assertTrue(trace.wait_for("read", proc), trace.events())
                with open(os.path.join(d, b"X.ENC"), "r+b") as f:
                    f.write(b"saved by an editor")
                    f.truncate()
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err), (console(compress_failed(b"X.ENC", RW)), b""), trace.events())
                self.assertEqual(read(d, "X.ENC"), b"saved by an editor")
                self.assertEqual(names(d), [b"X.ENC"])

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


class RenumberedFiles(FileSystemCase):
    """FUSE gives a file a new number once the kernel forgets it (exfat-fuse and fusefat: 2 becomes 3
    across a cache drop, as memory pressure does): there the old file is known by its size and
    times, not by a number it does not keep."""

    def test_the_old_file_forgotten_while_the_new_one_is_written(self):
        # Nearly full: the new file is found not to fit half-way through, and the old one is then
        # rewritten as "wb" would. The kernel forgot the old file meanwhile. (fusefat gives back a
        # cut file's room only once it is closed, so that there even "wb" finds no room.)
        self.require_hooks()
        data = noise(1 << 20)
        for column in ("exfat (exfat-fuse)",):
            with self.subTest(column):
                d = self.mounted(column, lambda d: (put(d, "a.txt", data), put(d, "a.enc", noise(1200 << 10, seed=2))))
                leave_free(d, 700 << 10)
                trace = Trace(self, pause_ms=3000)
                proc = harness.start(["a.txt"], d, env=trace.env)
                self.assertTrue(trace.wait_for("writing", proc), trace.events())
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("2")
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err), (console(compressed(b"a.txt", b"a.enc")), b""), trace.events())
                self.assertIn("plan rewrite without copy", trace.events())
                self.assertEqual(read(d, "a.enc"), stream(data))
                self.assertEqual(names(d), [b"a.enc", b"a.txt"])


class RenamedOnlyToAFreeName(FileSystemCase):
    """fusefat 0.3 (Debian 13) renames only to a free name and says a full disk is an I/O error. The
    fault shim answers so on ext4 (ZCONV_NO_RENAME_OVER, ZCONV_FULL_AS_EIO), and fusefat itself
    where it is that version: a plain file is replaced by way of the old one renamed aside, which
    tears nothing, and a full disk is still no room."""

    def setUp(self):
        super().setUp()
        if harness.MEMORY_CHECKED:
            self.skipTest("the shim counts zconv's own process, not a memory checker's")
        self.shim = os.environ.get("ZCONV_FAULT_SHIM")
        if not self.shim:
            self.skipTest("the fault shim was not built (ctest builds it)")
        self.env = dict(os.environ, ZCONV_NO_RENAME_OVER="1", ZCONV_FULL_AS_EIO="1")

    def run_as_fusefat(self, args, d, trace=None):
        env = dict(trace.env if trace else os.environ, ZCONV_NO_RENAME_OVER="1", ZCONV_FULL_AS_EIO="1")
        return harness.run(args, d, env=env, preload=self.shim)

    def wb_writes(self, column, lay_out, new):
        """Whether "wb" writes `new` over a.enc on a fresh file system laid out so, nearly full."""
        d = self.mounted(column, lay_out)
        leave_free(d, 199680)
        try:
            with open(os.path.join(d, b"a.enc"), "wb") as f:
                f.write(new)
            return True
        except OSError:
            return False

    def test_the_old_file_is_renamed_aside_then_removed(self):
        # The user's own output and an input that is its own output; on real FAT too.
        data = noise(64 << 10)
        lay_out = lambda d: (put(d, "a.txt", data), put(d, "a.enc", b"the old output"), put(d, "own.enc", data))
        for column in ("ext4", "fat (fusefat)"):
            with self.subTest(column):
                d = self.mounted(column, lay_out)
                trace = Trace(self)
                out = self.run_as_fusefat(["a.txt", "own.enc"], d, trace)
                self.assertEqual(out, (console(compressed(b"a.txt", b"a.enc"), compressed(b"own.enc", b"own.enc")), 0))
                self.assertEqual((read(d, "a.enc"), read(d, "own.enc")), (stream(data), stream(data)))
                self.assertEqual(names(d), [b"a.enc", b"a.txt", b"own.enc"])
                if harness.has_hooks():
                    plans = [e for e in trace.events() if e.startswith("plan ")]
                    self.assertEqual(plans, ["plan rename with identity", "plan rename aside"] * 2)

    def test_killed_between_the_two_renames(self):
        # Both files stay whole, each under a name of its own that says whose it is.
        self.require_hooks()
        data = noise(64 << 10)
        d = self.mounted("ext4", lambda d: (put(d, "a.txt", data), put(d, "a.enc", b"the old output")))
        trace = Trace(self, pause_ms=30000)
        trace.env.update(ZCONV_TEST_PAUSE_AT="aside", ZCONV_NO_RENAME_OVER="1", LD_PRELOAD=self.shim)
        proc = harness.start(["a.txt"], d, env=trace.env)
        self.assertTrue(trace.wait_for("aside", proc), trace.events())
        proc.kill()
        proc.communicate(timeout=60)
        left = {n: read(d, n) for n in names(d) if harness.is_temporary(n)}
        self.assertEqual(sorted(left.values()), sorted([b"the old output", stream(data)]))
        self.assertTrue(all(n.startswith(b".a.enc.zconv-") for n in left), left.keys())
        self.assertEqual(sorted(n for n in names(d) if not harness.is_temporary(n)), [b"a.txt"])

    def test_a_torn_rewrites_copy_takes_the_name_by_the_same_way(self):
        # Another user's output, rewritten beside a copy; its first rewritten piece fails.
        data = noise(64 << 10)

        def lay_out(d):
            put(d, "x.txt", data, mode=0o644)
            put(d, "x.enc", b"the old output", owner=(OWNER, SHARED_GROUP), mode=0o660)
            os.chown(d, OWNER, SHARED_GROUP)
            os.chmod(d, 0o2777)

        d = self.mounted("ext4", lay_out)
        count = os.path.join(self.dir, "count")
        for at in range(1, 40):  # until the call that fails is the rewrite's first write
            put(d, "x.enc", b"the old output", owner=(OWNER, SHARED_GROUP), mode=0o660)
            env = dict(self.env, ZCONV_FAIL_AT=str(at), ZCONV_FAIL_COUNT=count)
            out, _ = harness.run(["x.txt"], d, user=GROUP_MEMBER, env=env, preload=self.shim)
            with open(count) as f:
                if f.read().split()[1:] == ["pwrite"]:
                    break
        else:
            self.fail("no rewrite's write failed")
        self.assertEqual(out, console(compress_failed(b"x.txt", RW)))
        self.assertEqual(read(d, "x.enc"), stream(data), "the copy took the name")
        st = os.stat(os.path.join(d, b"x.enc"))
        self.assertEqual((st.st_gid, st.st_mode & 0o7777), (SHARED_GROUP, 0o660))
        self.assertEqual(names(d), [b"x.enc", b"x.txt"])

    def test_a_full_disk_said_as_an_io_error_is_no_room(self):
        # 199,680 bytes free, a 400,000-byte old output, a 300,101-byte stream: no room for a new
        # file beside it, which the failed write shows; rewritten as "wb" would. The only copy of an
        # input's data is left whole.
        data, precious = noise(300000), noise(400000, seed=3)
        lay_out = lambda d: (put(d, "a.txt", data), put(d, "a.enc", noise(400000, seed=2)), put(d, "own.enc", precious))
        for column in ("ext4", "fat (fusefat)"):
            with self.subTest(column):
                if column != "ext4" and not self.wb_writes(column, lay_out, stream(data)):
                    continue  # fusefat 0.1 gives back a cut file's room only once it is closed
                d = self.mounted(column, lay_out)
                leave_free(d, 199680)
                out = self.run_as_fusefat(["a.txt", "own.enc"], d)
                self.assertEqual(out, (console(compressed(b"a.txt", b"a.enc"), compress_failed(b"own.enc", RW)), 0))
                self.assertEqual((read(d, "a.enc"), read(d, "own.enc")), (stream(data), precious))
                self.assertEqual(names(d), [b"a.enc", b"a.txt", b"own.enc"])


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


class TeamFolder(FileSystemCase):
    """A sticky folder only a team may write (1770): nothing there is planted, since no one outside
    the team can put a file there; a colleague's output is rewritten as another user's anywhere."""

    def test_a_colleagues_output(self):
        def lay_out(d):
            put(d, "x.txt", TEXT, mode=0o644)
            put(d, "x.enc", b"a colleague's old output", owner=(OTHER, SHARED_GROUP), mode=0o660)
            os.chown(d, OWNER, SHARED_GROUP)
            os.chmod(d, 0o1770)

        d = self.mounted("ext4", lay_out)
        inode = os.stat(os.path.join(d, b"x.enc")).st_ino
        self.assertEqual(harness.run(["x.txt"], d, user=GROUP_MEMBER), (console(compressed(b"x.txt", b"x.enc")), 0))
        st = os.stat(os.path.join(d, b"x.enc"))
        self.assertEqual((st.st_ino, st.st_uid, st.st_gid, st.st_mode & 0o7777), (inode, OTHER, SHARED_GROUP, 0o660))
        self.assertEqual(read(d, "x.enc"), stream(TEXT))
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


    def test_an_append_only_folder_seen_through_fuse(self):
        # bindfs shows no flag: zconv finds that its names stay only once the first is refused
        # going again (a rename, a removal). That one stays, no one's but the user's; no later
        # output of the run leaves another, whether it is replaced first or made anew first.
        if not shutil.which("bindfs"):
            self.skipTest("bindfs is not installed")
        for first in ("b.txt", "a.txt"):
            with self.subTest(first=first):
                def lay_out(d):
                    log = os.path.join(d, b"log")
                    os.mkdir(log)
                    for name in ("a.txt", "b.txt", "c.txt", "d.txt"):
                        put(log, name, TEXT + name.encode())
                    put(log, "b.enc", b"an old output")
                    put(log, "d.enc", b"another old output")

                d = self.mounted("ext4", lay_out)
                subprocess.run(["chattr", "+a", os.path.join(d, b"log")], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-a", os.path.join(d, b"log")])
                fuse = os.path.join(d, b"over")
                os.mkdir(fuse)
                if subprocess.run(["bindfs", os.path.join(d, b"log"), fuse], stderr=subprocess.DEVNULL).returncode:
                    self.skipTest("this machine does not let a FUSE file system be mounted")
                self.addCleanup(subprocess.run, ["umount", fuse], stderr=subprocess.DEVNULL)
                order = [first] + [n for n in ("a.txt", "b.txt", "c.txt", "d.txt") if n != first]
                out = harness.run(order, fuse)
                self.assertEqual(out, (console(*[compressed(n.encode(), n[0].encode() + b".enc") for n in order]), 0))
                for n in "abcd":
                    self.assertEqual(read(fuse, n + ".enc"), stream(TEXT + n.encode() + b".txt"))
                left = [n for n in names(fuse) if harness.is_temporary(n)]
                self.assertEqual(len(left), 1, left)
                self.assertTrue(left[0].startswith(b"." + first[0].encode() + b".enc.zconv-"), left)
                st = os.stat(os.path.join(fuse, left[0]))
                if st.st_nlink == 1:  # a copy, not another name of the new output
                    self.assertEqual(st.st_mode & 0o777, 0o600)
                subprocess.run(["umount", fuse], check=True)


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


class FlagsThatCannotBeRead(FileSystemCase):

    def test_a_write_only_output(self):
        # Its owner may write it, not read it: its flags cannot be read, so a new file could not be
        # given them. It is rewritten in place, and keeps them.
        def lay_out(d):
            put(d, "a.txt", TEXT, owner=(OWNER, OWNER), mode=0o644)
            old = put(d, "a.enc", b"the old output", owner=(OWNER, OWNER))
            subprocess.run(["chattr", "+d", old], check=True)
            os.chmod(old, 0o200)
            os.chown(d, OWNER, OWNER)

        d = self.mounted("ext4", lay_out)
        inode = os.stat(os.path.join(d, b"a.enc")).st_ino
        self.assertEqual(harness.run(["a.txt"], d, user=OWNER), (console(compressed(b"a.txt", b"a.enc")), 0))
        self.assertEqual(inode_flags(os.path.join(d, b"a.enc")), "d")
        st = os.stat(os.path.join(d, b"a.enc"))
        self.assertEqual((st.st_ino, st.st_mode & 0o7777), (inode, 0o200))
        self.assertEqual(read(d, "a.enc"), stream(TEXT))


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
        if harness.memory_available() < (8 << 30):
            self.skipTest("expanding 4 GiB needs 8 GiB of memory free")

    def skip_without_room(self, out):
        # A memory control group may give less than the machine has free.
        if out[0] in (console(harness.expand_failed(b"big.enc", reason)) for reason in (harness.R4, harness.RX)):
            self.skipTest("zconv could not have the room to expand 4 GiB here")

    OTHER, OLD = noise(1 << 20, seed=10), b"the old output"

    def big_output_beside_others(self, content):
        """A FAT image of 6 GiB (sparse: it has room for any of these) with a stream that expands to
        `content` bytes, its old output, and another file."""
        big = stream_of_exactly(content)
        return self.mounted("fat (fusefat)", lambda d: (put(d, "big.enc", big), put(d, "other.bin", self.OTHER),
                                                        put(d, "big.dec", self.OLD)), size=6 << 30)

    def test_an_output_of_4_gib(self):
        # Expanded from about 170 MiB: within the 30 times its length that expanding takes. The
        # disk has room for it, so that only the length refuses it.
        other, old = self.OTHER, self.OLD
        d = self.big_output_beside_others(4 << 30)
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
        other, old = self.OTHER, self.OLD
        d = self.big_output_beside_others((2 << 30) + (4 << 20))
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
