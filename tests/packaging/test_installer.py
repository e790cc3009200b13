"""Checks the Windows installer, zconv-VERSION-setup.exe, under wine: in a 32-bit and a 64-bit
prefix of its own each, with HOME pointed at a scratch folder and winemenubuilder off, so that
nothing reaches the real home.

A silent install, then: the keys and files it added (exports and listings before and after),
nothing under HKLM\\Software; the zconv.exe of the prefix's width; the verb's text, icon and
command; the verb's command started as Explorer starts it (read from the registry, the file's
name put in for %1, CreateProcessW) on a name with spaces and Japanese; Send To with two files;
the uninstall entry's values; a second install that changes nothing; a newer version that
replaces it in place; a running zconv.exe waited for; the QuietUninstallString leaving nothing
but a file of the user's. InstallerPages drives the installer's pages on a virtual display in
Japanese and in English, and the message for a running zconv.exe (read by OCR).

    test_installer.py DIST [TESTNAMES...]

DIST holds what scripts/package made; its stage (build/package/setup/stage) builds the newer
version.
ZCONV_INSTALLER_SHOTS=FOLDER keeps the pages' screenshots there (a Japanese font, such as
fonts-vlgothic, draws the Japanese ones; without one wine draws boxes).
"""
import glob
import hashlib
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import pe  # noqa: E402

DIST = None
STAGE = os.path.join(TOP, "build", "package", "setup", "stage")
VERB = "Software\\Classes\\*\\shell\\zconv"
UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
HKCU = "HKEY_CURRENT_USER\\"
DLL_OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winewayland.drv=d;winemenubuilder.exe=d"
# wine takes seconds to start a program in a fresh prefix; nothing here takes a minute.
PATIENCE = 120


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"^project\(zconv VERSION ([0-9.]+)", f.read(), re.M).group(1)


VERSION = project_version()


