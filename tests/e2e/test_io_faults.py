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
OWNER, MEMBER, SHARED_GROUP = 1001, 1002, 2000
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
        ("a replaced output, renamed over (under wine rewritten beside a copy)", OLD, {"rewritten": WINE}),
        # (the behaviour itself: test_replacement.RenameOrRewrite; here each of its calls fails)
        ("another user's output, rewritten beside a copy", OLD, {"user": (MEMBER, MEMBER, []), "rewritten": True}),
        ("an output another program holds, rewritten beside a copy", OLD, {"held": "rw", "rewritten": True}),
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
                    elif output == old or not how.get("rewritten"):
                        # Nothing is torn where nothing is rewritten in place: a refusal leaves
                        # the name as it was (a new output's name gone again).
                        self.assertEqual(output, old, "call %d: refused, and the name changed" % at)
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


class TornRewrite(ScratchCase):
    """A rewrite in place that fails after its first byte, on Linux: the copy of the whole new bytes
    takes the output's name with what of the old file the user may give it, or, where it cannot
    take the name, stays beside it where the old file's owner can read it."""

    def setUp(self):
        super().setUp()
        self.require_linux("owners, ACLs and mounts")
        self.require_root("files of other users")
        if harness.MEMORY_CHECKED:
            self.skipTest("a memory checker's runtime comes first")
        self.shim = os.environ.get("ZCONV_FAULT_SHIM")
        if not self.shim:
            self.skipTest("the fault shim was not built (ctest builds it)")
        self.count = os.path.join(self.dir, "count")

    def torn(self, folder, lay_out, user):
        """Runs zconv over folder/x.txt, laid out afresh each time, until the call that fails is the
        rewrite's first write; its report."""
        for at in range(1, 40):
            lay_out()
            with open(self.count, "w"):
                pass
            os.chmod(self.count, 0o666)
            env = dict(os.environ, ZCONV_FAIL_AT=str(at), ZCONV_FAIL_COUNT=self.count)
            out, _ = harness.run(["x.txt"], self.path(folder), user=user, env=env, preload=self.shim)
            with open(self.count) as f:
                if f.read().split()[1:] == ["pwrite"]:
                    return out
        self.fail("no rewrite's write failed")

    def test_the_copy_takes_the_old_files_group_mode_and_acl(self):
        # A group member's run over the owner's output, and root's: a user gives the copy the old
        # group, mode and ACL (not its own 0600), root the owner too; also in a folder that gives
        # its new files no group of its own (no set-group-ID bit), where the copy is born the member's.
        if not shutil.which("setfacl"):
            self.skipTest("setfacl is not installed (Debian's acl)")
        member = (MEMBER, MEMBER, [SHARED_GROUP])
        for user, owner, with_acl, folder_mode in ((member, MEMBER, True, 0o2775), (member, MEMBER, False, 0o2775),
                                                   (member, MEMBER, False, 0o775), (0, OWNER, False, 0o2775)):
            with self.subTest(user=owner, acl=with_acl, folder=oct(folder_mode)):
                folder = "f%d-%d-%o" % (owner, with_acl, folder_mode)

                def lay_out():
                    shutil.rmtree(self.path(folder), ignore_errors=True)
                    self.put(folder + "/x.txt", TEXT)
                    os.chmod(self.path(folder + "/x.txt"), 0o644)
                    self.put(folder + "/x.enc", b"the old output")
                    os.chown(self.path(folder + "/x.enc"), OWNER, SHARED_GROUP)
                    os.chmod(self.path(folder + "/x.enc"), 0o660)
                    os.link(self.path(folder + "/x.enc"), self.path(folder + "/keep.enc"))  # rewritten, even by root
                    if with_acl:
                        subprocess.run(["setfacl", "-m", "u:%d:r" % harness.NOBODY, self.path(folder + "/x.enc")],
                                       check=True)
                    os.chown(self.path(folder), OWNER, SHARED_GROUP)
                    os.chmod(self.path(folder), folder_mode)

                out = self.torn(folder, lay_out, user)
                self.assertEqual(out, REFUSED)
                self.assertEqual(self.read(folder + "/x.enc"), NEW, "the copy took the name")
                st = os.stat(self.path(folder + "/x.enc"))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (owner, SHARED_GROUP, 0o660))
                acl = subprocess.run(["getfacl", "-n", "-p", self.path(folder + "/x.enc")], stdout=subprocess.PIPE).stdout
                self.assertEqual(b"user:%d:r--" % harness.NOBODY in acl, with_acl)
                self.assertEqual(sorted(os.listdir(self.path(folder))), [b"keep.enc", b"x.enc", b"x.txt"])

    def test_a_copy_that_cannot_take_the_name_stays_beside_it(self):
        # A file mounted at the name (root's run), and the owner's output in the owner's sticky
        # folder (a group member's run): neither name can be renamed over. The torn output stays,
        # and beside it the copy, which the old file's owner can read.
        mounted = self.path("outside.enc")

        def in_a_mount():
            subprocess.run(["umount", self.path("m/x.enc")], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.path("m"), ignore_errors=True)
            self.put("m/x.txt", TEXT)
            self.put("m/x.enc", b"")
            self.put("outside.enc", b"the old output")
            subprocess.run(["mount", "--bind", mounted, self.path("m/x.enc")], check=True)

        def in_a_sticky_folder():
            shutil.rmtree(self.path("s"), ignore_errors=True)
            self.put("s/x.txt", TEXT)
            os.chmod(self.path("s/x.txt"), 0o644)
            self.put("s/x.enc", b"the old output")
            os.chown(self.path("s/x.enc"), OWNER, SHARED_GROUP)
            os.chmod(self.path("s/x.enc"), 0o664)
            os.chown(self.path("s"), OWNER, SHARED_GROUP)
            os.chmod(self.path("s"), 0o1777)

        self.addCleanup(subprocess.run, ["umount", self.path("m/x.enc")], stderr=subprocess.DEVNULL)
        for folder, lay_out, user in (("m", in_a_mount, None), ("s", in_a_sticky_folder, (MEMBER, MEMBER, [SHARED_GROUP]))):
            with self.subTest(folder):
                out = self.torn(folder, lay_out, user)
                self.assertEqual(out, REFUSED)
                names = sorted(os.listdir(self.path(folder)))
                copies = [n for n in names if harness.is_temporary(n)]
                self.assertEqual(len(copies), 1, names)
                self.assertTrue(copies[0].startswith(b".x.enc.zconv-"), copies)
                copy = os.path.join(self.path(folder), copies[0])
                read = subprocess.run(harness.as_user(OWNER) + ["cat", copy], stdout=subprocess.PIPE)
                self.assertEqual((read.returncode, read.stdout), (0, NEW), "the old file's owner reads the copy")
                self.assertNotEqual(self.read(folder + "/x.enc"), NEW)
