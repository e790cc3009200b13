"""Runs the built zconv in scratch folders and spells out the console bytes it must write.

Each concern in a module of its own: process (zconv started as it is, as another user, with
limits; the test build's trace), report (the console's CP932 bytes and the lines built of them;
streams every test relies on), scratch (ScratchCase, a test with a folder and the disks it
needs), disks (filling a disk; how each file system is made and mounted), terminal (a tmux screen
and a pseudo-terminal), wine (Windows paths, holders, drive letters), root (a root of its own);
rows (a table of scenarios both systems run, imported from harness.rows where a table is written).
Everything a test uses is here by its own name: `import harness` and `from harness import X`."""
from . import process
from .disks import (FILE_SYSTEMS, fill_up, free_bytes, leave_free, memory_available, renames_over,
                    sync_file_system)
from .process import (HOOKS_EXPECTED, KEEP_SCRATCH, MEMORY_CHECKED, NOBODY, RUNNER, WINE, WINE64, Trace, as_bytes,
                      as_root, as_user, command, executable_for_everyone, finished, has_hooks, on_disk, run, start)
from .report import (ABC_STREAM, CD, CH, ED, EH, EMPTY_STREAM, PROMPT, R3, R4, R5, RW, RX, U, compress_failed,
                     compressed, console, expand_failed, expanded, fill, noise, stream_of_runs, unreadable)
from .root import in_a_root_of_its_own
from .scratch import ScratchCase, is_temporary
from .terminal import ESCAPE_SEQUENCE, Screen, Terminal, prompt_shown, visible
from .wine import held_bytes, hold, on_drive, windows_path, wine_drive


def __getattr__(name):
    # The program's path is read where it is kept, since executable_for_everyone changes it once
    # the run has begun.
    if name == "ZCONV":
        return process.ZCONV
    raise AttributeError("module 'harness' has no attribute %r" % name)
