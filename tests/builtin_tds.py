#!/usr/bin/env python3
# A second, independent description of the engine's 367 built-in type
# descriptors and its four built-in waveform TDs, with a small TD encoder of
# its own. The engine's tests compare every slot of the engine's constant
# table with the bytes printed here, byte for byte.
#
#   python3 tests/builtin_tds.py dump             memory form, one line a slot
#   python3 tests/builtin_tds.py dump --standard  the same in standard form
#   python3 tests/builtin_tds.py selftest         checks of this script itself
#
# dump prints "<slot> <hex>" for slots 0-366 in order ("<slot> null" for an
# empty slot), then "wave:kind1" ... "wave:kind4" with the array-of-waveform
# TD of each waveform kind. Hex is lower case, two digits a byte, no spaces.
#
# Byte orders: a TD lives in memory in native (little-endian) order; files
# and peers carry it in standard (big-endian) order. encode() gives the memory
# form, encode_standard() the standard one. The slots are written below in
# the notation the table is documented in and parsed by parse_td().

import re
import struct
import sys

# ---------------------------------------------------------------------------
# Type codes

CODES = {
    "Void": 0x00, "I8": 0x01, "I16": 0x02, "I32": 0x03, "I64": 0x04,
    "U8": 0x05, "U16": 0x06, "U32": 0x07, "U64": 0x08, "SGL": 0x09,
    "DBL": 0x0A, "EXT": 0x0B, "CSG": 0x0C, "CDB": 0x0D, "CXT": 0x0E,
    "EB": 0x15, "EW": 0x16, "EL": 0x17,
    "SGLUnit": 0x19, "DBLUnit": 0x1A, "EXTUnit": 0x1B, "CSGUnit": 0x1C,
    "CDBUnit": 0x1D, "CXTUnit": 0x1E,
    "OldBoolean": 0x20, "Boolean": 0x21,
    "String": 0x30, "AZHandle": 0x31, "Path": 0x32, "String33": 0x33,
    "Code34": 0x34, "Code35": 0x35, "DAQChannel": 0x37, "StrSlice": 0x3F,
    "Array": 0x40, "Array41": 0x41, "ArraySlice": 0x4F,
    "Cluster": 0x50, "Union": 0x52, "QvVariant": 0x53, "WDT": 0x54,
    "FixedBlock": 0x60, "Wrap61": 0x61, "Wrap62": 0x62, "OpaqueBlock": 0x63,
    "Refnum": 0x70, "Code71": 0x71, "Code72": 0x72, "Code80": 0x80,
    "Code81": 0x81, "Wrap83": 0x83, "OleVariant": 0x84,
    "ConPane": 0xF0, "Named": 0xF1, "CodeF2": 0xF2,
}
NAMES = {v: k for k, v in CODES.items()}

LABEL_FLAG = 0x40

# Codes with no field after the header (their label, if any, sits at 4).
# 0x71, 0x72 and 0x81 have no defined fields and no defined label place.
HEADER_ONLY = set(range(0x00, 0x0F)) | {0x20, 0x21, 0x34, 0x35, 0x53, 0x80}
UNDEFINED_FIELDS = {0x71, 0x72, 0x81}
ENUMS = {0x15, 0x16, 0x17}
UNITS = set(range(0x19, 0x1F))
LENGTH_WORD = {0x30, 0x32, 0x33, 0x3F}       # DAQChannel (0x37) has one too
ARRAYS = {0x40, 0x41, 0x4F}
CLUSTERS = {0x50, 0x52}
WRAPS = {0x61, 0x62, 0x83}
REFNUM_INNER = {1, 17, 18}                   # an inner TD at 6
REFNUM_STRING = {6, 7, 10, 11, 14, 15}       # a short string at 6
REFNUM_KINDS = 20                            # kinds 20 and up are invalid

# Class strings that the built-in refnums of these kinds carry: kind 7 a
# one-byte class string holding class number 15; kind 11 the image
# acquisition class name; kind 14 "Instr"; kind 15 the current form of an
# IVI class string, a short string of length n + 2 that holds the short
# string of the n-character class name followed by a zero byte.
BUILTIN_REFNUM_STRINGS = {
    7: b"\x0f",
    11: b"Visoq",
    14: b"Instr",
    15: b"\x03IVI\x00",
}


class TD:
    """One type descriptor as a tree: code, optional label, fields by name.

    label None means no label flag; b"" is the flagged empty label."""

    def __init__(self, code, label=None, **fields):
        self.code = CODES[code] if isinstance(code, str) else code
        self.label = label
        self.flags = 0            # flag bits other than the label flag
        self.f = fields

    def __repr__(self):
        return "TD(%s, %r, %r)" % (NAMES.get(self.code, hex(self.code)),
                                   self.label, self.f)


def pstr_padded(s):
    """A short string padded to an even length with one zero byte."""
    if len(s) > 255:
        raise ValueError("short string too long: %r" % s)
    out = bytes([len(s)]) + s
    return out + b"\x00" if len(out) % 2 else out


# ---------------------------------------------------------------------------
# Encoder. A TD becomes a list of chunks: ("w16", v) and ("w32", v) are
# words that change order between memory and standard form, ("n16", v) a
# 16-bit word that keeps its native order in both, ("raw", bytes) bytes that
# are never swapped (names, labels, item lists, class strings).

def td_chunks(td):
    body = body_chunks(td)
    if td.label is not None:
        if td.code in UNDEFINED_FIELDS:
            raise ValueError("code 0x%02x has no label place" % td.code)
        body.append(("raw", pstr_padded(td.label)))
    size = 4 + sum(chunk_width(p) for p in body)
    if size > 0xFFFE:
        raise ValueError("TD too large: %d" % size)
    flags = td.flags | (LABEL_FLAG if td.label is not None else 0)
    # The type code and the flags byte form one 16-bit code word, code in
    # the low byte: in standard form the flags byte comes first.
    return [("w16", size), ("w16", td.code | flags << 8)] + body


def chunk_width(p):
    kind, v = p
    if kind == "raw":
        return len(v)
    return 4 if kind == "w32" else 2


def body_chunks(td):
    c, f = td.code, td.f
    if c in HEADER_ONLY or c in UNDEFINED_FIELDS:
        return []
    if c in ENUMS:
        items = b"".join(bytes([len(s)]) + s for s in f["items"])
        if len(items) % 2:
            items += b"\x00"     # the item list as a whole is padded to even
        return [("w16", len(f["items"])), ("raw", items)]
    if c in UNITS:
        out = [("w16", len(f["units"]))]
        for code, exponent in f["units"]:
            out += [("w16", code), ("w16", exponent)]
        return out
    if c in LENGTH_WORD:
        return [("w32", f.get("length", -1))]
    if c == 0x37:
        # The channel class is carried unchanged by standardisation.
        return [("w32", f.get("length", -1)), ("n16", f["channel_class"])]
    if c == 0x31:
        return [("w16", f["handle_type"])]
    if c in ARRAYS:
        out = [("w16", len(f["dims"]))] + [("w32", d) for d in f["dims"]]
        return out + td_chunks(f["elem"])
    if c in CLUSTERS:
        out = [("w16", len(f["elems"]))]
        for e in f["elems"]:
            out += td_chunks(e)
        return out
    if c == 0x54:
        return [("w16", f["kind"])] + td_chunks(f["inner"])
    if c == 0x60:
        return [("w32", f["count"])]
    if c == 0x63:
        return [("w32", f["count"]), ("w16", f["align"])]
    if c in WRAPS:
        return td_chunks(f["inner"])
    if c == 0x70:
        return refnum_chunks(td)
    if c == 0x84:
        return [("w16", f["kind"])]
    if c == 0xF0:
        terms = f["terminals"]
        out = [("w16", len(terms)), ("w16", f["pane"])]
        out += [("w16", flag) for flag, _ in terms]
        for _, t in terms:
            out += td_chunks(t)
        return out
    if c == 0xF1:
        return ([("w32", f.get("word", 0)), ("raw", pstr_padded(f["name"]))]
                + td_chunks(f["inner"]))
    if c == 0xF2:
        return [("w32", f["word"])]
    raise ValueError("not a type code: 0x%02x" % c)


