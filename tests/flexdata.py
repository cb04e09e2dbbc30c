#!/usr/bin/env python3
# An independent encoder and decoder of the VI flex form: the tagged,
# self-describing form of a variant's value that external code exchanges
# with the engine (native little-endian order, 16-bit tags, every 16- and
# 32-bit field at an even offset from the block's start).
#
#   python3 tests/flexdata.py encode JSON       hex of the flex block
#   python3 tests/flexdata.py encode --item JSON  hex of the bare item
#   python3 tests/flexdata.py decode HEX        JSON of the block's value
#   python3 tests/flexdata.py decode --item HEX JSON of a bare item
#   python3 tests/flexdata.py examples          name TAB hex, one a line
#   python3 tests/flexdata.py --self-test
#
# A block is a signed 32-bit length counting itself, then one item with
# data (type description, then value) written as the engine writes with
# types, data and 1-byte padding all selected.
#
# JSON value model (every value is a list whose first member names it):
#   ["I8", n] ["U8", n] ["I16", n] ["U16", n] ["I32", n] ["U32", n]
#   ["Boolean", true|false|byte]  written 0xFF / 0x00 (or the byte)
#   ["SGL", x] ["DBL", x] ["EXT", x]      x a JSON number (NaN, Infinity
#                                         allowed); EXT travels as the
#                                         16-byte big-endian extended form
#                                         and is decoded to the nearest double
#   ["CSG", [re, im]] ["CDB", [re, im]] ["CXT", [re, im]]
#   ["String", s] ["String33", s]         s: one character per byte (code
#                                         points 0-255, latin-1)
#   ["Array", elemtype, [d0, d1, ...], [values...]]
#                                         values in row order (the last
#                                         index fastest, as the engine
#                                         holds them); written with the
#                                         first index fastest
#   ["Cluster", [values...]]              at least one element
#   ["Variant", value-or-null, [[name, variantvalue], ...]]
#                                         attributes in the list's own order
#                                         (written last to first); each
#                                         attribute value is a ["Variant"...]
#   ["Waveform", kind, [t0, dt, Y, error, hirest0, attributes]]
#                                         written as its 6-element cluster;
#                                         the kind is read back from the
#                                         element types (1, 2, 3)
#   ["OldBoolean", n]                     the 2-byte Boolean: written as
#                                         0x0200 (I16), read back from 0x0202
#   ["Wide", s]                           encode only: tag 0x0A00, one 16-bit
#                                         unit per character; reads back as a
#                                         String of the low bytes
#   ["Raw", tag, hex]                     encode only: the tag then the hex
#                                         bytes as given (no pad added); for
#                                         tags the engine never writes
#                                         (0x0202, 0x0901, 0x0502, 0x0303,
#                                         high bytes 1-4 read as DBL, ...)
#   ["Skipped", tag]                      decode only: a 0x0A01-0x0AFF tag,
#                                         passed over (only the tag read)
# Type model (element types of arrays, and what decode builds): the names
# "I8" "U8" "Boolean" "OldBoolean" "I16" "U16" "I32" "U32" "SGL" "DBL"
# "CSG" "EXT" "CDB" "CXT" "String" "String33" "Variant", and
# ["Array", k, elemtype], ["Cluster", [types...]].
# The engine types outside this model write as their flex kind: EB, EW, EL
# as U8, U16, U32; numerics with a unit as the plain numeric; slices and
# DAQ channels as String or Array; a named wrapper as its inner type.
#
# Decoding gives the same model: tags 0x0303, 0x0304, 0x0306 read as I32;
# other tags of high byte 1-4 as DBL whose leading bytes are the value's;
# 0x0901, 0x0502, 0x0A00 as String. A top item preceded by attribute
# entries comes back as ["Variant", value, attributes]; a variant held by a
# variant comes back as the inner variant (its pointer is stored directly).
#
# Readings taken where the rules leave room (the engine may differ; decide
# who is wrong):
#   - a variant that holds a variant, at the top of an item, is written as
#     its own attribute entries, 0x0902, then the wrapped item (length,
#     inner variant with its attributes, type description and data): the
#     form the reader expects. No second type description is written.
#   - an empty variant (null, or holding no data) writes its attribute
#     entries (when it has any), then 0x0902 and 10, 0x0305, 0, as the
#     empty-variant rule says; the writer's steps would leave out the tag
#     for a variant that is not null but holds nothing.
#   - a cluster's and an array's element lengths L are not checked by the
#     decoder (the type description itself is read).
#   - decoding refuses (-1) class-0 tags that no rule names (0x0000,
#     0x0504, 0x0601, 0x0700, 0x0B00, ...), the 0x8000 class where a type
#     tag is due, and any item running past the block's length.
#   - the pad after a 1-byte value read as DBL (high byte 1) is skipped
#     like any 1-byte scalar's.
#   - a wrapped variant whose length disagrees with what its item took is
#     reported on stderr and reading goes on where it stands.

