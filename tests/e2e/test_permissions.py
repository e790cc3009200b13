"""Run as an ordinary user: what a user may not read or write is reported and left as it is. (A
read-only output is a row of test_replacement.ROWS, which both systems run.)"""
import os
import stat

import harness
from harness import (ABC_STREAM, NOBODY, RW, ScratchCase, compress_failed, compressed, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


class Permissions(ScratchCase):
    """Run as an ordinary user: root may write anything."""

    def test_an_unreadable_input(self):
        self.put("secret.txt", b"abc")
        os.chmod(self.path("secret.txt"), 0o000)
        self.put("open.txt", b"abc")
        self.expect_run(["secret.txt", "open.txt"],
                        [unreadable(b"secret.txt"), compressed(b"open.txt", b"open.enc")], user=NOBODY)
        self.assertFalse(os.path.exists(self.path("secret.enc")))

    def test_a_read_only_folder(self):
        self.put("ro/a.txt", TEXT)
        self.put("ro/own.enc", TEXT)  # an input at its own output path
        os.chmod(self.path("ro"), 0o555)
        before = self.listing()
        self.expect_run(["ro/a.txt", "ro/own.enc"],
                        [compress_failed(b"a.txt", RW), compress_failed(b"own.enc", RW)], user=NOBODY)
        self.assertEqual(self.listing(), before)

    def test_the_users_own_read_only_output_is_not_replaced(self):
        # Its owner could make it writable, but a rewrite would not: it stays.
        folder = self.path("mine")
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
        self.put("mine/a.txt", TEXT)
        self.put("mine/a.enc", b"keep me")
        os.chown(self.path("mine/a.enc"), NOBODY, NOBODY)
        os.chmod(self.path("mine/a.enc"), 0o444)
        before = self.listing()
        self.expect_run(["mine/a.txt"], [compress_failed(b"a.txt", RW)], user=NOBODY)
        self.assertEqual(self.listing(), before)

    def test_an_output_owned_by_another_user_keeps_its_mode(self):
        self.put("m.txt", b"abc")
        self.put("m.enc", b"old")
        os.chmod(self.path("m.enc"), 0o666)
        self.expect_run(["m.txt"], [compressed(b"m.txt", b"m.enc")], user=NOBODY)
        self.assertEqual(self.read("m.enc"), ABC_STREAM)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("m.enc")).st_mode), 0o666)
