"""Runs the built zconv in scratch folders and spells out the console bytes it must write.

The expected messages are written here from their CP932 bytes, independently of the program's
own table, so that a changed byte in either shows up.
"""
import fcntl
import os
import random
import re
import resource
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest
import uuid
import zlib

ZCONV = os.environ.get("ZCONV", "")
# zconv.exe under wine: names on its command line are CP932, and reach the file system as UTF-8.
WINE = os.environ.get("ZCONV_WINE") == "1"


def _pe_machine(path):
    """The machine a Windows executable is built for (0x14C i386, 0x8664 x86-64); None for others."""
    try:
        with open(path, "rb") as f:
            data = f.read(4096)
        at = int.from_bytes(data[0x3C:0x40], "little")
        return int.from_bytes(data[at + 4:at + 6], "little") if data[:2] == b"MZ" else None
    except (OSError, ValueError):
        return None


# The 64-bit zconv.exe (under wine64): files past what a 32-bit process holds, below zlib's 32-bit
# lengths.
WINE64 = WINE and _pe_machine(ZCONV) == 0x8664
# A memory checker to run zconv under (valgrind); the program itself may be built with sanitizers.
RUNNER = shlex.split(os.environ.get("ZCONV_RUNNER", ""))
MEMORY_CHECKED = bool(RUNNER) or os.environ.get("ZCONV_MEMORY_CHECKED") == "1"
# A test build: zconv notes events in the file ZCONV_TEST_TRACE names, and holds the run for
# ZCONV_TEST_PAUSE_MS at its pause point, half-way through writing an output. ZCONV_TEST_HOOKS=1
# says the program is one (ctest sets it for such builds): a test that needs them then fails
# rather than skips if the program turns out to have none.
HOOKS_EXPECTED = os.environ.get("ZCONV_TEST_HOOKS") == "1"
# ZCONV_KEEP_SCRATCH=1 keeps every test's scratch folder, and says where it is, to look at.
KEEP_SCRATCH = os.environ.get("ZCONV_KEEP_SCRATCH") == "1"
_hooks = None


def has_hooks():
    """Whether the program under test carries the observation points, asked of the program
    itself: a test build notes in its trace how it placed an output."""
    global _hooks
    if _hooks is None:
        folder = tempfile.mkdtemp(prefix="zconv-probe-")
        try:
            with open(os.path.join(folder, "a.txt"), "wb") as f:
                f.write(b"abc")
            trace = os.path.join(folder, "trace")
            subprocess.run(command() + ["a.txt"], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=dict(os.environ, ZCONV_TEST_TRACE=trace), timeout=120)
            _hooks = os.path.exists(trace) and os.path.getsize(trace) > 0
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return _hooks


def command():
    """How zconv is started, before its arguments."""
    return RUNNER + (["wine"] if WINE else []) + [ZCONV]


# The console lines as CP932 bytes; %s stands for a name.
U = bytes.fromhex("5b 93 c7 8d 9e 95 73 89 c2 5d 20 22 25 73 22 0a")
EH = bytes.fromhex("5b 93 57 8a 4a 8e b8 94 73 5d 20 22 25 73 22 3a 20")
CH = bytes.fromhex("5b 88 b3 8f 6b 8e b8 94 73 5d 20 22 25 73 22 3a 20")
R5 = bytes.fromhex("8f 91 8d 9e 83 6f 83 62 83 74 83 40 95 73 91 ab 0a")
R4 = bytes.fromhex("83 81 83 82 83 8a 95 73 91 ab 0a")
R3 = bytes.fromhex("95 73 90 b3 82 c8 83 66 81 5b 83 5e 0a")
RX = bytes.fromhex("8c b4 88 f6 95 73 96 be 0a")
RW = bytes.fromhex("8f 91 8d 9e 95 73 89 c2 0a")
ED = bytes.fromhex("5b 93 57 8a 4a 8a ae 97 b9 5d 20 25 73 20 2d 3e 20 25 73 0a")
CD = bytes.fromhex("5b 88 b3 8f 6b 8a ae 97 b9 5d 20 25 73 20 2d 3e 20 25 73 0a")
PROMPT = b"Press any key to exit...\n"