def refnum_chunks(td):
    k = td.f["kind"]
    if not 0 <= k < REFNUM_KINDS:
        raise ValueError("refnum kind %d" % k)
    out = [("w16", k)]
    if k in REFNUM_INNER:
        return out + td_chunks(td.f["inner"])
    if k in REFNUM_STRING:
        s = td.f["string"]
        if k == 7 and not s:
            raise ValueError("a kind-7 class string is never empty")
        return out + [("raw", pstr_padded(s))]
    if k == 8:
        # The class record starts at the kind word: class word at 6 and,
        # for a class word other than 1, a block that begins with its own
        # size; in the built-ins that block is a Void TD, converted as one.
        out.append(("w16", td.f["class_word"]))
        if td.f["class_word"] != 1:
            out += td_chunks(td.f.get("block", TD("Void")))
        return out
    return out


def serialize(chunks, big):
    order = ">" if big else "<"
    out = bytearray()
    for kind, v in chunks:
        if kind == "raw":
            out += v
        elif kind == "w16":
            out += struct.pack(order + "H", v & 0xFFFF)
        elif kind == "w32":
            out += struct.pack(order + "I", v & 0xFFFFFFFF)
        else:
            out += struct.pack("<H", v & 0xFFFF)
    return bytes(out)


def encode(td):
    """The memory form (native, little-endian) of a TD."""
    return serialize(td_chunks(td), big=False)


def encode_standard(td):
    """The standard form (big-endian) of a TD, as files and peers carry it."""
    return serialize(td_chunks(td), big=True)


# ---------------------------------------------------------------------------
# Decoder: an independent walk over encoded bytes that checks every size
# against its parent and gives back the tree, so that the self-test can show
# that sizes nest and that both byte orders describe the same TD.

class Malformed(Exception):
    pass


class Reader:
    def __init__(self, buf, big):
        self.buf, self.big = buf, big

    def u16(self, p, end, native=False):
        if p + 2 > end:
            raise Malformed("u16 at %d past %d" % (p, end))
        order = "<" if native or not self.big else ">"
        return struct.unpack_from(order + "H", self.buf, p)[0]

    def i16(self, p, end):
        v = self.u16(p, end)
        return v - 0x10000 if v & 0x8000 else v

    def i32(self, p, end):
        if p + 4 > end:
            raise Malformed("i32 at %d past %d" % (p, end))
        return struct.unpack_from(">i" if self.big else "<i", self.buf, p)[0]

    def pstr(self, p, end):
        """A padded short string at p: (bytes, position after the pad)."""
        if p >= end:
            raise Malformed("short string at %d past %d" % (p, end))
        n = self.buf[p]
        after = p + ((n + 2) & ~1)
        if after > end:
            raise Malformed("short string at %d runs past %d" % (p, end))
        if n % 2 == 0 and self.buf[p + 1 + n] != 0:
            raise Malformed("pad byte at %d not zero" % (p + 1 + n))
        return bytes(self.buf[p + 1:p + 1 + n]), after

    def td(self, p, limit, depth=0):
        """The TD at p inside [p, limit): (TD, p + its size)."""
        if depth > 64:
            raise Malformed("nested too deep")
        size = self.u16(p, limit)
        word = self.u16(p + 2, limit)
        if size < 4 or size % 2 or p + size > limit:
            raise Malformed("size %d at %d (limit %d)" % (size, p, limit))
        end = p + size
        code, flags = word & 0xFF, word >> 8
        td = TD(code)
        td.flags = flags & ~LABEL_FLAG
        q = self.fields(td, p + 4, end, depth)
        if flags & LABEL_FLAG:
            td.label, q = self.pstr(q, end)
        if q != end:
            raise Malformed("code 0x%02x at %d: fields end at %d, size says %d"
                            % (code, p, q, end))
        return td, end

    def fields(self, td, q, end, depth):
        c, f = td.code, td.f
        if c in HEADER_ONLY or c in UNDEFINED_FIELDS:
            return q
        if c in ENUMS:
            n = self.u16(q, end)
            q += 2
            start, items = q, []
            for _ in range(n):
                if q >= end or q + 1 + self.buf[q] > end:
                    raise Malformed("item list past its TD")
                items.append(bytes(self.buf[q + 1:q + 1 + self.buf[q]]))
                q += 1 + self.buf[q]
            if (q - start) % 2:
                q += 1
            f["items"] = items
            return q
        if c in UNITS:
            n = self.u16(q, end)
            f["units"] = [(self.i16(q + 2 + 4 * i, end),
                           self.i16(q + 4 + 4 * i, end)) for i in range(n)]
            return q + 2 + 4 * n
        if c in LENGTH_WORD:
            f["length"] = self.i32(q, end)
            return q + 4
        if c == 0x37:
            f["length"] = self.i32(q, end)
            f["channel_class"] = self.u16(q + 4, end, native=True)
            return q + 6
        if c == 0x31:
            f["handle_type"] = self.u16(q, end)
            return q + 2
        if c in ARRAYS:
            n = self.u16(q, end)
            f["dims"] = [self.i32(q + 2 + 4 * i, end) for i in range(n)]
            f["elem"], q = self.td(q + 2 + 4 * n, end, depth + 1)
            return q
        if c in CLUSTERS:
            n = self.u16(q, end)
            q += 2
            f["elems"] = []
            for _ in range(n):
                e, q = self.td(q, end, depth + 1)
                f["elems"].append(e)
            return q
        if c == 0x54:
            f["kind"] = self.u16(q, end)
            f["inner"], q = self.td(q + 2, end, depth + 1)
            return q
        if c == 0x60:
            f["count"] = self.i32(q, end)
            return q + 4
        if c == 0x63:
            f["count"] = self.i32(q, end)
            f["align"] = self.i16(q + 4, end)
            return q + 6
        if c in WRAPS:
            f["inner"], q = self.td(q, end, depth + 1)
            return q
        if c == 0x70:
            k = f["kind"] = self.u16(q, end)
            q += 2
            if k >= REFNUM_KINDS:
                raise Malformed("refnum kind %d" % k)
            if k in REFNUM_INNER:
                f["inner"], q = self.td(q, end, depth + 1)
            elif k in REFNUM_STRING:
                f["string"], q = self.pstr(q, end)
            elif k == 8:
                f["class_word"] = self.u16(q, end)
                q += 2
                if f["class_word"] != 1:
                    f["block"], q = self.td(q, end, depth + 1)
            return q
        if c == 0x84:
            f["kind"] = self.u16(q, end)
            return q + 2
        if c == 0xF0:
            n = self.u16(q, end)
            f["pane"] = self.u16(q + 2, end)
            flags = [self.u16(q + 4 + 2 * i, end) for i in range(n)]
            q += 4 + 2 * n
            f["terminals"] = []
            for flag in flags:
                t, q = self.td(q, end, depth + 1)
                f["terminals"].append((flag, t))
            return q
        if c == 0xF1:
            f["word"] = self.i32(q, end)
            f["name"], q = self.pstr(q + 4, end)
            f["inner"], q = self.td(q, end, depth + 1)
            return q
        if c == 0xF2:
            f["word"] = self.i32(q, end)
            return q + 4
        raise Malformed("not a type code: 0x%02x" % c)


