"""Without /proc, as in a chroot or a container: files are reached by their names and still
converted."""
import os
import shutil
import subprocess
import zlib

import harness
from harness import (ScratchCase, compressed, console, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


# Hides /proc in the mount namespace that runs it, then runs its arguments. Only the namespace's own
# /proc is mounted over, made private first: where / is no mount point (a chroot), the propagation
# of / cannot be changed, and a mount that propagates would hide /proc outside too.
HIDE_PROC = ("{ test ! -e /proc/self/fd || { mount --make-private /proc && mount -t tmpfs none /proc; }; } && "
             "test ! -e /proc/self/fd && exec \"$@\"")


def require_namespace(case):
    case.require_linux("/proc")
    case.require_root("a mount namespace of its own")
    if harness.MEMORY_CHECKED:
        case.skipTest("a memory checker's runtime reads /proc itself")
    if not shutil.which("unshare"):
        case.skipTest("unshare is not installed (util-linux)")


class NoProc(ScratchCase):
    """A chroot or a container may have no /proc: zconv reaches its files by their names then,
    and still converts, replaces and reports each."""

    def lay_out(self):
        self.put("a.txt", TEXT)
        self.put("sub/b.txt", TEXT)
        self.put("sub/old.txt", TEXT)
        self.put("sub/old.enc", b"the old output")
        os.setxattr(self.path("sub/old.enc"), "user.origin", b"scanner")
        return ["a.txt", "sub/b.txt", os.path.join(self.dir, "sub/old.txt"), "gone.txt"]

    def check(self, proc):
        self.assertEqual((proc.stdout, proc.stderr), (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc"),
                                                              compressed(b"old.txt", b"old.enc"), unreadable(b"gone.txt")), b""))
        for name in ("a.enc", "sub/b.enc", "sub/old.enc"):
            self.assertEqual(zlib.decompress(self.read(name)), TEXT, name)
        self.assertEqual(os.getxattr(self.path("sub/old.enc"), "user.origin"), b"scanner")
        self.assertEqual(sorted(os.listdir(self.path("sub"))), [b"b.enc", b"b.txt", b"old.enc", b"old.txt"])

    def test_without_proc(self):
        require_namespace(self)
        names = self.lay_out()
        proc = subprocess.run(["unshare", "-m", "--propagation", "unchanged", "sh", "-c", HIDE_PROC, "sh"] +
                              harness.command() + names,
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode and b"mount" in proc.stderr:
            self.skipTest("this machine lets no /proc be hidden: %r" % proc.stderr)
        self.check(proc)
        self.assertTrue(os.path.exists("/proc/self/fd"), "the system's own /proc is as it was")

    def test_without_proc_in_a_chroot(self):
        # The same where / is no mount point, as in a chroot (a package built in one, a CI
        # machine that is one): the test itself must hide /proc there too.
        require_namespace(self)
        names = self.lay_out()
        script = 'cd "$1" && shift && exec unshare -m --propagation unchanged sh -c "$HIDE_PROC" sh "$@"'
        proc = harness.in_a_root_of_its_own(self, script, [self.dir, os.path.dirname(harness.ZCONV)],
                                            [self.dir] + harness.command() + names,
                                            env=dict(os.environ, HIDE_PROC=HIDE_PROC))
        self.check(proc)


class NoProcLongOutput(ScratchCase):
    """Without /proc the mount a folder belongs to cannot be told, so a FAT, which holds no file
    of 4 GiB or more, cannot be known before such an output is written; the new file must then hold
    exactly the bytes written before it takes the name, since a FAT driver may keep another length
    than it was given without failing (Debian 13's fusefat takes an end past 4 GiB - 1 and keeps
    4 GiB - 1). Expands 4 GiB and writes it, about 15 s."""

    def test_a_4_gib_output_whose_file_does_not_hold_what_was_written(self):
        require_namespace(self)
        self.require_hooks()
        # zconv holds 4 GiB at its peak, beside the tests that run at the same time.
        if harness.memory_available() < (8 << 30):
            self.skipTest("expanding 4 GiB needs 8 GiB of memory free")
        self.put("big.enc", harness.stream_of_runs(4 << 30))
        # Half-way through the writing, another program lengthens the new file past the end the
        # run will write: its length is then another than the bytes written, as such a driver
        # leaves it.
        trace = harness.Trace(self, pause_ms=5000)
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "unchanged", "sh", "-c", HIDE_PROC, "sh"] +
                                harness.command() + ["big.enc"], cwd=self.dir, env=trace.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        if trace.wait_for("writing", proc, seconds=120):
            new = [n for n in os.listdir(self.dir) if harness.is_temporary(n)]
            self.assertEqual(len(new), 1, "without /proc the new file has a name: %r" % new)
            os.truncate(os.path.join(self.dir, new[0]), 5 << 30)
        out, err = proc.communicate(timeout=120)
        if proc.returncode and b"mount" in err:
            self.skipTest("this machine lets no /proc be hidden: %r" % err)
        if out in (console(harness.expand_failed(b"big.enc", reason)) for reason in (harness.R4, harness.RX)):
            self.skipTest("zconv could not have the room to expand 4 GiB here")
        self.assertIn("writing", trace.events())
        self.assertEqual((out, err, proc.returncode), (console(harness.expand_failed(b"big.enc", harness.RW)), b"", 0))
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.enc"], "nothing placed, nothing left")


class FileDirectlyUnderTheRoot(ScratchCase):
    """zconv /x.txt: the input's folder is / itself, the output /x.enc; with /proc and without. A
    name's first byte is never taken for a separator, so the report shows /x.txt whole. Run in a
    root of its own, so that nothing is written in the system's /."""

    def test_a_file_under_the_root(self):
        self.require_linux("Linux paths")
        out = self.path("out")
        os.mkdir(out)
        # From another folder, so that "/" cannot be confused with the working folder.
        script = r"""
            out=$1; shift
            printf 'All work and no play' > /x.txt && printf '\170\234not a stream' > /y.enc || exit 98
            mkdir /work && cd /work || exit 98
            "$@" /x.txt /y.enc > "$out/with-proc"
            mv /x.enc "$out/with-proc.enc" || exit 98
            unshare -m --propagation unchanged sh -c "$HIDE_PROC" sh "$@" /x.txt > "$out/without-proc"
            mv /x.enc "$out/without-proc.enc" || exit 98
            ls -a / > "$out/listing"
        """
        proc = harness.in_a_root_of_its_own(self, script, [self.dir, os.path.dirname(harness.ZCONV)],
                                            [out] + harness.command(), env=dict(os.environ, HIDE_PROC=HIDE_PROC))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(self.read("out/with-proc"),
                         console(compressed(b"/x.txt", b"/x.enc"), harness.expand_failed(b"/y.enc", harness.R3)))
        self.assertEqual(self.read("out/without-proc"), console(compressed(b"/x.txt", b"/x.enc")))
        for run in ("with-proc", "without-proc"):
            self.assertEqual(zlib.decompress(self.read("out/%s.enc" % run)), b"All work and no play", run)
        self.assertNotIn(b"y.dec", self.read("out/listing").split())
        self.assertFalse(os.path.exists("/x.txt") or os.path.exists("/x.enc"), "the system's / is untouched")
