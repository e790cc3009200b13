"""The two options, --help and --version: alone, where nothing has that name, each answers and ends
at once; anything else on the command line is a file's name."""
import os
import re

import harness
from harness import ABC_STREAM, ScratchCase, Screen, compressed, unreadable


def project_version():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(zconv VERSION ([0-9.]+)", f.read()).group(1).encode()


class Options(ScratchCase):
    """--help and --version alone, where no file has that name, answer and end at once; anything
    else on the command line is a file's name."""

    def test_each_answers_and_ends_without_a_key_wait(self):
        end = b"\r\n" if harness.WINE else b"\n"
        for option, answer in (("--version", b"zconv " + project_version() + end), ("--help", b"Usage: zconv [FILE]...")):
            with self.subTest(option):
                out, status = self.zconv(option)
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(answer), out)
                if option == "--help":  # as GNU's usage does: what the exit status says
                    self.assertIn(b"Exit status: 0", out)
                self.assertNotIn(b"\r\n" if not harness.WINE else b"\n\n", out)
                screen = Screen(self, [option], self.dir, os.environ)
                self.assertTrue(screen.ended(), "no key wait: " + repr(screen.lines()))
        self.assertEqual(self.listing(), {})

    def test_a_file_of_that_name_is_converted(self):
        for option in ("--help", "--version"):
            with self.subTest(option):
                self.put(option, b"abc")
                self.expect_run([option], [compressed(option.encode(), option.encode() + b".enc")])
                self.assertEqual(self.read(option + ".enc"), ABC_STREAM)

    def test_with_other_arguments_they_are_names(self):
        self.expect_run(["--version", "--help"], [unreadable(b"--version"), unreadable(b"--help")])

    # --help or --version alone is answered only where nothing has that name: a dangling symbolic
    # link of that name is something, and is converted (here: cannot be read) as a file.
    def test_a_dangling_link_named_like_an_option_is_a_file(self):
        self.require_linux("a symbolic link")
        for option in ("--help", "--version"):
            with self.subTest(option):
                os.symlink("nowhere", self.path(option))
                self.expect_run([option], [unreadable(option.encode())])
                self.assertEqual(sorted(os.listdir(self.dir)), [option], "no output, the link left alone")
                os.unlink(self.path(option))
