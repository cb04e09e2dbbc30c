#!/usr/bin/env python3
# An independent model of Format Into String for one argument: it draws
# formats and values and writes the bytes the engine must produce, worked
# out from the written rules of the format language rather than from the
# engine. Fixed and exponent texts come from Python's own '%' formatting
# while they need at most 17 significant digits; past 17 the exact value is
# rounded half-even to 17 with decimal and the remaining digits are zeros.
#
#   python3 tests/fmtref.py OUTFILE [--count N] [--seed S]   random cases
#   python3 tests/fmtref.py --special OUTFILE                the pinned table
#   python3 tests/fmtref.py --self-test                      checks of itself
#
# Each line of OUTFILE is one case, four TAB-separated fields:
#
#   FMT_HEX  KIND  VALUE  EXPECTED_HEX
#
# FMT_HEX is the format's bytes in hex (one specifier, possibly with literal
# text and directives around it); KIND one of I8 I16 I32 I64 U8 U16 U32 U64
# SGL DBL String Boolean; VALUE a decimal integer (integer kinds; Boolean 0
# or 1), float.hex() or nan/inf/-inf (SGL and DBL; an SGL value is exact in
# binary32), or the string's bytes in hex; EXPECTED_HEX the bytes Format
# Into String gives for that format and that one argument. Hex is lower
# case. VALUE and EXPECTED_HEX may be empty (an empty string, an empty
# text): split on TAB, not on blanks. The system's decimal point is taken
# to be '.'. The same seed and count always give the same file.
#
# The rules, in short. Integer conversions (d u x o b): 64-bit kinds at full
# width, the others converted to 32 bits; x, o and b show the value masked
# to its kind's width, x in upper case; u of a negative value of a kind
# narrower than 64 bits is its 32-bit pattern read unsigned; d of an
# unsigned kind is unsigned; a precision is ignored. Booleans are 1 or 0
# for every conversion but s and [, which give TRUE or FALSE. e: precision
# fraction digits (6 when none, at most 62), "E", the exponent's sign and
# its digits without leading zeros ('1.234500E+4'). f: precision fraction
# digits (6 when none, at most 63); from a magnitude of 1e308 up the
# exponent form with those digits. g: E = DecimalExponentEstimate (the
# value as DBL; 0 gives 1, infinities and NaN 3; else t = log10|x|
# truncated toward zero, E = t when t > 0, else t - 1), p = precision (6
# when none, at most 63); the e text when E < -4 or E > p, else the f text,
# each with the precision as given. Infinities and NaN print "Inf", "-Inf"
# and "NaN" for e, f and g. Strings print their bytes, cut to a positive
# smaller precision. The fill: pad '0' only with the 0 flag and only for
# number texts; a '-' text with pad '0' writes '-' before the zeros; the +
# flag puts '+' before every text not beginning with '-', strings
# included, after the zeros or before the blanks; left-justified texts are
# followed by blanks.
#
# Readings taken where the rules leave room (the engine may differ; decide
# who is wrong). "drawn": random cases rely on it; "pinned": only lines of
# the pinned table do; "avoided": no case depends on it.
#   - the system's decimal point is '.' (drawn);
#   - a negative value whose text rounds to zero keeps its '-' ('-0.000'),
#     and negative zero prints '-0.000000', '-0.000000E+0' (pinned);
#   - a precision of 0 writes no decimal point: '%.0f' of 2.5 is '2',
#     '%.0e' of 25.0 is '2E+1' (drawn);
#   - pad '0' applies to "Inf" and "NaN" too, being number texts:
#     '%06f' of -Inf is '-00Inf' (drawn);
#   - a precision on an integer conversion is ignored: '%.3d' of 5 is '5'
#     (drawn, seldom);
#   - u of a negative value of a kind narrower than 64 bits is the 32-bit
#     pattern read unsigned: '%u' of an I8 -1 is '4294967295' (drawn);
#   - SGL prints its exact value under the same 17-digit rule as DBL:
#     '%.20f' of SGL 0.1 is '0.10000000149011612000' (drawn);
#   - f's exponent form is taken for |x| >= 1e308 compared as DBL, negative
#     values included (drawn); the DBL just below 1e308 prints fixed
#     (pinned);
#   - engineering notation ('^' on e, and on g when it takes the exponent
#     form) writes the precision's fraction digits after one to three
#     integer digits, the exponent a multiple of 3 ('12.345000E+3'); only
#     values whose rounding cannot carry to 1000 (pinned);
#   - SGL and DBL with an integer conversion: integral values in
#     0..2^31-1, and for d down to -2^31+1 (drawn); how other values are
#     brought to 32 bits is not written (avoided);
#   - an integer kind with e, f or g is drawn only where its exact value
#     and its value as DBL, with and without the 17-digit limit, give one
#     text (the rest avoided);
#   - g near its two decision points (|x| near 1e-4 and near 10^(p+1)),
#     where log10 of one library may fall on the other side (avoided);
#   - strings are cut by bytes; the random strings are printable ASCII.
# Not drawn at all: p, units, enums, paths, the single-value form, line-end
# translation, letters other than d u x o b e f g s (the checker refuses
# them), numbers with s, more specifiers than arguments.

import decimal
import math
import random
import struct
import sys


class Undecided(Exception):
    """A case whose text the written rules do not settle."""


