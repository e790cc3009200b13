"""Times zconv against the zlib limit and its peers on the corpora, and prints Markdown tables.

    run.py CORPORA ZCONV LIMIT [RUNS] [--only CORPUS,...] [--baseline ZCONV]

Every command runs once as a warm-up, then RUNS times (5 unless given; more for short commands,
about a minute's worth), timed by hyperfine in rounds that take each tool in turn (wall time is the
median, CPU times the mean); peak memory comes from one more run under /usr/bin/time. Each tool's
time is also given as a ratio to the limit's, measured side by side, since the machines are noisy.
The small files are timed twice each way: with no outputs there yet, and with every output there
(the second run of a folder); a second table gives their cost per file over the limit, and that of
the bare safe replacement (the limit writing a new file, fdatasync, rename); a third what each
system call of a small file's expansion costs, zconv's and the limit's (bench/calls.cpp).
--only times only the corpora named (mixed, text, log, small); --baseline adds another zconv (an
earlier build, say) to the same rounds.
"""
import argparse
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("corpora")
parser.add_argument("zconv")
parser.add_argument("limit")
parser.add_argument("runs", nargs="?", type=int, default=5)
parser.add_argument("--only", default="mixed,text,log,small")
parser.add_argument("--baseline")
options = parser.parse_args()
corpora, zconv, limit = (os.path.abspath(p) for p in (options.corpora, options.zconv, options.limit))
baseline = os.path.abspath(options.baseline) if options.baseline else None
runs = options.runs
only = options.only.split(",")
cores = os.cpu_count()
MINIMUM_SECONDS = 60
SMALL_FILES = 1000
DURABLE_LIMIT = "limit, fdatasync + rename"


def q(path):
    return shlex.quote(path)


def detached(arguments, **options):
    """Runs a command in a session of its own, with no controlling terminal: zconv's key wait then
    returns at once. Every tool runs so, with no wrapper of its own whose start would be timed
    with it (setsid costs about 0.8 ms a run, 1% of the small files' run)."""
    return subprocess.run(arguments, check=True, start_new_session=True, **options)


def quiet(command):
    detached(command, shell=True, stdout=subprocess.DEVNULL)


def zconvs():
    """The zconv builds measured: the one given, and the baseline where there is one."""
    built = [("zconv", q(zconv))]
    if baseline:
        built.append(("zconv baseline", q(baseline)))
    return built


