"""What the disk, the permissions and the memory can do to a run: every file still gets its
line, no output is half-written, and nothing at an output path is damaged by a failure."""
import os
import random
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import zlib

import harness
from harness import (ABC_STREAM, NOBODY, R3, R4, RW, RX, ScratchCase, compress_failed, compressed,
                     console, expand_failed, expanded, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


def noise(n, seed=1):
    return random.Random(seed).randbytes(n)


class Permissions(ScratchCase):
    """Run as an ordinary user: root may write anything."""

    def test_an_unreadable_input(self):
        self.put("secret.txt", b"abc")
        os.chmod(self.path("secret.txt"), 0o000)
        self.put("open.txt", b"abc")
        self.expect_run(["secret.txt", "open.txt"],
                        [unreadable(b"secret.txt"), compressed(b"open.txt", b"open.enc")], user=NOBODY)
        self.assertFalse(os.path.exists(self.path("secret.enc")))

    def test_a_read_only_output_is_not_replaced(self):
        self.put("a.txt", TEXT)
        self.put("a.enc", b"keep me")
        os.chmod(self.path("a.enc"), 0o444)
        before = self.listing()
        self.expect_run(["a.txt"], [compress_failed(b"a.txt", RW)], user=NOBODY)
        self.assertEqual(self.listing(), before)

    def test_a_read_only_folder(self):
        self.put("ro/a.txt", TEXT)
        self.put("ro/own.enc", TEXT)  # an input at its own output path
        os.chmod(self.path("ro"), 0o555)
        before = self.listing()
        self.expect_run(["ro/a.txt", "ro/own.enc"],
                        [compress_failed(b"a.txt", RW), compress_failed(b"own.enc", RW)], user=NOBODY)
        self.assertEqual(self.listing(), before)

    def test_the_users_own_read_only_output_is_not_replaced(self):
        # Its owner could make it writable, but a rewrite would not: it stays.
        folder = self.path("mine")
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
        self.put("mine/a.txt", TEXT)
        self.put("mine/a.enc", b"keep me")
        os.chown(self.path("mine/a.enc"), NOBODY, NOBODY)
        os.chmod(self.path("mine/a.enc"), 0o444)
        before = self.listing()
        self.expect_run(["mine/a.txt"], [compress_failed(b"a.txt", RW)], user=NOBODY)
        self.assertEqual(self.listing(), before)

    def test_an_output_owned_by_another_user_keeps_its_mode(self):
        self.put("m.txt", b"abc")
        self.put("m.enc", b"old")
        os.chmod(self.path("m.enc"), 0o666)
        self.expect_run(["m.txt"], [compressed(b"m.txt", b"m.enc")], user=NOBODY)
        self.assertEqual(self.read("m.enc"), ABC_STREAM)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("m.enc")).st_mode), 0o666)