INT_KINDS = {
    "I8": (8, True), "I16": (16, True), "I32": (32, True), "I64": (64, True),
    "U8": (8, False), "U16": (16, False), "U32": (32, False), "U64": (64, False),
}
FLOAT_KINDS = ("SGL", "DBL")
ALL_KINDS = tuple(INT_KINDS) + FLOAT_KINDS + ("String", "Boolean")

DBL_1E308 = 1e308
BIG = decimal.Context(prec=4000, rounding=decimal.ROUND_HALF_EVEN,
                      Emax=999999, Emin=-999999)


def int_range(kind):
    bits, signed = INT_KINDS[kind]
    if signed:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def sgl(x):
    """x rounded to binary32 and back (x must be in range)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- number texts ------------------------------------------------------

def integer_text(kind, value, conv):
    """Text of d, u, x, o, b for an integer kind, a Boolean or an integral
    SGL/DBL."""
    if kind in INT_KINDS:
        bits, signed = INT_KINDS[kind]
        width = 64 if bits == 64 else 32
        v = value
    elif kind == "Boolean":
        bits, signed, width, v = 32, False, 32, 1 if value else 0
    else:
        if not math.isfinite(value) or value != math.floor(value):
            raise Undecided("non-integral float with an integer conversion")
        v = int(value)
        if 0 <= v < (1 << 31):
            bits, signed, width = 32, True, 32
        elif conv == "d" and -(1 << 31) < v < 0:
            bits, signed, width = 32, True, 32
        else:
            raise Undecided("float outside 0..2^31-1 with an integer conversion")
    if conv == "d":
        return str(v)
    if conv == "u":
        return str(v % (1 << width))
    masked = v % (1 << (bits if bits < 32 else width))
    if conv == "x":
        return "%X" % masked
    if conv == "o":
        return "%o" % masked
    return format(masked, "b")


def round_sig(d, n):
    return decimal.Context(prec=n, rounding=decimal.ROUND_HALF_EVEN,
                           Emax=999999, Emin=-999999).plus(d)


def exponent_digits(d, frac, limit17):
    """(sign, mantissa digits (frac + 1 of them), exponent) of the exact
    decimal d in exponent form, with frac fraction digits."""
    sign = "-" if d.is_signed() else ""
    if d.is_zero():
        return sign, "0" * (frac + 1), 0
    n = frac + 1
    r = round_sig(d, 17 if limit17 and n > 17 else n)
    digits = "".join(map(str, r.as_tuple().digits)).rstrip("0") or "0"
    return sign, digits.ljust(n, "0"), r.adjusted()


def exp_form(d, frac, limit17=True, point="."):
    sign, digits, e = exponent_digits(d, frac, limit17)
    mant = digits[0] + (point + digits[1:] if frac > 0 else "")
    return "%s%sE%s%d" % (sign, mant, "+" if e >= 0 else "-", abs(e))


def eng_form(d, frac, point="."):
    """Engineering notation: one to three integer digits, frac fraction
    digits, an exponent that is a multiple of 3."""
    sign = "-" if d.is_signed() else ""
    if d.is_zero():
        return sign + "0" + (point + "0" * frac if frac else "") + "E+0"
    e = d.adjusted()
    e3 = (e // 3) * 3
    ints = e - e3 + 1
    if ints + frac > 17:
        d = round_sig(d, 17)
    m = BIG.scaleb(abs(d), -e3)
    q = BIG.quantize(m, decimal.Decimal(1).scaleb(-frac))
    if q >= 1000:
        raise Undecided("engineering mantissa rounds to 1000")
    text = format(q, "f")
    if point != ".":
        text = text.replace(".", point)
    return "%s%sE%s%d" % (sign, text, "+" if e3 >= 0 else "-", abs(e3))


def fixed_form(d, frac, limit17=True, point="."):
    if limit17 and not d.is_zero() and d.adjusted() + frac + 1 > 17:
        d = round_sig(d, 17)
    q = BIG.quantize(d, decimal.Decimal(1).scaleb(-frac))
    text = format(q, "f")
    return text.replace(".", point) if point != "." else text


def python_exp(x, frac):
    """Python's '%.*e', with the exponent written as the engine writes it."""
    s = "%.*e" % (frac, x)
    mant, exp = s.split("e")
    return "%sE%s%d" % (mant, exp[0], int(exp[1:]))


