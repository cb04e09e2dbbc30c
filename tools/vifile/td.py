"""Type descriptors: every type code with its fields and padded label, in
native (little-endian, as held in memory) or standard (big-endian, as in
files) order; data sizes at data alignment 1; the element table (TD
offset and data offset of every element); and a reader of native TDs,
used to read the independent flat encoder's cases back.

A TD is a 16-bit size, the type code, the flags byte and the code's fields.
The code and flags are one 16-bit code word (code low): native 03 40,
standard 40 03. A label (flag 0x40) follows the fields as a short string
padded to even; every short string inside a TD is padded that way (enum
item lists as a whole)."""
import struct

from .common import VifileError, latin1, only_keys, parse_int, pstr_even

CODES = {
    "Void": 0x00, "I8": 0x01, "I16": 0x02, "I32": 0x03, "I64": 0x04, "U8": 0x05, "U16": 0x06, "U32": 0x07,
    "U64": 0x08, "SGL": 0x09, "DBL": 0x0A, "EXT": 0x0B, "CSG": 0x0C, "CDB": 0x0D, "CXT": 0x0E,
    "EB": 0x15, "EW": 0x16, "EL": 0x17,
    "SGLUnit": 0x19, "DBLUnit": 0x1A, "EXTUnit": 0x1B, "CSGUnit": 0x1C, "CDBUnit": 0x1D, "CXTUnit": 0x1E,
    "OldBoolean": 0x20, "Boolean": 0x21, "String": 0x30, "AZHandle": 0x31, "Path": 0x32, "String33": 0x33,
    "Code34": 0x34, "Code35": 0x35, "DAQChannel": 0x37, "StrSlice": 0x3F, "Array": 0x40, "Array41": 0x41,
    "ArraySlice": 0x4F, "Cluster": 0x50, "Union": 0x52, "QvVariant": 0x53, "WDT": 0x54, "FixedBlock": 0x60,
    "Wrap61": 0x61, "Wrap62": 0x62, "OpaqueBlock": 0x63, "Refnum": 0x70, "Code71": 0x71, "Code72": 0x72,
    "Code80": 0x80, "Code81": 0x81, "Wrap83": 0x83, "OleVariant": 0x84, "ConPane": 0xF0, "Named": 0xF1,
    "CodeF2": 0xF2,
}
NAMES = {v: k for k, v in CODES.items()}

OLDER_STRINGS = 0x04502005     # TDs of versions below it have no length word in their strings
ENGINE_VERSION = 0x06108004

HEADER_ONLY = set(range(0x00, 0x0F)) | {0x20, 0x21, 0x34, 0x35, 0x53, 0x80}
ENUMS = {0x15, 0x16, 0x17}
UNITS = set(range(0x19, 0x1F))
LENGTHED = {0x30, 0x32, 0x33, 0x3F}
ARRAYS = {0x40, 0x41, 0x4F}
AGGREGATES = {0x50, 0x52}
WRAPS = {0x61, 0x62, 0x83}
UNDEFINED = {0x71, 0x72, 0x81}
REFNUM_INNER = {1, 17, 18}
REFNUM_STRING = {6, 10, 11, 14, 15}
KIND_SIZE = (0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0)


class TD:
    """One type descriptor as a tree. Fields that a code does not use stay None."""

    def __init__(self, code, flags=0, label=None):
        self.code = code
        self.flags = flags
        self.label = label
        self.items = None        # enums: list of bytes
        self.units = None        # unit numerics: list of (code, exponent)
        self.length = -1         # strings, paths, slices, DAQChannel
        self.channel_class = 0
        self.handle_type = 0
        self.dims = None         # arrays: list of i32 words
        self.elem = None         # arrays
        self.elems = None        # clusters, unions
        self.kind = None         # WDT, Refnum, OleVariant
        self.inner = None        # WDT, wraps, refnum kinds 1/17/18, Named
        self.count = 0           # FixedBlock, OpaqueBlock
        self.align = 1           # OpaqueBlock
        self.name = None         # Named, refnum string kinds and kind 7
        self.word = 0            # Named, CodeF2
        self.class_word = None   # refnum kind 8
        self.block = None        # refnum kind 8: the embedded TD
        self.pane_word = 0       # ConPane
        self.terms = None        # ConPane: list of (flags, TD)
        self.raw = b""           # undefined codes: their field bytes
        self.extra = b""         # bytes after a code's fields (a foreign or older TD)


