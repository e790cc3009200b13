"""Checks what zconv ships as: the install rules, the Debian package, the Windows zip and its
zconv.exe, and that two builds from different checkouts are the same files (the installer too;
test_installer.py runs it under wine).

    test_packaging.py BUILD DIST [TESTNAMES...]

BUILD is a configured Linux build folder (its install rules are tried); DIST holds what
scripts/package made.
"""
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

import harness  # noqa: E402  the report's bytes, written out independently of the program
import pe  # noqa: E402

BUILD = DIST = None


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"^project\(zconv VERSION ([0-9.]+)", f.read(), re.M).group(1)


VERSION = project_version()
# Every Japanese text of the report, as a reader sees it.
WORDS = [re.sub(r"[\[\]]", "", part) for pattern in
         (harness.U, harness.EH, harness.CH, harness.ED, harness.CD, harness.R5, harness.R4, harness.R3,
          harness.RX, harness.RW)
         for part in re.findall(r"[^\x00-\x7f]+", pattern.decode("cp932"))]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def scratch(case, within=None):
    folder = tempfile.mkdtemp(prefix="zconv-pkg-", dir=within)
    case.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def copy_of_the_tree(into):
    """The checkout's files as they stand (tracked and new, not ignored), as a fresh clone
    would have them."""
    listed = run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    for name in listed.stdout.decode().split("\0"):
        source = os.path.join(TOP, name)
        if name and os.path.isfile(source):
            os.makedirs(os.path.join(into, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(source, os.path.join(into, name))


def converts_end_to_end(case, command, folder, env=None):
    """Runs an installed zconv on a file and checks the report and the output."""
    with open(os.path.join(folder, "a.txt"), "wb") as f:
        f.write(b"abc")
    out = run(command + ["a.txt"], cwd=folder, stdin=subprocess.DEVNULL, env=env)
    case.assertEqual((out.stdout, out.stderr, out.returncode),
                     (harness.console(harness.compressed(b"a.txt", b"a.enc")), b"", 0))
    with open(os.path.join(folder, "a.enc"), "rb") as f:
        case.assertEqual(f.read(), harness.ABC_STREAM)


class ManualPage:
    def assert_renders_cleanly(self, page):
        env = dict(os.environ, LANG="C.UTF-8", MANWIDTH="80")
        opener = gzip.open if page.endswith(".gz") else open
        with opener(page, "rb") as f:
            source = f.read()
        for cmd in (["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                    ["groff", "-k", "-ww", "-man", "-z", "-Tutf8", "-"]):
            result = run(cmd, env=env, input=source)
            self.assertEqual((result.returncode, result.stderr), (0, b""), cmd)
        shown = run(["man", "-l", page], env=env).stdout.decode()
        self.assertIn("zconv " + VERSION, shown)
        for words in WORDS + ["Press any key to exit...", "iconv -f CP932", "EXIT STATUS", "30 times"]:
            self.assertIn(words, shown)


class InstallRules(unittest.TestCase, ManualPage):

    def test_install_puts_each_file_in_its_place(self):
        prefix = scratch(self)
        result = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(result.returncode, 0, result.stderr)
        installed = sorted(os.path.relpath(os.path.join(root, name), prefix)
                           for root, _, names in os.walk(prefix) for name in names)
        icons = ["share/icons/hicolor/%dx%d/apps/zconv.png" % (n, n) for n in (16, 22, 24, 32, 48, 64, 128, 256)]
        self.assertEqual(installed, sorted(["bin/zconv", "libexec/zconv/launch", "share/doc/zconv/LICENSE",
                                            "share/doc/zconv/README.md", "share/man/man1/zconv.1",
                                            "share/file-manager/actions/zconv.desktop",
                                            "share/kio/servicemenus/zconv.desktop", "share/nemo/actions/zconv.nemo_action",
                                            "share/nautilus-python/extensions/zconv.py",
                                            "share/thunarx-python/extensions/zconv.py",
                                            "share/icons/hicolor/scalable/apps/zconv.svg"] + icons))
        self.assertTrue(os.access(os.path.join(prefix, "bin/zconv"), os.X_OK))
        self.assertTrue(os.access(os.path.join(prefix, "libexec/zconv/launch"), os.X_OK))
        self.assert_renders_cleanly(os.path.join(prefix, "share/man/man1/zconv.1"))
        converts_end_to_end(self, [os.path.join(prefix, "bin/zconv")], scratch(self))

    def test_no_application_entry_so_no_chooser_offers_zconv(self):
        # An entry in applications/ is what every "Open With" chooser lists and what an
        # association in mimeapps.list resolves to; zconv is reached through the actions only.
        prefix = scratch(self)
        self.assertEqual(run(["cmake", "--install", BUILD, "--prefix", prefix]).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(prefix, "share/applications")))
        self.assertEqual(glob.glob(os.path.join(TOP, "packaging/linux/*.desktop")), [])

    def installed_desktop_files(self, prefix):
        self.assertEqual(run(["cmake", "--install", BUILD, "--prefix", prefix]).returncode, 0)
        launcher = os.path.join(prefix, "libexec/zconv/launch")
        return launcher, {"file-manager": "share/file-manager/actions/zconv.desktop",
                          "kio": "share/kio/servicemenus/zconv.desktop",
                          "nemo": "share/nemo/actions/zconv.nemo_action",
                          "nautilus": "share/nautilus-python/extensions/zconv.py",
                          "thunarx": "share/thunarx-python/extensions/zconv.py"}

    def test_each_file_manager_action_runs_the_launcher_on_files_only(self):
        prefix = scratch(self)
        launcher, files = self.installed_desktop_files(prefix)
        for kind, files_only in (("file-manager", "MimeTypes=all/allfiles;"), ("kio", "MimeType=all/allfiles;"),
                                 ("nemo", "Extensions=nodirs;")):
            with self.subTest(kind):
                with open(os.path.join(prefix, files[kind])) as f:
                    lines = f.read().splitlines()
                self.assertIn("Exec=%s --files %%F" % launcher, lines)
                self.assertIn(files_only, lines)
                self.assertIn("Name[ja]=zconv で圧縮・展開", lines)
                self.assertTrue(any(l.startswith(("Icon=zconv", "Icon-Name=zconv")) for l in lines))
        for kind in ("nautilus", "thunarx"):
            with self.subTest(kind):
                with open(os.path.join(prefix, files[kind])) as f:
                    text = f.read()
                compile(text, files[kind], "exec")
                self.assertIn('LAUNCH = "%s"' % launcher, text)
                self.assertIn("not f.is_directory()", text)
        with open(launcher) as f:
            text = f.read()
        self.assertIn("zconv='%s'" % os.path.join(prefix, "bin/zconv"), text)
        self.assertEqual(run(["bash", "-n", launcher]).returncode, 0)

    def test_the_launcher_refuses_what_is_not_its_own_list(self):
        prefix = scratch(self)
        launcher, _ = self.installed_desktop_files(prefix)
        for args in ([], ["/tmp/zconv.AAAAAAAAAA/zconv"], ["notes.txt"]):
            with self.subTest(args):
                result = run([launcher] + args, stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertIn(b"usage:", result.stderr)

    def test_a_prefix_the_terminal_could_split_is_refused(self):
        prefix = os.path.join(scratch(self), "a b")
        result = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"must be made of letters", b" ".join(result.stderr.split()))

    def test_the_icons_are_what_their_script_draws(self):
        # Made by code: the SVG and every PNG size come from one description.
        folder = scratch(self)
        made = run([sys.executable, os.path.join(TOP, "packaging/make_icons.py"), folder])
        self.assertEqual(made.returncode, 0, made.stderr)
        shipped = os.path.join(TOP, "packaging/icons")
        self.assertEqual(sorted(os.listdir(folder)), sorted(os.listdir(shipped)))
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as a, open(os.path.join(shipped, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_the_package_and_the_project_name_one_version(self):
        result = run(["dpkg-parsechangelog", "-l", os.path.join(TOP, "debian/changelog"), "-SVersion"])
        self.assertEqual(result.stdout.decode().strip(), VERSION)


class DebianPackage(unittest.TestCase, ManualPage):

    @classmethod
    def setUpClass(cls):
        cls.deb = os.path.join(DIST, "zconv_%s_amd64.deb" % VERSION)

    def test_the_package_build_ran_the_unit_tests_and_no_end_to_end_test(self):
        # The end-to-end tests run against the installed package instead (DebianPackage, as root).
        with open(os.path.join(TOP, "build/package/build.log"), errors="replace") as f:
            log = f.read()
        ran = re.findall(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.", log, re.M)
        self.assertIn("100% tests passed", log)
        self.assertTrue(any(name.startswith(("PathName.", "SavedReport.")) for name in ran), ran[:5])
        self.assertEqual([name for name in ran if name.startswith("e2e_")], [])

    def test_lintian_finds_no_error(self):
        result = run(["lintian", "--fail-on", "error", self.deb])
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        self.assertNotRegex(result.stdout.decode(), r"(?m)^E: ")

    def test_glib_makes_it_the_default_for_no_kind_of_file(self):
        # The package unpacked where GLib looks, with a home of its own: double-clicking a file
        # must never convert it.
        if not shutil.which("gio"):
            self.skipTest("gio is not installed (Debian's libglib2.0-bin)")
        root = scratch(self)
        self.assertEqual(run(["dpkg-deb", "-x", self.deb, root]).returncode, 0)
        # No application entry, so nothing for an association to name.
        self.assertFalse(os.path.exists(os.path.join(root, "usr/share/applications")))
        home = os.path.join(root, "home")
        os.mkdir(home)
        # What an "Open With" chooser of an older zconv wrote, which must make zconv the default
        # for nothing.
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Added Associations]\napplication/octet-stream=zconv.desktop;\n\n"
                    "[Default Applications]\napplication/octet-stream=zconv.desktop;\n")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   PATH=os.path.join(root, "usr/bin") + ":" + os.environ["PATH"],
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CONFIG_DIRS=home,
                   XDG_DATA_DIRS=os.path.join(root, "usr/share"))
        for kind in ("application/octet-stream", "text/plain", "application/zlib", "image/png"):
            with self.subTest(kind):
                answer = run(["gio", "mime", kind], env=env)
                self.assertNotIn(b"zconv", answer.stdout + answer.stderr)
        action = os.path.join(root, "usr/share/file-manager/actions/zconv.desktop")
        with open(action) as f:
            self.assertIn("MimeTypes=all/allfiles;", f.read().splitlines())
        for size in ("scalable", "48x48", "256x256"):
            self.assertTrue(os.path.exists(os.path.join(root, "usr/share/icons/hicolor/%s/apps" % size)), size)

    def test_installed_it_works_from_the_path_and_removed_it_is_gone(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        if run(["dpkg-query", "-W", "zconv"]).returncode == 0:
            self.skipTest("zconv is installed on this machine already; it is left as it is")
        installed = run(["dpkg", "-i", self.deb])
        self.assertEqual(installed.returncode, 0, installed.stderr)
        listed = run(["dpkg-query", "-L", "zconv"]).stdout.decode().split("\n")
        shipped = [path for path in listed if path and not os.path.isdir(path)]
        self.assertIn("/usr/libexec/zconv/launch", shipped)
        try:
            self.assertEqual(shutil.which("zconv"), "/usr/bin/zconv")
            converts_end_to_end(self, ["zconv"], scratch(self))
            page = run(["man", "-w", "zconv"]).stdout.decode().strip()
            self.assertEqual(page, "/usr/share/man/man1/zconv.1.gz")
            self.assert_renders_cleanly(page)
            # The whole end-to-end suite against the program as shipped (those that need the test
            # build's hooks are skipped).
            suite = subprocess.run([sys.executable, os.path.join(TOP, "tests/e2e/run_tests.py"), "/usr/bin/zconv"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(suite.returncode, 0, suite.stdout.decode()[-3000:])
        finally:
            removed = run(["dpkg", "-r", "zconv"])
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(os.path.exists("/usr/bin/zconv"))
        self.assertFalse(os.path.exists("/usr/share/man/man1/zconv.1.gz"))
        self.assertEqual([path for path in shipped if os.path.lexists(path)], [])
        self.assertFalse(os.path.exists("/usr/libexec/zconv"))


def running_release():
    """The codename of the Debian release this runs on: a .deb installs on the release it was
    built on (its libstdc++ dependency is that release's)."""
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return "stable"


class FreshDebian(unittest.TestCase):
    """The package on a fresh Debian of the running release, with nothing else installed: apt
    finds what it needs."""

    def test_apt_installs_it_and_it_works(self):
        if os.geteuid() != 0 or not shutil.which("debootstrap"):
            self.skipTest("needs root and debootstrap")
        # In the build folder, not in /tmp: where /tmp is a tmpfs mounted nodev (as Debian 13 boots
        # it), the root's own /dev/null could not be opened.
        root = os.path.join(scratch(self, within=os.path.abspath(BUILD)), "root")
        made = run(["debootstrap", "--variant=minbase", running_release(), root, "http://deb.debian.org/debian"])
        self.assertEqual(made.returncode, 0, made.stdout[-2000:])
        shutil.copy(os.path.join(DIST, "zconv_%s_amd64.deb" % VERSION), os.path.join(root, "tmp"))
        self.assertEqual(run(["mount", "--bind", "/proc", os.path.join(root, "proc")]).returncode, 0)
        try:
            script = """set -e
                export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8
                apt-get update -q >/dev/null
                apt-get install -y -q ./tmp/zconv_%s_amd64.deb man-db >/dev/null
                cd /tmp && printf abc > a.txt && zconv a.txt </dev/null > report
                MANWIDTH=80 man zconv > page
            """ % VERSION
            result = run(["chroot", root, "sh", "-c", script])
            self.assertEqual(result.returncode, 0, result.stderr)
        finally:
            run(["umount", os.path.join(root, "proc")])
        with open(os.path.join(root, "tmp/report"), "rb") as f:
            self.assertEqual(f.read(), harness.console(harness.compressed(b"a.txt", b"a.enc")))
        with open(os.path.join(root, "tmp/a.enc"), "rb") as f:
            self.assertEqual(f.read(), harness.ABC_STREAM)
        with open(os.path.join(root, "tmp/page"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"zconv\s+-\s+compress\s+files")


class WindowsZip(unittest.TestCase):
    """The 32-bit zip; WindowsZip64 checks the 64-bit one the same way."""
    SUFFIX, MACHINE, BITS = "win32", 0x14C, 32  # i386

    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(os.path.join(DIST, "zconv-%s-%s.zip" % (VERSION, cls.SUFFIX)))
        cls.exe = pe.Image(cls.zip.read("zconv.exe"))

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()

    def test_it_holds_the_program_and_its_two_texts(self):
        self.assertEqual(self.zip.namelist(), ["zconv.exe", "README.txt", "LICENSE.txt"])

    def assert_windows_text(self, data):
        self.assertNotRegex(data, rb"(?<!\r)\n", "every line ends with CR LF")
        self.assertTrue(data.endswith(b"\r\n"))
        return data.decode("utf-8")

    def test_the_readme_is_japanese_first_in_utf8_with_a_byte_order_mark(self):
        data = self.zip.read("README.txt")
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        text = self.assert_windows_text(data[3:])
        self.assertIn("zconv %s" % VERSION, text)
        self.assertLess(text.index("使い方"), text.index("How to use it"))
        for words in WORDS:
            self.assertGreaterEqual(text.count(words), 2, words)  # in each language's table
        self.assertIn("Windows Vista", text)

    def test_the_license_is_the_projects_with_windows_line_ends(self):
        text = self.assert_windows_text(self.zip.read("LICENSE.txt"))
        with open(os.path.join(TOP, "LICENSE")) as f:
            self.assertEqual(text.replace("\r\n", "\n"), f.read())

    def test_the_exe_imports_only_what_every_windows_has(self):
        self.assertEqual(self.exe.machine, self.MACHINE)
        self.assertEqual(sorted(dll.lower() for dll in self.exe.imported_dlls()),
                         ["advapi32.dll", "kernel32.dll", "msvcrt.dll"])

    def test_the_manifest_runs_it_as_the_user_on_the_systems_its_imports_allow(self):
        manifest = self.exe.resource(pe.RT_MANIFEST, 1).decode("utf-8")
        self.assertRegex(manifest, r'<requestedExecutionLevel level="asInvoker"')
        self.assertRegex(manifest, r"<longPathAware[^>]*>true</longPathAware>")
        vista = "{e2011457-1546-43c5-a5fe-008deee3d3f0}"
        self.assertIn('<supportedOS Id="%s"/>' % vista, manifest)
        self.assertIn('<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', manifest)  # 10 and 11
        # The header names the same oldest system, Vista (6.0), so an older one refuses it plainly.
        self.assertEqual((self.exe.os_version, self.exe.subsystem_version), ((6, 0), (6, 0)))

    def test_the_version_resource_gives_the_project_version(self):
        fixed, strings = pe.version_info(self.exe.resource(pe.RT_VERSION, 1))
        self.assertEqual(fixed, tuple(int(n) for n in (VERSION + ".0").split(".")[:4]))
        self.assertEqual((strings["FileVersion"], strings["ProductVersion"]), (VERSION, VERSION))
        self.assertEqual(strings["ProductName"], "zconv")
        self.assertIn("zlib", strings["FileDescription"])
        self.assertIn("zlib License", strings["LegalCopyright"])

    def test_the_exe_is_stripped_has_its_icon_and_says_its_width(self):
        # Explorer's Properties tell the 32-bit from the 64-bit program by its description.
        self.assertEqual(pe.release_faults(self.zip.read("zconv.exe"), self.BITS), [])

    def test_it_converts_under_wine(self):
        if not shutil.which("wine"):
            self.skipTest("no wine")
        folder = scratch(self)
        with open(os.path.join(folder, "zconv.exe"), "wb") as f:
            f.write(self.zip.read("zconv.exe"))
        env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winewayland.drv=d")
        run(["wineboot", "-i"], env=env)
        try:
            converts_end_to_end(self, ["wine", os.path.join(folder, "zconv.exe")], folder, env=env)
        finally:
            run(["wineserver", "-k"], env=env)


class WindowsZip64(WindowsZip):
    SUFFIX, MACHINE, BITS = "win64", 0x8664, 64  # x86-64


class Reproducible(unittest.TestCase):
    """Two checkouts at different paths build byte-identical programs."""

    def build(self, tree, settings):
        folder = os.path.join(tree, "build", "release")
        configure = run(["cmake", "-S", tree, "-B", folder, "-DBUILD_TESTING=OFF"] + list(settings),
                        env=dict(os.environ, SOURCE_DATE_EPOCH="1797940800"))
        self.assertEqual(configure.returncode, 0, configure.stderr)
        built = run(["cmake", "--build", folder, "-j%d" % os.cpu_count()])
        self.assertEqual(built.returncode, 0, built.stdout[-2000:])
        return folder

    def test_two_checkouts_give_the_same_binaries(self):
        first = os.path.join(scratch(self), "zconv")
        second = os.path.join(scratch(self), "elsewhere", "much", "deeper", "zconv-copy")
        for tree in (first, second):
            copy_of_the_tree(tree)
        # Linux with debug information, which would show any path left in; zconv.exe as the zip
        # ships it.
        cases = [("zconv", None, ("-DCMAKE_BUILD_TYPE=RelWithDebInfo",))]
        cases += [("zconv.exe", zip_suffix, ("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(TOP, "cmake/mingw-%s.cmake" % arch),))
                  for arch, zip_suffix in (("i686", "win32"), ("x86_64", "win64"))]
        for program, zip_suffix, settings in cases:
            with self.subTest(program, zip=zip_suffix):
                built = [os.path.join(self.build(tree, settings), program) for tree in (first, second)]
                self.assertEqual(sha256(built[0]), sha256(built[1]))
                with open(built[1], "rb") as f:
                    data = f.read()
                self.assertNotIn(second.encode(), data, "a build path is in the binary")
                print("%s: sha256 %s" % (program, sha256(built[0])), file=sys.stderr)
                if zip_suffix:
                    with zipfile.ZipFile(os.path.join(DIST, "zconv-%s-%s.zip" % (VERSION, zip_suffix))) as shipped_zip:
                        shipped = shipped_zip.read(program)
                    self.assertEqual(hashlib.sha256(shipped).hexdigest(), sha256(built[0]),
                                     "the zip holds the .exe that any checkout builds")
                shutil.rmtree(os.path.join(second, "build"))
                shutil.rmtree(os.path.join(first, "build"))

    def test_two_checkouts_give_the_same_installer(self):
        # From the programs the zips ship, each checkout's own installer script and texts, made
        # at different times: the staged files take the changelog's date, not the checkout's.
        if not shutil.which("makensis"):
            self.skipTest("no makensis (Debian's nsis)")
        folder = scratch(self)
        programs = []
        for suffix in ("win32", "win64"):
            with zipfile.ZipFile(os.path.join(DIST, "zconv-%s-%s.zip" % (VERSION, suffix))) as z:
                programs.append(os.path.join(folder, "zconv-%s.exe" % suffix))
                with open(programs[-1], "wb") as f:
                    f.write(z.read("zconv.exe"))
        epoch = run(["dpkg-parsechangelog", "-l", os.path.join(TOP, "debian/changelog"), "-STimestamp"]).stdout.decode().strip()
        made = []
        for tree in (os.path.join(folder, "zconv"), os.path.join(folder, "elsewhere", "much", "deeper", "zconv-copy")):
            copy_of_the_tree(tree)
            made.append(os.path.join(tree, "dist", "zconv-%s-setup.exe" % VERSION))
            os.makedirs(os.path.dirname(made[-1]))
            result = run([os.path.join(tree, "packaging/windows/make_setup")] + programs + [VERSION, epoch, made[-1]])
            self.assertEqual(result.returncode, 0, result.stderr)
            time.sleep(1.1)  # so that a file time taken from the copy would differ
        self.assertEqual(sha256(made[0]), sha256(made[1]))
        self.assertEqual(sha256(made[0]), sha256(os.path.join(DIST, "zconv-%s-setup.exe" % VERSION)),
                         "the installer shipped is the one any checkout makes")
        print("zconv-%s-setup.exe: sha256 %s" % (VERSION, sha256(made[0])), file=sys.stderr)


def main():
    global BUILD, DIST
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    BUILD, DIST = (os.path.abspath(a) for a in args[:2])
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args[2:], module) if args[2:] else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