import json
import math
import struct
import sys

SCALARS = {
    # name: (tag, value size in flex, struct format or None)
    "I8": (0x0100, 1, "<b"), "U8": (0x0101, 1, "<B"),
    "Boolean": (0x0102, 1, None), "I16": (0x0200, 2, "<h"),
    "U16": (0x0201, 2, "<H"), "OldBoolean": (0x0200, 2, "<h"),
    "I32": (0x0300, 4, "<i"), "U32": (0x0301, 4, "<I"),
    "SGL": (0x0302, 4, "<f"), "DBL": (0x0402, 8, "<d"),
    "CSG": (0x0403, 8, "<ff"), "EXT": (0x0500, 16, None),
    "CDB": (0x0501, 16, "<dd"), "CXT": (0x0600, 32, None),
}
STRINGS = {"String": 0x0900, "String33": 0x0904}
READ_SCALARS = {
    0x0100: "I8", 0x0101: "U8", 0x0102: "Boolean", 0x0200: "I16",
    0x0201: "U16", 0x0202: "OldBoolean", 0x0300: "I32", 0x0301: "U32",
    0x0302: "SGL", 0x0303: "I32", 0x0304: "I32", 0x0305: "I32",
    0x0306: "I32", 0x0402: "DBL", 0x0403: "CSG", 0x0500: "EXT",
    0x0501: "CDB", 0x0600: "CXT",
}
VARIANT_TAG = 0x0902
EMPTY_TAG = 0x0305


class FlexError(Exception):
    pass


# ---- numbers ---------------------------------------------------------

def ext16(x):
    """A double as the 16-byte big-endian extended form."""
    x = float(x)
    sign = 0x8000 if math.copysign(1.0, x) < 0 else 0
    if math.isnan(x):
        return struct.pack(">HQ", 0x7FFF, 0xC000000000000000 << 1
                           & 0xFFFFFFFFFFFFFFFF) + bytes(6)
    if math.isinf(x):
        return struct.pack(">HQ", sign | 0x7FFF, 0) + bytes(6)
    if x == 0:
        return struct.pack(">HQ", sign, 0) + bytes(6)
    m, e = math.frexp(abs(x))           # x = m * 2^e, 0.5 <= m < 1
    sig = int(m * (1 << 64))            # 64-bit significand, top bit set
    exp = e - 1 + 16383
    return struct.pack(">HQ", sign | exp, (sig << 1) & 0xFFFFFFFFFFFFFFFF) \
        + bytes(6)


def from_ext16(b):
    word, frac = struct.unpack(">HQ", b[:10])
    sign = -1.0 if word & 0x8000 else 1.0
    exp = word & 0x7FFF
    if exp == 0x7FFF:
        return sign * math.inf if frac == 0 else math.nan
    if word == 0:
        sig = frac                      # unshifted
        return math.ldexp(float(sig), -16382 - 63)
    sig = (frac >> 1) | (1 << 63)
    return sign * math.ldexp(float(sig), exp - 16383 - 63)


