"""Flattened data: a value written against its TD, big-endian, element
after element without alignment, for every type code; and the reader of
that form, which the self-test uses to read the independent encoder's
cases back and write them again.

Value forms (JSON): numbers as numbers (or {"hex"} for a float's raw
big-endian bits, or an EXT's 16 flattened bytes); complex numbers as
[re, im]; Booleans as true/false or a byte; strings as text, {"hex"} or
null; 0x31 handles as {"hex"}, {"cpstr": [...]} (a short-string list with
its count in native order) or null; paths as in path.py; arrays as
{"dims": [...], "elems": [...]} (or "hex" for one-byte elements) or null;
clusters as lists; unions as {"select": k, "value": v}; variants as null or
{"td", "value", "attrs": [[name, variant], ...]}; refnums as a number, or
for kinds 14 and 15 the RefObj's name; the codes written as they lie in
memory (0x41, 0x60, 0x61, 0x63, 0x34, 0x35, 0x71, 0x72, 0x80, 0x81, 0x83)
as {"hex"} of their data size.

Flags: 0x01 the older Boolean form (0x21 as a word, arrays packed),
0x04 the older variant form (an OLE variant as 16 zero bytes), 0x20
refnums of kinds 6 and 10 allowed (written as 4 zero bytes)."""
import math
import struct

from . import path as pathform
from . import td as tdm
from .common import VifileError, hexbytes, latin1, only_keys, parse_int

INT_FORMS = {0x01: ">b", 0x02: ">h", 0x03: ">i", 0x04: ">q", 0x05: ">B", 0x06: ">H", 0x07: ">I", 0x08: ">Q",
             0x15: ">B", 0x16: ">H", 0x17: ">I"}
FLOAT_FORMS = {0x09: ">f", 0x0A: ">d", 0x19: ">f", 0x1A: ">d"}
COMPLEX = {0x0C: ">f", 0x0D: ">d", 0x1C: ">f", 0x1D: ">d", 0x0E: "ext", 0x1E: "ext"}
AS_IN_MEMORY = {0x00, 0x41, 0x60, 0x61, 0x62, 0x63, 0x34, 0x35, 0x71, 0x72, 0x80, 0x81, 0x83}
STRINGS = {0x30, 0x33, 0x37, 0x3F}


def ext_flat(x):
    """The 16-byte flattened extended form of a double (exact)."""
    bits = struct.unpack(">Q", struct.pack(">d", x))[0]
    sign = bits >> 63
    e = (bits >> 52) & 0x7FF
    frac = bits & ((1 << 52) - 1)
    if e == 0 and frac == 0:
        se, sig = sign << 15, 0
    elif e == 0x7FF:
        se, sig = (sign << 15) | 0x7FFF, (frac << 12) & 0xFFFFFFFFFFFFFFFF
    else:
        if e == 0:  # a subnormal double is a normal extended
            shift = 52 - frac.bit_length() + 1
            frac = (frac << shift) & ((1 << 52) - 1)
            e = 1 - shift
        se = (sign << 15) | (e - 1023 + 16383)
        sig = frac << 12
    return struct.pack(">HQ", se, sig) + bytes(6)


def _ext(v, what):
    if isinstance(v, dict):
        only_keys(v, ("hex",), what)
        b = hexbytes(v["hex"], what)
        if len(b) != 16:
            raise VifileError(f"{what}: an EXT's flattened form is 16 bytes")
        return b
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return ext_flat(float(v))
    raise VifileError(f"{what}: expected a number")


def _float(v, form, what):
    if isinstance(v, dict):
        only_keys(v, ("hex",), what)
        b = hexbytes(v["hex"], what)
        if len(b) != struct.calcsize(form):
            raise VifileError(f"{what}: {len(b)} bytes for a {struct.calcsize(form)}-byte number")
        return b
    if isinstance(v, str) and v in ("nan", "inf", "-inf"):
        v = float(v)
    if not isinstance(v, (int, float)) or isinstance(v, bool):
        raise VifileError(f"{what}: expected a number")
    return struct.pack(form, v)


def _text(v, what):
    if v is None:
        return b""
    if isinstance(v, dict):
        only_keys(v, ("hex",), what)
        return hexbytes(v["hex"], what)
    return latin1(v, what)