def _code(v, what):
    if isinstance(v, str):
        if v in CODES:
            return CODES[v]
        try:
            v = int(v, 0)
        except ValueError:
            raise VifileError(f"{what}: unknown type code {v!r}") from None
    v = parse_int(v, what)
    if not 0 <= v <= 0xFF:
        raise VifileError(f"{what}: type code {v} is not a byte")
    return v


def _dim(v, what):
    if isinstance(v, dict):
        only_keys(v, ("bounded", "prealloc"), what)
        if "bounded" in v:
            n = parse_int(v["bounded"], what)
            if not 0 <= n <= 0x7FFFFFFF:
                raise VifileError(f"{what}: bounded size out of range")
            return 0x80000000 | n
        return parse_int(v["prealloc"], what) & 0xFFFFFFFF
    n = parse_int(v, what)
    if not -0x80000000 <= n <= 0xFFFFFFFF:
        raise VifileError(f"{what}: {n} is not a 32-bit word")
    return n & 0xFFFFFFFF


TD_KEYS = ("code", "flags", "label", "items", "units", "length", "bounded", "prealloc", "channel_class",
           "handle_type", "dims", "elem", "elems", "kind", "inner", "count", "align", "name", "word",
           "class", "class_word", "block", "pane_word", "terms", "fields_hex", "extra_hex")


def from_json(j, what="td"):
    """A TD tree from its JSON description (or a code name alone)."""
    if isinstance(j, TD):
        return j
    if isinstance(j, (str, int)):
        j = {"code": j}
    only_keys(j, TD_KEYS, what)
    if "code" not in j:
        raise VifileError(f"{what}: no code")
    c = _code(j["code"], what)
    t = TD(c, parse_int(j.get("flags", 0), what + " flags") & 0xFF)
    if "label" in j and j["label"] is not None:
        t.label = latin1(j["label"], what + " label")
        if len(t.label) > 255:
            raise VifileError(f"{what}: label longer than 255 bytes")
        t.flags |= 0x40
    elif t.flags & 0x40:
        raise VifileError(f"{what}: flag 0x40 without a label")
    w = f"{what} ({NAMES.get(c, hex(c))})"
    if c in ENUMS:
        t.items = [latin1(s, w + " item") for s in j.get("items", [])]
    elif c in UNITS:
        t.units = [(parse_int(u[0], w), parse_int(u[1], w)) for u in j.get("units", [])]
    elif c in LENGTHED or c == 0x37:
        if "bounded" in j:
            t.length = 0x80000000 | parse_int(j["bounded"], w)
        elif "prealloc" in j:
            t.length = parse_int(j["prealloc"], w)
        else:
            t.length = parse_int(j.get("length", -1), w)
        t.length &= 0xFFFFFFFF
        t.channel_class = parse_int(j.get("channel_class", 0), w)
    elif c == 0x31:
        t.handle_type = parse_int(j.get("handle_type", 0), w)
    elif c in ARRAYS:
        t.dims = [_dim(d, w + " dim") for d in j.get("dims", [-1])]
        if "elem" not in j:
            raise VifileError(f"{w}: no elem")
        t.elem = from_json(j["elem"], w + " elem")
    elif c in AGGREGATES:
        t.elems = [from_json(e, f"{w} elem {k}") for k, e in enumerate(j.get("elems", []))]
    elif c == 0x54:
        t.kind = parse_int(j.get("kind", 1), w)
        if "inner" not in j:
            raise VifileError(f"{w}: no inner cluster")
        t.inner = from_json(j["inner"], w + " inner")
    elif c in WRAPS:
        if "inner" not in j:
            raise VifileError(f"{w}: no inner")
        t.inner = from_json(j["inner"], w + " inner")
    elif c == 0x60:
        t.count = parse_int(j.get("count", 0), w)
    elif c == 0x63:
        t.count = parse_int(j.get("count", 0), w)
        t.align = parse_int(j.get("align", 1), w)
    elif c == 0x70:
        t.kind = parse_int(j.get("kind", 0), w)
        if t.kind in REFNUM_INNER:
            if "inner" not in j:
                raise VifileError(f"{w}: refnum kind {t.kind} needs an inner TD")
            t.inner = from_json(j["inner"], w + " inner")
        elif t.kind in REFNUM_STRING:
            t.name = latin1(j.get("name", ""), w + " name")
        elif t.kind == 7:
            t.name = latin1(j["name"], w) if "name" in j else bytes([parse_int(j.get("class", 15), w)])
            if not t.name:
                raise VifileError(f"{w}: refnum kind 7 needs a non-empty class string")
        elif t.kind == 8:
            t.class_word = parse_int(j.get("class_word", 1), w)
            if t.class_word != 1:
                t.block = from_json(j.get("block", "Void"), w + " block")
    elif c == 0x84:
        t.kind = parse_int(j.get("kind", 1), w)
    elif c == 0xF0:
        t.pane_word = parse_int(j.get("pane_word", 0), w)
        t.terms = []
        for k, term in enumerate(j.get("terms", [])):
            if isinstance(term, dict) and "td" in term:
                only_keys(term, ("td", "flags"), f"{w} term {k}")
                t.terms.append((parse_int(term.get("flags", 0), w), from_json(term["td"], f"{w} term {k}")))
            else:
                t.terms.append((0, from_json(term, f"{w} term {k}")))
    elif c == 0xF1:
        t.word = parse_int(j.get("word", 0), w)
        t.name = latin1(j.get("name", ""), w + " name")
        if "inner" not in j:
            raise VifileError(f"{w}: no inner")
        t.inner = from_json(j["inner"], w + " inner")
    elif c == 0xF2:
        t.word = parse_int(j.get("word", 0), w)
    if "extra_hex" in j:
        t.extra = bytes.fromhex("".join(j["extra_hex"].split()))
    if "fields_hex" in j:
        if c not in UNDEFINED:
            raise VifileError(f"{w}: fields_hex is only for the undefined codes 0x71, 0x72, 0x81")
        t.raw = bytes.fromhex("".join(j["fields_hex"].split()))
    return t


