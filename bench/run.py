"""Times zconv against the zlib limit and its peers on the corpora, and prints a Markdown table.

    run.py CORPORA ZCONV LIMIT [RUNS]

Every command runs RUNS times (5 unless given) after a warm-up, through hyperfine (wall time is
the median, CPU times the mean); peak memory
comes from one more run under /usr/bin/time. Each tool's time is also given as a ratio to the
limit's, measured in the same run, since the machines are noisy.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

corpora, zconv, limit = (os.path.abspath(a) for a in sys.argv[1:4])
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
cores = os.cpu_count()


def q(path):
    return shlex.quote(path)


def quiet(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)


def tools(work, name):
    """(tool, compress command, expand command, compressed output) for one corpus file."""
    src = os.path.join(work, name)
    stem = os.path.splitext(src)[0]
    enc = stem + ".enc"  # zconv's stream, which every zlib expander reads
    py = "import zlib,sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(%s)"
    return [
        ("zconv", "setsid -w %s %s" % (q(zconv), q(src)), "setsid -w %s %s" % (q(zconv), q(enc)), enc),
        ("limit", "%s c %s" % (q(limit), q(src)), "%s d %s" % (q(limit), q(enc)), src + ".lz"),
        ("pigz -p 1", "pigz -z -6 -p 1 -c %s > %s.zz" % (q(src), q(src)),
         "pigz -dz -p 1 -c %s > %s.out" % (q(enc), q(src)), src + ".zz"),
        ("pigz -p %d" % cores, "pigz -z -6 -c %s > %s.zz" % (q(src), q(src)),
         "pigz -dz -c %s > %s.out" % (q(enc), q(src)), src + ".zz"),
        ("zlib-flate", "zlib-flate -compress=6 < %s > %s.zf" % (q(src), q(src)),
         "zlib-flate -uncompress < %s > %s.out" % (q(enc), q(src)), src + ".zf"),
        ("python3 zlib", "python3 -c %s %s %s.py" % (q(py % "zlib.compress(d,6)"), q(src), q(src)),
         "python3 -c %s %s %s.out" % (q(py % "zlib.decompress(d)"), q(enc), q(src)), src + ".py"),
        ("gzip", "gzip -6 -c %s > %s.gz" % (q(src), q(src)), "gzip -d -c %s.gz > %s.out" % (q(src), q(src)),
         src + ".gz"),
    ]


def small_tools(work):
    files = os.path.join(work, "small", "*.bin")
    encs = os.path.join(work, "small", "*.enc")
    zzs = os.path.join(work, "small", "pigz", "*.zz")
    return [
        ("zconv", "setsid -w %s %s" % (q(zconv), files), "setsid -w %s %s" % (q(zconv), encs)),
        ("limit", "%s c %s" % (q(limit), files), "%s d %s" % (q(limit), encs)),
        # pigz takes only its own suffixes: it expands copies of the streams named NAME.zz to NAME
        ("pigz -p 1", "pigz -z -6 -p 1 -k -f %s" % files, "pigz -dz -p 1 -k -f %s" % zzs),
    ]


def copy_streams_for_pigz(work):
    folder = os.path.join(work, "small")
    os.mkdir(os.path.join(folder, "pigz"))
    for name in os.listdir(folder):
        if name.endswith(".enc"):
            shutil.copy(os.path.join(folder, name), os.path.join(folder, "pigz", name[:-4] + ".zz"))


def hyperfine(command):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "--warmup", "1", "--runs", str(runs), "--export-json", out.name,
                        "--style", "none", command], check=True, stdout=subprocess.DEVNULL)
        result = json.load(open(out.name))["results"][0]
    return result["median"], result["user"], result["system"]  # hyperfine gives CPU times as means


def peak_rss_mib(command):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command], check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def measure(rows, corpus, op, tool, command, size, out_size=None):
    median, user, system = hyperfine(command)
    rows.append(dict(corpus=corpus, op=op, tool=tool, wall=median, user=user, system=system,
                     mbs=size / median / 1e6, size=out_size, rss=peak_rss_mib(command)))


def main():
    work = tempfile.mkdtemp(prefix="zconv-bench-")
    rows = []
    try:
        for name in ("mixed.bin", "text.txt", "log.txt"):
            shutil.copy(os.path.join(corpora, name), work)
            size = os.path.getsize(os.path.join(work, name))
            corpus = os.path.splitext(name)[0]
            for tool, comp, _, out in tools(work, name):
                quiet(comp)
                measure(rows, corpus, "compress", tool, comp, size, os.path.getsize(out))
            for tool, _, expand, _ in tools(work, name):
                if tool != "gzip":
                    quiet(expand)
                measure(rows, corpus, "expand", tool, expand, size)
            for leftover in os.listdir(work):
                path = os.path.join(work, leftover)
                if os.path.isfile(path):
                    os.remove(path)
        shutil.copytree(os.path.join(corpora, "small"), os.path.join(work, "small"))
        size = sum(os.path.getsize(os.path.join(work, "small", f)) for f in os.listdir(os.path.join(work, "small")))
        for tool, comp, _ in small_tools(work):
            measure(rows, "small", "compress", tool, comp, size)
        copy_streams_for_pigz(work)
        for tool, _, expand in small_tools(work):
            measure(rows, "small", "expand", tool, expand, size)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)


def print_table(rows):
    limit_wall = {(r["corpus"], r["op"]): r["wall"] for r in rows if r["tool"] == "limit"}
    print("| corpus | op | tool | wall s | user s | sys s | MB/s | output bytes | peak RSS MiB | × limit |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| %s | %s | %s | %.3f | %.3f | %.3f | %.0f | %s | %.0f | %.2f |" % (
            r["corpus"], r["op"], r["tool"], r["wall"], r["user"], r["system"], r["mbs"],
            "" if r["size"] is None else "{:,}".format(r["size"]), r["rss"],
            r["wall"] / limit_wall[(r["corpus"], r["op"])]))


main()