# Streams every test can rely on.
EMPTY_STREAM = bytes.fromhex("789c030000000001")
ABC_STREAM = bytes.fromhex("789c4b4c4a0600024d0127")


def noise(n, seed=1):
    return random.Random(seed).randbytes(n)


def stream_of_runs(content):
    """A stream of about content / 25 bytes that holds `content` bytes (or a little more) of 60-byte
    runs, inside the 30x limit, made in a moment. After a full flush deflate starts afresh, so one
    flushed segment serves every repeat."""
    rnd = random.Random(60)
    block = b"".join(bytes([rnd.randrange(256)]) * 60 for _ in range((4 << 20) // 60))
    c = zlib.compressobj(6)
    head = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    segment = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    count = content // len(block) + 1
    adler = zlib.adler32(block)
    for _ in range(count - 1):
        adler = zlib.adler32(block, adler)
    return head + segment * (count - 1) + b"\x03\x00" + adler.to_bytes(4, "big")


def is_temporary(name):
    """Whether a name in a folder is one of zconv's temporaries: a dot, the output's name (perhaps
    cut), ".zconv-" and twelve letters and digits."""
    name = os.fsencode(name)
    return name.startswith(b".") and re.search(rb"\.zconv-[0-9a-z]{12}$", name) is not None


def fill(pattern, *names):
    out = pattern
    for name in names:
        out = out.replace(b"%s", name, 1)
    return out


def unreadable(name):
    return fill(U, name)


def compressed(name, output):
    return fill(CD, name, output)


def expanded(name, output):
    return fill(ED, name, output)


def compress_failed(name, reason):
    return fill(CH, name) + reason


def expand_failed(name, reason):
    return fill(EH, name) + reason


def console(*lines):
    """What the whole run writes: the lines, then the prompt, each LF as CR LF."""
    return b"".join(lines + (PROMPT,)).replace(b"\n", b"\r\n")


def as_bytes(name):
    return os.fsencode(name) if isinstance(name, str) else name


def on_disk(name):
    """The file system's bytes for a name: text is the real name; bytes are the name as zconv
    shows it, which under wine is CP932 and reaches the file system as UTF-8."""
    if isinstance(name, str):
        return os.fsencode(name)
    return name.decode("cp932").encode("utf-8") if WINE else name


def run(args, cwd, user=None, stdout=subprocess.PIPE, env=None, memory_limit=None, file_size_limit=None,
        preload=None, open_files_limit=None, data_limit=None):
    """Runs zconv detached from any terminal, so its key wait returns at once.

    `user` is a uid that is also the group, or (uid, gid, further groups).
    `preload` is a library preloaded into zconv alone, not into what starts it as `user`.
    Returns (stdout bytes, exit status); standard error must stay empty.
    """
    cmd = (["env", "LD_PRELOAD=" + preload] if preload else []) + command() + [on_disk(a) for a in args]
    if user is not None:
        cmd = as_user(user) + cmd
    def limit():
        if memory_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
        if data_limit is not None:  # ulimit -d
            resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))
        if file_size_limit is not None:  # ulimit -f
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        if open_files_limit is not None:  # ulimit -n
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files_limit, open_files_limit))
    proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, timeout=120, env=env,
                          preexec_fn=limit)
    if proc.stderr:
        raise AssertionError("zconv wrote to standard error: %r" % proc.stderr)
    return proc.stdout, proc.returncode


def as_user(user):
    """The setpriv command that runs what follows as `user` (see run)."""
    uid, gid, groups = (user, user, ()) if isinstance(user, int) else user
    chosen = ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid] + chosen


