#!/usr/bin/env python3
# An independent encoder of the flattened data form: a list of typed values
# with the bytes the engine's writer must produce for each of them. The
# engine's data tests read these lines and compare its writer byte for byte.
#
#   python3 tests/flatdata.py              every case, one line each
#   python3 tests/flatdata.py --readflags  the reader flags of every case name
#   python3 tests/flatdata.py --selftest   checks of this script itself
#   python3 tests/flatdata.py --help       this description
#
# Default output, one line per (value, writer flags):
#
#   case <name> <writerflags-hex> <td-hex> <bytes-hex>
#
# <name> names one value; the same value appears on several lines under
# different writer flags. <writerflags-hex> is the 32-bit flag word of the
# flatten operations in hex (e.g. "0", "1", "20", "21"). <td-hex> is the type
# descriptor in memory form (native, little-endian, as the engine holds it).
# <bytes-hex> is what FlattenDataEx writes for the value under those flags.
# Hex is lower case, two digits a byte, no spaces; a value never flattens to
# nothing here, so no field is empty.
#
# Writer flags emitted: 0x00 and 0x01 for every name (0x01 changes only the
# 0x21 Booleans); 0x04 where the TD holds a variant or an OLE variant;
# names that hold a refnum of kind 6 or 10 are written only with 0x20 set
# (0x20 and 0x21); the name "mixed_flags" is written under more combinations,
# among them the reader-only bits 0x10, 0x40 and 0x80, which change nothing.
#
# Reading back: the first line of a name (writer flags 0x00, or 0x20 for the
# names holding refnums of kinds 6 and 10) is read with the engine's reader
# under the reader flags that --readflags prints ("read <name> <flags-hex>"):
# 0x04 when the TD holds an OLE variant (its data can only be read in the
# older 16-byte form), 0x40 when it holds a refnum of kind 14 or 15 (a named
# refnum writes an empty name while no object stands behind it), else 0. The
# value read flattens again to every line of the name. Data to read into:
# start from InitData (fixed-size strings and arrays need their handles),
# except the name "path_null", which must be read into zero-filled data (a
# path handle that is already there refuses a flattened null path).
#
# Layout of data in memory that the cases rely on: packed (data alignment
# 1); a union's first 16-bit word (native order) is its selector, and the
# selected element's first two flattened bytes give the same selector (so
# the union cases pick element values whose first and last 16 bits agree);
# an array of 0x20 Booleans is packed, 16 per word from bit 15, each row of
# the last dimension starting a new word, and the words go out as they lie
# in memory (little-endian), rows x ceil(last size / 16) of them.

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builtin_tds import TD, decode, encode, packed_data_size, parse_td  # noqa: E402

# Writer flag bits.
OLD_BOOL = 0x01
OLD_VARIANT = 0x04
REFNUM_ZERO = 0x20
# Reader flag bits used by --readflags.
READ_OLD_VARIANT = 0x04
READ_SKIP_REFNUMS = 0x40

EMPTY_VARIANT = bytes.fromhex("0000000c0004000000000000")


class Bits:
    """A floating value given by its bit pattern (SGL: 32 bits, DBL: 64)."""

    def __init__(self, bits):
        self.bits = bits


class Ext:
    """An x87 extended value: the sign-and-exponent word and the 64-bit
    significand with its explicit integer bit."""

    def __init__(self, word, signif):
        self.word, self.signif = word, signif


class Arr:
    """Array data: the dimension sizes and the elements in row order."""

    def __init__(self, dims, elems):
        if len(elems) != math.prod(dims):
            raise ValueError("%d elements for sizes %r" % (len(elems), dims))
        self.dims, self.elems = list(dims), list(elems)


class NeedsFlag(Exception):
    pass


def skip_named(td):
    while td.code == 0xF1:
        td = td.f["inner"]
    return td


# ---------------------------------------------------------------------------
# Scalars

def ext_of(v):
    """An Ext from a float (every double is exact in extended) or an Ext."""
    if isinstance(v, Ext):
        return v
    sign = 0x8000 if math.copysign(1.0, v) < 0 else 0
    a = abs(v)
    if a == 0:
        return Ext(sign, 0)
    if math.isinf(a):
        return Ext(sign | 0x7FFF, 1 << 63)
    if math.isnan(a):
        return Ext(sign | 0x7FFF, 0xC000000000000000)
    m, e = math.frexp(a)              # a = m * 2^e, 0.5 <= m < 1
    signif = int(m * 2.0 ** 64)       # exact: m has at most 53 bits
    return Ext(sign | (e - 1 + 16383), signif)