def tools(work, name):
    """(tool, compress command, expand command, compressed output) for one corpus file. Every
    tool writes files of its own, so that none pays for replacing another's."""
    src = os.path.join(work, name)
    stem = os.path.splitext(src)[0]
    enc = stem + ".enc"  # zconv's stream, which every zlib expander reads
    py = "import zlib,sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(%s)"
    s = q(src)
    return [(tool, "%s %s" % (run, s), "%s %s" % (run, q(enc)), enc) for tool, run in zconvs()] + [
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
    """(tool, compress command, its outputs, expand command, its outputs) for the small files."""
    folder = os.path.join(work, "small")
    files, encs = os.path.join(folder, "*.bin"), os.path.join(folder, "*.enc")
    zzs = os.path.join(folder, "pigz", "*.zz")
    built = [(tool, "%s %s" % (run, files), encs, "%s %s" % (run, encs), os.path.join(folder, "*.dec"))
             for tool, run in zconvs()]
    return built + [
        ("limit", "%s c %s" % (q(limit), files), os.path.join(folder, "*.bin.lz"),
         "%s d %s" % (q(limit), encs), os.path.join(folder, "*.enc.ld")),
        # what the bare safe replacement costs: a new file, fdatasync, rename over the old one
        (DURABLE_LIMIT, "%s C %s" % (q(limit), files), os.path.join(folder, "*.bin.lzs"),
         "%s D %s" % (q(limit), encs), os.path.join(folder, "*.enc.lds")),
        # pigz takes only its own suffixes: it expands copies of the streams named NAME.zz to NAME
        ("pigz -p 1", "pigz -z -6 -p 1 -k -f %s" % files, os.path.join(folder, "*.bin.zz"),
         "pigz -dz -p 1 -k -f %s" % zzs, os.path.join(folder, "pigz", "f????")),
    ]


def copy_streams_for_pigz(work):
    folder = os.path.join(work, "small")
    os.mkdir(os.path.join(folder, "pigz"))
    for name in os.listdir(folder):
        if name.endswith(".enc"):
            shutil.copy(os.path.join(folder, name), os.path.join(folder, "pigz", name[:-4] + ".zz"))


def interleaved(commands, prepares=None):
    """{tool: (median wall, mean user, mean system)} over RUNS rounds. Each round runs every
    command once, through hyperfine, in an order turned by one each round: a load that comes
    and goes falls on all of them alike, and none always follows the same neighbour. A command's
    prepare step (removing its outputs, say) runs before it, untimed."""
    prepares = prepares or {}
    started = time.monotonic()
    for tool, command in commands:  # the warm-up
        if tool in prepares:
            quiet(prepares[tool])
        quiet(command)
    # Short commands get more rounds, about a minute's worth, so that their medians settle too.
    rounds = max(runs, math.ceil(MINIMUM_SECONDS / (time.monotonic() - started)))
    samples = {tool: [] for tool, _ in commands}
    for round_ in range(rounds):
        turned = commands[round_ % len(commands):] + commands[:round_ % len(commands)]
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            arguments = ["hyperfine", "--runs", "1", "--export-json", out.name, "--style", "none"]
            for tool, command in turned:
                arguments += ["--command-name", tool, command]
            if prepares:
                for tool, _ in turned:
                    arguments += ["--prepare", prepares.get(tool, "true")]
            detached(arguments, stdout=subprocess.DEVNULL)
            for result in json.load(open(out.name))["results"]:
                samples[result["command"]].append((result["median"], result["user"], result["system"]))
    return {tool: (statistics.median(s[0] for s in runs_),
                   statistics.mean(s[1] for s in runs_), statistics.mean(s[2] for s in runs_))
            for tool, runs_ in samples.items()}


def peak_rss_mib(command, prepare=None):
    if prepare:
        quiet(prepare)
    out = detached(["/usr/bin/time", "-f", "%M", "sh", "-c", command], stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def measure(rows, corpus, op, commands, size, out_size=lambda tool: None, prepares=None):
    prepares = prepares or {}
    for tool, (wall, user, system) in interleaved(commands, prepares).items():
        command = dict(commands)[tool]
        rows.append(dict(corpus=corpus, op=op, tool=tool, wall=wall, user=user, system=system,
                         mbs=size / wall / 1e6, size=out_size(tool),
                         rss=peak_rss_mib(command, prepares.get(tool))))


def measure_corpus(rows, work, name):
    shutil.copy(os.path.join(corpora, name), work)
    size = os.path.getsize(os.path.join(work, name))
    corpus = os.path.splitext(name)[0]
    listed = tools(work, name)
    outputs = {tool: out for tool, _, _, out in listed}
    # The zconv builds share their output's name; the compressed size is the first one's.
    measure(rows, corpus, "compress", [(tool, comp) for tool, comp, _, _ in listed], size,
            lambda tool: os.path.getsize(outputs[tool]))
    measure(rows, corpus, "expand", [(tool, expand) for tool, _, expand, _ in listed], size)
    for leftover in os.listdir(work):
        path = os.path.join(work, leftover)
        if os.path.isfile(path):
            os.remove(path)


def measure_small(rows, work):
    shutil.copytree(os.path.join(corpora, "small"), os.path.join(work, "small"))
    folder = os.path.join(work, "small")
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    listed = small_tools(work)
    compress = [(tool, comp) for tool, comp, _, _, _ in listed]
    expand = [(tool, exp) for tool, _, _, exp, _ in listed]
    fresh_compress = {tool: "rm -f %s" % out for tool, _, out, _, _ in listed}
    fresh_expand = {tool: "rm -f %s" % out for tool, _, _, _, out in listed}
    measure(rows, "small, new outputs", "compress", compress, size, prepares=fresh_compress)
    measure(rows, "small, outputs present", "compress", compress, size)
    copy_streams_for_pigz(work)
    measure(rows, "small, new outputs", "expand", expand, size, prepares=fresh_expand)
    measure(rows, "small, outputs present", "expand", expand, size)


def main():
    work = tempfile.mkdtemp(prefix="zconv-bench-")
    rows = []
    try:
        for name in ("mixed.bin", "text.txt", "log.txt"):
            if os.path.splitext(name)[0] in only:
                measure_corpus(rows, work, name)
        calls_table = None
        if "small" in only:
            measure_small(rows, work)
            calls_table = time_each_call(os.path.join(work, "small"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print_small_costs(rows)
    if calls_table:
        print()
        print(calls_table, end="")


def time_each_call(folder):
    """The table of what each call of a small file's expansion costs (bench/calls.cpp, built beside
    the limit), over the small files' streams; None where it was not built."""
    calls = os.path.join(os.path.dirname(limit), "calls")
    if not os.access(calls, os.X_OK):
        return None
    return subprocess.run([calls, folder], check=True, stdout=subprocess.PIPE, text=True).stdout


def print_table(rows):
    limit_wall = {(r["corpus"], r["op"]): r["wall"] for r in rows if r["tool"] == "limit"}
    print("| corpus | op | tool | wall s | user s | sys s | MB/s | output bytes | peak RSS MiB | × limit |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| %s | %s | %s | %.3f | %.3f | %.3f | %.0f | %s | %.0f | %.2f |" % (
            r["corpus"], r["op"], r["tool"], r["wall"], r["user"], r["system"], r["mbs"],
            "" if r["size"] is None else "{:,}".format(r["size"]), r["rss"],
            r["wall"] / limit_wall[(r["corpus"], r["op"])]))


def print_small_costs(rows):
    """What each small file costs over the limit, from the same rounds."""
    small = [r for r in rows if r["corpus"].startswith("small")]
    if not small:
        return
    limit_wall = {(r["corpus"], r["op"]): r["wall"] for r in small if r["tool"] == "limit"}
    print()
    print("| small files | op | tool | µs per file | limit µs per file | over the limit µs per file |")
    print("|---|---|---|---:|---:|---:|")
    for r in small:
        if r["tool"].startswith("zconv") or r["tool"] == DURABLE_LIMIT:
            own, lim = (w / SMALL_FILES * 1e6 for w in (r["wall"], limit_wall[(r["corpus"], r["op"])]))
            print("| %s | %s | %s | %.0f | %.0f | %.0f |" % (r["corpus"][7:], r["op"], r["tool"], own, lim, own - lim))


main()
