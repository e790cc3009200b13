"""Replacing an output acts like rewriting it: the file keeps what makes it that file, no one can
read it half-written, a holder that shares writing sees the new bytes, and the only copy of the
data reaches the disk before it is replaced, whatever name leads to it."""
import fcntl
import os
import shutil
import struct
import subprocess
import time
import zlib

import harness
from harness import ABC_STREAM, RW, ScratchCase, Trace, compress_failed, compressed, windows_path

TEXT = b"Replaced as a rewrite would replace it.\n" * 200


def modes_open_in(pid, folder):
    """The modes of the files the process has open in the folder, named or not."""
    modes = []
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)).startswith(folder + "/"):
                modes.append(os.stat(os.path.join(fds, fd)).st_mode & 0o7777)
        except OSError:
            pass  # closed in the meantime
    return modes


class IdentityOnLinux(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_linux("modes, extended attributes and ACLs")

    def test_the_output_is_never_more_open_than_the_file_it_replaces(self):
        self.require_hooks()
        self.put("private.txt", TEXT)
        self.put("private.enc", b"old")
        os.chmod(self.path("private.enc"), 0o600)
        trace = Trace(self, pause_ms=2000)
        proc = harness.start(["private.txt"], self.dir, env=trace.env, preexec_fn=lambda: os.umask(0o022))
        self.assertTrue(trace.wait_for("writing", proc))
        modes = modes_open_in(proc.pid, self.dir)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(modes, [0o600], "the half-written output, as another process sees it")
        self.assertEqual(out, harness.console(compressed(b"private.txt", b"private.enc")))
        self.assertEqual(os.stat(self.path("private.enc")).st_mode & 0o7777, 0o600)

    def test_extended_attributes_and_acls_are_kept(self):
        self.put("a.txt", TEXT)
        self.put("a.enc", b"old")
        try:
            os.setxattr(self.path("a.enc"), "user.origin", b"scanner")
            os.setxattr(self.path("a.enc"), "user.empty", b"")
        except OSError as e:
            self.skipTest("this file system keeps no extended attributes: %s" % e)
        setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
        if not setfacl:
            self.skipTest("setfacl is not installed (Debian's acl)")
        if subprocess.run([setfacl, "-m", "u:%d:r" % harness.NOBODY, self.path("a.enc")],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system keeps no ACLs")
        acl = subprocess.run([getfacl, "-n", "-p", self.path("a.enc")], stdout=subprocess.PIPE, check=True).stdout
        self.expect_run(["a.txt"], [compressed(b"a.txt", b"a.enc")])
        self.assertEqual(os.getxattr(self.path("a.enc"), "user.origin"), b"scanner")
        self.assertEqual(os.getxattr(self.path("a.enc"), "user.empty"), b"", "an empty value is a value")
        self.assertEqual(subprocess.run([getfacl, "-n", "-p", self.path("a.enc")], stdout=subprocess.PIPE,
                                        check=True).stdout, acl)

    def test_a_folder_default_acl_does_not_reach_a_replacement(self):
        # A new output takes the folder's default ACL, as any new file does; a replacement keeps
        # the old file's lack of one.
        setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
        if not setfacl:
            self.skipTest("setfacl is not installed (Debian's acl)")
        os.mkdir(self.path("shared"))
        self.put("shared/a.txt", TEXT)
        self.put("shared/a.enc", b"old")
        self.put("shared/b.txt", TEXT)
        self.put("shared/c.txt", TEXT)
        self.put("shared/c.enc", b"old")
        os.setxattr(self.path("shared/c.enc"), "user.origin", b"scanner")  # attributes, but no ACL
        os.chmod(self.path("shared/a.enc"), 0o600)
        os.chmod(self.path("shared/c.enc"), 0o600)
        if subprocess.run([setfacl, "-d", "-m", "u:%d:rw" % harness.NOBODY, self.path("shared")],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system keeps no ACLs")
        self.expect_run(["shared/a.txt", "shared/b.txt", "shared/c.txt"],
                        [compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc"), compressed(b"c.txt", b"c.enc")])

        def named_entries(name):
            acl = subprocess.run([getfacl, "-n", "-p", self.path(name)], stdout=subprocess.PIPE, check=True).stdout
            return [line for line in acl.splitlines() if line.startswith(b"user:%d" % harness.NOBODY)]

        for name in ("shared/a.enc", "shared/c.enc"):
            self.assertEqual(named_entries(name), [], name)
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o600, name)
        self.assertEqual(os.getxattr(self.path("shared/c.enc"), "user.origin"), b"scanner")
        self.assertNotEqual(named_entries("shared/b.enc"), [], "a new output takes the folder's default")

    def test_a_replaced_output_is_flushed_first_and_a_new_one_is_not(self):
        # REPORT.enc is another name of REPORT.ENC: replacing it replaces the input itself.
        self.require_hooks()
        self.put("new.txt", TEXT)
        self.put("other.txt", TEXT)
        self.put("other.enc", b"another file")
        self.put("REPORT.ENC", TEXT)
        os.link(self.path("REPORT.ENC"), self.path("REPORT.enc"))
        for name, output, flushed in (("new.txt", "new.enc", False), ("other.txt", "other.enc", True),
                                      ("REPORT.ENC", "REPORT.enc", True)):
            with self.subTest(name):
                trace = Trace(self)
                out, status = harness.run([name], self.dir, env=trace.env)
                self.assertEqual((out, status), (harness.console(compressed(name.encode(), output.encode())), 0))
                self.assertEqual("flush" in trace.events(), flushed)


OWNER, MEMBER, SHARED_GROUP = 1001, 1002, 2000


class RenameOrRewrite(ScratchCase):
    """Who replaces whose output decides how: a rename where the new file can have all the old one
    had, a rewrite in place where it cannot (another user's file) or where the folder takes no new
    name; each keeps owner, group and mode, and leaves no temporary."""

    def setUp(self):
        super().setUp()
        self.require_linux("owners, groups and folder permissions")
        self.require_root("files of other users")

    # case, replacer (uid, gid, groups), folder (owner, group, mode), output (owner, group, mode),
    # whether the old file is rewritten in place (same inode) or replaced by a rename
    CASES = [
        ("a group member replaces the owner's output in a shared folder",
         (MEMBER, MEMBER, [SHARED_GROUP]), (OWNER, SHARED_GROUP, 0o2770), (OWNER, SHARED_GROUP, 0o660), True),
        ("a writable output in a folder that takes no new name",
         (MEMBER, MEMBER, []), (MEMBER, MEMBER, 0o555), (MEMBER, MEMBER, 0o644), True),
        ("an owner in a group of its own replaces a file of another of its groups",
         (MEMBER, MEMBER, [SHARED_GROUP]), (MEMBER, MEMBER, 0o755), (MEMBER, SHARED_GROUP, 0o640), False),
        ("the owner replaces its own output",
         (MEMBER, MEMBER, []), (MEMBER, MEMBER, 0o755), (MEMBER, MEMBER, 0o640), False),
    ]

    def replace_as(self, f, replacer, folder, output, in_place):
        os.mkdir(self.path(f))
        self.put(f + "/x.txt", TEXT)
        self.put(f + "/x.enc", b"the old output")
        os.chmod(self.path(f + "/x.txt"), 0o644)
        os.chown(self.path(f + "/x.enc"), output[0], output[1])
        os.chmod(self.path(f + "/x.enc"), output[2])
        os.chown(self.path(f), folder[0], folder[1])
        os.chmod(self.path(f), folder[2])
        inode = os.stat(self.path(f + "/x.enc")).st_ino
        self.expect_run([f + "/x.txt"], [compressed(b"x.txt", b"x.enc")], user=replacer)
        st = os.stat(self.path(f + "/x.enc"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), output)
        self.assertEqual(st.st_ino == inode, in_place, "rewritten in place" if in_place else "renamed")
        self.assertEqual(sorted(os.listdir(self.path(f))), [b"x.enc", b"x.txt"], "no temporary is left")
        # The output's owner reads it as before.
        read = subprocess.run(harness.as_user((output[0], output[1], [])) + ["cat", self.path(f + "/x.enc")],
                              stdout=subprocess.PIPE)
        self.assertEqual(read.returncode, 0)
        self.assertEqual(zlib.decompress(read.stdout), TEXT)

    def test_each_replacer(self):
        for i, (name, replacer, folder, output, in_place) in enumerate(self.CASES):
            with self.subTest(name):
                self.replace_as("f%d" % i, replacer, folder, output, in_place)


class OneFolderHandle(ScratchCase):

    def test_a_folder_swapped_for_a_link_while_the_input_is_read(self):
        # The output goes to the folder the input was read from, not to where its name leads now.
        self.require_linux("symbolic links to folders")
        self.require_hooks()
        self.put("d/a.txt", TEXT)
        os.mkdir(self.path("elsewhere"))
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "read"
        proc = harness.start(["d/a.txt"], self.dir, env=trace.env)
        self.assertTrue(trace.wait_for("read", proc))
        os.rename(self.path("d"), self.path("d.moved"))
        os.symlink("elsewhere", self.path("d"))
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err), (harness.console(compressed(b"a.txt", b"a.enc")), b""))
        self.assertEqual(os.listdir(self.path("elsewhere")), [], "nothing lands where the link leads")
        self.assertEqual(zlib.decompress(self.read("d.moved/a.enc")), TEXT)


EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2


class PowerCut(ScratchCase):
    """A file system cut off a few seconds after a run, as a power cut would leave it: delayed
    allocation without the rename heuristic (noauto_da_alloc, as XFS behaves) and a journal that
    commits every second, so that the rename reaches the disk before unflushed data would."""

    def setUp(self):
        super().setUp()
        self.require_linux("ext4")
        self.require_root("mounting a loop device")
        if not shutil.which("mkfs.ext4"):
            self.skipTest("mkfs.ext4 is not installed (Debian's e2fsprogs)")
        self.image = os.path.join(self.dir, "disk.img")
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, stdout=subprocess.DEVNULL)
        if not self.mount():
            self.skipTest("this machine mounts no loop device")

    def mount(self):
        mounted = subprocess.run(["mount", "-o", "loop,noauto_da_alloc,commit=1", self.image, self.mnt],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", self.mnt], stderr=subprocess.DEVNULL)
        return mounted

    def cut_power(self):
        fd = os.open(self.mnt, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)
        subprocess.run(["umount", self.mnt], check=True)

    def test_a_replaced_output_holds_the_old_bytes_or_the_whole_new_ones(self):
        # Another file's output, and an input that is its own output (the only copy of its data).
        data = os.urandom(1 << 20)
        old = zlib.compress(b"the old content", 6)
        for name, content in (("old.txt", data), ("old.enc", old), ("own.enc", data)):
            with open(os.path.join(self.mnt, name), "wb") as f:
                f.write(content)
        os.sync()
        out, status = harness.run(["old.txt", "own.enc"], self.mnt)
        self.assertEqual((out, status), (harness.console(compressed(b"old.txt", b"old.enc"),
                                                         compressed(b"own.enc", b"own.enc")), 0))
        time.sleep(3)  # the journal has committed the renames by now, thrice
        self.cut_power()
        self.assertTrue(self.mount())
        for name, was in (("old.enc", old), ("own.enc", data)):
            with open(os.path.join(self.mnt, name), "rb") as f:
                after = f.read()
            if after != was:
                self.assertEqual(len(after), len(zlib.compress(data, 6)), name + ": neither the old bytes nor the new")
                self.assertEqual(zlib.decompress(after), data, name)


class IdentityOnWindows(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_wine("Win32 sharing and attributes")
        self.holder = os.environ.get("ZCONV_HOLDER")
        if not self.holder:
            self.skipTest("the holder program was not built")

    def hold(self, name, share):
        return harness.hold(self, self.path(name), share)

    def held_bytes(self, proc):
        return harness.held_bytes(proc)

    def attributes(self, name, value=None):
        args = ["wine", self.holder, "attributes", windows_path(self.path(name))]
        out = subprocess.run(args + ([value] if value else []), stdout=subprocess.PIPE, check=True).stdout
        return int(out, 16)

    def replace_held(self, share):
        """Converts viewed.txt while a holder keeps viewed.enc open with this sharing; returns the
        holder and the run's trace."""
        self.require_hooks()
        self.put("viewed.txt", TEXT)
        self.put("viewed.enc", b"the old output")
        holder = self.hold("viewed.enc", share)
        trace = Trace(self)
        out, status = harness.run(["viewed.txt"], self.dir, env=trace.env)
        self.assertEqual((out, status), (harness.console(compressed(b"viewed.txt", b"viewed.enc")), 0))
        self.assertTrue(self.read("viewed.enc").startswith(b"\x78\x9c"))
        return holder, trace

    def test_a_holder_that_shares_writing_sees_the_output_rewritten_in_place(self):
        holder, trace = self.replace_held("rw")
        self.assertIn("in place", trace.events())
        self.assertEqual(self.held_bytes(holder), self.read("viewed.enc"), "the holder reads the new bytes")
        self.assertEqual(sorted(os.listdir(self.dir)), ["viewed.enc", "viewed.txt"])

    def test_a_holder_that_shares_deleting_lets_the_output_be_replaced(self):
        holder, trace = self.replace_held("rwd")
        self.assertNotIn("in place", trace.events())
        self.held_bytes(holder)
        self.assertEqual(sorted(os.listdir(self.dir)), ["viewed.enc", "viewed.txt"])

    def test_a_holder_that_denies_writing_keeps_the_old_output(self):
        self.put("viewed.txt", TEXT)
        self.put("viewed.enc", b"the old output")
        holder = self.hold("viewed.enc", "r")
        before = self.listing()
        started = time.monotonic()
        self.expect_run(["viewed.txt"], [compress_failed(b"viewed.txt", RW)])
        self.assertGreater(time.monotonic() - started, 0.9, "a holder is given about a second to let go")
        self.assertEqual(self.held_bytes(holder), b"the old output")
        self.assertEqual(self.listing(), before)

    def test_hidden_and_system_outputs_keep_those_attributes(self):
        hidden, system, archive = 0x2, 0x4, 0x20
        self.put("a.txt", b"abc")
        self.put("a.enc", b"old")
        self.put("new.txt", b"abc")
        self.attributes("a.enc", "%x" % (hidden | system))
        self.expect_run(["a.txt", "new.txt"], [compressed(b"a.txt", b"a.enc"), compressed(b"new.txt", b"new.enc")])
        self.assertEqual(self.read("a.enc"), ABC_STREAM)
        self.assertEqual(self.attributes("a.enc"), hidden | system | archive)
        self.assertEqual(self.attributes("new.enc"), archive, "a new output is an ordinary file")

    def test_the_only_copy_is_flushed_whatever_case_names_it(self):
        # The file system ignores case: REPORT.enc is REPORT.ENC itself.
        self.require_hooks()
        self.put("REPORT.ENC", TEXT)
        trace = Trace(self)
        out, status = harness.run(["REPORT.ENC"], self.dir, env=trace.env)
        self.assertEqual((out, status), (harness.console(compressed(b"REPORT.ENC", b"REPORT.enc")), 0))
        self.assertIn("flush", trace.events())
        [name] = os.listdir(self.dir)
        self.assertEqual(name.lower(), "report.enc")
        self.assertTrue(self.read(name).startswith(b"\x78\x9c"))

    def test_a_verbatim_name_is_used_as_it_stands(self):
        # \\?\ names are exact: a trailing dot or blank is part of the name.
        self.put("b.txt.", b"abc")
        self.put("c.txt ", b"abc")
        verbatim = "\\\\?\\" + windows_path(self.dir)
        self.expect_run([verbatim + "\\b.txt.", verbatim + "\\c.txt "],
                        [compressed(b"b.txt.", b"b.txt.enc"), compressed(b"c.txt ", b"c.enc")])
        self.assertEqual(self.read("b.txt.enc"), ABC_STREAM)
        self.assertEqual(self.read("c.enc"), ABC_STREAM)