def flat_ext(v):
    """The 16-byte flattened extended form: sign and exponent, the
    significand without its integer bit shifted up by one (unshifted when
    the sign-and-exponent word is 0), six zero bytes."""
    x = ext_of(v)
    sig = x.signif
    if x.word != 0:
        sig = (sig << 1) & 0xFFFFFFFFFFFFFFFF
    return struct.pack(">HQ", x.word, sig) + bytes(6)


def flat_sgl(v):
    if isinstance(v, Bits):
        return struct.pack(">I", v.bits)
    return struct.pack(">f", v)


def flat_dbl(v):
    if isinstance(v, Bits):
        return struct.pack(">Q", v.bits)
    return struct.pack(">d", v)


def mem_sgl(v):
    return struct.pack("<I", v.bits) if isinstance(v, Bits) else struct.pack("<f", v)


def mem_dbl(v):
    return struct.pack("<Q", v.bits) if isinstance(v, Bits) else struct.pack("<d", v)


INT_FORMS = {0x01: "b", 0x02: "h", 0x03: "i", 0x04: "q",
             0x05: "B", 0x06: "H", 0x07: "I", 0x08: "Q",
             0x15: "B", 0x16: "H", 0x17: "I"}


def memory_bytes(td, v):
    """The memory form of a scalar value (used to check union selectors)."""
    c = skip_named(td).code
    if c in INT_FORMS:
        return struct.pack("<" + INT_FORMS[c], v)
    if c in (0x09, 0x19):
        return mem_sgl(v)
    if c in (0x0A, 0x1A):
        return mem_dbl(v)
    raise ValueError("no memory form here for code 0x%02x" % c)


# ---------------------------------------------------------------------------
# The writer

def flat_string(v):
    if v is None:
        return bytes(4)
    return struct.pack(">i", len(v)) + v


def flat_path(v):
    """A path: None (no handle) or (type, [names])."""
    if v is None:
        return b"PTH0" + bytes(8)
    ptype, names = v
    body = struct.pack(">hh", ptype, len(names))
    for n in names:
        body += bytes([len(n)]) + n
    return b"PTH0" + struct.pack(">I", len(body)) + body


def pack_bools(dims, elems, order):
    """Booleans packed 16 to a word from bit 15, each row of the last
    dimension starting a new word and its unused low bits clear."""
    last = dims[-1]
    rows = math.prod(dims[:-1])
    out = b""
    for r in range(rows):
        row = elems[r * last:(r + 1) * last]
        for w in range(0, last, 16):
            word = 0
            for i, b in enumerate(row[w:w + 16]):
                if b:
                    word |= 0x8000 >> i
            out += struct.pack(order + "H", word)
    return out


def flat_array(td, v, flags):
    dims = td.f["dims"]
    if v is None:
        return bytes(4 * len(dims))
    if len(v.dims) != len(dims):
        raise ValueError("array value of %d dimensions for a TD of %d"
                         % (len(v.dims), len(dims)))
    out = b"".join(struct.pack(">i", n) for n in v.dims)
    elem = td.f["elem"]
    ec = skip_named(elem).code
    if ec == 0x20:
        return out + pack_bools(v.dims, v.elems, "<")
    if ec == 0x21 and flags & OLD_BOOL:
        return out + pack_bools(v.dims, v.elems, ">")
    return out + b"".join(flat(elem, x, flags) for x in v.elems)


def flat_union(td, v, flags):
    sel, value = v
    elems = td.f["elems"]
    if not 0 <= sel < len(elems):
        raise ValueError("a union with selector %d writes nothing" % sel)
    out = flat(elems[sel], value, flags)
    # The selector is the data's first word in memory, and the readers take
    # it from the first two flattened bytes: both must name this element.
    mem = memory_bytes(elems[sel], value)
    if struct.unpack("<h", mem[:2])[0] != sel or struct.unpack(">h", out[:2])[0] != sel:
        raise ValueError("union value does not carry selector %d" % sel)
    return out


def flat_refnum(td, v, flags):
    kind = td.f["kind"]
    if kind in (6, 10):
        if not flags & REFNUM_ZERO:
            raise NeedsFlag("refnum kind %d" % kind)
        return bytes(4)
    if kind in (14, 15):
        # A named refnum writes the count and bytes of its object's name;
        # a refnum that names no object writes an empty name.
        if v != 0:
            raise ValueError("named refnums are written here without an object")
        return bytes(4)
    return struct.pack(">I", v)


