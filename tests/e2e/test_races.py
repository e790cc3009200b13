"""Another program, or another run of zconv, acting on an output while zconv writes it, at the test
build's pause points: a file that appears at the name, two runs whose inputs share one output, a
file dropped twice that is its own output. Each ends with one run's whole output at the name, an
honest report from each run, and nothing left beside it. On Linux the output is another user's, so
that it is rewritten in place as under wine, where every existing output is."""
import os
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
