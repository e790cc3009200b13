"""Large files, end to end (minutes and most of the machine's memory; not a test).

    large_files.py ZCONV FOLDER [GiB]          the 64-bit Linux build
    large_files.py --wine ZCONV.EXE FOLDER     the 32-bit Windows build, under wine
    large_files.py --wine ZCONV.EXE FOLDER [GiB]  the 64-bit Windows build, under wine64 (told by
                                               the .exe's header)

64-bit:
1. A file of GiB (5 unless given) gigabytes compresses, and its .enc expands back to the same
   bytes. Its room of 30 times the stream is more than the machine has: it is reserved lazily,
   and capped at what the machine can give.
2. A stream whose content fits 30 times its length but not the machine's memory gives
   "メモリ不足" instead of a visit from the out-of-memory killer.
32-bit: the largest input that compresses and the largest output that expands, in steps of
128 MiB, and what the next step gives. What decides is the address space, not the data, so the
inputs are sparse (zeros) and the streams hold runs; the expansion also with streams of varied data
at about 1.7:1, whose room of 30 times their length fills the address space sooner.
64-bit Windows: a file of GiB (3 unless given) gigabytes compresses and expands back to the same
bytes, with its time and peak memory; then the edges of zlib's 32-bit lengths: the largest input
whose room fits them compresses and one byte more does not, and a stream of just below 4 GiB of
content expands where one of just above does not.
"""
import hashlib
import os
import resource
import subprocess
import sys
import time
import zlib

wine = sys.argv[1:2] == ["--wine"]
args = sys.argv[2:] if wine else sys.argv[1:]
zconv, folder = args[0], args[1]


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    at = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[at + 4:at + 6], "little")


wine64 = wine and pe_machine(zconv) == 0x8664
# Debian's `wine` starts the 32-bit loader, which hands a 64-bit program to a process of its own
# started anew (about 50 ms more a run); the 64-bit loader runs it at once, as the run's own child.
DEBIAN_WINE64 = "/usr/lib/wine/wine64"
launcher = ([DEBIAN_WINE64] if wine64 and os.access(DEBIAN_WINE64, os.X_OK) else ["wine"]) if wine else []
gib = float(args[2]) if len(args) > 2 else (3 if wine64 else 5)
CHUNK = 64 << 20
OUT_OF_MEMORY = bytes.fromhex("83 81 83 82 83 8a 95 73 91 ab")


