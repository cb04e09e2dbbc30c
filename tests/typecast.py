#!/usr/bin/env python3
# An independent model of the type cast: a list of casts, each with the
# source value as it lies in memory, the destination before the cast, and
# the result and destination bytes that TypeCastData must give. The engine's
# test builds each source and destination in memory, runs the cast and
# compares.
#
#   python3 tests/typecast.py             every case, one line each
#   python3 tests/typecast.py --selftest  checks of this script itself
#   python3 tests/typecast.py --help      this description
#
# One line per cast: the word case and eight fields, single spaces between:
#
#   case <name> <flags-hex> <src-td-hex> <src-hex> <dst-td-hex> <dst-before-hex> <result> <dst-after-hex>
#
# <name>: unique, [a-z0-9_]. <flags-hex>: the i32 flags word given to
# TypeCastData, in hex without 0x (bit 22, 0x400000, selects the older
# Boolean form; every other bit must be ignored). <src-td-hex>,
# <dst-td-hex>: the TDs in memory form (native, little-endian). <result>:
# the decimal result. Hex is lower case, two digits a byte, no spaces.
#
# Values (<src-hex>, <dst-before-hex>, <dst-after-hex>), by the TD's code
# after named wrappers:
#   - String (0x30), String33 (0x33), DAQChannel (0x37) and Array (0x40):
#     the data is a handle. "-" is a null handle; otherwise the field is
#     the handle's block as the engine holds it: for a string the i32
#     count (little-endian) then the count bytes; for an array one i32 size
#     per dimension (little-endian), then the elements in row order, each
#     in its memory form, DataSize bytes apart (data is packed: alignment
#     1). A destination's after-field holds the sizes and exactly the
#     elements within them (bytes beyond the size are not compared); the
#     engine's block may be larger.
#   - A refnum of kind 14 or 15 that a String is cast into: "@" and the
#     hex of the name (no hex for an empty name): the refnum must be that
#     of the named object of this name and the destination's type, which
#     the cast makes when there is none.
#   - Every other code: the DataSize bytes of the data in memory, native
#     order (an EXT is its 10 x87 bytes, significand first; a complex value
#     real part then imaginary part; a cluster its elements back to back).
#     "_" stands for a value of 0 bytes (Void, an empty cluster). A cluster
#     that holds a handle (only in refused casts) gives its handle words as
#     0: build them as null handles.
#   - String slice (0x3F) and array slice (0x4F), which appear only in
#     refused casts: the field is the bytes the slice looks at (a string
#     slice: the text; an array slice: the sizes and elements as for an
#     array); build the slice record over them (kind 1 for a string slice,
#     contiguous strides for an array slice). After a refusal both the
#     record and the bytes must be unchanged.
# The source value handed to TypeCastData is the handle itself for a
# string or array source and the address of the bytes otherwise; the
# destination argument is the address of the destination's data (for a
# string or array, the address of its handle).
#
# Rules assumed beyond the plain ones (the decisions taken for this cast):
#   - a null source handle frees the destination's handles and zeroes its
#     bytes, result 0 (a destination string or array becomes "-");
#   - a source array of several dimensions casts all its elements in row
#     order;
#   - refused with 1 and the destination unchanged: a destination array of
#     two or more dimensions; an array whose element holds handles and a
#     cluster holding handles, on either side; slices on either side; a
#     destination element whose flattened size from the TD alone is 0;
#   - a source element of flattened size 0 gives an empty image;
#   - a String (0x30) cast into a refnum of kind 14 or 15 names the object
#     whose name is the string's text; from any other source the refnum
#     takes the image's first 4 bytes like any refnum;
#   - a Boolean under the older form reads bit 15 of the image's first
#     big-endian word; an empty image gives false.

import os
import random
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builtin_tds import TD, decode, encode, packed_data_size, parse_td  # noqa: E402
import flatdata  # noqa: E402

OLD_BOOL_BIT = 0x400000           # bit 22 of the flags word

STRINGS = {0x30, 0x33, 0x37}
SLICES = {0x3F, 0x4F}
# Codes whose image is their memory bytes reversed.
DIRECT = {0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x09, 0x15, 0x16, 0x17, 0x19, 0x21, 0x70}
ENUMS = {0x15, 0x16, 0x17}
HANDLE_CODES = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x3F, 0x40, 0x4F, 0x53, 0x84}


def P(text):
    return parse_td(text)


def skip(td):
    while td.code == 0xF1:
        td = td.f["inner"]
    return td


def size_of(td):
    return packed_data_size(td)


def holds_handles(td):
    td = skip(td)
    if td.code in HANDLE_CODES:
        return True
    if td.code == 0x70:
        return td.f["kind"] in (14, 15)
    if td.code == 0x54:
        return True
    if td.code in (0x50, 0x52):
        return any(holds_handles(e) for e in td.f["elems"])
    return False


def is_handle_value(td):
    return skip(td).code in STRINGS | {0x40}


# ---------------------------------------------------------------------------
# Memory form <-> flattened form, from bytes (no value model needed)

INT_WIDTH = {0x01: 1, 0x05: 1, 0x15: 1, 0x02: 2, 0x06: 2, 0x16: 2,
             0x03: 4, 0x07: 4, 0x09: 4, 0x17: 4, 0x19: 4, 0x70: 4,
             0x04: 8, 0x08: 8, 0x0A: 8, 0x1A: 8}