def flat(td, v, flags):
    td = skip_named(td)
    c = td.code
    if c in INT_FORMS:
        return struct.pack(">" + INT_FORMS[c], v)
    if c in (0x09, 0x19):
        return flat_sgl(v)
    if c in (0x0A, 0x1A):
        return flat_dbl(v)
    if c in (0x0B, 0x1B):
        return flat_ext(v)
    if c in (0x0C, 0x1C):
        return flat_sgl(v[0]) + flat_sgl(v[1])
    if c in (0x0D, 0x1D):
        return flat_dbl(v[0]) + flat_dbl(v[1])
    if c in (0x0E, 0x1E):
        return flat_ext(v[0]) + flat_ext(v[1])
    if c == 0x21:
        if flags & OLD_BOOL:
            return struct.pack(">H", 0x8000 if v else 0)
        return bytes([v])
    if c == 0x20:
        return struct.pack("<H", v)          # as it lies in memory
    if c in (0x30, 0x33, 0x37):
        length = td.f.get("length", -1)
        if length >= 1 << 31:
            length -= 1 << 32
        if v is not None and length < -1 and len(v) != length & 0x7FFFFFFF:
            raise ValueError("a bounded string holds exactly its capacity")
        return flat_string(v)
    if c == 0x31:
        return flat_string(v)
    if c == 0x32:
        return flat_path(v)
    if c == 0x40:
        return flat_array(td, v, flags)
    if c == 0x50:
        elems = td.f["elems"]
        if len(v) != len(elems):
            raise ValueError("%d values for a cluster of %d" % (len(v), len(elems)))
        return b"".join(flat(e, x, flags) for e, x in zip(elems, v))
    if c == 0x52:
        return flat_union(td, v, flags)
    if c == 0x53:
        if v is not None:
            raise ValueError("only the null variant is written here")
        return EMPTY_VARIANT
    if c == 0x54:
        return flat(td.f["inner"], v, flags)
    if c == 0x70:
        return flat_refnum(td, v, flags)
    if c == 0x84:
        if td.f["kind"] != 1:
            raise ValueError("only kind 1 OLE variants have data")
        return bytes(16)                      # the older form and the hook's alike
    if c in (0xF0, 0xF2, 0x3F, 0x4F):
        raise ValueError("code 0x%02x has no case here" % c)
    # Every other code: its data bytes as they lie in memory.
    if len(v) != packed_data_size(td):
        raise ValueError("%d bytes for code 0x%02x of size %d"
                         % (len(v), c, packed_data_size(td)))
    return bytes(v)


# ---------------------------------------------------------------------------
# TD helpers

def walk(td):
    yield td
    f = td.f
    for key in ("elem", "inner"):
        if key in f:
            yield from walk(f[key])
    for e in f.get("elems", []):
        yield from walk(e)


def holds(td, pred):
    return any(pred(t) for t in walk(td))


def has_zero_refnum(td):
    return holds(td, lambda t: t.code == 0x70 and t.f["kind"] in (6, 10))


def has_named_refnum(td):
    return holds(td, lambda t: t.code == 0x70 and t.f["kind"] in (14, 15))


def has_variant(td):
    return holds(td, lambda t: t.code in (0x53, 0x84))


def has_ole(td):
    return holds(td, lambda t: t.code == 0x84)


def P(text):
    return parse_td(text)


def arr(dims, elem, label=None):
    return TD("Array", label=label, dims=list(dims), elem=elem)


def cluster(*elems, label=None):
    return TD("Cluster", label=label, elems=list(elems))


def string(length=-1, code="String", label=None):
    return TD(code, label=label, length=length)


def refnum(kind, label=None, **f):
    return TD("Refnum", label=label, kind=kind, **f)


def named(name, inner):
    return TD("Named", word=0, name=name, inner=inner)


BOUNDED = 0x80000000


# ---------------------------------------------------------------------------
# The cases: (name, TD, value)

def bools(n, seed):
    """A fixed, irregular pattern of n Booleans (bytes 0, 1 and one 2)."""
    out = [(i * 7 + seed) % 3 % 2 for i in range(n)]
    if n > 3:
        out[3] = 2
    return out