def wait_until(test, seconds=30, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(step)
    return bool(test())


def parse_export(data):
    """A `reg export` file (UTF-16LE) as {key: {value name: data}}; continued lines joined."""
    text = data.decode("utf-16")
    keys, key = {}, None
    text = re.sub(r"\\\r?\n\s*", "", text)
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            key = keys.setdefault(line[1:-1], {})
        elif key is not None and "=" in line:
            name, value = line.split("=", 1)
            key[name] = value
    return keys


def shortcut_without_times(data):
    """A .lnk file less the target's times, which it keeps in its header and in its ID list
    (each install writes the program anew): what the shortcut says, not when."""
    flags = int.from_bytes(data[20:24], "little")
    body = 0x4C
    if flags & 1:  # HasLinkTargetIDList
        body += 2 + int.from_bytes(data[0x4C:0x4E], "little")
    return data[:0x1C] + data[0x34:0x4C] + data[body:]


def digest(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".lnk"):
        data = shortcut_without_times(data)
    return hashlib.sha256(data).hexdigest()


def listing(folder):
    """Every file and folder under FOLDER, as {relative path: sha256 or "/" for a folder}."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder)] = "/"
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = "link" if os.path.islink(path) else digest(path)
    return found


def differences(before, after):
    """What AFTER added, removed and changed against BEFORE (two dicts)."""
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(k for k in set(before) & set(after) if before[k] != after[k])
    return added, removed, changed


class Prefix:
    """A wine prefix of one width, its own home and locale, and what runs programs in it."""

    def __init__(self, scratch, bits, locale):
        self.scratch, self.bits = scratch, bits
        self.root = os.path.join(scratch, "prefix")
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home)
        locales = os.path.join(scratch, "locale")
        os.makedirs(locales)
        if locale != "C.UTF-8":
            subprocess.run(["localedef", "-i", locale.split(".")[0], "-f", "UTF-8", os.path.join(locales, locale)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("LC_", "LANG", "WINE", "DISPLAY", "XDG_")) and k != "TMPDIR"}
        self.env.update(HOME=self.home, WINEPREFIX=self.root, WINEARCH="win%d" % bits, WINEDEBUG="-all",
                        WINEDLLOVERRIDES=DLL_OVERRIDES, LOCPATH=locales, LC_ALL=locale, LANG=locale)
        os.makedirs(self.root)
        self.quiet(["wineserver", "-p"])
        self.quiet(["wineboot", "-i"])
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.profile = os.path.join(self.root, "drive_c", "users", self.user)
        self.helper = os.path.join(scratch, "shell_start.exe")
        compiler = ("i686" if bits == 32 else "x86_64") + "-w64-mingw32-g++-posix"
        subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-municode", "-O2",
                        "-static", "-o", self.helper, os.path.join(HERE, "windows", "shell_start.cpp"),
                        "-lole32", "-luuid"], check=True)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def quiet(self, command, **kw):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=PATIENCE, **kw)

    def windows(self, path):
        """The Windows name of a path inside drive_c, or Z: for any other."""
        drive_c = os.path.join(self.root, "drive_c")
        if path.startswith(drive_c + os.sep):
            return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")
        return "Z:" + path.replace("/", "\\")

    def unix(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.root, "drive_c", *windows_path[3:].split("\\"))

    def start(self, *args):
        """The test program with ARGS; (status, what it printed)."""
        result = subprocess.run(["wine", self.helper] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=PATIENCE)
        return result.returncode, result.stdout.decode("utf-8", errors="replace")

    def command_line(self, line):
        """LINE run as it is written, as Settings runs an uninstall string."""
        return self.start("line", line)

    def export(self, key):
        target = os.path.join(self.scratch, "export.reg")
        if os.path.exists(target):
            os.remove(target)
        self.quiet(["wine", "reg", "export", key, self.windows(target), "/y"])
        if not os.path.exists(target):
            return {}  # no such key
        with open(target, "rb") as f:
            return parse_export(f.read())

    def value(self, key, name):
        return self.export(HKCU + key.rsplit("\\", 1)[0]).get(HKCU + key, {}).get(name)

    def state(self):
        """Everything an install may touch: HKCU, HKLM\\Software, the user's profile and home.
        Wine's services note the network cards in HKLM themselves, a minute or so after the
        prefix boots: those keys are left out."""
        machine = {key: values for key, values in self.export("HKEY_LOCAL_MACHINE\\Software").items()
                   if "\\CurrentVersion\\NetworkCards" not in key}
        return {"HKCU": self.export("HKEY_CURRENT_USER"), "HKLM": machine,
                "profile": listing(self.profile), "home": listing(self.home)}


class Installer:
    """One width's prefix, installed into once with /S; each test leaves it installed."""
    BITS, MACHINE, ZIP, LOCALE, FOLDER, VERB_TEXT = 0, 0, "", "", None, ""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("wine", "makensis", "localedef") if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        cls.setup = os.path.join(DIST, "zconv-%s-setup.exe" % VERSION)
        cls.scratch = tempfile.mkdtemp(prefix="zconv-installer-%d-" % cls.BITS)
        cls.prefix = Prefix(cls.scratch, cls.BITS, cls.LOCALE)
        cls.pristine = cls.prefix.state()
        cls.local = os.path.join(cls.prefix.profile, "AppData", "Local")
        cls.folder = cls.FOLDER(cls.prefix) if cls.FOLDER else os.path.join(cls.local, "Programs", "zconv")
        cls.send_to = os.path.join(cls.prefix.profile, "AppData", "Roaming", "Microsoft", "Windows", "SendTo", "zconv.lnk")
        status, _ = cls.install(cls.setup)
        assert status == 0, status
        cls.installed = cls.prefix.state()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def install(cls, setup):
        line = '"%s" /S' % cls.prefix.windows(setup)
        if cls.FOLDER:
            line += " /D=" + cls.prefix.windows(cls.folder)  # unquoted and last, blanks and all
        return cls.prefix.command_line(line)

    def exe(self):
        return os.path.join(self.folder, "zconv.exe")

    def assert_unchanged(self, before, after):
        for part in before:
            self.assertEqual(differences(self.with_classes(before[part]) if part == "HKCU" else before[part],
                                         after[part]), ([], [], []), part)

    def with_classes(self, hkcu):
        """HKCU as the installer finds it on Windows, where Software\\Classes is always there (the
        user's own classes), and as an uninstall must leave it: wine's fresh HKCU has none."""
        return dict({HKCU + "Software\\Classes": {}}, **hkcu)

    def folders_made(self):
        """The install folder and each parent of it the installer made, deepest first."""
        folders, parent = [], self.folder
        while parent != self.prefix.profile and os.path.relpath(parent, self.prefix.profile) not in self.pristine["profile"]:
            folders.append(parent)
            parent = os.path.dirname(parent)
        return folders

    def test_it_adds_its_keys_and_files_and_nothing_else(self):
        added, removed, changed = differences(self.with_classes(self.pristine["HKCU"]), self.installed["HKCU"])
        self.assertEqual((removed, changed), ([], []))
        keys = [HKCU + VERB, HKCU + VERB + "\\command", HKCU + UNINSTALL + "\\zconv"]
        # Each parent the installer made, as the uninstaller must know to remove it.
        made = {HKCU + "Software\\Classes\\*": '"CreatedClassesStar"', HKCU + "Software\\Classes\\*\\shell":
                '"CreatedStarShell"', HKCU + UNINSTALL: '"CreatedUninstallKey"'}
        keys += [key for key in made if key not in self.pristine["HKCU"]]
        self.assertEqual(sorted(added), sorted(keys))
        entry = self.installed["HKCU"][HKCU + UNINSTALL + "\\zconv"]
        for key, name in made.items():
            self.assertEqual(entry.get(name), "dword:00000001" if key in added else None, name)
        self.assertEqual(differences(self.pristine["HKLM"], self.installed["HKLM"]), ([], [], []), "HKLM\\Software")
        added, removed, changed = differences(self.pristine["profile"], self.installed["profile"])
        self.assertEqual((removed, changed), ([], []))
        files = [os.path.join(self.folder, name) for name in ("zconv.exe", "README.txt", "LICENSE.txt", "uninstall.exe")]
        files.append(self.send_to)
        folders = self.folders_made()
        self.assertEqual(sorted(added), sorted(os.path.relpath(p, self.prefix.profile) for p in files + folders))
        self.assertEqual(entry.get('"CreatedParentFolder"'), "dword:00000001" if len(folders) > 1 else None)
        self.assertEqual(differences(self.pristine["home"], self.installed["home"]), ([], [], []), "the home")

    def test_it_installs_the_program_for_its_width_and_the_texts(self):
        with zipfile.ZipFile(os.path.join(DIST, "zconv-%s-%s.zip" % (VERSION, self.ZIP))) as z:
            for name in ("zconv.exe", "README.txt", "LICENSE.txt"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    self.assertEqual(f.read(), z.read(name), name)
        with open(self.exe(), "rb") as f:
            self.assertEqual(pe.Image(f.read()).machine, self.MACHINE)

    def test_the_installer_asks_for_no_administrator_rights(self):
        # asInvoker: Windows (and wine, which then refuses it HKLM) runs it with the user's rights.
        with open(self.setup, "rb") as f:
            manifest = pe.Image(f.read()).resource(pe.RT_MANIFEST, 1).decode("utf-8")
        self.assertRegex(manifest, r'<requestedExecutionLevel level="asInvoker"')

    def test_the_verb_names_zconv_with_its_icon_and_a_quoted_command(self):
        key = self.installed["HKCU"][HKCU + VERB]
        exe = self.prefix.windows(self.exe()).replace("\\", "\\\\")
        self.assertEqual(key, {"@": '"%s"' % self.VERB_TEXT, '"Icon"': '"%s,0"' % exe,
                               '"MultiSelectModel"': '"Player"'})
        self.assertEqual(self.installed["HKCU"][HKCU + VERB + "\\command"], {"@": '"\\"%s\\" \\"%%1\\""' % exe})

    def test_the_verbs_command_converts_a_name_with_spaces_and_japanese(self):
        folder = os.path.join(self.prefix.root, "drive_c", "my files")
        os.makedirs(folder, exist_ok=True)
        name = os.path.join(folder, "日本語 の名前 a.txt")
        with open(name, "wb") as f:
            f.write(b"some words\r\n" * 10)
        status, shown = self.prefix.start("verb", VERB, self.prefix.windows(name))
        self.assertEqual(shown.splitlines()[0], '"%s" "%s"' % (self.prefix.windows(self.exe()), self.prefix.windows(name)))
        self.assertEqual(status, 0)
        with open(os.path.join(folder, "日本語 の名前 a.enc"), "rb") as f:
            self.assertEqual(zlib.decompress(f.read()), b"some words\r\n" * 10)

    def test_send_to_converts_two_files_in_one_run(self):
        folder = os.path.join(self.prefix.root, "drive_c", "sent")
        os.makedirs(folder, exist_ok=True)
        names = [os.path.join(folder, n) for n in ("one.txt", "two words.txt")]
        for n in names:
            with open(n, "wb") as f:
                f.write(os.path.basename(n).encode())
        status, shown = self.prefix.start("sendto", self.prefix.windows(self.send_to), *map(self.prefix.windows, names))
        self.assertEqual(shown.splitlines()[0], '"%s" "%s" "%s"' % ((self.prefix.windows(self.exe()),) +
                                                                   tuple(map(self.prefix.windows, names))))
        self.assertEqual(status, 0)
        for n in names:
            with open(n[:-4] + ".enc", "rb") as f:
                self.assertEqual(zlib.decompress(f.read()), os.path.basename(n).encode())

    def test_the_uninstall_entry_names_the_version_the_size_and_how_to_remove_it(self):
        entry = self.installed["HKCU"][HKCU + UNINSTALL + "\\zconv"]
        folder = self.prefix.windows(self.folder)
        quoted = lambda text: '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')
        size = sum(os.path.getsize(os.path.join(self.folder, n)) for n in os.listdir(self.folder))
        self.assertIn(entry['"EstimatedSize"'], ("dword:%08x" % (size // 1024), "dword:%08x" % -(-size // 1024)))
        expected = {'"DisplayName"': quoted("zconv"), '"DisplayVersion"': quoted(VERSION),
                    '"Publisher"': quoted("The zconv developers"), '"DisplayIcon"': quoted(folder + "\\zconv.exe,0"),
                    '"InstallLocation"': quoted(folder),
                    '"UninstallString"': quoted('"%s\\uninstall.exe" _?=%s' % (folder, folder)),
                    '"QuietUninstallString"': quoted('"%s\\uninstall.exe" /S _?=%s' % (folder, folder)),
                    '"NoModify"': "dword:00000001", '"NoRepair"': "dword:00000001"}
        self.assertEqual({k: v for k, v in entry.items() if k in expected}, expected)

    def test_installing_again_changes_nothing(self):
        before = self.prefix.state()
        self.assertEqual(self.install(self.setup)[0], 0)
        self.assert_unchanged(before, self.prefix.state())

    def newer_setup(self):
        """The same installer one version on, built from the stage scripts/package left."""
        parts = VERSION.split(".")
        newer = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        setup = os.path.join(self.scratch, "zconv-%s-setup.exe" % newer)
        if not os.path.exists(setup):
            subprocess.run(["makensis", "-V2", "-INPUTCHARSET", "UTF8", "-DVERSION=" + newer, "-DSTAGE=" + STAGE,
                            "-DOUTFILE=" + setup, os.path.join(TOP, "packaging", "windows", "zconv.nsi")],
                           check=True, stdout=subprocess.DEVNULL)
        return newer, setup

    def test_a_newer_version_replaces_it_in_place(self):
        newer, setup = self.newer_setup()
        try:
            self.assertEqual(self.install(setup)[0], 0)
            now = self.prefix.state()
            added, removed, changed = differences(self.installed["HKCU"], now["HKCU"])
            self.assertEqual((added, removed, changed), ([], [], [HKCU + UNINSTALL + "\\zconv"]))
            self.assertEqual(now["HKCU"][HKCU + UNINSTALL + "\\zconv"]['"DisplayVersion"'], '"%s"' % newer)
            self.assertEqual(differences(self.installed["profile"], now["profile"]),
                             ([], [], [os.path.relpath(os.path.join(self.folder, "uninstall.exe"), self.prefix.profile)]))
        finally:
            self.assertEqual(self.install(self.setup)[0], 0)
        self.assert_unchanged(self.installed, self.prefix.state())

    def test_a_running_zconv_is_waited_for_and_nothing_changed_meanwhile(self):
        # zconv.exe on a terminal waits for a key, its file held by the running program.
        master, slave = os.openpty()
        waiting = subprocess.Popen(["wine", self.exe()], env=self.prefix.env, stdin=slave, stdout=slave, stderr=slave,
                                   cwd=self.scratch)
        os.close(slave)
        shown = b""
        try:
            deadline = time.monotonic() + PATIENCE
            while b"Press any key to exit..." not in shown and time.monotonic() < deadline:
                shown += os.read(master, 4096)
            _, setup = self.newer_setup()
            self.assertEqual(self.install(setup)[0], 2, "silently, the installer gives up")
            self.assert_unchanged(self.installed, self.prefix.state())
        finally:
            os.write(master, b"k")
            waiting.wait(timeout=PATIENCE)
            os.close(master)
        self.assertEqual(self.install(self.setup)[0], 0)
        self.assert_unchanged(self.installed, self.prefix.state())

    def uninstall(self):
        line = self.installed["HKCU"][HKCU + UNINSTALL + "\\zconv"]['"QuietUninstallString"']
        line = line[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        status, _ = self.prefix.command_line(line)
        self.assertEqual(status, 0)
        # The uninstaller's own file goes once it has ended.
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(self.folder, "uninstall.exe"))))

    def test_uninstalling_leaves_nothing_of_it_and_the_users_own_files(self):
        mine = os.path.join(self.folder, "my notes.txt")
        with open(mine, "w") as f:
            f.write("mine")
        self.uninstall()
        now = self.prefix.state()
        self.assertEqual(differences(self.with_classes(self.pristine["HKCU"]), now["HKCU"]), ([], [], []))
        mine_and_its_folders = [mine] + self.folders_made()
        self.assertEqual(differences(self.pristine["profile"], now["profile"]),
                         (sorted(os.path.relpath(p, self.prefix.profile) for p in mine_and_its_folders), [], []))
        shutil.rmtree(self.folders_made()[-1])
        # Once more, with nothing of the user's: every folder it made goes too, and the
        # temporary folder holds nothing (no copy of the uninstaller, no batch file).
        self.assertEqual(self.install(self.setup)[0], 0)
        self.uninstall()
        self.assertTrue(wait_until(lambda: not os.path.exists(self.folder)))
        time.sleep(1)
        now = self.prefix.state()
        self.assert_unchanged(self.pristine, now)
        # wine 8 keeps the temporary folder in the profile, wine 10 in AppData\\Local.
        temporary = [os.path.join(self.prefix.profile, *t) for t in (("Temp",), ("AppData", "Local", "Temp"))]
        self.assertEqual([os.listdir(t) for t in temporary if os.path.isdir(t)], [[]])
        pending = self.prefix.export("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager")
        self.assertNotIn('"PendingFileRenameOperations"',
                         pending.get("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager", {}))
        self.assertEqual(self.install(self.setup)[0], 0)
        self.assert_unchanged(self.installed, self.prefix.state())


class Installer32(Installer, unittest.TestCase):
    """32-bit Windows in Japanese, into a folder of the user's choosing whose name has blanks and
    Japanese, and whose parent the installer makes."""
    BITS, MACHINE, ZIP, LOCALE, VERB_TEXT = 32, pe.MACHINES[32], "win32", "ja_JP.UTF-8", "zconv で圧縮・展開"
    FOLDER = staticmethod(lambda prefix: os.path.join(prefix.profile, "My Tools", "zconv ツール"))


class Installer64(Installer, unittest.TestCase):
    """64-bit Windows in English, into the default folder."""
    BITS, MACHINE, ZIP, LOCALE, VERB_TEXT = 64, pe.MACHINES[64], "win64", "C.UTF-8", "Compress or expand with zconv"


class InstallerPages(unittest.TestCase):
    """The installer as a person meets it, on a virtual display: its pages one after another
    (welcome, license, folder, progress, finish) taken with the Enter key, first in Japanese, then
    in English over a zconv.exe that waits for a key, where it says so and retries."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("wine", "localedef", "Xvfb", "xdotool", "import", "tesseract")
                   if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        import screen
        cls.screen = screen
        cls.setup = os.path.join(DIST, "zconv-%s-setup.exe" % VERSION)
        cls.scratch = tempfile.mkdtemp(prefix="zconv-installer-pages-")
        cls.prefix = Prefix(cls.scratch, 64, "ja_JP.UTF-8")
        cls.display = screen.Display(cls.scratch, size=(800, 600))
        cls.exe = os.path.join(cls.prefix.profile, "AppData", "Local", "Programs", "zconv", "zconv.exe")

    @classmethod
    def tearDownClass(cls):
        cls.display.close()
        cls.prefix.close()
        kept = os.environ.get("ZCONV_INSTALLER_SHOTS")
        if kept:
            os.makedirs(kept, exist_ok=True)
            for shot in glob.glob(os.path.join(cls.scratch, "shots", "*.png")):
                shutil.copy(shot, kept)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def next_page(self, name, first=None):
        """Waits for the screen to change from the last page, keeps it, and presses Enter there
        (after FIRST(the page's screenshot))."""
        shot = self.screen.wait_until(lambda: self.display.grab().changed_box(self.last) and self.display.grab(), 30)
        self.assertTrue(shot, "no %s page" % name)
        time.sleep(1)  # drawn whole
        self.last = self.display.grab()
        self.display.keep(name)
        if first:
            first(self.last)
        # The installer's window, or the message box over it, takes the keys.
        windows = self.display.windows(name="zconv")
        if windows:
            self.display.xdotool("windowactivate", "--sync", windows[-1])
            self.display.xdotool("windowfocus", "--sync", windows[-1])
        self.display.xdotool("key", "Return")
        return self.last

    def walk(self, locale, tag, pages, while_running=None):
        env = dict(self.prefix.env, DISPLAY=self.display.name, LC_ALL=locale, LANG=locale)
        self.last = self.display.grab()
        setup = subprocess.Popen(["wine", self.setup], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for page in pages:
                self.next_page("%s-%s" % (tag, page), while_running if page == "running" else None)
            self.assertEqual(setup.wait(timeout=PATIENCE), 0)
        finally:
            if setup.poll() is None:
                setup.kill()

    def verb_text(self):
        return self.prefix.value(VERB, "@")

    def test_the_pages_in_japanese_then_in_english_over_a_running_zconv(self):
        self.walk("ja_JP.UTF-8", "ja", ["welcome", "license", "folder", "progress", "finish"])
        self.assertEqual(self.verb_text(), '"zconv で圧縮・展開"')
        master, slave = os.openpty()
        waiting = subprocess.Popen(["wine", self.exe], env=self.prefix.env, stdin=slave, stdout=slave, stderr=slave,
                                   cwd=self.scratch)
        os.close(slave)
        try:
            shown = b""
            while b"Press any key to exit..." not in shown:
                shown += os.read(master, 4096)

            def says_so_then_ends_it(shot):
                # Each of the installer's windows read alone, the message box too: over the page
                # beneath it, read with the whole screen, OCR loses the box's lines on Debian 13's wine.
                lines = []
                for window in self.display.windows(name="zconv"):
                    x, y, width, height = self.display.geometry(window)
                    box = (max(x, 0), max(y, 0), min(x + width, shot.width), min(y + height, shot.height))
                    if box[0] < box[2] and box[1] < box[3]:
                        lines += self.display.read(shot, box)
                for words in (("running", "zconv"), ("click", "retry")):
                    self.assertTrue(self.screen.line_with(lines, words), lines)
                os.write(master, b"k")
                waiting.wait(timeout=PATIENCE)
                time.sleep(2)  # until wine lets go of the program's file
            self.walk("C.UTF-8", "en", ["welcome", "license", "folder", "running", "progress", "finish"],
                      says_so_then_ends_it)
        finally:
            if waiting.poll() is None:
                os.write(master, b"k")
                waiting.wait(timeout=PATIENCE)
            os.close(master)
        self.assertEqual(self.verb_text(), '"Compress or expand with zconv"')


def main():
    global DIST
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    DIST = os.path.abspath(args[0])
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args[1:], module) if args[1:] else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
