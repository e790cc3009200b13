"""zconv.exe under wine replaces an output as Windows users meet it: a viewer that shares or maps
the old file, a link at the output's name another program holds, a private file, a reader polling
the name, several runs at once. Each leaves the old bytes or the whole new ones, touches nothing a
link points to, widens no access, and leaves nothing behind.

What Linux meets alike (a new output, the user's own, one of two names, the input under another
spelling, links, modes, a read-only output, a folder that takes no new name) is one table run on
both systems, test_replacement.ROWS: under wine each row is taken wine's own way and the way real
Windows takes an output."""
import os
import random
import subprocess
import threading
import time
import zlib

import harness
from harness import ABC_STREAM, RW, ScratchCase, Trace, compress_failed, compressed, windows_path

TEXT = b"Replaced as a rewrite would replace it.\n" * 200


class WindowsCase(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_wine("Win32 sharing, links and attributes")

    def holder(self):
        holder = os.environ.get("ZCONV_HOLDER")
        if not holder:
            self.skipTest("the holder program was not built")
        return holder

    def expect_only(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names), "nothing is left beside the outputs")


class Holders(WindowsCase):

    # sharing the holder grants (m: it maps a view; W: it holds the file open for writing too),
    # whether the new output is shorter than the old, and whether the output is replaced
    CASES = [
        ("a viewer that shares writing", "rw", False, True),
        ("an editor that writes it too, sharing writing", "rwW", False, True),
        ("a viewer that shares writing and deleting", "rwd", False, True),
        ("a viewer that maps the file, the new output longer", "rwm", False, True),
        ("a viewer that maps the file, the new output shorter", "rwm", True, False),
        ("a holder that denies writing", "r", False, False),
    ]

    def test_each_holder(self):
        self.holder()
        self.require_hooks()
        for i, (what, share, shorter, replaced) in enumerate(self.CASES):
            with self.subTest(what):
                name = "v%d" % i
                old = os.urandom(64 << 10) if shorter else b"the old output"
                self.put(name + ".txt", TEXT)
                self.put(name + ".enc", old)
                holder = harness.hold(self, self.path(name + ".enc"), share)
                trace = Trace(self)
                started = time.monotonic()
                out, status = harness.run([name + ".txt"], self.dir, env=trace.env)
                line = compressed if replaced else lambda n, o: compress_failed(n, RW)
                self.assertEqual((out, status), (harness.console(line(name.encode() + b".txt", name.encode() + b".enc")), 0))
                held = harness.held_bytes(holder)
                if replaced:
                    self.assertEqual(zlib.decompress(self.read(name + ".enc")), TEXT)
                    self.assertEqual(held, self.read(name + ".enc"), "the holder reads the new bytes")
                else:
                    self.assertEqual(self.read(name + ".enc"), old, "the old bytes stay whole")
                    self.assertEqual(held, old)
                if share == "r":
                    self.assertGreater(time.monotonic() - started, 0.9, "a holder is given about a second to let go")
                self.assertEqual([n for n in os.listdir(self.dir) if harness.is_temporary(n)], [])


class Links(WindowsCase):
    """A link at the output's name is replaced itself, as on Linux: what it points to, in another
    folder or in the same one, is never touched (rows of test_replacement.ROWS); nor while another
    program holds it."""

    def test_a_held_target_is_not_written_through_the_link(self):
        # Wine refuses to rename over a name whose file another program has open, so the link
        # cannot go; its target must still never be rewritten.
        self.holder()
        os.mkdir(self.path("d"))
        self.put("other/a.enc", b"the link's target")
        self.put("d/a.txt", TEXT)
        os.symlink("../other/a.enc", self.path("d/a.enc"))
        holder = harness.hold(self, self.path("other/a.enc"), "rw")
        out, _ = harness.run(["d/a.txt"], self.dir)
        self.assertIn(out, (harness.console(compressed(b"a.txt", b"a.enc")),
                            harness.console(compress_failed(b"a.txt", RW))))
        self.assertEqual(harness.held_bytes(holder), b"the link's target")
        self.assertEqual(self.read("other/a.enc"), b"the link's target")


class Access(WindowsCase):

    def test_a_replaced_output_keeps_its_mode_and_is_never_wider_meanwhile(self):
        self.require_hooks()
        for mode in (0o600, 0o640, 0o664, 0o755):
            with self.subTest(mode=oct(mode)):
                name = "m%o" % mode
                self.put(name + ".txt", TEXT)
                self.put(name + ".enc", b"old")
                os.chmod(self.path(name + ".enc"), mode)
                trace = Trace(self, pause_ms=1500)
                proc = harness.start([name + ".txt"], self.dir, env=trace.env)
                self.assertTrue(trace.wait_for("writing", proc))
                meanwhile = [os.stat(os.path.join(self.dir, n)).st_mode & 0o777
                             for n in os.listdir(self.dir) if harness.is_temporary(n)]
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(out, harness.console(compressed(name.encode() + b".txt", name.encode() + b".enc")))
                self.assertEqual(len(meanwhile), 1)
                self.assertEqual(meanwhile[0] & ~mode, 0, "the temporary is never more open than the old output")
                self.assertEqual(os.stat(self.path(name + ".enc")).st_mode & 0o7777, mode)
                self.assertEqual(zlib.decompress(self.read(name + ".enc")), TEXT)