def cases():
    C = []

    def add(name, td, value):
        C.append((name, td, value))

    # Integers of each width.
    add("i8_min", P("I8"), -128)
    add("i8_max", P("I8"), 127)
    add("i16_min", P("I16"), -32768)
    add("i16_value", P("I16"), 0x1234)
    add("i32_one", P("I32"), 1)
    add("i32_neg", P("I32"), -2)
    add("i64_value", P("I64"), 0x0102030405060708)
    add("i64_min", P("I64"), -(1 << 63))
    add("u8_max", P("U8"), 255)
    add("u16_value", P("U16"), 0xBEEF)
    add("u32_value", P("U32"), 0xDEADBEEF)
    add("u64_max", P("U64"), (1 << 64) - 1)
    # Floating values, the extended ones in their 16-byte form.
    add("sgl_value", P("SGL"), 1.5)
    add("sgl_neg_inf", P("SGL"), float("-inf"))
    add("sgl_nan_payload", P("SGL"), Bits(0x7FC00001))
    add("dbl_one", P("DBL"), 1.0)
    add("dbl_neg_zero", P("DBL"), -0.0)
    add("dbl_denormal", P("DBL"), Bits(1))
    add("dbl_nan_payload", P("DBL"), Bits(0x7FF8000000000001))
    add("dbl_timestamp", P("DBL"), 3.6e9)          # seconds since 1904
    add("ext_one", P("EXT"), 1.0)
    add("ext_neg", P("EXT"), -2.5)
    add("ext_tenth", P("EXT"), 0.1)
    add("ext_inf", P("EXT"), float("inf"))
    add("ext_nan", P("EXT"), Ext(0x7FFF, 0xC000000000000000))
    add("ext_max", P("EXT"), Ext(0x7FFE, 0xFFFFFFFFFFFFFFFF))
    add("ext_min_normal", P("EXT"), Ext(0x0001, 0x8000000000000000))
    add("ext_denormal", P("EXT"), Ext(0x0000, 0x0000000000000001))
    add("ext_neg_denormal", P("EXT"), Ext(0x8000, 0x0000000000000001))
    add("ext_neg_zero", P("EXT"), Ext(0x8000, 0))
    add("ext_zero", P("EXT"), 0.0)
    # Complex values: real part, then imaginary part.
    add("csg_value", P("CSG"), (1.5, -2.0))
    add("cdb_value", P("CDB"), (1.0, -0.5))
    add("cxt_value", P("CXT"), (1.0, -2.5))
    # Numbers with units: the unit list is in the TD only.
    add("sglunit", P("SGLUnit 1^1"), 2.0)
    add("dblunit", P("DBLUnit 2^1 3^-2"), -4.25)
    add("extunit", P("EXTUnit 1^2"), 3.0)
    add("csgunit", P("CSGUnit 4^1"), (0.25, 8.0))
    add("cdbunit", P("CDBUnit 5^-1"), (-1.0, 1e300))
    add("cxtunit", P("CXTUnit 6^3"), (0.5, -0.0))
    # Enums: the value only.
    add("eb_value", P('EB ("zero", "one", "two")'), 2)
    add("ew_value", P('EW ("a", "b")'), 1)
    add("el_value", P('EL ("p", "q", "r", "s")'), 3)
    # Booleans: 0x21 is one byte (16 bits 0x8000/0 with flag 1), 0x20 its
    # two memory bytes as they lie.
    add("bool_true", P("Boolean"), 1)
    add("bool_false", P("Boolean"), 0)
    add("bool_two", P("Boolean"), 2)
    add("bool_labelled", P('"status" Boolean'), 1)
    add("oldbool_true", P("OldBoolean"), 0x8000)
    add("oldbool_false", P("OldBoolean"), 0)
    # Strings: i32 count, then the bytes.
    add("str_abc", P("String"), b"abc")
    add("str_empty", P("String"), b"")
    add("str_null", P("String"), None)
    add("str_binary", P("String"), bytes([0, 0xFF, 0x7F, 0x80, 0x0D, 0x0A]))
    add("str_long", P("String"), bytes((i * 31 + 7) % 256 for i in range(300)))
    add("str_prealloc", string(10), b"abc")
    add("str_bounded", string(BOUNDED | 5), b"ab\0\0\0")
    add("str_string33", P("String33"), b"xyz")
    add("str_daqchannel", TD("DAQChannel", length=-1, channel_class=1), b"Dev1/ai0")
    # Handles of the AZ zone: i32 size, then the bytes.
    add("azhandle_bytes", P("AZHandle (type 3)"), bytes([1, 2, 3, 4, 5]))
    add("azhandle_null", P("AZHandle (type 0)"), None)
    # Paths: "PTH0", the big-endian body length, type and count, the names.
    add("path_abs", P("Path"), (0, [b"C", b"dir", b"file"]))
    add("path_empty", P("Path"), (0, []))
    add("path_notapath", P("Path"), (2, []))
    add("path_rel_up", P("Path"), (1, [b"", b"x"]))
    add("path_unc", P("Path"), (3, [b"\\\\srv\\share", b"d"]))
    add("path_long_name", P("Path"), (0, [b"C", b"n" * 255]))
    add("path_null", P("Path"), None)
    # Arrays of one to three dimensions.
    add("arr_u8_2x3", P("2-D array of U8"), Arr([2, 3], [1, 2, 3, 4, 5, 0xFF]))
    add("arr_null_2d", P("2-D array of U8"), None)
    add("arr_null_3d", arr([-1, -1, -1], P("I32")), None)
    add("arr_i8", P("array of I8"), Arr([4], [-1, 0, 1, -128]))
    add("arr_i32", P("array of I32"), Arr([3], [1, -1, 0x7FFFFFFF]))
    add("arr_empty_1d", P("array of I32"), Arr([0], []))
    add("arr_empty_2d_0x5", P("2-D array of I32"), Arr([0, 5], []))
    add("arr_empty_2d_3x0", P("2-D array of DBL"), Arr([3, 0], []))
    add("arr_i16_3d", arr([-1, -1, -1], P("I16")),
        Arr([2, 3, 4], [i * 1000 - 11000 for i in range(24)]))
    add("arr_empty_3d", arr([-1, -1, -1], P("I16")), Arr([2, 0, 3], []))
    add("arr_i64", P("array of I64"), Arr([2], [-1, 0x0102030405060708]))
    add("arr_u64", P("array of U64"), Arr([1], [0x8000000000000001]))
    add("arr_sgl", P("array of SGL"), Arr([2], [1.0, Bits(0xFF800000)]))
    add("arr_dbl", P("array of DBL"), Arr([3], [1.0, -0.0, float("inf")]))
    add("arr_ext", P("array of EXT"), Arr([2], [1.0, Ext(0x8000, 1)]))
    add("arr_csg", P("array of CSG"), Arr([2], [(1.0, 2.0), (-3.0, 0.5)]))
    add("arr_cdb", P("array of CDB"), Arr([1], [(1e-300, -1e300)]))
    add("arr_cxt", P("array of CXT"), Arr([2], [(1.0, -1.0), (0.0, 2.5)]))
    add("arr_eb", P('array of EB ("a", "b", "c")'), Arr([3], [0, 2, 1]))
    add("arr_ew", P('array of EW ("a", "b")'), Arr([2], [1, 0]))
    add("arr_bool", P("array of Boolean"), Arr([5], [1, 0, 0, 2, 1]))
    add("arr_bool_20", P("array of Boolean"), Arr([20], bools(20, 1)))
    add("arr_bool_3x20", P("2-D array of Boolean"), Arr([3, 20], bools(60, 2)))
    add("arr_bool_1x17", P("2-D array of Boolean"), Arr([1, 17], bools(17, 0)))
    add("arr_bool_2x3", P("2-D array of Boolean"), Arr([2, 3], [1, 0, 1, 0, 1, 1]))
    add("arr_bool_empty_0x5", P("2-D array of Boolean"), Arr([0, 5], []))
    add("arr_bool_null", P("array of Boolean"), None)
    add("arr_oldbool_3x20", P("2-D array of OldBoolean"), Arr([3, 20], bools(60, 2)))
    add("arr_oldbool_1x17", P("2-D array of OldBoolean"), Arr([1, 17], bools(17, 0)))
    add("arr_oldbool_5", P("array of OldBoolean"), Arr([5], [1, 1, 0, 1, 0]))
    add("arr_oldbool_2x2x16", arr([-1, -1, -1], P("OldBoolean")),
        Arr([2, 2, 16], bools(64, 1)))
    add("arr_oldbool_empty", P("array of OldBoolean"), Arr([0], []))
    add("arr_str", P("array of String"), Arr([4], [b"", b"a", b"bc", None]))
    add("arr_str_2x2", P("2-D array of String"), Arr([2, 2], [b"w", b"xx", b"", b"zzzz"]))
    add("arr_path", P("array of Path"), Arr([2], [(0, [b"C", b"a"]), (1, [])]))
    add("arr_variant", P("array of QvVariant"), Arr([2], [None, None]))
    add("arr_refnum", P("array of refnum kind 3"), Arr([2], [0x11223344, 0]))
    add("arr_cluster_bool", P("array of {Boolean}"), Arr([3], [[1], [0], [2]]))
    add("arr_cluster_u8", P("array of {U8, U8}"), Arr([2], [[1, 2], [3, 4]]))
    add("arr_cluster_mixed", P('array of {"n" I32, "s" String, "b" Boolean}'),
        Arr([2], [[7, b"seven", 1], [-1, None, 0]]))
    add("arr_cluster_array", P("array of {I16, array of U8}"),
        Arr([3], [[1, Arr([2], [9, 8])], [2, None], [3, Arr([0], [])]]))
    add("arr_bounded_i32", arr([BOUNDED | 3], P("I32")), Arr([3], [10, 20, 30]))
    add("arr_prealloc_u8", arr([4], P("U8")), Arr([2], [0xAA, 0x55]))
    # Clusters: elements back to back, no padding.
    add("cluster_i16_u8", P("{I16, U8}"), [1, 2])
    add("cluster_void_wrap62", cluster(P("I8"), P("Void"), TD("Wrap62", inner=P("I32")),
                                       P("I8")), [1, b"", b"", 2])
    nested = P('{"name" String, {"id" I32, "items" array of {"on" Boolean, "text" String}},'
               ' "grid" 2-D array of I16, "flag" Boolean,'
               ' {"where" Path, "depth" {U8, array of {DBL, String}}}}')
    add("cluster_nested", nested,
        [b"abc",
         [7, Arr([3], [[1, b"x"], [0, b""], [2, None]])],
         Arr([2, 2], [1, -2, 3, -4]),
         1,
         [(0, [b"C", b"data"]), [5, Arr([2], [[0.5, b"half"], [-1.0, b"neg"]])]]])
    add("cluster_nested_empty", nested,
        [None, [0, None], None, 0, [None, [0, None]]])
    # Unions {I16, DBL}: the selected element only.
    un = P("union{I16, DBL}")
    add("union_sel0", un, (0, 0))
    add("union_sel1", un, (1, Bits(0x0001000000000001)))
    cu = cluster(P("I32"), P("union{I16, DBL}"), P("U8"))
    add("cluster_union_sel0", cu, [7, (0, 0), 9])
    add("cluster_union_sel1", cu, [7, (1, Bits(0x0001123456780001)), 9])
    add("arr_union", P("array of union{I16, DBL}"),
        Arr([3], [(1, Bits(0x0001000000000001)), (0, 0), (1, Bits(0x0001FFFFFFFF0001))]))
    # Refnums: the 32-bit value; kinds 6 and 10 four zero bytes (with flag
    # 0x20); kinds 14 and 15 the object's name (empty: no object).
    add("refnum_kind3", P("refnum kind 3"), 0x12345678)
    add("refnum_kind17", P('refnum kind 17 of I32'), 0x00010002)
    add("refnum_kind8", P("refnum kind 8 class 2"), 0xFEDCBA98)
    add("refnum_kind7", P("refnum kind 7"), 0x7FFFFFFF)
    add("refnum_kind6", refnum(6, string=b"x"), 0)
    add("refnum_kind10", refnum(10, string=b"abc"), 0)
    add("refnum_kind14", P("refnum kind 14"), 0)
    add("refnum_kind15", P("refnum kind 15"), 0)
    add("cluster_refnums", cluster(refnum(6, string=b"q"), P("Boolean"), P("refnum kind 3")),
        [0, 1, 0x00000100])
    # Time stamps: seconds since 1904 as a DBL, and the high-resolution form.
    add("timestamp_hires", P('"hi res t0" {DBL, DBL}'), [3.6e9, 0.125])
    # Waveforms: their inner cluster.
    wdt1 = P('WDT kind 1 {"t0" DBL, "dt" DBL, "Y" array of DBL,'
             ' "error" {"status" Boolean, "code" I32, "source" String},'
             ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}')
    add("waveform_kind1", wdt1,
        [3.6e9, 0.001, Arr([3], [0.0, 1.0, -1.0]), [1, 5003, b"src"], [0.0, 0.0], None])
    wdt3 = P('WDT kind 3 {"t0" DBL, "dT" DBL, "Bus" 2-D array of U8,'
             ' "error" {"status" Boolean, "code" I32, "source" String},'
             ' "hi res t0" {DBL, DBL}, "attributes" QvVariant}')
    add("waveform_kind3", wdt3,
        [0.0, 1.0, Arr([2, 3], [1, 0, 1, 0xFF, 0, 7]), [0, 0, None], [1.0, 2.0], None])
    # Variants: the null variant is the 12-byte empty form.
    add("variant_null", P("QvVariant"), None)
    add("cluster_variant", P("{I32, QvVariant, I32}"), [1, None, 2])
    add("ole_variant", P("OleVariant"), b"")
    # Named wrappers: the inner type's form.
    add("named_i32", named(b"x.ctl", P("I32")), 5)
    add("named_chain_string", named(b"outer", named(b"in", P("String"))), b"named")
    # Codes whose data goes out as it lies in memory.
    add("fixedblock", TD("FixedBlock", count=5), bytes([1, 2, 3, 4, 5]))
    add("opaqueblock", TD("OpaqueBlock", count=6, align=2), bytes([9, 8, 7, 6, 5, 4]))
    add("wrap61_i32", TD("Wrap61", inner=P("I32")), struct.pack("<i", 0x01020304))
    add("array41", TD("Array41", dims=[-1], elem=P("I32")), struct.pack("<I", 0xDEADBEEF))
    add("code80", TD("Code80"), bytes([0x10, 0x20, 0x30, 0x40]))
    # One value under more flag combinations than the others.
    add("mixed_flags", cluster(P("Boolean"), refnum(10, string=b"r"), P("OleVariant"),
                               P("array of Boolean"), P("I32"), P("OldBoolean")),
        [1, 0, b"", Arr([3], [1, 0, 1]), -1, 0x8000])
    return C


