"""The zconv under test and how it is started: as it is, as another user, with limits, detached from
any terminal; whether it is a test build, and the trace such a build notes of a run."""
import os
import resource
import shlex
import shutil
import subprocess
import tempfile
import time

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


def finished(proc, seconds=5):
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


NOBODY = 65534


def as_root():
    return os.geteuid() == 0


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
