"""What only the Windows program meets: 32-bit memory, 32-bit lengths. (A read-only output, which wine
shows as read-only even to root, is a row of test_replacement.ROWS.)"""
import os
import zlib

import harness
from harness import (R4, ScratchCase, compress_failed, compressed, expand_failed, expanded)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


class WindowsFiles(ScratchCase):
    """What only the Windows program meets: 32-bit memory, 32-bit lengths."""

    def setUp(self):
        super().setUp()
        if not harness.WINE:
            self.skipTest("zconv.exe under wine")

    def test_lengths_past_what_32_bits_hold_are_not_wrapped(self):
        # 3 GiB fits no 32-bit process, 5 GiB no 32-bit count; neither may pass for a small file.
        # The 64-bit build holds 3 GiB, but zlib's lengths there are 32 bits too: just past 4 GiB
        # neither direction can go.
        first = ("four.bin", (4 << 30) + 1, b"") if harness.WINE64 else ("three.bin", 3 << 30, b"")
        for name, size, head in (first, ("five.enc", 5 << 30, b"\x78\x9c")):
            with open(self.path(name), "wb") as f:
                f.write(head)
                f.truncate(size)
        before = self.listing()
        self.expect_run([first[0], "five.enc"],
                        [compress_failed(first[0].encode(), R4), expand_failed(b"five.enc", R4)])
        self.assertEqual(self.listing(), before)

    def test_an_incompressible_file_larger_than_the_largest_free_region_compresses(self):
        # Its room (500.5 MB) is more than the largest free stretch of address space wine reports
        # (about 444 MB) but the heap still gives it whole, and the stream needs nearly all of it.
        data = os.urandom(500 * 1000 * 1000)
        self.put("r500.bin", data)
        self.expect_run(["r500.bin"], [compressed(b"r500.bin", b"r500.enc")])
        with open(self.path("r500.enc"), "rb") as f:
            head = f.read(2)
        self.assertEqual(head, b"\x78\x9c")
        self.assertGreater(os.path.getsize(self.path("r500.enc")), len(data))

    def test_a_stream_whose_room_passes_32_bits_expands(self):
        # 30 times its length passes what the library's 32-bit count can say; it holds little
        # more than its own length, in stored blocks, and fits the room that can be had.
        content = 143_200_000
        piece = 65535
        blocks = []
        for at in range(0, content, piece):
            n = min(piece, content - at)
            final = 1 if at + n == content else 0
            blocks.append(bytes([final]) + n.to_bytes(2, "little") + (n ^ 0xFFFF).to_bytes(2, "little"))
        zeros = bytes(piece)
        with open(self.path("wide.enc"), "wb") as f:
            f.write(b"\x78\x9c")
            for i, header in enumerate(blocks):
                f.write(header + zeros[:min(piece, content - i * piece)])
            f.write(zlib.adler32(bytes(content)).to_bytes(4, "big"))
        self.assertGreater(os.path.getsize(self.path("wide.enc")), 143_165_577)
        self.expect_run(["wide.enc"], [expanded(b"wide.enc", b"wide.dec")])
        self.assertEqual(os.path.getsize(self.path("wide.dec")), content)
        with open(self.path("wide.dec"), "rb") as f:
            self.assertEqual(f.read(1 << 20), bytes(1 << 20))
