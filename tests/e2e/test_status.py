"""A sign of life on a terminal or console: while a large file is worked on, a status line names
it and its step; once it is done the screen holds exactly the report lines and the prompt, and
redirected output keeps its bytes. Seen through tmux, a real terminal, for zconv and zconv.exe."""
import os
import re
import time
import unicodedata
import zlib

import harness
from harness import ScratchCase, Screen, Terminal, compressed, expanded, finished, prompt_shown

LARGE = 64 << 20  # from this size on a file shows its steps


class StatusLine(ScratchCase):

    def setUp(self):
        super().setUp()
        self.require_hooks()
        self.put("large.bin", bytes(LARGE))
        self.put("small.txt", b"abc")

    def held(self, pause_at="read"):
        return dict(os.environ, ZCONV_TEST_PAUSE_AT=pause_at, ZCONV_TEST_PAUSE_MS="3000")

    def test_a_large_file_shows_its_steps_then_only_the_report_stays(self):
        screen = Screen(self, ["large.bin", "small.txt"], self.dir, self.held())
        self.assertTrue(screen.wait_for("[1/2] 読込中 100% large.bin (64 MiB)"), screen.lines())
        self.assertTrue(screen.wait_for("Press any key to exit..."), screen.lines())
        self.assertEqual(screen.lines(), ["[圧縮完了] large.bin -> large.enc", "[圧縮完了] small.txt -> small.enc",
                                          "Press any key to exit..."])
        screen.press_a_key()
        self.assertEqual(self.read("large.enc")[:2], b"\x78\x9c")

    def test_the_step_of_writing_is_shown_too(self):
        # Held half-way through its first piece, before any percentage is known.
        screen = Screen(self, ["large.bin"], self.dir, self.held("writing"))
        self.assertTrue(screen.wait_for("[1/1] 書込中 large.bin (64 MiB)"), screen.lines())
        self.assertTrue(screen.wait_for("Press any key to exit..."), screen.lines())
        self.assertEqual(screen.lines(), ["[圧縮完了] large.bin -> large.enc", "Press any key to exit..."])
        screen.press_a_key()

    def test_a_file_just_below_the_size_shows_nothing(self):
        self.put("almost.bin", bytes(LARGE - 1))
        trace = harness.Trace(self)
        screen = Screen(self, ["almost.bin"], self.dir, dict(self.held(), ZCONV_TEST_TRACE=trace.path))
        deadline = time.monotonic() + 60
        while "read" not in trace.events() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(screen.lines(), [], "held after reading, with nothing on the screen")
        self.assertTrue(screen.wait_for("Press any key to exit..."), screen.lines())
        self.assertEqual(screen.lines(), ["[圧縮完了] almost.bin -> almost.enc", "Press any key to exit..."])
        screen.press_a_key()

    def test_redirected_output_keeps_its_bytes(self):
        out, status = harness.run(["large.bin", "small.txt"], self.dir)
        self.assertEqual((out, status), (harness.console(compressed(b"large.bin", b"large.enc"),
                                                         compressed(b"small.txt", b"small.enc")), 0))


def columns_of(character):
    return 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1


def fitted(text, columns):
    """The text cut at a character to take at most `columns` columns (CJK characters take two)."""
    out, used = "", 0
    for character in text:
        used += columns_of(character)
        if used > columns:
            break
        out += character
    return out


STEPS = {"reading": "読込中", "compressing": "圧縮中", "expanding": "展開中", "writing": "書込中"}
DRAW = re.compile(r"\[1/1\] (\S+)(?: (\d+)%)? large\.(?:bin|enc) \(64 MiB\)$")


