"""Terminals for zconv: a tmux session's screen as a person sees it, and a pseudo-terminal that
becomes its controlling terminal, for the key wait and what a terminal shows."""
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
import tty
import uuid

from .process import WINE, command, on_disk
from .report import PROMPT

class Screen:
    """zconv in a tmux session of its own, a real terminal 100 columns wide, and what its screen
    shows; the pane stays once zconv has ended."""

    def __init__(self, case, args, cwd, env):
        if not shutil.which("tmux"):
            case.skipTest("tmux is not installed")
        self.socket = "zconv-%s" % uuid.uuid4().hex[:8]
        config = os.path.join(tempfile.mkdtemp(prefix="zconv-tmux-"), "tmux.conf")
        case.addCleanup(shutil.rmtree, os.path.dirname(config), ignore_errors=True)
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\nset -g status off\n")
        environment = [a for name, value in env.items() if name.startswith(("ZCONV_", "WINE", "LC_", "LANG", "LOCPATH"))
                       for a in ("-e", "%s=%s" % (name, value))]
        argv = command() + [os.fsdecode(on_disk(a)) for a in args]
        subprocess.run(["tmux", "-L", self.socket, "-f", config, "new-session", "-d", "-x", "100", "-y", "20",
                        "-c", cwd] + environment + ["--"] + argv, check=True)
        case.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)

    def lines(self):
        shown = subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p"], stdout=subprocess.PIPE)
        return [line.rstrip() for line in shown.stdout.decode("utf-8", "replace").splitlines() if line.strip()]

    def wait_for(self, line, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if line in self.lines():
                return True
            time.sleep(0.05)
        return False

    def ended(self, seconds=30):
        """Whether zconv has ended, waiting up to `seconds` for it."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            dead = subprocess.run(["tmux", "-L", self.socket, "display", "-p", "#{pane_dead}"], stdout=subprocess.PIPE)
            if dead.stdout.strip() == b"1":
                return True
            time.sleep(0.05)
        return False

    def press_a_key(self):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "k"], stderr=subprocess.DEVNULL)


ESCAPE_SEQUENCE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def visible(screen):
    """The text on a screen, for wine's console, which draws with escape sequences: they go,
    and so do the blanks it draws as cursor moves."""
    return ESCAPE_SEQUENCE.sub(b"", screen).replace(b" ", b"").replace(b"\r", b"")


def prompt_shown(screen):
    if WINE:
        return visible(PROMPT).strip() in visible(screen)
    return PROMPT.replace(b"\n", b"\r\n") in screen


class Terminal:
    """A pseudo-terminal that becomes zconv's controlling terminal."""

    def __init__(self, columns=None):
        self.master, self.slave = os.openpty()
        if columns is not None:  # a pseudo-terminal states no size (0 columns) until it is given one
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST  # show the program's bytes as they are, with no CR added
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.mode = termios.tcgetattr(self.slave)
        self.screen = b""

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def start(self, args, cwd, stdout=None, env=None, program=None):
        """Starts zconv, or `program` (a command before the arguments), on the terminal."""
        slave = self.slave

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        # Wine makes its console of the terminal on standard input; zconv itself needs none there.
        stdin = slave if WINE else subprocess.DEVNULL
        return subprocess.Popen((program or command()) + args, cwd=cwd, stdin=stdin,
                                stdout=slave if stdout is None else stdout, stderr=subprocess.PIPE,
                                env=env, preexec_fn=take_terminal)

    def type(self, keys, apart_ms=0):
        """Types the bytes at once, or one at a time `apart_ms` apart, as a slow link delivers them."""
        if not apart_ms:
            os.write(self.master, keys)
            return
        for byte in keys:
            os.write(self.master, bytes([byte]))
            time.sleep(apart_ms / 1000)

    def read_until(self, shown, seconds=10):
        deadline = time.monotonic() + seconds
        while not shown(self.screen) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:  # the terminal went away with the program
                    break
        return shown(self.screen)

    def drain(self, seconds=0.3):
        """Whatever else reaches the screen within a moment."""
        self.read_until(lambda screen: False, seconds)
        return self.screen

    def left_for_the_shell(self):
        """The bytes a program reading the terminal next would get."""
        tty.setraw(self.slave, termios.TCSANOW)  # keeping what is pending
        try:
            ready, _, _ = select.select([self.slave], [], [], 0.2)
            return os.read(self.slave, 100) if ready else b""
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, self.mode)
