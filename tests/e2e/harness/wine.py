"""zconv.exe under wine: Windows paths, another Windows program holding a file, and drive letters of
the test's own."""
import os
import subprocess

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
