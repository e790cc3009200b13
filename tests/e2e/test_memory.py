"""What the memory can do to a run: a file too large to hold is reported, blocks are given back
per file, limits and control groups are kept, and many files keep the memory flat."""
import glob
import os
import re
import subprocess
import zlib

import harness
from harness import (ABC_STREAM, R3, R4, RX, ScratchCase, compress_failed, compressed, console,
                     expand_failed, expanded, noise, unreadable)

TEXT = b"All work and no play makes Jack a dull boy.\n" * 100


def stream_of_noise(data):
    """A stream as long as what it holds, made fast: level 1 with the default level's header,
    which expands the same (the header's level is only a note)."""
    return b"\x78\x9c" + zlib.compress(data, 1)[2:]


def memory_group(limit):
    """A memory control group of the test's own under the process's, holding at most `limit`
    bytes, as (folder, procs file); None where this machine lets none be made."""
    groups = [line.rstrip("\n").split(":", 2) for line in open("/proc/self/cgroup")]
    version1 = [path for _, controllers, path in groups if "memory" in controllers.split(",")]
    if version1:
        parent, limit_file = "/sys/fs/cgroup/memory" + version1[0], "memory.limit_in_bytes"
    else:
        version2 = [path for number, controllers, path in groups if number == "0" and not controllers]
        if not version2:
            return None
        parent, limit_file = "/sys/fs/cgroup" + version2[0], "memory.max"
    folder = os.path.join(parent, "zconv-test-%d" % os.getpid())
    try:
        os.mkdir(folder)
    except OSError:
        return None
    try:
        with open(os.path.join(folder, limit_file), "w") as f:
            f.write(str(limit))
    except OSError:
        os.rmdir(folder)
        return None
    return folder