def decode(buf, big=False):
    td, end = Reader(buf, big).td(0, len(buf))
    if end != len(buf):
        raise Malformed("%d bytes after the TD" % (len(buf) - end))
    return td


# ---------------------------------------------------------------------------
# Data size with packed data (data alignment 1, as the engine runs): every
# element follows the previous one directly.

KIND_SIZES = [0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0]
FOUR_BYTE_DATA = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x40, 0x41,
                  0x53, 0x70, 0x71, 0x72, 0x80, 0x81, 0x83}


def packed_data_size(td):
    while td.code == 0xF1:
        td = td.f["inner"]
    if td.code == 0x54:
        td = td.f["inner"]
    c = td.code
    if c in (0x00, 0x62):
        return 0
    if 0x01 <= c <= 0x1E:
        return KIND_SIZES[c & 15]
    if c == 0x20:
        return 2
    if c == 0x21:
        return 1
    if c in FOUR_BYTE_DATA:
        return 4
    if c == 0x3F:
        return 12
    if c == 0x4F:
        return 4 + 8 * len(td.f["dims"])
    if c == 0x50:
        return sum(packed_data_size(e) for e in td.f["elems"])
    if c == 0x52:
        return max([packed_data_size(e) for e in td.f["elems"]] or [0])
    if c in (0x60, 0x63):
        return td.f["count"]
    if c == 0x61:
        return packed_data_size(td.f["inner"])
    if c == 0x84 and td.f["kind"] == 1:
        return 4
    raise ValueError("no data size for code 0x%02x" % c)


# ---------------------------------------------------------------------------
# The notation of the table:
#   leaf types by code name; {a, b} a Cluster; union{...} a Union;
#   "array of T" one variable dimension, "2-D array of T" two;
#   "label" T labels T; *T gives T the flagged empty label;
#   EB/EW/EL ("item", ...); EXTUnit c^e ...; AZHandle (type n);
#   DAQChannel (class n); ConPane of 0 terminals; named "x" T;
#   refnum kind k, refnum kind k of T (kinds 1, 17, 18),
#   refnum kind 8 class c; WDT kind k T (T the inner cluster);
#   element of waveform array kind k (the WDT TD inside that array TD).
# Length and dimension words are -1 (variable) throughout the table. In a
# quoted string \0 stands for a zero byte.

TOKEN = re.compile(r'\s*(?:("(?:[^"\\]|\\.)*")|(2-D)|(-?0x[0-9a-fA-F]+|-?\d+)'
                   r'|([A-Za-z_][A-Za-z0-9_]*)|([{}(),*^]))')


def tokenize(text):
    out, pos = [], 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise SyntaxError("cannot read %r" % text[pos:pos + 20])
        out.append(next(g for g in m.groups() if g is not None))
        pos = m.end()
    return out


def unquote(tok):
    if not tok.startswith('"'):
        raise SyntaxError("expected a quoted string, got %r" % tok)
    s = tok[1:-1]
    s = re.sub(r"\\(.)", lambda m: "\x00" if m.group(1) == "0" else m.group(1), s)
    return s.encode("latin-1")


LEAVES = {"Void", "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64",
          "SGL", "DBL", "EXT", "CSG", "CDB", "CXT", "OldBoolean", "Boolean",
          "String", "Path", "String33", "StrSlice", "QvVariant", "OleVariant"}


class Parser:
    def __init__(self, text, waves=None):
        self.toks, self.i, self.waves = tokenize(text), 0, waves or {}

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self, want=None):
        tok = self.peek()
        if tok is None or (want is not None and tok != want):
            raise SyntaxError("expected %r, got %r" % (want, tok))
        self.i += 1
        return tok

    def number(self):
        return int(self.take(), 0)

    def whole(self):
        td = self.type_()
        if self.peek() is not None:
            raise SyntaxError("left over: %r" % self.toks[self.i:])
        return td

    def type_(self):
        label = None
        if self.peek() == "*":
            self.take()
            label = b""
        elif self.peek() is not None and self.peek().startswith('"'):
            label = unquote(self.take())
        td = self.base()
        td.label = label
        return td

    def elements(self):
        self.take("{")
        elems = []
        while self.peek() != "}":
            if elems:
                self.take(",")
            elems.append(self.type_())
        self.take("}")
        return elems

    def base(self):
        tok = self.peek()
        if tok == "{":
            return TD("Cluster", elems=self.elements())
        self.take()
        if tok == "union":
            return TD("Union", elems=self.elements())
        if tok == "array":
            self.take("of")
            return TD("Array", dims=[-1], elem=self.type_())
        if tok == "2-D":
            self.take("array")
            self.take("of")
            return TD("Array", dims=[-1, -1], elem=self.type_())
        if tok == "refnum":
            return self.refnum()
        if tok == "named":
            name = unquote(self.take())
            # The i32 word of a named wrapper is 0 in every built-in.
            return TD("Named", word=0, name=name, inner=self.type_())
        if tok in ("EB", "EW", "EL"):
            self.take("(")
            items = [unquote(self.take())]
            while self.peek() == ",":
                self.take(",")
                items.append(unquote(self.take()))
            self.take(")")
            return TD(tok, items=items)
        if tok in ("SGLUnit", "DBLUnit", "EXTUnit", "CSGUnit", "CDBUnit",
                   "CXTUnit"):
            units = []
            while self.i + 1 < len(self.toks) and self.toks[self.i + 1] == "^":
                code = self.number()
                self.take("^")
                units.append((code, self.number()))
            return TD(tok, units=units)
        if tok == "AZHandle":
            self.take("(")
            self.take("type")
            n = self.number()
            self.take(")")
            return TD("AZHandle", handle_type=n)
        if tok == "DAQChannel":
            self.take("(")
            self.take("class")
            n = self.number()
            self.take(")")
            return TD("DAQChannel", length=-1, channel_class=n)
        if tok == "ConPane":
            self.take("of")
            if self.number() != 0:
                raise SyntaxError("only an empty connector pane is written")
            self.take("terminals")
            # The pane word of the built-in connector pane is 0.
            return TD("ConPane", pane=0, terminals=[])
        if tok == "WDT":
            self.take("kind")
            return TD("WDT", kind=self.number(), inner=self.type_())
        if tok == "element":
            for w in ("of", "waveform", "array", "kind"):
                self.take(w)
            return self.waves[self.number()].f["elem"]
        if tok in LEAVES:
            if CODES[tok] in LENGTH_WORD:
                return TD(tok, length=-1)
            if tok == "OleVariant":
                # Kind 1, the only kind that has data.
                return TD(tok, kind=1)
            return TD(tok)
        raise SyntaxError("unknown type %r" % tok)

    def refnum(self):
        self.take("kind")
        k = self.number()
        if k in REFNUM_INNER:
            self.take("of")
            return TD("Refnum", kind=k, inner=self.type_())
        if k == 8:
            self.take("class")
            return TD("Refnum", kind=8, class_word=self.number())
        if k in REFNUM_STRING:
            return TD("Refnum", kind=k, string=BUILTIN_REFNUM_STRINGS[k])
        return TD("Refnum", kind=k)


def parse_td(text, waves=None):
    return Parser(text, waves).whole()


def render(td):
    """The notation of a TD, as parse_td() reads it (the inverse of it)."""
    if td.label is None:
        prefix = ""
    elif td.label == b"":
        prefix = "*"
    else:
        prefix = quote(td.label) + " "
    return prefix + render_base(td)