def _w16(v, order):
    return struct.pack(order + "H", v & 0xFFFF)


def _w32(v, order):
    return struct.pack(order + "I", v & 0xFFFFFFFF)


def serialize(t, standard=False, version=ENGINE_VERSION, typemap=False, daq_class=True):
    """The TD's bytes in native or standard form. typemap: the top-level
    cluster of a type map, whose size word is 0xFFFF above 65534 bytes.
    daq_class False: DAQChannel TDs without their channel class (the
    layout of versions before 0x06006012)."""
    o = ">" if standard else "<"
    c = t.code
    body = bytearray()
    if c in HEADER_ONLY:
        pass
    elif c in ENUMS:
        body += _w16(len(t.items), o)
        items = b"".join(bytes([len(s)]) + s for s in t.items)
        body += items + (b"\0" if len(items) % 2 else b"")
    elif c in UNITS:
        body += _w16(len(t.units), o)
        for uc, ue in t.units:
            body += _w16(uc, o) + _w16(ue, o)
    elif c in LENGTHED or c == 0x37:
        if version >= OLDER_STRINGS:
            body += _w32(t.length, o)
        if c == 0x37 and daq_class:
            body += _w16(t.channel_class, "<")     # not converted by standardisation
    elif c == 0x31:
        body += _w16(t.handle_type, o)
    elif c in ARRAYS:
        body += _w16(len(t.dims), o)
        for d in t.dims:
            body += _w32(d, o)
        body += serialize(t.elem, standard, version, daq_class=daq_class)
    elif c in AGGREGATES:
        body += _w16(len(t.elems), o)
        for e in t.elems:
            body += serialize(e, standard, version, daq_class=daq_class)
    elif c == 0x54:
        body += _w16(t.kind, o) + serialize(t.inner, standard, version, daq_class=daq_class)
    elif c in WRAPS:
        body += serialize(t.inner, standard, version, daq_class=daq_class)
    elif c == 0x60:
        body += _w32(t.count, o)
    elif c == 0x63:
        body += _w32(t.count, o) + _w16(t.align, o)
    elif c == 0x70:
        body += _w16(t.kind, o)
        if t.kind in REFNUM_INNER:
            body += serialize(t.inner, standard, version, daq_class=daq_class)
        elif t.kind in REFNUM_STRING or t.kind == 7:
            body += pstr_even(t.name)
        elif t.kind == 8:
            body += _w16(t.class_word, o)
            if t.class_word != 1:
                body += serialize(t.block, standard, version, daq_class=daq_class)
    elif c == 0x84:
        body += _w16(t.kind, o)
    elif c == 0xF0:
        body += _w16(len(t.terms), o) + _w16(t.pane_word, o)
        for fl, _ in t.terms:
            body += _w16(fl, o)
        for _, tt in t.terms:
            body += serialize(tt, standard, version, daq_class=daq_class)
    elif c == 0xF1:
        body += _w32(t.word, o) + pstr_even(t.name) + serialize(t.inner, standard, version, daq_class=daq_class)
    elif c == 0xF2:
        body += _w32(t.word, o)
    elif c in UNDEFINED:
        body += t.raw
    else:
        raise VifileError(f"type code 0x{c:02X} is not a type code")
    body += t.extra
    if t.label is not None:
        body += pstr_even(t.label)
    size = 4 + len(body)
    if size % 2:
        raise VifileError(f"{NAMES.get(c, hex(c))}: odd TD size {size}")
    if size > 0xFFFE and typemap and c == 0x50:
        word = 0xFFFF
    elif size > 0xFFFF or (size == 0xFFFF):
        raise VifileError(f"{NAMES.get(c, hex(c))}: a TD of {size} bytes needs a type map (a cluster)")
    else:
        word = size
    code_word = c | (t.flags << 8)
    return _w16(word, o) + _w16(code_word, o) + bytes(body)


