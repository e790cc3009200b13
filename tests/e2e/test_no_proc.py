"""Without /proc, as in a chroot or a container: files are reached by their names and still
converted."""
import os
import shutil
import subprocess
import zlib

import harness
from harness import (ScratchCase, compressed, console, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


class NoProc(ScratchCase):
    """A chroot or a container may have no /proc: zconv reaches its files by their names then,
    and still converts, replaces and reports each."""

    def test_without_proc(self):
        self.require_linux("/proc")
        self.require_root("a mount namespace of its own")
        if harness.MEMORY_CHECKED:
            self.skipTest("a memory checker's runtime reads /proc itself")
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed (util-linux)")
        self.put("a.txt", TEXT)
        self.put("sub/b.txt", TEXT)
        self.put("sub/old.txt", TEXT)
        self.put("sub/old.enc", b"the old output")
        os.setxattr(self.path("sub/old.enc"), "user.origin", b"scanner")
        inner = "mount -t tmpfs none /proc && test ! -e /proc/self/fd && exec \"$@\""
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh"] + harness.command() +
                              ["a.txt", "sub/b.txt", os.path.join(self.dir, "sub/old.txt"), "gone.txt"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode and b"mount" in proc.stderr:
            self.skipTest("this machine lets no /proc be hidden: %r" % proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc"),
                                                              compressed(b"old.txt", b"old.enc"), unreadable(b"gone.txt")), b""))
        for name in ("a.enc", "sub/b.enc", "sub/old.enc"):
            self.assertEqual(zlib.decompress(self.read(name)), TEXT, name)
        self.assertEqual(os.getxattr(self.path("sub/old.enc"), "user.origin"), b"scanner")
        self.assertEqual(sorted(os.listdir(self.path("sub"))), [b"b.enc", b"b.txt", b"old.enc", b"old.txt"])