def text_bytes(s):
    return s.encode("latin-1")


# ---- encoder -----------------------------------------------------------

def type_of(v):
    kind = v[0]
    if kind in SCALARS or kind in STRINGS or kind == "Variant":
        return kind
    if kind == "Array":
        return ["Array", len(v[2]), v[1]]
    if kind == "Cluster":
        return ["Cluster", [type_of(e) for e in v[1]]]
    if kind == "Waveform":
        return ["Cluster", [type_of(e) for e in v[2]]]
    if kind in ("Raw", "Wide"):
        return v
    raise FlexError("unknown value %r" % (kind,))


def u16(n):
    return struct.pack("<H", n)


def i32(n):
    return struct.pack("<i", n)


def type_desc(t, elem):
    """The type description of a type (element context: variants are the
    bare tag)."""
    if isinstance(t, str):
        if t in SCALARS:
            return u16(SCALARS[t][0])
        if t in STRINGS:
            return u16(STRINGS[t])
        if t == "Variant":
            return u16(VARIANT_TAG)
    elif t[0] == "Array":
        inner = type_desc(t[2], True)
        return u16(0x0800) + u16(t[1]) + i32(len(inner) + 4) + inner
    elif t[0] == "Cluster":
        if not t[1]:
            raise FlexError("a cluster needs at least one element")
        out = u16(0x0801) + u16(len(t[1]))
        for e in t[1]:
            d = type_desc(e, True)
            out += i32(len(d) + 4) + d
        return out
    elif t[0] == "Raw":
        return u16(t[1])
    elif t[0] == "Wide":
        return u16(0x0A00)
    raise FlexError("no flex type for %r" % (t,))


def scalar_data(v):
    kind, x = v[0], v[1]
    if kind == "Boolean":
        b = (0xFF if x else 0) if isinstance(x, bool) else x
        return bytes([b & 0xFF])
    if kind == "EXT":
        return ext16(x)
    if kind == "CXT":
        return ext16(x[0]) + ext16(x[1])
    fmt = SCALARS[kind][2]
    if len(fmt) == 3:
        return struct.pack(fmt, *x)
    return struct.pack(fmt, x)


def row_to_written(dims, values):
    # Row order (last index fastest) to the written order (first fastest).
    n = 1
    for d in dims:
        n *= d
    if len(values) != n:
        raise FlexError("array of %r holds %d values" % (dims, len(values)))
    out = []
    for w in range(n):
        idx, rest = [], w
        for d in dims:
            idx.append(rest % d)
            rest //= d
        r = 0
        for i, d in zip(idx, dims):
            r = r * d + i
        out.append(values[r])
    return out


def attribute_entries(attrs):
    out = b""
    for name, value in reversed(attrs):
        name_item = encode(["String", name], True, True, True, False)
        value_item = encode(value, True, True, True, False)
        body = u16(0x4003) + i32(len(name_item) + 4) + name_item + value_item
        out += u16(0x4002) + i32(len(body) + 4) + body
    return out


def encode(v, types, data, pad, elem):
    """The writer: the item of v with the given flags, as bytes."""
    kind = v[0]
    out = b""
    if kind == "Variant":
        return encode_variant(v, types, data, pad, elem)
    if types:
        out += type_desc(type_of(v), elem)
    if not data:
        return out
    if kind in SCALARS:
        out += scalar_data(v)
        if SCALARS[kind][1] == 1 and pad and len(out) % 2:
            out += b"\0"
    elif kind in STRINGS:
        b = text_bytes(v[1])
        out += i32(len(b)) + b
        if len(b) % 2:
            out += b"\0"
    elif kind == "Wide":
        out += i32(len(v[1])) + b"".join(u16(ord(c)) for c in v[1])
    elif kind == "Raw":
        out += bytes.fromhex(v[2])
    elif kind == "Array":
        elemtype, dims, values = v[1], v[2], v[3]
        out += b"".join(i32(d) for d in dims)
        for e in row_to_written(dims, values):
            if e[0] == "Variant":
                item = encode(e, True, True, True, False)
                out += i32(len(item) + 4) + item
            else:
                out += encode(e, False, True, False, True)
        if len(out) % 2:
            out += b"\0"
    elif kind in ("Cluster", "Waveform"):
        for e in (v[1] if kind == "Cluster" else v[2]):
            out += encode(e, False, True, True, True)
    else:
        raise FlexError("cannot write %r" % (kind,))
    return out