def ext_to_flat(mem):
    signif, word = struct.unpack("<QH", mem)
    if word != 0:
        signif = (signif << 1) & 0xFFFFFFFFFFFFFFFF
    return struct.pack(">HQ", word, signif) + bytes(6)


def flat_to_ext(flat):
    word, sig = struct.unpack(">HQ", flat[:10])
    if word != 0:
        sig = (sig >> 1) | (1 << 63)
    return struct.pack("<QH", sig, word)


def flat_size(td, flag):
    """The flattened size from the TD alone (fixed-size types only)."""
    td = skip(td)
    c = td.code
    if c in INT_WIDTH:
        return INT_WIDTH[c]
    if c in (0x0B, 0x1B):
        return 16
    if c in (0x0C, 0x1C):
        return 8
    if c in (0x0D, 0x1D):
        return 16
    if c in (0x0E, 0x1E):
        return 32
    if c == 0x21:
        return 2 if flag else 1
    if c == 0x20:
        return 2
    if c == 0x00:
        return 0
    if c == 0x50:
        return sum(flat_size(e, flag) for e in td.f["elems"])
    raise ValueError("no fixed flattened size here for code 0x%02x" % c)


def flatten(td, mem, flag):
    """The flattened form of one value given by its memory bytes."""
    td = skip(td)
    c = td.code
    if c in INT_WIDTH:
        return mem[::-1]
    if c in (0x0B, 0x1B):
        return ext_to_flat(mem)
    if c in (0x0C, 0x1C):
        return mem[3::-1] + mem[7:3:-1]
    if c in (0x0D, 0x1D):
        return mem[7::-1] + mem[15:7:-1]
    if c in (0x0E, 0x1E):
        return ext_to_flat(mem[:10]) + ext_to_flat(mem[10:])
    if c == 0x21:
        if flag:
            return b"\x80\x00" if mem[0] else b"\x00\x00"
        return mem
    if c == 0x20:
        return mem                          # its two bytes as they lie
    if c == 0x00:
        return b""
    if c == 0x50:
        out, off = b"", 0
        for e in td.f["elems"]:
            n = size_of(e)
            out += flatten(e, mem[off:off + n], flag)
            off += n
        return out
    raise ValueError("no flattened form here for code 0x%02x" % c)


def clamp(td, mem):
    """An enum value not below the item count becomes the last item."""
    td = skip(td)
    if td.code not in ENUMS:
        return mem
    n = len(mem)
    v = int.from_bytes(mem, "little")
    count = len(td.f["items"])
    if v >= count:
        v = count - 1
    return v.to_bytes(n, "little")


def unflatten(td, img, off, rem, flag):
    """Reads one value from img[off:] with rem bytes remaining; gives the
    memory bytes and the count consumed. Short input reads as zero."""
    td = skip(td)
    c = td.code
    n = size_of(td)
    if c in INT_WIDTH:
        w = INT_WIDTH[c]
        mem = img[off:off + w][::-1] if rem >= w else bytes(w)
        return clamp(td, mem), w
    if c in (0x0B, 0x1B):
        return (flat_to_ext(img[off:off + 16]) if rem >= 16 else bytes(10)), 16
    if c in (0x0C, 0x1C):
        if rem < 8:
            return bytes(8), 8
        return img[off:off + 4][::-1] + img[off + 4:off + 8][::-1], 8
    if c in (0x0D, 0x1D):
        if rem < 16:
            return bytes(16), 16
        return img[off:off + 8][::-1] + img[off + 8:off + 16][::-1], 16
    if c in (0x0E, 0x1E):
        if rem < 32:
            return bytes(20), 32
        return flat_to_ext(img[off:off + 16]) + flat_to_ext(img[off + 16:off + 32]), 32
    if c == 0x21 and flag:
        word = struct.unpack(">H", img[off:off + 2])[0] if rem >= 2 else 0
        return bytes([1 if word & 0x8000 else 0]), 2
    if c in (0x21, 0x20):
        return (img[off:off + n] if rem >= n else bytes(n)), n
    if c == 0x00:
        return b"", 0
    if c == 0x50:
        mem, used = b"", 0
        for e in td.f["elems"]:
            if rem - used < 0:
                mem += bytes(size_of(e))
                continue
            m, k = unflatten(e, img, off + used, rem - used, flag)
            mem += m
            used += k
        return mem, used
    raise ValueError("no reader here for code 0x%02x" % c)


# ---------------------------------------------------------------------------
# The cast

def le32(v):
    return struct.pack("<i", v)


def string_block(text):
    return le32(len(text)) + text


def array_block(sizes, elems):
    return b"".join(le32(s) for s in sizes) + b"".join(elems)


def split(data, width, count):
    return [data[i * width:(i + 1) * width] for i in range(count)]


def refused(s, d, flag):
    for t in (s, d):
        if t.code in SLICES:
            return True
        if t.code == 0x40 and holds_handles(t.f["elem"]):
            return True
        if t.code == 0x50 and holds_handles(t):
            return True
    if d.code == 0x40 and len(d.f["dims"]) >= 2:
        return True
    elem = skip(d.f["elem"]) if d.code == 0x40 else d
    if elem.code not in DIRECT | STRINGS and flat_size(elem, flag) == 0:
        return True
    return False