class FullDisk(ScratchCase):
    """A small file system of its own that the outputs do not fit."""

    def setUp(self):
        super().setUp()
        self.require_root("mounting a small file system")
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.disk],
                                 stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            self.skipTest("this machine does not let a tmpfs be mounted")
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def test_outputs_that_do_not_fit(self):
        big = noise(100 * 1024)
        self.put("disk/new.bin", big)            # a new output
        self.put("disk/old.bin", big)            # an existing output
        self.put("disk/old.enc", b"previous output")
        self.put("disk/small.txt", b"abc")       # still fits afterwards
        before = self.listing()
        self.expect_run(["disk/new.bin", "disk/old.bin", "disk/small.txt"],
                        [compress_failed(b"new.bin", RW), compress_failed(b"old.bin", RW),
                         compressed(b"small.txt", b"small.enc")])
        after = self.listing()
        self.assertEqual(after.pop(b"disk/small.enc"), ABC_STREAM)
        self.assertEqual(after, before, "a failed output must leave no trace")

    def test_a_full_disk_without_unnamed_files(self):
        # bindfs (FUSE) over the small disk: the temporary has a name, which a failed write takes
        # with it.
        if not shutil.which("bindfs"):
            self.skipTest("bindfs is not installed")
        fuse = tempfile.mkdtemp(prefix="zconv-fuse-")
        self.addCleanup(shutil.rmtree, fuse, ignore_errors=True)
        if subprocess.run(["bindfs", self.disk, fuse], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let a FUSE file system be mounted")
        self.addCleanup(subprocess.run, ["umount", fuse])
        big = noise(100 * 1024)
        self.put("disk/new.bin", big)
        self.put("disk/old.bin", big)
        self.put("disk/old.enc", b"previous output")
        before = self.listing()
        out, status = harness.run([os.path.join(fuse, "new.bin"), os.path.join(fuse, "old.bin")], self.dir)
        self.assertEqual((out, status), (console(compress_failed(b"new.bin", RW), compress_failed(b"old.bin", RW)), 0))
        self.assertEqual(self.listing(), before, "a failed output must leave no trace")

    def test_an_input_at_its_own_output_path_survives(self):
        only_copy = noise(100 * 1024, seed=2)
        self.put("disk/precious.enc", only_copy)
        self.put("disk/filler", noise(100 * 1024, seed=3))
        self.expect_run(["disk/precious.enc"], [compress_failed(b"precious.enc", RW)])
        self.assertEqual(self.read("disk/precious.enc"), only_copy)
        self.assertEqual(sorted(os.listdir(self.disk)), [b"filler", b"precious.enc"])


class NoProc(ScratchCase):
    """A chroot or a container may have no /proc: zconv reaches its files by their names then,
    and still converts, replaces and reports each."""

    def test_without_proc(self):
        self.require_linux("/proc")
        self.require_root("a mount namespace of its own")
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed (util-linux)")
        self.put("a.txt", TEXT)
        self.put("sub/b.txt", TEXT)
        self.put("sub/old.txt", TEXT)
        self.put("sub/old.enc", b"the old output")
        os.setxattr(self.path("sub/old.enc"), "user.origin", b"scanner")
        inner = "mount -t tmpfs none /proc && test ! -e /proc/self/fd && exec \"$@\""
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh"] + harness.command() +
                              ["a.txt", "sub/b.txt", os.path.join(self.dir, "sub/old.txt"), "gone.txt"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode and b"mount" in proc.stderr:
            self.skipTest("this machine lets no /proc be hidden: %r" % proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc"),
                                                              compressed(b"old.txt", b"old.enc"), unreadable(b"gone.txt")), b""))
        for name in ("a.enc", "sub/b.enc", "sub/old.enc"):
            self.assertEqual(zlib.decompress(self.read(name)), TEXT, name)
        self.assertEqual(os.getxattr(self.path("sub/old.enc"), "user.origin"), b"scanner")
        self.assertEqual(sorted(os.listdir(self.path("sub"))), [b"b.enc", b"b.txt", b"old.enc", b"old.txt"])


class FileSizeLimit(ScratchCase):

    def test_a_file_size_limit_fails_that_output_alone(self):
        # ulimit -f, or a quota set as one: the output past it fails like one on a full disk, and
        # the run goes on.
        self.require_linux("ulimit -f")
        self.put("big.bin", noise(200 * 1024))
        self.put("small.txt", b"abc")
        before = self.listing()
        out, status = self.zconv("big.bin", "small.txt", file_size_limit=64 * 1024)
        self.assertEqual((out, status), (console(compress_failed(b"big.bin", RW), compressed(b"small.txt", b"small.enc")), 0))
        after = self.listing()
        self.assertEqual(after.pop(b"small.enc"), ABC_STREAM)
        self.assertEqual(after, before, "a failed output must leave no trace")


