"""Another program, or another run of zconv, acting on an output while zconv writes it, at the test
build's pause points: a file that appears at the name, two runs whose inputs share one output, a
file dropped twice that is its own output. Each ends with one run's whole output at the name, an
honest report from each run, and nothing left beside it. On Linux the output is another user's, so
that it is rewritten in place as under wine, where every existing output is."""
import os
import shutil
import subprocess
import sys
import zlib

import harness
from harness import RW, ScratchCase, Trace, compress_failed, compressed, expanded

OWNER, MEMBER, SHARED_GROUP = 1001, 1002, 2000
TEXT = b"Two runs at once, and a file that appears.\n" * 2000
PAUSE_MS = 8000


class Races(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_hooks()
        if harness.RUNNER:
            self.skipTest("a memory checker starts too slowly to act at a pause point")
        if not harness.WINE:
            self.require_root("files of another user")
            os.chown(self.dir, OWNER, SHARED_GROUP)
            os.chmod(self.dir, 0o2777)

    def owners_file(self, name, data, mode=0o660):
        """A file of the output's owner, which the run (a group member on Linux) may write."""
        path = self.put(name, data)
        if not harness.WINE:
            os.chown(path, OWNER, SHARED_GROUP)
        os.chmod(path, mode)
        return path

    def start(self, args, trace, pause_at):
        trace.env["ZCONV_TEST_PAUSE_AT"] = pause_at
        become_member = None if harness.WINE else (
            lambda: (os.setgroups([SHARED_GROUP]), os.setgid(MEMBER), os.setuid(MEMBER)))
        proc = harness.start(args, self.dir, env=trace.env, preexec_fn=become_member)
        self.assertTrue(trace.wait_for(pause_at, proc), trace.events())
        return proc

    def other_run(self, *args):
        user = None if harness.WINE else (MEMBER, MEMBER, [SHARED_GROUP])
        out, status = harness.run(list(args), self.dir, user=user)
        self.assertEqual(status, 0)
        return out

    def expect_only(self, *names):
        self.assertEqual(sorted(map(os.fsdecode, os.listdir(self.dir))), sorted(names))

    def test_a_file_that_appears_while_a_new_output_is_written(self):
        # It is looked at and replaced as any other: its owner and mode stay, since it is
        # rewritten in place, and the new bytes reach the disk before it changes.
        self.put("b.txt", TEXT)
        os.chmod(self.path("b.txt"), 0o644)
        trace = Trace(self, pause_ms=PAUSE_MS)
        proc = self.start(["b.txt"], trace, "writing")
        self.owners_file("b.enc", b"another user's file", mode=0o660)
        inode = os.stat(self.path("b.enc")).st_ino
        out, err = proc.communicate(timeout=120)
        self.assertEqual((out, err), (harness.console(compressed(b"b.txt", b"b.enc")), b""))
        st = os.stat(self.path("b.enc"))
        self.assertEqual((st.st_ino, st.st_mode & 0o7777), (inode, 0o660))
        if not harness.WINE:
            self.assertEqual((st.st_uid, st.st_gid), (OWNER, SHARED_GROUP))
        self.assertEqual(zlib.decompress(self.read("b.enc")), TEXT)
        events = trace.events()
        self.assertEqual([e for e in events if e.startswith("plan ")], ["plan new name", "plan rewrite beside copy"])
        self.assertIn("flush", events[events.index("plan rewrite beside copy"):])
        self.expect_only("b.enc", "b.txt")

    def test_two_runs_whose_inputs_share_one_output(self):
        # n.enc and n.z both give n.dec. The second to rewrite it finds it changed since it looked
        # and leaves it alone: the first one's output stands whole.
        first, second = harness.noise(300 << 10), harness.noise(100 << 10, seed=2)
        self.put("n.enc", zlib.compress(first, 6))
        self.put("n.z", zlib.compress(second, 6))
        self.owners_file("n.dec", b"the old output" * 100)
        trace = Trace(self, pause_ms=PAUSE_MS)
        late = self.start(["n.z"], trace, "writing")
        self.assertEqual(self.other_run("n.enc"), harness.console(expanded(b"n.enc", b"n.dec")))
        out, err = late.communicate(timeout=120)
        self.assertEqual((out, err), (harness.console(harness.expand_failed(b"n.z", RW)), b""))
        self.assertEqual(self.read("n.dec"), first)
        self.expect_only("n.dec", "n.enc", "n.z")

    def test_a_file_dropped_twice_that_is_its_own_output(self):
        # x.enc holds data, not a stream: it compresses onto itself. The second run reads it while
        # the first has set its end and not yet written; it leaves the file to the first run, whose
        # output then holds the data whole.
        data = harness.noise(200 << 10) + TEXT
        self.owners_file("x.enc", data)
        trace = Trace(self, pause_ms=PAUSE_MS)
        first = self.start(["x.enc"], trace, "cut")
        self.assertEqual(self.other_run("x.enc"), harness.console(compress_failed(b"x.enc", RW)))
        out, err = first.communicate(timeout=120)
        self.assertEqual((out, err), (harness.console(compressed(b"x.enc", b"x.enc")), b""))
        self.assertEqual(zlib.decompress(self.read("x.enc")), data)
        self.expect_only("x.enc")

    def test_two_runs_that_make_the_same_new_output(self):
        # a.txt and a.md both give a.enc, which is not there yet. The run that finds the other's
        # output at the name once its own is written replaces it, as it would any output: each
        # report says what happened, and the name holds the whole output of a run that says so.
        first, second = TEXT + b"first", TEXT + b"second"
        self.put("a.txt", first)
        self.put("a.md", second)
        trace = Trace(self, pause_ms=PAUSE_MS)
        late = self.start(["a.md"], trace, "writing")
        self.assertEqual(self.other_run("a.txt"), harness.console(compressed(b"a.txt", b"a.enc")))
        out, err = late.communicate(timeout=120)
        self.assertEqual(err, b"")
        self.assertIn(out, (harness.console(compressed(b"a.md", b"a.enc")), harness.console(compress_failed(b"a.md", RW))))
        standing = second if out == harness.console(compressed(b"a.md", b"a.enc")) else first
        self.assertEqual(zlib.decompress(self.read("a.enc")), standing)
        self.assertIn("plan new name", trace.events())
        self.assertGreater(len([e for e in trace.events() if e.startswith("plan ")]), 1, "the name was looked at again")
        self.expect_only("a.enc", "a.md", "a.txt")


# Holds a lock on a file until its standard input closes: "flock sh", "flock ex", "fcntl rd" (the
# whole file, for reading), "fcntl wr" (the whole file, for writing).
LOCK_HOLDER = """
import fcntl, os, sys
kind, how = sys.argv[2].split()
fd = os.open(sys.argv[1], os.O_RDWR)
if kind == "flock":
    fcntl.flock(fd, fcntl.LOCK_SH if how == "sh" else fcntl.LOCK_EX)
else:
    fcntl.lockf(fd, fcntl.LOCK_SH if how == "rd" else fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


class OthersMeanwhile(ScratchCase):
    """What other programs do to an output while zconv works on it. A change of its attributes alone
    is no change of its bytes, and another program's read lock no writing; another run that puts its
    own output at the name after this run looked leaves this run nothing to replace."""

    SHARED = (MEMBER, MEMBER, [SHARED_GROUP])

    def setUp(self):
        super().setUp()
        self.require_linux("owners, links and locks")
        self.require_root("files of other users")
        self.require_hooks()
        if harness.RUNNER:
            self.skipTest("a memory checker starts too slowly to act at a pause point")
        self.cases = 0

    def lay_out(self, whose):
        """A folder of the case's own with the input and its output as the case has them: the
        user's own output (renamed over), another user's (rewritten beside a copy), or an input that
        is its own output. Returns the folder, the input's name, the output's, and what the output
        will hold."""
        self.cases += 1
        folder = "c%d" % self.cases
        os.mkdir(self.path(folder))
        os.chown(self.path(folder), OWNER, SHARED_GROUP)
        os.chmod(self.path(folder), 0o2777)
        data = harness.noise(64 << 10) + TEXT
        output = folder + "/x.enc"
        if whose in ("own input", "the user's own input"):
            self.put(output, data)
            os.chown(self.path(output), *((MEMBER, MEMBER) if whose == "the user's own input" else (OWNER, SHARED_GROUP)))
            os.chmod(self.path(output), 0o660)
            return folder, "x.enc", "x.enc", data
        self.put(folder + "/x.txt", data)
        os.chmod(self.path(folder + "/x.txt"), 0o644)
        self.put(output, b"the old output" * 100)
        os.chown(self.path(output), *((MEMBER, MEMBER) if whose == "the user's" else (OWNER, SHARED_GROUP)))
        os.chmod(self.path(output), 0o660)
        return folder, "x.txt", "x.enc", data

    def start(self, folder, name, pause_at="writing"):
        trace = Trace(self, pause_ms=3000)
        trace.env["ZCONV_TEST_PAUSE_AT"] = pause_at
        proc = harness.start([name], self.path(folder), env=trace.env,
                             preexec_fn=lambda: (os.setgroups([SHARED_GROUP]), os.setgid(MEMBER), os.setuid(MEMBER)))
        self.assertTrue(trace.wait_for(pause_at, proc), trace.events())
        return proc, trace

    # what another program does to the output while the run writes, and how
    TOUCHES = [
        ("its read time set", lambda path: os.utime(path, ns=(12345, os.stat(path).st_mtime_ns))),
        ("its mode set to what it is", lambda path: os.chmod(path, os.stat(path).st_mode & 0o7777)),
        ("a second name given to it", lambda path: os.link(path, path + b".keep")),
    ]

    def test_a_change_of_attributes_alone(self):
        for whose in ("the user's", "another user's", "own input"):
            for what, touch in self.TOUCHES:
                with self.subTest(whose=whose, touch=what):
                    folder, name, output, data = self.lay_out(whose)
                    proc, trace = self.start(folder, name)
                    touch(self.path(folder + "/" + output))
                    out, err = proc.communicate(timeout=60)
                    self.assertEqual((out, err), (harness.console(compressed(name.encode(), output.encode())), b""),
                                     trace.events())
                    self.assertEqual(zlib.decompress(self.read(folder + "/" + output)), data)
                    if os.path.exists(self.path(folder + "/" + output + ".keep")):
                        self.assertEqual(self.read(folder + "/" + output + ".keep"), self.read(folder + "/" + output),
                                         "the second name's bytes")

    def test_an_input_that_is_its_own_output_saved_by_another_program_meanwhile(self):
        # x.enc is read whole; before zconv looks at its output, which is x.enc itself, an editor
        # saves it in place. Its bytes are the editor's now, the only copy of them: left alone.
        for whose in ("the user's own input", "own input"):
            with self.subTest(whose):
                folder, name, output, _ = self.lay_out(whose)
                proc, trace = self.start(folder, name, pause_at="read")
                with open(self.path(folder + "/x.enc"), "r+b") as f:
                    f.write(b"saved by an editor")
                    f.truncate()
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err), (harness.console(compress_failed(b"x.enc", RW)), b""), trace.events())
                self.assertEqual(self.read(folder + "/x.enc"), b"saved by an editor")
                self.assertEqual(os.listdir(self.path(folder)), [b"x.enc"])

    def test_another_run_replaces_the_users_output_after_this_one_looked(self):
        # Both runs rename a new file over x.enc. The one that looked first and comes last finds
        # another file at the name than it looked at, and leaves it to the run that put it there.
        folder, _, _, _ = self.lay_out("the user's")
        self.put(folder + "/x.md", TEXT + b"the other input")
        late, trace = self.start(folder, "x.md")
        out, status = harness.run(["x.txt"], self.path(folder), user=self.SHARED)
        self.assertEqual((out, status), (harness.console(compressed(b"x.txt", b"x.enc")), 0))
        replaced = self.read(folder + "/x.enc")
        out, err = late.communicate(timeout=60)
        self.assertEqual((out, err), (harness.console(compress_failed(b"x.md", RW)), b""), trace.events())
        self.assertEqual(self.read(folder + "/x.enc"), replaced, "the other run's output stands")
        self.assertEqual(sorted(os.listdir(self.path(folder))), [b"x.enc", b"x.md", b"x.txt"])

    def hold_lock(self, path, kind):
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, kind], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return holder

    def test_other_programs_locks(self):
        # A reader's lock, of either kind, leaves a rewrite free; a lock over the whole file for
        # writing says another program writes it, and zconv leaves it alone, as it does for another
        # run.
        for whose in ("another user's", "own input"):
            for kind, written in (("flock sh", True), ("fcntl rd", True), ("flock ex", False), ("fcntl wr", False)):
                with self.subTest(whose=whose, lock=kind):
                    folder, name, output, data = self.lay_out(whose)
                    path = self.path(folder + "/" + output)
                    before = self.read(folder + "/" + output)
                    holder = self.hold_lock(path, kind)
                    trace = Trace(self)
                    out, status = harness.run([name], self.path(folder), user=self.SHARED, env=trace.env)
                    holder.communicate(b"", timeout=30)
                    line = compressed(name.encode(), output.encode()) if written else compress_failed(name.encode(), RW)
                    self.assertEqual((out, status), (harness.console(line), 0), trace.events())
                    with open(path, "rb") as f:
                        now = f.read()
                    self.assertEqual(zlib.decompress(now) if written else now, data if written else before)
                    self.assertEqual(sorted(os.listdir(self.path(folder))), sorted({name.encode(), output.encode()}))


class OnFuse(ScratchCase):
    """A file system without unnamed files (bindfs, FUSE): the new output has a temporary name, and
    takes the output's name only where nothing stands there, never over a file that appeared at it
    while the output was written."""

    def test_a_file_that_appears_while_a_new_output_is_written(self):
        self.require_linux("FUSE")
        self.require_root("mounting a FUSE file system")
        self.require_hooks()
        if harness.RUNNER:
            self.skipTest("a memory checker starts too slowly to act at a pause point")
        if not shutil.which("bindfs"):
            self.skipTest("bindfs is not installed")
        os.mkdir(self.path("under"))
        os.mkdir(self.path("fuse"))
        if subprocess.run(["bindfs", self.path("under"), self.path("fuse")], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this machine does not let a FUSE file system be mounted")
        self.addCleanup(subprocess.run, ["umount", self.path("fuse")])
        self.put("fuse/b.txt", TEXT)
        trace = Trace(self, pause_ms=PAUSE_MS)
        trace.env["ZCONV_TEST_PAUSE_AT"] = "writing"
        proc = harness.start(["b.txt"], self.path("fuse"), env=trace.env)
        self.assertTrue(trace.wait_for("writing", proc), trace.events())
        self.put("fuse/b.enc", b"a file another program made")
        os.link(self.path("fuse/b.enc"), self.path("fuse/keep.enc"))  # a file of two names: rewritten
        out, err = proc.communicate(timeout=120)
        self.assertEqual((out, err), (harness.console(compressed(b"b.txt", b"b.enc")), b""))
        self.assertEqual([e for e in trace.events() if e.startswith("plan ")], ["plan new name", "plan rewrite beside copy"])
        self.assertEqual((self.read("fuse/b.enc"), self.read("fuse/keep.enc")), (zlib.compress(TEXT, 6),) * 2)
        self.assertEqual(sorted(os.listdir(self.path("fuse"))), [b"b.enc", b"b.txt", b"keep.enc"])