def quote(s):
    return '"' + s.decode("latin-1").replace("\x00", "\\0") + '"'


def render_base(td):
    c, f = td.code, td.f
    name = NAMES[c]
    if c in CLUSTERS:
        inner = "{" + ", ".join(render(e) for e in f["elems"]) + "}"
        return inner if c == 0x50 else "union" + inner
    if c == 0x40 and f["dims"] in ([-1], [-1, -1]):
        return ("array of " if len(f["dims"]) == 1 else "2-D array of ") + render(f["elem"])
    if c == 0x70:
        k = f["kind"]
        if k in REFNUM_INNER:
            return "refnum kind %d of %s" % (k, render(f["inner"]))
        if k == 8:
            w = f["class_word"]
            return "refnum kind 8 class %s" % (w if w == 1 else hex(w))
        return "refnum kind %d" % k
    if c == 0xF1:
        return "named %s %s" % (quote(f["name"]), render(f["inner"]))
    if c in ENUMS:
        return "%s (%s)" % (name, ", ".join(quote(s) for s in f["items"]))
    if c in UNITS:
        return name + "".join(" %d^%d" % u for u in f["units"])
    if c == 0x31:
        return "AZHandle (type %d)" % f["handle_type"]
    if c == 0x37:
        return "DAQChannel (class %d)" % f["channel_class"]
    if c == 0xF0 and not f["terminals"]:
        return "ConPane of 0 terminals"
    if c == 0x54:
        return "WDT kind %d %s" % (f["kind"], render(f["inner"]))
    return name


# ---------------------------------------------------------------------------
# The four built-in waveform TDs, one per waveform kind: an array of one
# variable dimension whose element is the WDT TD of that kind. None of the
# array, the WDT or its inner cluster carries a label; the two doubles of
# "hi res t0" have none either. Kind 3 (digital) names its interval "dT" and
# its samples "Bus", a 2-D array of U8; kind 4 is laid out as kind 1.

WAVEFORM_LIST = {
    1: 'array of WDT kind 1 {"t0" DBL, "dt" DBL, "Y" array of DBL,'
       ' "error" {"status" Boolean, "code" I32, "source" String},'
       ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}',
    2: 'array of WDT kind 2 {"t0" DBL, "dt" DBL, "Y" array of I16,'
       ' "error" {"status" Boolean, "code" I32, "source" String},'
       ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}',
    3: 'array of WDT kind 3 {"t0" DBL, "dT" DBL, "Bus" 2-D array of U8,'
       ' "error" {"status" Boolean, "code" I32, "source" String},'
       ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}',
    4: 'array of WDT kind 4 {"t0" DBL, "dt" DBL, "Y" array of DBL,'
       ' "error" {"status" Boolean, "code" I32, "source" String},'
       ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}',
}

# ---------------------------------------------------------------------------
# The slot list, one slot a line ("n: type"; indented lines continue the
# line above). "a-b: ... refnum kind 8 of class words w, ..." gives slots a
# to b one class word each, in order. Spellings are the table's own, typos
# included. Notes on readings:
# - Slot 130's "typedesc" label is the nine bytes "typedesc" and a zero
#   byte (length byte 9): it is stored and compared with that zero byte.
# - Slots 86-88 hold one empty item name: a zero length byte and the pad
#   byte that makes the item list even.
# - Slot 357's label "Event Type" belongs to the named wrapper (it sits
#   after the wrapper's inner TD); the enum inside has no label.
# - Slot 298 is the WDT TD inside the kind-1 array-of-waveform TD.

