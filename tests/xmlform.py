#!/usr/bin/env python3
# An independent writer and reader of the engine's XML form of typed data:
# one element per value, named after its type, holding a Name line and the
# body lines of its type, every line ended by CR LF.
#
#   python3 tests/xmlform.py write JSON-FILE   the XML text on stdout
#   python3 tests/xmlform.py read XML-FILE     the values as JSON on stdout
#   python3 tests/xmlform.py example           the cluster example's text
#   python3 tests/xmlform.py --self-test
#
# The reader parses with xml.etree.ElementTree, so it takes what a
# conforming parser takes: values and labels of printable characters (the
# bytes are read as latin-1, so 8-bit bytes pass; control bytes do not), no
# label holding "<" or "&", no String33 value holding them. Entities and
# character references are decoded as XML decodes them.
#
# JSON model (the writer's input and the reader's output), one object per
# element: {"type": T, "name": label, "value": ...}. "name" may be left
# out (no label: "<Name></Name>"). "value" null or left out means "no data"
# (the empty Val line, or the skeleton of a composite type).
#   I8 I16 I32 U8 U16 U32   integer (wrapped to the width when written)
#   Boolean                 the stored byte (true = 1, false = 0)
#   SGL DBL EXT             number (NaN, Infinity allowed); SGL is rounded
#                           to single precision first
#   CSG CDB CXT             [re, im]
#   String DAQChannel       text, one character per byte (latin-1); escaped
#   String33                writer only: written as a String element with
#                           the bytes unescaped
#   Path                    the path's text as the engine prints it
#                           ("" for not-a-path); escaped
#   Refnum                  the first 32-bit word, an integer
#   EB EW EL                "choices": [item names], "value": stored value
#   Array                   "dims": [sizes], "value": [elements] in storage
#                           order; "elem": the element model written as the
#                           skeleton when "value" is null (a null handle:
#                           one "<Dimsize>0</Dimsize>" per entry of "dims");
#                           an element may leave out the fields it shares
#                           with "elem"
#   Cluster                 "value": [elements] (always given; a skeleton
#                           writes each element without data)
#   WDT                     "value": the inner cluster's element
#   QvVariant               "value": the held element or null
#   Default                 no value (types without an XML form)
# The reader gives the same model; an empty Val gives null for numbers,
# enums and refnums and "" for strings and paths; an array whose sizes
# multiply to 0 but which holds one element gives "value": null and that
# element as "elem" (its "dims" are then the zeros read); a filled array
# gives no "elem".
#
# Number texts follow the engine's number formatter, computed here on the
# exact binary value with round half to even: 0 < |x| < 0.1 gives six
# significant digits in exponent form ("5.00000E-2"), everything else five
# decimals in fixed form ("0.10000"), NaN "NaN", infinities "Inf", "-Inf".
# Readings taken where the rules leave room:
#   - the fixed form keeps at most 18 significant digits (digit index at
#     most 17), later digits print as 0; so above 1e13 the text differs
#     from '%.5f', and from 1e246 up the exponent form with six digits is
#     used (the fixed text would not fit 254 bytes).
#   - a zero of either sign prints without sign ("0.00000").
#   - a complex imaginary part of -0.0 counts as not negative: "+0.00000".
#   - refnum digits are upper case.

import json
import math
import struct
import sys
import xml.etree.ElementTree as ET
from fractions import Fraction

INT_WIDTHS = {"I8": (8, True), "I16": (16, True), "I32": (32, True),
              "U8": (8, False), "U16": (16, False), "U32": (32, False)}
ENUM_WIDTHS = {"EB": 8, "EW": 16, "EL": 32}
REALS = ("SGL", "DBL", "EXT")
COMPLEXES = {"CSG": "SGL", "CDB": "DBL", "CXT": "EXT"}
MAX_DIGIT_INDEX = 17
BUFFER = 254


# ---- number texts --------------------------------------------------------

def to_kind(x, kind):
    x = float(x)
    if kind == "SGL" and math.isfinite(x):
        x = struct.unpack("<f", struct.pack("<f", x))[0]
    return x


def is_small(x):
    return not math.isnan(x) and 0 < abs(x) < 0.1


