"""Writes the fuzzers' seed corpora: small inputs of every kind each target should start from.

    make_seeds.py FOLDER   makes FOLDER/<target>/ for every target
"""
import os
import random
import sys
import zlib

rnd = random.Random(1950)
CONTENTS = [
    b"", b"a", b"abc", b"Hello world\n" * 20, bytes(3000), rnd.randbytes(700),
    "ファイルの内容、日本語のテキスト。".encode("cp932") * 10,
    bytes(range(256)) * 4, b"ab" * 2000,
]


def streams():
    """zlib streams of every level and strategy, and of smaller windows and memory levels."""
    for data in CONTENTS:
        for level in range(10):
            for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE,
                             zlib.Z_FIXED):
                c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
                yield c.compress(data) + c.flush()
        c = zlib.compressobj(6, zlib.DEFLATED, 9, 1)
        yield c.compress(data) + c.flush()


def damaged(stream):
    """The stream cut short, with a byte changed, and with bytes after it."""
    yield stream[:-1]
    yield stream[: max(2, len(stream) // 2)]
    yield stream[:2]
    if len(stream) > 4:
        changed = bytearray(stream)
        changed[rnd.randrange(2, len(stream))] ^= 1 << rnd.randrange(8)
        yield bytes(changed)
    yield stream + b"trailing bytes"


def expand_seeds():
    yield b"\x78\x9cHello world"
    yield zlib.compress(bytes(100000))  # more than thirty times its length
    for s in streams():
        if s[:2] == b"\x78\x9c":
            yield s
            yield from damaged(s)


def round_trip_seeds():
    yield from CONTENTS
    yield from (zlib.compress(d, 9) for d in CONTENTS)


def pathname_seeds():
    for p in ["report.txt", "C:\\work\\report.txt", "C:/work/report.txt", "D:\\backup\\archive.tar.gz",
              "C:\\work.old\\README", ".profile", "C:\\dir\\.profile", "\\notes.txt", "C:notes.txt",
              "C:\\work\\name.", "C:\\work\\", ""]:
        yield p.encode()
    for p in ["C:\\ソ", "C:\\ソ\\a.txt", "C:\\表.txt", "C:\\ファイル.txt", "C:\\ファイル\\a.txt", "C:\\ﾃｽﾄ.txt"]:
        yield p.encode("cp932")
    yield b"Caf\xe9.txt"


def command_line_seeds():
    for line in ['zconv.exe a.txt', '"C:\\Program Files\\zconv.exe" "a b.txt" c', 'zconv.exe "" ""',
                 'zconv.exe a\\"b', 'zconv.exe a\\\\"b c"', 'zconv.exe  a\t\tb ', 'zconv.exe *.txt',
                 'zconv.exe "unclosed']:
        yield line.encode()
    yield b'zconv.exe "\x83\x5c" "\x95\x5c.txt" \x83\x5c\\"q'


TARGETS = {"expand_fuzz": expand_seeds, "round_trip_fuzz": round_trip_seeds,
           "pathname_fuzz": pathname_seeds, "command_line_fuzz": command_line_seeds}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for target, seeds in TARGETS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds()):
            with open(os.path.join(folder, "seed-%04d" % i), "wb") as f:
                f.write(seed)


main()
