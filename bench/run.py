"""Times zconv against the zlib limit and its peers on the corpora, and prints a Markdown table.

    run.py CORPORA ZCONV LIMIT [RUNS]

Every command runs once as a warm-up, then RUNS times (5 unless given; more for short commands,
about a minute's worth), timed by hyperfine in rounds that take each tool in turn (wall time is the median, CPU times the mean); peak memory
comes from one more run under /usr/bin/time. Each tool's time is also given as a ratio to the
limit's, measured side by side, since the machines are noisy.
"""
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

corpora, zconv, limit = (os.path.abspath(a) for a in sys.argv[1:4])
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
cores = os.cpu_count()
MINIMUM_SECONDS = 60


def q(path):
    return shlex.quote(path)


def quiet(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)


def tools(work, name):
    """(tool, compress command, expand command, compressed output) for one corpus file. Every
    tool writes files of its own, so that none pays for replacing another's."""
    src = os.path.join(work, name)
    stem = os.path.splitext(src)[0]
    enc = stem + ".enc"  # zconv's stream, which every zlib expander reads
    py = "import zlib,sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(%s)"
    s = q(src)
    return [
        ("zconv", "setsid -w %s %s" % (q(zconv), s), "setsid -w %s %s" % (q(zconv), q(enc)), enc),
        ("limit", "%s c %s" % (q(limit), s), "%s d %s" % (q(limit), q(enc)), src + ".lz"),
        ("pigz -p 1", "pigz -z -6 -p 1 -c %s > %s.zz1" % (s, s),
         "pigz -dz -p 1 -c %s > %s.out1" % (q(enc), s), src + ".zz1"),
        ("pigz -p %d" % cores, "pigz -z -6 -c %s > %s.zz" % (s, s),
         "pigz -dz -c %s > %s.out" % (q(enc), s), src + ".zz"),
        ("zlib-flate", "zlib-flate -compress=6 < %s > %s.zf" % (s, s),
         "zlib-flate -uncompress < %s > %s.zfout" % (q(enc), s), src + ".zf"),
        ("python3 zlib", "python3 -c %s %s %s.py" % (q(py % "zlib.compress(d,6)"), s, s),
         "python3 -c %s %s %s.pyout" % (q(py % "zlib.decompress(d)"), q(enc), s), src + ".py"),
        ("gzip", "gzip -6 -c %s > %s.gz" % (s, s), "gzip -d -c %s.gz > %s.gzout" % (s, s),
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


def interleaved(commands):
    """{tool: (median wall, mean user, mean system)} over RUNS rounds. Each round runs every
    command once, through hyperfine, in an order turned by one each round: a load that comes
    and goes falls on all of them alike, and none always follows the same neighbour."""
    started = time.monotonic()
    for _, command in commands:
        quiet(command)  # the warm-up
    # Short commands get more rounds, about a minute's worth, so that their medians settle too.
    rounds = max(runs, math.ceil(MINIMUM_SECONDS / (time.monotonic() - started)))
    samples = {tool: [] for tool, _ in commands}
    for round_ in range(rounds):
        turned = commands[round_ % len(commands):] + commands[:round_ % len(commands)]
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            arguments = ["hyperfine", "--runs", "1", "--export-json", out.name, "--style", "none"]
            for tool, command in turned:
                arguments += ["--command-name", tool, command]
            subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
            for result in json.load(open(out.name))["results"]:
                samples[result["command"]].append((result["median"], result["user"], result["system"]))
    return {tool: (statistics.median(s[0] for s in runs_),
                   statistics.mean(s[1] for s in runs_), statistics.mean(s[2] for s in runs_))
            for tool, runs_ in samples.items()}


def peak_rss_mib(command):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command], check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def measure(rows, corpus, op, commands, size, out_size=lambda tool: None):
    for tool, (wall, user, system) in interleaved(commands).items():
        command = dict(commands)[tool]
        rows.append(dict(corpus=corpus, op=op, tool=tool, wall=wall, user=user, system=system,
                         mbs=size / wall / 1e6, size=out_size(tool), rss=peak_rss_mib(command)))


def main():
    work = tempfile.mkdtemp(prefix="zconv-bench-")
    rows = []
    try:
        for name in ("mixed.bin", "text.txt", "log.txt"):
            shutil.copy(os.path.join(corpora, name), work)
            size = os.path.getsize(os.path.join(work, name))
            corpus = os.path.splitext(name)[0]
            listed = tools(work, name)
            outputs = {tool: out for tool, _, _, out in listed}
            measure(rows, corpus, "compress", [(tool, comp) for tool, comp, _, _ in listed], size,
                    lambda tool: os.path.getsize(outputs[tool]))
            measure(rows, corpus, "expand", [(tool, expand) for tool, _, expand, _ in listed], size)
            for leftover in os.listdir(work):
                path = os.path.join(work, leftover)
                if os.path.isfile(path):
                    os.remove(path)
        shutil.copytree(os.path.join(corpora, "small"), os.path.join(work, "small"))
        size = sum(os.path.getsize(os.path.join(work, "small", f)) for f in os.listdir(os.path.join(work, "small")))
        listed = small_tools(work)
        measure(rows, "small", "compress", [(tool, comp) for tool, comp, _ in listed], size)
        copy_streams_for_pigz(work)
        measure(rows, "small", "expand", [(tool, expand) for tool, _, expand in listed], size)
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
