"""The tool's conversions end to end: each case lays out files, runs zconv once, and checks
every console byte, the exit status and every file in the folder afterwards."""
import os
import re
import subprocess
import zlib

from harness import (ABC_STREAM, EMPTY_STREAM, R3, R5, RW, ScratchCase, compress_failed, compressed,
                     expand_failed, expanded, on_disk, unreadable)

FOLDER = object()  # in a layout: make a folder here


def stream_of(data, level=6):
    return zlib.compress(data, level)


def holds_stream_of(data):
    """A check for an .enc file: one zlib stream with the default header that gives `data`."""
    def check(test, got):
        test.assertEqual(got[:2], b"\x78\x9c")
        d = zlib.decompressobj()
        test.assertEqual(d.decompress(got), data)
        test.assertTrue(d.eof)
        test.assertEqual(d.unused_data, b"")
    return check


TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 40
SJIS_SO = b"\x83\x5c"      # its second byte is a backslash
SJIS_RU = b"\x83\x8b"      # its second byte is above 0x80
KATAKANA_TO = b"\xc4"      # a single-byte katakana
LONG_NAME = b"n" * 100 + b".txt"
DEEP = b"d" * 100 + b"/" + b"e" * 100 + b"/" + b"f" * 100
DEEPEST = b"/".join([b"%02d" % i + b"p" * 198 for i in range(19)] + [b"z" * 150])
assert 3900 < len(DEEPEST) < 4000
EVERY_BYTE = bytes(b for b in range(1, 256) if b != 0x2F)