class Memory(ScratchCase):
    """Images and rooms larger than the process may have: what cannot be had is "out of memory"
    for that file, the next file goes on, and the process is never killed for it."""

    LIMIT = 256 << 20

    def setUp(self):
        super().setUp()
        self.require_linux("limits of Linux processes; wine itself needs the address space whole")
        if harness.MEMORY_CHECKED:
            self.skipTest("memory checkers take more memory than the limits leave")

    def sparse(self, name, size, head=b""):
        with open(self.path(name), "wb") as f:
            f.write(head)
            f.truncate(size)

    def test_what_cannot_be_held_is_reported(self):
        self.sparse("huge.bin", 400 << 20)                  # the image itself
        self.sparse("huge.enc", 400 << 20, b"\x78\x9c")     # likewise, as a stream
        self.sparse("room.bin", 150 << 20)                  # the image, but not its room too
        self.sparse("room.enc", 20 << 20, b"\x78\x9c")      # its room is cut, and it is no stream
        self.put("small.txt", b"abc")
        before = self.listing()
        out, status = self.zconv("huge.bin", "huge.enc", "room.bin", "room.enc", "small.txt",
                                 memory_limit=self.LIMIT)
        self.assertEqual(out, console(compress_failed(b"huge.bin", R4), expand_failed(b"huge.enc", R4),
                                      compress_failed(b"room.bin", RX), expand_failed(b"room.enc", R3),
                                      compressed(b"small.txt", b"small.enc")))
        self.assertEqual(status, 0)
        after = self.listing()
        self.assertEqual(after.pop(b"small.enc"), ABC_STREAM)
        self.assertEqual(after, before)

    def lay_out_rooms(self):
        """A stream whose 30x room is beyond the limit but whose content fits, and one whose
        content does not fit."""
        data = noise(40 << 20, seed=4)
        self.put("noise.enc", stream_of_noise(data))
        self.put("runs.enc", harness.stream_of_runs(self.LIMIT + (64 << 20)))
        self.put("small.txt", b"abc")
        return data

    def expect_rooms_cut(self, out, status, data):
        self.assertEqual(status, 0, "the run must not be killed")
        self.assertEqual(out, console(expanded(b"noise.enc", b"noise.dec"), expand_failed(b"runs.enc", R4),
                                      compressed(b"small.txt", b"small.enc")))
        self.assertEqual(self.read("noise.dec"), data)
        self.assertFalse(os.path.exists(self.path("runs.dec")))

    def test_each_file_gives_its_blocks_back(self):
        # Six files of 40 MiB, each needing its image and its room (80 MiB), 480 MiB in all,
        # under a limit of 256: each file's blocks must be gone before the next file's come.
        names = ["m%d.bin" % i for i in range(6)]
        for i, name in enumerate(names):
            self.put(name, noise(40 << 20, seed=10 + i))
        out, status = self.zconv(*names, memory_limit=self.LIMIT)
        self.assertEqual((out, status), (console(*[compressed(n.encode(), n[:-4].encode() + b".enc") for n in names]), 0))

    def test_rooms_larger_than_the_address_space_limit(self):
        data = self.lay_out_rooms()
        out, status = self.zconv("noise.enc", "runs.enc", "small.txt", memory_limit=self.LIMIT)
        self.expect_rooms_cut(out, status, data)

    def test_a_room_sized_to_the_data_limit(self):
        # ulimit -d 512 MiB, and a stream of 39 MiB whose content, 444 MiB, fits beside it but
        # whose 30x room does not: the room must be sized to what the limit leaves (about 462 MiB),
        # not found by halving what the kernel refuses (1,180, 590, then 295 MiB: too small). The
        # limit counts the process's data (VmData), not its whole address space (VmSize): with a
        # large read-only library mapped (ICU's data, 30 MiB, where installed), a room sized by the
        # address space would come out near 426 MiB, too small as well.
        noise = harness.noise(39 << 20, seed=7)
        zeros = 405 << 20
        packer = zlib.compressobj(1)
        stream = packer.compress(noise) + packer.compress(bytes(zeros)) + packer.flush()
        self.put("mixed.enc", b"\x78\x9c" + stream[2:])
        self.put("small.txt", b"abc")
        mapped = sorted(glob.glob("/usr/lib/%s-linux-gnu/libicudata.so.[0-9]*" % os.uname().machine))
        env = dict(os.environ, LD_PRELOAD=mapped[0]) if mapped else None
        out, status = self.zconv("mixed.enc", "small.txt", data_limit=512 << 20, env=env)
        self.assertEqual((out, status), (console(expanded(b"mixed.enc", b"mixed.dec"),
                                                 compressed(b"small.txt", b"small.enc")), 0))
        with open(self.path("mixed.dec"), "rb") as f:
            self.assertEqual(f.read(len(noise)), noise)
            self.assertEqual(f.read(), bytes(zeros))

    def group_with_a_huge_file(self):
        """A memory control group of LIMIT for the case, and huge.img, far larger than it."""
        self.require_root("making a memory control group")
        group = memory_group(self.LIMIT)
        if group is None:
            self.skipTest("this machine lets no memory control group be made")
        self.addCleanup(lambda: subprocess.run(["rmdir", group], stderr=subprocess.DEVNULL))
        self.sparse("huge.img", 2 << 30)
        return group

    def test_in_a_memory_control_group(self):
        # A container's limit: the machine has memory to spare, the group does not. Without the
        # group's figures the image of huge.img would be read into memory the group cannot give,
        # and the kernel would kill the run.
        group = self.group_with_a_huge_file()
        data = self.lay_out_rooms()

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        proc = subprocess.run(harness.command() + ["huge.img", "noise.enc", "runs.enc", "small.txt"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=join_group, timeout=120)
        self.assertEqual(proc.stderr, b"")
        self.assertTrue(proc.stdout.startswith(compress_failed(b"huge.img", R4).replace(b"\n", b"\r\n")),
                        proc.stdout)
        self.expect_rooms_cut(proc.stdout[len(compress_failed(b"huge.img", R4)) + 1:], proc.returncode, data)

    def test_in_a_memory_control_group_behind_many_mounts(self):
        # A container's mount table is often longer than one read of 4 KiB: the group's mount must
        # be found past it. In a root of its own whose mount table holds 150 mounts before the
        # control group's hierarchy, huge.img must still be refused, not read into memory the group
        # cannot give (the kernel would kill the run).
        group = self.group_with_a_huge_file()
        self.put("small.txt", b"abc")
        version1 = group.startswith("/sys/fs/cgroup/memory/")
        script = r"""
            cd "$1" && shift
            i=0
            while [ $i -lt 150 ]; do
                mkdir -p /mounts/$i && mount -t tmpfs -o size=4k zconv-filler /mounts/$i || exit 98
                i=$((i + 1))
            done
            if [ "$ZCONV_GROUP_VERSION" = 1 ]; then
                mkdir -p /sys/fs/cgroup/memory && mount -t cgroup -o memory cgroup /sys/fs/cgroup/memory || exit 98
            else
                mkdir -p /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup || exit 98
            fi
            test "$(wc -c < /proc/self/mountinfo)" -gt 8192 || exit 98
            exec "$@" huge.img small.txt
        """

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        env = dict(os.environ, ZCONV_GROUP_VERSION="1" if version1 else "2")
        proc = harness.in_a_root_of_its_own(self, script, [self.dir, os.path.dirname(harness.ZCONV)],
                                            [self.dir] + harness.command(), env=env, preexec_fn=join_group)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (console(compress_failed(b"huge.img", R4), compressed(b"small.txt", b"small.enc")), b"", 0))


    def test_the_image_is_given_back_before_the_output_is_written(self):
        # One large compression, held half-way through writing its output: by then the input's
        # image is gone, and only the output (a few hundred KiB of a stream of zeros) and the
        # process itself are resident; at no time was more held than the image and its output.
        self.require_hooks()
        size = 256 << 20
        self.sparse("zeros.bin", size)
        trace = harness.Trace(self, pause_ms=2000)
        proc = harness.start(["zeros.bin"], self.dir, env=trace.env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(trace.wait_for("writing", proc), trace.events())
        with open("/proc/%d/status" % proc.pid) as f:
            status = f.read()
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err, proc.returncode), (console(compressed(b"zeros.bin", b"zeros.enc")), b"", 0))
        output = os.path.getsize(self.path("zeros.enc"))
        resident, peak = (int(re.search(r"^%s:\s+(\d+) kB" % field, status, re.M).group(1)) << 10
                          for field in ("VmRSS", "VmHWM"))
        margin = 16 << 20  # the empty process, zlib's working memory, the C library's buffers
        self.assertLess(resident, output + margin, "resident while writing: %d MiB" % (resident >> 20))
        self.assertLess(peak, size + output + margin, "peak: %d MiB" % (peak >> 20))


