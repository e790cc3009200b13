"""Runs every end-to-end test against the zconv named on the command line.

    run_tests.py PATH/zconv            the Linux program
    run_tests.py --wine PATH/zconv.exe the Windows program under wine, ANSI code page 932
    run_tests.py ... NAME...           only the tests named, as test_memory.Memory or
                                       test_stops.StopsOnLinux.test_each_signal_at_each_point
    run_tests.py --wine-up DIR         boots a wine prefix in DIR for several runs to share (with
                                       ZCONV_WINE_RUN=DIR), since booting one takes a quarter minute
    run_tests.py --wine-down DIR       ends that prefix's server and removes DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
# No .NET or HTML engine to install, no debugger to start, and no Wayland driver, which wine 10
# loads and which complains on standard error when there is no display.
WINE_DLL_OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winewayland.drv=d"
sys.path.insert(0, here)

args = sys.argv[1:]
shared_prefix = os.environ.get("ZCONV_WINE_RUN")
wine = args[:1] == ["--wine"]
if wine:
    args = args[1:]
if not args:
    sys.exit(__doc__)
os.environ["ZCONV"] = os.path.abspath(args[0])
only = args[1:]
os.environ["ZCONV_WINE"] = "1" if wine else "0"
if not wine:
    # The locale of nearly every Linux terminal today, in which a pipe or a file must still get
    # the CP932 report; tests of other locales set their own.
    for variable in [v for v in os.environ if v.startswith("LC_")]:
        del os.environ[variable]
    os.environ["LANG"] = "C.UTF-8"


def default_signals():
    """The program under test starts as a user's shell would start it, with every signal at its
    default action, however this runner was started (nohup and background jobs ignore some)."""
    for number in range(1, signal.NSIG):
        try:
            if signal.getsignal(number) == signal.SIG_IGN and number != signal.SIGPIPE:
                signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass


def use_wine(folder):
    """The environment of the prefix in folder, with a Japanese locale so that GetACP() is 932.

    wine 10 aborts in wineboot when TMPDIR is set and /run/user/UID is missing, so none is set;
    with no display, its Wayland driver would complain on standard error, so it is not loaded."""
    os.environ.update({
        "WINEPREFIX": os.path.join(folder, "prefix"), "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": WINE_DLL_OVERRIDES, "LOCPATH": os.path.join(folder, "locale"),
        "LC_ALL": "ja_JP.UTF-8",
    })
    os.environ.pop("TMPDIR", None)


def start_wine(folder):
    use_wine(folder)
    os.makedirs(os.environ["LOCPATH"])
    for name in ("ja_JP", "en_US"):  # code pages 932 and 1252
        subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(os.environ["LOCPATH"], name + ".UTF-8")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A server that stays until it is told to end: one that ends between two tests' programs can
    # take a starting one with it ("wine client error: recvmsg").
    # Nothing of it may hold this program's output open: ctest waits for that to close.
    os.makedirs(os.environ["WINEPREFIX"])
    subprocess.run(["wineserver", "-p"], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["wineboot", "-i"], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def end_wine(folder):
    use_wine(folder)
    if os.path.isdir(os.environ["WINEPREFIX"]):
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
    shutil.rmtree(folder, ignore_errors=True)


if args[:1] in (["--wine-up"], ["--wine-down"]) and len(args) == 2:
    folder = os.path.abspath(args[1])
    end_wine(folder)  # what an earlier run that was cut short left
    if args[0] == "--wine-up":
        start_wine(folder)
    sys.exit(0)


def main():
    default_signals()
    scratch = tempfile.mkdtemp(prefix="zconv-run-")
    own_prefix = wine and not shared_prefix
    try:
        if own_prefix:
            start_wine(os.path.join(scratch, "wine"))
        elif wine:
            use_wine(shared_prefix)
        import harness
        harness.executable_for_everyone(scratch)
        loader = unittest.defaultTestLoader
        suite = loader.loadTestsFromNames(only) if only else loader.discover(here, pattern="test_*.py")
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if own_prefix:
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)
    # A test whose subtests fail is counted once, as failed; one that skips only some of its
    # subtests is not counted as skipped.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    skipped = len({test.id() for test, _ in result.skipped if not hasattr(test, "test_case")})
    print("%d passed, %d failed, %d skipped" % (result.testsRun - failed - skipped, failed, skipped))
    return 0 if result.wasSuccessful() else 1


sys.exit(main())