def encode_variant(v, types, data, pad, elem):
    inner, attrs = v[1], v[2] if len(v) > 2 else []
    out = b""
    wrapped = elem or (inner is not None and inner[0] == "Variant")
    if types:
        if elem:
            out += u16(VARIANT_TAG)
        else:
            out += attribute_entries(attrs)
            if inner is None or inner[0] == "Variant":
                out += u16(VARIANT_TAG)
            else:
                out += type_desc(type_of(inner), False)
    if data:
        if inner is None:
            out += i32(10) + u16(EMPTY_TAG) + i32(0)
        elif wrapped:
            item = encode(inner, True, True, pad, elem)
            out += i32(len(item) + 4) + item
        else:
            out += encode(inner, False, True, pad, elem)
    return out


def encode_block(v):
    item = encode(v, True, True, True, False)
    return i32(len(item) + 4) + item


# ---- decoder -----------------------------------------------------------

class Reader:
    def __init__(self, buf, end=None):
        self.buf = buf
        self.end = len(buf) if end is None else end

    def take(self, pos, n):
        if n < 0 or pos + n > self.end:
            raise FlexError("item runs past the block at %d" % pos)
        return self.buf[pos:pos + n]

    def u16(self, pos):
        return struct.unpack("<H", self.take(pos, 2))[0]

    def i32(self, pos):
        return struct.unpack("<i", self.take(pos, 4))[0]

    # An item: leading entries, a type description, its data. Gives the
    # attributes read from the entries (in list order) and the value.
    def item(self, pos, pad):
        attrs = []
        while True:
            tag = self.u16(pos)
            if tag & 0xE000 != 0x4000:
                break
            length = self.i32(pos + 2)
            if length < 4 or length >= 0x10000000:
                raise FlexError("entry length %d" % length)
            if tag == 0x4002:
                a = self.attribute(pos, length)
                if a is not None:
                    attrs.append(a)
            pos += 2 + length
        t, _, pos = self.desc(pos)
        value, pos = self.data(t, pos, pad)
        attrs.reverse()
        return attrs, value, pos

    def attribute(self, pos, length):
        sub = Reader(self.buf, min(self.end, pos + 2 + length))
        p = pos + 6
        name = None
        while True:
            tag = sub.u16(p)
            if tag == 0x4003 and name is None:
                l2 = sub.i32(p + 2)
                if sub.u16(p + 6) == 0x0900:
                    n = sub.i32(p + 8)
                    name = sub.take(p + 12, n).decode("latin-1")
                p += 2 + l2
            elif tag & 0xE000 == 0x4000:
                p += 2 + sub.i32(p + 2)
            elif tag & 0xE000 == 0x8000:
                p += 2
            else:
                break
        if name is None:
            return None
        # the value is read as a block of its own: its own entries first
        attrs, value, _ = Reader(self.buf, sub.end).item(pos + 6, True)
        return [name, hold(attrs, value)]

    def desc(self, pos):
        """(type, signature, position after the type description)."""
        tag = self.u16(pos)
        if tag & 0xE000 != 0 or tag & 0x1FFF == 0x1FFF:
            raise FlexError("tag 0x%04x unreadable" % tag)
        hi = tag >> 8
        if tag in READ_SCALARS:
            return READ_SCALARS[tag], tag, pos + 2
        if tag in (0x0900, 0x0901, 0x0502, 0x0A00):
            return ("String", tag), tag, pos + 2
        if tag == 0x0904:
            return "String33", tag, pos + 2
        if tag == VARIANT_TAG:
            return "Variant", tag, pos + 2
        if 0x0A01 <= tag <= 0x0AFF:
            return ("Skipped", tag), tag, pos + 2
        if 1 <= hi <= 4:
            return ("HighDBL", tag), tag, pos + 2
        if tag == 0x0800:
            k = self.u16(pos + 2)
            self.i32(pos + 4)
            et, esig, p = self.desc(pos + 8)
            return ["Array", k, et], ("a", k, esig), p
        if tag == 0x0801:
            m = self.u16(pos + 2)
            p = pos + 4
            elems, sigs = [], []
            for _ in range(m):
                self.i32(p)
                et, esig, p = self.desc(p + 4)
                elems.append(et)
                sigs.append(esig)
            t = ["Cluster", elems]
            kind = waveform_kind(sigs)
            if kind:
                t = ["Waveform", kind, t]
            return t, ("c", sigs), p
        raise FlexError("tag 0x%04x unreadable" % tag)

    def data(self, t, pos, pad):
        if isinstance(t, str) and t in SCALARS:
            size = SCALARS[t][1]
            b = self.take(pos, size)
            pos += size
            if size == 1 and pad:
                pos += 1
            if t == "Boolean":
                x = b[0]
                return ["Boolean", {0xFF: True, 0: False}.get(x, x)], pos
            if t == "EXT":
                return ["EXT", from_ext16(b)], pos
            if t == "CXT":
                return ["CXT", [from_ext16(b[:16]), from_ext16(b[16:])]], pos
            vals = struct.unpack(SCALARS[t][2], b)
            return [t, vals[0] if len(vals) == 1 else list(vals)], pos
        if t == "String33" or (isinstance(t, tuple) and t[0] == "String"):
            tag = 0x0904 if t == "String33" else t[1]
            name = "String33" if t == "String33" else "String"
            if tag == 0x0502:
                return [name, self.take(pos, 16).decode("latin-1")], pos + 16
            n = self.i32(pos)
            if n < 0:
                raise FlexError("string count %d" % n)
            if tag == 0x0A00:
                raw = self.take(pos + 4, 2 * n)
                s = bytes(raw[i] for i in range(0, 2 * n, 2))
                pos += 4 + 2 * n
            else:
                s = self.take(pos + 4, n)
                pos += 4 + n
            return [name, s.decode("latin-1")], pos + (pos & 1)
        if isinstance(t, tuple) and t[0] == "Skipped":
            return ["Skipped", t[1]], pos
        if isinstance(t, tuple) and t[0] == "HighDBL":
            size = {1: 1, 2: 2, 3: 4, 4: 8}[t[1] >> 8]
            b = self.take(pos, size) + bytes(8 - size)
            pos += size
            if size == 1 and pad:
                pos += 1
            return ["DBL", struct.unpack("<d", b)[0]], pos
        if t == "Variant":
            return self.variant(pos)
        if t[0] == "Array":
            k, et = t[1], t[2]
            dims = [self.i32(pos + 4 * i) for i in range(k)]
            pos += 4 * k
            if any(d < 0 for d in dims):
                raise FlexError("array size %r" % dims)
            n = 1
            for d in dims:
                n *= d
            if n > self.end - pos:
                raise FlexError("array of %d elements in %d bytes"
                                % (n, self.end - pos))
            written = []
            for _ in range(n):
                e, pos = self.data(et, pos, False)
                written.append(e)
            values = [None] * n
            order = row_to_written(dims, list(range(n)))
            for w, r in enumerate(order):
                values[r] = written[w]
            return ["Array", public_type(et), dims, values], pos + (pos & 1)
        if t[0] in ("Cluster", "Waveform"):
            ct = t if t[0] == "Cluster" else t[2]
            vals = []
            for et in ct[1]:
                e, pos = self.data(et, pos, True)
                vals.append(e)
            if t[0] == "Waveform":
                return ["Waveform", t[1], vals], pos
            return ["Cluster", vals], pos
        raise FlexError("no data for %r" % (t,))

    def variant(self, pos):
        length = self.i32(pos)
        if self.u16(pos + 4) == EMPTY_TAG:
            self.take(pos, 10)
            return ["Variant", None, []], pos + 10
        attrs, value, end = self.item(pos + 4, True)
        if end != pos + length:
            sys.stderr.write("UnflattenFromVIFlexData: screwed up on a "
                             "variant!!!\n")
        if value[0] == "Variant":
            return value, end   # stored directly, its entries unused
        return ["Variant", value, attrs], end