def dec_record(x, d):
    """(negative, digits as a string, exponent of the last digit) of the
    exact value x with d >= 1 significant digits, or -d decimals for
    d <= 0. Zero gives a sign-less record."""
    if x == 0:
        index = d - 1 if d > 0 else -d
        return False, "0" * (index + 1), -index
    neg = x < 0
    f = abs(Fraction(x))
    L = len(str(f.numerator)) - len(str(f.denominator))
    while Fraction(10) ** L > f:
        L -= 1
    while Fraction(10) ** (L + 1) <= f:
        L += 1
    if d >= 1:
        index = d - 1
    else:
        index = min(L - d, MAX_DIGIT_INDEX)
        if index == -1:
            index = 0
            q = f * Fraction(10) ** -d
            n = round(q)
            return neg, str(n), d
        if index < -1:
            return dec_record(0.0, d)
    q = f * Fraction(10) ** (index - L)
    n = round(q)                  # Fraction rounds half to even
    exp = L - index
    if len(str(n)) > index + 1:   # carried into a new leading digit
        n //= 10
        exp += 1
    return neg, str(n), exp


def real_text(x, d):
    """NumToText of a real with digit code d (6 or -5)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "-Inf" if x < 0 else "Inf"
    neg, digits, exp = dec_record(x, d)
    sign = "-" if neg else ""
    E = len(digits) - 1 + exp
    if d <= 0 and (E - d > BUFFER - 4 or E >= 308):
        return real_text_exp(x, 1 - d)
    if d >= 1:
        return real_text_exp(x, d)
    decimals = -d
    if E >= 0:
        ip = digits[:E + 1].ljust(E + 1, "0").lstrip("0") or "0"
        fp = digits[E + 1:]
    else:
        ip = "0"
        fp = "0" * (-E - 1) + digits
    fp = fp[:decimals].ljust(decimals, "0")
    return sign + ip + ("." + fp if decimals else "")


def real_text_exp(x, s):
    neg, digits, exp = dec_record(x, s)
    E = len(digits) - 1 + exp
    if E < -4915:
        digits, E, neg = "0" * s, 0, False
    text = digits[0] + ("." + digits[1:s] if s > 1 else "")
    return ("-" if neg else "") + text + "E" + ("-" if E < 0 else "+") \
        + str(abs(E))


def number_text(kind, x):
    x = to_kind(x, kind)
    return real_text(x, 6 if is_small(x) else -5)


def complex_text(kind, re, im):
    part = COMPLEXES[kind]
    re, im = to_kind(re, part), to_kind(im, part)
    if is_small(re) == is_small(im):
        d = 6 if is_small(re) else -5
        imt = real_text(im, d)
        plus = "" if im < 0 else "+"
        return "%s %s%s i" % (real_text(re, d), plus, imt)
    return "%s +%s i" % (number_text(part, re), number_text(part, im))


# ---- writer ------------------------------------------------------------

def escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def wrap_int(v, bits, signed):
    v = int(v) & ((1 << bits) - 1)
    if signed and v >= 1 << (bits - 1):
        v -= 1 << bits
    return v


def val_line(text):
    return "<Val>%s</Val>\r\n" % ("" if text is None else text)


def write(m, data=True):
    """The element of one model, as a str of byte-valued characters."""
    t = m["type"]
    tag = "String" if t == "String33" else t
    v = m.get("value") if data else None
    out = "<%s>\r\n<Name>%s</Name>\r\n" % (tag, m.get("name") or "")
    if t in INT_WIDTHS:
        out += val_line(None if v is None else str(wrap_int(v, *INT_WIDTHS[t])))
    elif t == "Boolean":
        out += val_line(None if v is None else str(int(v) & 0xFF))
    elif t in REALS:
        out += val_line(None if v is None else number_text(t, v))
    elif t in COMPLEXES:
        out += val_line(None if v is None else complex_text(t, v[0], v[1]))
    elif t in ("String", "DAQChannel", "Path"):
        out += val_line(None if v is None else escape(v))
    elif t == "String33":
        out += val_line(v)
    elif t == "Refnum":
        out += val_line(None if v is None else "0x%08X" % (int(v) & 0xFFFFFFFF))
    elif t in ENUM_WIDTHS:
        for c in m.get("choices", []):
            out += "<Choice>%s</Choice>\r\n" % escape(c)
        bits = ENUM_WIDTHS[t]
        out += val_line(None if v is None else str(int(v) & ((1 << bits) - 1)))
    elif t == "Array":
        elem = m.get("elem", {})
        v = m.get("value") if data else None
        if v is None:
            out += "<Dimsize>0</Dimsize>\r\n" * len(m["dims"])
            out += write(elem, False)
        else:
            for n in m["dims"]:
                out += "<Dimsize>%s</Dimsize>\r\n" % (str(n) if n else "")
            count = 1
            for n in m["dims"]:
                count *= n
            if len(v) != count:
                raise ValueError("array of %r holds %d elements"
                                 % (m["dims"], len(v)))
            for e in v:
                full = dict(elem)
                full.update(e)
                out += write(full, True)
    elif t == "Cluster":
        parts = m.get("value") or []
        n = len(parts)
        out += "<NumElts>%s</NumElts>\r\n" % (str(n) if n else "")
        for e in parts:
            out += write(e, data)
    elif t == "WDT":
        out += write(m["value"], data)
    elif t == "QvVariant":
        if v is not None:
            out += write(v, True)
    elif t != "Default":
        raise ValueError("unknown type %r" % t)
    return out + "</%s>\r\n" % tag


# ---- reader ------------------------------------------------------------

def parse_complex(text):
    re_text, _, rest = text.partition(" ")
    if not rest.endswith(" i"):
        raise ValueError("complex text %r" % text)
    im_text = rest[:-2]
    if im_text.startswith("+"):
        im_text = im_text[1:]
    return [float(re_text), float(im_text)]


def read_element(e):
    t = e.tag
    kids = list(e)
    if not kids or kids[0].tag != "Name":
        raise ValueError("%s without a Name line" % t)
    m = {"type": t, "name": kids[0].text or ""}
    body = kids[1:]

    def val():
        if len(body) < 1 or body[-1].tag != "Val":
            raise ValueError("%s without a Val line" % t)
        return body[-1].text

    if t in INT_WIDTHS or t == "Boolean":
        x = val()
        m["value"] = None if x is None else int(x)
    elif t in REALS:
        x = val()
        m["value"] = None if x is None else float(x)
    elif t in COMPLEXES:
        x = val()
        m["value"] = None if x is None else parse_complex(x)
    elif t in ("String", "DAQChannel", "Path"):
        m["value"] = val() or ""
    elif t == "Refnum":
        x = val()
        m["value"] = None if x is None else int(x, 16)
    elif t in ENUM_WIDTHS:
        m["choices"] = [c.text or "" for c in body if c.tag == "Choice"]
        x = val()
        m["value"] = None if x is None else int(x)
    elif t == "Array":
        dims = [int(d.text or "0") for d in body if d.tag == "Dimsize"]
        elems = [read_element(c) for c in body if c.tag != "Dimsize"]
        count = 1
        for n in dims:
            count *= n
        m["dims"] = dims
        if count == 0 and len(elems) == 1:
            m["value"] = None
            m["elem"] = elems[0]
        else:
            m["value"] = elems
    elif t == "Cluster":
        if not body or body[0].tag != "NumElts":
            raise ValueError("Cluster without NumElts")
        m["value"] = [read_element(c) for c in body[1:]]
    elif t in ("WDT", "QvVariant"):
        m["value"] = read_element(body[0]) if body else None
    elif t != "Default":
        raise ValueError("unknown element %r" % t)
    return m


def read_text(raw):
    return read_element(ET.fromstring(raw.decode("latin-1")))


# ---- example and self-test -------------------------------------------------

EXAMPLE = {"type": "Cluster", "name": "rec", "value": [
    {"type": "I32", "name": "n", "value": -7},
    {"type": "String", "name": "s", "value": "a<b"}]}


def self_test():
    want = ["<Cluster>", "<Name>rec</Name>", "<NumElts>2</NumElts>", "<I32>",
            "<Name>n</Name>", "<Val>-7</Val>", "</I32>", "<String>",
            "<Name>s</Name>", "<Val>a&lt;b</Val>", "</String>", "</Cluster>"]
    assert write(EXAMPLE) == "".join(line + "\r\n" for line in want)
    cases = [(0.05, "5.00000E-2"), (0.1, "0.10000"), (-0.1, "-0.10000"),
             (0.0, "0.00000"), (-0.0, "0.00000"), (math.nan, "NaN"),
             (-math.inf, "-Inf"), (math.inf, "Inf"), (3.14159265, "3.14159"),
             (-2.5, "-2.50000"), (0.099999999, "1.00000E-1"),
             (2.5e-6, "2.50000E-6"), (1e300, "1.00000E+300"),
             (1e245, "100000000000000004" + "0" * 228 + ".00000"),
             (1e246, "1.00000E+246"),
             (123456789012345678.0, "123456789012345680.00000"),
             (0.999996, "1.00000"), (0.125e-5, "1.25000E-6")]
    for x, text in cases:
        assert number_text("DBL", x) == text, (x, number_text("DBL", x), text)
    assert number_text("SGL", 0.1) == "0.10000"
    for re, im, text in [(1, 0.05, "1.00000 +5.00000E-2 i"),
                         (1, -0.05, "1.00000 +-5.00000E-2 i"),
                         (1, -2, "1.00000 -2.00000 i"),
                         (0.01, -0.02, "1.00000E-2 -2.00000E-2 i"),
                         (1, math.nan, "1.00000 +NaN i")]:
        assert complex_text("CDB", re, im) == text, (re, im)
    # '%.5f' / '%.5E' agree below 1e12, away from the exponent form
    import random
    rnd = random.Random(5)
    for _ in range(2000):
        x = rnd.uniform(-1e12, 1e12) * 10 ** -rnd.randint(0, 14)
        want = ("%.5E" % x) if is_small(x) else ("%.5f" % x)
        if "E" in want:
            mant, _, e = want.partition("E")
            want = mant + "E" + e[0] + str(int(e[1:]))
        assert number_text("DBL", x) == want, (x, want)
    enum = {"type": "EB", "name": "e", "choices": ["a&b", "c", "d"]}
    assert write(enum) == ("<EB>\r\n<Name>e</Name>\r\n"
                           "<Choice>a&amp;b</Choice>\r\n<Choice>c</Choice>\r\n"
                           "<Choice>d</Choice>\r\n<Val></Val>\r\n</EB>\r\n")
    arr = {"type": "Array", "name": "", "dims": [1],
           "elem": {"type": "I16", "name": "x"}, "value": None}
    assert write(arr) == ("<Array>\r\n<Name></Name>\r\n<Dimsize>0</Dimsize>\r\n"
                          "<I16>\r\n<Name>x</Name>\r\n<Val></Val>\r\n"
                          "</I16>\r\n</Array>\r\n")
    arr0 = dict(arr, dims=[0], value=[])
    assert "<Dimsize></Dimsize>\r\n</Array>" in write(arr0)
    assert write({"type": "U32", "value": 4294967295}) == \
        "<U32>\r\n<Name></Name>\r\n<Val>4294967295</Val>\r\n</U32>\r\n"
    assert "<Val>0x00ABCDEF</Val>" in write({"type": "Refnum",
                                             "value": 0xABCDEF})
    assert "<Val>a<b&</Val>" in write({"type": "String33", "value": "a<b&"})
    assert "<NumElts></NumElts>" in write({"type": "Cluster", "value": []})
    # writer to reader
    model = {"type": "Cluster", "name": "top", "value": [
        {"type": "I8", "name": "a", "value": -128},
        {"type": "U16", "name": "b", "value": 65535},
        {"type": "DBL", "name": "c", "value": 0.5},
        {"type": "CDB", "name": "d", "value": [1.5, -0.25]},
        {"type": "String", "name": "e", "value": "x<&>\xe9\"'"},
        {"type": "Path", "name": "f", "value": ""},
        {"type": "Refnum", "name": "g", "value": 7},
        {"type": "EW", "name": "h", "choices": ["p", "q"], "value": 1},
        {"type": "Array", "name": "i", "dims": [2, 2],
         "elem": {"type": "Boolean", "name": "j"},
         "value": [{"value": 0}, {"value": 1}, {"value": 1}, {"value": 0}]},
        {"type": "Array", "name": "k", "dims": [1],
         "elem": {"type": "SGL", "name": "l"}, "value": None},
        {"type": "WDT", "name": "w", "value": {
            "type": "Cluster", "name": "", "value": [
                {"type": "DBL", "name": "t0", "value": 0.0}]}},
        {"type": "QvVariant", "name": "v", "value": {
            "type": "Default", "name": ""}},
        {"type": "Default", "name": "z"}]}
    back = read_text(write(model).encode("latin-1"))
    arr_back = back["value"][8]
    assert arr_back["value"][1] == {"type": "Boolean", "name": "j",
                                    "value": 1}
    for e in model["value"][8]["value"]:
        e.update(type="Boolean", name="j")
    del model["value"][8]["elem"]
    model["value"][9]["elem"]["value"] = None
    model["value"][9]["dims"] = [0]
    assert back == model, back
    print("xmlform.py self-test passed")
    return 0


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if args == ["example"]:
        sys.stdout.buffer.write(write(EXAMPLE).encode("latin-1"))
        return 0
    if len(args) == 2 and args[0] == "write":
        with open(args[1]) as f:
            m = json.load(f)
        sys.stdout.buffer.write(write(m).encode("latin-1"))
        return 0
    if len(args) == 2 and args[0] == "read":
        with open(args[1], "rb") as f:
            raw = f.read()
        try:
            m = read_text(raw)
        except (ET.ParseError, ValueError) as e:
            sys.stderr.write("xmlform.py: %s\n" % e)
            return 1
        print(json.dumps(m))
        return 0
    sys.stderr.write("usage: xmlform.py write JSON-FILE | read XML-FILE | "
                     "example | --self-test\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
