"""Runs every end-to-end test against the zconv named on the command line."""
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

if len(sys.argv) != 2:
    sys.exit("usage: run_tests.py PATH-TO-ZCONV")
os.environ["ZCONV"] = os.path.abspath(sys.argv[1])

import harness  # noqa: E402  (reads ZCONV)

bin_folder = harness.executable_for_everyone()
suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py")
result = unittest.TextTestRunner(verbosity=2).run(suite)
import shutil  # noqa: E402
shutil.rmtree(bin_folder, ignore_errors=True)
print("%d passed, %d failed, %d skipped" % (
    result.testsRun - len(result.failures) - len(result.errors) - len(result.skipped),
    len(result.failures) + len(result.errors), len(result.skipped)))
sys.exit(0 if result.wasSuccessful() else 1)