def hold(attrs, value):
    # A new variant that received the entries and then the value.
    if value[0] == "Variant" and value[1] is None and not value[2]:
        return ["Variant", None, attrs]
    return ["Variant", value, attrs]


def public_type(t):
    if isinstance(t, tuple):
        return {"Skipped": "Skipped", "HighDBL": "DBL"}.get(t[0], "String")
    if isinstance(t, str):
        return t
    if t[0] == "Array":
        return ["Array", t[1], public_type(t[2])]
    if t[0] == "Waveform":
        return public_type(t[2])
    return ["Cluster", [public_type(e) for e in t[1]]]


def waveform_kind(sigs):
    if len(sigs) != 6 or sigs[0] != 0x0402 or sigs[1] != 0x0402:
        return 0
    if sigs[3] != ("c", [0x0102, 0x0300, 0x0900]):
        return 0
    if sigs[4] != ("c", [0x0402, 0x0402]) or sigs[5] != VARIANT_TAG:
        return 0
    return {("a", 1, 0x0402): 1, ("a", 1, 0x0200): 2,
            ("a", 2, 0x0101): 3}.get(sigs[2], 0)


def decode_item(buf, pos=0):
    attrs, value, end = Reader(buf).item(pos, True)
    return (hold(attrs, value) if attrs else value), end


