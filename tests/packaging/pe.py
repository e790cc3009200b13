"""Reads what the packaging tests check in a 32-bit or 64-bit Windows executable: header fields, the
DLLs it imports and its resources. Only as much of the PE format as that needs."""
import struct

RT_VERSION = 16
RT_MANIFEST = 24


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        self.machine, sections, self.timestamp = struct.unpack_from("<HHI", data, pe + 4)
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
            self.sections.append((name.rstrip(b"\0").decode(), rva, max(vsize, raw_size), raw))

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
