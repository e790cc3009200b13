"""A sign of life on a terminal or console: while a large file is worked on, a status line names
it and its step; once it is done the screen holds exactly the report lines and the prompt, and
redirected output keeps its bytes. Seen through tmux, a real terminal, for zconv and zconv.exe."""
import os
import time

import harness
from harness import ScratchCase, Screen, compressed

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
