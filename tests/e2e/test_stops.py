"""Whatever stops a run, nothing is left behind: a run stopped while it converts or while it
writes an output leaves the folder exactly as it was, and ends the way the stop ends a process."""
import os
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import zlib

import harness
from harness import ScratchCase, Trace

# 32 MiB of words that take about a second to compress, and a stream that expands to them at once.
_rnd = random.Random(12)
_words = [bytes(_rnd.choices(b"abcdefghijklmnopqrstuvwxyz", k=_rnd.randint(2, 9))) for _ in range(5000)]
SLOW_TEXT = b" ".join(_rnd.choices(_words, k=(32 << 20) // 6))[:32 << 20]
_stream = []


def wide_stream():
    if not _stream:
        _stream.append(zlib.compress(SLOW_TEXT, 1).replace(b"\x78\x01", b"\x78\x9c", 1))
    return _stream[0]


SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGKILL]
# The other signals whose default action ends a process: timers, users' own, a CPU limit
# (ulimit -t), a real-time one.
OTHER_ENDING_SIGNALS = [signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGVTALRM, signal.SIGPROF,
                        signal.SIGXCPU, signal.SIGRTMIN, signal.SIGRTMAX]
PAUSE_MS = 30000


def without_core_dumps():
    # SIGQUIT's default action dumps core, which would land in the folder being compared.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class StopsOnLinux(ScratchCase):
    """Each signal, while converting and while writing, to a run that makes a new output and to one
    that replaces an old output."""

    def setUp(self):
        super().setUp()
        self.require_linux("POSIX signals")
        self.require_hooks()
        if harness.RUNNER:
            self.skipTest("a memory checker starts too slowly to be stopped at a given point")

    def lay_out(self, phase, replacing):
        if phase == "converting":
            self.put("slow.txt", SLOW_TEXT)
            if replacing:
                self.put("slow.enc", b"the old output")
            return "slow.txt"
        self.put("wide.enc", wide_stream())
        if replacing:
            self.put("wide.dec", b"the old output")
        return "wide.enc"

    def stop(self, sig, phase, replacing):
        name = self.lay_out(phase, replacing)
        before = self.listing()
        trace = Trace(self, pause_ms=PAUSE_MS)
        proc = harness.start([name], self.dir, env=trace.env, preexec_fn=without_core_dumps)
        if phase == "writing":
            self.assertTrue(trace.wait_for("writing", proc), "the output was never written")
        else:
            time.sleep(0.25)
            self.assertIsNone(proc.poll(), "the conversion ended before it could be stopped")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        if phase == "converting":
            self.assertNotIn("writing", trace.events(), "the stop came too late to fall in the conversion")
        self.assertEqual(proc.returncode, -sig, "the run must end as the signal ends a process")
        self.assertEqual((out, err), (b"", b""))
        self.assertEqual(self.listing(), before, "the folder must hold exactly what it held")

    def test_each_signal_at_each_point(self):
        for sig in SIGNALS:
            for phase in ("converting", "writing"):
                for replacing in (False, True):
                    with self.subTest(signal=sig.name, phase=phase, replacing=replacing):
                        self.stop(sig, phase, replacing)
                        shutil.rmtree(self.dir)
                        os.mkdir(self.dir)

    def test_a_signal_ignored_when_the_run_began_stays_ignored(self):
        # nohup and background jobs start a program with SIGHUP or SIGINT ignored.
        self.put("wide.enc", wide_stream())
        trace = Trace(self, pause_ms=1000)

        def ignoring_hangups():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        proc = harness.start(["wide.enc"], self.dir, env=trace.env, preexec_fn=ignoring_hangups)
        self.assertTrue(trace.wait_for("writing", proc))
        proc.send_signal(signal.SIGHUP)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, harness.console(harness.expanded(b"wide.enc", b"wide.dec")))
        self.assertEqual(self.read("wide.dec"), SLOW_TEXT)


