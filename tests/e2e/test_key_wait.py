"""The closing key wait, driven through a pseudo-terminal as a user at a console would."""
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
import tty

import harness
from harness import PROMPT, WINE, ScratchCase, Terminal, compressed, console, finished, prompt_shown, visible

class KeyWait(ScratchCase):

    def setUp(self):
        super().setUp()
        self.new_terminal()

    def new_terminal(self):
        self.term = Terminal()
        self.addCleanup(self.term.close)

    def start(self, args=(), **kw):
        # A test build notes when it has set the terminal or console to read a key: a key typed
        # before that is the system's (under wine, Ctrl+C would end the run).
        self.trace = harness.Trace(self) if "env" not in kw and harness.has_hooks() else None
        if self.trace:
            kw["env"] = self.trace.env
        proc = self.term.start(list(args), self.dir, **kw)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_at_prompt(self, proc):
        self.assertTrue(self.term.read_until(prompt_shown), self.term.screen)
        if self.trace:
            self.assertTrue(self.trace.wait_for("key wait", proc), self.trace.events())
        # Wine's console turns keys into input events only once it reads the terminal raw, which
        # it shows by the terminal's mode, a moment after the program asked for raw input.
        if WINE:
            deadline = time.monotonic() + 30
            while termios.tcgetattr(self.term.slave)[3] & termios.ICANON and time.monotonic() < deadline:
                time.sleep(0.05)
            # It leaves the terminal's own signal keys on, so that the kernel would make a Ctrl+C
            # typed here a signal to wine before the console ever sees it as a key; a Windows
            # console has no such layer beneath it, so the terminal passes every byte on. (Wine
            # puts back the mode it found when it ends.)
            mode = termios.tcgetattr(self.term.slave)
            mode[3] &= ~termios.ISIG
            termios.tcsetattr(self.term.slave, termios.TCSANOW, mode)
        time.sleep(0.5 if WINE else 0.3)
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
        if WINE:
            # Wine's console redraws the text in its own way, in the terminal's encoding (UTF-8).
            # A double-byte character whose two bytes reach it in two writes is lost.
            self.assertIn("[圧縮完了]a.txt->a.enc".encode(), visible(self.term.screen))
        else:
            # The tests run in a UTF-8 locale; test_terminal_text has the other forms.
            self.assertEqual(self.term.screen, "[圧縮完了] a.txt -> a.enc\r\n".encode() + PROMPT.replace(b"\n", b"\r\n"))
        shown = self.term.screen
        self.type_key(proc, b"q")
        self.expect_clean_end(proc)
        self.assertNotIn(b"q", self.term.drain()[len(shown):], "the key must not be echoed")
        self.assertEqual(self.term.left_for_the_shell(), b"")

    def test_ctrl_c_is_an_ordinary_key(self):
        proc = self.start()
        self.wait_at_prompt(proc)
        self.type_key(proc, b"\x03")
        self.expect_clean_end(proc)

    def type_key(self, proc, key, apart_ms=0):
        self.term.type(key, apart_ms)
        # Wine's console now and then drops a key that reaches it from a terminal; there a second
        # press is allowed, but only while the key is not read yet: after the wait, a Ctrl+C is
        # the system's again. On Linux one press must do.
        for _ in range(4 if WINE else 0):
            if finished(proc, 3) or (self.trace and "key read" in self.trace.events()):
                return
            self.term.type(key)

    def press(self, key, apart_ms=0):
        self.new_terminal()
        proc = self.start()
        self.wait_at_prompt(proc)
        self.type_key(proc, key, apart_ms)
        self.expect_clean_end(proc)
        self.assertEqual(self.term.left_for_the_shell(), b"", "none of its bytes may be left")

    def test_enter_and_other_control_keys_count(self):
        keys = {"Enter": b"\r", "Ctrl+Z": b"\x1a", "Ctrl+S": b"\x13", "Ctrl+D": b"\x04"}
        for name, key in keys.items():
            with self.subTest(name):
                if WINE and name != "Enter":
                    self.skipTest("wine leaves the terminal's own signal and flow keys to the terminal")
                self.press(key)

    def test_a_key_of_several_bytes_is_one_press(self):
        # key, and how far apart its bytes arrive (a remote terminal's keys come in pieces)
        keys = {"up arrow": (b"\x1b[A", 0), "F5": (b"\x1b[15~", 0), "F1": (b"\x1bOP", 0), "Escape": (b"\x1b", 0),
                "Ctrl+Up": (b"\x1b[1;5A", 0), "the Linux console's F1": (b"\x1b[[A", 0),
                "a two-byte character": ("£".encode(), 0), "a Japanese character": ("あ".encode(), 0),
                "a character whose lead byte is E0": ("\u0920".encode(), 0),
                "a four-byte character": ("😀".encode(), 0), "the last character, lead byte F4": ("\U0010fffd".encode(), 0),
                "F5 in pieces 10 ms apart": (b"\x1b[15~", 10), "あ in pieces 10 ms apart": ("あ".encode(), 10)}
        for name, (key, apart_ms) in keys.items():
            with self.subTest(name):
                if WINE:
                    self.skipTest("wine's console parses multi-byte keys from the terminal by timing")
                self.press(key, apart_ms)

    def test_a_key_takes_only_its_own_bytes(self):
        # F5, then x typed right after it: the x is the shell's.
        if WINE:
            self.skipTest("wine's console parses multi-byte keys from the terminal by timing")
        proc = self.start()
        self.wait_at_prompt(proc)
        self.term.type(b"\x1b[15~x")
        self.expect_clean_end(proc)
        self.assertEqual(self.term.left_for_the_shell(), b"x")

    def test_a_key_typed_during_the_conversions_ends_the_wait_at_once(self):
        if WINE:
            self.skipTest("wine's console edits keys typed before the program reads raw input as a line")
        self.put("a.txt", b"abc")
        self.term.type(b"x")  # already waiting in the terminal when zconv starts
        proc = self.start(["a.txt"])
        self.expect_clean_end(proc)
        self.assertEqual(self.read("a.enc"), harness.ABC_STREAM)

    def test_a_mode_another_program_set_meanwhile_is_kept(self):
        # A pager on the same terminal (zconv *.txt | less) changes the mode while zconv waits,
        # and puts back its own when it ends: zconv must not put back a mode from before it,
        # whichever part of the mode the other program changed.
        if WINE:
            self.skipTest("wine's console keeps the terminal's mode itself")

        def local_flags(mode):
            mode[3] = (mode[3] & ~(termios.ECHO | termios.ICANON)) | termios.ISIG

        def input_flags(mode):
            mode[0] |= termios.ICRNL | termios.IXON

        def output_flags(mode):
            mode[1] |= termios.OPOST  # the test's terminal starts without it

        def control_characters(mode):
            mode[6][termios.VINTR] = b"\x07"

        for change in (local_flags, input_flags, output_flags, control_characters):
            with self.subTest(change.__name__):
                self.new_terminal()
                proc = self.start()
                self.wait_at_prompt(proc)
                pager = termios.tcgetattr(self.term.slave)
                change(pager)
                termios.tcsetattr(self.term.slave, termios.TCSANOW, pager)
                pager = termios.tcgetattr(self.term.slave)
                self.term.type(b"q")
                self.assertTrue(finished(proc), "a key must end the wait")
                self.assertEqual(termios.tcgetattr(self.term.slave), pager, "the other program's mode stays")

    def test_a_stop_while_waiting_puts_the_terminal_back(self):
        if WINE:
            self.skipTest("POSIX signals")
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.new_terminal()
                proc = self.start()
                self.wait_at_prompt(proc)
                proc.send_signal(sig)
                self.assertTrue(finished(proc), "the stop must end the run")
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode,
                                 "the terminal is as it was before the run")

    def test_redirected_output_still_waits_for_the_console(self):
        self.put("a.txt", b"abc")
        log = self.path("out.log")
        with open(log, "wb") as f:
            proc = self.start(["a.txt"], stdout=f)
            # Redirected output may wait in a buffer until the end; the wait must come anyway.
            time.sleep(1.5)
            self.assertIsNone(proc.poll(), "the wait must read the console, not standard input")
            self.type_key(proc, b" ")
            self.expect_clean_end(proc)
        self.assertEqual(open(log, "rb").read(), console(compressed(b"a.txt", b"a.enc")))

    def test_without_a_terminal_it_ends_at_once(self):
        out, status = harness.run([], self.dir)
        self.assertEqual((out, status), (console(), 0))