class TheName(WindowsCase):

    def test_a_reader_never_finds_the_name_empty(self):
        # Ten replacements of a file and of a link, while a reader polls both names.
        self.put("p.txt", TEXT)
        self.put("p.enc", b"old")
        self.put("q.txt", TEXT)
        self.put("target.enc", b"the link's target")
        os.symlink("target.enc", self.path("q.enc"))
        missing = {"p.enc": 0, "q.enc": 0}
        done = threading.Event()

        def poll():
            while not done.is_set():
                for name in missing:
                    if not os.path.lexists(self.path(name)):
                        missing[name] += 1

        reader = threading.Thread(target=poll)
        reader.start()
        try:
            out, _ = harness.run(["p.txt"] * 5 + ["q.txt"] + ["q.txt"] * 4, self.dir)
        finally:
            done.set()
            reader.join()
        self.assertEqual(out, harness.console(*[compressed(b"p.txt", b"p.enc")] * 5 + [compressed(b"q.txt", b"q.enc")] * 5))
        self.assertEqual(missing, {"p.enc": 0, "q.enc": 0})
        self.assertEqual(self.read("target.enc"), b"the link's target")
        self.expect_only("p.enc", "p.txt", "q.enc", "q.txt", "target.enc")

    def test_several_runs_at_once(self):
        # Runs replacing the same outputs at once leave each output whole and nothing beside it. A
        # run that finds an old output changed by another since it looked at it leaves it alone.
        names = ["c%d" % i for i in range(4)]
        for name in names:
            self.put(name + ".txt", TEXT + name.encode())
        self.put("c0.enc", b"an old output")
        self.put("c1.enc", b"another")
        runs = [harness.start([n + ".txt" for n in names], self.dir) for _ in range(6)]
        written = {n: compressed(n.encode() + b".txt", n.encode() + b".enc") for n in names}
        for proc in runs:
            out, err = proc.communicate(timeout=120)
            self.assertEqual(err, b"")
            lines = out.replace(b"\r\n", b"\n").splitlines(keepends=True)
            self.assertEqual(lines[-1], harness.PROMPT)
            for name, line in zip(names, lines):
                self.assertIn(line, (written[name], compress_failed(name.encode() + b".txt", RW)))
        for name in names:
            self.assertEqual(zlib.decompress(self.read(name + ".enc")), TEXT + name.encode())
        self.expect_only(*[n + ext for n in names for ext in (".txt", ".enc")])


