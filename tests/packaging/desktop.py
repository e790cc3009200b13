"""zconv as a desktop user meets it, on a virtual X display (Xvfb), with zconv installed in a
folder of its own that the desktop is told of.

Each file manager that is installed is driven as a person drives it: a folder opened, its files
selected, the context menu opened with the keyboard, and the menu read off the screen (OCR) to
find the action and click it. For each: the action is offered on a file and not on a folder; it
runs once for several files, in one terminal that shows the report's words (counted in the
screen's pixels, with only the fonts the package recommends) and waits for a key; a name with `$`
and spaces reaches zconv whole; and with zconv written as the default for a kind of file, as an
"Open With" chooser writes it, opening a file runs nothing of zconv's.

Then the launcher alone: names no shell or terminal may touch go through every terminal that
`x-terminal-emulator` can be here and reach zconv byte for byte, in a window whose title names
zconv.

    desktop.py BUILD [TESTNAMES...]   BUILD: the build whose install rules and program are used;
                                      its source folder's debian/control says what is recommended

ZCONV_DESKTOP_SHOTS=FOLDER keeps the screenshots taken there, for a person to look at.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402
from screen import line_with, wait_until  # noqa: E402

BUILD = ""
NEEDED = ("Xvfb", "xdotool", "xterm", "lxterm", "import", "convert", "tesseract", "dbus-daemon", "xwininfo")
ACTION = ("compress", "zconv")  # words of "Compress or expand with zconv", as OCR reads them
LIB = "/usr/lib/x86_64-linux-gnu"
# The system's own programs first: an embedded Python (nautilus-python, thunarx-python) finds
# its library through the python3 on the PATH.
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Each file manager: how to open a folder in a window of its own, its window's title for a
# folder (a pattern; the folders' names are plain; Dolphin names its windows in compound text, which xdotool matches unanchored only), the menu entries that lead to the action, and what must be installed for it.
FILE_MANAGERS = [
    ("PCManFM", ["pcmanfm", "--no-desktop"], "^%s$", (),
     ["/usr/bin/pcmanfm", LIB + "/libfm/modules/gtk-menu-actions.so"]),
    ("Nemo", ["nemo", "--no-desktop"], "^%s$", (), ["/usr/bin/nemo"]),
    ("Caja", ["caja", "--no-desktop"], "^%s$", (("caja-actions",),),
     ["/usr/bin/caja", LIB + "/caja/extensions-2.0/libcaja-actions-menu.so"]),
    ("Thunar", ["thunar"], "^%s - Thunar$", (),
     ["/usr/bin/thunar", LIB + "/thunarx-3/thunarx-python.so", LIB + "/girepository-1.0/Thunarx-3.0.typelib"]),
    ("Nautilus", ["nautilus", "--new-window"], "^%s$", (),
     ["/usr/bin/nautilus", LIB + "/nautilus/extensions-4/libnautilus-python.so"]),
    ("Dolphin", ["dolphin", "--new-window"], "%s", (), ["/usr/bin/dolphin"]),
]


def source_folder(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M).group(1)


def recommended_packages(source):
    """Each package debian/control recommends, every alternative of each."""
    with open(os.path.join(source, "debian/control")) as f:
        text = f.read()
    field = re.search(r"^Recommends:(.*(?:\n[ \t].*)*)", text, re.M)
    if not field:
        return []
    return [re.sub(r"\s*\(.*\)", "", name).strip() for part in field.group(1).split(",") for name in part.split("|")]


def recommended_x_fonts(source):
    """The X font folders the recommended packages that are installed hold: all the fonts the
    terminal may draw with on a machine that has only what the package brings."""
    folders = set()
    for package in recommended_packages(source):
        listed = subprocess.run(["dpkg", "-L", package], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for path in listed.stdout.decode().split("\n"):
            if path.startswith("/usr/share/fonts/X11/") and os.path.exists(os.path.join(path, "fonts.dir")):
                folders.add(path)
    return sorted(folders)


def install(scratch):
    root = os.path.join(scratch, "root")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", root], check=True, stdout=subprocess.DEVNULL)
    return root


def expected_output(name):
    """NAME's output: its last extension replaced by .enc, where the dot follows a byte below
    0x81 (README, "Names with non-ASCII characters")."""
    dot = name.rfind(b".")
    if dot > 0 and name[dot - 1] < 0x81:
        return name[:dot] + b".enc"
    return name + b".enc"


def compressed_whole(case, folder, name):
    """NAME's output in FOLDER holds exactly NAME's bytes, compressed."""
    folder = os.fsencode(folder)
    with open(os.path.join(folder, name), "rb") as f:
        original = f.read()
    with open(os.path.join(folder, expected_output(name)), "rb") as f:
        case.assertEqual(zlib.decompress(f.read()), original, name)


class Desktop:
    """A display, a session bus and a home of their own, and a terminal that logs what it shows."""

    def __init__(self, scratch, root):
        self.scratch = scratch
        self.display = screen.Display(scratch, font_path=["built-ins"] + recommended_x_fonts(source_folder(BUILD)))
        home = os.path.join(scratch, "home")
        runtime = os.path.join(scratch, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        bin_folder = os.path.join(scratch, "bin")
        os.makedirs(bin_folder)
        self.log = os.path.join(scratch, "terminal.log")
        # What x-terminal-emulator is on a machine with only xterm: lxterm, which runs uxterm in a
        # UTF-8 locale. It logs what it shows.
        with open(os.path.join(bin_folder, "x-terminal-emulator"), "w") as f:
            f.write('#!/bin/sh\nexec lxterm -l -lf "%s" "$@"\n' % self.log)
        os.chmod(os.path.join(bin_folder, "x-terminal-emulator"), 0o755)
        self.env = dict(os.environ, DISPLAY=self.display.name, HOME=home,
                        LANG="C.UTF-8", XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_DIRS=os.path.join(root, "share") + ":/usr/share",
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        # gvfs's trash monitor never answers without a desktop session; Caja waits for it
                        GIO_USE_VFS="local",
                        # zconv on the PATH, as a package puts it; GLib hides an entry whose
                        # program it cannot find
                        PATH=bin_folder + ":" + os.path.join(root, "bin") + ":" + SYSTEM_PATH)
        for name in ("PYTHONHOME", "PYTHONPATH"):
            self.env.pop(name, None)
        # The session bus starts what it activates (gvfs, GNOME Terminal's server) with this
        # environment.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()

    def close(self):
        self.bus.kill()
        self.bus.wait()
        self.display.close()

    def shown(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def terminals(self):
        return self.display.windows(**{"class": "UXTerm"})


class FileManagerRows:
    """The rows every file manager is held to; a test case per file manager fills these in."""
    NAME, COMMAND, TITLE, SUBMENUS, NEEDS = "", [], "", (), []

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in NEEDED if not shutil.which(tool)] + [p for p in cls.NEEDS if not os.path.exists(p)]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        cls.scratch = tempfile.mkdtemp(prefix="zconv-desktop-")
        cls.root = install(cls.scratch)
        cls.desktop = Desktop(cls.scratch, cls.root)
        cls.display = cls.desktop.display

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        kept = os.environ.get("ZCONV_DESKTOP_SHOTS")
        if kept:
            for shot in glob.glob(os.path.join(cls.scratch, "shots", "*.png")):
                os.makedirs(kept, exist_ok=True)
                shutil.copy(shot, os.path.join(kept, cls.NAME.lower() + "-" + os.path.basename(shot)))
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def folder(self, case, files):
        """A folder of its own for a case, holding FILES (name: bytes; None for a folder)."""
        folder = os.path.join(self.scratch, "%s-%s" % (self.NAME.lower(), case))
        os.mkdir(folder)
        for name, data in files.items():
            if data is None:
                os.mkdir(os.path.join(folder, name))
            else:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        return folder

    def open_window(self, folder):
        """The file manager on FOLDER, its files selected; the manager ends with the case."""
        manager = subprocess.Popen(self.COMMAND + [folder], env=self.desktop.env, start_new_session=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end, manager)
        title = self.TITLE % os.path.basename(folder)
        windows = wait_until(lambda: self.display.windows(name=title), 30)
        self.assertTrue(windows, "%s showed no window for %s" % (self.NAME, folder))
        window = windows[0]
        # The view shows the folder's files once its window has settled.
        time.sleep(1.5)
        left, top, width, height = self.display.geometry(window)
        # A click on the view's empty part gives it the keyboard.
        self.display.xdotool("mousemove", str(left + width - 100), str(top + height - 80), "click", "1")
        time.sleep(0.3)
        self.display.xdotool("key", "ctrl+a")
        time.sleep(0.5)
        return window

    def end(self, manager):
        try:
            os.killpg(manager.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        manager.wait()

    def context_menu(self, name):
        """Opens the selection's context menu and reads it: the lines of text that appeared."""
        self.before = self.display.grab()
        self.display.xdotool("key", "Menu")
        return self.read_change(name)

    def read_change(self, name):
        def changed():
            shot = self.display.grab()
            return shot.changed_box(self.before) and shot
        shot = wait_until(changed, 10)
        self.assertTrue(shot, "no menu opened")
        time.sleep(0.5)  # a menu is drawn whole a moment after it first shows
        shot = self.display.grab()
        self.display.keep(name)
        return self.display.read(shot, shot.changed_box(self.before))

    def find_action(self, lines, name):
        """The action's line, through the submenus this file manager puts it in, or None."""
        for submenu in self.SUBMENUS:
            entry = line_with(lines, submenu)
            if not entry:
                return None
            self.display.xdotool("mousemove", str(entry[1]), str(entry[2]), "click", "1")
            time.sleep(0.7)
            lines = self.read_change(name + "-submenu")
        return line_with(lines, ACTION)

    def choose_action(self, name):
        lines = self.context_menu(name)
        self.assertTrue(line_with(lines, ("properties",)), "not the context menu: %s" % lines)
        action = self.find_action(lines, name)
        self.assertTrue(action, "the action is not offered: %s" % lines)
        if os.path.exists(self.desktop.log):
            os.remove(self.desktop.log)
        self.display.xdotool("mousemove", str(action[1]), str(action[2]), "click", "1")

    def finish_in_the_terminal(self):
        """Waits for the report, checks one terminal shows it, and ends it with a key."""
        self.assertTrue(wait_until(lambda: b"Press any key to exit..." in self.desktop.shown()), self.desktop.shown())
        terminals = wait_until(self.desktop.terminals)
        self.assertEqual(len(terminals), 1, "one terminal for the run")
        self.display.keep("terminal")
        shown = self.desktop.shown()
        self.display.xdotool("windowfocus", "--sync", terminals[0])
        self.display.xdotool("key", "k")
        self.assertTrue(wait_until(lambda: not self.desktop.terminals()), "a key ends it")
        return shown, terminals[0]

    def test_offered_on_a_file_and_a_name_with_dollar_and_spaces_arrives_whole(self):
        # Konsole and others expand $LANG in the words after -e: `notes C.UTF-8.txt` must not be
        # what is converted.
        name = "notes $LANG.txt"
        folder = self.folder("one", {name: b"hello\n"})
        self.open_window(folder)
        self.choose_action("file")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, "notes $LANG.enc"))), os.listdir(folder))
        self.assertTrue(wait_until(lambda: b"Press any key to exit..." in self.desktop.shown()), self.desktop.shown())
        self.assertIn("[圧縮完了] notes $LANG.txt -> notes $LANG.enc".encode(), self.desktop.shown())
        compressed_whole(self, folder, name.encode())
        self.assert_the_words_are_drawn()
        self.finish_in_the_terminal()

    def assert_the_words_are_drawn(self):
        """The report's first line, `[圧縮完了] ...`, as the screen shows it: the four wide
        characters after `[` hold ink, where a terminal without their font leaves blanks."""
        terminal = wait_until(self.desktop.terminals)[0]
        time.sleep(0.5)
        shot = self.display.grab(terminal)
        self.display.keep("words")
        # xterm's 80 by 24 cells inside a border of 2 pixels
        cell_width, cell_height = (shot.width - 4) // 80, (shot.height - 4) // 24
        background = shot.pixel(shot.width - 3, shot.height - 3)
        words = (2 + cell_width, 2, 2 + 9 * cell_width, 2 + cell_height)
        bracket = (2, 2, 2 + cell_width, 2 + cell_height)
        self.assertGreater(shot.ink(bracket, background), 0, "the line starts at the top left")
        # Each of 圧縮完了 is drawn with a dozen strokes or more.
        self.assertGreater(shot.ink(words, background), 4 * 20, "圧縮完了 is drawn blank")

    def test_not_offered_on_a_folder(self):
        folder = self.folder("folder", {"inside": None})
        self.open_window(folder)
        lines = self.context_menu("folder")
        self.assertTrue(line_with(lines, ("properties",)), "not the context menu: %s" % lines)
        self.assertIsNone(self.find_action(lines, "folder"), lines)
        self.display.xdotool("key", "Escape")

    def test_runs_once_for_several_files(self):
        files = {"photo.png": self.png(), "notes.txt": b"some text\n", "日本語の名前.txt": b"\x82\xa0"}
        folder = self.folder("three", files)
        self.open_window(folder)
        self.choose_action("files")
        for name in files:
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, expected_output(name.encode()).decode()))),
                            os.listdir(folder))
        shown, _ = self.finish_in_the_terminal()
        self.assertEqual(shown.count("[圧縮完了]".encode()), 3, shown)
        self.assertEqual(shown.count(b"Press any key to exit..."), 1, shown)
        for name in files:
            compressed_whole(self, folder, name.encode())

    def test_after_open_with_opening_a_file_runs_nothing_of_zconvs(self):
        # What PCManFM's Open With wrote, "set as default" left unticked, and what a chooser
        # that sets the default writes: zconv for files of no known kind.
        config = self.desktop.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Added Associations]\napplication/octet-stream=zconv.desktop;\n\n"
                    "[Default Applications]\napplication/octet-stream=zconv.desktop;\n")
        self.addCleanup(os.remove, os.path.join(config, "mimeapps.list"))
        name = "blob-%s.bin" % self.NAME.lower()
        folder = self.folder("open", {name: bytes(range(256)) * 4})
        self.open_window(folder)
        self.display.xdotool("key", "Return")
        # Nothing is to happen; what a run would show within this time is looked for.
        time.sleep(4)
        self.display.keep("opened")
        self.assertEqual(os.listdir(folder), [name])
        self.assertEqual(self.desktop.shown(), b"")
        self.assertEqual(self.desktop.terminals(), [])
        self.assertEqual(subprocess.run(["pgrep", "-f", "zconv.*" + name], stdout=subprocess.DEVNULL).returncode, 1)

    def png(self):
        with open(os.path.join(self.root, "share/icons/hicolor/64x64/apps/zconv.png"), "rb") as f:
            return f.read()