def decode_block(buf):
    if len(buf) < 4:
        raise FlexError("block shorter than its length word")
    length = struct.unpack("<i", buf[:4])[0]
    if length < 4 or length > len(buf):
        raise FlexError("block length %d of %d bytes" % (length, len(buf)))
    attrs, value, _ = Reader(buf, length).item(4, True)
    return hold(attrs, value) if attrs else value


# ---- examples and self-test ---------------------------------------------

def examples():
    i16 = [["I16", n] for n in (0, 1, 2, 10, 11, 12)]  # row r, column c: 10r+c
    return [
        ("boolean_true_block", encode_block(["Boolean", True])),
        ("i16_2x3_block", encode_block(["Array", "I16", [2, 3], i16])),
        ("string_3_item", encode(["String", "abc"], True, True, True, False)),
        ("cluster_u8_i32_item",
         encode(["Cluster", [["U8", 7], ["I32", 9]]], True, True, True,
                False)),
    ]


def waveform_value(kind=1):
    y = {1: ["Array", "DBL", [2], [["DBL", 1.0], ["DBL", 2.0]]],
         2: ["Array", "I16", [2], [["I16", 1], ["I16", 2]]],
         3: ["Array", "U8", [1, 2], [["U8", 1], ["U8", 2]]]}[kind]
    return ["Waveform", kind, [
        ["DBL", 0.0], ["DBL", 0.5], y,
        ["Cluster", [["Boolean", False], ["I32", 0], ["String", ""]]],
        ["Cluster", [["DBL", 0.0], ["DBL", 0.0]]],
        ["Variant", None, []]]]