SLOT_LIST = r'''
0: Void
1: I8
2: I16
3: I32
4: I64
5: U8
6: U16
7: U32
8: U64
9: SGL
10: DBL
11: EXT
12: CSG
13: CDB
14: CXT
15: String
16: Boolean
17: AZHandle (type 0)
18: {}
19: array of Void
20: {Void}
21: array of Boolean
22: array of {DBL, DBL}
23: 2-D array of Void
24: {*I32, *I32, *I32, *I32, *I32, *I32, *I32, *I32, *I32}
25: array of String
26: array of EXT
27: 2-D array of DBL
28: array of U8
29: union{{U16}}
30: {I32, U32, array of {U32, U32, String}}
31: Path
32: array of {Void}
33: String33
34: {array of EXT, array of EXT}
35: refnum kind 2
36: 2-D array of U8
37: refnum kind 3
38: {I32, I32, I32, array of I32}
39: refnum kind 0
40: ConPane of 0 terminals
41: {array of {I32, I8, I8, I16, I16, I16, I16, I16, String, I32, array of {I16, I16}, U32,
    U32, I16, I16, {I32, array of I16, I16}}, I32, I32, {Boolean, Boolean, Boolean,
    Boolean}, array of {U32, U32, U16, U8, U8, U32, String, DBL, DBL, DBL, U32, I16, I16,
    U32, U32, I16, I16, I16, I16, Boolean, Boolean, Boolean}, I32, I32, DBL, DBL, DBL, DBL,
    array of {String, Boolean, Boolean, Boolean}, array of {I16, I16, I32, U32, U32, I16,
    I16, {I16, I16, I16, I16}}}
42: array of I32
43: array of {array of {EXT, EXT}}
44: array of I16
45: array of {DBL, U32}
46: 2-D array of String
47: {I32, I32, I32, I32, I32, I32, I32, I32, U32, array of String, array of String, I32,
    I32, array of {I32, I32, U32, I32, I32, I32, I32, I32, I32, I32, I32, I32}, String, 2-D
    array of String, I32, I32}
48: {*Boolean, *U8, *Boolean, *Boolean, *{*U32, *U32}, *{*U32, *U32}, *String, *Boolean}
49: {*{*U32, *U32}, *array of String, *array of {U32, U32}}
50: {*{*U32, *U32}, *U32, *{*U32, *U32}, *U32, *Boolean, *{*U32, *U32}}
51: {*{*U32, *U32}, *U32, *{*U32, *U32}, *{*U32, *U32}}
52: {*U32, *{*U8, *U8}, *{*U32, *U32}}
53: {*{*U32, *U32}, *{*U8, *U8}, *{*U32, *U32}, *{*U32, *U32}, *array of String, *array of
    I32}
54: {*{*U32, *U32}, *I32, *{*U32, *U32}, *{*U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean,
    *U8, *Boolean}}
55: {*{*U32, *U32}, *Boolean, *Boolean, *Boolean, *Boolean, *{*U32, *U32}, *{*U32, *U32},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *{*Boolean, *U32, *U32, *array of {DBL, U32}, *U8, *{*DBL, *DBL}, *U8, *{*U8, *U8},
    *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean}, *Boolean, *array of U32, *U8, *2-D array
    of U32}
56: {*U32, *U32, *Boolean, *array of U32, *array of U32, *array of U32}
57: {*{*U32, *U32}, *Boolean, *Boolean, *Boolean, *Boolean, *Boolean, *{*U32, *U32}, *{*U32,
    *U32}, *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8,
    *Boolean}, *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8,
    *Boolean}, *U32, *String, *{*U32, *U8, *U8, *U8, *U32, *U8, *U8, *I16}, *U8}
58: {*{*U32, *U32}, *Boolean, *Boolean, *Boolean, *Boolean, *{*U32, *U32}, *{*U32, *U32},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *U32, *String, *{*U32, *U8, *U8, *U8, *U32, *U8, *U8, *I16}}
59: {*U32, *U16}
60: {array of U32, 2-D array of U8, {U32, U32, U32, U32}}
61: refnum kind 4
62: refnum kind 1 of Void
63: {*{*U32, *U32}, *{*U8, *U8}, *{*U32, *U32}, *Boolean, *Boolean, *{*Boolean, *U32, *U32,
    *array of {DBL, U32}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean}}
64: {*U32, *{*String, *U32, *U8, *U8, *Boolean, *Boolean, *U32, *U32, *I32, *{*DBL, *DBL}},
    *array of {String, U32, U8, U8, Boolean, Boolean, U32, U32, I32, {DBL, DBL}}, *array of
    U32}
65: {*{*U32, *U32}, *Boolean, *Boolean, *Boolean, *Boolean, *{*U32, *U32}, *{*U32, *U32},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *{*U8, *{*DBL, *DBL}, *U8, *{*U8, *U8}, *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean},
    *{*Boolean, *U32, *U32, *array of {DBL, U32}, *U8, *{*DBL, *DBL}, *U8, *{*U8, *U8},
    *{*DBL, *DBL, *DBL}, *Boolean, *U8, *Boolean}, *Boolean, *array of U32}
66: refnum kind 1 of {{U32, U16}, {}}
67: {*I32, *U32}
68: {*U32, *U32, *Boolean, *Boolean, *Boolean, *Boolean, *Boolean, *U32, *{I32, I32}, *{U32,
    U32}, *{I32, I32}, *{I32, I32}, *array of String, *array of String, *{I32, I32}, *U32,
    *U32, *{*U32, *U32}}
69: array of DBL
70: EXTUnit 2^-1 3^2 4^1
71: EXTUnit 2^1 5^1
72: EXTUnit 2^-1 3^1
73: EXTUnit 2^-2 3^3 4^-1
74: EXTUnit 7^-1
75: EXTUnit 3^-1
76: EXTUnit 2^-2 3^2 4^1 6^-1 7^-1
77: {*{*U32, *U32}, *U8, *{*{*I32, *I32}, *{*Boolean, *Boolean, *Boolean, *Boolean}}}
78: {U16, I16, array of {U32, U32, String}}
79: {*I32, *U32, *I32, *I32, *Boolean, *Boolean, *I32, *I32, *array of String, *array of
    I32, *array of I32}
80: "error IO" {"status" Boolean, "code" I32, "source" String}
81: "select mode" EW ("existing file", "new file", "new or existing file", "existing dir",
    "new dir", "new or existing dir", "existing file (use QPKs)", "new file (use QPKs)",
    "new or existing file (use QPKs)")
82: "open mode" EW ("read/write", "read-only", "write-only", "write-only (truncate)")
83: "deny mode" EW ("deny read/write", "deny write-only", "deny none")
84: "pos mode" EW ("start", "end", "current")
85: "date mode" EW ("short", "long", "abbreviated")
86: EB ("")
87: EW ("")
88: EL ("")
89: refnum kind 5
90: refnum kind 14
91: refnum kind 8 class 1
92: {DBL, DBL, DBL, DBL, DBL, DBL, DBL, DBL, DBL, I16, I16, I16, I16, I16, I16, U32, U32,
    array of {DBL, U32}}
93: "Point" {"Horizontal" I16, "Vertical" I16}
94: "Control Online Help" EW ("Contents", "Key", "Close")
95: array of U16
96: array of U32
97: {*{*U32, *U32}}
98: DAQChannel (class 0)
99: {array of U32}
100: OleVariant
101: refnum kind 7
102: array of SGL
103: 2-D array of SGL
104: array of OleVariant
105: 2-D array of OleVariant
106: {I32, I32, array of {I32, I32, U8, U8, I16}, array of String, {I32, I32, I32}}
107: "Mode" EW ("Standard", "Buffered", "CRLF", "Immediate")
108: array of refnum kind 5
109: "Rectangle" {"left" I16, "top" I16, "right" I16, "bottom" I16}
110: {*{*U32, *U32}}
111: refnum kind 9
112: {Boolean, String}
113: "VIRef Reservation" EL ("No Reservation", "Reserved for Editing", "Reserved for
    Calling")
114: refnum kind 8 class 0x2
115: "VI exec state" EL ("Bad", "Idle", "Run top level", "Running")
116: {*Boolean, *U8, *Boolean, *Boolean, *{*U32, *U32}, *{*U32, *U32}, *String, *Boolean}
117: "Print Format" EL ("Custom", "Standard", "Using Panel", "Using SubVI", "Complete")
118: "HTML Image Format" EL ("PNG", "JPEG", "GIF")
119: "Priority" EL ("invalid priority", "background priority", "normal priority", "above
    normal priority", "high priority", "time critical priority", "subroutine")
120: "Prefferred Execution System" EL ("invalid execution system", "user interface",
    "standard", "instrument i/o", "data acquisition", "other 1", "other 2", "same as
    caller")
121: array of Path
122: array of {"path" Path, "type" EL ("Instrument", "Control", "CIN", "External
    subroutine", "Shared library", "Run-time menu", "Help file", "Palette menu"), "iState"
    U32, "iStyle" U16, "wStyle" U16, "buttons" U16, "viflags" U32, "viflags2" U32, "links"
    array of U32}
123: "ApplicationKind" EL ("invalid app kind", "Development System", "Run Time System",
    "Student Edition", "Embedded Quenvo")
124: "ApplicationOSTarget" EL ("invalid OS target", "Mac OS", "Windows 3.1", "Windows
    95/NT", "Solaris 1", "Solaris 2", "HP-UX", "PowerMAX", "Linux", "Irix", "Rhapsody",
    "BeOS", "AIX", "OSF1", "VxWorks", "PharLap", "Carbon")
125: "ApplicationCPUTarget" EL ("invalid CPU target", "Motorola 68K", "PowerPC", "Intel
    x86", "SPARC", "PA-RISC", "MIPS", "Alpha")
126: array of {"bounds" {"left" I16, "top" I16, "right" I16, "bottom" I16}, "depth" I16}
127: refnum kind 15
128: "VI Type" EL ("invalid VI type", "Standard VI", "Control VI", "Global VI", "Polymorphic
    VI", "Configuration VI")
129: "VI Lock State" EL ("invalid lock state", "Not Locked", "Locked (No Password)",
    "Password-protected")
130: "ConPaneData" {"resID" I16, "permutation" I16, "funcode" I32, "termAry" array of
    {"flags" U16, "typedesc\0" array of I16, "name" String}}
131: array of {"name" String, "type desc" array of I16, "flat data" String}
132: "Metrics" {"# nodes" U32, "# signals" U32, "# structures" U32, "# diagrams" U32, "diag
    depth" U32, "# controls" U32, "# indicators" U32, "# inputs" U32, "# outputs" U32, "#
    global reads" U32, "# global writes" U32, "# local reads" U32, "# local writes" U32, "#
    attr reads" U32, "# attr writes" U32, "# cins" U32, "# dlls" U32, "diagram width" U32,
    "diagram height" U32}
133: {I32, array of String}
134: refnum kind 11
135: refnum kind 8 class 0x3
136: Void
137-236: refnum kind 8 of class words 0x4, 0x6, 0x7, 0x8, 0x9, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf,
    0x10, 0x11, 0x12, 0x13, 0x22, 0x23, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
    0x1c, 0x1d, 0x1e, 0x1f, 0x24, 0x25, 0x26, 0x5, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c,
    0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009, 0x400a,
    0x400b, 0x400c, 0x400d, 0x400e, 0x400f, 0x4010, 0x4011, 0x4012, 0x4013, 0x4014, 0x4015,
    0x4016, 0x4017, 0x4018, 0x4019, 0x401a, 0x401b, 0x401c, 0x401d, 0x401e, 0x401f, 0x4020,
    0x4021, 0x4022, 0x4023, 0x4024, 0x4025, 0x4026, 0x4027, 0x4028, 0x4029, 0x402a, 0x402b,
    0x402c, 0x402d, 0x402e, 0x402f, 0x4030, 0x4031, 0x4032, 0x4033, 0x4034, 0x4035, 0x4036,
    0x4037, 0x4038, 0x4039, 0x403a, 0x20, 0x21
237: {"Left" I32, "Top" I32}
238: {"Width" U32, "Height" U32}
239: array of {U32, U32}
240: {"Format" U8, "Precision" U8}
241: {"Text Color" U32, "BG Color" U32}
242: {"Selection Start" U32, "Selection End" U32}
243: {"Mouse Pos" {"X" I32, "Y" I32}, "Mouse Modifiers" {"Button Down" Boolean, "Shift Mod"
    Boolean, "Menu Mod" Boolean, "Option Mod" Boolean}}
244: {I32, I32}
245: {U32, U32}
246: {"Interp." Boolean, "Low Color" U32, "High Color" U32, "Color Array" array of {DBL,
    U32}, "Scale Style" U8, "Format&Prec." {"Format" U8, "Precision" U8}, "Range" {"Min"
    DBL, "Max" DBL, "Inc" DBL}, "Flipped" Boolean, "Map Mode" U8, "Editable" Boolean}
247: {"Minimum" DBL, "Maximum" DBL, "Increment" DBL, "Minor Incr" DBL, "Start" DBL}
248: {"FG Color" U32, "BG Color" U32}
249: {"X Color" U32, "Y Color" U32}
250: {"X Scale Fit" U8, "Xo and delta X" {"Xo" DBL, "delta X" DBL}, "X style" U8, "X Format
    & Precision" {"X Format" U8, "X Precision" U8}, "X Range" {"X Minimum" DBL, "X Maximum"
    DBL, "X Increment" DBL}, "X Flipped" Boolean, "X Mapping Mode" U8, "X Editable" Boolean}
251: {"Offset" DBL, "Multiplier" DBL}
252: {"Yo" DBL, "deltaY" DBL}
253: {"Style" U8, "Format & Precision" {"Format" U8, "Precision" U8}, "Range" {"Minimum"
    DBL, "Maximum" DBL, "Increment" DBL}, "Flipped" Boolean, "Mapping" U8, "Editable"
    Boolean}
254: {"Plot Color" U32, "Plot Interpolation" U8, "Point Style" U8, "Line Style" U8,
    "Fill/Pt. Color" U32, "Line Width" U8, "Bar Plot Style" U8, "Fill To" I16}
255: {"Cursor Name" String, "Cursor Color" U32, "Cursor Style" U8, "Cursor Point Style" U8,
    "Cursor Name Visible" Boolean, "Allow Drag" Boolean, "Cursor Locked" U32, "Cursor Plot"
    U32, "Cursor Index" I32, "Cursor Position" {"Cursor X" DBL, "Cursor Y" DBL}}
256: {"Cursor Name" String, "Cursor Color" U32, "Cursor Style" U8, "Cursor Point Style" U8,
    "Cursor Name Visible" Boolean, "Allow Drag" Boolean, "Cursor Locked" U32, "Cursor Row"
    U32, "Cursor Column" I32, "Cursor Position" {"Cursor X" DBL, "Cursor Y" DBL}}
257: array of {"Name" String, "Color" U32, "Hair Style" U8, "Point Style" U8, "Name Visible"
    Boolean, "Trackable" Boolean, "Lock Style" U32, "Plot Number" U32, "Marker Index" I32,
    "Location" {"X" DBL, "Y" DBL}}
258: {"Interpolate Color" Boolean, "Low Color" U32, "High Color" U32, "Color Array" array of
    {DBL, U32}, "Z Scale Fit" U8, "Zo and delta Z" {"Zo" DBL, "delta Z" DBL}, "Z Style" U8,
    "Z Format & Precision" {"Z Format" U8, "Z Precision" U8}, "Z Range" {"Z Minimum" DBL, "Z
    Maximum" DBL, "Z Increment" DBL}, "Z Flipped" Boolean, "Z Mapping Mode" U8, "Z Editable"
    Boolean}
259: {"Cursor X" DBL, "Cursor Y" DBL}
260: {"Zo" DBL, "deltaZ" DBL}
261: {"X Minimum" DBL, "X Maximum" DBL, "X Increment" DBL}
262: {"Y Minimum" DBL, "Y Maximum" DBL, "Y Increment" DBL}
263: {"Z Minimum" DBL, "Z Maximum" DBL, "Z Increment" DBL}
264: {"Y Scale Fit" U8, "Yo and delta Y" {"Yo" DBL, "delta Y" DBL}, "Y Style" U8, "Y Format
    & Precision" {"Y Format" U8, "Y Precision" U8}, "Y Range" {"Y Minimum" DBL, "Y Maximum"
    DBL, "Y Increment" DBL}, "Y Flipped" Boolean, "Y Mapping Mode" U8, "Y Editable" Boolean}
265: QvVariant
266: {"Refnum" refnum kind 8 class 0x3, "Relative Dir" EL ("Right", "Left", "Top", "Bottom",
    "Top Right", "Top Left", "Bottom Right", "Bottom Left"), "Offset" {"Horizontal" I16,
    "Vertical" I16}}
267: {"Creator" String, "Toolkit" String, "Version" I32}
268: {"Interpolate Color" Boolean, "Low Color" U32, "High Color" U32, "Color Array" array of
    {DBL, U32}, "Style" U8, "Format & Precision" {"Format" U8, "Precision" U8}, "Range"
    {"Minimum" DBL, "Maximum" DBL, "Increment" DBL}, "Flipped" Boolean, "Mapping Mode" U8,
    "Editable" Boolean}
269: {"Style" U8, "Format & Precision" {"Format" U8, "Precision" U8}, "Range" {"Minimum"
    DBL, "Maximum" DBL, "Increment" DBL}, "Flipped" Boolean, "Mapping" U8, "Editable"
    Boolean}
270: null
271: array of QvVariant
272: refnum kind 13
273-290: array of refnum kind 8 of class words 0x24, 0x6, 0x4, 0x12, 0x400e, 0x4023, 0x4024,
    0x4010, 0x4011, 0x4037, 0x4002, 0x4039, 0x403a, 0x4001, 0x402a, 0x400f, 0x4000, 0x402c
291: 2-D array of U32
292: {"Font Name" String, "Size" U16, "Bold" Boolean, "Italic" Boolean, "Underline" Boolean,
    "Strikeout" Boolean, "Color" U32}
293: Void
294: array of I16
295: "Access Mode" EW ("read/write", "read-only", "write-only")
296: "Operation Mode" EW ("open", "open or create", "create or replace", "create or replace
    - no confirm", "create")
297: {"Minimum" DBL, "Maximum" DBL, "Increment" DBL}
298: element of waveform array kind 1
299: refnum kind 8 class 0x2e
300: refnum kind 8 class 0x2f
301: {"Control" Boolean, "Shift" Boolean, "Key" String}
302: {I32, array of {U32, String, *U32, *U32}}
303: {I32, *U32, *U32, array of {U32, I32, String, *U32, *U32}}
304-308: refnum kind 8 of class words 0x30, 0x31, 0x32, 0x33, 0x34
309: {{String, String, U32, Path}}
310: "Browse Options" {"Prompt" String, "Match Pattern" String, "Mode" U32, "Start Path"
    Path}
311: refnum kind 16
312: array of refnum kind 16
313: refnum kind 8 class 0x403b
314: DAQChannel (class 1)
315: DAQChannel (class 2)
316: DAQChannel (class 3)
317: DAQChannel (class 4)
318: "FlowpostMode" EL ("No Flowpost", "Publish", "Subscribe", "Publish & Subscribe")
319: {DBL, DBL, array of U8, I32}
320: {"Code" EL ("Invalid Status", "Unconnected", "Active", "Idle", "Error", "Connecting"),
    "Text" String}
321-323: refnum kind 8 of class words 0x35, 0x36, 0x37
324: array of refnum kind 8 class 0x36
325: "Page Enabled State" EL ("Page Enabled", "Page Disabled", "Page Disabled & Grayed")
326: "Tab Size" EL ("Size Tabs To Text", "Size All Tabs to Widest Tab", "FixedTab Size")
327: "Conpane Wiring Rule" EW ("Invalid Wire Rule", "Required", "Recommended", "Optional")
328: refnum kind 8 class 0x38
329: "Wizard Data" {"Wizard ID" I32, "Wizard Version" I32, "Wizard Data Version" I32,
    "Wizard Data String" String}
330: refnum kind 8 class 0x403c
331: "Scale Mode" EW ("No Scaling", "Scale All Objects", "Scale Single Object")
332-339: refnum kind 8 of class words 0x403d, 0x403e, 0x403f, 0x4040, 0x4041, 0x4042,
    0x4043, 0x4044
340: "Typedef Type" EL ("not a typedef", "typedef", "strict typedef")
341: array of refnum kind 8 class 0x403c
342: {"Major Color" U32, "Minor Color" U32}
343: {I32, I32, I32, I32, array of {I32, {I16, I16}}}
344: "Notifier Refnum" refnum kind 17 of String
345: "Queue Refnum" refnum kind 18 of String
346: array of "Notifier Refnum" refnum kind 17 of String
347: refnum kind 8 class 0x4045
348: array of {"Vertical" I16, "Horizontal" I16}
349: {"Row" I32, "Column" I32}
350: array of {"Device ID" U32, "Device Name" String}
351: refnum kind 19
352: {I32, array of {I32, I32, I32, I32, I32, String}, {I32, I32, I32}}
353: {I32, array of {U32, String}}
354: {I32, array of {U32, I32, String}}
355: array of {"VI Name" String, "Remote" String, "dataout" {"t0" U32, "dt" U32, "bytes"
    array of U32}, "datain" {"t0" U32, "dt" U32, "bytes" array of U32}}
356: array of {"VI Name" String, "Remote" String, "status" I32, "create time" U32, "status
    time" U32, "ctrlend time" U32}
357: "Event Type" named "qveventtype.ctl" EL ("Null", "Timeout", "Value Changed", "Panel
    Closing", "App Exiting", "Menu Selection (User)", "Menu Selection (App)", "Mouse Down",
    "Mouse Up", "Mouse Move", "Key Down", "Key Repeat", "Key Up")
358: {"Shift" Boolean, "Ctrl" Boolean, "Alt" Boolean, "Cmd" Boolean, "Opt" Boolean}
359: {"Num Pad" Boolean, "Menu Key" Boolean}
360: {"Double Click" Boolean, "Menu Key" Boolean}
361: named "eventvkey.ctl" EW ("ASCII", "Enter", "Shift", "Ctrl", "Alt", "Cmd", "Opt",
    "Caps", "NumLock", "Clear", "Break", "Up", "Down", "Left", "Right", "Insert", "Delete",
    "Home", "End", "PageUp", "PageDown", "Escape", "Help", "F1", "F2", "F3", "F4", "F5",
    "F6", "F7", "F8", "F9", "F10", "F11", "F12")
362-364: refnum kind 8 of class words 0x4046, 0x4047, 0x4048
365: "Tab Size" EL ("Size Tabs To Contents", "Size All Tabs to Largest Tab", "Fixed Tab
    Size")
366: null
'''


