"""A disk too full for an output, a quota near its limit and a file-size limit: the output that
does not fit fails alone, leaving no trace, and the run goes on."""
import os
import shutil
import subprocess
import tempfile
import zlib

import harness
from harness import (ABC_STREAM, RW, ScratchCase, compress_failed, compressed, console, noise)


class FullDisk(ScratchCase):
    """A small file system of its own that the outputs do not fit."""

    def setUp(self):
        super().setUp()
        self.require_root("mounting a small file system")
        self.disk = self.small_disk("disk", 256 << 10)

    def test_outputs_that_do_not_fit(self):
        big = noise(100 * 1024)
        self.put("disk/new.bin", big)            # a new output
        self.put("disk/old.bin", big)            # an existing output
        self.put("disk/old.enc", b"previous output")
        self.put("disk/small.txt", b"abc")       # still fits afterwards
        before = self.listing()
        self.expect_run(["disk/new.bin", "disk/old.bin", "disk/small.txt"],
                        [compress_failed(b"new.bin", RW), compress_failed(b"old.bin", RW),
                         compressed(b"small.txt", b"small.enc")])
        after = self.listing()
        self.assertEqual(after.pop(b"disk/small.enc"), ABC_STREAM)
        self.assertEqual(after, before, "a failed output must leave no trace")

    def test_a_full_disk_without_unnamed_files(self):
        # bindfs (FUSE) over the small disk: the temporary has a name, which a failed write takes
        # with it.
        if not shutil.which("bindfs"):
            self.skipTest("bindfs is not installed")
        fuse = tempfile.mkdtemp(prefix="zconv-fuse-")
        self.addCleanup(shutil.rmtree, fuse, ignore_errors=True)
        if subprocess.run(["bindfs", self.disk, fuse], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let a FUSE file system be mounted")
        self.addCleanup(subprocess.run, ["umount", fuse])
        big = noise(100 * 1024)
        self.put("disk/new.bin", big)
        self.put("disk/old.bin", big)
        self.put("disk/old.enc", b"previous output")
        before = self.listing()
        out, status = harness.run([os.path.join(fuse, "new.bin"), os.path.join(fuse, "old.bin")], self.dir)
        self.assertEqual((out, status), (console(compress_failed(b"new.bin", RW), compress_failed(b"old.bin", RW)), 0))
        self.assertEqual(self.listing(), before, "a failed output must leave no trace")

    def test_an_input_at_its_own_output_path_survives(self):
        only_copy = noise(100 * 1024, seed=2)
        self.put("disk/precious.enc", only_copy)
        self.put("disk/filler", noise(100 * 1024, seed=3))
        self.expect_run(["disk/precious.enc"], [compress_failed(b"precious.enc", RW)])
        self.assertEqual(self.read("disk/precious.enc"), only_copy)
        self.assertEqual(sorted(os.listdir(self.disk)), [b"filler", b"precious.enc"])


class FileSizeLimit(ScratchCase):

    def test_a_file_size_limit_fails_that_output_alone(self):
        # ulimit -f, or a quota set as one: the output past it fails like one on a full disk, and
        # the run goes on.
        self.require_linux("ulimit -f")
        self.put("big.bin", noise(200 * 1024))
        self.put("small.txt", b"abc")
        before = self.listing()
        out, status = self.zconv("big.bin", "small.txt", file_size_limit=64 * 1024)
        self.assertEqual((out, status), (console(compress_failed(b"big.bin", RW), compressed(b"small.txt", b"small.enc")), 0))
        after = self.listing()
        self.assertEqual(after.pop(b"small.enc"), ABC_STREAM)
        self.assertEqual(after, before, "a failed output must leave no trace")


class OpenFilesLimit(ScratchCase):

    def test_two_descriptors_beside_the_standard_ones_are_enough(self):
        # "rb" and "wb" need two beside standard input, output and error: so does zconv, for a new
        # output, its own output renamed over, another's rewritten and an input that is its own.
        self.require_linux("ulimit -n")
        if harness.RUNNER:
            self.skipTest("a memory checker needs descriptors of its own")
        self.put("a.txt", b"abc")
        self.put("b.txt", b"abc")
        self.put("b.enc", b"the old output")
        self.put("c.enc", b"not a stream")
        os.link(self.path("b.enc"), self.path("other name.enc"))  # rewritten in place
        out, status = self.zconv("a.txt", "b.txt", "c.enc", open_files_limit=5)
        self.assertEqual((out, status), (harness.console(harness.compressed(b"a.txt", b"a.enc"),
                                                         harness.compressed(b"b.txt", b"b.enc"),
                                                         harness.compressed(b"c.enc", b"c.enc")), 0))
        for name in ("a.enc", "b.enc", "other name.enc"):
            self.assertEqual(self.read(name), harness.ABC_STREAM, name)
        self.assertEqual(zlib.decompress(self.read("c.enc")), b"not a stream")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.enc", "a.txt", "b.enc", "b.txt", "c.enc", "other name.enc"])


class NearAQuota(ScratchCase):
    """A user near a quota's limit, on a disk with room: the free space the disk shows promises
    more than the quota lets be written (EDQUOT, counted by the fault shim as the kernel counts a
    quota). As on a full disk, an output needs only the room its growth takes, and an only copy is
    never cut without a copy beside it."""

    OLD = noise(60 * 1024, seed=2)
    DATA = noise(70 * 1024)
    # what is asked; its input's name and bytes; the old output (None: there is none); the bytes
    # the quota leaves; whether the output is written
    CASES = [
        ("a longer output whose growth fits", "a.txt", DATA, OLD, 30 * 1024, True),
        ("a longer output whose growth does not fit", "a.txt", DATA, OLD, 5 * 1024, False),
        ("a new output that does not fit", "a.txt", DATA, None, 30 * 1024, False),
        ("an input that is its own output, with room for a new file", "a.enc", OLD, OLD, 70 * 1024, True),
        ("an input that is its own output, with room for neither a new file nor a copy", "a.enc", OLD, OLD,
         30 * 1024, False),
    ]

    def test_outputs_near_a_quota(self):
        self.require_linux("the fault shim's quota")
        if harness.MEMORY_CHECKED:
            self.skipTest("the shim counts zconv's own process, not a memory checker's")
        shim = os.environ.get("ZCONV_FAULT_SHIM")
        if not shim:
            self.skipTest("the fault shim was not built (ctest builds it)")
        for number, (what, name, data, old, left, written) in enumerate(self.CASES):
            with self.subTest(what):
                folder = "case%d" % number
                os.mkdir(self.path(folder))
                self.put(folder + "/" + name, data)
                if old is not None and name != "a.enc":
                    self.put(folder + "/a.enc", old)
                env = dict(os.environ, ZCONV_QUOTA_LEFT=str(left))
                out, status = self.zconv(folder + "/" + name, env=env, preload=shim)
                line = compressed(name.encode(), b"a.enc") if written else compress_failed(name.encode(), RW)
                self.assertEqual((out, status), (console(line), 0))
                # Told apart by what they hold, so that a failure says which bytes went where.
                known = {data: "the input", old: "the old output", zlib.compress(data): "the new output"}
                expected = {} if name == "a.enc" else {name: "the input"}
                if written or old is not None:
                    expected["a.enc"] = "the new output" if written else "the old output"
                left_there = map(os.fsdecode, os.listdir(self.path(folder)))
                found = {n: known.get(self.read(folder + "/" + n), "other bytes") for n in left_there}
                self.assertEqual(found, expected)