class NamedTemporaries(ScratchCase):
    """A file system without unnamed files (FUSE, some network file systems): the temporary has a
    name while it is written, which every catchable stop removes."""

    def setUp(self):
        super().setUp()
        self.require_linux("FUSE")
        self.require_root("mounting a FUSE file system")
        self.require_hooks()
        if harness.RUNNER:
            self.skipTest("a memory checker starts too slowly to be stopped at a given point")
        if not shutil.which("bindfs"):
            self.skipTest("bindfs is not installed")
        source = tempfile.mkdtemp(prefix="zconv-fuse-")
        self.addCleanup(shutil.rmtree, source, ignore_errors=True)
        if subprocess.run(["bindfs", source, self.dir], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let a FUSE file system be mounted")
        self.addCleanup(subprocess.run, ["umount", self.dir])
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY, 0o600))
            self.skipTest("this FUSE file system makes unnamed files")
        except OSError:
            pass

    def test_conversions_work_there(self):
        self.put("a.txt", b"abc")
        self.put("b.txt", b"abc")
        self.put("b.enc", b"old")
        os.chmod(self.path("b.enc"), 0o640)
        self.expect_run(["a.txt", "b.txt"], [harness.compressed(b"a.txt", b"a.enc"),
                                             harness.compressed(b"b.txt", b"b.enc")])
        self.assertEqual(self.read("a.enc"), harness.ABC_STREAM)
        self.assertEqual(self.read("b.enc"), harness.ABC_STREAM)
        self.assertEqual(os.stat(self.path("b.enc")).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.enc", "a.txt", "b.enc", "b.txt"])

    def test_each_temporary_is_made_no_more_open_than_its_output(self):
        # A named temporary can be opened by others the moment it is made: it is made with the old
        # output's mode from its first moment (the fault shim notes the mode each file is made with).
        shim = os.environ.get("ZCONV_FAULT_SHIM")
        if not shim:
            self.skipTest("the fault shim was not built (ctest builds it)")
        for mode in (0o600, 0o640):
            with self.subTest(mode=oct(mode)):
                name = "m%o" % mode
                self.put(name + ".txt", b"abc")
                self.put(name + ".enc", b"old")
                os.chmod(self.path(name + ".enc"), mode)
                log = os.path.join(tempfile.mkdtemp(prefix="zconv-log-"), "calls")
                self.addCleanup(shutil.rmtree, os.path.dirname(log), ignore_errors=True)
                out, _ = harness.run([name + ".txt"], self.dir, env=dict(os.environ, ZCONV_FAIL_LOG=log), preload=shim)
                self.assertEqual(out, harness.console(harness.compressed(name.encode() + b".txt", name.encode() + b".enc")))
                with open(log) as f:
                    made = [int(line.split()[1], 8) for line in f if line.startswith("create ")]
                self.assertTrue(made, "a file was made")
                self.assertEqual([m & ~mode for m in made], [0] * len(made), "made more open than the output: %r" %
                                 [oct(m) for m in made])

    def test_a_stop_while_writing_removes_the_temporary(self):
        # SIGKILL cannot be caught: that is what unnamed files are for.
        for sig in SIGNALS[:-1] + OTHER_ENDING_SIGNALS:
            for replacing in (False, True):
                with self.subTest(signal=signal.Signals(sig).name, replacing=replacing):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    self.put("wide.enc", wide_stream())
                    if replacing:
                        self.put("wide.dec", b"the old output")
                    before = self.listing()
                    trace = Trace(self, pause_ms=PAUSE_MS)
                    proc = harness.start(["wide.enc"], self.dir, env=trace.env, preexec_fn=without_core_dumps)
                    self.assertTrue(trace.wait_for("writing", proc))
                    self.assertTrue(any(harness.is_temporary(n) for n in os.listdir(self.dir)))
                    proc.send_signal(sig)
                    proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, -sig)
                    self.assertEqual(self.listing(), before)


