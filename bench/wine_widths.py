"""The 32-bit and the 64-bit zconv.exe side by side under wine, in rounds (not a test).

    wine_widths.py ZCONV32.EXE ZCONV64.EXE FILE [ROUNDS]

FILE is compressed and its stream expanded by each .exe, ROUNDS times (7 unless given) in a turning
order, after a warm-up; `--version` (the start and end of the program alone) is timed the same
way. The 64-bit .exe runs twice: through `wine`, which on Debian starts the 32-bit loader, which
hands a 64-bit program to a process of its own started anew, and through Debian's 64-bit loader,
which runs it at once. Prints a Markdown table of median wall times and their ratio to the 32-bit
.exe's. Uses the WINEPREFIX it is given.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DEBIAN_WINE64 = "/usr/lib/wine/wine64"

exe32, exe64, source = (os.path.abspath(p) for p in sys.argv[1:4])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
builds = [("32-bit, wine", ["wine", exe32]), ("64-bit, wine", ["wine", exe64])]
if os.access(DEBIAN_WINE64, os.X_OK):
    builds.append(("64-bit, wine64", [DEBIAN_WINE64, exe64]))


def timed(command, cwd, remove):
    if os.path.exists(remove):
        os.remove(remove)
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   start_new_session=True)
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp(prefix="zconv-widths-")
    subprocess.run(["wineserver", "-p10"])  # up between the runs (if none is yet), gone 10 s after
    try:
        text = os.path.join(work, "f.txt")
        shutil.copy(source, text)
        subprocess.run(["wine", exe32, "f.txt"], cwd=work, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, start_new_session=True)
        stream = os.path.join(work, "f.enc")
        shutil.copy(stream, os.path.join(work, "g.enc"))
        steps = [("expand", "g.enc", os.path.join(work, "g.dec")), ("compress", "f.txt", stream),
                 ("--version", "--version", os.path.join(work, "none"))]
        times = {(step, build): [] for step, _, _ in steps for build, _ in builds}
        for round_ in range(rounds + 1):
            turned = builds[round_ % len(builds):] + builds[:round_ % len(builds)]
            for step, argument, output in steps:
                for build, command in turned:
                    took = timed(command + [argument], work, output)
                    if round_:  # the first round warms up
                        times[(step, build)].append(took)
        print("| step | build | wall s | × 32-bit |")
        print("|---|---|---:|---:|")
        for step, _, _ in steps:
            base = statistics.median(times[(step, builds[0][0])])
            for build, _ in builds:
                wall = statistics.median(times[(step, build)])
                print("| %s | %s | %.3f | %.2f |" % (step, build, wall, wall / base))
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
