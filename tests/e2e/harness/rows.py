"""Rows of a table that both systems run: what is laid out, the arguments, the report's lines, the
plans the trace must show, and what the folder holds afterwards. A value that differs between the
systems is an On(linux=..., wine=..., windows=...): "wine" is zconv.exe taking an output wine's
own way, "windows" the way real Windows takes it (a test build told ZCONV_TEST_AS_WINDOWS=1,
under wine), which is wine's value unless the row says otherwise."""
import os
import subprocess

from .process import HOOKS_EXPECTED, WINE, Trace, has_hooks, run
from .report import console


class On:
    """A value for each way of taking an output."""

    def __init__(self, linux, wine, windows=None):
        self.values = {"linux": linux, "wine": wine, "windows": wine if windows is None else windows}


def on(value, way):
    return value.values[way] if isinstance(value, On) else value


class Mode:
    """A file's bytes and its mode (in a lay-out: set; afterwards: checked)."""

    def __init__(self, data, mode):
        self.data, self.mode = data, mode


class Link:
    """A symbolic link to `target`, as written."""

    def __init__(self, target):
        self.target = target


class Name:
    """Another name of the file laid out as `of`."""

    def __init__(self, of):
        self.of = of


FOLDER = None  # afterwards: a folder (or anything not a regular file) stands at the name


class Row:
    """One scenario. `lay_out` and `after` map names to bytes, Mode, Link, Name or FOLDER; `plans`
    are the trace's "plan ..." events in order; `flushed`, whether the run flushes an output
    before it is in place; `same_file`, for a name of the old files, whether the file there
    afterwards is the one laid out (rewritten in place) or another (renamed over); `user`, who
    runs zconv (Linux: a uid); `immutable`, folders made to take no new name (chattr +i)."""

    def __init__(self, what, lay_out, args, lines, plans, after, flushed=None, same_file=None, user=None,
                 immutable=()):
        self.what, self.lay_out, self.args, self.lines, self.plans, self.after = what, lay_out, args, lines, plans, after
        self.flushed, self.same_file, self.user, self.immutable = flushed, same_file or {}, user, immutable


def ways():
    """The ways this run takes outputs: Linux's, or wine's own and the one real Windows takes (which
    only a test build can be told to take)."""
    return ["wine", "windows"] if WINE else ["linux"]


def lay_out(folder, files):
    if not os.path.isdir(folder):
        os.makedirs(folder)
        os.chmod(folder, 0o777)  # as the scratch folder it stands in
    for name, what in files.items():
        path = os.path.join(folder, os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(what, Link):
            os.symlink(what.target, path)
        elif isinstance(what, Name):
            os.link(os.path.join(folder, os.fsencode(what.of)), path)
        elif what is FOLDER:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(what.data if isinstance(what, Mode) else what)
            if isinstance(what, Mode):
                os.chmod(path, what.mode)


def held_below(folder):
    """Every name below the folder: a regular file's bytes and mode, FOLDER for anything else."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.fsdecode(os.path.relpath(path, folder))
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[rel] = (f.read(), os.stat(path).st_mode & 0o7777)
            else:
                found[rel] = FOLDER
    return found


def check_row(case, row, way, folder):
    """Lays the row out in `folder` (made where it is not there, else empty), runs zconv there as `way` takes
    outputs, and checks the report, the plans and what the folder holds."""
    folder = os.fsencode(folder)
    lay_out(folder, on(row.lay_out, way))
    for name in on(row.immutable, way):
        path = os.path.join(folder, os.fsencode(name))
        if subprocess.run(["chattr", "+i", path], stderr=subprocess.DEVNULL).returncode:
            case.skipTest("this file system has no immutable folders")
        case.addCleanup(subprocess.run, ["chattr", "-i", path])
    same_file = on(row.same_file, way)
    inodes = {name: os.stat(os.path.join(folder, os.fsencode(name))).st_ino for name in same_file}
    traced = has_hooks() or HOOKS_EXPECTED  # a test build that notes no trace fails
    if way == "windows" and not traced:
        case.skipTest("taking an output as Windows does needs a test build")
    trace = Trace(case)
    if way == "windows":
        trace.env["ZCONV_TEST_AS_WINDOWS"] = "1"
    user = on(row.user, way)
    if user is not None:
        case.require_root("running as another user")
    out, status = run(row.args, folder, user=user, env=trace.env)
    events = trace.events()
    case.assertEqual((out, status), (console(*on(row.lines, way)), 0), events)
    if traced:
        case.assertEqual([e for e in events if e.startswith("plan ")], on(row.plans, way), events)
        flushed = on(row.flushed, way)
        if flushed is not None:
            case.assertEqual("flush" in events, flushed, events)
    # The names, then the modes where the row gives them, then every file's bytes.
    after, got = on(row.after, way), held_below(folder)
    case.assertEqual(sorted(got), sorted(after))
    case.assertEqual({name: oct(got[name][1]) for name, what in after.items() if isinstance(what, Mode)},
                     {name: oct(what.mode) for name, what in after.items() if isinstance(what, Mode)})
    case.assertEqual({name: held if held is FOLDER else held[0] for name, held in got.items()},
                     {name: what.data if isinstance(what, Mode) else what for name, what in after.items()})
    for name, same in same_file.items():
        st = os.stat(os.path.join(folder, os.fsencode(name)))
        same = on(same, way)
        case.assertEqual(st.st_ino == inodes[name], same, "%s: %s" % (name, "rewritten in place" if same else "renamed over"))