for entry in FILE_MANAGERS:
    name, command, title, submenus, needs = entry
    globals()[name] = type(name, (FileManagerRows, unittest.TestCase),
                           dict(NAME=name, COMMAND=command, TITLE=title, SUBMENUS=submenus, NEEDS=needs))


# Names that a shell, a terminal's own splitting or a desktop entry's field codes would change.
HOSTILE_NAMES = [b"-n.txt", b"notes $LANG.txt", b"a `echo x` b.txt", b"$(id).txt", b"it's \"quoted\".txt",
                 b"star * ?.txt", b"new\nline.txt", b"semi;colon & pipe|.txt", b"back\\slash.txt",
                 b"%f %U.txt", b"~tilde.txt", b"  spaces  .txt", b"bad\xff\xfe.txt", "日本.txt".encode()]


class Launcher(unittest.TestCase):
    """zconv's launcher alone, through each terminal x-terminal-emulator may be here."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in NEEDED if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        cls.scratch = tempfile.mkdtemp(prefix="zconv-launcher-")
        cls.root = install(cls.scratch)
        cls.desktop = Desktop(cls.scratch, cls.root)
        listed = subprocess.run(["update-alternatives", "--list", "x-terminal-emulator"], stdout=subprocess.PIPE)
        cls.terminal_programs = listed.stdout.decode().split()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_names_reach_zconv_byte_for_byte_through_each_terminal(self):
        self.assertIn("/usr/bin/xterm", self.terminal_programs)
        for number, program in enumerate(self.terminal_programs):
            with self.subTest(program):
                if program.endswith("/koi8rxterm") and not self.has_koi8r_locale():
                    # It only starts in a Russian KOI8-R locale, which is not generated here.
                    continue
                self.through(program, os.path.join(self.scratch, "names-%d" % number))

    def has_koi8r_locale(self):
        listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE).stdout.decode().lower()
        return "ru_ru.koi8r" in listed

    def through(self, program, folder):
        os.mkdir(folder)
        folder_bytes = os.fsencode(folder)
        for number, name in enumerate(HOSTILE_NAMES):
            with open(os.path.join(folder_bytes, name), "wb") as f:
                f.write(b"file %d\n" % number)
        # The terminal, as the alternative names it, noting the mode of the list it is handed.
        wrapper = os.path.join(folder, "x-terminal-emulator")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nfor run; do :; done\nstat -c %%a "${run%%/zconv}" "${run%%/zconv}/list" > "%s/modes"\n'
                    'printf "%%s" "$*" > "%s/words"\nexec %s "$@"\n' % (self.scratch, self.scratch, program))
        os.chmod(wrapper, 0o755)
        env = dict(self.desktop.env, PATH=folder + ":" + SYSTEM_PATH)
        launcher = os.path.join(self.root, "libexec/zconv/launch")
        before = set(self.desktop.display.windows(name=""))
        run = subprocess.Popen([launcher.encode(), b"--files"] + HOSTILE_NAMES, cwd=folder, env=env,
                               start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            outputs = [os.path.join(folder_bytes, expected_output(name)) for name in HOSTILE_NAMES]
            done = wait_until(lambda: all(os.path.exists(o) for o in outputs), 30)
            made = sorted(n for n in os.listdir(folder_bytes) if n.endswith(b".enc"))
            self.assertTrue(done, made)
            for name in HOSTILE_NAMES:
                compressed_whole(self, folder_bytes, name)
            self.assertEqual(len([n for n in os.listdir(folder_bytes) if n.endswith(b".enc")]), len(HOSTILE_NAMES))
            with open(os.path.join(self.scratch, "modes")) as f:
                self.assertEqual(f.read().split(), ["700", "600"], "the list's folder and the list")
            with open(os.path.join(self.scratch, "words")) as f:
                words = f.read().split(" ")
            # One word of plain letters: a link to the launcher beside the list.
            self.assertEqual(len(words), 2, words)
            self.assertEqual(words[0], "-e")
            self.assertRegex(words[1], r"^/[A-Za-z0-9/._-]+/zconv\.[A-Za-z0-9]{10}/zconv$")
            self.assertFalse(os.path.exists(os.path.dirname(words[1])), "the list is removed once read")
            # zconv waits for a key in the terminal's window, which names zconv; one key ends it.
            new = wait_until(lambda: [w for w in self.desktop.display.windows(name="") if w not in before])
            titles = lambda: [self.desktop.display.xdotool("getwindowname", w).stdout.decode() for w in new]
            self.assertTrue(wait_until(lambda: any("zconv" in title for title in titles()), 10), titles())
            for window in new:
                self.desktop.display.xdotool("windowfocus", "--sync", window)
                self.desktop.display.xdotool("key", "k")
        finally:
            try:
                os.killpg(run.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            run.wait()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    sys.argv[1:] = sys.argv[2:]
    unittest.main(verbosity=2)