def slot_lines():
    """(first slot, last slot, text) for every entry of the list."""
    entries = []
    for line in SLOT_LIST.strip("\n").split("\n"):
        if line.startswith(" "):
            a, b, text = entries[-1]
            entries[-1] = (a, b, text + " " + line.strip())
            continue
        m = re.match(r"(\d+)(?:-(\d+))?: (.*)$", line)
        if not m:
            raise SyntaxError("bad slot line %r" % line)
        a = int(m.group(1))
        entries.append((a, int(m.group(2) or a), m.group(3)))
    return entries


def slot_texts():
    """The notation of every slot, ranges expanded: {slot: text}."""
    texts = {}
    for a, b, text in slot_lines():
        m = re.match(r"(.*)refnum kind 8 of class words (.*)$", text)
        if m:
            words = [w.strip() for w in m.group(2).split(",")]
            if len(words) != b - a + 1:
                raise SyntaxError("slots %d-%d: %d class words" % (a, b, len(words)))
            each = ["%srefnum kind 8 class %s" % (m.group(1), w) for w in words]
        elif a == b:
            each = [text]
        else:
            raise SyntaxError("range %d-%d without class words" % (a, b))
        for n, t in zip(range(a, b + 1), each):
            if n in texts:
                raise SyntaxError("slot %d twice" % n)
            texts[n] = t
    if sorted(texts) != list(range(367)):
        raise SyntaxError("slots missing: %s" % sorted(set(range(367)) - set(texts)))
    return texts


