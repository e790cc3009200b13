"""Standard output redirected or gone: the report's bytes stay, and the run goes on."""
import os
import subprocess

import harness
from harness import (ABC_STREAM, ScratchCase, compressed, console, unreadable)


class Console(ScratchCase):

    def test_redirected_to_a_file(self):
        self.put("a.txt", b"abc")
        log = self.path("console.log")
        with open(log, "wb") as f:
            out, status = harness.run(["a.txt", "gone"], self.dir, stdout=f)
        self.assertEqual(status, 0)
        self.assertEqual(open(log, "rb").read(),
                         console(compressed(b"a.txt", b"a.enc"), unreadable(b"gone")))

    def test_a_closed_standard_input(self):
        # exec 0<&-: the first descriptor zconv opens is 0, and it is as good as any other.
        self.put("a.txt", b"abc")
        self.put("b.txt", b"abc")
        proc = subprocess.run(harness.command() + ["a.txt", "b.txt"], cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0), close_fds=True, timeout=120)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (console(compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")), b"", 0))

    def test_a_closed_console_does_not_stop_the_run(self):
        self.put("a.txt", b"abc")
        self.put("b.bin", ABC_STREAM)
        read_end, write_end = os.pipe()
        os.close(read_end)
        with os.fdopen(write_end, "wb") as w:
            _, status = harness.run(["a.txt", "b.bin"], self.dir, stdout=w)
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.enc"), ABC_STREAM)
        self.assertEqual(self.read("b.dec"), b"abc")