def writer_flags(name, td):
    if name == "mixed_flags":
        # Bits the writer does not know pass unchanged, and the reader-only
        # bits (0x10 native order, 0x40, 0x80) do not change what it writes.
        return [0x20, 0x21, 0x24, 0x25, 0x20 | 0x100, 0x21 | 0x8000, 0xF1, 0xF4]
    base = REFNUM_ZERO if has_zero_refnum(td) else 0
    out = [base, base | OLD_BOOL]
    if has_variant(td):
        out.append(base | OLD_VARIANT)
    return out


def reader_flags(td):
    r = 0
    if has_ole(td):
        r |= READ_OLD_VARIANT
    if has_named_refnum(td):
        r |= READ_SKIP_REFNUMS
    return r


def lines():
    out = []
    for name, td, value in cases():
        tdhex = encode(td).hex()
        for fl in writer_flags(name, td):
            out.append("case %s %x %s %s" % (name, fl, tdhex, flat(td, value, fl).hex()))
    return out


# ---------------------------------------------------------------------------
# Self-test: hand-computed bytes, and the shape of the output.

HAND = [
    # (name, writer flags, bytes)
    ("i32_one", 0, "00000001"),
    ("dbl_one", 0, "3ff0000000000000"),
    ("str_abc", 0, "00000003616263"),
    ("str_null", 0, "00000000"),
    ("arr_u8_2x3", 0, "0000000200000003" "0102030405ff"),
    ("arr_null_2d", 0, "0000000000000000"),
    ("cluster_i16_u8", 0, "000102"),
    ("bool_true", 0, "01"),
    ("bool_true", 1, "8000"),
    ("bool_two", 1, "8000"),
    ("oldbool_true", 0, "0080"),
    ("ext_one", 0, "3fff" + "00" * 14),
    ("ext_neg", 0, "c000" + "4000000000000000" + "00" * 6),
    ("ext_neg_denormal", 0, "8000" + "0000000000000002" + "00" * 6),
    ("ext_denormal", 0, "0000" + "0000000000000001" + "00" * 6),
    ("cxt_value", 0, "3fff" + "00" * 14 + "c000" + "4000000000000000" + "00" * 6),
    ("variant_null", 0, "0000000c0004000000000000"),
    ("path_null", 0, "5054483000000000" "00000000"),
    ("path_empty", 0, "5054483000000004" "00000000"),
    ("path_abs", 0, "505448300000000f" "00000003" "0143" "03646972" "0466696c65"),
    ("union_sel0", 0, "0000"),
    ("union_sel1", 0, "0001000000000001"),
    ("cluster_union_sel0", 0, "00000007" "0000" "09"),
    ("refnum_kind3", 0, "12345678"),
    ("refnum_kind6", 0x20, "00000000"),
    ("wrap61_i32", 0, "04030201"),
    ("str_bounded", 0, "00000005" "6162000000"),
    ("ole_variant", 4, "00" * 16),
    # 20 Booleans 1,0,0,2,... -> bits from 15 down, then a second word.
    ("arr_bool_2x3", 1, "0000000200000003" "a000" "6000"),
    ("arr_bool_2x3", 0, "0000000200000003" "010001000101"),
    ("arr_bool_empty_0x5", 1, "0000000000000005"),
    ("arr_cluster_bool", 1, "00000003" "8000" "0000" "8000"),
    ("arr_oldbool_5", 0, "00000005" "00d0"),
]