def _mem(t, v, what):
    """Codes written as their data bytes lie in memory."""
    n = tdm.data_size(t)
    if v is None:
        return bytes(n)
    if isinstance(v, int) and not isinstance(v, bool) and n == 4:
        return struct.pack("<I", v & 0xFFFFFFFF)
    if isinstance(v, dict):
        only_keys(v, ("hex",), what)
        b = hexbytes(v["hex"], what)
        if len(b) != n:
            raise VifileError(f"{what}: {len(b)} bytes for data of {n}")
        return b
    raise VifileError(f"{what}: expected {{\"hex\"}} of {n} bytes")


def _elem_code(t):
    return tdm.skip_named(t).code


def pack_bits(bools, dims, little):
    """Booleans packed 16 a word from bit 15, each row of the last
    dimension starting a new word."""
    last = dims[-1] if dims else 1
    rows = 1
    for d in dims[:-1]:
        rows *= d
    words = []
    per_row = (last + 15) // 16
    for r in range(rows):
        row = bools[r * last:(r + 1) * last]
        for w in range(per_row):
            word = 0
            for k, bit in enumerate(row[16 * w:16 * w + 16]):
                if bit:
                    word |= 0x8000 >> k
            words.append(word)
    return struct.pack(("<" if little else ">") + "H" * len(words), *words)


def flatten(t, v, flags=0, what="value"):
    """The flattened bytes of value v of TD t."""
    t = tdm.skip_named(t)
    c = t.code
    w = f"{what} ({tdm.NAMES.get(c, hex(c))})"
    if c in INT_FORMS:
        n = parse_int(v, w)
        try:
            return struct.pack(INT_FORMS[c], n)
        except struct.error:
            raise VifileError(f"{w}: {n} out of range") from None
    if c in FLOAT_FORMS:
        return _float(v, FLOAT_FORMS[c], w)
    if c in (0x0B, 0x1B):
        return _ext(v, w)
    if c in COMPLEX:
        if not isinstance(v, list) or len(v) != 2:
            raise VifileError(f"{w}: expected [re, im]")
        f = COMPLEX[c]
        if f == "ext":
            return _ext(v[0], w) + _ext(v[1], w)
        return _float(v[0], f, w) + _float(v[1], f, w)
    if c == 0x20:
        word = 0x8000 if v is True else 0 if v is False else parse_int(v, w) & 0xFFFF
        return struct.pack("<H", word)
    if c == 0x21:
        on = bool(v) if isinstance(v, bool) else parse_int(v, w) & 0xFF
        if flags & 1:
            return b"\x80\x00" if on else b"\0\0"
        return bytes([1 if on is True else int(on)])
    if c in STRINGS:
        b = _text(v, w)
        if c != 0x3F and t.length != 0xFFFFFFFF:
            cap = t.length & 0x7FFFFFFF
            if len(b) > cap:
                raise VifileError(f"{w}: {len(b)} bytes in a string of capacity {cap}")
            if t.length & 0x80000000:
                b += bytes(cap - len(b))  # a bounded string always holds its capacity
        return struct.pack(">i", len(b)) + b
    if c == 0x31:
        if isinstance(v, dict) and "cpstr" in v:
            only_keys(v, ("cpstr", "count"), w)
            items = [latin1(s, w) for s in v["cpstr"]]
            b = struct.pack("<i", parse_int(v.get("count", len(items)), w))
            for s in items:
                if len(s) > 255:
                    raise VifileError(f"{w}: a string of {len(s)} bytes")
                b += bytes([len(s)]) + s
        else:
            b = _text(v, w) if isinstance(v, dict) or v is None else None
            if b is None:
                raise VifileError(f"{w}: expected null, {{\"hex\"}} or {{\"cpstr\"}}")
        return struct.pack(">i", len(b)) + b
    if c == 0x32:
        return pathform.flatten(v, w)
    if c in (0x40, 0x4F):
        return _flatten_array(t, v, flags, w)
    if c == 0x50:
        if not isinstance(v, list) or len(v) != len(t.elems):
            raise VifileError(f"{w}: expected a list of {len(t.elems)} values")
        return b"".join(flatten(e, x, flags, f"{what}[{k}]") for k, (e, x) in enumerate(zip(t.elems, v)))
    if c == 0x52:
        return _flatten_union(t, v, flags, w)
    if c == 0x53:
        return flatten_variant(v, w)
    if c == 0x54:
        return flatten(t.inner, v, flags, what)
    if c == 0x70:
        if t.kind in (14, 15):
            b = _text(v, w)
            return struct.pack(">i", len(b)) + b
        if t.kind in (6, 10):
            if not flags & 0x20:
                raise VifileError(f"{w}: a refnum of kind {t.kind} is written only with flag 0x20")
            return bytes(4)
        return struct.pack(">I", parse_int(v if v is not None else 0, w) & 0xFFFFFFFF)
    if c == 0x84:
        if t.kind != 1:
            raise VifileError(f"{w}: an OLE variant of kind {t.kind} has no data")
        return bytes(16)
    if c in (0xF0, 0xF2):
        raise VifileError(f"{w}: a connector pane holds no data")
    if c in AS_IN_MEMORY:
        return _mem(t, v, w)
    raise VifileError(f"{w}: not a type code")