def build_table():
    """(slots: list of 367 TDs or None, waves: {kind: array-of-waveform TD})."""
    waves = {k: parse_td(text) for k, text in WAVEFORM_LIST.items()}
    texts = slot_texts()
    slots = [None if texts[n] == "null" else parse_td(texts[n], waves)
             for n in range(367)]
    return slots, waves


# ---------------------------------------------------------------------------
# Output

def dump(standard):
    slots, waves = build_table()
    enc = encode_standard if standard else encode
    lines = []
    for n, td in enumerate(slots):
        lines.append("%d %s" % (n, "null" if td is None else enc(td).hex()))
    for k in sorted(waves):
        lines.append("wave:kind%d %s" % (k, enc(waves[k]).hex()))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


# ---------------------------------------------------------------------------
# Self-test

def selftest():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    slots, waves = build_table()
    named = [("slot %d" % n, td) for n, td in enumerate(slots) if td is not None]
    named += [("wave:kind%d" % k, td) for k, td in sorted(waves.items())]

    # The reader of the notation keeps everything the text says: written
    # back, each slot gives its own text again.
    for n, text in slot_texts().items():
        if slots[n] is not None and n != 298:
            check(render(slots[n]) == text, "slot %d reads back as %s"
                  % (n, render(slots[n])))
    for k, text in WAVEFORM_LIST.items():
        check(render(waves[k]) == text, "wave:kind%d reads back" % k)

    check(len(slots) == 367, "367 slots")
    check([n for n, td in enumerate(slots) if td is None] == [270, 366],
          "exactly slots 270 and 366 are null")

    # Every TD: sizes even and equal to the bytes, nested sizes consistent
    # (the walk refuses any element that leaves its parent), and the memory
    # and standard forms describe the same TD.
    for what, td in named:
        mem, std = encode(td), encode_standard(td)
        size = struct.unpack_from("<H", mem)[0]
        check(size == len(mem) and size % 2 == 0 and size >= 4,
              "%s: size word %d, %d bytes" % (what, size, len(mem)))
        check(struct.unpack_from(">H", std)[0] == len(std) == len(mem),
              "%s: standard size word" % what)
        for form, big in ((mem, False), (std, True)):
            try:
                back = decode(form, big)
                check(encode(back) == mem, "%s: walk gives other bytes (%s)"
                      % (what, "standard" if big else "memory"))
            except Malformed as e:
                check(False, "%s: %s" % (what, e))

    def hexof(n):
        return encode(slots[n]).hex()

    # Slots 0-14 hold the TD whose code is the slot number.
    for n in range(15):
        check(hexof(n) == "0400%02x00" % n, "slot %d: %s" % (n, hexof(n)))
    check(hexof(15) == "08003000ffffffff", "slot 15 String, length -1")
    check(hexof(16) == "04002100", "slot 16 Boolean 0x21")
    check(hexof(17) == "060031000000", "slot 17 AZHandle of handle type 0")
    check(hexof(31) == "08003200ffffffff", "slot 31 Path")
    check(hexof(136) == hexof(293) == hexof(0) == "04000000", "Void slots")

    for n, size in ((18, 0), (19, 4), (29, 2)):
        check(packed_data_size(slots[n]) == size, "slot %d data size" % n)

    # The error cluster: 54 bytes, every element and the cluster labelled.
    check(hexof(80) == ("36005040" "0300"
                        "0c002140" "06" "737461747573" "00"
                        "0a000340" "04" "636f6465" "00"
                        "10003040" "ffffffff" "06" "736f75726365" "00"
                        "08" "6572726f7220494f" "00"), "slot 80: " + hexof(80))
    check(len(encode(slots[80])) == 54, "slot 80 is 54 bytes")

    # Slot 130's "typedesc" label ends in a zero byte.
    term = slots[130].f["elems"][3].f["elem"].f["elems"][1]
    check(term.label == b"typedesc\x00", "slot 130 typedesc label")
    check(b"\x09typedesc\x00" in encode(slots[130]), "slot 130 label bytes")

    check(hexof(40) == "0800f00000000000", "slot 40: the 8-byte ConPane")
    check(hexof(86) == "0800150001000000", "slot 86: EB with one empty item")
    check(hexof(87) == "0800160001000000", "slot 87")
    check(hexof(88) == "0800170001000000", "slot 88")
    check(hexof(100) == "060084000100", "slot 100 OleVariant kind 1")

    # Refnums: kind 8 with and without a class block, the class strings.
    check(hexof(91) == "0800700008000100", "slot 91 kind 8 class 1")
    check(hexof(114) == "0c00700008000200" "04000000", "slot 114 kind 8 class 2")
    check(encode_standard(slots[114]).hex() == "000c007000080002" "00040000",
          "slot 114 standard form: kind word once, class word, Void block")
    check(hexof(101) == "08007000070001" "0f", "slot 101 kind 7 class 15")
    check(hexof(90) == "0c0070000e00" "05" + b"Instr".hex(), "slot 90 Instr")
    check(hexof(134) == "0c0070000b00" "05" + b"Visoq".hex(), "slot 134 Visoq")
    check(hexof(127) == "0c0070000f00" "05" "03495649" "00", "slot 127 IVI")
    check(hexof(62) == "0a00700001000400" "0000", "slot 62 kind 1 of Void")
    check(b"Prefferred Execution System" in encode(slots[120]), "slot 120 spelling")
    check(encode(slots[344]).hex() == "1e00704011000800" "3000ffffffff" "0f"
          + b"Notifier Refnum".hex(), "slot 344: label after the inner TD")

    # Ranges of kind-8 class refnums keep their order.
    for n, word in ((137, 0x4), (152, 0x22), (153, 0x23), (169, 0x5), (176, 0x4000),
                    (234, 0x403a), (235, 0x20), (236, 0x21), (273, 0x24),
                    (290, 0x402c), (308, 0x34), (339, 0x4044), (364, 0x4048)):
        td = slots[n]
        if td.code == 0x40:
            td = td.f["elem"]
        check(td.code == 0x70 and td.f["kind"] == 8 and td.f["class_word"] == word,
              "slot %d class word 0x%x" % (n, word))

    # Flagged empty labels are two bytes each.
    check(len(encode(slots[24])) == 6 + 9 * 6, "slot 24: nine *I32 of 6 bytes")
    check(hexof(59) == "12005000" "0200" "06000740" "0000" "06000640" "0000",
          "slot 59 {*U32, *U16}")

    # Units: entries {code, exponent}, exponents signed.
    check(hexof(74) == "0a001b00" "0100" "0700" "ffff", "slot 74 EXTUnit 7^-1")

    # DAQChannel: the channel class keeps native order in standard form.
    check(hexof(314) == "0a003700ffffffff" "0100", "slot 314 DAQChannel class 1")
    check(encode_standard(slots[314]).hex() == "000a0037ffffffff" "0100",
          "slot 314 standard form")

    # A named wrapper: word 0, name padded to even, inner TD, then its label.
    ev = slots[357]
    check(ev.code == 0xF1 and ev.label == b"Event Type" and ev.f["word"] == 0
          and ev.f["name"] == b"qveventtype.ctl" and ev.f["inner"].code == 0x17
          and ev.f["inner"].label is None, "slot 357 named wrapper")
    check(encode(ev)[8:24] == b"\x0fqveventtype.ctl", "slot 357 name at 8")
    check(encode(slots[361])[8:22] == b"\x0deventvkey.ctl", "slot 361 name at 8")

    # Labels: the Boolean "status" of 12 bytes; an I32 labelled 'x' is 6
    # bytes, its code word one 16-bit field (flags byte first in standard).
    status = TD("Boolean", label=b"status")
    check(encode(status).hex() == "0c002140" "06737461747573" "00", "Boolean status")
    x = TD("I32", label=b"x")
    check(encode(x).hex() == "060003400178", "I32 'x' memory form")
    check(encode_standard(x).hex() == "000640030178", "I32 'x' standard form")

    # Waveforms: slot 298 is the kind-1 element; the inner cluster is the
    # packed 49-byte record with elements at 0, 8, 16, 20, 29 and 45.
    check(encode(slots[298]) == encode(waves[1].f["elem"]), "slot 298")
    check(slots[298].code == 0x54 and slots[298].f["kind"] == 1, "slot 298 kind 1")
    for k, arr in waves.items():
        wdt = arr.f["elem"]
        check(arr.code == 0x40 and arr.f["dims"] == [-1] and wdt.code == 0x54
              and wdt.f["kind"] == k and arr.label is None and wdt.label is None,
              "wave:kind%d array of WDT" % k)
        inner = wdt.f["inner"]
        check(packed_data_size(inner) == 49, "wave:kind%d 49 bytes" % k)
        offsets, off = [], 0
        for e in inner.f["elems"]:
            offsets.append(off)
            off += packed_data_size(e)
        check(offsets == [0, 8, 16, 20, 29, 45], "wave:kind%d offsets" % k)
    check(encode(waves[4])[6:] != encode(waves[1])[6:]
          and encode(waves[4]).replace(b"\x54\x00\x04\x00", b"\x54\x00\x01\x00")
          == encode(waves[1]), "kind 4 differs from kind 1 only in its kind word")

    # The walk refuses what does not nest.
    for bad in ("0500", "06000300", "0a0050000100" "06000300",
                "0c0050000100" "0a000300" "00000000", "0600f7000000"):
        try:
            decode(bytes.fromhex(bad))
            check(False, "walk accepts %s" % bad)
        except Malformed:
            pass

    print("%d TDs checked, %d failures" % (len(named), len(failures)))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "dump" and argv[2:] in ([], ["--standard"]):
        return dump(argv[2:] == ["--standard"])
    if argv[1:] == ["selftest"]:
        return selftest()
    sys.stderr.write("usage: builtin_tds.py dump [--standard] | selftest\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
