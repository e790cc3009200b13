"""A test case with a scratch folder of its own, the files laid out in it and what zconv left there,
and the disks, file systems and conditions a case needs (it skips where this machine has none)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from .disks import FILE_SYSTEMS
from .process import HOOKS_EXPECTED, KEEP_SCRATCH, WINE, as_root, has_hooks, on_disk, run
from .report import console

def is_temporary(name):
    """Whether a name in a folder is one of zconv's temporaries: a dot, the output's name (perhaps
    cut), ".zconv-" and twelve letters and digits."""
    name = os.fsencode(name)
    return name.startswith(b".") and re.search(rb"\.zconv-[0-9a-z]{12}$", name) is not None


class ScratchCase(unittest.TestCase):
    """A test with a fresh folder of its own, and helpers to lay out and check files in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zconv-e2e-")
        os.chmod(self.dir, 0o777)
        if KEEP_SCRATCH:
            print("\n  scratch folder of %s: %s" % (self.id(), self.dir), file=sys.stderr)
        else:
            self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), on_disk(name))

    def put(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        """Every file below the folder with its bytes (None for a folder or special file)."""
        found = {}
        for root, dirs, files in os.walk(os.fsencode(self.dir)):
            for name in dirs + files:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, os.fsencode(self.dir))
                found[rel] = None if not os.path.isfile(full) or os.path.islink(full) else self.content(full)
        return found

    @staticmethod
    def content(path):
        """A file's bytes; for a large one, what tells whether it changed without reading it."""
        st = os.stat(path)
        if st.st_size > 16 << 20:
            return ("large file", st.st_size, st.st_mtime_ns)
        with open(path, "rb") as f:
            return f.read()

    def zconv(self, *args, user=None, **kw):
        if user is not None:
            self.require_linux("wine's files need a prefix of the user's own")
            self.require_root("running as another user")
        return run(args, self.dir, user=user, **kw)

    def expect_run(self, args, lines, user=None):
        out, status = self.zconv(*args, user=user)
        self.assertEqual(out, console(*lines))
        self.assertEqual(status, 0)

    def small_disk(self, name, size, inodes=None):
        """A tmpfs of `size` bytes (and as many files as `inodes` says) mounted at the scratch
        folder's `name`, until the case ends."""
        disk = self.path(name)
        os.mkdir(disk)
        options = "size=%d" % size + (",nr_inodes=%d" % inodes if inodes else "")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", disk],
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this machine does not let a tmpfs be mounted")
        self.addCleanup(subprocess.run, ["umount", disk])
        return disk

    def file_system(self, name, kind, size=None, options=None, lay_out=None):
        """A file system of `kind` (FILE_SYSTEMS) of its own at the scratch folder's `name`, until the
        case ends: a sparse image there, on a loop device of its own, made and mounted as a user
        would (the FUSE ones through their Debian programs); `options` are mount options. `lay_out`,
        given the folder, puts files in place before zconv sees them: for an overlay that is its
        lower layer, mounted over afterwards, so that what zconv replaces is a lower layer's file."""
        self.require_linux("mounting file systems")
        self.require_root("mounting a loop device")
        made = FILE_SYSTEMS[kind]
        mount_point = self.path(name)
        os.mkdir(mount_point)
        if kind == "tmpfs":
            self._mount(["mount", "-t", "tmpfs", "-o", "size=%d" % (size or made["size"]), "tmpfs", mount_point], "a tmpfs")
        elif kind == "overlay":
            # The lower layer in the scratch folder, the upper one on a small tmpfs of its own, so
            # that a full disk can be had.
            lower = self.path(name + ".lower")
            os.mkdir(lower)
            os.chmod(lower, 0o777)
            upper_disk = self.small_disk(name + ".upper", size or made["size"])
            for folder in ("upper", "work"):
                os.mkdir(os.path.join(upper_disk, os.fsencode(folder)))
            if lay_out:
                lay_out(lower)
            # The merged folder shows the upper one's owner and mode: the lower one's, as after a copy up.
            st = os.stat(lower)
            os.chown(os.path.join(upper_disk, b"upper"), st.st_uid, st.st_gid)
            os.chmod(os.path.join(upper_disk, b"upper"), st.st_mode & 0o7777)
            data = b"lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower, upper_disk, upper_disk)
            self._mount(["mount", "-t", "overlay", "overlay", "-o", data, mount_point], "overlayfs")
            return mount_point
        else:
            tool = shutil.which(made["mkfs"][0])
            if not tool:
                self.skipTest("%s is not installed (Debian's %s)" % (made["mkfs"][0], made["package"]))
            image = self.path(name + ".img")
            with open(image, "wb") as f:
                f.truncate(size or made["size"])
            subprocess.run(made["mkfs"] + [image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # A loop device of its own: one that `mount -o loop` reuses may still carry a file system
            # of the same image that another mount namespace holds.
            attached = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if attached.returncode:
                self.skipTest("this machine gives no loop device: %s" % attached.stderr.decode(errors="replace").strip())
            device = attached.stdout.strip()
            self.addCleanup(subprocess.run, ["losetup", "-d", device], stderr=subprocess.DEVNULL)
            opts = ",".join(o for o in (made.get("options"), options) if o)
            command = [part.replace("OPTIONS", opts) for part in made["mount"]] if opts else \
                [part for part in made["mount"] if part not in ("-o", "OPTIONS")]
            self._mount([device if part == "DEVICE" else part for part in command] + [mount_point], kind)
        if kind in ("ext4", "btrfs", "xfs", "tmpfs"):
            os.chmod(mount_point, 0o777)  # as the scratch folder it stands in
        if kind == "ext4":
            os.rmdir(os.path.join(mount_point, b"lost+found"))
        if lay_out:
            lay_out(mount_point)
        return mount_point

    def _mount(self, command, what):
        mounted = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if mounted.returncode:
            self.skipTest("this machine does not mount %s: %s" % (what, mounted.stderr.decode(errors="replace").strip()))
        self.addCleanup(subprocess.run, ["umount", command[-1]], stderr=subprocess.DEVNULL)

    def require_root(self, why):
        if not as_root():
            self.skipTest("needs root: " + why)

    def require_linux(self, why):
        if WINE:
            self.skipTest("Linux only: " + why)

    def require_wine(self, why):
        if not WINE:
            self.skipTest("zconv.exe under wine: " + why)

    def require_hooks(self):
        if has_hooks():
            return
        if HOOKS_EXPECTED:
            self.fail("ZCONV_TEST_HOOKS=1, but this zconv notes no trace: not a test build")
        self.skipTest("needs a test build of zconv, which notes a trace")