def start(args, cwd, env=None, preexec_fn=None):
    """Starts zconv detached from any terminal and returns the process, for a test to act on
    while it runs."""
    return subprocess.Popen(command() + [on_disk(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            env=env, preexec_fn=preexec_fn)


class Trace:
    """The test build's trace of one run, kept outside the folder the test compares."""

    def __init__(self, case, pause_ms=None):
        folder = tempfile.mkdtemp(prefix="zconv-trace-")
        os.chmod(folder, 0o777)  # a run as another user notes its events too
        case.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.path = os.path.join(folder, "trace")
        self.env = dict(os.environ, ZCONV_TEST_TRACE=self.path)
        if pause_ms is not None:
            self.env["ZCONV_TEST_PAUSE_MS"] = str(pause_ms)

    def events(self):
        try:
            with open(self.path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, event, proc, seconds=60):
        """Waits until the run notes `event`; false if it ends or the time runs out first."""
        deadline = time.monotonic() + seconds
        while event not in self.events():
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True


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


# --- a pseudo-terminal, for the key wait and what a terminal shows ------------------------------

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


def finished(proc, seconds=5):
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def windows_path(path):
    """A Linux path as zconv.exe under wine names it."""
    return "Z:" + os.path.abspath(os.fsdecode(path)).replace("/", "\\")


def hold(case, path, share):
    """Keeps `path` open in another Windows program, sharing "r", "rw" or "rwd", until the case
    reads what it holds (held_bytes) or ends."""
    holder = os.environ.get("ZCONV_HOLDER")
    if not holder:
        case.skipTest("the holder program was not built")
    # Now and then wine fails to start a program at once, and its start.exe says so on standard
    # output ("アプリケーションを開始できません…"); the holder is then started once more.
    missed = []
    for _ in range(2):
        proc = subprocess.Popen(["wine", holder, "hold", windows_path(path), share],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        case.addCleanup(lambda proc=proc: proc.poll() is None and proc.kill())
        line = proc.stdout.readline()
        if line == b"held\n":
            return proc
        out, _ = proc.communicate(timeout=60)
        missed.append((proc.returncode, (line + out).decode("cp932", "replace")))
    case.fail("the holder did not hold %s: %r" % (path, missed))


def held_bytes(proc):
    """What the holder reads from its file once it is told to let go."""
    out, _ = proc.communicate(b"\n", timeout=60)
    return out


def fill_up(path, leave=0):
    """Writes a file until its disk has no room left but `leave` bytes."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        if leave:
            disk = os.statvfs(os.path.dirname(path))
            os.write(fd, b"\0" * (disk.f_bavail * disk.f_frsize - leave))
            return
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


# How each file system of ScratchCase.file_system is made and mounted, the smallest image this
# machine's mkfs takes (btrfs 109 MiB, xfs 300 MiB; sparse, so they cost what is written) or
# a small one. FAT and exFAT go through FUSE (fusefat, exfat-fuse), as a kernel without their
# modules mounts them; NTFS through ntfs-3g.
FILE_SYSTEMS = {
    "tmpfs": {"size": 32 << 20},
    "overlay": {"size": 32 << 20},
    # No blocks kept back for root, so that a full disk is full for root too.
    "ext4": {"package": "e2fsprogs", "size": 32 << 20, "mkfs": ["mkfs.ext4", "-q", "-F", "-m", "0"],
             "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "btrfs": {"package": "btrfs-progs", "size": 128 << 20, "mkfs": ["mkfs.btrfs", "-q", "-f"],
              "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "xfs": {"package": "xfsprogs", "size": 300 << 20, "mkfs": ["mkfs.xfs", "-q", "-f"],
            "mount": ["mount", "-o", "OPTIONS", "DEVICE"]},
    "vfat": {"package": "dosfstools", "size": 32 << 20, "mkfs": ["mkfs.vfat"],
             "mount": ["fusefat", "-o", "OPTIONS", "DEVICE"], "options": "rw+"},
    "exfat": {"package": "exfatprogs", "size": 32 << 20, "mkfs": ["mkfs.exfat"],
              "mount": ["mount.exfat-fuse", "-o", "OPTIONS", "DEVICE"]},
    "ntfs": {"package": "ntfs-3g", "size": 32 << 20, "mkfs": ["mkntfs", "-q", "-F", "-f"],
             "mount": ["ntfs-3g", "-o", "OPTIONS", "DEVICE"]},
}


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def sync_file_system(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
        _libc().syncfs(fd)  # btrfs counts freed and taken room once its transaction commits
    finally:
        os.close(fd)


def leave_free(folder, leave):
    """Fills the file system of `folder` with files named filler* until `leave` bytes stay free
    (within 64 KiB), as its statvfs counts them."""
    for i in range(20):
        sync_file_system(folder)
        free = free_bytes(folder)
        if free <= leave + (64 << 10):
            return free
        fd = os.open(os.path.join(folder, b"filler%d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.posix_fallocate(fd, 0, free - leave)
        except OSError:
            pass  # a file system that counts more than it gives: the next round measures again
        finally:
            os.close(fd)
    raise AssertionError("%s keeps %d bytes free, not %d" % (folder, free_bytes(folder), leave))


_libc_handle = []


def _libc():
    if not _libc_handle:
        import ctypes
        _libc_handle.append(ctypes.CDLL(None, use_errno=True))
    return _libc_handle[0]


NOBODY = 65534


def as_root():
    return os.geteuid() == 0


class ScratchCase(unittest.TestCase):
    """A test with a fresh folder of its own, and helpers to lay out and check files in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zconv-e2e-")
        os.chmod(self.dir, 0o777)
        if KEEP_SCRATCH:
            print("\n  scratch folder of %s: %s" % (self.id(), self.dir), file=sys.stderr)
        else:
            self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), on_disk(name))

    def put(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        """Every file below the folder with its bytes (None for a folder or special file)."""
        found = {}
        for root, dirs, files in os.walk(os.fsencode(self.dir)):
            for name in dirs + files:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, os.fsencode(self.dir))
                found[rel] = None if not os.path.isfile(full) or os.path.islink(full) else self.content(full)
        return found

    @staticmethod
    def content(path):
        """A file's bytes; for a large one, what tells whether it changed without reading it."""
        st = os.stat(path)
        if st.st_size > 16 << 20:
            return ("large file", st.st_size, st.st_mtime_ns)
        with open(path, "rb") as f:
            return f.read()

    def zconv(self, *args, user=None, **kw):
        if user is not None:
            self.require_linux("wine's files need a prefix of the user's own")
            self.require_root("running as another user")
        return run(args, self.dir, user=user, **kw)

    def expect_run(self, args, lines, user=None):
        out, status = self.zconv(*args, user=user)
        self.assertEqual(out, console(*lines))
        self.assertEqual(status, 0)

    def small_disk(self, name, size, inodes=None):
        """A tmpfs of `size` bytes (and as many files as `inodes` says) mounted at the scratch
        folder's `name`, until the case ends."""
        disk = self.path(name)
        os.mkdir(disk)
        options = "size=%d" % size + (",nr_inodes=%d" % inodes if inodes else "")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", disk],
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this machine does not let a tmpfs be mounted")
        self.addCleanup(subprocess.run, ["umount", disk])
        return disk

    def file_system(self, name, kind, size=None, options=None, lay_out=None):
        """A file system of `kind` (FILE_SYSTEMS) of its own at the scratch folder's `name`, until the
        case ends: a sparse image there, on a loop device of its own, made and mounted as a user
        would (the FUSE ones through their Debian programs); `options` are mount options. `lay_out`,
        given the folder, puts files in place before zconv sees them: for an overlay that is its
        lower layer, mounted over afterwards, so that what zconv replaces is a lower layer's file."""
        self.require_linux("mounting file systems")
        self.require_root("mounting a loop device")
        made = FILE_SYSTEMS[kind]
        mount_point = self.path(name)
        os.mkdir(mount_point)
        if kind == "tmpfs":
            self._mount(["mount", "-t", "tmpfs", "-o", "size=%d" % (size or made["size"]), "tmpfs", mount_point], "a tmpfs")
        elif kind == "overlay":
            # The lower layer in the scratch folder, the upper one on a small tmpfs of its own, so
            # that a full disk can be had.
            lower = self.path(name + ".lower")
            os.mkdir(lower)
            os.chmod(lower, 0o777)
            upper_disk = self.small_disk(name + ".upper", size or made["size"])
            for folder in ("upper", "work"):
                os.mkdir(os.path.join(upper_disk, os.fsencode(folder)))
            if lay_out:
                lay_out(lower)
            # The merged folder shows the upper one's owner and mode: the lower one's, as after a copy up.
            st = os.stat(lower)
            os.chown(os.path.join(upper_disk, b"upper"), st.st_uid, st.st_gid)
            os.chmod(os.path.join(upper_disk, b"upper"), st.st_mode & 0o7777)
            data = b"lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower, upper_disk, upper_disk)
            self._mount(["mount", "-t", "overlay", "overlay", "-o", data, mount_point], "overlayfs")
            return mount_point
        else:
            tool = shutil.which(made["mkfs"][0])
            if not tool:
                self.skipTest("%s is not installed (Debian's %s)" % (made["mkfs"][0], made["package"]))
            image = self.path(name + ".img")
            with open(image, "wb") as f:
                f.truncate(size or made["size"])
            subprocess.run(made["mkfs"] + [image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # A loop device of its own: one that `mount -o loop` reuses may still carry a file system
            # of the same image that another mount namespace holds.
            attached = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if attached.returncode:
                self.skipTest("this machine gives no loop device: %s" % attached.stderr.decode(errors="replace").strip())
            device = attached.stdout.strip()
            self.addCleanup(subprocess.run, ["losetup", "-d", device], stderr=subprocess.DEVNULL)
            opts = ",".join(o for o in (made.get("options"), options) if o)
            command = [part.replace("OPTIONS", opts) for part in made["mount"]] if opts else \
                [part for part in made["mount"] if part not in ("-o", "OPTIONS")]
            self._mount([device if part == "DEVICE" else part for part in command] + [mount_point], kind)
        if kind in ("ext4", "btrfs", "xfs", "tmpfs"):
            os.chmod(mount_point, 0o777)  # as the scratch folder it stands in
        if kind == "ext4":
            os.rmdir(os.path.join(mount_point, b"lost+found"))
        if lay_out:
            lay_out(mount_point)
        return mount_point

    def _mount(self, command, what):
        mounted = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if mounted.returncode:
            self.skipTest("this machine does not mount %s: %s" % (what, mounted.stderr.decode(errors="replace").strip()))
        self.addCleanup(subprocess.run, ["umount", command[-1]], stderr=subprocess.DEVNULL)

    def require_root(self, why):
        if not as_root():
            self.skipTest("needs root: " + why)

    def require_linux(self, why):
        if WINE:
            self.skipTest("Linux only: " + why)

    def require_wine(self, why):
        if not WINE:
            self.skipTest("zconv.exe under wine: " + why)

    def require_hooks(self):
        if has_hooks():
            return
        if HOOKS_EXPECTED:
            self.fail("ZCONV_TEST_HOOKS=1, but this zconv notes no trace: not a test build")
        self.skipTest("needs a test build of zconv, which notes a trace")


def executable_for_everyone(scratch):
    """Runs a copy of zconv that another user can run too, whatever the build folder allows; the
    copy lives in the run's scratch folder, which goes when the run ends."""
    global ZCONV
    os.chmod(scratch, 0o755)
    folder = os.path.join(scratch, "bin")
    os.mkdir(folder)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(ZCONV))
    shutil.copy2(ZCONV, copy)
    os.chmod(copy, 0o755)
    ZCONV = copy


# --- a root of its own, as root: what a run writes at / goes with it ----------------------------

THROWAWAY_ROOT_SETUP = r"""
fail() { echo "throwaway root: $*" >&2; exit 97; }
top=$1; shift
# Nothing mounted here may reach the system's own mount table. Where / is no mount point (a
# chroot), its propagation cannot be changed: the tmpfs then goes over /proc, made private first.
if mount --make-rprivate / 2>/dev/null; then
    mount -t tmpfs -o mode=755 zconv-root "$top" || fail "no tmpfs"
else
    mount --make-private /proc 2>/dev/null && mount -t tmpfs -o mode=755 zconv-root /proc || fail "no private mount"
    top=/proc
fi
root=$top/root  # a folder, no mount point, as a chroot's root
mkdir "$root" "$root/proc" "$root/tmp" "$root/usr" "$root/etc" || fail "mkdir"
chmod 1777 "$root/tmp"
mount --rbind /usr "$root/usr" && mount --make-rslave "$root/usr" || fail "no /usr"
for name in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$name" ]; then
        ln -s "$(readlink "/$name")" "$root/$name"
    elif [ -d "/$name" ]; then
        mkdir "$root/$name" && mount --rbind "/$name" "$root/$name" && mount --make-rslave "$root/$name" || fail "/$name"
    fi
done
mount -t proc proc "$root/proc" || fail "no /proc"
printf '%s\n' "$ZCONV_ROOT_BINDS" | while IFS= read -r folder; do
    [ -n "$folder" ] || continue
    mkdir -p "$root$folder" && mount --rbind "$folder" "$root$folder" && mount --make-rslave "$root$folder" || fail "$folder"
done || exit $?
cd /
exec chroot "$root" /bin/sh -c "$ZCONV_ROOT_SCRIPT" sh "$@"
"""


def in_a_root_of_its_own(case, script, binds, args=(), env=None, preexec_fn=None):
    """Runs the sh `script` (with `args` as $1...) chrooted into a root of its own, in a mount
    namespace of its own: a tmpfs holding /usr and its links, a fresh /proc, and each folder of
    `binds` at its own path; its root is a folder in that tmpfs, not a mount point, as a chroot's
    is. What the script writes outside the folders bound goes with the namespace. Returns the
    finished process; the case is skipped where this machine allows no such root."""
    case.require_root("a mount namespace and a chroot")
    if not shutil.which("unshare") or not shutil.which("chroot"):
        case.skipTest("unshare and chroot are needed (util-linux, coreutils)")
    if MEMORY_CHECKED:
        case.skipTest("a memory checker's files are not in the root of its own")
    top = tempfile.mkdtemp(prefix="zconv-root-")
    case.addCleanup(os.rmdir, top)
    environment = dict(env or os.environ, ZCONV_ROOT_SCRIPT=script,
                       ZCONV_ROOT_BINDS="\n".join(os.fsdecode(b) for b in binds))
    proc = subprocess.run(["unshare", "-m", "--propagation", "unchanged", "sh", "-c", THROWAWAY_ROOT_SETUP, "sh", top]
                          + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=120, preexec_fn=preexec_fn)
    if proc.returncode == 97 and proc.stderr.startswith(b"throwaway root:"):
        case.skipTest(proc.stderr.decode(errors="replace").strip())
    return proc


# --- drive letters under wine: a file system of its own that zconv.exe reaches as E:, F:, ... ---

def wine_drive(case, kind, size=None, options=None, lay_out=None):
    """A file system of `kind` (FILE_SYSTEMS), made and mounted as ScratchCase.file_system makes it,
    that zconv.exe reaches under a drive letter of its own: a link in the wine prefix's dosdevices,
    removed before the file system goes, when the case ends. Returns the mount point and the
    letter with its colon ("e:")."""
    case.require_wine("a drive letter of wine's")
    case.require_root("mounting a loop device")
    # The image is mounted on Linux as for the Linux program; only zconv.exe is Windows's.
    case.require_linux = lambda why: None
    try:
        count = getattr(case, "_wine_drives", 0) + 1
        case._wine_drives = count
        mount_point = case.file_system("drive%d-%s" % (count, kind), kind, size=size, options=options,
                                       lay_out=lay_out)
    finally:
        del case.require_linux
    devices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
    for letter in "defghijklmnopqrstuvwxy":
        link = os.path.join(devices, letter + ":")
        try:
            os.symlink(mount_point, link)
        except FileExistsError:
            continue
        case.addCleanup(os.remove, link)
        return mount_point, letter + ":"
    case.fail("no drive letter is free in %s" % devices)


def on_drive(drive, name):
    """A name on a drive letter, as zconv.exe is given it."""
    return drive + "\\" + name