class ManyFiles(ScratchCase):
    """One run over many files: every file reported in order, and memory that does not grow."""

    def lay_out(self, count):
        names, lines = [], []
        for i in range(count):
            stem = b"f%05d" % i
            kind = i % 4
            if kind == 0:
                names.append(self.put_named(stem + b".txt", TEXT[: i % 500 + 1]))
                lines.append(compressed(stem + b".txt", stem + b".enc"))
            elif kind == 1:
                names.append(self.put_named(stem + b".z", zlib.compress(TEXT[: i % 700])))
                lines.append(expanded(stem + b".z", stem + b".dec"))
            elif kind == 2:
                names.append(stem + b".missing")
                lines.append(unreadable(stem + b".missing"))
            else:
                names.append(self.put_named(stem + b".bad", b"\x78\x9c" + TEXT[:20]))
                lines.append(expand_failed(stem + b".bad", harness.R3))
        return names, lines

    def put_named(self, name, data):
        self.put(name, data)
        return name

    def peak_rss_kib(self, names):
        """Runs zconv over the names and returns its peak resident memory."""
        proc = subprocess.Popen(harness.command() + names, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return usage.ru_maxrss

    def test_every_file_is_reported_in_order(self):
        # A Windows command line holds 32,767 characters: room for about 2,000 of these names.
        count = 2000 if harness.WINE else 1000 if harness.MEMORY_CHECKED else 10000
        names, lines = self.lay_out(count)
        self.expect_run(names, lines)
        self.assertEqual(len([n for n in os.listdir(self.dir) if n.startswith(".zconv")]), 0)

    def test_memory_stays_flat(self):
        if harness.MEMORY_CHECKED or harness.WINE:
            self.skipTest("the process measured must be zconv itself")
        names, _ = self.lay_out(10000)
        few = self.peak_rss_kib(names[:100])
        many = self.peak_rss_kib(names)
        # The argument list itself grows by about 100 bytes a file; nothing else may.
        self.assertLess(many - few, 2048, "peak memory %d KiB for 100 files, %d KiB for 10,000" % (few, many))
