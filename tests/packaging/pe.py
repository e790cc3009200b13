"""Reads what the packaging tests check in a 32-bit or 64-bit Windows executable: header fields,
its sections, the DLLs it imports and its resources. Only as much of the PE format as that needs.

    pe.py ZCONV_EXE BITS    checks a built zconv.exe as a release must be (release_faults): no
                            debug sections, its icon, and a version resource naming its width
"""
import struct
import sys

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24
MACHINES = {32: 0x14C, 64: 0x8664}  # i386, x86-64


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        self.machine, sections, self.timestamp, symbols_at, symbols = struct.unpack_from("<HHIII", data, pe + 4)
        self.symbol_table = symbols_at  # 0 once stripped
        # A name longer than 8 bytes (.debug_info) stands in the COFF string table, after the
        # symbols, as "/" and its offset there.
        strings_at = symbols_at + 18 * symbols
        optional_size = self.u16(pe + 20)
        optional = pe + 24
        magic = self.u16(optional)
        if magic not in (0x10B, 0x20B):
            raise ValueError("not a PE32 or PE32+ image")
        self.wide = magic == 0x20B  # PE32+: 64-bit addresses, which move the directories on
        (self.os_version, self.subsystem_version) = (
            struct.unpack_from("<HH", data, optional + 40), struct.unpack_from("<HH", data, optional + 48))
        count = optional + (108 if self.wide else 92)
        self.directory = [struct.unpack_from("<II", data, count + 4 + 8 * i) for i in range(self.u32(count))]
        self.sections = []
        at = optional + optional_size
        for i in range(sections):
            name, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, at + 40 * i)
            name = name.rstrip(b"\0").decode()
            if name.startswith("/") and symbols_at:
                offset = strings_at + int(name[1:])
                name = data[offset:data.index(b"\0", offset)].decode()
            self.sections.append((name, rva, max(vsize, raw_size), raw))

    def section_names(self):
        return [name for name, _, _, _ in self.sections]

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x is in no section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directory[1]
        dlls = []
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                return dlls
            dlls.append(self.c_string(name))
            at += 20

    def resources(self):
        """{(type, id, language): bytes} for resources named by number, as windres writes them."""
        base_rva, _ = self.directory[2]
        if not base_rva:
            return {}
        base = self.offset(base_rva)
        found = {}

        def walk(table, path):
            named, numbered = struct.unpack_from("<HH", self.data, base + table + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + table + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (ident,))
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, base + target)
                    at = self.offset(data_rva)
                    found[path + (ident,)] = self.data[at:at + size]

        walk(0, ())
        return found

    def resource(self, kind, ident=1):
        """The first resource of that type and number, in whatever language."""
        for (t, i, _), data in sorted(self.resources().items()):
            if (t, i) == (kind, ident):
                return data
        return None


def align4(at):
    return (at + 3) & ~3


def version_node(block, at):
    """One node of a version resource, (key, value bytes, children), and where the next begins.
    A node: its length, its value's length (in UTF-16 units for text), whether the value is text,
    its key in UTF-16 ended by NUL, then value and children, each on a 4-byte boundary."""
    length, value_length, is_text = struct.unpack_from("<HHH", block, at)
    if length < 6 or at + length > len(block):
        raise ValueError("a version node that does not fit its resource")
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= at + length:
            raise ValueError("a version key without its end")
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value = block[value_at:value_at + (2 * value_length if is_text else value_length)]
    children = []
    child = align4(value_at + len(value))
    while child < at + length:
        node, child = version_node(block, child)
        children.append(node)
    return (key, value, children), align4(at + length)


def version_info(block):
    """The fixed file version (a, b, c, d) and the strings of a VS_VERSIONINFO resource."""
    (key, fixed, children), _ = version_node(block, 0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise ValueError("not a version resource")
    ms, ls = struct.unpack_from("<II", fixed, 8)
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                for entry, value, _ in entries:
                    strings[entry] = value.decode("utf-16-le").rstrip("\0")
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


def icon_sizes(image):
    """The sizes of the first icon group, each checked against the icon image it names: a PNG
    (Vista's form for 256) or a bitmap of twice the height (colours and mask)."""
    groups = sorted((key, data) for key, data in image.resources().items() if key[0] == RT_GROUP_ICON)
    if not groups:
        raise ValueError("no icon group")
    group = groups[0][1]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if (reserved, kind) != (0, 1) or len(group) != 6 + 14 * count:
        raise ValueError("not an icon group")
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height = width or 256, height or 256
        picture = image.resource(RT_ICON, ident)
        if picture is None or len(picture) != length:
            raise ValueError("icon %d: its image is missing or not as long as the group says" % ident)
        if picture.startswith(b"\x89PNG\r\n\x1a\n"):
            shown = struct.unpack_from(">II", picture, 16)
        else:
            header, w, h = struct.unpack_from("<Iii", picture)
            if header != 40:
                raise ValueError("icon %d: neither PNG nor a bitmap" % ident)
            shown = (w, h // 2)
        if shown != (width, height) or bits != 32:
            raise ValueError("icon %d: %r in the group, %r drawn" % (ident, (width, height, bits), shown))
        sizes.append(width)
    return sizes


def release_faults(data, bits):
    """What keeps a zconv.exe from being shipped as the `bits`-bit program; empty when nothing does."""
    image = Image(data)
    faults = []
    if image.machine != MACHINES[bits]:
        faults.append("built for machine %#x, not the %d-bit one" % (image.machine, bits))
    debug = [name for name in image.section_names() if name.startswith(".debug")]
    if debug or image.symbol_table:
        faults.append("not stripped: sections %s, symbol table at %#x" % (debug, image.symbol_table))
    try:
        sizes = icon_sizes(image)
        if sorted(sizes) != [16, 32, 48, 256]:
            faults.append("icon sizes %s, not 16, 32, 48 and 256" % sizes)
    except ValueError as e:
        faults.append("icon: %s" % e)
    _, strings = version_info(image.resource(RT_VERSION, 1))
    said = strings.get("FileDescription", "") + " " + strings.get("ProductName", "")
    if "%d-bit" % bits not in said or "%d-bit" % (96 - bits) in said:
        faults.append("the version resource does not say %d-bit: %r" % (bits, said))
    if image.resource(RT_MANIFEST, 1) is None:
        faults.append("no manifest")
    return faults


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("32", "64"):
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        found = release_faults(f.read(), int(sys.argv[2]))
    for fault in found:
        print("%s: %s" % (sys.argv[1], fault))
    sys.exit(1 if found else 0)