def _flatten_array(t, v, flags, w):
    nd = len(t.dims)
    if v is None:
        return bytes(4 * nd)
    if not isinstance(v, dict):
        raise VifileError(f"{w}: expected null or {{\"dims\", \"elems\"}}")
    only_keys(v, ("dims", "elems", "hex"), w)
    dims = [parse_int(d, w + " dim") for d in v.get("dims", [])]
    if len(dims) != nd:
        raise VifileError(f"{w}: {len(dims)} sizes for {nd} dimensions")
    if any(d < 0 for d in dims):
        raise VifileError(f"{w}: negative size")
    count = math.prod(dims)
    head = b"".join(struct.pack(">i", d) for d in dims)
    ec = _elem_code(t.elem)
    if "hex" in v:
        b = hexbytes(v["hex"], w)
        if tdm.data_size(t.elem) != 1 or len(b) != count or (ec == 0x21 and flags & 1):
            raise VifileError(f"{w}: hex is for {count} one-byte elements")
        return head + b
    elems = v.get("elems", [])
    if len(elems) != count:
        raise VifileError(f"{w}: {len(elems)} elements for sizes {dims}")
    if ec == 0x20:
        return head + pack_bits([bool(e) if isinstance(e, bool) else parse_int(e, w) != 0 for e in elems],
                                dims, True)
    if ec == 0x21 and flags & 1:
        return head + pack_bits([bool(e) if isinstance(e, bool) else parse_int(e, w) != 0 for e in elems],
                                dims, False)
    return head + b"".join(flatten(t.elem, e, flags, f"{w}[{k}]") for k, e in enumerate(elems))


def _flatten_union(t, v, flags, w):
    if not isinstance(v, dict) or "select" not in v:
        raise VifileError(f"{w}: expected {{\"select\", \"value\"}}")
    only_keys(v, ("select", "value"), w)
    k = parse_int(v["select"], w + " select")
    if not 0 <= k < len(t.elems):
        return b""   # a selector outside the elements writes nothing
    if tdm.data_size(t) < 2:
        raise VifileError(f"{w}: a union smaller than its 2-byte selector has no flattened form")
    b = flatten(t.elems[k], v.get("value"), flags, w)
    # The buffer reader takes the selector from the first two flattened
    # bytes, in the form's byte order; a form that does not begin with it
    # cannot be read back.
    if len(b) < 2 or struct.unpack(">H", b[:2])[0] != k:
        raise VifileError(f"{w}: the selected element's form does not begin with the selector {k} "
                          f"(its first two bytes, big-endian); no reader can read it back")
    return b


def flatten_variant(v, what="variant"):
    """The engine form: T, the TD in standard form, the data, the attributes."""
    if v is None:
        t, data, attrs = tdm.TD(0), b"", []
    else:
        if not isinstance(v, dict):
            raise VifileError(f"{what}: expected null or {{\"td\", \"value\", \"attrs\"}}")
        only_keys(v, ("td", "value", "attrs"), what)
        t = tdm.from_json(v.get("td", "Void"), what + " td")
        data = flatten(t, v.get("value"), 0, what) if tdm.skip_named(t).code != 0 else b""
        attrs = v.get("attrs", [])
    out = bytearray(tdm.serialize(t, True))
    out += data
    out += struct.pack(">I", len(attrs))
    for k, a in enumerate(attrs):
        if not isinstance(a, list) or len(a) != 2:
            raise VifileError(f"{what}: attribute {k} is not [name, variant]")
        name = latin1(a[0], what + " attribute name")
        out += struct.pack(">i", len(name)) + name + flatten_variant(a[1], f"{what} attribute {a[0]!r}")
    return struct.pack(">i", 4 + len(out)) + bytes(out)


