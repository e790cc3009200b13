"""Makes the benchmark's corpora from files any Debian machine has; nothing is downloaded.

    make_corpora.py FOLDER    writes mixed.bin, text.txt, log.txt and small/ into FOLDER
"""
import os
import random
import sys

MiB = 1 << 20


def files_under(roots, keep):
    for root in roots:
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path) or not keep(path):
                    continue
                yield path


def concatenate(out, roots, size, keep=lambda p: True):
    written = 0
    with open(out, "wb") as f:
        for path in files_under(roots, keep):
            try:
                data = open(path, "rb").read(size - written)
            except OSError:
                continue
            f.write(data)
            written += len(data)
            if written >= size:
                return
    if written < size:
        sys.exit("only %d bytes found for %s" % (written, out))


def is_text(path):
    if path.endswith((".gz", ".xz", ".bz2", ".zst", ".png", ".jpg", ".svg", ".mo")):
        return False
    with open(path, "rb") as f:
        head = f.read(4096)
    return b"\0" not in head


def log_lines(size, rnd):
    levels = ["INFO"] * 8 + ["WARN", "ERROR", "DEBUG"]
    services = ["auth", "billing", "search", "gateway", "cache", "mailer"]
    words = ("request completed user session token timeout retry connection pool query rows "
             "cache miss hit upstream latency payload accepted rejected queued").split()
    out, t, n = [], 1_700_000_000.0, 0
    while n < size:
        t += rnd.expovariate(50)
        line = "%s.%03d %-5s [%s] id=%06d %s status=%d ms=%d\n" % (
            __import__("time").strftime("%Y-%m-%dT%H:%M:%S", __import__("time").gmtime(t)),
            int(t * 1000) % 1000, rnd.choice(levels), rnd.choice(services), len(out),
            " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 9))),
            rnd.choice([200, 200, 200, 201, 204, 304, 400, 404, 500]), rnd.randint(1, 2500))
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def small_files(folder, count, rnd):
    os.makedirs(folder, exist_ok=True)
    picked = [p for p in files_under(["/usr/share", "/usr/include", "/usr/lib"],
                                      lambda p: 1024 <= os.path.getsize(p) <= 64 * 1024)]
    rnd.shuffle(picked)
    for i, path in enumerate(picked[:count]):
        with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
            f.write(open(path, "rb").read())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rnd = random.Random(2026)
    concatenate(os.path.join(out, "mixed.bin"), ["/usr/lib", "/usr/share"], 256 * MiB)
    concatenate(os.path.join(out, "text.txt"), ["/usr/share/doc", "/usr/include", "/usr/share/man"],
                64 * MiB, is_text)
    with open(os.path.join(out, "log.txt"), "wb") as f:
        f.write(log_lines(64 * MiB, rnd))
    small_files(os.path.join(out, "small"), 1000, rnd)


main()