def self_test():
    ex = dict(examples())
    assert ex["boolean_true_block"].hex() == "080000000201ff00"
    assert ex["i16_2x3_block"].hex() == (
        "22000000" "0008" "0200" "06000000" "0002" "02000000" "03000000"
        "0000" "0a00" "0100" "0b00" "0200" "0c00")
    assert ex["string_3_item"].hex() == "000903000000616263" "00"
    assert ex["cluster_u8_i32_item"].hex() == (
        "0108" "0200" "06000000" "0101" "06000000" "0003" "07" "00"
        "09000000")
    cases = [
        ["I8", -3], ["U16", 65535], ["I32", -7], ["U32", 7], ["SGL", 1.5],
        ["DBL", -0.25], ["EXT", 1e300], ["EXT", -2.5], ["CSG", [1.0, -2.0]],
        ["CDB", [3.0, 4.0]], ["CXT", [5e-300, 0.0]], ["String", "\xffz"],
        ["String33", "abcd"], ["Boolean", False],
        ["Array", "I16", [2, 3], [["I16", i] for i in range(6)]],
        ["Array", "U8", [3], [["U8", 1], ["U8", 2], ["U8", 3]]],
        ["Array", "DBL", [0, 4], []],
        ["Array", ["Cluster", ["U8", "String"]], [2],
         [["Cluster", [["U8", 1], ["String", "x"]]],
          ["Cluster", [["U8", 2], ["String", ""]]]]],
        ["Array", "Variant", [2],
         [["Variant", ["I32", 4], [["a", ["Variant", ["U8", 1], []]]]],
          ["Variant", None, []]]],
        ["Cluster", [["Variant", ["String", "in"], []], ["Boolean", True]]],
        ["Variant", ["DBL", 2.0], [["b", ["Variant", None, []]],
                                   ["c", ["Variant", ["I8", 1], []]]]],
        ["Variant", ["Variant", ["I32", 1], [["n", ["Variant", None, []]]]],
         [["o", ["Variant", ["I8", 2], []]]]],
        waveform_value(1), waveform_value(2), waveform_value(3),
    ]
    for v in cases:
        block = encode_block(v)
        assert len(block) % 2 == 0, v
        back = decode_block(block)
        assert back == v, (v, back)
    # tags the engine reads but never writes
    raw = [(["Raw", 0x0201, "3412"], ["U16", 0x1234]),
           (["Raw", 0x0904, "02000000" "6869"], ["String33", "hi"]),
           (["Wide", "AB"], ["String", "AB"]),
           (["Raw", 0x0A00, "02000000" "4100" "4200"], ["String", "AB"]),
           (["Raw", 0x0202, "0100"], ["OldBoolean", 1]),
           (["Raw", 0x0502, "41" * 16], ["String", "A" * 16]),
           (["Raw", 0x0304, "05000000"], ["I32", 5]),
           (["Raw", 0x0407, "000000000000f03f"], ["DBL", 1.0]),
           (["Raw", 0x0208, "f03f"], ["DBL", struct.unpack(
               "<d", b"\xf0\x3f" + bytes(6))[0]])]
    for v, want in raw:
        got = decode_block(encode_block(v))
        assert got == want, (v, got, want)
    for bad in ("0a0000000305" "00000000", "0600000003050000",
                "080000000008ffff", "06000000ff1f"):
        try:
            decode_block(bytes.fromhex(bad))
        except FlexError:
            continue
        raise AssertionError("accepted " + bad)
    print("flexdata.py self-test passed")
    return 0


def main(argv):
    args = argv[1:]
    if args[:1] == ["--self-test"]:
        return self_test()
    if args[:1] == ["examples"]:
        for name, b in examples():
            print("%s\t%s" % (name, b.hex()))
        return 0
    item = "--item" in args
    rest = [a for a in args[1:] if a != "--item"]
    try:
        if args[:1] == ["encode"] and len(rest) == 1:
            v = json.loads(rest[0])
            b = encode(v, True, True, True, False) if item else \
                encode_block(v)
            print(b.hex())
            return 0
        if args[:1] == ["decode"] and len(rest) == 1:
            buf = bytes.fromhex(rest[0])
            v = decode_item(buf)[0] if item else decode_block(buf)
            print(json.dumps(v))
            return 0
    except FlexError as e:
        sys.stderr.write("flexdata.py: %s\n" % e)
        return 1
    sys.stderr.write("usage: flexdata.py encode [--item] JSON | decode "
                     "[--item] HEX | examples | --self-test\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