def is_default(t, v, flags=0):
    """Whether value v equals the type's empty value, as the saved defaults
    of a data space test it (such a default is flagged 0x08, not stored):
    zero numbers and blocks, empty strings, handles, paths and variants,
    arrays without elements, clusters of defaults, a union holding element
    0's default, and every refnum but a named one of kinds 14 and 15."""
    t = tdm.skip_named(t)
    c = t.code
    if c in STRINGS or c == 0x31:
        b = flatten(t, v, flags)
        return struct.unpack(">i", b[:4])[0] == 0 or (c != 0x3F and c != 0x31 and t.length & 0x80000000 != 0 and
                                                       not any(b[4:]))
    if c == 0x32:
        return v is None or (isinstance(v, dict) and v.get("type", 0) == 0 and not v.get("names") and
                             "body_hex" not in v and "hex" not in v and not v.get("old"))
    if c in (0x40, 0x4F):
        return v is None or not all(parse_int(d) for d in v.get("dims", [])) or not v.get("dims")
    if c in (0x50, 0x54):
        inner = t.elems if c == 0x50 else tdm.skip_named(t.inner).elems
        return all(is_default(e, x, flags) for e, x in zip(inner, v))
    if c == 0x52:
        return parse_int(v.get("select", 0)) == 0 and is_default(t.elems[0], v.get("value"), flags)
    if c == 0x53:
        return v is None
    if c == 0x70:
        return t.kind not in (14, 15) or not _text(v, "refnum")
    if c == 0x84:
        return False
    return not any(flatten(t, v, flags))


# --- reading the form back ---------------------------------------------------

class Short(VifileError):
    pass


