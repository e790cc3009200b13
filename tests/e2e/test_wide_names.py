"""On Windows the file named is the file converted, whatever characters its name has: names the
code page lacks are shown with '?', and their outputs are named from the real name."""
import os

import harness
from harness import ABC_STREAM, ScratchCase, compressed

SO, HYO = b"\x83\x5c", b"\x95\x5c"  # ソ and 表 in code page 932: their second byte is 0x5C

# the real name, the name shown, the real output name, the output name shown
CASES = [
    ("x\u00a5y.txt", b"x?y.txt", "x\u00a5y.enc", b"x?y.enc"),        # ¥, which best fit makes '\'
    ("caf\u00e9.txt", b"caf?.txt", "caf\u00e9.enc", b"caf?.enc"),
    ("\ud55c.txt", b"?.txt", "\ud55c.enc", b"?.enc"),                  # 한
    ("\U0001F600.txt", b"?.txt", "\U0001F600.enc", b"?.enc"),          # an emoji: one '?'
    ("\u30bd\u00e9\u8868.txt", SO + b"?" + HYO + b".txt", "\u30bd\u00e9\u8868.enc", SO + b"?" + HYO + b".enc"),
    ("d/\u00e9.x", b"?.x", "d/\u00e9.enc", b"?.enc"),                   # the cut lands in the real name
    ("\u00e9.d/a", b"a", "\u00e9.d/a.enc", b"a.enc"),                   # a folder's dot is no extension
]


class WideNames(ScratchCase):

    def setUp(self):
        super().setUp()
        if not harness.WINE:
            self.skipTest("zconv.exe under wine")

    def test_names_outside_the_code_page(self):
        for real, _, _, _ in CASES:
            self.put(real, b"abc")
        self.put("x/y.txt", b"a decoy that best fit would open instead")
        before = self.listing()
        self.expect_run([real for real, _, _, _ in CASES],
                        [compressed(shown, shown_output) for _, shown, _, shown_output in CASES])
        after = self.listing()
        for _, _, output, _ in CASES:
            self.assertEqual(after.pop(os.fsencode(output), None), ABC_STREAM, output)
        self.assertEqual(after, before)
