"""Replacing an output acts like rewriting it: the file keeps what makes it that file, no one can
read it half-written, a holder that shares writing sees the new bytes, and the only copy of the
data reaches the disk before it is replaced, whatever name leads to it.

ROWS are the replacements both systems meet, one table that the Linux run and the wine run both
take (BothSystems), each system's own expectations as data in the row; the classes after it hold
what only Linux has (owners, ACLs, signals, mounts, leases). What only Windows has is in
test_windows_replacement; the same rows on each file system in test_file_systems.SharedRows.

Another user's output is rewritten beside a copy: RenameOrRewrite here holds the main case; the
same on each file system is test_file_systems.SharedRows.test_another_users_output_is_rewritten,
each of its calls failed in turn test_io_faults (EachCallFailed.CASES), and under wine, where
every existing output is rewritten beside a copy, the rows here and test_windows_replacement."""
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

import harness
from harness import NOBODY, RW, ScratchCase, Trace, compress_failed, compressed
from harness.rows import FOLDER, Link, Mode, Name, On, Row, check_row, ways

TEXT = b"Replaced as a rewrite would replace it.\n" * 200
STREAM = zlib.compress(TEXT, 6)
OWN = harness.noise(64 << 10, seed=3)  # an input that is its own output: its only copy
MODES = (0o600, 0o640, 0o664, 0o755)
MODES_AFTER = {"m%o.%s" % (mode, ext): Mode(data, mode) for mode in MODES for ext, data in (("txt", TEXT), ("enc", STREAM))}

ROWS = [
    Row("a new output", {"a.txt": TEXT}, ["a.txt"], [compressed(b"a.txt", b"a.enc")],
        plans=["plan new name"], flushed=False, after={"a.txt": TEXT, "a.enc": STREAM}),
    Row("the user's own output", {"a.txt": TEXT, "a.enc": b"the old output"}, ["a.txt"],
        [compressed(b"a.txt", b"a.enc")],
        plans=On(linux=["plan rename with identity"], wine=["plan rewrite beside copy"],
                 windows=["plan rename with identity"]),
        flushed=True, same_file={"a.enc": On(linux=False, wine=True, windows=False)},
        after={"a.txt": TEXT, "a.enc": STREAM}),
    Row("an output of two names is rewritten, both names leading to it",
        {"a.txt": TEXT, "a.enc": b"the old output", "keep.enc": Name("a.enc")}, ["a.txt"],
        [compressed(b"a.txt", b"a.enc")], plans=["plan rewrite beside copy"], flushed=True,
        same_file={"a.enc": True, "keep.enc": True}, after={"a.txt": TEXT, "a.enc": STREAM, "keep.enc": STREAM}),
    # REPORT.enc leads to the input itself: on Linux another name of it, under wine the same name,
    # since names there ignore case.
    Row("the input under another name is flushed before it is replaced",
        On(linux={"REPORT.ENC": TEXT, "REPORT.enc": Name("REPORT.ENC")}, wine={"REPORT.ENC": TEXT}), ["REPORT.ENC"],
        [compressed(b"REPORT.ENC", b"REPORT.enc")],
        plans=On(linux=["plan rewrite beside copy"], wine=["plan rewrite beside copy"],
                 windows=["plan rename with identity"]), flushed=True,
        after=On(linux={"REPORT.ENC": STREAM, "REPORT.enc": STREAM}, wine={"REPORT.ENC": STREAM})),
    Row("an input that is its own output", {"own.enc": OWN}, ["own.enc"], [compressed(b"own.enc", b"own.enc")],
        plans=On(linux=["plan rename with identity"], wine=["plan rewrite beside copy"],
                 windows=["plan rename with identity"]), flushed=True, after={"own.enc": zlib.compress(OWN, 6)}),
    # Taken as Windows takes it, the new file has the old one's Windows rules, which wine shows as a
    # mode of its own (group bits that follow the owner's): there the bytes are checked alone.
    Row("replaced outputs keep their modes",
        {"m%o.%s" % (mode, ext): Mode(data, mode) for mode in MODES for ext, data in (("txt", TEXT), ("enc", b"old"))},
        ["m%o.txt" % mode for mode in MODES], [compressed(b"m%o.txt" % mode, b"m%o.enc" % mode) for mode in MODES],
        plans=On(linux=["plan rename with identity"] * 4, wine=["plan rewrite beside copy"] * 4,
                 windows=["plan rename with identity"] * 4),
        after=On(linux=MODES_AFTER, wine=MODES_AFTER,
                 windows={name: kept.data for name, kept in MODES_AFTER.items()})),
    # Root may write any file; under wine a file without write permission is read-only even to root.
    Row("a read-only output is not replaced", {"a.txt": TEXT, "a.enc": Mode(b"keep me", 0o444)}, ["a.txt"],
        [compress_failed(b"a.txt", RW)], plans=["plan refuse"], user=On(linux=NOBODY, wine=None),
        after={"a.txt": TEXT, "a.enc": Mode(b"keep me", 0o444)}),
    # An immutable folder refuses new names even to root; its files can still be written, but not
    # the only copy of an input's data (own.enc, at its own output path) without a copy beside it.
    Row("a folder that takes no new name",
        {"ro/a.txt": TEXT, "ro/a.enc": b"the old output", "ro/b.txt": TEXT, "ro/own.enc": TEXT},
        ["ro/a.txt", "ro/b.txt", "ro/own.enc"],
        [compressed(b"a.txt", b"a.enc"), compress_failed(b"b.txt", RW), compress_failed(b"own.enc", RW)],
        plans=On(linux=["plan rename with identity", "plan rewrite without copy", "plan new name", "plan refuse",
                        "plan rename with identity", "plan refuse"],
                 wine=["plan rewrite beside copy", "plan rewrite without copy", "plan new name", "plan refuse",
                       "plan rewrite beside copy", "plan refuse"],
                 windows=["plan rename with identity", "plan rewrite without copy", "plan new name", "plan refuse",
                          "plan rename with identity", "plan refuse"]),
        immutable=["ro"], same_file={"ro/a.enc": True},
        after={"ro": FOLDER, "ro/a.txt": TEXT, "ro/a.enc": STREAM, "ro/b.txt": TEXT, "ro/own.enc": TEXT}),
] + [
    # A link at the output's name is replaced itself: what it points to is never touched.
    Row("a link at the output's name to " + what, {"d/" + stem + ".txt": TEXT, target_at: b"the link's target",
                                                    "d/" + link: Link(target)},
        ["d/%s.txt" % stem], [compressed(stem.encode() + b".txt", link.encode())], plans=["plan new name"],
        after={"d": FOLDER, os.path.dirname(target_at): FOLDER, "d/" + stem + ".txt": TEXT, "d/" + link: STREAM,
               target_at: b"the link's target"})
    for what, stem, link, target, target_at in (
        ("the same last name in another folder", "a", "a.enc", "../other/a.enc", "other/a.enc"),
        ("a name holding a tilde", "b~1", "b~1.enc", "../other/b~1.enc", "other/b~1.enc"),
        ("another name in the same folder", "c", "c.enc", "c-target.enc", "d/c-target.enc"))
]