def unflatten(t, b, off=0, flags=0):
    """(value, bytes used) of the flattened value of TD t at off."""
    t = tdm.skip_named(t)
    c = t.code

    def need(n):
        if off + n > len(b):
            raise Short(f"{tdm.NAMES.get(c, hex(c))} at {off}: {n} bytes wanted, {len(b) - off} left")

    if c in INT_FORMS:
        f = INT_FORMS[c]
        need(struct.calcsize(f))
        return struct.unpack_from(f, b, off)[0], struct.calcsize(f)
    if c in FLOAT_FORMS:
        n = struct.calcsize(FLOAT_FORMS[c])
        need(n)
        return {"hex": b[off:off + n].hex()}, n
    if c in (0x0B, 0x1B):
        need(16)
        return {"hex": b[off:off + 16].hex()}, 16
    if c in COMPLEX:
        n = 16 if COMPLEX[c] == "ext" else struct.calcsize(COMPLEX[c])
        need(2 * n)
        return [{"hex": b[off:off + n].hex()}, {"hex": b[off + n:off + 2 * n].hex()}], 2 * n
    if c == 0x20:
        need(2)
        return struct.unpack_from("<H", b, off)[0], 2
    if c == 0x21:
        if flags & 1:
            need(2)
            return bool(b[off] & 0x80), 2
        need(1)
        return b[off], 1
    if c in STRINGS or c == 0x31 or (c == 0x70 and t.kind in (14, 15)):
        need(4)
        n = struct.unpack_from(">i", b, off)[0]
        if n < 0:
            raise VifileError(f"string at {off}: negative count")
        need(4 + n)
        s = b[off + 4:off + 4 + n]
        return ({"hex": s.hex()} if c == 0x31 else s.decode("latin-1")), 4 + n
    if c == 0x32:
        return pathform.unflatten(b, off)
    if c in (0x40, 0x4F):
        nd = len(t.dims)
        need(4 * nd)
        dims = list(struct.unpack_from(">" + "i" * nd, b, off))
        p = off + 4 * nd
        count = math.prod(dims)
        ec = _elem_code(t.elem)
        if ec == 0x20 or (ec == 0x21 and flags & 1):
            last = dims[-1] if dims else 1
            rows = count // last if last else 0
            nwords = rows * ((last + 15) // 16)
            if off + 4 * nd + 2 * nwords > len(b):
                raise Short("packed Booleans run past the data")
            words = struct.unpack_from(("<" if ec == 0x20 else ">") + "H" * nwords, b, p)
            per = (last + 15) // 16
            elems = []
            for r in range(rows):
                for k in range(last):
                    elems.append(bool(words[r * per + k // 16] & (0x8000 >> (k % 16))))
            return {"dims": dims, "elems": elems}, 4 * nd + 2 * nwords
        elems = []
        for _ in range(count):
            x, n = unflatten(t.elem, b, p, flags)
            elems.append(x)
            p += n
            if n == 0 and count > 1:
                elems.extend([x] * (count - len(elems)))
                break
        return {"dims": dims, "elems": elems}, p - off
    if c == 0x50:
        vals = []
        p = off
        for e in t.elems:
            x, n = unflatten(e, b, p, flags)
            vals.append(x)
            p += n
        return vals, p - off
    if c == 0x52:
        need(2)
        k = struct.unpack_from(">H", b, off)[0]
        if k >= len(t.elems):
            return {"select": k}, 0
        x, n = unflatten(t.elems[k], b, off, flags)
        return {"select": k, "value": x}, n
    if c == 0x53:
        return unflatten_variant(b, off)
    if c == 0x54:
        return unflatten(t.inner, b, off, flags)
    if c == 0x70:
        need(4)
        if t.kind in (6, 10):
            return None, 4
        return struct.unpack_from(">I", b, off)[0], 4
    if c == 0x84:
        need(16)
        return None, 16
    if c in AS_IN_MEMORY:
        n = tdm.data_size(t)
        need(n)
        return {"hex": b[off:off + n].hex()}, n
    raise VifileError(f"0x{c:02X} at {off}: no flattened form")


def unflatten_variant(b, off):
    if off + 4 > len(b):
        raise Short("variant: no length")
    total = struct.unpack_from(">i", b, off)[0]
    if total < 4 or off + total > len(b):
        raise Short("variant: length past the data")
    end = off + total
    t, s = tdm.parse(b[:end], off + 4, standard=True)
    p = off + 4 + s
    v = {"td": t, "value": None, "attrs": []}
    if tdm.data_size(t) != 0 or tdm.skip_named(t).code != 0:
        x, n = unflatten(t, b[:end], p, 0)
        v["value"] = x
        p += n
    n = struct.unpack_from(">I", b, p)[0]
    p += 4
    for _ in range(n):
        ln = struct.unpack_from(">i", b, p)[0]
        name = b[p + 4:p + 4 + ln].decode("latin-1")
        p += 4 + ln
        x, k = unflatten_variant(b[:end], p)
        v["attrs"].append([name, x])
        p += k
    return v, total


def command(desc, base, switch):
    """flat: {"td": TD, "value": V, "flags": F} or {"path": P}; with
    "values": [{"td", "value"}, ...] the forms follow each other."""
    from .common import Manifest, sha256
    only_keys(desc, ("td", "value", "flags", "path", "values"), "flat description")
    flags = parse_int(desc.get("flags", 0), "flags")
    items = desc.get("values")
    if items is None:
        items = [{"path": desc["path"]}] if "path" in desc and "td" not in desc else \
            [{"td": desc.get("td"), "value": desc.get("value")}]
    man = Manifest("flat")
    out = bytearray()
    man.data["values"] = []
    for k, it in enumerate(items):
        only_keys(it, ("td", "value", "path"), f"value {k}")
        if "path" in it:
            b = pathform.flatten(it["path"])
            tdhex = ""
        else:
            if it.get("td") is None:
                raise VifileError(f"value {k}: no td")
            t = tdm.from_json(it["td"])
            b = flatten(t, it.get("value"), flags)
            tdhex = tdm.serialize(t, False).hex()
        man.data["values"].append({"offset": len(out), "length": len(b), "native_td": tdhex, "hex": b.hex()})
        man.line("value", k, len(out), len(b), sha256(b), tdhex or "-")
        out += b
    if switch:
        if not switch.startswith("truncate:"):
            raise VifileError("flat switches: truncate:N")
        n = parse_int(switch.split(":", 1)[1], "truncate")
        if not 0 <= n < len(out):
            raise VifileError(f"truncate: the form has {len(out)} bytes")
        out = out[:n]
        man.data["switch"] = switch
    return bytes(out), man


def switches(desc, base):
    return ["truncate:N"]