class Room(WindowsCase):
    """wine reserves no room past a file's end (it answers that it does not know how): the free
    space decides whether the old file's growth fits, before any old byte changes."""

    def test_room_for_the_new_bytes_but_not_for_the_copy_and_the_growth(self):
        # Another file's output is rewritten without a copy, as "wb" would; the input that is its
        # own output (own.dec, a stream, expands onto itself) is left whole.
        self.require_root("mounting a small disk")
        rnd = random.Random(4)
        words = [bytes(rnd.choices(b"abcdefghij", k=rnd.randint(3, 8))) for _ in range(3000)]
        text = b" ".join(rnd.choices(words, k=(1200 << 10) // 6))
        for name, old, new, written in (("x.txt", b"old" * 1000, harness.noise(1 << 20), True),
                                        ("own.dec", zlib.compress(text, 6), text, False)):
            with self.subTest(name):
                disk = self.small_disk("d" + name, 4 << 20)
                d = os.path.basename(disk).decode()
                if name == "x.txt":
                    self.put(d + "/x.txt", new)
                self.put(d + "/" + name.replace(".txt", ".enc"), old)
                output = name.replace(".txt", ".enc")
                harness.fill_up(self.path(d + "/filler"), leave=1536 << 10)
                line = (compressed(b"x.txt", b"x.enc") if name == "x.txt" else harness.expanded(b"own.dec", b"own.dec")) \
                    if written else harness.expand_failed(name.encode(), RW)
                self.expect_run([d + "/" + name], [line])
                after = self.read(d + "/" + output)
                self.assertEqual(zlib.decompress(after) if written else after, new if written else old)
                self.assertEqual(sorted(os.listdir(disk)), sorted({b"filler", name.encode(), output.encode()}))


class AsOnWindows(WindowsCase):
    """The way real Windows takes an output, taken under wine by a test build told so
    (ZCONV_TEST_AS_WINDOWS=1): a new file made under the old one's access rules is renamed over it
    in one call, where it can have all the old one had."""

    def env(self, trace):
        trace.env["ZCONV_TEST_AS_WINDOWS"] = "1"
        return trace.env

    def test_another_run_renames_its_output_over_after_this_one_looked(self):
        # Both runs rename a new file over x.enc. The one that looked first and comes last finds
        # another file at the name than it looked at, and leaves it to the run that put it there.
        self.require_hooks()
        self.put("x.txt", TEXT)
        self.put("x.md", TEXT + b"the other input")
        self.put("x.enc", b"the old output")
        trace = Trace(self, pause_ms=8000)
        late = harness.start(["x.md"], self.dir, env=self.env(trace))
        self.assertTrue(trace.wait_for("writing", late), trace.events())
        out, _ = harness.run(["x.txt"], self.dir, env=dict(os.environ, ZCONV_TEST_AS_WINDOWS="1"))
        self.assertEqual(out, harness.console(compressed(b"x.txt", b"x.enc")))
        replaced = self.read("x.enc")
        out, err = late.communicate(timeout=120)
        self.assertEqual((out, err), (harness.console(compress_failed(b"x.md", RW)), b""), trace.events())
        self.assertIn("plan rename with identity", trace.events())
        self.assertEqual(self.read("x.enc"), replaced, "the other run's output stands")
        self.expect_only("x.enc", "x.md", "x.txt")

    def attributes(self, name, value=None):
        return Attributes.attributes(self, name, value)

    def test_a_renamed_output_has_the_old_ones_attributes_and_none_of_the_new_files(self):
        # The new file is made hidden and temporary; renamed over the old output, it has the old
        # one's attributes, marked changed (0 in FILE_BASIC_INFO would leave its own).
        self.require_hooks()
        hidden, system, archive, temporary = 0x2, 0x4, 0x20, 0x100
        for name, old in (("plain", 0), ("hidden", hidden), ("system", hidden | system)):
            with self.subTest(name):
                self.put(name + ".txt", TEXT)
                self.put(name + ".enc", b"the old output")
                if old:
                    self.attributes(name + ".enc", "%x" % old)
                trace = Trace(self)
                out, _ = harness.run([name + ".txt"], self.dir, env=self.env(trace))
                self.assertEqual(out, harness.console(compressed(name.encode() + b".txt", name.encode() + b".enc")))
                self.assertIn("plan rename with identity", trace.events())
                self.assertEqual(self.attributes(name + ".enc") & (hidden | system | archive | temporary), old | archive)

    def test_an_output_another_program_holds_is_rewritten_beside_a_copy(self):
        # The rename over it is refused while the holder has it open; the holder reads the new bytes.
        self.require_hooks()
        self.holder()
        self.put("a.txt", TEXT)
        self.put("a.enc", b"the old output")
        holder = harness.hold(self, self.path("a.enc"), "rw")
        trace = Trace(self)
        out, _ = harness.run(["a.txt"], self.dir, env=self.env(trace))
        self.assertEqual(out, harness.console(compressed(b"a.txt", b"a.enc")))
        plans = [e for e in trace.events() if e.startswith("plan ")]
        self.assertEqual(plans, ["plan rename with identity", "plan rewrite beside copy"])
        self.assertEqual(harness.held_bytes(holder), zlib.compress(TEXT, 6))
        self.expect_only("a.enc", "a.txt")

    def test_a_file_that_appears_while_the_output_is_written_keeps_its_own_rules(self):
        # Made under the folder's rules for a name where nothing was, the new file is not renamed
        # over what another program put there meanwhile: that file keeps its own rules (mode 0600).
        self.require_hooks()
        self.put("a.txt", TEXT)
        os.chmod(self.dir, 0o777)
        trace = Trace(self, pause_ms=3000)
        proc = harness.start(["a.txt"], self.dir, env=self.env(trace))
        self.assertTrue(trace.wait_for("writing", proc), trace.events())
        fd = os.open(self.path("a.enc"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"another program's file")
        os.close(fd)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(out, harness.console(compressed(b"a.txt", b"a.enc")), trace.events())
        self.assertEqual(zlib.decompress(self.read("a.enc")), TEXT)
        self.assertEqual(os.stat(self.path("a.enc")).st_mode & 0o777, 0o600, trace.events())
        self.expect_only("a.enc", "a.txt")


class Attributes(WindowsCase):

    def attributes(self, name, value=None):
        """The attributes the file holds, after setting them to `value` (hex) where given."""
        args = ["wine", self.holder(), "attributes", windows_path(self.path(name))]
        out = subprocess.run(args + ([value] if value else []), stdout=subprocess.PIPE, check=True).stdout
        return int(out, 16)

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

    def test_a_verbatim_name_is_used_as_it_stands(self):
        # \\?\ names are exact: a trailing dot or blank is part of the name.
        self.put("b.txt.", b"abc")
        self.put("c.txt ", b"abc")
        verbatim = "\\\\?\\" + windows_path(self.dir)
        self.expect_run([verbatim + "\\b.txt.", verbatim + "\\c.txt "],
                        [compressed(b"b.txt.", b"b.txt.enc"), compressed(b"c.txt ", b"c.enc")])
        self.assertEqual(self.read("b.txt.enc"), ABC_STREAM)
        self.assertEqual(self.read("c.enc"), ABC_STREAM)