def skip_named(t):
    while t.code == 0xF1:
        t = t.inner
    return t


def data_size(t):
    """DataSize at data alignment 1: elements lie back to back."""
    t = skip_named(t)
    if t.code == 0x54:
        t = skip_named(t.inner)
    c = t.code
    if c in (0x00, 0x62):
        return 0
    if 0x01 <= c <= 0x1E:
        return KIND_SIZE[c & 0xF]
    if c == 0x20:
        return 2
    if c == 0x21:
        return 1
    if c == 0x3F:
        return 12
    if c == 0x4F:
        return 4 + 8 * len(t.dims)
    if c == 0x50:
        return sum(data_size(e) for e in t.elems)
    if c == 0x52:
        return max((data_size(e) for e in t.elems), default=0)
    if c in (0x60, 0x63):
        return t.count
    if c == 0x61:
        return data_size(t.inner)
    if c == 0x84:
        return 4 if t.kind == 1 else 0
    if c in (0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x40, 0x41, 0x53, 0x70, 0x71, 0x72, 0x80, 0x81, 0x83,
             0xF0, 0xF2):
        return 4
    return KIND_SIZE[c & 0xF]


def has_handles(t):
    """TDHasDataHandles: does the data hold handles (refnums count as none)."""
    t = skip_named(t)
    c = t.code
    if c == 0x54:
        return has_handles(t.inner)
    if c in (0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x3F, 0x40, 0x4F, 0x53):
        return True
    if c in AGGREGATES:
        return any(has_handles(e) for e in t.elems)
    return c == 0x84 and t.kind == 1


def element_table(t, standard=False, version=ENGINE_VERSION, typemap=False):
    """Rows (path, TD offset, data offset, data size, code, flags, label) of
    the TD and, through clusters (named wrappers skipped), every element."""
    rows = []

    def walk(node, path, td_off, data_off):
        rows.append((path, td_off, data_off, data_size(node), node.code, node.flags, node.label))
        inner = node
        off = td_off
        while inner.code == 0xF1:
            off += 8 + len(pstr_even(inner.name))
            inner = inner.inner
        if inner.code == 0x50:
            p = off + 6
            d = data_off
            for k, e in enumerate(inner.elems):
                walk(e, f"{path}.{k}" if path else str(k), p, d)
                p += len(serialize(e, standard, version))
                d += data_size(e)

    walk(t, "", 0, 0)
    return rows


