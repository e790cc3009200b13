"""What zconv writes on its console, spelled out as CP932 bytes, and the streams every test can rely on.

The expected messages are written here from their CP932 bytes, independently of the program's
own table, so that a changed byte in either shows up."""
import random
import zlib

# The console lines as CP932 bytes; %s stands for a name.
U = bytes.fromhex("5b 93 c7 8d 9e 95 73 89 c2 5d 20 22 25 73 22 0a")
EH = bytes.fromhex("5b 93 57 8a 4a 8e b8 94 73 5d 20 22 25 73 22 3a 20")
CH = bytes.fromhex("5b 88 b3 8f 6b 8e b8 94 73 5d 20 22 25 73 22 3a 20")
R5 = bytes.fromhex("8f 91 8d 9e 83 6f 83 62 83 74 83 40 95 73 91 ab 0a")
R4 = bytes.fromhex("83 81 83 82 83 8a 95 73 91 ab 0a")
R3 = bytes.fromhex("95 73 90 b3 82 c8 83 66 81 5b 83 5e 0a")
RX = bytes.fromhex("8c b4 88 f6 95 73 96 be 0a")
RW = bytes.fromhex("8f 91 8d 9e 95 73 89 c2 0a")
ED = bytes.fromhex("5b 93 57 8a 4a 8a ae 97 b9 5d 20 25 73 20 2d 3e 20 25 73 0a")
CD = bytes.fromhex("5b 88 b3 8f 6b 8a ae 97 b9 5d 20 25 73 20 2d 3e 20 25 73 0a")
PROMPT = b"Press any key to exit...\n"

# Streams every test can rely on.
EMPTY_STREAM = bytes.fromhex("789c030000000001")
ABC_STREAM = bytes.fromhex("789c4b4c4a0600024d0127")


def noise(n, seed=1):
    return random.Random(seed).randbytes(n)


def stream_of_runs(content):
    """A stream of about content / 25 bytes that holds `content` bytes (or a little more) of 60-byte
    runs, inside the 30x limit, made in a moment. After a full flush deflate starts afresh, so one
    flushed segment serves every repeat."""
    rnd = random.Random(60)
    block = b"".join(bytes([rnd.randrange(256)]) * 60 for _ in range((4 << 20) // 60))
    c = zlib.compressobj(6)
    head = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    segment = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    count = content // len(block) + 1
    adler = zlib.adler32(block)
    for _ in range(count - 1):
        adler = zlib.adler32(block, adler)
    return head + segment * (count - 1) + b"\x03\x00" + adler.to_bytes(4, "big")


def fill(pattern, *names):
    out = pattern
    for name in names:
        out = out.replace(b"%s", name, 1)
    return out


def unreadable(name):
    return fill(U, name)


def compressed(name, output):
    return fill(CD, name, output)


def expanded(name, output):
    return fill(ED, name, output)


def compress_failed(name, reason):
    return fill(CH, name) + reason


def expand_failed(name, reason):
    return fill(EH, name) + reason


def console(*lines):
    """What the whole run writes: the lines, then the prompt, each LF as CR LF."""
    return b"".join(lines + (PROMPT,)).replace(b"\n", b"\r\n")