def zeroed(td):
    return None if is_handle_value(td) else bytes(size_of(td))


def image_of(s, src, flag):
    """The big-endian byte image of the source value."""
    if s.code in STRINGS:
        count = struct.unpack("<i", src[:4])[0]
        return src[4:4 + count]
    if s.code == 0x40:
        nd = len(s.f["dims"])
        sizes = struct.unpack("<%di" % nd, src[:4 * nd])
        n = 1
        for z in sizes:
            n *= z
        elem = skip(s.f["elem"])
        elems = split(src[4 * nd:], size_of(elem), n)
        scalar = False
    else:
        elem, elems, scalar = s, [src], True
    if elem.code in DIRECT:
        if elem.code == 0x21 and flag:
            if scalar:
                return b"\x80\x00" if src[0] else b"\x00\x00"
            words = [0] * ((len(elems) + 15) // 16)
            for i, e in enumerate(elems):
                if e[0]:
                    words[i // 16] |= 0x8000 >> (i % 16)
            return b"".join(struct.pack(">H", w) for w in words)
        return b"".join(e[::-1] for e in elems)
    return b"".join(flatten(elem, e, flag) for e in elems)


def fill(d, img, flag, src_code):
    """The destination after it is filled from the image: (result, value)."""
    b = len(img)
    if d.code in STRINGS:
        return 0, string_block(img)
    array = d.code == 0x40
    elem = skip(d.f["elem"]) if array else d
    if elem.code in DIRECT:
        s = size_of(elem)
        old_bool = elem.code == 0x21 and flag
        if not array:
            if old_bool:
                return 0, bytes([1 if b and img[0] & 0x80 else 0])
            if elem.code == 0x70 and elem.f["kind"] in (14, 15) and src_code == 0x30:
                return 0, Named(img)
            k = min(b, s)
            return 0, clamp(elem, (img[:k] + bytes(s - k))[::-1])
        if old_bool:
            bits = [(img[i // 8] >> (7 - i % 8)) & 1 for i in range(8 * b)]
            return 0, array_block([8 * b], [bytes([x]) for x in bits])
        count = b // s
        return 0, array_block([count], [clamp(elem, e[::-1]) for e in split(img, s, count)])
    f = flat_size(elem, flag)
    m = b // f
    if not array:
        return 0, unflatten(elem, img, 0, b, flag)[0]
    out, off = [], 0
    for _ in range(m):
        if b - off <= 0:
            break
        mem, used = unflatten(elem, img, off, b - off, flag)
        out.append(mem)
        off += used
    return (1 if b - off < 0 else 0), array_block([m], out)


def type_cast(flags, src_td, src, dst_td, dst):
    """TypeCastData: (result, destination after)."""
    s, d = skip(src_td), skip(dst_td)
    if is_handle_value(s) and src is None:
        return 0, zeroed(d)
    flag = 1 if flags & OLD_BOOL_BIT else 0
    if refused(s, d, flag):
        return 1, dst
    return fill(d, image_of(s, src, flag), flag, s.code)


# ---------------------------------------------------------------------------
# The cases: (name, flags word, source TD, source, destination TD, before)

def enum(code, n):
    return TD(code, items=[b"i%d" % i for i in range(n)])


def rand_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def rand_ext(rng):
    """An x87 value with its integer bit set, or now and then a zero or a
    denormal (sign-and-exponent word 0)."""
    r = rng.random()
    if r < 0.1:
        return struct.pack("<QH", 0, rng.choice([0, 0x8000]))
    if r < 0.2:
        return struct.pack("<QH", rng.getrandbits(63), rng.choice([0, 0x8000]))
    word = rng.randrange(1, 0x7FFF) | rng.choice([0, 0x8000])
    return struct.pack("<QH", rng.getrandbits(63) | 1 << 63, word)


def rand_value(rng, td):
    """Random memory bytes for a scalar or cluster TD."""
    td = skip(td)
    c = td.code
    if c in ENUMS:
        return rng.randrange(len(td.f["items"])).to_bytes(size_of(td), "little")
    if c in (0x0B, 0x1B):
        return rand_ext(rng)
    if c in (0x0E, 0x1E):
        return rand_ext(rng) + rand_ext(rng)
    if c == 0x21:
        return bytes([rng.choice([0, 1, 1, 2, 0x80, 0xFF])])
    if c == 0x50:
        return b"".join(rand_value(rng, e) for e in td.f["elems"])
    return rand_bytes(rng, size_of(td))


SCALARS = [
    ("i8", "I8"), ("i16", "I16"), ("i32", "I32"), ("u8", "U8"), ("u16", "U16"),
    ("u32", "U32"), ("i64", "I64"), ("u64", "U64"), ("sgl", "SGL"), ("dbl", "DBL"),
    ("ext", "EXT"), ("csg", "CSG"), ("cdb", "CDB"), ("cxt", "CXT"),
    ("sglunit", "SGLUnit 1^1"), ("dblunit", "DBLUnit 2^1 3^-2"),
    ("refnum", "refnum kind 3"), ("cl_i16_u8", "{I16, U8}"),
    ("cl_dbl_i32", "{DBL, I32}"), ("cl_eb_ext", '{EB ("a", "b", "c"), EXT}'),
]
ENUM_TDS = [("eb", enum("EB", 5)), ("ew", enum("EW", 7)), ("el", enum("EL", 12))]
# Scalar destinations a random value is also cast into, in turn.
SCALAR_DSTS = ["U8", "U16", "U32", "I64", "DBL", "EXT", "CSG", "{I16, U8}", "SGL", "I8"]
DST_NAMES = {"{I16, U8}": "cl_i16_u8"}


def td_of(t):
    return t if isinstance(t, TD) else P(t)


def cases():
    rng = random.Random(19)
    C = []

    def add(name, flags, src_td, src, dst_td, before):
        C.append((name, flags, td_of(src_td), src, td_of(dst_td), before))

    def before_for(td):
        td = td_of(td)
        if is_handle_value(td):
            return rng.choice([None, string_block(b"old") if skip(td).code in STRINGS
                               else array_block([1], [bytes(size_of(skip(td).f["elem"]))])])
        return bytes([0xA5]) * size_of(td)

    # Worked examples of the cast.
    add("part_u32_to_u16", 0, "U32", struct.pack("<I", 0x12345678), "U16", b"\xa5\xa5")
    add("part_u16_to_u32", 0, "U16", struct.pack("<H", 0x1234), "U32", b"\xa5" * 4)
    add("part_i32_to_string", 0, "I32", struct.pack("<i", 1), "String", None)
    add("part_string_to_u16_array", 0, "String", string_block(b"ABCDE"), "array of U16", None)
    add("part_string_to_i32_array", 0, "String", string_block(b"abc"), "array of I32", None)
    add("part_dbl_to_u8_array", 0, "DBL", struct.pack("<d", 1.0), "array of U8", None)
    add("part_dbl_to_u32_array", 0, "DBL", struct.pack("<d", 1.0), "array of U32", None)
    add("part_u8_to_eb3", 0, "U8", b"\x07", enum("EB", 3), b"\x00")
    add("part_null_string_to_i32", 0, "String", None, "I32", b"\xa5" * 4)
    add("part_bool_old_to_u16", OLD_BOOL_BIT, "Boolean", b"\x01", "U16", b"\xa5\xa5")
    add("part_u16_to_bool_old", OLD_BOOL_BIT, "U16", struct.pack("<H", 0x8000), "Boolean", b"\xa5")
    add("part_u16_to_bool", 0, "U16", struct.pack("<H", 0x8000), "Boolean", b"\xa5")

    # Random scalars: their image (as a U8 array and as a string), the image
    # read back from a string of every length around the value's size, and
    # casts into scalars of other sizes and kinds.
    tds = [(n, P(t)) for n, t in SCALARS] + ENUM_TDS
    k = 0
    for name, td in tds:
        for i in range(3):
            v = rand_value(rng, td)
            add("%s_%d_to_u8_array" % (name, i), 0, td, v, "array of U8", before_for("array of U8"))
            add("%s_%d_to_string" % (name, i), 0, td, v, "String", before_for("String"))
            for j in range(2):
                dst = SCALAR_DSTS[k % len(SCALAR_DSTS)]
                k += 1
                add("%s_%d_to_%s" % (name, i, DST_NAMES.get(dst, dst.lower())), 0, td, v,
                    dst, before_for(dst))
            e = ENUM_TDS[i][1]
            add("%s_%d_to_%s" % (name, i, ENUM_TDS[i][0]), 0, td, v, e, before_for(e))
        f = flat_size(td, 0)
        for n in sorted({0, 1, max(f - 1, 0), f, f + 3}):
            add("string%d_to_%s" % (n, name), 0, "String", string_block(rand_bytes(rng, n)),
                td, before_for(td))

    # Booleans, scalar, with and without the older form; only bit 22 of the
    # flags word chooses it.
    flag_words = [0, 1, OLD_BOOL_BIT, OLD_BOOL_BIT | 1, 0xFFBFFFFF, 0xFFFFFFFF]
    for i, byte in enumerate([0, 1, 2, 0x80, 0xFF]):
        for fl in flag_words:
            for dst in ("U16", "U8", "I32", "String", "array of U8", "Boolean"):
                if rng.random() < 0.5:
                    add("bool_%d_%x_to_%s" % (i, fl, dst.replace(" ", "_").lower()), fl,
                        "Boolean", bytes([byte]), dst, before_for(dst))
    for i, word in enumerate([0x8000, 0x0080, 0xFFFF, 0x7FFF, 0, 0x8001]):
        for fl in (0, OLD_BOOL_BIT, 0xFFFFFFFF, 0xFFBFFFFF):
            add("u16_%d_%x_to_bool" % (i, fl), fl, "U16", struct.pack("<H", word),
                "Boolean", b"\xa5")
    for n in range(4):
        for fl in (0, OLD_BOOL_BIT):
            add("string%d_%x_to_bool" % (n, fl), fl, "String",
                string_block(bytes([0x80 | rng.randrange(256)]) + rand_bytes(rng, n)[1:]
                             if n else b""), "Boolean", b"\xa5")
    add("u8_80_old_to_bool", OLD_BOOL_BIT, "U8", b"\x80", "Boolean", b"\xa5")
    add("u8_7f_old_to_bool", OLD_BOOL_BIT, "U8", b"\x7f", "Boolean", b"\xa5")

    # Packed Boolean arrays of 1 to 33 elements.
    for n in range(1, 34):
        bools = [bytes([rng.choice([0, 0, 1, 1, 2, 0x80])]) for _ in range(n)]
        src = array_block([n], bools)
        add("bools%d_old_to_u8_array" % n, OLD_BOOL_BIT, "array of Boolean", src,
            "array of U8", None)
        add("bools%d_to_u8_array" % n, 0, "array of Boolean", src, "array of U8", None)
        if n % 3 == 0:
            add("bools%d_old_to_u16_array" % n, OLD_BOOL_BIT, "array of Boolean", src,
                "array of U16", before_for("array of U16"))
            add("bools%d_old_to_string" % n, OLD_BOOL_BIT, "array of Boolean", src,
                "String", None)
        if n % 3 == 1:
            add("bools%d_old_to_bools" % n, OLD_BOOL_BIT, "array of Boolean", src,
                "array of Boolean", before_for("array of Boolean"))
            add("bools%d_old_to_u32" % n, OLD_BOOL_BIT, "array of Boolean", src, "U32",
                b"\xa5" * 4)
        if n % 3 == 2:
            add("bools%d_to_bools_old" % n, OLD_BOOL_BIT | 0x10, "array of U8",
                array_block([n], [rand_bytes(rng, 1) for _ in range(n)]),
                "array of Boolean", None)
    for n in range(6):
        text = rand_bytes(rng, n)
        add("string%d_to_bools_old" % n, OLD_BOOL_BIT, "String", string_block(text),
            "array of Boolean", before_for("array of Boolean"))
        add("string%d_to_bools" % n, 0, "String", string_block(text), "array of Boolean", None)
    add("bools0_old_to_u8_array", OLD_BOOL_BIT, "array of Boolean", array_block([0], []),
        "array of U8", None)

    # Numeric arrays into numeric arrays of other element sizes: whole
    # elements only, an incomplete last element lies beyond the size.
    srcs = ["I8", "U16", "I32", "U32", "SGL", "DBL", "I64", "CSG", "EXT", "{I16, U8}",
            "{Boolean, U16}", 'EW ("a", "b", "c", "d")']
    dsts = ["U8", "I16", "U16", "U32", "I32", "DBL", "CDB", "CSG", "{I16, U8}", "EXT",
            'EB ("a", "b", "c")', "{EB (\"x\", \"y\"), I8}", "{Boolean, U16}", "refnum kind 3"]
    for i, se in enumerate(srcs):
        for j, de in enumerate(dsts):
            std, dtd = P("array of " + se), P("array of " + de)
            n = rng.randrange(0, 10)
            elem = std.f["elem"]
            src = array_block([n], [rand_value(rng, elem) for _ in range(n)])
            fl = OLD_BOOL_BIT if (i + j) % 4 == 0 else 0
            add("arr_%d_to_arr_%d" % (i, j), fl, std, src, dtd, before_for(dtd))
    # Arrays into scalars and scalars into arrays.
    for i, se in enumerate(srcs):
        std = P("array of " + se)
        n = rng.randrange(0, 4)
        src = array_block([n], [rand_value(rng, std.f["elem"]) for _ in range(n)])
        dst = SCALAR_DSTS[i % len(SCALAR_DSTS)]
        add("arr_%d_to_%s" % (i, DST_NAMES.get(dst, dst.lower())), 0, std, src, dst,
            before_for(dst))
    # A source of several dimensions gives all its elements in row order.
    add("arr2d_i16_to_u8_array", 0, "2-D array of I16",
        array_block([2, 3], [struct.pack("<h", v) for v in (1, -2, 0x1234, 4, 5, -32768)]),
        "array of U8", None)
    add("arr3d_u8_to_u16_array", 0, TD("Array", dims=[-1, -1, -1], elem=P("U8")),
        array_block([2, 2, 3], [bytes([i * 17]) for i in range(12)]), "array of U16", None)
    add("arr2d_dbl_to_u32_array", 0, "2-D array of DBL",
        array_block([2, 1], [struct.pack("<d", 1.0), struct.pack("<d", -2.0)]),
        "array of U32", None)
    add("arr2d_empty_to_u32", 0, "2-D array of I32", array_block([0, 3], []), "U32", b"\xa5" * 4)
    add("arr_empty_to_u8_array", 0, "array of I32", array_block([0], []), "array of U8",
        array_block([2], [b"\x01", b"\x02"]))
    add("arr_empty_to_string", 0, "array of DBL", array_block([0], []), "String",
        string_block(b"xyz"))

    # Strings on both sides, of all three string codes.
    add("string_to_string", 0, "String", string_block(b"hello"), "String", string_block(b"old"))
    add("string_empty_to_string", 0, "String", string_block(b""), "String", None)
    add("string33_to_u32", 0, "String33", string_block(b"\x01\x02\x03\x04\x05"), "U32", b"\xa5" * 4)
    add("daqchannel_to_u16_array", 0, TD("DAQChannel", length=-1, channel_class=1),
        string_block(b"Dev1/ai0"), "array of U16", None)
    add("u32_to_string33", 0, "U32", struct.pack("<I", 0xCAFEF00D), "String33", None)
    add("dbl_to_daqchannel", 0, "DBL", struct.pack("<d", -0.5),
        TD("DAQChannel", length=-1, channel_class=0), string_block(b"x"))
    add("string_to_cluster", 0, "String", string_block(b"\x01\x02\x03\x04\x05\x06\x07"),
        "{I16, U8, {U16, I8}}", b"\xa5" * 6)
    add("string_short_to_cluster", 0, "String", string_block(b"\x7f\x01\x02\x03"),
        "{I16, U8, U16}", b"\xa5" * 5)
    add("string_to_cluster_old_bool", OLD_BOOL_BIT, "String", string_block(b"\x80\x00\xff\x01"),
        "{Boolean, U16}", b"\xa5" * 3)
    add("string_to_cluster_bool", 0, "String", string_block(b"\x80\x00\xff\x01"),
        "{Boolean, U16}", b"\xa5" * 3)
    add("cluster_old_bool_to_u32", OLD_BOOL_BIT, "{Boolean, U16}", b"\x02\x34\x12", "U32", b"\xa5" * 4)
    add("cluster_bool_to_u32", 0, "{Boolean, U16}", b"\x02\x34\x12", "U32", b"\xa5" * 4)

    # Named wrappers are passed over on both sides.
    add("named_u16_to_named_array", 0, flatdata.named(b"a.ctl", P("U16")),
        struct.pack("<H", 0xABCD), flatdata.named(b"b.ctl", flatdata.named(b"c", P("array of U8"))),
        None)
    add("named_string_to_named_refnum14", 0, flatdata.named(b"s.ctl", P("String")),
        string_block(b"inst"), flatdata.named(b"r.ctl", P("refnum kind 14")), b"\xa5" * 4)

    # Refnums: plain kinds take 4 image bytes; a String into a named refnum
    # names the object of its text; other string codes are not the String
    # code.
    add("string_to_refnum14", 0, "String", string_block(b"\x12\x34\x56\x78"),
        "refnum kind 14", b"\xa5" * 4)
    add("string_to_refnum15", 0, "String", string_block(b"GPIB0::1"), "refnum kind 15", b"\xa5" * 4)
    add("string33_to_refnum14", 0, "String33", string_block(b"\x12\x34\x56\x78"),
        "refnum kind 14", b"\xa5" * 4)
    add("u32_to_refnum14", 0, "U32", struct.pack("<I", 0x01020304), "refnum kind 14", b"\xa5" * 4)
    add("string_to_refnum3", 0, "String", string_block(b"\x12\x34"), "refnum kind 3", b"\xa5" * 4)

    # The older Boolean code goes through its flattened form (its memory
    # bytes as they lie).
    add("oldbool_to_u16", 0, "OldBoolean", struct.pack("<H", 0x8000), "U16", b"\xa5\xa5")

    # Elements of flattened size 0: an empty image as a source.
    add("void_to_u32", 0, "Void", b"", "U32", b"\xa5" * 4)
    add("empty_cluster_to_string", 0, "{}", b"", "String", string_block(b"abc"))
    add("void_array_to_u16_array", 0, "array of Void", array_block([5], []),
        "array of U16", None)

    # Null sources: the destination's handles are freed, its bytes zeroed.
    add("null_string_to_u8_array", 0, "String", None, "array of U8",
        array_block([3], [b"\x01", b"\x02", b"\x03"]))
    add("null_array_to_string", 0, "array of U16", None, "String", string_block(b"abc"))
    add("null_array_to_dbl", 0, "array of U16", None, "DBL", rand_bytes(rng, 8))
    add("null_string_to_cluster", 0, "String", None, "{I16, EXT}", rand_bytes(rng, 12))
    add("null_string_to_bool_old", OLD_BOOL_BIT, "String", None, "Boolean", b"\x01")
    add("null_array_to_array", 0, "array of I32", None, "array of I32",
        array_block([1], [b"\x01\x02\x03\x04"]))

    # Refusals: result 1, the destination unchanged.
    u32 = struct.pack("<I", 0x11223344)
    add("refuse_dst_2d", 0, "U32", u32, "2-D array of U8",
        array_block([1, 2], [b"\x09", b"\x08"]))
    add("refuse_dst_2d_null", 0, "String", string_block(b"abcd"), "2-D array of U8", None)
    add("refuse_dst_3d_from_array", 0, "array of U8", array_block([2], [b"\x01", b"\x02"]),
        TD("Array", dims=[-1, -1, -1], elem=P("U8")), array_block([1, 1, 1], [b"\x07"]))
    add("refuse_src_string_array", 0, "array of String", array_block([0], []), "U32", b"\xa5" * 4)
    add("refuse_src_cluster_string", 0, "{String, I32}", bytes(4) + u32, "array of U8",
        array_block([1], [b"\x05"]))
    add("refuse_src_cluster_array", 0, "{I32, array of U8}", u32 + bytes(4), "U32", b"\xa5" * 4)
    add("refuse_src_array_cluster_path", 0, "array of {I16, Path}", array_block([0], []),
        "String", string_block(b"keep"))
    add("refuse_dst_cluster_string", 0, "U32", u32, "{I32, String}",
        struct.pack("<I", 0x12345678) + bytes(4))
    add("refuse_dst_string_array", 0, "array of U8", array_block([2], [b"\x01", b"\x02"]),
        "array of String", None)
    add("refuse_dst_array_cluster_string", 0, "String", string_block(b"abcdefgh"),
        "array of {I32, String}", None)
    add("refuse_src_strslice", 0, TD("StrSlice", length=-1), b"abcd", "U32", b"\xa5" * 4)
    add("refuse_dst_strslice", 0, "U32", u32, TD("StrSlice", length=-1), b"wxyz")
    add("refuse_src_arrayslice", 0, TD("ArraySlice", dims=[-1], elem=P("U8")),
        array_block([3], [b"\x01", b"\x02", b"\x03"]), "array of U8", None)
    add("refuse_dst_arrayslice", 0, "String", string_block(b"ab"),
        TD("ArraySlice", dims=[-1], elem=P("U8")), array_block([2], [b"\x05", b"\x06"]))
    add("refuse_dst_void", 0, "U32", u32, "Void", b"")
    add("refuse_dst_empty_cluster", 0, "String", string_block(b"abc"), "{}", b"")
    add("refuse_dst_array_empty_cluster", 0, "String", string_block(b"abc"),
        "array of {}", array_block([2], []))
    add("refuse_dst_array_void", 0, "U32", u32, "array of Void", None)
    return C


class Named(bytes):
    """A named refnum's value: the name of the object it must name."""


def field(v):
    if v is None:
        return "-"
    if isinstance(v, Named):
        return "@" + v.hex()
    return v.hex() if v else "_"


def lines():
    out = []
    for name, flags, std, src, dtd, before in cases():
        result, after = type_cast(flags, std, src, dtd, before)
        out.append("case %s %x %s %s %s %s %d %s" % (
            name, flags, encode(std).hex(), field(src), encode(dtd).hex(),
            field(before), result, field(after)))
    return out


# ---------------------------------------------------------------------------
# Self-test

HAND = {
    # name: (result, destination after), computed by hand.
    "part_u32_to_u16": (0, "3412"),
    "part_u16_to_u32": (0, "00003412"),
    "part_i32_to_string": (0, "04000000" "00000001"),
    "part_string_to_u16_array": (0, "02000000" "4241" "4443"),
    "part_string_to_i32_array": (0, "00000000"),
    "part_dbl_to_u8_array": (0, "08000000" "3ff0000000000000"),
    "part_dbl_to_u32_array": (0, "02000000" "0000f03f" "00000000"),
    "part_u8_to_eb3": (0, "02"),
    "part_null_string_to_i32": (0, "00000000"),
    "part_bool_old_to_u16": (0, "0080"),
    "part_u16_to_bool_old": (0, "01"),
    "part_u16_to_bool": (0, "80"),
    "u8_80_old_to_bool": (0, "01"),
    "u8_7f_old_to_bool": (0, "00"),
    "string0_400000_to_bool": (0, "00"),
    "string_to_string": (0, "05000000" "68656c6c6f"),
    "string33_to_u32": (0, "04030201"),
    "u32_to_string33": (0, "04000000" "cafef00d"),
    "string_to_cluster": (0, "0201" "03" "0504" "06"),
    "string_short_to_cluster": (0, "017f" "02" "0000"),
    "string_to_cluster_old_bool": (0, "01" "01ff"),
    "string_to_cluster_bool": (0, "80" "ff00"),
    "cluster_old_bool_to_u32": (0, "34120080"),
    "cluster_bool_to_u32": (0, "00341202"),
    "named_u16_to_named_array": (0, "02000000" "abcd"),
    "named_string_to_named_refnum14": (0, "@696e7374"),
    "string33_to_refnum14": (0, "78563412"),
    "string_to_refnum3": (0, "00003412"),
    "oldbool_to_u16": (0, "8000"),
    "arr2d_i16_to_u8_array": (0, "0c000000" "0001" "fffe" "1234" "0004" "0005" "8000"),
    "arr3d_u8_to_u16_array": (0, "06000000" "1100" "3322" "5544" "7766" "9988" "bbaa"),
    "arr2d_dbl_to_u32_array": (0, "04000000" "0000f03f" "00000000" "000000c0" "00000000"),
    "arr2d_empty_to_u32": (0, "00000000"),
    "void_to_u32": (0, "00000000"),
    "empty_cluster_to_string": (0, "00000000"),
    "void_array_to_u16_array": (0, "00000000"),
    "null_string_to_u8_array": (0, "-"),
    "null_array_to_string": (0, "-"),
    "null_array_to_dbl": (0, "0000000000000000"),
    "refuse_dst_2d": (1, "0100000002000000" "0908"),
    "refuse_dst_cluster_string": (1, "78563412" "00000000"),
    "refuse_dst_void": (1, "_"),
    "refuse_dst_array_empty_cluster": (1, "02000000"),
}


def bools_hand():
    """Packed images worked out bit by bit for a few lengths."""
    out = []
    for n, pattern, want in (
            (1, [1], "8000"),
            (3, [0, 2, 0x80], "6000"),
            (16, [1] * 16, "ffff"),
            (17, [1] * 16 + [1], "ffff8000"),
            (20, [1, 0, 0, 1] * 5, "99999000"),
            (33, [0] * 32 + [0xFF], "000000008000")):
        src = array_block([n], [bytes([x]) for x in pattern])
        img = image_of(P("array of Boolean"), src, 1)
        if img.hex() != want:
            out.append("packed %d Booleans: %s, want %s" % (n, img.hex(), want))
    # Unpacking: every bit of the image, most significant first; a byte
    # that starts a word on its own still gives 8 Booleans.
    r, after = type_cast(OLD_BOOL_BIT, P("String"), string_block(b"\xa0\x01\x80"),
                         P("array of Boolean"), None)
    want = "18000000" + "0100010000000000" + "0000000000000001" + "0100000000000000"
    if (r, after.hex()) != (0, want):
        out.append("unpacked Booleans: %s, want %s" % (after.hex(), want))
    return out


def value_checks():
    """The memory-to-flattened walk agrees with the value-level encoder of
    the flattened form for values whose memory form is known here."""
    out = []
    rng = random.Random(7)
    for _ in range(50):
        d = struct.unpack("<d", rand_bytes(rng, 8))[0]
        sig, word = rng.getrandbits(63) | 1 << 63, rng.randrange(1, 0x7FFF)
        mem_ext = struct.pack("<QH", sig, word)
        pairs = [
            (P("DBL"), struct.pack("<d", d), flatdata.Bits(struct.unpack("<Q", struct.pack("<d", d))[0])),
            (P("EXT"), mem_ext, flatdata.Ext(word, sig)),
            (P("CSG"), struct.pack("<ff", 1.5, -0.25), (1.5, -0.25)),
            (P("{I16, U8}"), struct.pack("<hB", -3, 9), [-3, 9]),
            (P("I64"), struct.pack("<q", -5), -5),
        ]
        for td, mem, value in pairs:
            for flag in (0, 1):
                if flatten(td, mem, flag) != flatdata.flat(td, value, flag):
                    out.append("flattened form of %r differs" % td)
        if flat_to_ext(ext_to_flat(mem_ext)) != mem_ext:
            out.append("extended form does not come back: %s" % mem_ext.hex())
    return out


def shape_checks(all_lines):
    out = []
    names = set()
    for ln in all_lines:
        parts = ln.split(" ")
        if len(parts) != 9 or parts[0] != "case" or not all(parts):
            out.append("malformed line %r" % ln)
            continue
        _, name, fl, std, src, dtd, before, result, after = parts
        if name in names or not re.fullmatch(r"[a-z0-9_]+", name):
            out.append("bad or duplicate name %s" % name)
        names.add(name)
        int(fl, 16)
        if result not in ("0", "1"):
            out.append("%s: result %s" % (name, result))
        for tdhex, vals in ((std, [src]), (dtd, [before, after])):
            td = decode(bytes.fromhex(tdhex))
            for v in vals:
                if v in ("-", "_") or v.startswith("@"):
                    continue
                raw = bytes.fromhex(v)
                t = skip(td)
                if t.code in STRINGS:
                    ok = struct.unpack("<i", raw[:4])[0] == len(raw) - 4
                elif t.code in (0x40, 0x4F):
                    nd = len(t.f["dims"])
                    count = 1
                    for z in struct.unpack("<%di" % nd, raw[:4 * nd]):
                        count *= z
                    ok = len(raw) == 4 * nd + count * size_of(t.f["elem"])
                elif t.code == 0x3F:
                    ok = True
                else:
                    ok = len(raw) == size_of(t)
                if not ok:
                    out.append("%s: value %s does not fit its TD" % (name, v))
        if result == "1" and before != after:
            out.append("%s: a refusal changed the destination" % name)
    return out, names


def selftest():
    all_lines = lines()
    failures, names = shape_checks(all_lines)
    got = {}
    for ln in all_lines:
        parts = ln.split(" ")
        got[parts[1]] = (int(parts[7]), parts[8])
    for name, want in HAND.items():
        if got.get(name) != want:
            failures.append("%s: %r, want %r" % (name, got.get(name), want))
    failures += bools_hand()
    failures += value_checks()
    # Every refusal the cases name is refused, and nothing else is.
    for name, (result, _) in got.items():
        if (result == 1) != name.startswith("refuse_"):
            failures.append("%s: result %d" % (name, result))
    for f in failures:
        print("FAIL", f)
    print("%d passed, %d failed" % (len(names) + len(HAND), len(failures)))
    return 1 if failures else 0


def usage():
    text = open(os.path.abspath(__file__)).read().split("\n\nimport ")[0]
    return "\n".join(ln[2:] if ln.startswith("# ") else ln.lstrip("#")
                     for ln in text.split("\n")[1:]) + "\n"


def main(argv):
    if argv[1:] == []:
        sys.stdout.write("\n".join(lines()) + "\n")
        return 0
    if argv[1:] == ["--selftest"]:
        return selftest()
    if argv[1:] in (["--help"], ["-h"]):
        sys.stdout.write(usage())
        return 0
    sys.stderr.write("usage: typecast.py [--selftest | --help]\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
