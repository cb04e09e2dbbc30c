"""Flattened paths: "PTH0", a big-endian body length, then the path record
(i16 type 0 absolute, 1 relative, 2 not-a-path, 3 UNC; i16 name count;
the names as packed short strings). The null path (no handle) is "PTH0",
0 and a zero word. The older form, which readers still take, has no tag:
u32 L (bytes after it), u32 N, then N short strings each padded to even;
a first name that is empty marks a relative path."""
import struct

from .common import VifileError, hexbytes, latin1, only_keys, parse_int, pstr


def flatten(v, what="path"):
    """Flattened bytes of a path value: null, {"type", "names"} (with an
    optional "count" that overrides the name count), {"body_hex"} for a raw
    record, {"hex"} for raw flattened bytes, or {"old": true, "names",
    "relative"} for the older form."""
    if v is None:
        return b"PTH0" + bytes(8)
    if not isinstance(v, dict):
        raise VifileError(f"{what}: expected null or an object")
    only_keys(v, ("type", "names", "count", "body_hex", "hex", "old", "relative", "tag"), what)
    if "hex" in v:
        return hexbytes(v["hex"], what)
    if v.get("old"):
        names = [latin1(n, what + " name") for n in v.get("names", [])]
        if v.get("relative"):
            names = [b""] + names
        body = struct.pack(">I", parse_int(v.get("count", len(names)), what + " count"))
        for n in names:
            p = pstr(n, what + " name")
            body += p + (b"\0" if len(p) % 2 else b"")
        return struct.pack(">I", len(body)) + body
    tag = latin1(v.get("tag", "PTH0"), what + " tag")
    if "body_hex" in v:
        body = hexbytes(v["body_hex"], what)
    else:
        ptype = parse_int(v.get("type", 0), what + " type")
        names = [latin1(n, what + " name") for n in v.get("names", [])]
        count = parse_int(v.get("count", len(names)), what + " count")
        body = struct.pack(">hh", ptype, count) + b"".join(pstr(n, what + " name") for n in names)
    return tag + struct.pack(">I", len(body)) + body


def unflatten(b, off):
    """(value, bytes used) of a "PTH0" path; raises VifileError when bad."""
    if b[off:off + 4] != b"PTH0" or off + 8 > len(b):
        raise VifileError(f"path at {off}: no PTH0 tag")
    n = struct.unpack_from(">I", b, off + 4)[0]
    if n < 4:
        return None, 12
    if off + 8 + n > len(b):
        raise VifileError(f"path at {off}: body runs past the data")
    body = b[off + 8:off + 8 + n]
    ptype, count = struct.unpack_from(">hh", body, 0)
    names = []
    p = 4
    ok = count >= 0
    for _ in range(max(count, 0)):
        if p >= len(body) or p + 1 + body[p] > len(body):
            ok = False
            break
        names.append(body[p + 1:p + 1 + body[p]].decode("latin-1"))
        p += 1 + body[p]
    if not ok or p != len(body):
        return {"body_hex": body.hex()}, 8 + n
    return {"type": ptype, "names": names}, 8 + n
