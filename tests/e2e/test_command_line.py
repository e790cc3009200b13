"""The Windows command line end to end: raw lines, started exactly as written, split by zconv."""
import os
import subprocess

import harness
from harness import ScratchCase, compressed, console, unreadable

LAUNCHER = os.environ.get("ZCONV_LAUNCHER", "")

# raw command line (CP932 bytes), the files it must convert, the console lines
CASES = [
    ("a quoted name with a blank", b'zconv.exe "a b.txt"', ["a b.txt"],
     [compressed(b"a b.txt", b"a b.enc")]),
    ("runs of blanks and tabs", b"zconv.exe   a.txt\t\t b.txt \t", ["a.txt", "b.txt"],
     [compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")]),
    ("quotes anywhere in an argument", b'zconv.exe a"" b".txt"', ["a", "b.txt"],
     [compressed(b"a", b"a.enc"), compressed(b"b.txt", b"b.enc")]),
    ("an empty pair of quotes", b'zconv.exe "" a.txt', ["a.txt"],
     [unreadable(b""), compressed(b"a.txt", b"a.enc")]),
    ("a backslash before a quote", b'zconv.exe x\\"y a.txt', ["a.txt"],
     [unreadable(b'x"y'), compressed(b"a.txt", b"a.enc")]),
    ("two backslashes before a quote", b'zconv.exe sub\\\\"b c"', ["c"],
     [unreadable(b'"b'), compressed(b"c", b"c.enc")]),
    ("a trail byte 0x5C before a quote", b'zconv.exe "\x83\x5c" "\x95\x5c.txt"', [b"\x83\x5c", b"\x95\x5c.txt"],
     [compressed(b"\x83\x5c", b"\x83\x5c.enc"), compressed(b"\x95\x5c.txt", b"\x95\x5c.enc")]),
    ("a quoted program path", b'"C:\\Program Files\\zconv.exe" a.txt', ["a.txt"],
     [compressed(b"a.txt", b"a.enc")]),
    ("wildcards are names", b"zconv.exe *.txt a.txt", ["a.txt"],
     [unreadable(b"*.txt"), compressed(b"a.txt", b"a.enc")]),
]


class CommandLine(ScratchCase):

    def setUp(self):
        super().setUp()
        if not harness.WINE or not LAUNCHER:
            self.skipTest("the Windows command line: zconv.exe under wine with its launcher")

    def windows_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def check(self, line, files, lines):
        for name in files:
            self.put(name, b"abc")
        with open(os.path.join(self.dir, "line.bin"), "wb") as f:
            f.write(line)
        proc = subprocess.run(["wine", LAUNCHER, self.windows_path(harness.ZCONV), "line.bin"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True, timeout=60)
        self.assertEqual(proc.stdout, console(*lines))
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 0)

    def test_cases(self):
        for name, line, files, lines in CASES:
            with self.subTest(name):
                self.setUp()
                self.check(line, files, lines)