# A shell's job control, as small as a test can drive it: zconv runs as a job in a process group
# of its own, in the foreground of the terminal; when it stops, the shell takes the terminal back,
# puts back its own mode as bash does (unless told it keeps none), and says so; told "fg", it gives
# the terminal back to the job and continues it. Told so, it starts the job with stops ignored, as
# a shell without job control (sh -c, nohup-like launchers) starts its commands. The shell's line of the session keeps the job's group from being
# orphaned, so that a stop is carried out.
JOB_SHELL = r"""
import os, signal, sys, termios
control_in, control_out, keeps_modes, ignores_stops = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4] == "1"
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
tty = os.open("/dev/tty", os.O_RDWR)
cooked = termios.tcgetattr(tty)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    if ignores_stops:
        signal.signal(signal.SIGTSTP, signal.SIG_IGN)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.execvp(sys.argv[5], sys.argv[5:])
try:
    os.setpgid(job, job)  # as a shell does on both sides, whichever comes first
except PermissionError:  # the job has run zconv already, its own group set
    pass
os.tcsetpgrp(tty, job)
def say(line):
    os.write(control_out, (line + "\n").encode())
say("job %d" % job)
commands = os.fdopen(control_in)
while True:
    _, status = os.waitpid(job, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(tty, os.getpgrp())
        if keeps_modes:
            termios.tcsetattr(tty, termios.TCSADRAIN, cooked)
        say("stopped %d" % os.WSTOPSIG(status))
        command = commands.readline().split()
        if command[0] == "mode":  # another program on the terminal sets a mode meanwhile
            mode = termios.tcgetattr(tty)
            mode[3] = (mode[3] & ~(termios.ECHO | termios.ICANON)) | termios.ISIG
            termios.tcsetattr(tty, termios.TCSANOW, mode)
            command = commands.readline().split()
        os.tcsetpgrp(tty, job)
        os.killpg(job, signal.SIGCONT)
    else:
        say("ended %d" % os.waitstatus_to_exitcode(status))
        break
"""


