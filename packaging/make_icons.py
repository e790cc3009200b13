"""Draws zconv's icon from one description, as SVG and as PNG at the sizes the hicolor theme
keeps, and as the Windows icon of zconv.exe: a blue rounded square holding a white Z between two
arrows that close in on it.

    make_icons.py FOLDER    writes FOLDER/zconv.svg, FOLDER/zconv-N.png for each size and
                            FOLDER/zconv.ico (16, 32 and 48 as bitmaps, 256 as PNG)
"""
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
# The sizes Explorer asks an .exe for: lists and small icons, large icons, and the largest views.
ICO_SIZES = (16, 32, 48, 256)
BLUE, WHITE = (0x2F, 0x6D, 0xB5), (0xFF, 0xFF, 0xFF)
CORNER = 0.18  # the square's rounding, as a part of its side
# Polygons on a square of side 1, each filled white.
SHAPES = [
    # the Z
    [(0.30, 0.26), (0.70, 0.26), (0.70, 0.36), (0.43, 0.64), (0.70, 0.64), (0.70, 0.74), (0.30, 0.74),
     (0.30, 0.64), (0.57, 0.36), (0.30, 0.36)],
    # arrows closing in from the left and the right
    [(0.08, 0.42), (0.20, 0.50), (0.08, 0.58)],
    [(0.92, 0.42), (0.80, 0.50), (0.92, 0.58)],
]


def svg():
    paths = "\n".join('  <polygon fill="#ffffff" points="%s"/>' % " ".join("%g,%g" % (x * 256, y * 256) for x, y in s)
                      for s in SHAPES)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">\n'
            '  <rect width="256" height="256" rx="%g" fill="#%02x%02x%02x"/>\n%s\n</svg>\n'
            % ((CORNER * 256,) + BLUE + (paths,)))


def inside(shape, x, y):
    crossings = False
    for (x1, y1), (x2, y2) in zip(shape, shape[1:] + shape[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            crossings = not crossings
    return crossings


def in_square(x, y):
    r = CORNER
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixels(size, samples=4):
    """The icon at `size` as rows of RGBA bytes, top row first."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            square = white = 0
            for sy in range(samples):
                for sx in range(samples):
                    x, y = (px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size
                    if in_square(x, y):
                        square += 1
                        white += any(inside(s, x, y) for s in SHAPES)
            alpha = square * 255 // (samples * samples)
            mix = white / square if square else 0
            row += bytes(round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE)) + bytes([alpha])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = [b"\0" + row for row in pixels(size)]  # no filter

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + \
        chunk(b"IEND", b"")


def bitmap(size):
    """An icon image as Windows draws it from a bitmap: a BITMAPINFOHEADER of twice the height
    (colours and mask), 32-bit BGRA rows bottom up, then the 1-bit mask (1 where transparent), its
    rows padded to 32 bits, for what does not read the alpha."""
    rows = pixels(size)[::-1]
    colours = b"".join(bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                       for row in rows)
    stride = (size + 31) // 32 * 4
    mask = b""
    for row in rows:
        bits = bytearray(stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colours) + len(mask), 0, 0, 0, 0)
    return header + colours + mask


def ico():
    """An .ico file: its directory, then each image, the largest as PNG (Vista and later)."""
    images = [png(size) if size == 256 else bitmap(size) for size in ICO_SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    for size, image in zip(ICO_SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), at)
        at += len(image)
    return out + b"".join(images)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "zconv.svg"), "w") as f:
        f.write(svg())
    for size in SIZES:
        with open(os.path.join(folder, "zconv-%d.png" % size), "wb") as f:
            f.write(png(size))
    with open(os.path.join(folder, "zconv.ico"), "wb") as f:
        f.write(ico())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