class StopsOnWindows(ScratchCase):
    """zconv.exe ended by TerminateProcess while it writes, as a closed console window, Ctrl+C,
    logoff or shutdown end it: no code of its own runs, and the system removes the temporary."""

    def setUp(self):
        super().setUp()
        self.require_wine("TerminateProcess")
        self.terminate = os.environ.get("ZCONV_TERMINATE")
        if not self.terminate:
            self.skipTest("the terminating launcher was not built")

    def terminated(self, delay_ms, name, env=None):
        """Runs zconv.exe on `name`, terminated `delay_ms` after its temporary appears, or, for
        "@EVENT", once the trace of `env` notes EVENT."""
        proc = subprocess.run(["wine", self.terminate, harness.windows_path(self.dir), str(delay_ms), harness.ZCONV, name],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=120)
        self.assertEqual(proc.returncode, 0, "zconv.exe was not seen writing: %r" % proc.stderr)

    def expect_folder(self, before):
        # The system deletes a file marked for deletion once its last handle is gone.
        deadline = time.monotonic() + 10
        while self.listing() != before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.listing(), before)

    def test_terminated_while_writing(self):
        # Half-way through writing the new file, also where a replacement takes the way real
        # Windows takes it: a new file renamed over. (The new file is marked for deletion in the
        # call after the one that makes it; a terminate between the two leaves it, empty.)
        self.require_hooks()
        for replacing, as_windows in ((False, "0"), (True, "0"), (True, "1")):
            with self.subTest(replacing=replacing, as_windows=as_windows):
                self.put("wide.enc", wide_stream())
                if replacing:
                    self.put("wide.dec", b"the old output")
                before = self.listing()
                trace = Trace(self, pause_ms=PAUSE_MS)
                trace.env["ZCONV_TEST_AS_WINDOWS"] = as_windows
                self.terminated("@writing", "wide.enc", env=trace.env)
                self.expect_folder(before)
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))

    def terminated_in_a_rewrite(self, at):
        """Under wine every existing output is rewritten beside a copy: zconv.exe ended at the
        rewrite's pause point `at`."""
        self.require_hooks()
        self.put("a.txt", SLOW_TEXT[: 4 << 20])
        self.put("a.enc", b"the old output")
        trace = Trace(self, pause_ms=30000)
        trace.env["ZCONV_TEST_PAUSE_AT"] = at
        self.terminated("@" + at, "a.txt", env=trace.env)

    def test_terminated_half_way_through_a_rewrite(self):
        # The output is left part new, and the whole new bytes in the copy beside it, a hidden
        # .zconv- file, which the system keeps since its mark is off meanwhile.
        self.terminated_in_a_rewrite("rewriting")
        names = sorted(map(os.fsdecode, os.listdir(self.dir)))
        copies = [n for n in names if harness.is_temporary(n)]
        self.assertEqual(len(copies), 1, names)
        self.assertEqual(zlib.decompress(self.read(copies[0])), SLOW_TEXT[: 4 << 20])
        self.assertNotEqual(self.read("a.enc"), b"the old output")

    def test_terminated_once_a_rewrite_has_all_its_bytes(self):
        # Ended while the rewrite is flushed, the run leaves the whole new output and no copy.
        self.terminated_in_a_rewrite("rewritten")
        self.expect_folder({b"a.txt": SLOW_TEXT[: 4 << 20], b"a.enc": zlib.compress(SLOW_TEXT[: 4 << 20], 6)})

    def test_terminated_as_a_held_output_is_about_to_be_rewritten(self):
        # A viewer holds the old output, sharing reading and writing, so it is rewritten in place;
        # ended just before the first old byte is touched, the old output stays whole and the
        # copy beside it, still marked, goes with the process.
        self.require_hooks()
        self.put("a.txt", b"abc" * 1000)
        self.put("a.enc", b"the old output")
        holder = harness.hold(self, self.path("a.enc"), "rw")
        before = self.listing()
        env = dict(os.environ, ZCONV_TEST_PAUSE_AT="in place", ZCONV_TEST_PAUSE_MS="5000")
        self.terminated(1500, "a.txt", env=env)
        self.expect_folder(before)
        self.assertEqual(harness.held_bytes(holder), b"the old output")
