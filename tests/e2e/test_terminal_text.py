"""What a terminal shows: on Linux the report in the terminal's encoding, and names that cannot
drive it; on a Windows console the report as text whatever its code page; a pipe or a file gets
the CP932 report, byte for byte, in any locale."""
import os
import time
import zlib

import harness
from harness import (ABC_STREAM, R3, R5, RW, ScratchCase, Terminal, compress_failed, compressed, console,
                     expand_failed, expanded, finished, prompt_shown, unreadable, visible)


def locale(**variables):
    """The environment with only the locale variables given."""
    env = {k: v for k, v in os.environ.items() if k != "LANG" and not k.startswith("LC_")}
    env.update(variables)
    return env


UTF8 = "utf-8"
CP932 = "cp932"
# the locale's variables, and the encoding a terminal in it is given the words in
LOCALES = [
    ({"LANG": "C.UTF-8"}, UTF8),
    ({"LANG": "C", "LC_CTYPE": "C.UTF-8"}, UTF8),
    ({"LANG": "C.UTF-8", "LC_ALL": "C"}, CP932),
    ({"LANG": "POSIX"}, CP932),
    ({}, CP932),
]


def as_shown(report, encoding):
    """The report as a terminal in that encoding gets it; Python's own CP932 codec re-encodes the
    expected bytes, independently of the program's table. The names here are ASCII."""
    return report.decode("cp932").encode(encoding)