class SpecialFiles(ScratchCase):

    def test_only_regular_files_are_read(self):
        self.require_linux("FIFOs and /dev")
        os.mkfifo(self.path("fifo"))   # opening it for reading would wait for a writer
        os.symlink("nowhere", self.path("dangling"))
        self.put("real.txt", b"abc")
        os.symlink("real.txt", self.path("link.txt"))
        self.expect_run(["fifo", "dangling", "/dev/null", "link.txt"],
                        [unreadable(b"fifo"), unreadable(b"dangling"), unreadable(b"null"),
                         compressed(b"link.txt", b"link.enc")])
        self.assertEqual(self.read("link.enc"), ABC_STREAM)

    def test_a_fifo_is_never_opened(self):
        # A writer waiting at a FIFO goes on the moment anything opens it for reading, as a device
        # may act on an open: zconv looks at what a name is before it opens it.
        self.require_linux("FIFOs")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        opened = threading.Event()

        def writer():
            os.close(os.open(fifo, os.O_WRONLY))
            opened.set()

        waiting = threading.Thread(target=writer, daemon=True)
        waiting.start()
        self.expect_run(["fifo"], [unreadable(b"fifo")])
        time.sleep(0.2)
        self.assertFalse(opened.is_set(), "zconv opened the FIFO")
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
        waiting.join(5)

    def test_a_node_at_the_output_path_is_left_as_it_is(self):
        # A rewrite could only have written into it: nothing is written, the node stays.
        self.require_linux("FIFOs, sockets and device nodes")
        os.mkfifo(self.path("fifo.enc"))
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(self.dir, "socket.enc"))
        nodes = ["fifo", "socket"]
        if harness.as_root():
            os.mknod(self.path("device.enc"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # like /dev/null
            nodes.append("device")
        for node in nodes:
            self.put(node + ".txt", TEXT)
        kinds = {node: os.lstat(self.path(node + ".enc")) for node in nodes}
        before = self.listing()
        self.expect_run([node + ".txt" for node in nodes],
                        [compress_failed(node.encode() + b".txt", RW) for node in nodes])
        self.assertEqual(self.listing(), before)
        for node, was in kinds.items():
            now = os.lstat(self.path(node + ".enc"))
            self.assertEqual((now.st_ino, now.st_mode, now.st_rdev), (was.st_ino, was.st_mode, was.st_rdev), node)

    def test_a_file_shorter_than_its_length(self):
        # Kernel files claim a length they do not deliver, or no length at all.
        self.require_linux("kernel files")
        sysfs = "/sys/kernel/mm/transparent_hugepage/enabled"
        if not os.path.exists(sysfs) or os.stat(sysfs).st_size <= len(open(sysfs, "rb").read()):
            self.skipTest("no sysfs file that reads short here")
        self.expect_run([sysfs, "/proc/self/status"], [unreadable(b"enabled"), unreadable(b"status")])
        self.assertEqual(self.listing(), {})

    def test_a_symlink_at_the_output_path_is_replaced_not_followed(self):
        # Under wine too: wine shows a Unix symlink as the file it points to, but the final path
        # of the file opened by that name ends in another name.
        self.put("a.txt", b"abc")
        self.put("target", b"untouched")
        os.chmod(self.path("target"), 0o600)
        os.symlink("target", self.path("a.enc"))
        self.expect_run(["a.txt"], [compressed(b"a.txt", b"a.enc")])
        self.assertFalse(os.path.islink(self.path("a.enc")))
        self.assertEqual(self.read("a.enc"), ABC_STREAM)
        self.assertEqual(self.read("target"), b"untouched")
        if not harness.WINE:
            # A new file, with a new file's mode: neither the link's 0777 nor the target's mode.
            umask = os.umask(0)
            os.umask(umask)
            self.assertEqual(os.lstat(self.path("a.enc")).st_mode & 0o7777, 0o666 & ~umask)


def stream_of_noise(data):
    """A stream as long as what it holds, made fast: level 1 with the default level's header,
    which expands the same (the header's level is only a note)."""
    return b"\x78\x9c" + zlib.compress(data, 1)[2:]


def stream_of_runs(content):
    """A stream of about content / 25 bytes that holds `content` bytes of 60-byte runs, inside the
    30x limit. After a full flush deflate starts afresh, so one flushed segment serves every repeat."""
    rnd = random.Random(60)
    block = b"".join(bytes([rnd.randrange(256)]) * 60 for _ in range((4 << 20) // 60))
    c = zlib.compressobj(6)
    head = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    segment = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    count = content // len(block) + 1
    adler = zlib.adler32(block)
    for _ in range(count - 1):
        adler = zlib.adler32(block, adler)
    return head + segment * (count - 1) + b"\x03\x00" + adler.to_bytes(4, "big")


def memory_group(limit):
    """A memory control group of the test's own under the process's, holding at most `limit`
    bytes, as (folder, procs file); None where this machine lets none be made."""
    groups = [line.rstrip("\n").split(":", 2) for line in open("/proc/self/cgroup")]
    version1 = [path for _, controllers, path in groups if "memory" in controllers.split(",")]
    if version1:
        parent, limit_file = "/sys/fs/cgroup/memory" + version1[0], "memory.limit_in_bytes"
    else:
        version2 = [path for number, controllers, path in groups if number == "0" and not controllers]
        if not version2:
            return None
        parent, limit_file = "/sys/fs/cgroup" + version2[0], "memory.max"
    folder = os.path.join(parent, "zconv-test-%d" % os.getpid())
    try:
        os.mkdir(folder)
    except OSError:
        return None
    try:
        with open(os.path.join(folder, limit_file), "w") as f:
            f.write(str(limit))
    except OSError:
        os.rmdir(folder)
        return None
    return folder


class Memory(ScratchCase):
    """Images and rooms larger than the process may have: what cannot be had is "out of memory"
    for that file, the next file goes on, and the process is never killed for it."""

    LIMIT = 256 << 20

    def setUp(self):
        super().setUp()
        self.require_linux("limits of Linux processes; wine itself needs the address space whole")
        if harness.MEMORY_CHECKED:
            self.skipTest("memory checkers take more memory than the limits leave")

    def sparse(self, name, size, head=b""):
        with open(self.path(name), "wb") as f:
            f.write(head)
            f.truncate(size)

    def test_what_cannot_be_held_is_reported(self):
        self.sparse("huge.bin", 400 << 20)                  # the image itself
        self.sparse("huge.enc", 400 << 20, b"\x78\x9c")     # likewise, as a stream
        self.sparse("room.bin", 150 << 20)                  # the image, but not its room too
        self.sparse("room.enc", 20 << 20, b"\x78\x9c")      # its room is cut, and it is no stream
        self.put("small.txt", b"abc")
        before = self.listing()
        out, status = self.zconv("huge.bin", "huge.enc", "room.bin", "room.enc", "small.txt",
                                 memory_limit=self.LIMIT)
        self.assertEqual(out, console(compress_failed(b"huge.bin", R4), expand_failed(b"huge.enc", R4),
                                      compress_failed(b"room.bin", RX), expand_failed(b"room.enc", R3),
                                      compressed(b"small.txt", b"small.enc")))
        self.assertEqual(status, 0)
        after = self.listing()
        self.assertEqual(after.pop(b"small.enc"), ABC_STREAM)
        self.assertEqual(after, before)

    def lay_out_rooms(self):
        """A stream whose 30x room is beyond the limit but whose content fits, and one whose
        content does not fit."""
        data = noise(40 << 20, seed=4)
        self.put("noise.enc", stream_of_noise(data))
        self.put("runs.enc", stream_of_runs(self.LIMIT + (64 << 20)))
        self.put("small.txt", b"abc")
        return data

    def expect_rooms_cut(self, out, status, data):
        self.assertEqual(status, 0, "the run must not be killed")
        self.assertEqual(out, console(expanded(b"noise.enc", b"noise.dec"), expand_failed(b"runs.enc", R4),
                                      compressed(b"small.txt", b"small.enc")))
        self.assertEqual(self.read("noise.dec"), data)
        self.assertFalse(os.path.exists(self.path("runs.dec")))

    def test_each_file_gives_its_blocks_back(self):
        # Six files of 40 MiB, each needing its image and its room (80 MiB), 480 MiB in all,
        # under a limit of 256: each file's blocks must be gone before the next file's come.
        names = ["m%d.bin" % i for i in range(6)]
        for i, name in enumerate(names):
            self.put(name, noise(40 << 20, seed=10 + i))
        out, status = self.zconv(*names, memory_limit=self.LIMIT)
        self.assertEqual((out, status), (console(*[compressed(n.encode(), n[:-4].encode() + b".enc") for n in names]), 0))

    def test_rooms_larger_than_the_address_space_limit(self):
        data = self.lay_out_rooms()
        out, status = self.zconv("noise.enc", "runs.enc", "small.txt", memory_limit=self.LIMIT)
        self.expect_rooms_cut(out, status, data)

    def test_in_a_memory_control_group(self):
        # A container's limit: the machine has memory to spare, the group does not. Without the
        # group's figures the image of huge.img would be read into memory the group cannot give,
        # and the kernel would kill the run.
        self.require_root("making a memory control group")
        group = memory_group(self.LIMIT)
        if group is None:
            self.skipTest("this machine lets no memory control group be made")
        self.addCleanup(lambda: subprocess.run(["rmdir", group], stderr=subprocess.DEVNULL))
        self.sparse("huge.img", 2 << 30)
        data = self.lay_out_rooms()

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        proc = subprocess.run(harness.command() + ["huge.img", "noise.enc", "runs.enc", "small.txt"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=join_group, timeout=120)
        self.assertEqual(proc.stderr, b"")
        self.assertTrue(proc.stdout.startswith(compress_failed(b"huge.img", R4).replace(b"\n", b"\r\n")),
                        proc.stdout)
        self.expect_rooms_cut(proc.stdout[len(compress_failed(b"huge.img", R4)) + 1:], proc.returncode, data)


class Console(ScratchCase):

    def test_redirected_to_a_file(self):
        self.put("a.txt", b"abc")
        log = self.path("console.log")
        with open(log, "wb") as f:
            out, status = harness.run(["a.txt", "gone"], self.dir, stdout=f)
        self.assertEqual(status, 0)
        self.assertEqual(open(log, "rb").read(),
                         console(compressed(b"a.txt", b"a.enc"), unreadable(b"gone")))

    def test_a_closed_standard_input(self):
        # exec 0<&-: the first descriptor zconv opens is 0, and it is as good as any other.
        self.put("a.txt", b"abc")
        self.put("b.txt", b"abc")
        proc = subprocess.run(harness.command() + ["a.txt", "b.txt"], cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0), close_fds=True, timeout=120)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")), b"", 0))

    def test_a_closed_console_does_not_stop_the_run(self):
        self.put("a.txt", b"abc")
        self.put("b.bin", ABC_STREAM)
        read_end, write_end = os.pipe()
        os.close(read_end)
        with os.fdopen(write_end, "wb") as w:
            _, status = harness.run(["a.txt", "b.bin"], self.dir, stdout=w)
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.enc"), ABC_STREAM)
        self.assertEqual(self.read("b.dec"), b"abc")


class ManyFiles(ScratchCase):
    """One run over many files: every file reported in order, and memory that does not grow."""

    def lay_out(self, count):
        names, lines = [], []
        for i in range(count):
            stem = b"f%05d" % i
            kind = i % 4
            if kind == 0:
                names.append(self.put_named(stem + b".txt", TEXT[: i % 500 + 1]))
                lines.append(compressed(stem + b".txt", stem + b".enc"))
            elif kind == 1:
                names.append(self.put_named(stem + b".z", zlib.compress(TEXT[: i % 700])))
                lines.append(expanded(stem + b".z", stem + b".dec"))
            elif kind == 2:
                names.append(stem + b".missing")
                lines.append(unreadable(stem + b".missing"))
            else:
                names.append(self.put_named(stem + b".bad", b"\x78\x9c" + TEXT[:20]))
                lines.append(expand_failed(stem + b".bad", harness.R3))
        return names, lines

    def put_named(self, name, data):
        self.put(name, data)
        return name

    def peak_rss_kib(self, names):
        """Runs zconv over the names and returns its peak resident memory."""
        proc = subprocess.Popen(harness.command() + names, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return usage.ru_maxrss

    def test_every_file_is_reported_in_order(self):
        # A Windows command line holds 32,767 characters: room for about 2,000 of these names.
        count = 2000 if harness.WINE else 1000 if harness.MEMORY_CHECKED else 10000
        names, lines = self.lay_out(count)
        self.expect_run(names, lines)
        self.assertEqual(len([n for n in os.listdir(self.dir) if n.startswith(".zconv")]), 0)

    def test_memory_stays_flat(self):
        if harness.MEMORY_CHECKED or harness.WINE:
            self.skipTest("the process measured must be zconv itself")
        names, _ = self.lay_out(10000)
        few = self.peak_rss_kib(names[:100])
        many = self.peak_rss_kib(names)
        # The argument list itself grows by about 100 bytes a file; nothing else may.
        self.assertLess(many - few, 2048, "peak memory %d KiB for 100 files, %d KiB for 10,000" % (few, many))


class WindowsFiles(ScratchCase):
    """What only the Windows program meets: a read-only attribute, 32-bit memory."""

    def setUp(self):
        super().setUp()
        if not harness.WINE:
            self.skipTest("zconv.exe under wine")

    def test_a_read_only_output_is_not_replaced(self):
        # Wine shows a file without write permission as read-only, even to root.
        self.put("a.txt", TEXT)
        self.put("a.enc", b"keep me")
        os.chmod(self.path("a.enc"), 0o444)
        before = self.listing()
        self.expect_run(["a.txt"], [compress_failed(b"a.txt", RW)])
        self.assertEqual(self.listing(), before)

    def test_lengths_past_what_32_bits_hold_are_not_wrapped(self):
        # 3 GiB fits no 32-bit process, 5 GiB no 32-bit count; neither may pass for a small file.
        # The 64-bit build holds 3 GiB, but zlib's lengths there are 32 bits too: just past 4 GiB
        # neither direction can go.
        first = ("four.bin", (4 << 30) + 1, b"") if harness.WINE64 else ("three.bin", 3 << 30, b"")
        for name, size, head in (first, ("five.enc", 5 << 30, b"\x78\x9c")):
            with open(self.path(name), "wb") as f:
                f.write(head)
                f.truncate(size)
        before = self.listing()
        self.expect_run([first[0], "five.enc"],
                        [compress_failed(first[0].encode(), R4), expand_failed(b"five.enc", R4)])
        self.assertEqual(self.listing(), before)

    def test_an_incompressible_file_larger_than_the_largest_free_region_compresses(self):
        # Its room (500.5 MB) is more than the largest free stretch of address space wine reports
        # (about 444 MB) but the heap still gives it whole, and the stream needs nearly all of it.
        data = os.urandom(500 * 1000 * 1000)
        self.put("r500.bin", data)
        self.expect_run(["r500.bin"], [compressed(b"r500.bin", b"r500.enc")])
        with open(self.path("r500.enc"), "rb") as f:
            head = f.read(2)
        self.assertEqual(head, b"\x78\x9c")
        self.assertGreater(os.path.getsize(self.path("r500.enc")), len(data))

    def test_a_stream_whose_room_passes_32_bits_expands(self):
        # 30 times its length passes what the library's 32-bit count can say; it holds little
        # more than its own length, in stored blocks, and fits the room that can be had.
        content = 143_200_000
        piece = 65535
        blocks = []
        for at in range(0, content, piece):
            n = min(piece, content - at)
            final = 1 if at + n == content else 0
            blocks.append(bytes([final]) + n.to_bytes(2, "little") + (n ^ 0xFFFF).to_bytes(2, "little"))
        zeros = bytes(piece)
        with open(self.path("wide.enc"), "wb") as f:
            f.write(b"\x78\x9c")
            for i, header in enumerate(blocks):
                f.write(header + zeros[:min(piece, content - i * piece)])
            f.write(zlib.adler32(bytes(content)).to_bytes(4, "big"))
        self.assertGreater(os.path.getsize(self.path("wide.enc")), 143_165_577)
        self.expect_run(["wide.enc"], [expanded(b"wide.enc", b"wide.dec")])
        self.assertEqual(os.path.getsize(self.path("wide.dec")), content)
        with open(self.path("wide.dec"), "rb") as f:
            self.assertEqual(f.read(1 << 20), bytes(1 << 20))

