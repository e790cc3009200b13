"""zconv as a desktop user meets it: PCManFM on a virtual X display (Xvfb), with zconv installed
in a folder of its own that the file manager is told of. The file manager offers zconv's action
on any file; the action opens a terminal that shows the report and waits for a key; opening a
file runs nothing of zconv's.

    desktop.py BUILD    the build whose install rules and program are used
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = ""
NEEDED = ("Xvfb", "pcmanfm", "xdotool", "xterm", "update-desktop-database")


def wait_until(test, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.1)
    return False


class FileManager(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in NEEDED if not shutil.which(tool)]
        if missing or not os.path.exists("/usr/lib/x86_64-linux-gnu/libfm/modules/gtk-menu-actions.so"):
            raise unittest.SkipTest("needs %s and libfm-modules" % ", ".join(NEEDED))
        cls.scratch = tempfile.mkdtemp(prefix="zconv-desktop-")
        root = os.path.join(cls.scratch, "root")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", root], check=True, stdout=subprocess.DEVNULL)
        # What installing a package does next, and what GLib reads an entry's kinds of file from.
        subprocess.run(["update-desktop-database", os.path.join(root, "share/applications")], check=True)
        # The terminal the action opens, logging what it shows.
        wrappers = os.path.join(cls.scratch, "bin")
        os.mkdir(wrappers)
        cls.log = os.path.join(cls.scratch, "terminal.log")
        with open(os.path.join(wrappers, "x-terminal-emulator"), "w") as f:
            f.write('#!/bin/sh\nexec xterm -l -lf "%s" "$@"\n' % cls.log)
        os.chmod(os.path.join(wrappers, "x-terminal-emulator"), 0o755)
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x700x24"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = cls.xvfb.stdout.readline().decode().strip()
        home = os.path.join(cls.scratch, "home")
        os.mkdir(home)
        cls.env = dict(os.environ, DISPLAY=":" + display, HOME=home, LANG="C.UTF-8",
                       XDG_DATA_DIRS=os.path.join(root, "share") + ":/usr/share",
                       XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                       PATH=wrappers + ":" + os.path.join(root, "bin") + ":" + os.environ["PATH"])
        cls.files = os.path.join(cls.scratch, "files")
        os.mkdir(cls.files)
        with open(os.path.join(cls.files, "photo.png"), "wb") as f, \
                open(os.path.join(root, "share/icons/hicolor/64x64/apps/zconv.png"), "rb") as icon:
            f.write(icon.read())
        with open(os.path.join(cls.files, "notes.txt"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(cls.files, "zz.bin"), "wb") as f:
            f.write(bytes(range(256)) * 2)
        with open(os.path.join(cls.files, "unknown.dat"), "w") as f:
            f.write("x")
        cls.manager = subprocess.Popen(["pcmanfm", "--no-desktop", cls.files], env=cls.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: cls.xdotool("search", "--name", "files").stdout.strip()):
            raise RuntimeError("PCManFM showed no window")

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.manager, cls.xvfb):
            proc.kill()
            proc.wait()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def xdotool(cls, *args):
        return subprocess.run(["xdotool"] + list(args), env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def select(self, name):
        """Selects the file with the keyboard: the folder's first file, then right to it, in the
        order the file manager sorts them by name."""
        time.sleep(1)  # the folder's view takes in a file made a moment ago
        window = self.xdotool("search", "--name", "files").stdout.split()[0].decode()
        self.xdotool("windowfocus", "--sync", window)
        time.sleep(0.3)
        steps = sorted(os.listdir(self.files), key=str.lower).index(name)
        self.xdotool("key", "--delay", "150", "Escape", "Home", *["Right"] * steps)
        time.sleep(0.3)

    def shown(self):
        """What the terminal showed, as it logged it."""
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def terminals(self):
        return self.xdotool("search", "--class", "XTerm").stdout.split()

    def test_the_action_on_any_file_runs_zconv_in_a_terminal(self):
        for name, output in (("photo.png", "photo.enc"), ("notes.txt", "notes.enc")):
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.select(name)
                # The context menu's last entries: the action, then Properties.
                self.xdotool("key", "shift+F10")
                time.sleep(0.7)
                self.xdotool("key", "Up", "Up", "Return")
                self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.files, output))), output)
                self.assertTrue(wait_until(lambda: b"Press any key to exit..." in self.shown()), self.shown())
                self.assertIn(("[圧縮完了] %s -> %s" % (name, output)).encode(), self.shown())
                self.assertTrue(self.terminals(), "the terminal stays until a key is pressed")
                terminal = self.terminals()[0].decode()
                self.xdotool("windowfocus", "--sync", terminal)
                self.xdotool("key", "k")
                self.assertTrue(wait_until(lambda: not self.terminals()), "a key ends it")

    def test_opening_a_file_runs_nothing_of_zconvs(self):
        # A file of no known kind (shown as text), and bytes of none at all.
        for name in ("unknown.dat", "zz.bin"):
            with self.subTest(name):
                self.select(name)
                self.xdotool("key", "Return")
                time.sleep(3)
                stem = os.path.splitext(name)[0]
                self.assertFalse(os.path.exists(os.path.join(self.files, stem + ".enc")))
                self.assertEqual(subprocess.run(["pgrep", "-f", "zconv .*" + name], stdout=subprocess.DEVNULL).returncode, 1)
                self.xdotool("key", "Escape")
                subprocess.run(["pkill", "-f", "xterm.*" + name], stderr=subprocess.DEVNULL)

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    sys.argv[1:] = sys.argv[2:]
    unittest.main(verbosity=2)
