"""Every call that puts an output on the disk failed in turn, as the most trusted storage engines
test themselves: the first write-path call of a run fails, then the second, and so on until the
run completes untouched. Each time the report says what happened: a success has the whole new
bytes in place and nothing else; a refusal leaves the folder as it was, but where a rewrite in
place tore the old file, and then the copy of the whole new bytes has taken the output's name, or,
where it could not, stands beside it. A failed write, flush or cut of a file is never reported as
written.

Under wine the library is preloaded into wine's own process, which makes zconv.exe's calls to the
disk through it; renames and deletions are made by wine's server, out of its reach."""
import os
import shutil
import signal
import subprocess
import tempfile
import zlib

import harness
from harness import RW, WINE, WINE64, ScratchCase, Trace, compress_failed, compressed

TEXT = b"Each call failed in turn.\n" * 300
NEW = zlib.compress(TEXT, 6)
OWNER, MEMBER = 1001, 1002
WRITTEN = harness.console(compressed(b"x.txt", b"x.enc"))
REFUSED = harness.console(compress_failed(b"x.txt", RW))


class EachCallFailed(ScratchCase):

    OLD = b"the old output " * 40
    # Calls whose failure means the output may not be whole or not be on the disk: the run must
    # say so. (A failed link or flush of a folder name leaves a copy unnamed or its name not
    # flushed, which only another output may be rewritten without; a failed close of a file read
    # loses nothing, and wine reports no failed close to the program.)
    NEVER_WRITTEN = {"write", "pwrite", "fdatasync", "fsync", "ftruncate"} | (set() if WINE else {"close written"})
    # what is replaced; the old output (None: there is none); who runs zconv over whose file, or
    # the sharing of another Windows program that holds the old output meanwhile
    CASES = [
        ("a new output", None, {}),
        ("a replaced output, renamed over (under wine rewritten beside a copy)", OLD, {}),
        ("another user's output, rewritten beside a copy", OLD, {"user": (MEMBER, MEMBER, [])}),
        ("an output another program holds, rewritten beside a copy", OLD, {"held": "rw"}),
    ]

    def setUp(self):
        super().setUp()
        if harness.MEMORY_CHECKED:
            self.skipTest("a memory checker's runtime comes first")
        # Where another user can read it too.
        folder = tempfile.mkdtemp(prefix="zconv-shim-")
        os.chmod(folder, 0o755)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.shim = self.shim_in(folder)
        self.counted = os.path.join(folder, "count")

    def shim_in(self, folder):
        """The shim, put in folder. For wine, which runs zconv.exe in a 64-bit Linux process started
        by its 32-bit launcher, it is built there by the system's compiler, and ld.so's $LIB gives
        the launcher an empty library of its own width instead (ctest builds the Linux one)."""
        if not WINE:
            shim = os.environ.get("ZCONV_FAULT_SHIM")
            if not shim:
                self.skipTest("the fault shim was not built (ctest builds it)")
            shim = shutil.copy(shim, folder)
            os.chmod(shim, 0o755)
            return shim
        if not WINE64:
            self.skipTest("a 32-bit process would need a 32-bit shim, and a compiler for it")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_shim.cpp")
        for width, build in (("x86_64", ["c++", "-std=c++20", "-shared", "-fPIC", "-O1", "-o", "{}", source, "-ldl"]),
                             ("i386", ["sh", "-c", 'as --32 -o "$1.o" /dev/null && ld -m elf_i386 -shared -o "$1" "$1.o"', "-", "{}"])):
            lib = os.path.join(folder, "lib", width + "-linux-gnu")
            os.makedirs(lib)
            built = subprocess.run([a.replace("{}", os.path.join(lib, "fault_shim.so")) for a in build], stderr=subprocess.PIPE)
            self.assertEqual(built.returncode, 0, built.stderr.decode())
        return os.path.join(folder, "$LIB", "fault_shim.so")

    def lay_out(self, folder, old, how):
        """A fresh folder with the input, and the old output as the case has it."""
        os.mkdir(self.path(folder))
        os.chmod(self.path(folder), 0o777)
        self.put(folder + "/x.txt", TEXT)
        if old is not None:
            self.put(folder + "/x.enc", old)
            os.chmod(self.path(folder + "/x.enc"), 0o666)
            if "user" in how:
                os.chown(self.path(folder + "/x.enc"), OWNER, OWNER)

    def run_failing(self, at, old, how):
        """A run in a fresh folder whose `at`th write-path call fails; its report and folder."""
        folder = "run-%d" % at
        self.lay_out(folder, old, how)
        holder = harness.hold(self, self.path(folder + "/x.enc"), how["held"]) if "held" in how else None
        # Written afresh by the run, whoever it runs as.
        with open(self.counted, "w"):
            pass
        os.chmod(self.counted, 0o666)
        env = dict(os.environ, ZCONV_FAIL_AT=str(at), ZCONV_FAIL_COUNT=self.counted)
        out, status = self.zconv(folder + "/x.txt", user=how.get("user"), env=env, preload=self.shim)
        self.assertEqual(status, 0)
        names = map(os.fsdecode, os.listdir(self.path(folder)))
        left = {name: self.read(folder + "/" + name) for name in names if name != "x.txt"}
        if holder:
            self.assertEqual(harness.held_bytes(holder), left.get("x.enc"), "the holder reads what the name holds")
        return out, left

    def calls_of_a_whole_run(self, old, how):
        out, left = self.run_failing(0, old, how)
        self.assertEqual(out, WRITTEN)
        self.assertEqual(left, {"x.enc": NEW})
        return self.counted_calls()[0]

    def counted_calls(self):
        """How many write-path calls the last run made, and the one that failed ("" for none)."""
        with open(self.counted) as f:
            count, _, failed = f.read().strip().partition(" ")
        return int(count), failed

    def require_what(self, how):
        """Skips a case this run cannot lay out."""
        if "user" in how:
            self.require_linux("another user's file")
            self.require_root("another user's file")
        if "held" in how:
            self.require_wine("a Windows program that holds the output")

    def test_each_call_failed_in_turn(self):
        for what, old, how in self.CASES:
            with self.subTest(what):
                self.require_what(how)
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                os.chmod(self.dir, 0o777)
                calls = self.calls_of_a_whole_run(old, how)
                self.assertGreater(calls, 0)
                for at in range(1, calls + 1):
                    out, left = self.run_failing(at, old, how)
                    self.assertIn(out, (WRITTEN, REFUSED), "call %d" % at)
                    failed = self.counted_calls()[1]
                    if failed in self.NEVER_WRITTEN:
                        self.assertEqual(out, REFUSED, "call %d, a failed %s, reported as written" % (at, failed))
                    copies = {name: data for name, data in left.items() if harness.is_temporary(name)}
                    output = left.get("x.enc")
                    if out == WRITTEN:
                        self.assertEqual(left, {"x.enc": NEW}, "call %d" % at)
                    elif output == old:
                        self.assertEqual(copies, {}, "call %d: refused, and something is left" % at)
                    else:
                        # Torn by a failure half-way through the rewrite: the copy took its name, or
                        # stands beside it where it could not (a holder keeps the name).
                        self.assertIn(list(copies.values()), ([], [NEW]), "call %d: another file is left" % at)
                        self.assertTrue(output == NEW or copies, "call %d: torn, and no whole copy" % at)

    def test_every_flush_the_trace_notes_is_made(self):
        # The new file's flush before it replaces an output, the copy's beside a rewrite, and the
        # rewrite's own: as many flushes of files reach the system as the run says it made.
        self.require_hooks()
        for what, old, how in self.CASES[1:]:
            with self.subTest(what):
                self.require_what(how)
                folder = "flushed-%d" % len(os.listdir(self.dir))
                self.lay_out(folder, old, how)
                holder = harness.hold(self, self.path(folder + "/x.enc"), how["held"]) if "held" in how else None
                log = os.path.join(os.path.dirname(self.counted), "log")
                with open(log, "w"):
                    pass
                os.chmod(log, 0o666)
                trace = Trace(self)
                env = dict(trace.env, ZCONV_FAIL_AT="0", ZCONV_FAIL_LOG=log)
                out, _ = self.zconv(folder + "/x.txt", user=how.get("user"), env=env, preload=self.shim)
                if holder:
                    harness.held_bytes(holder)
                self.assertEqual(out, WRITTEN)
                with open(log) as f:
                    calls = f.read().splitlines()
                flushes = len([c for c in calls if c in ("fsync", "fdatasync")])
                self.assertGreaterEqual(trace.events().count("flush"), 1)
                self.assertEqual(flushes, trace.events().count("flush"), (trace.events(), calls))

    def test_a_stop_as_a_torn_rewrite_waits_for_its_copy(self):
        # Another user's output, its rewrite failed half-way; a stop then waits until the copy
        # with the whole new bytes has taken the output's name, and does not take it away.
        self.require_linux("signals")
        self.require_root("another user's file")
        self.require_hooks()
        what, old, how = self.CASES[2]
        calls = self.calls_of_a_whole_run(old, how)

        def tears(at):
            out, left = self.run_failing(at, old, how)
            return out == REFUSED and left.get("x.enc") == NEW

        torn = next((at for at in range(1, calls + 1) if tears(at)), None)
        self.assertIsNotNone(torn, "some failed call tears the rewrite")
        self.lay_out("stopped", old, how)
        trace = Trace(self, pause_ms=1500)
        trace.env.update(ZCONV_TEST_PAUSE_AT="torn", LD_PRELOAD=self.shim, ZCONV_FAIL_AT=str(torn))
        proc = harness.start(["x.txt"], self.path("stopped"), env=trace.env,
                             preexec_fn=lambda: (os.setgroups([]), os.setgid(MEMBER), os.setuid(MEMBER)))
        self.assertTrue(trace.wait_for("torn", proc), trace.events())
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertEqual(sorted(os.listdir(self.path("stopped"))), [b"x.enc", b"x.txt"])
        self.assertEqual(self.read("stopped/x.enc"), NEW, "the copy took the torn output's name")