def selftest():
    failures = []
    got = {}
    names_seen = []
    for ln in lines():
        parts = ln.split(" ")
        if len(parts) != 5 or parts[0] != "case" or not all(parts[1:]):
            failures.append("malformed line %r" % ln)
            continue
        _, name, fl, tdhex, data = parts
        got[(name, int(fl, 16))] = data
        if name not in names_seen:
            names_seen.append(name)
        # The TD nests and is even-sized.
        td = decode(bytes.fromhex(tdhex))
        if len(tdhex) // 2 % 2:
            failures.append("%s: odd TD size" % name)
        del td
    if len(names_seen) != len({n for n, _, _ in cases()}) or \
            len(names_seen) != len(cases()):
        failures.append("case names are not unique")
    for name, fl, want in HAND:
        have = got.get((name, fl))
        if have != want:
            failures.append("%s flags %x: %s, want %s" % (name, fl, have, want))
    # 0x20 Boolean arrays: rows x ceil(last / 16) words after the sizes.
    for name, words in (("arr_oldbool_3x20", 6), ("arr_oldbool_1x17", 2),
                        ("arr_bool_3x20", 6), ("arr_bool_1x17", 2)):
        have = len(got[(name, 1)]) // 2 - 8
        if have != 2 * words:
            failures.append("%s: %d bytes of words, want %d" % (name, have, 2 * words))
    # The Part's example: 20 Booleans with flag 1 give a count and two words.
    if len(got[("arr_bool_20", 1)]) // 2 != 4 + 4:
        failures.append("arr_bool_20: want 8 bytes with flag 1")
    # Flag 1 leaves data without 0x21 Booleans alone.
    for name, td, _ in cases():
        if not holds(td, lambda t: t.code == 0x21):
            base = REFNUM_ZERO if has_zero_refnum(td) else 0
            if got[(name, base)] != got[(name, base | 1)]:
                failures.append("%s: flag 1 changed bytes without Booleans" % name)
    # Things the writer refuses here.
    for td, v, fl in ((refnum(6, string=b"x"), 0, 0), (un_td(), (2, 0), 0),
                      (un_td(), (0, 1), 0), (string(BOUNDED | 3), b"ab", 0)):
        try:
            flat(td, v, fl)
            failures.append("no refusal for %r" % td)
        except (NeedsFlag, ValueError):
            pass
    # The extended form: 1.0 as the Part of the number kernels gives it.
    if flat_ext(1.0) != bytes.fromhex("3fff") + bytes(14):
        failures.append("ext 1.0")
    for f in failures:
        print("FAIL", f)
    print("%d passed, %d failed" % (len(HAND) + len(names_seen), len(failures)))
    return 1 if failures else 0


def un_td():
    return P("union{I16, DBL}")


def usage():
    text = open(os.path.abspath(__file__)).read().split("\n\nimport ")[0]
    return "\n".join(ln[2:] if ln.startswith("# ") else ln.lstrip("#")
                     for ln in text.split("\n")[1:]) + "\n"


def main(argv):
    if argv[1:] == []:
        sys.stdout.write("\n".join(lines()) + "\n")
        return 0
    if argv[1:] == ["--readflags"]:
        for name, td, _ in cases():
            print("read %s %x" % (name, reader_flags(td)))
        return 0
    if argv[1:] == ["--selftest"]:
        return selftest()
    if argv[1:] in (["--help"], ["-h"]):
        sys.stdout.write(usage())
        return 0
    sys.stderr.write("usage: flatdata.py [--readflags | --selftest | --help]\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
