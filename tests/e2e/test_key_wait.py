"""The closing key wait, driven through a pseudo-terminal as a user at a console would."""
import fcntl
import os
import select
import subprocess
import termios
import time
import tty

import harness
from harness import PROMPT, ScratchCase, compressed, console

PROMPT_ON_SCREEN = PROMPT.replace(b"\n", b"\r\n")


class Terminal:
    """A pseudo-terminal that becomes zconv's controlling terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST  # show the program's bytes as they are, with no CR added
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.mode = termios.tcgetattr(self.slave)
        self.screen = b""

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def start(self, args, cwd, stdout=None):
        slave = self.slave

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        return subprocess.Popen([harness.ZCONV] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=slave if stdout is None else stdout, stderr=subprocess.PIPE,
                                preexec_fn=take_terminal)

    def type(self, keys):
        os.write(self.master, keys)

    def read_until(self, wanted, seconds=10):
        deadline = time.monotonic() + seconds
        while wanted not in self.screen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                self.screen += os.read(self.master, 4096)
        return wanted in self.screen

    def drain(self, seconds=0.3):
        """Whatever else reaches the screen within a moment."""
        self.read_until(b"\0never\0", seconds)
        return self.screen

    def left_for_the_shell(self):
        """The bytes a program reading the terminal next would get."""
        tty.setraw(self.slave, termios.TCSANOW)  # keeping what is pending
        try:
            ready, _, _ = select.select([self.slave], [], [], 0.2)
            return os.read(self.slave, 100) if ready else b""
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, self.mode)


def finished(proc, seconds=5):
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


class KeyWait(ScratchCase):

    def setUp(self):
        super().setUp()
        self.term = Terminal()
        self.addCleanup(self.term.close)

    def start(self, args=(), **kw):
        proc = self.term.start(list(args), self.dir, **kw)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_at_prompt(self, proc):
        self.assertTrue(self.term.read_until(PROMPT_ON_SCREEN), self.term.screen)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "zconv must wait for a key after the prompt")

    def expect_clean_end(self, proc):
        self.assertTrue(finished(proc), "a key must end the wait")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr.read(), b"")
        self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode,
                         "the terminal mode must be restored")

    def test_the_report_is_on_screen_before_the_wait_and_a_key_ends_it(self):
        self.put("a.txt", b"abc")
        proc = self.start(["a.txt"])
        self.wait_at_prompt(proc)
        self.assertEqual(self.term.screen, console(compressed(b"a.txt", b"a.enc")))
        self.term.type(b"q")
        self.expect_clean_end(proc)
        self.assertEqual(self.term.drain(), console(compressed(b"a.txt", b"a.enc")),
                         "the key must not be echoed")
        self.assertEqual(self.term.left_for_the_shell(), b"")

    def test_ctrl_c_is_an_ordinary_key(self):
        proc = self.start()
        self.wait_at_prompt(proc)
        self.term.type(b"\x03")
        self.expect_clean_end(proc)

    def test_enter_and_other_control_keys_count(self):
        for key in (b"\r", b"\x1a", b"\x13", b"\x04"):  # Enter, Ctrl+Z, Ctrl+S, Ctrl+D
            with self.subTest(key=key):
                proc = self.start()
                self.wait_at_prompt(proc)
                self.term.type(key)
                self.expect_clean_end(proc)
                self.term.screen = b""

    def test_a_key_of_several_bytes_is_one_press(self):
        keys = {"up arrow": b"\x1b[A", "F5": b"\x1b[15~", "F1": b"\x1bOP", "Escape": b"\x1b",
                "a Japanese character": "あ".encode()}
        for name, key in keys.items():
            with self.subTest(name):
                proc = self.start()
                self.wait_at_prompt(proc)
                self.term.type(key)
                self.expect_clean_end(proc)
                self.assertEqual(self.term.left_for_the_shell(), b"", "none of its bytes may be left")
                self.term.screen = b""

    def test_a_key_typed_during_the_conversions_ends_the_wait_at_once(self):
        self.put("a.txt", b"abc")
        self.term.type(b"x")  # already waiting in the terminal when zconv starts
        proc = self.start(["a.txt"])
        self.expect_clean_end(proc)
        self.assertEqual(self.read("a.enc"), harness.ABC_STREAM)

    def test_redirected_output_still_waits_for_the_console(self):
        self.put("a.txt", b"abc")
        log = self.path("out.log")
        with open(log, "wb") as f:
            proc = self.start(["a.txt"], stdout=f)
            deadline = time.monotonic() + 10
            while PROMPT.replace(b"\n", b"\r\n") not in open(log, "rb").read() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertIsNone(proc.poll(), "the wait must read the console, not standard input")
            self.term.type(b" ")
            self.expect_clean_end(proc)
        self.assertEqual(open(log, "rb").read(), console(compressed(b"a.txt", b"a.enc")))

    def test_without_a_terminal_it_ends_at_once(self):
        out, status = harness.run([], self.dir)
        self.assertEqual((out, status), (console(), 0))
