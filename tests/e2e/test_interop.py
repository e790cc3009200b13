"""Other zlib programs read what zconv writes, and zconv reads what they write."""
import random
import shutil
import subprocess
import zlib

from harness import ScratchCase, compressed, expanded


def contents():
    rnd = random.Random(5)
    return {
        "text.txt": b"".join(b"line %d of a log, status=%s\n" % (i, rnd.choice([b"ok", b"fail"]))
                             for i in range(20000)),
        "noise.bin": rnd.randbytes(200000),
        "one.bin": b"\x00",
    }


class Interop(ScratchCase):

    def test_other_decoders_read_every_enc(self):
        files = contents()
        for name, data in files.items():
            self.put(name, data)
        self.expect_run(list(files), [compressed(n.encode(), n.rsplit(".", 1)[0].encode() + b".enc")
                                      for n in files])
        pigz = shutil.which("pigz")
        for name, data in files.items():
            enc = self.read(name.rsplit(".", 1)[0] + ".enc")
            self.assertEqual(zlib.decompress(enc), data, name)
            if pigz:
                out = subprocess.run([pigz, "-dz", "-c"], input=enc, stdout=subprocess.PIPE, check=True)
                self.assertEqual(out.stdout, data, name)
        if not pigz:
            self.skipTest("pigz is not installed; only python's zlib was checked")

    def test_streams_of_other_writers(self):
        data = contents()["text.txt"]
        self.put("py.z", zlib.compress(data, 6))
        pigz = shutil.which("pigz")
        if not pigz:
            self.expect_run(["py.z"], [expanded(b"py.z", b"py.dec")])
            self.assertEqual(self.read("py.dec"), data)
            self.skipTest("pigz is not installed; only python's zlib was checked")
        # pigz marks its level-6 streams 78 5E, which zconv takes for an ordinary file.
        pigz_stream = subprocess.run([pigz, "-z", "-6", "-c"], input=data, stdout=subprocess.PIPE,
                                     check=True).stdout
        self.assertEqual(pigz_stream[:2], b"\x78\x5e")
        self.put("pigz.zz", pigz_stream)
        self.expect_run(["py.z", "pigz.zz"],
                        [expanded(b"py.z", b"py.dec"), compressed(b"pigz.zz", b"pigz.enc")])
        self.assertEqual(self.read("py.dec"), data)
        self.assertEqual(zlib.decompress(self.read("pigz.enc")), pigz_stream)