# --- reading native (or standard) TDs back into trees ---------------------

def parse(b, off=0, standard=False, version=ENGINE_VERSION, daq_class=True):
    """(TD, size) of the TD at off; raises VifileError on malformed bytes.
    daq_class as for serialize."""
    o = ">" if standard else "<"

    def r16(p):
        if p + 2 > end:
            raise VifileError(f"TD at {off}: field at {p} runs past its size")
        return struct.unpack_from(o + "H", b, p)[0]

    def r32(p):
        if p + 4 > end:
            raise VifileError(f"TD at {off}: field at {p} runs past its size")
        return struct.unpack_from(o + "I", b, p)[0]

    def rpstr(p):
        if p >= end or p + 1 + b[p] > end:
            raise VifileError(f"TD at {off}: short string at {p} runs past its size")
        n = b[p]
        return bytes(b[p + 1:p + 1 + n]), (n + 2) & ~1

    if off + 4 > len(b):
        raise VifileError(f"TD at {off}: past the end")
    size = struct.unpack_from(o + "H", b, off)[0]
    cw = struct.unpack_from(o + "H", b, off + 2)[0]
    c, flags = cw & 0xFF, cw >> 8
    end = off + size
    if size < 4 or end > len(b) or size % 2:
        raise VifileError(f"TD at {off}: size {size} does not fit")
    t = TD(c, flags)
    p = off + 4
    if c in HEADER_ONLY:
        pass
    elif c in ENUMS:
        n = r16(p)
        p += 2
        t.items = []
        q = p
        for _ in range(n):
            if q >= end or q + 1 + b[q] > end:
                raise VifileError(f"TD at {off}: enum items run past its size")
            t.items.append(bytes(b[q + 1:q + 1 + b[q]]))
            q += 1 + b[q]
        p = q + ((q - p) % 2)
    elif c in UNITS:
        n = r16(p)
        t.units = [(struct.unpack(o + "h", struct.pack(o + "H", r16(p + 2 + 4 * k)))[0],
                    struct.unpack(o + "h", struct.pack(o + "H", r16(p + 4 + 4 * k)))[0]) for k in range(n)]
        p += 2 + 4 * n
    elif c in LENGTHED or c == 0x37:
        if version >= OLDER_STRINGS:
            t.length = r32(p)
            p += 4
        if c == 0x37 and daq_class:
            if p + 2 > end:
                raise VifileError(f"TD at {off}: no channel class")
            t.channel_class = struct.unpack_from("<H", b, p)[0]
            p += 2
    elif c == 0x31:
        t.handle_type = r16(p)
        p += 2
    elif c in ARRAYS:
        n = r16(p)
        t.dims = [r32(p + 2 + 4 * k) for k in range(n)]
        p += 2 + 4 * n
        t.elem, s = parse(b, p, standard, version, daq_class)
        p += s
    elif c in AGGREGATES:
        n = r16(p)
        p += 2
        t.elems = []
        for _ in range(n):
            e, s = parse(b, p, standard, version, daq_class)
            t.elems.append(e)
            p += s
    elif c == 0x54:
        t.kind = r16(p)
        t.inner, s = parse(b, p + 2, standard, version, daq_class)
        p += 2 + s
    elif c in WRAPS:
        t.inner, s = parse(b, p, standard, version, daq_class)
        p += s
    elif c == 0x60:
        t.count = r32(p)
        p += 4
    elif c == 0x63:
        t.count = r32(p)
        t.align = r16(p + 4)
        p += 6
    elif c == 0x70:
        t.kind = r16(p)
        p += 2
        if t.kind in REFNUM_INNER:
            t.inner, s = parse(b, p, standard, version, daq_class)
            p += s
        elif t.kind in REFNUM_STRING or t.kind == 7:
            t.name, s = rpstr(p)
            p += s
        elif t.kind == 8:
            t.class_word = r16(p)
            p += 2
            if t.class_word != 1:
                t.block, s = parse(b, p, standard, version, daq_class)
                p += s
    elif c == 0x84:
        t.kind = r16(p)
        p += 2
    elif c == 0xF0:
        n = r16(p)
        t.pane_word = r16(p + 2)
        fl = [r16(p + 4 + 2 * k) for k in range(n)]
        p += 4 + 2 * n
        t.terms = []
        for k in range(n):
            e, s = parse(b, p, standard, version, daq_class)
            t.terms.append((fl[k], e))
            p += s
    elif c == 0xF1:
        t.word = r32(p)
        t.name, s = rpstr(p + 4)
        t.inner, s2 = parse(b, p + 4 + s, standard, version, daq_class)
        p += 4 + s + s2
    elif c == 0xF2:
        t.word = r32(p)
        p += 4
    elif c in UNDEFINED:
        t.raw = bytes(b[p:end])
        p = end
    else:
        raise VifileError(f"TD at {off}: 0x{c:02X} is not a type code")
    if flags & 0x40:
        t.label, s = rpstr(p)
        p += s
    if p != end:
        raise VifileError(f"TD at {off}: fields end at {p - off}, its size says {size}")
    return t, size