# name, layout before, arguments, console lines, files changed afterwards (None: must not exist)
CASES = [
    ("no arguments", {}, [], [], {}),
    ("a missing file among others",
     {"a.txt": b"abc", "c.txt": b""}, ["a.txt", "missing.txt", "c.txt"],
     [compressed(b"a.txt", b"a.enc"), unreadable(b"missing.txt"), compressed(b"c.txt", b"c.enc")],
     {"a.enc": ABC_STREAM, "c.enc": EMPTY_STREAM}),
    ("the first file missing",
     {"b.txt": b"abc"}, ["gone/x.txt", "b.txt"],
     [unreadable(b"x.txt"), compressed(b"b.txt", b"b.enc")], {"b.enc": ABC_STREAM}),
    ("a folder is unreadable", {"sub": FOLDER}, ["sub"], [unreadable(b"sub")], {}),
    ("an empty name is unreadable", {}, [""], [unreadable(b"")], {}),
    ("the signature without a stream is never compressed",
     {"hello.bin": b"\x78\x9cHello world"}, ["hello.bin"],
     [expand_failed(b"hello.bin", R3)], {"hello.dec": None, "hello.enc": None}),
    ("a stream over thirty times its length",
     {"zeros.enc": stream_of(bytes(100000))}, ["zeros.enc"],
     [expand_failed(b"zeros.enc", R5)], {"zeros.dec": None}),
    ("a stream cut short",
     {"cut.enc": stream_of(TEXT)[:-1]}, ["cut.enc"], [expand_failed(b"cut.enc", R3)], {"cut.dec": None}),
    ("an empty stream gives an empty file",
     {"e.enc": EMPTY_STREAM}, ["e.enc"], [expanded(b"e.enc", b"e.dec")], {"e.dec": b""}),
    ("one byte, the signature's first, is an ordinary file",
     {"x": b"x"}, ["x"], [compressed(b"x", b"x.enc")], {"x.enc": holds_stream_of(b"x")}),
    ("an empty file gives the empty stream",
     {"empty": b""}, ["empty"], [compressed(b"empty", b"empty.enc")], {"empty.enc": EMPTY_STREAM}),
    ("the three bytes abc, both ways",
     {"abc.txt": b"abc", "abc.bin": ABC_STREAM}, ["abc.txt", "abc.bin"],
     [compressed(b"abc.txt", b"abc.enc"), expanded(b"abc.bin", b"abc.dec")],
     {"abc.enc": ABC_STREAM, "abc.dec": b"abc"}),
    ("bytes after the stream are ignored",
     {"t.enc": ABC_STREAM + b"trailing"}, ["t.enc"], [expanded(b"t.enc", b"t.dec")], {"t.dec": b"abc"}),
    ("an existing output is replaced",
     {"r.txt": TEXT, "r.enc": b"old output", "s.enc": ABC_STREAM, "s.dec": b"old" * 1000},
     ["r.txt", "s.enc"], [compressed(b"r.txt", b"r.enc"), expanded(b"s.enc", b"s.dec")],
     {"r.enc": holds_stream_of(TEXT), "s.dec": b"abc"}),
    ("inputs at their own output paths",
     {"plain.enc": TEXT, "packed.dec": stream_of(TEXT)}, ["plain.enc", "packed.dec"],
     [compressed(b"plain.enc", b"plain.enc"), expanded(b"packed.dec", b"packed.dec")],
     {"plain.enc": holds_stream_of(TEXT), "packed.dec": TEXT}),
    ("the same path twice",
     {"twice.txt": TEXT}, ["twice.txt", "twice.txt"],
     [compressed(b"twice.txt", b"twice.enc")] * 2, {"twice.enc": holds_stream_of(TEXT)}),
    ("an output that is fed back is expanded, not compressed again",
     {"round.enc": stream_of(TEXT)}, ["round.enc"], [expanded(b"round.enc", b"round.dec")],
     {"round.dec": TEXT}),
    ("streams of other levels are compressed again",
     {"l9.z": stream_of(TEXT, 9), "l1.z": stream_of(TEXT, 1)}, ["l9.z", "l1.z"],
     [compressed(b"l9.z", b"l9.enc"), compressed(b"l1.z", b"l1.enc")],
     {"l9.enc": holds_stream_of(stream_of(TEXT, 9)), "l1.enc": holds_stream_of(stream_of(TEXT, 1))}),
    ("outputs stay in a dotted folder, beside files that look like theirs",
     {"proj.v2/README": TEXT, "proj.v2/LICENSE": b"abc", "proj.v2/.profile": b"abc",
      "proj.enc": b"the user's own", "proj.v2/.enc": b"another file"},
     ["proj.v2/README", "proj.v2/LICENSE", "proj.v2/.profile"],
     [compressed(b"README", b"README.enc"), compressed(b"LICENSE", b"LICENSE.enc"),
      compressed(b".profile", b".profile.enc")],
     {"proj.v2/README.enc": holds_stream_of(TEXT), "proj.v2/LICENSE.enc": ABC_STREAM,
      "proj.v2/.profile.enc": ABC_STREAM}),
    ("two extensions keep the first",
     {"archive.tar.gz": b"abc"}, ["archive.tar.gz"], [compressed(b"archive.tar.gz", b"archive.tar.enc")],
     {"archive.tar.enc": ABC_STREAM}),
    ("a leading dot is never an extension",
     {".profile": b"abc", "sub/.hidden": b"abc", "sub/.x.txt": b"abc"}, [".profile", "sub/.hidden", "sub/.x.txt"],
     [compressed(b".profile", b".profile.enc"), compressed(b".hidden", b".hidden.enc"),
      compressed(b".x.txt", b".x.enc")],
     {".profile.enc": ABC_STREAM, "sub/.hidden.enc": ABC_STREAM, "sub/.x.enc": ABC_STREAM}),
    ("double-byte and katakana names",
     {SJIS_SO + b".txt": b"abc", SJIS_RU + b".txt": b"abc", KATAKANA_TO + b".txt": b"abc"},
     [SJIS_SO + b".txt", SJIS_RU + b".txt", KATAKANA_TO + b".txt"],
     [compressed(SJIS_SO + b".txt", SJIS_SO + b".enc"),
      compressed(SJIS_RU + b".txt", SJIS_RU + b".txt.enc"),
      compressed(KATAKANA_TO + b".txt", KATAKANA_TO + b".txt.enc")],
     {SJIS_SO + b".enc": ABC_STREAM, SJIS_RU + b".txt.enc": ABC_STREAM,
      KATAKANA_TO + b".txt.enc": ABC_STREAM}),
    ("a backslash in a name separates what is shown",
     {b"a\\b.txt": b"abc"}, [b"a\\b.txt"], [compressed(b"b.txt", b"b.enc")], {b"a\\b.enc": ABC_STREAM}),
    ("a long name is shown whole",
     {LONG_NAME: b"abc"}, [LONG_NAME], [compressed(LONG_NAME, b"n" * 100 + b".enc")],
     {b"n" * 100 + b".enc": ABC_STREAM}),
    ("an output path over 259 bytes",
     {DEEP + b".txt": b"abc", DEEP + b".enc": b"old"}, [DEEP + b".txt", DEEP + b".enc"],
     [compressed(b"f" * 100 + b".txt", b"f" * 100 + b".enc"),
      expanded(b"f" * 100 + b".enc", b"f" * 100 + b".dec")],
     {DEEP + b".enc": ABC_STREAM, DEEP + b".dec": b"abc"}),
    ("names of 255 bytes, and an output name longer than the system allows",
     {b"x" * 255: b"abc", b"y" * 251 + b".txt": b"abc"}, [b"x" * 255, b"y" * 251 + b".txt"],
     [compress_failed(b"x" * 255, RW), compressed(b"y" * 251 + b".txt", b"y" * 251 + b".enc")],
     {b"y" * 251 + b".enc": ABC_STREAM}),
    ("a path of 4,000 bytes",
     {DEEPEST + b".txt": b"abc"}, [DEEPEST + b".txt"], [compressed(b"z" * 150 + b".txt", b"z" * 150 + b".enc")],
     {DEEPEST + b".enc": ABC_STREAM}),
    ("a name of every byte but the slash",
     {EVERY_BYTE: b"abc"}, [EVERY_BYTE],
     # 0x5C after 0x5B separates what is shown, so the dot (0x2E, further left) is no extension,
     # and the whole 254-byte name with .enc is longer than a name may be.
     [compress_failed(EVERY_BYTE[EVERY_BYTE.index(b"\\") + 1:], RW)], {}),
    ("a folder at the output path",
     {"busy.txt": b"abc", "busy.enc": FOLDER, "next.txt": b"abc"}, ["busy.txt", "next.txt"],
     [compress_failed(b"busy.txt", RW), compressed(b"next.txt", b"next.enc")], {"next.enc": ABC_STREAM}),
]