def float_text(x, conv, prec, point=".", limit17=True, eng=False):
    """Text of e, f or g for a float value x (finite or not)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Inf" if x > 0 else "-Inf"
    if conv == "g":
        p = 6 if prec is None else min(prec, 63)
        e = decimal_exponent_estimate(x)
        conv = "e" if e < -4 or e > p else "f"
    d = decimal.Decimal(x)
    if conv == "e" or abs(x) >= DBL_1E308:
        frac = (6 if prec is None else min(prec, 62)) if conv == "e" else \
               (6 if prec is None else min(prec, 63))
        if eng and conv == "e":
            return eng_form(d, frac, point)
        if eng:
            raise Undecided("'^' on f's exponent form")
        if limit17 and frac + 1 <= 17 and point == ".":
            return python_exp(x, frac)
        return exp_form(d, frac, limit17, point)
    frac = 6 if prec is None else min(prec, 63)
    if limit17 and point == "." and (d.is_zero() or d.adjusted() + frac + 1 <= 17):
        return "%.*f" % (frac, x)
    return fixed_form(d, frac, limit17, point)


def decimal_exponent_estimate(x):
    if x == 0:
        return 1
    if not math.isfinite(x):
        return 3
    t = math.trunc(math.log10(abs(x)))
    return t if t > 0 else t - 1


def int_float_text(v, conv, prec, point=".", eng=False):
    """e, f, g of an integer kind: only when the exact value and the value
    as DBL, each with and without the 17-digit limit, agree."""
    as_dbl = float(v)
    if conv == "g":
        p = 6 if prec is None else min(prec, 63)
        e = decimal_exponent_estimate(as_dbl)
        conv = "e" if e < -4 or e > p else "f"
    texts = set()
    for d in (decimal.Decimal(v), decimal.Decimal(as_dbl)):
        for limit in (True, False):
            if conv == "e":
                frac = 6 if prec is None else min(prec, 62)
                if eng:
                    if not limit:
                        continue
                    texts.add(eng_form(d, frac, point))
                else:
                    texts.add(exp_form(d, frac, limit, point))
            else:
                texts.add(fixed_form(d, 6 if prec is None else min(prec, 63), limit, point))
    if len(texts) != 1:
        raise Undecided("integer value past what a DBL or 17 digits hold")
    return texts.pop()


# ---- the format language -------------------------------------------------

PUNCT = set(range(33, 48)) | set(range(58, 65)) | set(range(91, 97)) | set(range(123, 127))
HEXDIGITS = b"0123456789ABCDEF"
ESCAPES = {ord("b"): 8, ord("f"): 12, ord("n"): 10, ord("r"): 13, ord("s"): 32, ord("t"): 9}


def read_escape(fmt, i):
    """fmt[i] is '\\': (byte, index after the escape)."""
    if i + 1 >= len(fmt):
        return 0x5C, i + 1
    c = fmt[i + 1]
    if c in ESCAPES:
        return ESCAPES[c], i + 2
    if c in HEXDIGITS:
        v, j = HEXDIGITS.index(c), i + 2
        if j < len(fmt) and fmt[j] in HEXDIGITS:
            v, j = v * 16 + HEXDIGITS.index(fmt[j]), j + 1
        return v, j
    return c, i + 2


def fill(text, width, left, plus, pad):
    out = bytearray()
    r = width - len(text)
    minus = text.startswith(b"-")
    if not left:
        if pad == b"0" and minus:
            out += b"-"
            text = text[1:]
        elif plus and not minus:
            if pad == b"0":
                out += b"+"
            r -= 1
        if r > 0:
            out += pad * r
        if plus and pad == b" " and not minus:
            out += b"+"
    else:
        if plus and not minus:
            out += b"+"
            r -= 1
    out += text
    if left and r > 0:
        out += b" " * r
    return bytes(out)


def spec_text(kind, value, conv, prec, point, eng):
    """(text, is_number) of one specifier with the argument."""
    if kind == "String":
        if conv not in ("s", "[", None):
            raise Undecided("the checker refuses a string with %r" % conv)
        text = value
        if prec is not None and 0 < prec < len(text):
            text = text[:prec]
        return text, False
    if conv is None:
        conv = "f"              # cut off by the end of the format
    if conv in ("s", "["):
        if kind != "Boolean":
            raise Undecided("the checker refuses a number with s")
        text = b"TRUE" if value else b"FALSE"
        if prec is not None and 0 < prec < len(text):
            text = text[:prec]
        return text, False
    if conv in "duxob":
        return integer_text(kind, value, conv).encode(), True
    if conv not in "efg":
        raise Undecided("conversion %r" % conv)
    if kind in INT_KINDS:
        return int_float_text(value, conv, prec, point, eng).encode(), True
    x = float(1 if value else 0) if kind == "Boolean" else value
    return float_text(x, conv, prec, point, eng=eng).encode(), True


def format_one(fmt, kind, value):
    """The bytes Format Into String writes for fmt and one argument."""
    out = bytearray()
    point = "."
    used = False
    i, n = 0, len(fmt)
    while i < n:
        c = fmt[i]
        if c == 0x5C:
            b, i = read_escape(fmt, i)
            out.append(b)
            continue
        if c != 0x25:
            if c >= 0x80:
                raise Undecided("non-ASCII format byte")
            out.append(c)
            i += 1
            continue
        if i + 1 == n:                  # a final '%'
            out.append(0x25)
            i += 1
            continue
        if fmt[i + 1] == 0x25:
            out.append(0x25)
            i += 2
            continue
        j = i + 1
        if fmt[j] == ord(";"):
            point, i = ".", j + 1
            continue
        if fmt[j] != ord("["):
            if fmt[j] == 0x5C:
                ch, k = read_escape(fmt, j)
            else:
                ch, k = fmt[j], j + 1
            if k < n and fmt[k] == ord(";") and ch in PUNCT:
                point, i = chr(ch), k + 1
                continue
        if used:                        # no value left: a literal '%'
            out.append(0x25)
            i += 1
            continue
        used = True
        left = plus = zero = eng = False
        while j < n and fmt[j] in b"-+0^":
            left |= fmt[j] == ord("-")
            plus |= fmt[j] == ord("+")
            zero |= fmt[j] == ord("0")
            eng |= fmt[j] == ord("^")
            j += 1
        width = 0
        while j < n and fmt[j] in b"0123456789":
            width = width * 10 + fmt[j] - 48
            j += 1
        prec = None
        if j < n and fmt[j] == ord("."):
            j += 1
            prec = 0
            while j < n and fmt[j] in b"0123456789":
                prec = prec * 10 + fmt[j] - 48
                j += 1
        if j < n and fmt[j] == ord("{"):
            k = fmt.find(b"}", j)
            if k < 0:
                raise Undecided("unit label cut off")
            j = k + 1
        if j < n and fmt[j] in b"lL":
            j += 1
        elif j < n and fmt[j] == ord("h"):
            raise Undecided("'h' is refused by the checker")
        if j == n:
            conv = None
        elif fmt[j] == ord("["):
            j += 1
            if j < n and fmt[j] == ord("^"):
                j += 1
            if j < n and fmt[j] == ord("]"):
                j += 1
            while j < n and fmt[j] != ord("]"):
                j = read_escape(fmt, j)[1] if fmt[j] == 0x5C else j + 1
            if j == n:
                raise Undecided("set cut off")
            conv, j = "[", j + 1
        else:
            if not chr(fmt[j]).isalpha() or fmt[j] >= 0x80:
                raise Undecided("conversion byte that is not a letter")
            conv, j = chr(fmt[j]).lower(), j + 1
        if conv == "p":
            raise Undecided("SI-prefix form")
        if conv is not None and conv not in "duxobefgs[":
            raise Undecided("a letter the checker refuses")
        text, number = spec_text(kind, value, conv, prec, point, eng)
        out += fill(text, width, left, plus, b"0" if zero and number else b" ")
        i = j
    return bytes(out)


# ---- drawing cases -------------------------------------------------------

def dbl_extremes():
    tiny = 5e-324
    return [0.0, tiny, 2.225073858507201e-308, 2.2250738585072014e-308,
            1.7976931348623157e308, 1e308, 1e-308, 1e300, 1e-300, 1e-320,
            float("inf"), float("-inf"), float("nan"), 1.0, 0.5, 2.0 ** 53,
            2.0 ** 63, 2.0 ** 64, 1e16, 1e17, 1e22, 1e23, 0.1, 1 / 3,
            2147483647.0, 4294967295.0, math.pi, 1.5e308]


def sgl_extremes():
    return [0.0, 2.0 ** -149, sgl(1.1754942106924411e-38), 2.0 ** -126,
            sgl(3.4028234663852886e38), sgl(1e38), sgl(1e-38), sgl(1e-45),
            float("inf"), float("-inf"), float("nan"), 1.0, 0.5, 2.0 ** 24,
            2.0 ** 31, sgl(0.1), sgl(1 / 3), sgl(16777215.0), sgl(math.pi)]


def draw_float(rng, kind):
    pick = rng.random()
    if pick < 0.12:
        x = rng.choice(dbl_extremes() if kind == "DBL" else sgl_extremes())
    elif pick < 0.40:
        # random bits over the whole exponent range
        if kind == "DBL":
            bits = rng.getrandbits(63)
            x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        else:
            bits = rng.getrandbits(31)
            x = struct.unpack("<f", struct.pack("<I", bits))[0]
        if not math.isfinite(x):
            x = 1.0
    elif pick < 0.70:
        # a few decimal digits at a modest scale
        digits = rng.randint(1, 9)
        x = float(rng.randint(0, 10 ** digits - 1)) * 10.0 ** rng.randint(-12, 12)
    elif pick < 0.85:
        x = 10.0 ** rng.uniform(-12, 22)
    else:
        x = float(rng.randint(0, 1 << rng.randint(1, 40)))
    if kind == "SGL" and math.isfinite(x):
        if abs(x) > 3.4028234663852886e38:
            x = 3.4028234663852886e38
        x = sgl(x)
    if rng.random() < 0.45 and not math.isnan(x):
        x = -x
    if x == 0 and math.copysign(1, x) < 0:
        x = 0.0
    return x


def draw_int(rng, kind):
    lo, hi = int_range(kind)
    bits = INT_KINDS[kind][0]
    pick = rng.random()
    if pick < 0.15:
        v = rng.choice([lo, hi, 0, 1, -1, lo + 1, hi - 1, 5, 42, -42, 255, -128])
    elif pick < 0.45:
        v = rng.randint(-1000, 1000)
    elif pick < 0.75:
        v = rng.getrandbits(bits) + lo
    else:
        v = rng.getrandbits(rng.randint(1, bits)) * rng.choice([1, -1])
    return min(max(v, lo), hi)


LITERAL = bytes(c for c in range(32, 127) if c not in (0x25, 0x5C))


def draw_literal(rng):
    if rng.random() < 0.6:
        return b""
    parts = []
    for _ in range(rng.randint(1, 6)):
        parts.append(b"%%" if rng.random() < 0.1 else bytes([rng.choice(LITERAL)]))
    return b"".join(parts)


def draw_spec(rng, conv_letters):
    conv = rng.choice(conv_letters)
    if rng.random() < 0.15:
        conv = conv.upper()
    flags = "".join(rng.choice("-+0") for _ in range(rng.choice([0, 0, 1, 1, 2, 3])))
    r = rng.random()
    width = "" if r < 0.4 else str(rng.randint(1, 30)) if r < 0.93 else str(rng.randint(31, 400))
    r = rng.random()
    if r < 0.35 or (conv.lower() in "duxob" and rng.random() < 0.7):
        prec = ""                       # seldom on integer conversions
    elif r < 0.40:
        prec = "."
    elif r < 0.90:
        prec = "." + str(rng.randint(0, 17))
    else:
        prec = "." + str(rng.randint(18, 70))
    return ("%" + flags + width + prec + conv).encode()


def value_field(kind, value):
    if kind == "String":
        return value.hex()
    if kind in FLOAT_KINDS:
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return value.hex()
    return str(int(value))


def g_near_edge(x, prec):
    if x == 0 or not math.isfinite(x):
        return False
    p = 6 if prec is None else min(prec, 63)
    l = math.log10(abs(x))
    return abs(l + 4) < 1e-9 or abs(l - (p + 1)) < 1e-9


def parse_prec(spec):
    if b"." not in spec:
        return None
    digits = spec.split(b".")[1][:-1]
    return int(digits) if digits else 0


def draw_case(rng):
    kind = rng.choice(ALL_KINDS)
    if kind == "String":
        n = rng.choice([0, 1, 2, 3, 5, 8, 13, 20])
        value = bytes(rng.choice(range(32, 127)) for _ in range(n))
        if n and rng.random() < 0.2:
            value = b"-" + value[1:]
        spec = draw_spec(rng, "s")
    elif kind == "Boolean":
        value = rng.randint(0, 1)
        spec = draw_spec(rng, "duxobefgs")
    elif kind in INT_KINDS:
        value = draw_int(rng, kind)
        spec = draw_spec(rng, "duxobefg")
        if spec[-1] in b"gG" and g_near_edge(float(value), parse_prec(spec)):
            raise Undecided("g near a decision point")
    else:
        value = draw_float(rng, kind)
        letters = "efgefgduxob" if rng.random() < 0.8 else "duxob"
        spec = draw_spec(rng, letters)
        conv = chr(spec[-1]).lower()
        if conv in "duxob" and rng.random() < 0.7:
            # integral values, the only ones an integer conversion settles
            value = float(rng.randint(0, 1 << rng.randint(1, 31)) - 1)
            if conv == "d" and rng.random() < 0.4:
                value = -value
            value = value + 0.0
            if kind == "SGL":
                value = sgl(value)
        if conv == "g" and g_near_edge(value, parse_prec(spec)):
            raise Undecided("g near a decision point")
    fmt = draw_literal(rng) + spec + draw_literal(rng)
    expected = format_one(fmt, kind, value)
    if kind in FLOAT_KINDS and math.isfinite(value) and math.copysign(1, value) < 0:
        text = spec_text(kind, value, chr(spec[-1]).lower(), parse_prec(spec), ".", False)[0]
        if not any(c in b"123456789" for c in text.split(b"E")[0]):
            raise Undecided("a negative value whose text is zero")
    return fmt, kind, value, expected


def write_random(path, count, seed):
    rng = random.Random(seed)
    lines = []
    while len(lines) < count:
        try:
            fmt, kind, value, expected = draw_case(rng)
        except Undecided:
            continue
        lines.append("%s\t%s\t%s\t%s\n" % (fmt.hex(), kind, value_field(kind, value), expected.hex()))
    with open(path, "w") as f:
        f.writelines(lines)


# ---- the pinned table ------------------------------------------------------
# (format, kind, value, expected). Values of DBL and SGL are floats (an SGL
# one exact in binary32), of String bytes.

NEXT_BELOW_1E308 = struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", 1e308))[0] - 1))[0]

SPECIAL = [
    # the examples of the fill rules
    (b"%5.2f", "DBL", 3.14159, b" 3.14"),
    (b"%-5d|", "I32", 42, b"42   |"),
    (b"%05d", "I32", -42, b"-0042"),
    (b"%+05d", "I32", 42, b"+0042"),
    (b"%+5d", "I32", 42, b"  +42"),
    (b"%-+5d|", "I32", 42, b"+42  |"),
    (b"%-05d|", "I32", 42, b"42   |"),
    (b"%+05d", "I32", -42, b"-0042"),
    (b"%+-5x|", "U8", 255, b"+FF  |"),
    (b"%2d", "I32", 12345, b"12345"),
    # g: the estimate against -4 and the precision
    (b"%g", "DBL", 1234567.0, b"1234567.000000"),
    (b"%g", "DBL", 2.5e7, b"2.500000E+7"),
    (b"%g", "DBL", 0.00001, b"1.000000E-5"),
    (b"%g", "DBL", 0.00012, b"0.000120"),
    (b"%g", "DBL", 0.5, b"0.500000"),
    (b"%g", "DBL", 0.0, b"0.000000"),
    (b"%g", "DBL", 9999999.0, b"9999999.000000"),
    (b"%g", "DBL", 12345678.0, b"1.234568E+7"),
    (b"%.2g", "DBL", 123.0, b"123.00"),
    (b"%.1g", "DBL", 123.0, b"1.2E+2"),
    (b"%.0g", "DBL", 5.0, b"5"),
    (b"%.0g", "DBL", 15.0, b"2E+1"),
    (b"%.70g", "DBL", 1e70, b"1.0000000000000001" + b"0" * 46 + b"E+70"),
    (b"%g", "I32", 100000000, b"1.000000E+8"),
    (b"%g", "Boolean", 1, b"1.000000"),
    (b"%g", "DBL", 5e-324, b"4.940656E-324"),
    # integer conversions: masks, widths, signedness
    (b"%x", "I8", -1, b"FF"),
    (b"%x", "I32", -1, b"FFFFFFFF"),
    (b"%x", "I64", -1, b"F" * 16),
    (b"%X", "I16", -2, b"FFFE"),
    (b"%b", "I32", 5, b"101"),
    (b"%o", "I8", -1, b"377"),
    (b"%u", "I8", -1, b"4294967295"),
    (b"%u", "I64", -1, b"18446744073709551615"),
    (b"%d", "U32", 4294967295, b"4294967295"),
    (b"%d", "U64", 18446744073709551615, b"18446744073709551615"),
    (b"%d", "I64", -9223372036854775808, b"-9223372036854775808"),
    (b"%+o", "U64", 18446744073709551615, b"+1777777777777777777777"),
    (b"%+b", "U64", 18446744073709551615, b"+" + b"1" * 64),
    (b"%.3d", "I32", 5, b"5"),
    (b"%8.3x", "I32", 255, b"      FF"),
    (b"%d", "DBL", 42.0, b"42"),
    (b"%d", "DBL", -42.0, b"-42"),
    (b"%x", "SGL", 255.0, b"FF"),
    (b"%d", "DBL", -0.0, b"0"),
    # Booleans
    (b"%s", "Boolean", 1, b"TRUE"),
    (b"%.2s", "Boolean", 1, b"TR"),
    (b"%d", "Boolean", 1, b"1"),
    (b"%s", "Boolean", 0, b"FALSE"),
    (b"%05d", "Boolean", 1, b"00001"),
    (b"%07s", "Boolean", 1, b"   TRUE"),
    (b"%x", "Boolean", 0, b"0"),
    (b"%e", "Boolean", 1, b"1.000000E+0"),
    (b"%[abc]", "Boolean", 0, b"FALSE"),
    # %.0s and a precision of 0 or none on strings
    (b"%.0s", "String", b"abc", b"abc"),
    (b"%.s", "String", b"abc", b"abc"),
    (b"%5.0s|", "String", b"abc", b"  abc|"),
    (b"%.0s", "Boolean", 1, b"TRUE"),
    (b"%.0s", "Boolean", 0, b"FALSE"),
    (b"%.10s", "String", b"abc", b"abc"),
    (b"%.1s", "String", b"abc", b"a"),
    (b"%s", "String", b"", b""),
    (b"%3s|", "String", b"", b"   |"),
    (b"%s", "String", b"a%d\\n\x00\xff\x0ab", b"a%d\\n\x00\xff\x0ab"),
    (b"%[^]x]", "String", b"xyz", b"xyz"),
    (b"%5[a-z]|", "String", b"ab", b"   ab|"),
    # +s: the plus flag on texts
    (b"%+s", "String", b"abc", b"+abc"),
    (b"%+s", "String", b"-ab", b"-ab"),
    (b"%+s", "String", b"", b"+"),
    (b"%+6s|", "String", b"abc", b"  +abc|"),
    (b"%-+6s|", "String", b"abc", b"+abc  |"),
    (b"%+06s|", "String", b"abc", b"  +abc|"),
    (b"%06s|", "String", b"-ab", b"   -ab|"),
    (b"%+.2s", "String", b"abc", b"+ab"),
    (b"%+.0s", "Boolean", 0, b"+FALSE"),
    (b"%+s", "Boolean", 1, b"+TRUE"),
    (b"%+7s|", "Boolean", 0, b" +FALSE|"),
    # negative zero, and negative values whose text is zero
    (b"%f", "DBL", -0.0, b"-0.000000"),
    (b"%e", "DBL", -0.0, b"-0.000000E+0"),
    (b"%g", "DBL", -0.0, b"-0.000000"),
    (b"%.0f", "DBL", -0.0, b"-0"),
    (b"%+f", "DBL", -0.0, b"-0.000000"),
    (b"%08.2f", "DBL", -0.0, b"-0000.00"),
    (b"%f", "SGL", -0.0, b"-0.000000"),
    (b"%.3f", "DBL", -1e-10, b"-0.000"),
    (b"%.0f", "DBL", -0.4, b"-0"),
    (b"%f", "DBL", -5e-324, b"-0.000000"),
    # a precision of 0 and half-even rounding of exact values
    (b"%.0f", "DBL", 2.5, b"2"),
    (b"%.0f", "DBL", 3.5, b"4"),
    (b"%.1f", "DBL", 0.25, b"0.2"),
    (b"%.2f", "DBL", 2.675, b"2.67"),
    (b"%.0e", "DBL", 25.0, b"2E+1"),
    (b"%.f", "DBL", 7.0, b"7"),
    # e: exponents without leading zeros, the precision's limit
    (b"%e", "DBL", 12345.0, b"1.234500E+4"),
    (b"%e", "DBL", 0.0, b"0.000000E+0"),
    (b"%E", "DBL", 1.5e-7, b"1.500000E-7"),
    (b"%.2e", "DBL", 999999.0, b"1.00E+6"),
    (b"%e", "DBL", 1.7976931348623157e308, b"1.797693E+308"),
    (b"%e", "I64", -9223372036854775808, b"-9.223372E+18"),
    (b"%.70e", "DBL", 1 / 3, b"3.3333333333333331" + b"0" * 46 + b"E-1"),
    # past 17 significant digits: 17 of the exact value, then zeros
    (b"%.20e", "DBL", 0.1, b"1.00000000000000010000E-1"),
    (b"%.30f", "DBL", 0.1, b"0.100000000000000010000000000000"),
    (b"%.20f", "SGL", sgl(0.1), b"0.10000000149011612000"),
    (b"%.2f", "DBL", 1234567890123456.75, b"1234567890123456.80"),
    (b"%.2f", "DBL", 1234567890123456.25, b"1234567890123456.20"),
    (b"%f", "DBL", 2.0 ** 64, b"18446744073709552000.000000"),
    (b"%.20e", "DBL", 5e-324, b"4.94065645841246540000E-324"),
    (b"%.70f", "DBL", 1 / 3, b"0.33333333333333331" + b"0" * 46),
    # f from 1e308 up is the exponent form
    (b"%f", "DBL", 1e308, b"1.000000E+308"),
    (b"%f", "DBL", 1.7976931348623157e308, b"1.797693E+308"),
    (b"%.2f", "DBL", -1e308, b"-1.00E+308"),
    (b"%.63f", "DBL", 1e308, b"1." + b"0" * 63 + b"E+308"),
    (b"%.70f", "DBL", 1.5e308, b"1.5" + b"0" * 62 + b"E+308"),
    (b"%.0f", "DBL", NEXT_BELOW_1E308, b"99999999999999981" + b"0" * 291),
    (b"%f", "SGL", sgl(3.4028234663852886e38), b"340282346638528860000000000000000000000.000000"),
    # Inf and NaN: number texts for the fill
    (b"%f", "DBL", float("inf"), b"Inf"),
    (b"%e", "DBL", float("-inf"), b"-Inf"),
    (b"%g", "SGL", float("nan"), b"NaN"),
    (b"%+f", "DBL", float("inf"), b"+Inf"),
    (b"%+e", "DBL", float("nan"), b"+NaN"),
    (b"%8e|", "DBL", float("nan"), b"     NaN|"),
    (b"%-8g|", "DBL", float("-inf"), b"-Inf    |"),
    (b"%06f", "DBL", float("-inf"), b"-00Inf"),
    (b"%06f", "DBL", float("nan"), b"000NaN"),
    (b"%+06f", "SGL", float("inf"), b"+00Inf"),
    (b"%.0e", "DBL", float("inf"), b"Inf"),
    # engineering notation
    (b"%^e", "DBL", 12345.0, b"12.345000E+3"),
    (b"%^e", "DBL", -123456.0, b"-123.456000E+3"),
    (b"%^e", "DBL", 1.0, b"1.000000E+0"),
    (b"%^e", "DBL", 0.00125, b"1.250000E-3"),
    (b"%^e", "DBL", 1.5e-5, b"15.000000E-6"),
    (b"%^.2e", "DBL", 1234567.0, b"1.23E+6"),
    (b"%^g", "DBL", 2.5e7, b"25.000000E+6"),
    (b"%^g", "DBL", 1234567.0, b"1234567.000000"),
    (b"%^f", "DBL", 12345.0, b"12345.000000"),
    (b"%^d", "I32", 12345, b"12345"),
    (b"%^e", "DBL", -1.23456e308, b"-123.456000E+306"),
    # the decimal-point directive
    (b"%,;%.1f", "DBL", 2.5, b"2,5"),
    (b"%,;%;%.1f", "DBL", 2.5, b"2.5"),
    (b"%,;%e", "DBL", 2.5, b"2,500000E+0"),
    (b"%,;%.2f", "DBL", 1e308, b"1,00E+308"),
    (b"%,;%d", "I32", 42, b"42"),
    (b"%\\2C;%.1f", "DBL", 2.5, b"2,5"),
    (b"%.;%.1f", "DBL", 2.5, b"2.5"),
    (b"%,;%.25f", "DBL", 0.1, b"0,1000000000000000100000000"),
    # escapes, '%%', a final '%' and '\'
    (b"a\\tb%d", "I32", 42, b"a\tb42"),
    (b"\\41%d", "I32", 42, b"A42"),
    (b"\\4G%d", "I32", 42, b"\x04G42"),
    (b"\\FFx%d", "I32", 1, b"\xffx1"),
    (b"\\123%d", "I32", 1, b"\x123" + b"1"),
    (b"\\1a%d", "I32", 1, b"\x01a1"),
    (b"\\B\\F\\b\\f\\n\\r\\s\\z%d", "I32", 1, b"\x0b\x0f\x08\x0c\x0a\x0d z1"),
    (b"\\\\%d", "I32", 42, b"\\42"),
    (b"\\%%d", "I32", 42, b"%42"),
    (b"%d\\", "I32", 42, b"42\\"),
    (b"%d%%", "I32", 42, b"42%"),
    (b"%d%", "I32", 42, b"42%"),
    # length letters and a unit label are ignored for these kinds
    (b"%ld", "I32", 42, b"42"),
    (b"%Lf", "DBL", 2.5, b"2.500000"),
    (b"%lx", "I64", -2, b"FFFFFFFFFFFFFFFE"),
    (b"%.1{mV}f", "DBL", 2.5, b"2.5"),
    (b"%5{}d", "I32", 42, b"   42"),
    # a specifier cut off by the end: f, or the text of a string
    (b"%5", "DBL", 3.5, b"3.500000"),
    (b"%+", "I32", 42, b"+42.000000"),
    (b"%08.2", "DBL", -3.5, b"-0003.50"),
    (b"%.", "DBL", 2.5, b"2"),
    (b"%10", "Boolean", 1, b"  1.000000"),
    (b"%.1", "String", b"abc", b"a"),
    (b"%05", "String", b"ab", b"   ab"),
]


def write_special(path):
    with open(path, "w") as f:
        for fmt, kind, value, expected in SPECIAL:
            f.write("%s\t%s\t%s\t%s\n" % (fmt.hex(), kind, value_field(kind, value), expected.hex()))


# ---- self-test -------------------------------------------------------------

def self_test():
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (name, got, want))

    # every pinned case, worked out by hand, against the rules above
    for fmt, kind, value, expected in SPECIAL:
        try:
            got = format_one(fmt, kind, value)
        except Undecided as e:
            got = "undecided: %s" % e
        check("%r of %s %r" % (fmt, kind, value), got, expected)

    # lengths the size estimate relies on
    check("'%^e' of -1.23456e308 is 16 bytes", len(format_one(b"%^e", "DBL", -1.23456e308)), 16)
    check("'%.63f' of 1e308 is 70 bytes", len(format_one(b"%.63f", "DBL", 1e308)), 70)
    check("'%o' of the U64 maximum is 22 digits", len(format_one(b"%o", "U64", (1 << 64) - 1)), 22)
    check("'%+.0s' of FALSE is 6 bytes", len(format_one(b"%+.0s", "Boolean", 0)), 6)

    # the decimal route agrees with Python's own '%' wherever 17 digits
    # suffice, so the two routes join without a seam
    rng = random.Random(7)
    for _ in range(3000):
        x = draw_float(rng, "DBL")
        if not math.isfinite(x):
            continue
        frac = rng.randint(0, 16)
        d = decimal.Decimal(x)
        check("exp %r %d" % (x, frac), exp_form(d, frac), python_exp(x, frac))
        if abs(x) < DBL_1E308 and (d.is_zero() or d.adjusted() + frac + 1 <= 17):
            check("fixed %r %d" % (x, frac), fixed_form(d, frac), "%.*f" % (frac, x))

    # the fill rules agree with Python's '%' for d and f, where the two
    # languages mean the same thing
    for _ in range(3000):
        flags = "".join(rng.choice("-+0") for _ in range(rng.randint(0, 3)))
        width = rng.choice(["", str(rng.randint(1, 25))])
        v = draw_int(rng, "I32")
        spec = "%" + flags + width + "d"
        check(spec + " of %d" % v, format_one(spec.encode(), "I32", v), (spec % v).encode())
        x = draw_float(rng, "DBL")
        prec = rng.randint(0, 12)
        spec = "%" + flags + width + "." + str(prec) + "f"
        d = decimal.Decimal(x) if math.isfinite(x) else None
        if d is not None and abs(x) < 1e15 and (d.is_zero() or d.adjusted() + prec + 1 <= 17):
            check(spec + " of %r" % x, format_one(spec.encode(), "DBL", x), (spec % x).encode())

    # the same seed draws the same cases; different seeds differ
    import os
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        a, b, c = (os.path.join(tmp, n) for n in "abc")
        write_random(a, 2000, 3)
        write_random(b, 2000, 3)
        write_random(c, 2000, 4)
        with open(a) as fa, open(b) as fb, open(c) as fc:
            ta, tb, tc = fa.read(), fb.read(), fc.read()
        check("same seed, same cases", ta == tb, True)
        check("another seed, other cases", ta != tc, True)
        rows = [line.split("\t") for line in ta.splitlines()]
        check("2000 lines of four fields", (len(rows), {len(r) for r in rows}), (2000, {4}))
        kinds = {r[1] for r in rows}
        check("every kind drawn", kinds, set(ALL_KINDS))

    if failures:
        for f in failures[:50]:
            print("FAIL " + f)
        print("fmtref self-test: %d failures" % len(failures))
        return 1
    print("fmtref self-test passed")
    return 0


USAGE = ("usage: fmtref.py OUTFILE [--count N] [--seed S] | "
         "--special OUTFILE | --self-test\n")


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if len(args) == 2 and args[0] == "--special":
        write_special(args[1])
        return 0
    count, seed, out = 100000, 1, None
    i = 0
    try:
        while i < len(args):
            if args[i] == "--count":
                count = int(args[i + 1])
                i += 2
            elif args[i] == "--seed":
                seed = int(args[i + 1])
                i += 2
            elif out is None and not args[i].startswith("--"):
                out = args[i]
                i += 1
            else:
                raise ValueError(args[i])
    except (IndexError, ValueError):
        out = None
    if out is None or count < 0:
        sys.stderr.write(USAGE)
        return 2
    write_random(out, count, seed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