class BothSystems(ScratchCase):
    """Each row of ROWS, in a folder of its own for each way this run takes an output."""

    def check(self, row):
        for way in ways():
            with self.subTest(way):
                check_row(self, row, way, os.path.join(self.dir, way))


def _add_row(row):
    setattr(BothSystems, "test_" + re.sub(r"\W+", "_", row.what).strip("_"), lambda self: self.check(row))


for _row in ROWS:
    _add_row(_row)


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
        # The ACL listed after the other attributes, and before them; an empty value is a value.
        # Each is kept by a new file renamed over the old one, not by a rewrite in place.
        self.require_hooks()
        setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
        if not setfacl:
            self.skipTest("setfacl is not installed (Debian's acl)")
        acl_not_last = []  # as each file system lists them: ext4 in the order set, tmpfs the ACL first
        for acl_first in (False, True):
            with self.subTest(acl_first=acl_first):
                self.put("a.txt", TEXT)
                self.put("a.enc", b"old")

                def set_acl():
                    if subprocess.run([setfacl, "-m", "u:%d:r" % harness.NOBODY, self.path("a.enc")],
                                      stderr=subprocess.DEVNULL).returncode != 0:
                        self.skipTest("this file system keeps no ACLs")

                if acl_first:
                    set_acl()
                try:
                    os.setxattr(self.path("a.enc"), "user.origin", b"scanner")
                    os.setxattr(self.path("a.enc"), "user.empty", b"")
                except OSError as e:
                    self.skipTest("this file system keeps no extended attributes: %s" % e)
                if not acl_first:
                    set_acl()
                acl_not_last.append(os.listxattr(self.path("a.enc"))[-1] != "system.posix_acl_access")
                acl = subprocess.run([getfacl, "-n", "-p", self.path("a.enc")], stdout=subprocess.PIPE,
                                     check=True).stdout
                trace = Trace(self)
                out, _ = harness.run(["a.txt"], self.dir, env=trace.env)
                self.assertEqual(out, harness.console(compressed(b"a.txt", b"a.enc")))
                self.assertEqual([e for e in trace.events() if e.startswith("plan ")], ["plan rename with identity"])
                self.assertEqual(os.getxattr(self.path("a.enc"), "user.origin"), b"scanner")
                self.assertEqual(os.getxattr(self.path("a.enc"), "user.empty"), b"", "an empty value is a value")
                self.assertEqual(subprocess.run([getfacl, "-n", "-p", self.path("a.enc")], stdout=subprocess.PIPE,
                                                check=True).stdout, acl)
                os.remove(self.path("a.enc"))
        self.assertIn(True, acl_not_last, "one layout lists the ACL before another attribute")

    def test_set_id_and_sticky_bits_as_a_write_leaves_them(self):
        # What a write by the same user leaves of them, as the kernel decides ("wb" beside it on a
        # twin): root's keeps every bit; the owner's clears set-user-ID, and set-group-ID where the
        # group may run the file. The owner's own output is renamed over, and keeps what "wb" keeps.
        self.require_root("set-ID bits, and a run as their owner")
        os.mkdir(self.path("d"))
        os.chown(self.path("d"), OWNER, OWNER)
        for user in (0, OWNER):
            for mode in (0o4755, 0o2755, 0o2745, 0o1644, 0o6775):
                with self.subTest(user=user, mode=oct(mode)):
                    name = "d/m%o-%d" % (mode, user)
                    self.put(name + ".txt", TEXT)
                    for twin in (name + ".enc", name + ".wb"):
                        self.put(twin, b"the old output")
                        os.chown(self.path(twin), OWNER, OWNER)
                        os.chmod(self.path(twin), mode)
                    as_wb = subprocess.run(harness.as_user(user) + [sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(b'x')",
                                                                   self.path(name + ".wb")])
                    self.assertEqual(as_wb.returncode, 0)
                    self.expect_run([name + ".txt"], [compressed(os.path.basename(name).encode() + b".txt",
                                                                 os.path.basename(name).encode() + b".enc")], user=user)
                    self.assertEqual(oct(os.stat(self.path(name + ".enc")).st_mode & 0o7777),
                                     oct(os.stat(self.path(name + ".wb")).st_mode & 0o7777))
                    self.assertEqual(zlib.decompress(self.read(name + ".enc")), TEXT)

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

    def test_an_acl_of_its_own_in_a_folder_with_a_default_acl(self):
        # The new file starts with the folder's default ACL and is then given the old file's own:
        # it has all the old one had, so it is renamed over, not rewritten (which a power cut could
        # tear), and comes with the old ACL alone.
        self.require_hooks()
        setfacl = shutil.which("setfacl")
        if not setfacl:
            self.skipTest("setfacl is not installed (Debian's acl)")
        self.put("shared/e.txt", TEXT)
        self.put("shared/e.enc", b"old")
        if subprocess.run([setfacl, "-d", "-m", "u:%d:rw" % harness.NOBODY, self.path("shared")],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system keeps no ACLs")
        subprocess.run([setfacl, "-m", "u:%d:r" % OTHER_USER, self.path("shared/e.enc")], check=True)
        acl = subprocess.run(["getfacl", "-n", "-p", self.path("shared/e.enc")], stdout=subprocess.PIPE).stdout
        inode = os.stat(self.path("shared/e.enc")).st_ino
        trace = Trace(self)
        out, _ = harness.run(["shared/e.txt"], self.dir, env=trace.env)
        self.assertEqual(out, harness.console(compressed(b"e.txt", b"e.enc")))
        self.assertEqual([e for e in trace.events() if e.startswith("plan ")], ["plan rename with identity"])
        self.assertNotEqual(os.stat(self.path("shared/e.enc")).st_ino, inode)
        self.assertEqual(subprocess.run(["getfacl", "-n", "-p", self.path("shared/e.enc")], stdout=subprocess.PIPE).stdout,
                         acl)


OWNER, MEMBER, SHARED_GROUP, OTHER_USER = 1001, 1002, 2000, 1003


class RenameOrRewrite(ScratchCase):
    """Who replaces whose output decides how: a rename where the new file can have all the old one
    had, a rewrite in place where it cannot (another user's file) or where the folder takes no new
    name; each keeps owner, group and mode, and leaves no temporary."""

    def setUp(self):
        super().setUp()
        self.require_linux("owners, groups and folder permissions")
        self.require_root("files of other users")

    # replacer (uid, gid, groups), folder (owner, group, mode), output (owner, group, mode), whether
    # the old file is rewritten in place (same inode) or replaced by a rename, the plans of a test build
    ANOTHER_USERS_OUTPUT = ((MEMBER, MEMBER, [SHARED_GROUP]), (OWNER, SHARED_GROUP, 0o2770), (OWNER, SHARED_GROUP, 0o660),
                            True, ["plan rename with identity", "plan rewrite beside copy"])
    CASES = [
        ("a writable output in a folder that takes no new name",
         (MEMBER, MEMBER, []), (MEMBER, MEMBER, 0o555), (MEMBER, MEMBER, 0o644), True,
         ["plan rename with identity", "plan rewrite without copy"]),
        ("an owner in a group of its own replaces a file of another of its groups",
         (MEMBER, MEMBER, [SHARED_GROUP]), (MEMBER, MEMBER, 0o755), (MEMBER, SHARED_GROUP, 0o640), False,
         ["plan rename with identity"]),
        ("the owner replaces its own output",
         (MEMBER, MEMBER, []), (MEMBER, MEMBER, 0o755), (MEMBER, MEMBER, 0o640), False, ["plan rename with identity"]),
        ("root gives a new file another user's owner, group and mode, and renames it over",
         (0, 0, []), (OWNER, OWNER, 0o755), (OWNER, SHARED_GROUP, 0o640), False, ["plan rename with identity"]),
    ]

    def replace_as(self, f, replacer, folder, output, in_place, plans):
        os.mkdir(self.path(f))
        self.put(f + "/x.txt", TEXT)
        self.put(f + "/x.enc", b"the old output")
        os.chmod(self.path(f + "/x.txt"), 0o644)
        os.chown(self.path(f + "/x.enc"), output[0], output[1])
        os.chmod(self.path(f + "/x.enc"), output[2])
        os.chown(self.path(f), folder[0], folder[1])
        os.chmod(self.path(f), folder[2])
        inode = os.stat(self.path(f + "/x.enc")).st_ino
        trace = Trace(self)
        out, status = self.zconv(f + "/x.txt", user=replacer, env=trace.env)
        self.assertEqual((out, status), (harness.console(compressed(b"x.txt", b"x.enc")), 0))
        if harness.has_hooks():
            self.assertEqual([e for e in trace.events() if e.startswith("plan ")], plans)
        st = os.stat(self.path(f + "/x.enc"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), output)
        self.assertEqual(st.st_ino == inode, in_place, "rewritten in place" if in_place else "renamed")
        self.assertEqual(sorted(os.listdir(self.path(f))), [b"x.enc", b"x.txt"], "no temporary is left")
        # The output's owner reads it as before.
        read = subprocess.run(harness.as_user((output[0], output[1], [])) + ["cat", self.path(f + "/x.enc")],
                              stdout=subprocess.PIPE)
        self.assertEqual(read.returncode, 0)
        self.assertEqual(zlib.decompress(read.stdout), TEXT)

    def test_another_users_output_is_rewritten_beside_a_copy(self):
        # A group member replaces the owner's output in a shared folder: a new file could not be
        # the owner's, which the first plan finds on making it, so the old one is rewritten beside a
        # copy, keeping owner, group, mode and inode.
        self.replace_as("shared", *self.ANOTHER_USERS_OUTPUT)

    def test_each_replacer(self):
        for i, (name, *case) in enumerate(self.CASES):
            with self.subTest(name):
                self.replace_as("f%d" % i, *case)


class PlansOnLinux(ScratchCase):
    """What the old file allows decides how it is replaced: attributes that cannot be read, a disk
    too full for a copy, a copy's name that cannot be flushed, a file mounted at the name, an input
    under a lease."""

    def setUp(self):
        super().setUp()
        self.require_linux("ACLs, mounts and leases")
        self.require_root("files of other users and mounts")

    def test_what_cannot_be_read_in_full_is_rewritten_not_renamed_over(self):
        # The owner may write the old output but not read it: its user.* attribute cannot be read,
        # so a new file could not have it; the ACL around it must not widen either.
        setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
        if not setfacl:
            self.skipTest("setfacl is not installed (Debian's acl)")
        os.chown(self.dir, OWNER, OWNER)
        self.put("w.txt", TEXT)
        self.put("w.enc", b"the old output")
        os.chown(self.path("w.enc"), OWNER, OWNER)  # a new file could have owner and group
        os.chmod(self.path("w.enc"), 0o200)
        if subprocess.run([setfacl, "-m", "u:1003:rw-,g::---", self.path("w.enc")], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this file system keeps no ACLs")
        os.setxattr(self.path("w.enc"), "user.origin", b"scanner")
        acl = subprocess.run([getfacl, "-n", "-p", self.path("w.enc")], stdout=subprocess.PIPE, check=True).stdout
        inode = os.stat(self.path("w.enc")).st_ino
        self.expect_run(["w.txt"], [compressed(b"w.txt", b"w.enc")], user=OWNER)
        self.assertEqual(zlib.decompress(self.read("w.enc")), TEXT)
        self.assertEqual(subprocess.run([getfacl, "-n", "-p", self.path("w.enc")], stdout=subprocess.PIPE,
                                        check=True).stdout, acl)
        self.assertEqual(os.getxattr(self.path("w.enc"), "user.origin"), b"scanner")
        self.assertEqual(os.stat(self.path("w.enc")).st_ino, inode, "rewritten in place")
        self.assertEqual(sorted(os.listdir(self.dir)), ["w.enc", "w.txt"])

    def test_a_disk_too_full_for_the_copy(self):
        # A group member replaces the owner's output; no room is left for the copy beside it. The
        # new bytes fit in the old file, so it is rewritten as "wb" would; longer ones could not be.
        disk = self.small_disk("disk", 256 << 10)
        os.chown(disk, OWNER, SHARED_GROUP)
        os.chmod(disk, 0o2770)
        old = os.urandom(96 << 10)
        self.put("disk/small.txt", TEXT)
        self.put("disk/small.enc", old)
        self.put("disk/large.txt", os.urandom(128 << 10))
        self.put("disk/large.enc", b"short")
        self.put("disk/same.txt", TEXT + b"same")
        self.put("disk/same.enc", os.urandom(len(zlib.compress(TEXT + b"same", 6))))  # exactly as long
        for name in ("small.enc", "large.enc", "same.enc"):
            os.chown(self.path("disk/" + name), OWNER, SHARED_GROUP)
            os.chmod(self.path("disk/" + name), 0o660)
        harness.fill_up(self.path("disk/filler"))
        inode = os.stat(self.path("disk/small.enc")).st_ino
        self.expect_run(["disk/small.txt", "disk/large.txt", "disk/same.txt"],
                        [compressed(b"small.txt", b"small.enc"), compress_failed(b"large.txt", RW),
                         compressed(b"same.txt", b"same.enc")],
                        user=(MEMBER, MEMBER, [SHARED_GROUP]))
        self.assertEqual(zlib.decompress(self.read("disk/same.enc")), TEXT + b"same")
        self.assertEqual(zlib.decompress(self.read("disk/small.enc")), TEXT)
        st = os.stat(self.path("disk/small.enc"))
        self.assertEqual((st.st_ino, st.st_uid, st.st_gid, st.st_mode & 0o7777), (inode, OWNER, SHARED_GROUP, 0o660))
        self.assertEqual(self.read("disk/large.enc"), b"short", "what does not fit leaves the old bytes whole")
        self.assertEqual(sorted(os.listdir(disk)), [b"filler", b"large.enc", b"large.txt", b"same.enc", b"same.txt",
                                                    b"small.enc", b"small.txt"])

    def test_no_free_file_for_the_copy(self):
        # A disk with room but no free inode: the user's own output is rewritten as "wb" would,
        # where a new file cannot be made at all; a new output is refused.
        disk = self.small_disk("disk", 1 << 20, inodes=4)
        self.put("disk/a.txt", TEXT)
        self.put("disk/a.enc", b"the old output")
        self.put("disk/b.txt", TEXT)
        inode = os.stat(self.path("disk/a.enc")).st_ino
        for n in range(10):  # what inodes are left
            try:
                self.put("disk/f%d" % n, b"")
            except OSError:
                break
        files = sorted(os.listdir(disk))
        self.expect_run(["disk/a.txt", "disk/b.txt"], [compressed(b"a.txt", b"a.enc"), compress_failed(b"b.txt", RW)])
        self.assertEqual(zlib.decompress(self.read("disk/a.enc")), TEXT)
        self.assertEqual(os.stat(self.path("disk/a.enc")).st_ino, inode)
        self.assertEqual(sorted(os.listdir(disk)), files)

    def test_room_for_the_growth_but_not_for_the_copy_beside_it(self):
        # A group member replaces the owner's short output with a long one. Where the copy fits but
        # the old file's growth beside it does not, and where even the copy does not fit, the way
        # without a copy needs only the growth, as "wb" would; the room is asked for before any old
        # byte changes, so where the growth does not fit either, the old bytes stay whole.
        for leave, written in ((150 << 10, True), (75 << 10, True), (40 << 10, False)):
            with self.subTest(free=leave):
                disk = self.small_disk("disk%d" % leave, 512 << 10)
                os.chown(disk, OWNER, SHARED_GROUP)
                os.chmod(disk, 0o2770)
                data = os.urandom(100 << 10)
                f = os.path.basename(disk).decode()
                self.put(f + "/x.txt", data)
                self.put(f + "/x.enc", b"the old output" * 3000)
                os.chown(self.path(f + "/x.enc"), OWNER, SHARED_GROUP)
                os.chmod(self.path(f + "/x.enc"), 0o660)
                inode = os.stat(self.path(f + "/x.enc")).st_ino
                harness.fill_up(self.path(f + "/filler"), leave=leave)
                line = compressed(b"x.txt", b"x.enc") if written else compress_failed(b"x.txt", RW)
                self.expect_run([f + "/x.txt"], [line], user=(MEMBER, MEMBER, [SHARED_GROUP]))
                if written:
                    self.assertEqual(zlib.decompress(self.read(f + "/x.enc")), data)
                    st = os.stat(self.path(f + "/x.enc"))
                    self.assertEqual((st.st_ino, st.st_uid, st.st_gid), (inode, OWNER, SHARED_GROUP), "rewritten")
                else:
                    self.assertEqual(self.read(f + "/x.enc"), b"the old output" * 3000)
                self.assertEqual(sorted(os.listdir(disk)), [b"filler", b"x.enc", b"x.txt"])

    def test_a_copy_whose_name_cannot_be_flushed(self):
        # A group member in a folder it may write but not read: the copy beside a rewrite can be
        # named, not flushed with its name. Another file's output is rewritten as "wb" would; the
        # input's own file (own.enc is its own output) is not, since a crash would take its bytes.
        os.chown(self.dir, OWNER, SHARED_GROUP)
        self.put("a.txt", TEXT)
        data = os.urandom(4096)
        for name, content in (("a.enc", b"the old output"), ("own.enc", data)):
            self.put(name, content)
            os.chown(self.path(name), OWNER, SHARED_GROUP)
            os.chmod(self.path(name), 0o660)
        os.chmod(self.path("a.txt"), 0o644)
        os.chmod(self.dir, 0o2730)
        self.expect_run(["a.txt", "own.enc"], [compressed(b"a.txt", b"a.enc"), compress_failed(b"own.enc", RW)],
                        user=(MEMBER, MEMBER, [SHARED_GROUP]))
        self.assertEqual(zlib.decompress(self.read("a.enc")), TEXT)
        self.assertEqual(self.read("own.enc"), data, "the input's own bytes stay")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.enc", "a.txt", "own.enc"])

    def test_a_file_mounted_at_the_name_is_rewritten(self):
        # As containers mount single files: the name cannot be renamed over, the file's bytes change.
        self.put("outside.enc", b"the old output")
        self.put("d/a.txt", TEXT)
        self.put("d/a.enc", b"")
        if subprocess.run(["mount", "--bind", self.path("outside.enc"), self.path("d/a.enc")],
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this machine does not let a file be bind-mounted")
        self.addCleanup(subprocess.run, ["umount", self.path("d/a.enc")], stderr=subprocess.DEVNULL)
        self.expect_run(["d/a.txt"], [compressed(b"a.txt", b"a.enc")])
        self.assertEqual(zlib.decompress(self.read("outside.enc")), TEXT)
        self.assertEqual(os.stat(self.path("d/a.enc")).st_ino, os.stat(self.path("outside.enc")).st_ino)
        self.assertEqual(sorted(os.listdir(self.path("d"))), [b"a.enc", b"a.txt"])

    def test_an_input_under_a_lease_is_read_once_its_holder_gives_it_back(self):
        # A file server holds a write lease; opening the file asks for it back, as "rb" would.
        self.put("leased.txt", TEXT)
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path("leased.txt")],
                                  stdout=subprocess.PIPE)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.assertEqual(holder.stdout.readline(), b"leased\n")
        self.expect_run(["leased.txt"], [compressed(b"leased.txt", b"leased.enc")])
        self.assertEqual(holder.stdout.readline(), b"given back\n")
        self.assertEqual(zlib.decompress(self.read("leased.enc")), TEXT)


# Takes a write lease on a file and gives it back a little after an opener asks for it.
LEASE_HOLDER = """
import fcntl, os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
asked = []
signal.signal(signal.SIGIO, lambda *_: asked.append(1))
fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)  # F_SETLEASE
print("leased", flush=True)
while not asked:
    time.sleep(0.01)
time.sleep(0.3)
fcntl.fcntl(fd, 1024, fcntl.F_UNLCK)
print("given back", flush=True)
"""


class RewriteInPlace(ScratchCase):
    """Held just before its first byte, a rewrite in place shows what stands beside it, and no
    stop can cut it short."""

    def setUp(self):
        super().setUp()
        self.require_linux("owners and signals")
        self.require_root("files of other users")
        self.require_hooks()

    def test_held_before_the_first_byte(self):
        # A group member replaces the owner's longer output: the copy beside it is the member's
        # own, private (whatever the folder's default ACL gives others) and flushed; a stop waits
        # for the rewrite; the old tail goes.
        os.chown(self.dir, OWNER, SHARED_GROUP)
        os.chmod(self.dir, 0o2777)
        default_acl = shutil.which("setfacl") and subprocess.run(
            ["setfacl", "-d", "-m", "u:%d:rw" % harness.NOBODY, self.dir], stderr=subprocess.DEVNULL).returncode == 0
        self.put("x.txt", TEXT)
        self.put("x.enc", os.urandom(64 << 10))
        os.chown(self.path("x.enc"), OWNER, SHARED_GROUP)
        os.chmod(self.path("x.enc"), 0o664)
        inode = os.stat(self.path("x.enc")).st_ino
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "in place"
        proc = harness.start(["x.txt"], self.dir, env=trace.env,
                             preexec_fn=lambda: (os.setgroups([SHARED_GROUP]), os.setgid(MEMBER), os.setuid(MEMBER)))
        self.assertTrue(trace.wait_for("in place", proc), trace.events())
        copies = [n for n in os.listdir(self.dir) if harness.is_temporary(n)]
        self.assertEqual(len(copies), 1, "a copy stands beside the old file")
        st = os.stat(os.path.join(self.dir, copies[0]))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (MEMBER, 0o600))
        if default_acl:
            acl = subprocess.run(["getfacl", "-n", "-p", os.path.join(self.dir, copies[0])], stdout=subprocess.PIPE,
                                 check=True).stdout
            self.assertNotIn(b"user:%d" % harness.NOBODY, acl, "the folder's default ACL reaches the copy")
        with open(os.path.join(self.dir, copies[0]), "rb") as f:
            self.assertEqual(f.read(), zlib.compress(TEXT, 6))
        self.assertIn("copy flushed", trace.events())
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM, "the stop acts once the rewrite is done")
        self.assertEqual(self.read("x.enc"), zlib.compress(TEXT, 6), "the whole new bytes and no old tail")
        self.assertEqual(os.stat(self.path("x.enc")).st_ino, inode)
        self.assertEqual(trace.events()[trace.events().index("in place"):].count("flush"), 1, "the rewrite is flushed")
        self.assertEqual(sorted(os.listdir(self.dir)), ["x.enc", "x.txt"])

    def test_the_room_past_the_old_end_is_asked_for_without_moving_it(self):
        # Held before the first byte of a longer output's rewrite, the old file is as it was.
        os.chown(self.dir, OWNER, SHARED_GROUP)
        os.chmod(self.dir, 0o2777)
        self.put("x.txt", harness.noise(256 << 10))
        self.put("x.enc", b"the old output")
        os.chown(self.path("x.enc"), OWNER, SHARED_GROUP)
        os.chmod(self.path("x.enc"), 0o664)
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "in place"
        proc = harness.start(["x.txt"], self.dir, env=trace.env,
                             preexec_fn=lambda: (os.setgroups([SHARED_GROUP]), os.setgid(MEMBER), os.setuid(MEMBER)))
        self.assertTrue(trace.wait_for("in place", proc), trace.events())
        self.assertEqual(self.read("x.enc"), b"the old output", "its length and bytes, before the first byte")
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(out, harness.console(compressed(b"x.txt", b"x.enc")))
        self.assertEqual(zlib.decompress(self.read("x.enc")), harness.noise(256 << 10))

    def test_a_stop_waits_for_a_rewrite_without_a_copy(self):
        # chattr +i refuses new names with EPERM, even to root: the file is rewritten without a copy
        # beside it (the row "a folder that takes no new name" of ROWS), and a stop held before the
        # first byte of that rewrite acts once it is done.
        self.put("ro2/c.txt", TEXT + b"c")
        self.put("ro2/c.enc", os.urandom(64 << 10))
        if subprocess.run(["chattr", "+i", self.path("ro2")], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this file system has no immutable folders")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.path("ro2")])
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "in place"
        proc = harness.start(["ro2/c.txt"], self.dir, env=trace.env)
        self.assertTrue(trace.wait_for("in place", proc), trace.events())
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertIn("plan rewrite without copy", trace.events())
        self.assertEqual(self.read("ro2/c.enc"), zlib.compress(TEXT + b"c", 6), "the rewrite ran to its end")


class OneFolderHandle(ScratchCase):

    def test_a_folder_swapped_while_the_input_is_read_keeps_the_outputs_attributes(self):
        # The old output's attributes are read from the folder the input was read from, not from
        # whatever now stands at its path.
        self.require_linux("extended attributes")
        self.require_hooks()
        self.put("d/a.txt", TEXT)
        self.put("d/a.enc", b"the old output")
        try:
            os.setxattr(self.path("d/a.enc"), "user.origin", b"here")
        except OSError as e:
            self.skipTest("this file system keeps no extended attributes: %s" % e)
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "read"
        proc = harness.start(["d/a.txt"], self.dir, env=trace.env)
        self.assertTrue(trace.wait_for("read", proc))
        os.rename(self.path("d"), self.path("d.moved"))
        self.put("d/a.enc", b"another output")
        os.setxattr(self.path("d/a.enc"), "user.origin", b"elsewhere")
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err), (harness.console(compressed(b"a.txt", b"a.enc")), b""))
        self.assertEqual(zlib.decompress(self.read("d.moved/a.enc")), TEXT)
        self.assertEqual(os.getxattr(self.path("d.moved/a.enc"), "user.origin"), b"here")
        self.assertEqual(self.read("d/a.enc"), b"another output")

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

    def test_a_folder_swapped_between_two_of_its_files(self):
        # Files of one folder share its handle only while the path still leads to that folder: the
        # next file is read from, and written to, the folder that stands at the path by then.
        self.require_linux("folders renamed while zconv runs")
        self.require_hooks()
        self.put("d/a.txt", TEXT)
        self.put("d/b.txt", TEXT)
        trace = Trace(self, pause_ms=1500)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "read"
        proc = harness.start(["d/a.txt", "d/b.txt"], self.dir, env=trace.env)
        self.assertTrue(trace.wait_for("read", proc))
        os.rename(self.path("d"), self.path("d.moved"))
        self.put("d/b.txt", TEXT + b"b")
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err), (harness.console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")), b""))
        self.assertEqual(sorted(os.listdir(self.path("d.moved"))), [b"a.enc", b"a.txt", b"b.txt"])
        self.assertEqual(zlib.decompress(self.read("d/b.enc")), TEXT + b"b")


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

    def cut_power(self, then=lambda: None):
        """Cuts the disk off, does `then` (what a run still holding files there needs), unmounts."""
        fd = os.open(self.mnt, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)
        then()
        subprocess.run(["umount", self.mnt], check=True)

    def test_a_rewrite_cut_off_half_way_leaves_its_copy(self):
        # A file of two names is rewritten in place beside a copy; the power goes while the run
        # holds between the cut and the first byte, and the run is killed. The copy's bytes and its
        # name were flushed before the cut: it is there after the power comes back.
        self.require_hooks()
        data = os.urandom(256 << 10)
        with open(os.path.join(self.mnt, "x.txt"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.mnt, "x.enc"), "wb") as f:
            f.write(b"the old output")
        os.link(os.path.join(self.mnt, "x.enc"), os.path.join(self.mnt, "keep.enc"))
        os.sync()
        trace = Trace(self, pause_ms=30000)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "cut"
        proc = harness.start(["x.txt"], self.mnt, env=trace.env)
        self.assertTrue(trace.wait_for("cut", proc), trace.events())
        # The run holds every stop it can; only a kill ends it now.
        self.cut_power(then=lambda: (proc.kill(), proc.communicate(timeout=60)))
        self.assertTrue(self.mount())
        copies = [n for n in os.listdir(self.mnt) if harness.is_temporary(n)]
        self.assertEqual(len(copies), 1, os.listdir(self.mnt))
        with open(os.path.join(self.mnt, copies[0]), "rb") as f:
            self.assertEqual(zlib.decompress(f.read()), data)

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
        # The renames committed at once by the folder's fsync (the new files' data is not written
        # by it: delayed allocation), and the power cut right after, so that no writeback the
        # rest of the machine sets off can bring their data to the disk: only zconv's own flush.
        folder = os.open(self.mnt, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
        self.cut_power()
        self.assertTrue(self.mount())
        for name, was in (("old.enc", old), ("own.enc", data)):
            with open(os.path.join(self.mnt, name), "rb") as f:
                after = f.read()
            if after != was:
                self.assertEqual(len(after), len(zlib.compress(data, 6)), name + ": neither the old bytes nor the new")
                self.assertEqual(zlib.decompress(after), data, name)
