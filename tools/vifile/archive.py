"""VI libraries (archives): resource files of type "QVAR", creator "QUEN",
whose directory "ADir" 0 (big-endian) is 20 bytes the engine does not
read, a u32 entry count and the entries, each (name length + 36) & ~3
bytes: u32 id, type, u32 version, u32 flags (0x10 top-level), 8 bytes,
u32 modification and creation dates (seconds since 1904), the name as a
short string and zero padding. Each entry's data is a resource named by
the entry and numbered by its id: "CPRF" (compressed: u32 expanded length
L, a bitmap of (L + 7) / 8 bytes, one bit per output byte from the least
significant, and the literal bytes, in order, for the 1 bits) or "UCRF"
(the file as it is). The compressor marks the non-zero bytes."""
import struct

from . import rsrc
from .common import Manifest, VifileError, data_bytes, fourcc, latin1, only_keys, parse_int, sha256, u32

NONZERO = bytes([0] + [1] * 255)
GATHER = 0x0102040810204080   # moves bit 8k of each 64-bit lane to bit 56 + k


def compress(data):
    """The "CPRF" form of data: length, bitmap of its non-zero bytes, literals."""
    n = len(data)
    pad = -n % 8
    x = int.from_bytes(data.translate(NONZERO) + bytes(pad), "little")
    bitmap = (x * GATHER).to_bytes(n + pad + 8, "little")[7::8][:(n + 7) // 8]
    return struct.pack(">I", n) + bitmap + data.replace(b"\0", b"")


def expand(c):
    """The bytes a "CPRF" form stands for (raises VifileError when it is short)."""
    if len(c) < 4:
        raise VifileError("CPRF: no length")
    n = struct.unpack_from(">I", c, 0)[0]
    nb = (n + 7) // 8
    if n == 0 or 4 + nb > len(c):
        raise VifileError("CPRF: length 0 or a short bitmap")
    out = bytearray(n)
    lit = 4 + nb
    for i in range(n):
        if c[4 + (i >> 3)] >> (i & 7) & 1:
            if lit >= len(c):
                raise VifileError("CPRF: short literals")
            out[i] = c[lit]
            lit += 1
    return bytes(out)


def adir_entry(e):
    name = e["name"]
    head = struct.pack(">I4s", e["id"], e["type"]) + e["version_bytes"] + struct.pack(">I", e["flags"]) + \
        e["reserved"] + struct.pack(">II", e["modified"], e["created"])
    body = head + bytes([len(name)]) + name
    size = (len(name) + 36) & ~3
    return body + bytes(size - len(body))


ENTRY_KEYS = ("name", "id", "type", "version", "flags", "reserved", "modified", "created", "stored", "data", "vi",
              "rsrc", "top_level", "version_order", "size", "ignored")
# Resources an archive may hold under an entry's id that the engine does not
# read ("pltt" standing for the palettes).
IGNORED_TYPES = ("STR#", "ICON", "icl8", "CPTM", "CPCT", "CPDI", "HLPP", "HLPT", "TITL", "STRG", "pltt")


def plausible_version(v):
    """A version word as the engine takes one: top byte 1..16, second-lowest
    byte 0x20, 0x40, 0x60 or 0x80."""
    return 1 <= v >> 24 <= 16 and (v >> 8 & 0xFF) in (0x20, 0x40, 0x60, 0x80)
SWITCHES = ("len0", "short_bitmap", "short_literals", "count_past", "name_past", "no_data", "both_data",
            "file_type", "implausible_version")


def _entry_bytes(e, base, what):
    from . import vi as vim
    if "vi" in e:
        rd, _ = vim.build(e["vi"], base)
        return rsrc.build(rd).content
    if "rsrc" in e:
        return rsrc.build(rsrc.parse(e["rsrc"], base)).content
    if "data" in e:
        return data_bytes(e["data"], base, what)
    raise VifileError(f"{what}: give data, vi or rsrc")


def build(desc, base, switch=None):
    only_keys(desc, ("entries", "head", "type", "creator", "extra_resources", "layout", "embed"), "archive description")
    if switch and switch not in SWITCHES:
        raise VifileError(f"unknown switch {switch!r}; archive switches: {', '.join(SWITCHES)}")
    entries = []
    for k, e in enumerate(desc.get("entries", [])):
        w = f"entry {k}"
        only_keys(e, ENTRY_KEYS, w)
        if "name" not in e or "id" not in e:
            raise VifileError(f"{w}: name and id are required")
        name = latin1(e["name"], w + " name")
        if not 0 < len(name) <= 255:
            raise VifileError(f"{w}: a name of 1 to 255 bytes")
        version = u32(e.get("version", 0x06108004), w + " version")
        order = e.get("version_order", "big")
        if order not in ("big", "little"):
            raise VifileError(f"{w}: version_order is big or little")
        vb = struct.pack(">I", version)
        if order == "little" or (switch == "implausible_version" and k == 0):
            if order == "little" and plausible_version(int.from_bytes(struct.pack(">I", version), "little")):
                raise VifileError(f"{w}: a little-endian version that reads as another plausible one")
            vb = struct.pack("<I", version)
        flags = u32(e.get("flags", 0), w + " flags") | (0x10 if e.get("top_level") else 0)
        entries.append({"name": name, "id": parse_int(e["id"], w + " id"), "type": fourcc(e.get("type", "QVIN")),
                        "version": version, "version_bytes": vb, "flags": flags,
                        "reserved": data_bytes({"hex": e.get("reserved", "00" * 8)}, base, w),
                        "modified": u32(e.get("modified", 0), w), "created": u32(e.get("created", 0), w),
                        "stored": bool(e.get("stored", False)), "content": _entry_bytes(e, base, w)})
        if len(entries[-1]["reserved"]) != 8:
            raise VifileError(f"{w}: reserved is 8 bytes")
        if "size" in e:
            # Zeros after the content, so that an entry lies exactly at a
            # size (a resource file reads the same with them).
            size = parse_int(e["size"], w + " size")
            if size < len(entries[-1]["content"]):
                raise VifileError(f"{w}: size {size} is below the content's {len(entries[-1]['content'])} bytes")
            entries[-1]["content"] += bytes(size - len(entries[-1]["content"]))
        ig = e.get("ignored", [])
        ig = list(IGNORED_TYPES) if ig is True else ig
        for t in ig:
            if t not in IGNORED_TYPES:
                raise VifileError(f"{w}: ignored types are {', '.join(IGNORED_TYPES)}")
        entries[-1]["ignored"] = ig
    names = [e["name"].lower() for e in entries]
    if len(set(names)) != len(names):
        raise VifileError("archive: two entries of one name (names match ignoring case)")
    if switch in ("len0", "short_bitmap", "short_literals", "both_data") and not any(
            not e["stored"] for e in entries):
        raise VifileError(f"switch {switch}: needs a compressed entry")
    if switch in ("no_data", "count_past", "name_past", "implausible_version") and not entries:
        raise VifileError(f"switch {switch}: needs an entry")
    head = data_bytes({"hex": desc.get("head", "00" * 20)}, base, "head")
    if len(head) != 20:
        raise VifileError("head: 20 bytes")
    adir = bytearray(head + struct.pack(">I", len(entries) + (1 if switch == "count_past" else 0)))
    at = []
    for e in entries:
        at.append(len(adir))
        adir += adir_entry(e)
    if switch == "name_past":
        adir[at[-1] + 32] = 255       # the last name runs past the directory
    rd = rsrc.RsrcDesc(fourcc("QVIN" if switch == "file_type" else desc.get("type", "QVAR")),
                       fourcc(desc.get("creator", "QUEN")))
    rd.layout = dict(desc.get("layout", {}))
    if "embed" in desc:
        rd.embed = rsrc.parse_embed(desc["embed"], base)
    rd.add(b"ADir", 0, bytes(adir))
    target = next((i for i, e in enumerate(entries) if not e["stored"]), None)
    info = []
    for i, e in enumerate(entries):
        kind = b"UCRF" if e["stored"] else b"CPRF"
        data = e["content"] if e["stored"] else compress(e["content"])
        if i == target:
            if switch == "len0":
                data = bytes(4) + data[4:]
            elif switch == "short_bitmap":
                data = data[:4 + max((len(e["content"]) + 7) // 8 - 1, 0)]
            elif switch == "short_literals":
                if len(data) <= 4 + (len(e["content"]) + 7) // 8:
                    raise VifileError("switch short_literals: the entry has no literal")
                data = data[:-1]
        if not (switch == "no_data" and i == 0):
            rd.add(kind, e["id"], data, e["name"])
        if switch == "both_data" and i == target:
            rd.add(b"UCRF", e["id"], e["content"], e["name"])
        for t in e["ignored"]:
            rd.add(fourcc(t), e["id"], t.encode("latin-1") + b" of " + e["name"], e["name"])
        info.append((e, kind, data))
    if desc.get("extra_resources"):
        rd.resources += rsrc.parse({"resources": desc["extra_resources"]}, base).resources
    return rd, info, at, bytes(adir)


EXPECT = {"len0": ("extract", [13]), "short_bitmap": ("extract", [4, 13]), "short_literals": ("extract", [4, 13]),
          "count_past": ("adir", ["stops_at_end"]), "name_past": ("adir", ["stops_at_end"]),
          "no_data": ("extract", [15]), "both_data": ("extract", ["CPRF"]), "file_type": ("open", [1]),
          "implausible_version": ("version", ["as_stored"])}


def command(desc, base, switch):
    rd, info, at, adir = build(desc, base, switch)
    b = rsrc.build(rd)
    man = Manifest("archive")
    man.resources(rsrc.manifest_entries(b))
    rsrc.order_lines(man, b)
    from . import rsrcmodel
    man.expect(rsrcmodel.expectations(b.content))
    man.data["adir"] = {"length": len(adir), "sha256": sha256(adir)}
    man.line("adir", len(adir), sha256(adir))
    man.data["entries"] = []
    for k, (e, kind, data) in enumerate(info):
        length = (len(e["name"]) + 36) & ~3
        version = e["version"]   # also for the little-endian word, which a reader takes as stored
        man.line("entry", e["name"].decode("latin-1").replace(" ", "%20"), e["id"], e["type"].decode("latin-1"),
                 kind.decode(), len(data), len(e["content"]), sha256(e["content"]), at[k], length,
                 f"0x{version:08X}", f"0x{e['flags']:X}")
        man.data["entries"].append({"name": e["name"].decode("latin-1"), "id": e["id"],
                                    "type": e["type"].decode("latin-1"), "kind": kind.decode(),
                                    "data_length": len(data), "expanded_length": len(e["content"]),
                                    "expanded_sha256": sha256(e["content"]), "adir_offset": at[k],
                                    "adir_length": length, "version": version, "flags": e["flags"]})
    if switch:
        man.data["switch"] = switch
        what, codes = EXPECT[switch]
        man.expect([((what,), codes, None)])
    return b.content, man


def switches(desc, base):
    return list(SWITCHES)