class TerminalText(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_linux("the Windows console shows the code page's bytes")

    def on_terminal(self, args, env):
        """The screen of one run on a new terminal, up to the prompt; a key then ends the run."""
        term = Terminal()
        self.addCleanup(term.close)
        proc = term.start(list(args), self.dir, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(term.read_until(prompt_shown), term.screen)
        screen = term.screen
        time.sleep(0.3)  # a key typed before the wait takes the terminal would be echoed
        self.assertIsNone(proc.poll(), "zconv must wait for a key after the prompt")
        term.type(b"k")
        self.assertTrue(finished(proc), "a key must end the wait")
        self.assertEqual((proc.returncode, proc.stderr.read()), (0, b""))
        self.assertEqual(term.drain(), screen, "nothing after the prompt, the key not echoed")
        return screen

    def lay_out_every_kind_of_line(self):
        self.put("a.txt", b"abc")
        self.put("b.enc", ABC_STREAM)
        self.put("bad.enc", b"\x78\x9cHello")
        self.put("zeros.enc", zlib.compress(bytes(100000)))
        self.put("c.txt", b"abc")
        os.mkdir(self.path("c.enc"))
        args = ["a.txt", "b.enc", "missing.txt", "bad.enc", "zeros.enc", "c.txt"]
        report = console(compressed(b"a.txt", b"a.enc"), expanded(b"b.enc", b"b.dec"),
                         unreadable(b"missing.txt"), expand_failed(b"bad.enc", R3),
                         expand_failed(b"zeros.enc", R5), compress_failed(b"c.txt", RW))
        return args, report

    def test_a_terminal_gets_the_words_in_its_locales_encoding(self):
        args, report = self.lay_out_every_kind_of_line()
        for variables, encoding in LOCALES:
            with self.subTest(variables):
                self.assertEqual(self.on_terminal(args, locale(**variables)), as_shown(report, encoding))

    def test_a_pipe_and_a_file_get_the_cp932_report_in_every_locale(self):
        args, report = self.lay_out_every_kind_of_line()
        for variables, _ in LOCALES:
            with self.subTest(variables):
                out, status = harness.run(args, self.dir, env=locale(**variables))
                self.assertEqual((out, status), (report, 0))
                with open(self.path("report.txt"), "wb") as f:
                    harness.run(args, self.dir, stdout=f, env=locale(**variables))
                self.assertEqual(self.read("report.txt"), report)

    def test_a_saved_report_is_cp932_names_and_all(self):
        # One conversion reads it: names that are UTF-8 are CP932 there, '?' where CP932 lacks a
        # character; a name that is not UTF-8 keeps its bytes. The terminal shows the real names.
        names = ["日本.txt", "한국.txt"]
        for name in names:
            self.put(name, b"abc")
        self.put(b"\x93\xfa.txt", b"abc")
        args = names + [b"\x93\xfa.txt"]
        # (A dot right after a byte of 0x81 or more is no extension dot: 日本.txt gives 日本.txt.enc.)
        saved = console(compressed("日本.txt".encode("cp932"), "日本.txt.enc".encode("cp932")),
                        compressed(b"??.txt", b"??.txt.enc"), compressed(b"\x93\xfa.txt", b"\x93\xfa.txt.enc"))
        self.assertEqual(harness.run(args, self.dir), (saved, 0))
        self.assertEqual(saved.decode("cp932").count("日本"), 2)
        on_terminal = self.on_terminal(args[:2], locale(LANG="C.UTF-8"))
        self.assertIn("[圧縮完了] 日本.txt -> 日本.txt.enc\r\n[圧縮完了] 한국.txt -> 한국.txt.enc\r\n".encode(), on_terminal)

    def test_japanese_punctuation_typed_on_linux_is_saved_as_its_cp932_bytes(self):
        # Linux input methods type these JIS X 0208 characters under other code points than the
        # ones CP932 reads back (〜 U+301C, not ～ U+FF5E); they are the same characters, and a
        # saved report has their CP932 bytes, as iconv -t CP932 writes them. ¥ and ‾ are only
        # look-alikes of CP932's '\' and '~'.
        # (Each ends in ASCII before its dot, which is then an extension dot.)
        names = {"1\u301c3.txt": b"1\x81\x603", "a\u2212b\u2014c\u2016d.txt": b"a\x81\x7cb\x81\x5cc\x81\x61d",
                 "\u00a2\u00a3\u00acx.txt": b"\x81\x91\x81\x92\x81\xcax", "x\u00a5\u203ey.txt": b"x??y"}
        for name in names:
            self.put(name, b"abc")
        saved = console(*[compressed(stem + b".txt", stem + b".enc") for stem in names.values()])
        self.assertEqual(harness.run(list(names), self.dir), (saved, 0))
        # Microsoft's table, which a Windows reader of the report uses, reads 0x8160 as ～.
        self.assertIn("1\uff5e3.txt", saved.decode("cp932"))

    def test_names_cannot_drive_the_terminal(self):
        # It would retitle the terminal, go back to the line's start and ring the bell; and clear
        # the screen, with the C1 form of the same control that some UTF-8 terminals obey.
        self.put(b"\x1b]0;owned\x07\r.txt", b"abc")
        self.put(b"\xc2\x9b2J\x7f.txt", b"abc")
        args = [b"\x1b]0;owned\x07\r.txt", b"\xc2\x9b2J\x7f.txt"]
        # A saved report has the names in CP932, which has no U+009B.
        given = console(compressed(args[0], b"\x1b]0;owned\x07\r.enc"), compressed(b"?2J\x7f.txt", b"?2J\x7f.enc"))
        shown = {
            UTF8: console(compressed(b"?]0;owned??.txt", b"?]0;owned??.enc"),
                          compressed(b"?2J?.txt", b"?2J?.enc")).decode("cp932").encode(UTF8),
            # In CP932 0xC2 is a character of its own and 0x9B begins another: those stay.
            CP932: console(compressed(b"?]0;owned??.txt", b"?]0;owned??.enc"),
                           compressed(b"\xc2\x9b2J?.txt", b"\xc2\x9b2J?.enc")),
        }
        for variables, encoding in [({"LANG": "C.UTF-8"}, UTF8), ({"LC_ALL": "C"}, CP932)]:
            with self.subTest(variables):
                self.assertEqual(self.on_terminal(args, locale(**variables)), shown[encoding])
                self.assertEqual(harness.run(args, self.dir, env=locale(**variables)), (given, 0))


class WindowsConsoleText(ScratchCase):
    """zconv.exe on a console writes text, not bytes of a code page: the words and the names'
    real characters show on a Japanese console and on one of code page 1252 alike."""

    def setUp(self):
        super().setUp()
        self.require_wine("the Windows console")

    def test_the_console_shows_the_report_as_text_whatever_its_code_page(self):
        self.put("a.txt", b"abc")
        self.put("\ud55c\uad6d.txt", b"abc")
        # A name's control characters show as '?': a console that processes escape sequences would
        # clear itself or turn red.
        names = [b"a.txt", "\ud55c\uad6d.txt".encode(), b"gone.txt", b"\x1b[2Jgone\x1b[31m.txt"]
        lines = ["[圧縮完了] a.txt -> a.enc", "[圧縮完了] \ud55c\uad6d.txt -> \ud55c\uad6d.enc", '[読込不可] "gone.txt"',
                 '[読込不可] "?[2Jgone?[31m.txt"']
        for variables in ({"LC_ALL": "ja_JP.UTF-8"}, {"LC_ALL": "en_US.UTF-8"}):  # code pages 932 and 1252
            with self.subTest(variables):
                term = Terminal()
                self.addCleanup(term.close)
                proc = term.start(names, self.dir, env=dict(os.environ, **variables))
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                self.assertTrue(term.read_until(prompt_shown, seconds=30), term.screen)
                for line in lines:
                    self.assertIn(visible(line.encode()), visible(term.screen))
                # Wine's console turns keys into input events only once zconv reads them raw, and
                # now and then drops one that reaches it from a terminal.
                time.sleep(3)
                for _ in range(5):
                    term.type(b"k")
                    if finished(proc, 3):
                        break
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(self.read("\ud55c\uad6d.enc"), ABC_STREAM)