class KeyWaitAfterAStop(ScratchCase):
    """A stop from outside while zconv waits (kill -TSTP, kill -STOP; Ctrl+Z is an ordinary key in
    raw mode), then fg: the terminal is the shell's while zconv is stopped, and the wait's again,
    raw and without echo, once it continues; a mode another program set meanwhile is left alone."""

    def setUp(self):
        super().setUp()
        self.require_linux("POSIX job control")
        self.require_hooks()

    def require_own_stops(self):
        if harness.RUNNER:
            self.skipTest("valgrind does not carry out a stop its program raises")

    def start_job(self, keeps_modes=True, ignores_stops=False):
        self.term = Terminal()
        self.addCleanup(self.term.close)
        self.trace = harness.Trace(self)
        to_shell, self.commands = os.pipe()
        self.replies, from_shell = os.pipe()
        slave = self.term.slave

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        shell = subprocess.Popen([sys.executable, "-c", JOB_SHELL, str(to_shell), str(from_shell),
                                  "1" if keeps_modes else "0", "1" if ignores_stops else "0"] + harness.command(),
                                 stdin=slave, stdout=slave, stderr=subprocess.PIPE, cwd=self.dir, env=self.trace.env,
                                 preexec_fn=take_terminal, pass_fds=(to_shell, from_shell))
        os.close(to_shell)
        os.close(from_shell)
        self.addCleanup(os.close, self.commands)
        self.addCleanup(os.close, self.replies)
        self.shell_replies = os.fdopen(os.dup(self.replies))
        self.addCleanup(self.shell_replies.close)
        self.addCleanup(lambda: shell.poll() is None and shell.kill())
        self.shell = shell
        self.job = int(self.reply("job"))
        self.addCleanup(lambda: os.kill(self.job, signal.SIGKILL) if self.job_alive() else None)
        self.assertTrue(self.term.read_until(prompt_shown), self.term.screen)
        self.assertTrue(self.trace.wait_for("key wait", shell), self.trace.events())
        return shell

    def job_alive(self):
        try:
            os.kill(self.job, 0)
            return True
        except ProcessLookupError:
            return False

    def reply(self, word):
        ready, _, _ = select.select([self.shell_replies], [], [], 30)
        line = self.shell_replies.readline().split() if ready else []
        if ready and not line:  # the pipe closed: the shell has ended, and its error says why
            try:
                self.shell.wait(timeout=10)
                said = self.shell.stderr.read().decode(errors="replace")
            except subprocess.TimeoutExpired:
                said = "(still running)"
            self.fail("the shell ended before its reply %r: %s" % (word, said))
        self.assertEqual(line[:1], [word], "the shell's reply")
        return line[1]

    def raw_again(self, seconds=10):
        """Whether the terminal is taken raw again within a while (no echo, no line editing)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            mode = termios.tcgetattr(self.term.slave)
            if not mode[3] & (termios.ECHO | termios.ICANON):
                return True
            time.sleep(0.01)
        return False

    def test_it_takes_the_terminal_again_when_it_continues(self):
        for stop in (signal.SIGTSTP, signal.SIGSTOP):
            with self.subTest(stop.name):
                if stop == signal.SIGTSTP:
                    self.require_own_stops()
                shell = self.start_job()
                shown = self.term.screen
                os.kill(self.job, stop)
                self.assertEqual(int(self.reply("stopped")), stop)
                self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode, "the shell's mode while stopped")
                os.write(self.commands, b"fg\n")
                self.assertTrue(self.raw_again(), "the wait must take the terminal raw again")
                self.term.type(b"q")
                self.assertEqual(self.reply("ended"), "0", "one key ends the wait")
                self.assertTrue(finished(shell))
                self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode, "the mode is put back")
                self.assertEqual(self.term.drain()[len(shown):], b"", "the key is not echoed")
                self.assertEqual(self.term.left_for_the_shell(), b"")

    def test_a_stop_puts_the_terminal_back_itself(self):
        # A shell that keeps no mode for its jobs finds the terminal as it gave it to zconv.
        self.require_own_stops()
        shell = self.start_job(keeps_modes=False)
        os.kill(self.job, signal.SIGTSTP)
        self.assertEqual(int(self.reply("stopped")), signal.SIGTSTP, "stopped the way the signal stops")
        self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode, "put back before it stopped")
        os.write(self.commands, b"fg\n")
        self.assertTrue(self.raw_again())
        self.term.type(b"q")
        self.assertEqual(self.reply("ended"), "0")
        self.assertTrue(finished(shell))
        self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode)

    def test_a_mode_another_program_set_while_it_was_stopped_is_left_alone(self):
        self.require_own_stops()
        shell = self.start_job()
        os.kill(self.job, signal.SIGTSTP)
        self.assertEqual(int(self.reply("stopped")), signal.SIGTSTP)
        os.write(self.commands, b"mode\nfg\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and termios.tcgetattr(self.term.slave)[3] & termios.ECHO:
            time.sleep(0.01)
        other = termios.tcgetattr(self.term.slave)
        self.assertFalse(other[3] & termios.ECHO, "the other program's mode is set")
        # Continued, zconv must leave that mode as it is, and not put back its own at the end.
        self.assertTrue(self.trace.wait_for("key wait", shell))
        self.term.type(b"q")
        self.assertEqual(self.reply("ended"), "0")
        self.assertTrue(finished(shell))
        self.assertEqual(termios.tcgetattr(self.term.slave), other)


    def test_a_second_stop_in_one_wait_puts_the_terminal_back_too(self):
        # Stopped, continued and stopped again while it waits for the same key: each stop gives the
        # shell its terminal as it was, not the wait's raw mode.
        self.require_own_stops()
        shell = self.start_job(keeps_modes=False)
        for stop in (1, 2):
            os.kill(self.job, signal.SIGTSTP)
            self.assertEqual(int(self.reply("stopped")), signal.SIGTSTP, "stop %d" % stop)
            self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode, "put back at stop %d" % stop)
            os.write(self.commands, b"fg\n")
            self.assertTrue(self.raw_again(), "raw again after stop %d" % stop)
        self.term.type(b"q")
        self.assertEqual(self.reply("ended"), "0")
        self.assertTrue(finished(shell))
        self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode)

    def test_a_run_started_with_stops_ignored_is_not_stopped_by_one(self):
        # The stop is ignored, so it is never pending: the key typed after it is read at once, and
        # the job ends without ever having stopped.
        shell = self.start_job(ignores_stops=True)
        os.kill(self.job, signal.SIGTSTP)
        self.term.type(b"q")
        self.assertEqual(self.reply("ended"), "0", "the wait goes on through the stop, and the key ends it")
        self.assertTrue(finished(shell))
        self.assertEqual(termios.tcgetattr(self.term.slave), self.term.mode)
