"""zconv.exe under wine on drive letters of their own, each a file system the test makes and mounts
(ext4, exFAT through exfat-fuse, FAT through fusefat, NTFS through ntfs-3g): a rewrite torn by a
disk another program fills, whose copy then takes the name; FAT, which grows no file by moving its
end and undoes a cut that writes follow; a copy a stop leaves, hidden where the drive keeps no
attributes; an input that is its own output under another spelling, which exFAT numbers apart; two
runs and an editor on one output; another program saving an input meanwhile; and, where the drive
renames only to a free name, the old file renamed aside."""
import os
import random
import shutil
import subprocess
import tempfile
import zlib

import harness
import test_io_faults as faults
import test_windows_replacement as replacement
from harness import RW, ScratchCase, Trace, compress_failed, compressed, console, expand_failed, on_drive, wine_drive

RND = random.Random(39)
WORDS = [bytes(RND.choices(b"abcdefghijklmnopqrstuvwxyz", k=RND.randint(2, 9))) for _ in range(4000)]
# Text that compresses to about 40% of it, 3 MiB.
TEXT = b" ".join(RND.choices(WORDS, k=(3 << 20) // 6))[:3 << 20]
STREAM = zlib.compress(TEXT, 6)
DRIVES = ("ext4", "exfat", "vfat")
HIDDEN, ARCHIVE = 0x2, 0x20


class DriveCase(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_wine("drive letters")
        self.require_root("mounting a file system")

    def each_drive(self, row, kinds=DRIVES):
        for kind in kinds:
            with self.subTest(kind):
                row(*wine_drive(self, kind), kind)

    def attributes(self, drive, name, ask="attributes"):
        """The file's attributes as it holds them, or, with ask="listed", as its folder lists them."""
        holder = os.environ.get("ZCONV_HOLDER")
        if not holder:
            self.skipTest("the holder program was not built")
        out = subprocess.run(["wine", holder, ask, on_drive(drive, name)], stdout=subprocess.PIPE, check=True)
        return int(out.stdout, 16)

    @staticmethod
    def copies(folder):
        return sorted(os.fsdecode(n) for n in os.listdir(folder) if b"zconv-" in n)

    @staticmethod
    def read(folder, name):
        with open(os.path.join(folder, os.fsencode(name)), "rb") as f:
            return f.read()

    @staticmethod
    def put(folder, name, data):
        with open(os.path.join(folder, os.fsencode(name)), "wb") as f:
            f.write(data)


class TornRewrites(DriveCase):
    """A rewrite in place torn by a disk that another program fills once its end is set: the copy
    beside it, which holds the whole new bytes, takes the output's name, with the old file's rules
    and none of the copy's own hidden and temporary marks."""

    def tear(self, drive, folder, name, env=None, terminate=None):
        """Runs zconv.exe on `name`, filling the drive at the rewrite's cut; the run's report and
        trace. With `terminate`, the run is ended by TerminateProcess once the trace notes that."""
        self.require_hooks()
        trace = Trace(self, pause_ms=3000)
        trace.env.update(env or {}, ZCONV_TEST_PAUSE_AT="cut")
        if terminate:
            launcher = os.environ.get("ZCONV_TERMINATE")
            if not launcher:
                self.skipTest("the terminating launcher was not built")
            proc = subprocess.Popen(["wine", launcher, drive + "\\", "@" + terminate, harness.ZCONV, on_drive(drive, name)],
                                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=trace.env)
        else:
            proc = harness.start([on_drive(drive, name)], self.dir, env=trace.env)
        self.assertTrue(trace.wait_for("cut", proc), trace.events())
        harness.fill_up(os.path.join(folder, b"filler"))
        out, err = proc.communicate(timeout=120)
        os.remove(os.path.join(folder, b"filler"))
        if terminate:
            self.assertEqual(proc.returncode, 0, "zconv.exe was not ended at %s: %r" % (terminate, err))
        return out, trace.events()

    def test_the_copy_takes_the_name(self):
        # Wine's own way (every output rewritten beside a copy), the way Windows takes a file of two
        # names, and an input that is its own output (a stream expanded onto itself).
        def row(folder, drive, kind):
            rows = [("wine's way", "a.txt", "a.enc", {}), ("its own output", "own.dec", "own.dec", {})]
            if kind == "ext4":  # FAT and exFAT hold no second name
                rows.insert(1, ("as on Windows, two names", "b.txt", "b.enc", {"ZCONV_TEST_AS_WINDOWS": "1"}))
            for what, name, output, env in rows:
                with self.subTest(what):
                    if name == "own.dec":
                        self.put(folder, name, STREAM)
                        new, line = TEXT, expand_failed(name.encode(), RW)
                    else:
                        self.put(folder, name, TEXT)
                        self.put(folder, output, b"the old output")
                        new, line = STREAM, compress_failed(name.encode(), RW)
                    if env:
                        os.link(os.path.join(folder, os.fsencode(output)), os.path.join(folder, b"keep.enc"))
                    out, events = self.tear(drive, folder, name, env)
                    self.assertIn("torn", events)
                    self.assertEqual(out, console(line), "a torn rewrite is reported")
                    self.assertIn("copy in place", events)
                    self.assertEqual(self.read(folder, output), new, "the copy took the name")
                    self.assertEqual(self.copies(folder), [])
                    for left in os.listdir(folder):
                        os.remove(os.path.join(folder, left))
        self.each_drive(row)

    def test_the_copy_in_place_has_the_old_rules_and_is_no_longer_hidden(self):
        def row(folder, drive, kind):
            self.put(folder, "a.txt", TEXT)
            self.put(folder, "a.enc", b"the old output")
            if kind == "ext4":  # FAT and exFAT keep no mode
                os.chmod(os.path.join(folder, b"a.enc"), 0o640)
            out, events = self.tear(drive, folder, "a.txt")
            self.assertIn("copy in place", events)
            self.assertEqual(self.read(folder, "a.enc"), STREAM)
            # Wine turns the old rules into a mode whose group bits follow the owner's (0770 here):
            # the group reads it again, as the private copy it was (0600) would not let it.
            mode = os.stat(os.path.join(folder, b"a.enc")).st_mode & 0o777
            if kind == "ext4":
                self.assertEqual(mode & 0o647, 0o640, oct(mode))
            self.assertEqual(self.attributes(drive, "a.enc"), ARCHIVE, "neither hidden nor temporary")
        self.each_drive(row)

    def test_a_stop_while_the_copy_waits_for_the_name_leaves_it_whole(self):
        # Another program holds the output: the torn output's name cannot be taken for about a
        # second, and the run is ended meanwhile. The copy, unmarked since the tear, stays.
        def row(folder, drive, kind):
            self.put(folder, "a.txt", TEXT)
            self.put(folder, "a.enc", b"the old output")
            holder = harness.hold(self, os.path.join(folder, b"a.enc"), "rw")
            self.tear(drive, folder, "a.txt", terminate="torn")
            harness.held_bytes(holder)
            [copy] = self.copies(folder)
            self.assertEqual(self.read(folder, copy), STREAM, "the whole new bytes stay")
            # exFAT and FAT keep no attributes: wine lists the copy as hidden for its name's leading dot.
            self.assertEqual(self.attributes(drive, copy, "listed") & HIDDEN, HIDDEN, "the copy a stop leaves is hidden")
            if kind == "ext4":
                self.assertEqual(self.attributes(drive, copy) & HIDDEN, HIDDEN, "and holds the attribute itself")
        self.each_drive(row)


class ExactLength(DriveCase):
    """A rewrite reports success only where the file holds exactly the new bytes. fusefat grows no
    file by moving its end, and undoes a cut that writes follow; wine, refused a longer end, writes
    a byte past the end in its place, and fusefat then puts later writes elsewhere."""

    def test_a_rewrite_leaves_exactly_the_new_bytes(self):
        rnd = random.Random(6)
        # what is converted, its bytes, the old output's (None: the input is its own output)
        rows = [("a shorter output over its own input", "own.enc", bytes(rnd.choices(b"abcdefgh ", k=1000)), None),
                ("a shorter output over a longer one", "long.txt", b"x" * 5000, b"y" * 3000),
                ("a longer output over a 4-byte one", "short.txt", rnd.randbytes(3000), b"abcd")]

        def row(folder, drive, kind):
            for what, name, data, old in rows:
                with self.subTest(what):
                    output = name[:-4] + ".enc"
                    self.put(folder, name, data)
                    if old is not None:
                        self.put(folder, output, old)
                    out, status = harness.run([on_drive(drive, name)], self.dir)
                    self.assertEqual((out, status), (console(compressed(name.encode(), output.encode())), 0))
                    self.assertEqual(self.read(folder, output), zlib.compress(data, 6))
            self.assertEqual(self.copies(folder), [])
        self.each_drive(row)


class TwoRuns(DriveCase):
    """An editor holds the output open for writing, sharing writing, so a rewrite shares writing
    too; another zconv run must still never write the same file at once."""

    def test_a_second_run_leaves_a_rewrite_under_way_alone(self):
        self.require_hooks()
        first, second = TEXT[: 1 << 20], TEXT[1 << 20: 2 << 20]

        def row(folder, drive, kind):
            self.put(folder, "notes.txt", first)
            self.put(folder, "notes.enc", b"the old notes")
            holder = harness.hold(self, os.path.join(folder, b"notes.enc"), "rwW")
            trace = Trace(self, pause_ms=4000)
            trace.env["ZCONV_TEST_PAUSE_AT"] = "rewriting"
            run_a = harness.start([on_drive(drive, "notes.txt")], self.dir, env=trace.env)
            self.assertTrue(trace.wait_for("rewriting", run_a), trace.events())
            os.remove(os.path.join(folder, b"notes.txt"))  # saved anew meanwhile (fusefat cuts no file)
            self.put(folder, "notes.txt", second)
            out_b, _ = harness.run([on_drive(drive, "notes.txt")], self.dir)
            out_a, _ = run_a.communicate(timeout=120)
            harness.held_bytes(holder)
            self.assertEqual(out_a, console(compressed(b"notes.txt", b"notes.enc")))
            self.assertEqual(out_b, console(compress_failed(b"notes.txt", RW)), "it leaves it to the first run")
            self.assertEqual(zlib.decompress(self.read(folder, "notes.enc")), first)
            self.assertEqual(self.copies(folder), [])
        self.each_drive(row, ("ext4", "exfat", "vfat"))


class OwnOutput(DriveCase):
    """An input that is its own output, by its own name or another spelling of it: exFAT and FAT
    under wine give each spelling its own file index. Its bytes exist nowhere else: where no copy
    fits beside it, it is refused untouched, and a save another program makes while zconv converts
    it is never overwritten (a save that shortens it: fusefat misplaces what is written at a
    large file's end)."""

    SPELLINGS = [("its own name", "own.enc", "own.enc"), ("another spelling", "CASE.ENC", "CASE.enc")]

    def each_spelling(self, row, kinds=DRIVES + ("ntfs",)):
        def on_drive_row(folder, drive, kind):
            for what, name, output in self.SPELLINGS:
                with self.subTest(what):
                    try:
                        row(folder, drive, name, output)
                    finally:  # a full disk left by a failed row would fail the next one's own writes
                        for left in os.listdir(folder):
                            os.remove(os.path.join(folder, left))
        self.each_drive(on_drive_row, kinds)

    def test_without_room_for_a_copy_it_is_refused_untouched(self):
        self.require_hooks()
        data = TEXT[: 1 << 20]

        def row(folder, drive, name, output):
            for as_windows in ("0", "1"):
                self.put(folder, name, data)  # anew each time: fusefat cuts no file
                harness.fill_up(os.path.join(folder, b"filler"), leave=200 << 10)
                trace = Trace(self)
                trace.env["ZCONV_TEST_AS_WINDOWS"] = as_windows
                out, _ = harness.run([on_drive(drive, name)], self.dir, env=trace.env)
                self.assertEqual(out, console(compress_failed(name.encode(), RW)), (as_windows, trace.events()))
                self.assertEqual(trace.events()[-1], "plan refuse")
                self.assertEqual(self.read(folder, name), data)
                self.assertEqual(sorted(os.fsdecode(n) for n in os.listdir(folder)), sorted(["filler", name]))
                for left in (b"filler", os.fsencode(name)):
                    os.remove(os.path.join(folder, left))
        self.each_spelling(row)

    def test_a_save_made_meanwhile_is_left_alone(self):
        # Another program saves it again, longer, once zconv has read it.
        self.require_hooks()
        data = TEXT[: 1 << 20]

        def row(folder, drive, name, output):
            self.put(folder, name, data)
            trace = Trace(self, pause_ms=3000)
            trace.env["ZCONV_TEST_PAUSE_AT"] = "read"
            proc = harness.start([on_drive(drive, name)], self.dir, env=trace.env)
            self.assertTrue(trace.wait_for("read", proc), trace.events())
            os.truncate(os.path.join(folder, os.fsencode(name)), len(data) - 100)  # what fusefat can save
            out, _ = proc.communicate(timeout=120)
            self.assertEqual(out, console(compress_failed(name.encode(), RW)), trace.events())
            self.assertEqual(self.read(folder, name), data[:-100])
            self.assertEqual(sorted(os.fsdecode(n) for n in os.listdir(folder)), [name])
        self.each_spelling(row)

    def test_with_room_it_is_converted_in_place_under_its_spelling(self):
        data = TEXT[: 1 << 20]

        def row(folder, drive, name, output):
            self.put(folder, name, data)
            out, _ = harness.run([on_drive(drive, name)], self.dir)
            self.assertEqual(out, console(compressed(name.encode(), output.encode())))
            [left] = os.listdir(folder)
            self.assertEqual(os.fsdecode(left).lower(), output.lower())
            self.assertEqual(zlib.decompress(self.read(folder, left)), data)
        self.each_spelling(row)


class ReplacementRows(DriveCase):
    """The Windows replacement rows (test_windows_replacement) on each drive: a holder of each kind,
    wine's own way and the way Windows takes an output, and several runs at once."""

    def test_each_holder(self):
        self.require_hooks()
        small = b"Replaced as a rewrite would replace it.\n" * 200

        def row(folder, drive, kind):
            for i, (what, share, shorter, replaced) in enumerate(replacement.Holders.CASES):
                with self.subTest(what):
                    name = "v%d" % i
                    old = os.urandom(64 << 10) if shorter else b"the old output"
                    self.put(folder, name + ".txt", small)
                    self.put(folder, name + ".enc", old)
                    holder = harness.hold(self, os.path.join(folder, os.fsencode(name + ".enc")), share)
                    out, _ = harness.run([on_drive(drive, name + ".txt")], self.dir)
                    txt, enc = name.encode() + b".txt", name.encode() + b".enc"
                    self.assertEqual(out, console(compressed(txt, enc) if replaced else compress_failed(txt, RW)))
                    held = harness.held_bytes(holder)
                    self.assertEqual(self.read(folder, name + ".enc"), zlib.compress(small, 6) if replaced else old)
                    if kind != "vfat":  # fusefat shows a file open before another wrote it at its old length
                        self.assertEqual(held, self.read(folder, name + ".enc"), "the holder reads what the name holds")
            self.assertEqual(self.copies(folder), [])
        self.each_drive(row)

    def test_new_replaced_and_renamed_outputs(self):
        self.require_hooks()

        def row(folder, drive, kind):
            # Where no rename goes over a file, the way Windows takes an output learns so from its
            # first try and renames the old file aside.
            aside = [] if harness.renames_over(folder) else ["plan rename aside"]
            for name, old, as_windows, plans in (("new", None, "0", ["plan new name"]),
                                                 ("wine", b"old", "0", ["plan rewrite beside copy"]),
                                                 ("windows", b"old", "1", ["plan rename with identity"] + aside)):
                with self.subTest(name):
                    self.put(folder, name + ".txt", TEXT)
                    if old:
                        self.put(folder, name + ".enc", old)
                    trace = Trace(self)
                    trace.env["ZCONV_TEST_AS_WINDOWS"] = as_windows
                    out, _ = harness.run([on_drive(drive, name + ".txt")], self.dir, env=trace.env)
                    self.assertEqual(out, console(compressed(name.encode() + b".txt", name.encode() + b".enc")))
                    self.assertEqual([e for e in trace.events() if e.startswith("plan ")], plans)
                    self.assertEqual(self.read(folder, name + ".enc"), STREAM)
            self.assertEqual(self.copies(folder), [])
        self.each_drive(row)

    def test_several_runs_at_once(self):
        def row(folder, drive, kind):
            names = ["c%d" % i for i in range(3)]
            for name in names:
                self.put(folder, name + ".txt", TEXT[: 64 << 10] + name.encode())
            self.put(folder, "c0.enc", b"an old output")
            runs = [harness.start([on_drive(drive, n + ".txt") for n in names], self.dir) for _ in range(4)]
            for proc in runs:
                out, err = proc.communicate(timeout=120)
                self.assertEqual(err, b"")
                lines = out.replace(b"\r\n", b"\n").splitlines(keepends=True)
                for name, line in zip(names, lines):
                    self.assertIn(line, (compressed(name.encode() + b".txt", name.encode() + b".enc"),
                                         compress_failed(name.encode() + b".txt", RW)))
            for name in names:
                self.assertEqual(zlib.decompress(self.read(folder, name + ".enc")), TEXT[: 64 << 10] + name.encode())
            self.assertEqual(self.copies(folder), [])
        self.each_drive(row)


class RenamedAside(DriveCase):
    """Where the drive renames only to a free name (fusefat 0.3, Debian 13's FAT), the way Windows
    takes an output goes by way of the old file renamed aside: the old file takes a hidden name of
    its own, the new one the name thus freed, and the old one goes. A TerminateProcess between the
    two renames leaves both files whole, each under its hidden name, and the output's name empty."""

    def test_a_stop_between_the_renames_leaves_both_files_whole(self):
        self.require_hooks()
        launcher = os.environ.get("ZCONV_TERMINATE")
        if not launcher:
            self.skipTest("the terminating launcher was not built")

        def row(folder, drive, kind):
            if harness.renames_over(folder):
                self.skipTest("this fusefat renames a file over another (Debian 12's 0.1a): no rename aside is taken")
            self.put(folder, "a.txt", TEXT)
            self.put(folder, "a.enc", b"the old output")
            trace = Trace(self, pause_ms=3000)
            trace.env.update(ZCONV_TEST_AS_WINDOWS="1", ZCONV_TEST_PAUSE_AT="aside")
            proc = subprocess.run(["wine", launcher, drive + "\\", "@aside", harness.ZCONV, on_drive(drive, "a.txt")],
                                  cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=trace.env, timeout=120)
            self.assertEqual(proc.returncode, 0, "zconv.exe was not ended between the renames: %r" % trace.events())
            left = {name: self.read(folder, name) for name in map(os.fsdecode, os.listdir(folder)) if name != "a.txt"}
            self.assertEqual(sorted(left.values()), sorted([b"the old output", STREAM]), sorted(left))
            for name in left:
                self.assertTrue(harness.is_temporary(name), name)
                self.assertEqual(self.attributes(drive, name, "listed") & HIDDEN, HIDDEN, name)
        self.each_drive(row, ("vfat",))


class StopAtTheTear(ScratchCase):
    """A rewrite torn by a failed write (the fault shim, preloaded into wine64's process) and the
    run ended by TerminateProcess at that very point, before its copy takes the name: the copy,
    whose deletion mark came off before the first old byte changed, stays whole."""

    lay_out = faults.EachCallFailed.lay_out
    shim_in = faults.EachCallFailed.shim_in

    def traced_env(self, at, **more):
        """A run's environment whose `at`th write-path call fails, with a trace (whose own writes
        the shim counts too)."""
        trace = Trace(self, **more)
        trace.env.update(ZCONV_FAIL_AT=str(at), ZCONV_FAIL_COUNT=self.counted)
        return trace

    def test_a_stop_at_the_tear_leaves_the_copy_whole(self):
        self.require_wine("TerminateProcess")
        self.require_hooks()
        launcher = os.environ.get("ZCONV_TERMINATE")
        if not launcher:
            self.skipTest("the terminating launcher was not built")
        folder = tempfile.mkdtemp(prefix="zconv-shim-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.shim = self.shim_in(folder)
        self.counted = os.path.join(folder, "count")
        old, new = faults.EachCallFailed.OLD, faults.NEW
        torn = None
        for at in range(1, 200):
            self.lay_out("run-%d" % at, old, {})
            trace = self.traced_env(at)
            out, _ = harness.run(["x.txt"], self.path("run-%d" % at), env=trace.env, preload=self.shim)
            if "copy in place" in trace.events():
                torn = at
                break
            with open(self.counted) as f:
                if int(f.read().split()[0]) < at:
                    break  # no call failed: past the run's last
        self.assertIsNotNone(torn, "some failed call tears the rewrite, and its copy takes the name")
        self.lay_out("stopped", old, {})
        trace = self.traced_env(torn, pause_ms=5000)
        trace.env.update(ZCONV_TEST_PAUSE_AT="torn", LD_PRELOAD=self.shim)
        proc = subprocess.run(["wine", launcher, "C:\\", "@torn", harness.ZCONV, "x.txt"], cwd=self.path("stopped"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=trace.env,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, "zconv.exe was not ended at the tear: %r" % trace.events())
        left = {os.fsdecode(n): self.read("stopped/" + os.fsdecode(n)) for n in os.listdir(self.path("stopped"))}
        copies = [data for name, data in left.items() if harness.is_temporary(name)]
        self.assertEqual(copies, [new], "the torn output's copy stays, whole")
