"""What is not a regular file (a FIFO, a socket, a device, a folder, a link), as an input or at an
output's name: never opened for reading, never replaced."""
import os
import socket
import stat
import threading
import time
import zlib

import harness
from harness import (ABC_STREAM, RW, ScratchCase, Trace, compress_failed, compressed, console, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


class FileKinds(ScratchCase):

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


class SwappedAfterTheLook(ScratchCase):
    """An input's name looked at and found a regular file may lead elsewhere by the time it is
    opened: what is there then is read only if it is a regular file (a link is followed, as any
    link named), a FIFO is never waited at, and anything else is unreadable."""

    OTHER = b"Another file took the name.\n" * 50

    def put_fifo(self, path):
        os.mkfifo(path)

    def put_device(self, path):
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # like /dev/null: opening it is harmless

    def put_link(self, path):
        with open(path + b".target", "wb") as f:
            f.write(self.OTHER)
        os.symlink(os.path.basename(path) + b".target", path)

    def put_other(self, path):
        with open(path, "wb") as f:
            f.write(self.OTHER)

    def test_a_name_swapped_between_the_look_and_the_open(self):
        self.require_linux("FIFOs and device nodes")
        self.require_hooks()
        cases = [("another regular file", self.put_other, True), ("a link to a file", self.put_link, True),
                 ("a FIFO", self.put_fifo, False)]
        if harness.as_root():
            cases.append(("a device", self.put_device, False))
        for what, put_there, read in cases:
            with self.subTest(what):
                folder = what.replace(" ", "-")
                self.put(folder + "/x.txt", TEXT)
                newcomer = self.path(folder + "/newcomer")
                put_there(newcomer)
                trace = Trace(self, pause_ms=1000)
                trace.env["ZCONV_TEST_PAUSE_AT"] = "looked at"
                proc = harness.start(["x.txt"], self.path(folder), env=trace.env)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                self.assertTrue(trace.wait_for("looked at", proc), trace.events())
                os.rename(newcomer, self.path(folder + "/x.txt"))
                out, err = proc.communicate(timeout=30)  # a FIFO waited at would never answer
                line = compressed(b"x.txt", b"x.enc") if read else unreadable(b"x.txt")
                self.assertEqual((out, err), (console(line), b""))
                if read:
                    self.assertEqual(zlib.decompress(self.read(folder + "/x.enc")), self.OTHER)
                else:
                    self.assertFalse(os.path.exists(self.path(folder + "/x.enc")))
