"""A virtual X display for the desktop tests, and what is on it: screenshots as raw pixels, the
part of the screen that changed, the text there (read by OCR, as a person reads it) and where
each line of it stands."""
import os
import re
import subprocess
import tempfile
import time

# A word OCR may read in place of what it stands for (menus draw small).
READ_AS = {"zconv": ("zconv", "zcony", "zconw", "2conv")}


def wait_until(test, seconds=20, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = test()
        if result:
            return result
        time.sleep(step)
    return test()


def first_difference(a, b):
    """Where two byte strings of one length first differ (they do)."""
    low, high = 0, len(a)
    while high - low > 1:
        middle = (low + high) // 2
        if a[low:middle] != b[low:middle]:
            high = middle
        else:
            low = middle
    return low


class Image:
    """Raw 8-bit RGB pixels and their size."""

    def __init__(self, width, height, pixels, left=0, top=0):
        self.width, self.height, self.pixels, self.left, self.top = width, height, pixels, left, top

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return self.pixels[i:i + 3]

    def changed_box(self, other, margin=2):
        """The smallest box holding every pixel that differs from OTHER's, or None."""
        if len(self.pixels) != len(other.pixels):
            return (0, 0, self.width, self.height)
        row = 3 * self.width
        left, right, top, bottom = self.width, 0, None, 0
        for y in range(self.height):
            a, b = self.pixels[y * row:(y + 1) * row], other.pixels[y * row:(y + 1) * row]
            if a == b:
                continue
            top = y if top is None else top
            bottom = y + 1
            left = min(left, first_difference(a, b) // 3)
            right = max(right, (row - first_difference(a[::-1], b[::-1]) - 1) // 3 + 1)
        if top is None:
            return None
        return (max(left - margin, 0), max(top - margin, 0), min(right + margin, self.width),
                min(bottom + margin, self.height))

    def ink(self, box, background):
        """How many pixels of BOX differ clearly from the colour BACKGROUND."""
        left, top, right, bottom = box
        count = 0
        for y in range(top, bottom):
            for x in range(left, right):
                if sum(abs(a - b) for a, b in zip(self.pixel(x, y), background)) > 120:
                    count += 1
        return count


class Display:
    def __init__(self, scratch, font_path=None, size=(1024, 768)):
        self.scratch = scratch
        command = ["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % size, "-nolisten", "tcp"]
        if font_path:
            command += ["-fp", ",".join(font_path)]
        self.server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.name = ":" + self.server.stdout.readline().decode().strip()
        self.size = size
        self.shots = 0

    def close(self):
        self.server.kill()
        self.server.wait()

    def run(self, *command):
        return subprocess.run(list(command), env=dict(os.environ, DISPLAY=self.name),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def windows(self, **by):
        """Visible windows, by --name, --class or --pid."""
        args = ["search", "--onlyvisible"]
        for key, value in by.items():
            args += ["--" + key, str(value)]
        return self.xdotool(*args).stdout.decode().split()

    def geometry(self, window):
        shown = self.run("xwininfo", "-id", window).stdout.decode()
        value = lambda label: int(re.search(label + r":\s+(-?\d+)", shown).group(1))
        return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")

    def grab(self, window="root", keep=None):
        """The screen, or one window, as raw pixels; KEEP names a PNG copy kept for a person."""
        if window == "root":
            left, top, (width, height) = 0, 0, self.size
        else:
            left, top, width, height = self.geometry(window)
        raw = self.run("import", "-window", window, "-depth", "8", "rgb:-").stdout
        if keep:
            self.run("import", "-window", window, keep)
        return Image(width, height, raw, left, top)

    def keep(self, name):
        """A screenshot for a person to look at, in the scratch folder's shots/."""
        folder = os.path.join(self.scratch, "shots")
        os.makedirs(folder, exist_ok=True)
        self.shots += 1
        path = os.path.join(folder, "%02d-%s.png" % (self.shots, name))
        self.run("import", "-window", "root", path)
        return path

    def read(self, image, box):
        """The lines of text OCR reads in BOX of IMAGE, each as (text, centre x, centre y) on the
        screen."""
        left, top, right, bottom = box
        scale = 3
        with tempfile.TemporaryDirectory() as folder:
            raw = os.path.join(folder, "shot.rgb")
            with open(raw, "wb") as f:
                f.write(image.pixels)
            png = os.path.join(folder, "crop.png")
            subprocess.run(["convert", "-size", "%dx%d" % (image.width, image.height), "-depth", "8", "rgb:" + raw,
                            "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "+repage",
                            "-resize", "%d%%" % (scale * 100), "-colorspace", "Gray", png], check=True)
            tsv = subprocess.run(["tesseract", png, "-", "--psm", "11", "tsv"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
        lines = {}
        for row in tsv.splitlines()[1:]:
            cells = row.split("\t")
            if len(cells) < 12 or not cells[11].strip():
                continue
            key = tuple(cells[1:5])
            x, y, w, h = (int(c) for c in cells[6:10])
            lines.setdefault(key, []).append((x, y, w, h, cells[11]))
        found = []
        for words in lines.values():
            text = " ".join(w[4] for w in words)
            x0, y0 = min(w[0] for w in words), min(w[1] for w in words)
            x1, y1 = max(w[0] + w[2] for w in words), max(w[1] + w[3] for w in words)
            found.append((text, image.left + left + (x0 + x1) // (2 * scale),
                          image.top + top + (y0 + y1) // (2 * scale)))
        return sorted(found, key=lambda line: (line[2], line[1]))


def line_with(lines, words):
    """The first line holding every one of WORDS (each also as OCR may misread it), or None."""
    for line in lines:
        text = line[0].lower()
        if all(any(form.lower() in text for form in READ_AS.get(word, (word,))) for word in words):
            return line
    return None