class StatusOnATerminal(ScratchCase):
    """Every form of the status line a terminal is given, byte for byte, as it goes: each drawn
    over its line ("\\r" ... ESC[K), never reaching the terminal's last column, and erased for the
    report line."""

    def setUp(self):
        super().setUp()
        self.require_linux("a Linux terminal's bytes; the Windows console is seen through tmux")
        self.put("large.bin", bytes(LARGE))

    def screen_of(self, name, columns, env=None, encoding="utf-8"):
        """The bytes a terminal of that width gets up to the prompt, and the forms of the status
        line drawn, as text."""
        term = Terminal(columns)
        self.addCleanup(term.close)
        proc = term.start([name], self.dir, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(term.read_until(prompt_shown, seconds=60), term.screen)
        screen = term.screen
        time.sleep(0.3)  # a key typed before the wait takes the terminal would be echoed
        term.type(b"k")
        self.assertTrue(finished(proc, 30))
        self.assertEqual(proc.stderr.read(), b"")
        return screen

    def draws(self, screen, report_line):
        """The status forms drawn before the report line, which must follow the erase."""
        end = b"\r\x1b[K" + report_line.replace(b"\n", b"\r\n") + harness.PROMPT.replace(b"\n", b"\r\n")
        self.assertTrue(screen.endswith(end), screen[-200:])
        drawn = screen[:-len(end)]
        forms = drawn.split(b"\x1b[K")
        self.assertEqual(forms.pop(), b"", "each form ends by erasing the rest of its line")
        for form in forms:
            self.assertTrue(form.startswith(b"\r") and b"\r" not in form[1:] and b"\n" not in form, form)
        return [form[1:] for form in forms]

    def expect_steps(self, forms, columns, middle, encoding="utf-8", size=LARGE):
        """The forms are the steps in order, each cut to the columns less one: reading, with its
        percentage after each 8 MiB piece, then the conversion, then writing with percentages."""
        texts = [form.decode(encoding) for form in forms]
        for text in texts:
            self.assertLessEqual(sum(map(columns_of, text)), columns - 1, text)
        piece = 8 << 20
        reading = [None] + [min(done, size) * 100 // size for done in range(piece, size + piece, piece)]
        expected_start = [("読込中", p) for p in reading] + [(STEPS[middle], None), ("書込中", None)]
        full = []
        for step, percent in expected_start:
            full.append("[1/1] %s%s large.%s (64 MiB)" % (step, "" if percent is None else " %d%%" % percent,
                                                        "bin" if middle == "compressing" else "enc"))
        self.assertEqual(texts[:len(full)], [fitted(t, columns - 1) for t in full])
        writing = texts[len(full):]
        self.assertTrue(writing, "writing shows a percentage as its pieces are done")
        if columns >= 40:
            percents = [int(DRAW.match(t).group(2)) for t in writing]
            self.assertEqual(percents, sorted(set(percents)), "each percentage once, rising")
            self.assertEqual(percents[-1], 100)
            self.assertEqual({DRAW.match(t).group(1) for t in writing}, {"書込中"})

    def test_each_step_and_percentage_is_drawn_within_the_terminal(self):
        report = compressed(b"large.bin", b"large.enc").decode("cp932").encode("utf-8")
        # Under a memory checker, where each run takes seconds, one width takes the same paths.
        for columns in (20,) if harness.RUNNER else (100, 40, 20, 13):
            with self.subTest(columns=columns):
                forms = self.draws(self.screen_of("large.bin", columns), report)
                self.expect_steps(forms, columns, "compressing")

    def test_expanding_is_shown_too(self):
        report = expanded(b"large.enc", b"large.dec").decode("cp932").encode("utf-8")
        self.put("large.enc", b"\x78\x9c" + zlib.compress(harness.noise(LARGE), 1)[2:])
        forms = self.draws(self.screen_of("large.enc", 100), report)
        self.expect_steps(forms, 100, "expanding", size=os.path.getsize(self.path("large.enc")))

    def test_a_cp932_terminal_gets_it_in_cp932(self):
        env = dict(os.environ, LC_ALL="C")
        forms = self.draws(self.screen_of("large.bin", 20, env), compressed(b"large.bin", b"large.enc"))
        self.expect_steps(forms, 20, "compressing", encoding="cp932")

    def test_a_terminal_of_one_column_gets_none_and_one_of_no_stated_size_eighty(self):
        report = compressed(b"large.bin", b"large.enc").decode("cp932").encode("utf-8")
        self.assertEqual(self.draws(self.screen_of("large.bin", 1), report), [])
        if harness.RUNNER:
            return  # the same paths as the other widths, under a memory checker
        self.expect_steps(self.draws(self.screen_of("large.bin", 2), report), 2, "compressing")
        self.expect_steps(self.draws(self.screen_of("large.bin", None), report), 80, "compressing")

    def test_a_dumb_terminal_gets_no_status_line(self):
        # An editor's shell buffer (TERM=dumb) would show each form, or its control codes, as text.
        report = compressed(b"large.bin", b"large.enc").decode("cp932").encode("utf-8")
        screen = self.screen_of("large.bin", 100, dict(os.environ, TERM="dumb"))
        self.assertEqual(screen, harness.console(report).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))


OSC_TITLE = re.compile(rb"\x1b\]0;([^\x07]*)\x07")
# What wine's console draws a status form as: the cursor hidden, the line's start, the text, the
# rest of the line erased.
WINE_FORM = re.compile(rb"\x1b\[\?25l\r?([^\x1b\r\n]*)\x1b\[K")


class StatusOnTheWindowsConsole(ScratchCase):
    """zconv.exe under wine, whose console draws on a pseudo-terminal and says each title the
    program gives the window with the terminal's title sequence (OSC 0)."""

    def setUp(self):
        super().setUp()
        self.require_wine("the Windows console")
        self.require_hooks()
        self.put("large.bin", bytes(LARGE))

    def screen_of(self, argv, columns, program=None):
        term = Terminal(columns)
        self.addCleanup(term.close)
        trace = harness.Trace(self)
        proc = term.start(argv, self.dir, env=trace.env, program=program)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # The prompt may wrap on a narrow console: the trace says when the wait has begun.
        self.assertTrue(term.read_until(lambda _: "key wait" in trace.events(), seconds=60), term.screen)
        screen = term.drain(1)
        # Wine's console turns keys into input events only once zconv reads them raw, and now and
        # then drops one that reaches it from a terminal.
        for _ in range(5):
            term.type(b"k")
            if finished(proc, 3):
                break
        self.assertEqual(proc.returncode, 0)
        return screen

    def statuses(self):
        return ["[1/1] %s%s large.bin (64 MiB)" % (step, "" if percent is None else " %d%%" % percent)
                for step, percents in (("読込中", [None, 12, 25, 37, 50, 62, 75, 87, 100]), ("圧縮中", [None]),
                                       ("書込中", [None] + list(range(0, 101))))
                for percent in percents]

    def test_the_window_gets_its_own_title_back(self):
        # cmd gives the console a title of its own first; zconv.exe's titles then follow its
        # steps, and the last is the title it found.
        own = "zconv's own title"
        line = "title %s& %s large.bin" % (own, harness.windows_path(harness.ZCONV))
        screen = self.screen_of(["/c", line], 100, program=["wine", "cmd"])
        titles = [t.decode("utf-8") for t in OSC_TITLE.findall(screen)]
        self.assertGreater(len(titles), 2, titles)
        self.assertEqual((titles[0], titles[-1]), (own, own), titles)
        self.assertLessEqual(set(titles[1:-1]), set(self.statuses()), titles)
        self.assertIn("[1/1] 圧縮中 large.bin (64 MiB)", titles)

    def test_the_status_stays_short_of_the_consoles_last_column(self):
        for columns in (100, 20, 1):
            with self.subTest(columns=columns):
                screen = OSC_TITLE.sub(b"", self.screen_of(["large.bin"], columns))
                drawn = [form.decode("utf-8") for form in WINE_FORM.findall(screen) if form.startswith(b"[1/1]")]
                expected = {fitted(text, columns - 1) for text in self.statuses()}
                self.assertLessEqual(set(drawn), expected, drawn)
                if columns > 1:
                    self.assertIn(fitted("[1/1] 圧縮中 large.bin (64 MiB)", columns - 1), drawn)
                else:
                    # Wine draws what does not fit one character to a line.
                    shown = harness.visible(screen).replace(b"\n", b"")
                    self.assertNotIn("[1/1]読込中".encode(), shown, "a console of one column gets no status line")
                    self.assertIn("[圧縮完了]large.bin->large.enc".encode(), shown)
