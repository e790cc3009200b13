"""Every call that puts an output on the disk failed in turn, as the most trusted storage engines
test themselves: the first write-path call of a run fails, then the second, and so on until the
run completes untouched. Each time the report says what happened: a success has the whole new
bytes in place and nothing else; a refusal leaves the folder as it was, but where a rewrite in
place tore the old file, and then the whole new bytes stand in the copy beside it."""
import os
import shutil
import tempfile
import zlib

import harness
from harness import RW, ScratchCase, compress_failed, compressed

TEXT = b"Each call failed in turn.\n" * 300
NEW = zlib.compress(TEXT, 6)
OWNER, MEMBER = 1001, 1002


class EachCallFailed(ScratchCase):

    # what is replaced, the old output (None: there is none), and who runs zconv over whose file
    CASES = [
        ("a new output", None, None),
        ("a replaced output, renamed over", b"the old output " * 40, None),
        ("another user's output, rewritten beside a copy", b"the old output " * 40, (MEMBER, MEMBER, [])),
    ]

    def setUp(self):
        super().setUp()
        self.require_linux("a preloaded library")
        if harness.MEMORY_CHECKED:
            self.skipTest("a memory checker's runtime comes first")
        shim = os.environ.get("ZCONV_FAULT_SHIM")
        if not shim:
            self.skipTest("the fault shim was not built (ctest builds it)")
        # Where another user can read it too.
        folder = tempfile.mkdtemp(prefix="zconv-shim-")
        os.chmod(folder, 0o755)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.shim = shutil.copy(shim, folder)
        os.chmod(self.shim, 0o755)
        self.counted = os.path.join(folder, "count")

    def run_failing(self, at, old, user):
        """A run in a fresh folder whose `at`th write-path call fails; its report and folder."""
        folder = "run-%d" % at
        os.mkdir(self.path(folder))
        os.chmod(self.path(folder), 0o777)
        self.put(folder + "/x.txt", TEXT)
        if old is not None:
            self.put(folder + "/x.enc", old)
            os.chmod(self.path(folder + "/x.enc"), 0o666)
            if user:
                os.chown(self.path(folder + "/x.enc"), OWNER, OWNER)
        env = dict(os.environ, LD_PRELOAD=self.shim, ZCONV_FAIL_AT=str(at), ZCONV_FAIL_COUNT=self.counted)
        out, status = self.zconv(folder + "/x.txt", user=user, env=env)
        self.assertEqual(status, 0)
        names = map(os.fsdecode, os.listdir(self.path(folder)))
        left = {name: self.read(folder + "/" + name) for name in names if name != "x.txt"}
        return out, left

    def calls_of_a_whole_run(self, old, user):
        out, left = self.run_failing(0, old, user)
        self.assertEqual(out, harness.console(compressed(b"x.txt", b"x.enc")))
        self.assertEqual(left, {"x.enc": NEW})
        with open(self.counted) as f:
            return int(f.read())

    def test_each_call_failed_in_turn(self):
        for what, old, user in self.CASES:
            if user:
                self.require_root("another user's file")
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                os.chmod(self.dir, 0o777)
                calls = self.calls_of_a_whole_run(old, user)
                self.assertGreater(calls, 0)
                for at in range(1, calls + 1):
                    out, left = self.run_failing(at, old, user)
                    written = harness.console(compressed(b"x.txt", b"x.enc"))
                    refused = harness.console(compress_failed(b"x.txt", RW))
                    self.assertIn(out, (written, refused), "call %d" % at)
                    copies = {name: data for name, data in left.items() if name.startswith(".zconv-")}
                    output = left.get("x.enc")
                    if out == written:
                        self.assertEqual(left, {"x.enc": NEW}, "call %d" % at)
                    elif output == old:
                        self.assertEqual(copies, {}, "call %d: refused, and something is left" % at)
                    else:
                        # Torn by a failure half-way through the rewrite: the copy holds it whole.
                        self.assertEqual(list(copies.values()), [NEW], "call %d: torn, and no whole copy" % at)