def command(desc, base, switch):
    """td: {"td": TD, "form": "native"|"standard", "version": V, "typemap": bool}."""
    from .common import Manifest, esc, sha256, text
    only_keys(desc, ("td", "form", "version", "typemap"), "td description")
    if "td" not in desc:
        raise VifileError("td description: no td")
    t = from_json(desc["td"])
    form = desc.get("form", "standard")
    if form not in ("native", "standard"):
        raise VifileError("form: native or standard")
    version = parse_int(desc.get("version", ENGINE_VERSION), "version")
    typemap = bool(desc.get("typemap", False))
    std = form == "standard"
    content = serialize(t, std, version, typemap)
    man = Manifest("td")
    if switch:
        content = malform(content, switch, std)
        man.data["switch"] = switch
    man.data["form"] = form
    man.data["native_hex"] = serialize(t, False, version, typemap).hex()
    man.data["standard_hex"] = serialize(t, True, version, typemap).hex()
    rows = element_table(t, std, version)
    man.data["elements"] = [{"path": p, "td_offset": a, "data_offset": d, "data_size": s, "code": c, "flags": f,
                             "label": text(lb)} for p, a, d, s, c, f, lb in rows]
    man.line("td", form, len(content), sha256(content))
    man.line("native", man.data["native_hex"])
    man.line("standard", man.data["standard_hex"])
    for p, a, d, s, c, f, lb in rows:
        man.line("elem", p or ".", a, d, s, f"0x{c:02X}", f"0x{f:02X}", esc(lb))
    return content, man


MALFORMED = ("size+2", "size-2", "odd_size", "bad_code", "label_flag", "count+1", "size_past")


def malform(content, name, standard):
    """One malformed TD (standard or native alike, on the top-level TD):
    its size word 2 larger or smaller, odd, past the bytes, a code that is not
    a type code, the label flag without a label, an element count one larger."""
    b = bytearray(content)
    big = standard
    o = ">" if big else "<"
    size = struct.unpack_from(o + "H", b, 0)[0]
    if name == "size+2":
        struct.pack_into(o + "H", b, 0, size + 2)
    elif name == "size-2":
        struct.pack_into(o + "H", b, 0, size - 2)
    elif name == "odd_size":
        struct.pack_into(o + "H", b, 0, size - 1)
    elif name == "size_past":
        struct.pack_into(o + "H", b, 0, 0xFFFE if size != 0xFFFE else 0xFFFC)
    elif name == "bad_code":
        b[2 if not big else 3] = 0x0F
    elif name == "label_flag":
        b[3 if not big else 2] |= 0x40
    elif name == "count+1":
        code = b[2 if not big else 3]
        if code not in (0x50, 0x52, 0xF0, 0x15, 0x16, 0x17):
            raise VifileError("switch count+1: the TD has no element count")
        n = struct.unpack_from(o + "H", b, 4)[0]
        struct.pack_into(o + "H", b, 4, n + 1)
    else:
        raise VifileError(f"unknown switch {name!r}; td switches: {', '.join(MALFORMED)}")
    return bytes(b)


def switches(desc, base):
    return list(MALFORMED)