def chunk(i):
    """Varied data at about 1.7:1, the same for the same i."""
    rnd = __import__("random").Random(i)
    words = [rnd.randbytes(rnd.randint(2, 12)) for _ in range(4000)]
    out = b"".join(rnd.choices(words, k=CHUNK // 6))
    while len(out) < CHUNK:
        out += b"".join(rnd.choices(words, k=CHUNK // 60))
    return out[:CHUNK]


def peak_of_wine_process(name):
    """The highest resident peak (VmHWM) among the processes running `name` now, in KiB: under
    wine the blocks belong to a process that the one started does not wait for."""
    peak = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if name.encode() not in f.read():
                    continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
    return peak


def run(path):
    start = time.monotonic()
    proc = subprocess.Popen(launcher + [zconv, path], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    if wine:
        peak, out = 0, b""
        os.set_blocking(proc.stdout.fileno(), False)
        while proc.poll() is None:
            peak = max(peak, peak_of_wine_process(os.path.basename(zconv)))
            out += proc.stdout.read() or b""
            time.sleep(0.2)
        out += proc.stdout.read() or b""
        return out, proc.returncode, time.monotonic() - start, peak / 1024 / 1024
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    return out, os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss / 1024 / 1024


def memory_available():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024


def round_trip():
    path = os.path.join(folder, "large.bin")
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        chunks = [chunk(i) for i in range(16)]
        for i in range(int(gib * (1 << 30)) // CHUNK):
            data = chunks[i % 16]
            digest.update(data)
            f.write(data)
    del chunks
    size = os.path.getsize(path)
    out, status, seconds, rss = run(path)
    enc = os.path.join(folder, "large.enc")
    print("compress %d bytes: status %d, %.0f s, peak %.1f GiB, stream %d bytes, room on expansion %.0f GiB"
          % (size, status, seconds, rss, os.path.getsize(enc), 30 * os.path.getsize(enc) / (1 << 30)))
    os.remove(path)
    out, status, seconds, rss = run(enc)
    dec = os.path.join(folder, "large.dec")
    check = hashlib.sha256()
    with open(dec, "rb") as f:
        while block := f.read(CHUNK):
            check.update(block)
    same = check.digest() == digest.digest()
    print("expand: status %d, %.0f s, peak %.1f GiB, same bytes: %s" % (status, seconds, rss, same))
    os.remove(enc)
    os.remove(dec)
    return same


def runs_block(size, run=60):
    """Runs of `run` equal bytes, which compress at about 25:1 for 60, inside the 30x limit."""
    rnd = __import__("random").Random(run)
    return b"".join(bytes([rnd.randrange(256)]) * run for _ in range(size // run))


def repeated_stream(block, count):
    """A zlib stream of `block` `count` times. After a full flush deflate starts afresh, so one
    flushed segment serves for every repeat, and the stream is written at the disk's speed."""
    c = zlib.compressobj(6)
    head = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    segment = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    yield head
    adler = zlib.adler32(block)
    for _ in range(count - 1):
        yield segment
        adler = zlib.adler32(block, adler)
    yield b"\x03\x00" + adler.to_bytes(4, "big")  # an empty final block, then the checksum


def beyond_memory():
    """Runs of 70 equal bytes compress at about 29:1, inside the 30x limit."""
    target = memory_available() + (4 << 30)
    path = os.path.join(folder, "huge.enc")
    rnd = __import__("random").Random(70)
    block = b"".join(bytes([rnd.randrange(256)]) * 70 for _ in range(CHUNK // 70))
    with open(path, "wb") as f:
        for piece in repeated_stream(block, target // len(block) + 1):
            f.write(piece)
    size = os.path.getsize(path)
    out, status, seconds, rss = run(path)
    os.remove(path)
    ok = OUT_OF_MEMORY in out and status == 0
    print("expand a %d-byte stream of %.1f GiB content with %.1f GiB available: status %d, %.0f s, "
          "peak %.1f GiB, out of memory reported: %s"
          % (size, target / (1 << 30), memory_available() / (1 << 30), status, seconds, rss, ok))
    return ok


STEP = 128 << 20


def probe(what, make, start):
    """Grows the file `make` writes by STEP from `start` until zconv no longer converts it."""
    size, largest = start, None
    while True:
        path = make(size)
        out, status, seconds, _ = run(path)
        stem = os.path.splitext(path)[0]
        for leftover in (path, stem + ".enc", stem + ".dec"):
            if os.path.exists(leftover):
                os.remove(leftover)
        if b"->" not in out:
            line = out.split(b"\r\n")[0].decode("cp932", "replace")
            print("%s: largest %s MiB; %d MiB gives %s" % (what, largest and largest >> 20, size >> 20, line))
            return largest is not None
        print("  %d MiB converted in %.0f s" % (size >> 20, seconds))
        largest = size
        size += STEP


def sparse_input(size):
    path = os.path.join(folder, "zeros.bin")
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def stream_holding(content):
    path = os.path.join(folder, "runs.enc")
    block = runs_block(64 << 20)
    with open(path, "wb") as f:
        for piece in repeated_stream(block, content // len(block)):
            f.write(piece)
    return path


def varied_stream(content):
    """A zlib stream of `content` bytes of varied data, about 1.7:1."""
    path = os.path.join(folder, "varied.enc")
    block = chunk(0)
    with open(path, "wb") as f:
        for piece in repeated_stream(block, content // len(block)):
            f.write(piece)
    return path


def converts(path):
    size = os.path.getsize(path)
    out, status, seconds, rss = run(path)
    stem = os.path.splitext(path)[0]
    for leftover in (path, stem + ".enc", stem + ".dec"):
        if os.path.exists(leftover):
            os.remove(leftover)
    line = out.split(b"\r\n")[0].decode("cp932", "replace")
    print("  %s (%d bytes): %s, %.0f s, peak %.1f GiB" % (os.path.basename(path), size, line, seconds, rss))
    return b"->" in out


def edges_of_32_bit_lengths():
    """The largest input whose compression room (n + n/1000 + 12) fits 32 bits, and one byte more;
    a stream of just below and of just above 4 GiB of content."""
    largest = 4_290_676_607
    below, above = (4 << 30) - (64 << 20), (4 << 30) + (64 << 20)
    print("compress at zlib's 32-bit lengths:")
    results = [converts(sparse_input(largest)), not converts(sparse_input(largest + 1))]
    print("expand at zlib's 32-bit lengths:")
    results += [converts(stream_holding(below)), not converts(stream_holding(above))]
    return all(results)


resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
os.makedirs(folder, exist_ok=True)
if wine64:
    results = [round_trip(), edges_of_32_bit_lengths()]
elif wine:
    results = [probe("compress", sparse_input, 512 << 20), probe("expand", stream_holding, 1 << 30),
               probe("expand varied data", varied_stream, 512 << 20)]
else:
    results = [round_trip(), beyond_memory()]
sys.exit(0 if all(results) else 1)