# Cases that rest on Linux names: a backslash is a separator on Windows, and names there are
# characters of a code page, not any bytes.
LINUX_ONLY = {"a backslash in a name separates what is shown",
              "names of 255 bytes, and an output name longer than the system allows",
              "a name of every byte but the slash"}


def one_byte_names():
    """n<b>.txt for every byte b but NUL and the slash, with the lines and outputs the rules give:
    a byte of 0x81 or above hides the dot after it, and a backslash after 'n' separates, so that
    the dot then begins the last component and is no extension."""
    names, lines, outputs = [], [], []
    for b in range(1, 256):
        if b == 0x2F:
            continue
        name = b"n" + bytes([b]) + b".txt"
        output = name[:2] + b".enc" if b < 0x81 and b != 0x5C else name + b".enc"
        shown = name[2:] if b == 0x5C else name
        shown_output = output[2:] if b == 0x5C else output
        names.append(name)
        lines.append(compressed(shown, shown_output))
        outputs.append(output)
    return names, lines, outputs


class Conversions(ScratchCase):

    def lay_out(self, layout):
        for name, content in layout.items():
            if content is FOLDER:
                os.makedirs(self.path(name), exist_ok=True)
            else:
                self.put(name, content)

    def expect_files(self, before, changes):
        after = self.listing()
        for name, want in changes.items():
            key = on_disk(name)
            got = after.pop(key, None)
            before.pop(key, None)
            if want is None:
                self.assertIsNone(got, "%r must not exist" % key)
            elif callable(want):
                self.assertIsNotNone(got, "%r is missing" % key)
                want(self, got)
            else:
                self.assertEqual(got, want, key)
        # Everything else is as it was, and nothing was left behind.
        self.assertEqual(after, before)

    def check_case(self, name, layout, args, lines, changes):
        if name in LINUX_ONLY:
            self.require_linux(name)
        self.lay_out(layout)
        before = self.listing()
        self.expect_run(args, lines)
        self.expect_files(before, changes)


    def test_a_folder_as_deep_as_paths_allow(self):
        # The output's path fits the system's limit, the temporary's name beside it would not.
        self.require_linux("a 4,080-byte folder")
        folder = b"/".join([b"%02d" % i + b"q" * 198 for i in range(20)] + [b"r" * 60])
        self.assertEqual(len(folder), 4080)
        os.chdir(self.dir)  # the test's own paths are relative: from / they would be too long
        self.addCleanup(os.chdir, "/")
        os.makedirs(folder)
        for name, data in ((b"/a.txt", b"abc"), (b"/b.txt", b"abc"), (b"/b.enc", b"old")):
            with open(folder + name, "wb") as f:
                f.write(data)
        self.expect_run([folder + b"/a.txt", folder + b"/b.txt"],
                        [compressed(b"a.txt", b"a.enc"), compressed(b"b.txt", b"b.enc")])
        self.assertEqual(sorted(os.listdir(folder)), [b"a.enc", b"a.txt", b"b.enc", b"b.txt"])
        for name in (b"/a.enc", b"/b.enc"):
            with open(folder + name, "rb") as f:
                self.assertEqual(f.read(), ABC_STREAM)
        os.chdir("/")
        subprocess.run(["rm", "-rf", self.dir], check=True)  # rmtree cannot reach that deep

    def test_a_name_with_each_byte(self):
        self.require_linux("names in any bytes")
        names, lines, outputs = one_byte_names()
        for name in names:
            self.put(name, b"abc")
        before = self.listing()
        self.expect_run(names, lines)
        after = self.listing()
        for output in outputs:
            self.assertEqual(after.pop(output, None), ABC_STREAM, output)
        self.assertEqual(after, before)


def _add_case(name, *case):
    method = lambda self: self.check_case(name, *case)  # noqa: E731
    setattr(Conversions, "test_" + re.sub(r"\W+", "_", name), method)


for _case in CASES:
    _add_case(*_case)
