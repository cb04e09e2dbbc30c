#!/usr/bin/env python3
# An independent model of Format Into String for one argument: it draws
# formats and values and writes the bytes the engine must produce, worked
# out from the written rules of the format language rather than from the
# engine. Fixed and exponent texts are worked out with decimal from the
# exact value, the way the number-text routine builds them: through a
# decimal record of at most 18 significant digits (17 in exponent form),
# rounded half-even, the places past the record's digits written as zeros.
# The self-test holds them against Python's own '%' and against exact
# rounding with fractions.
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
# + 1 significant digits (7 when none), at most 17, so at most 16 fraction
# digits ('%.36e' of 343 is '3.4300000000000000E+2'), "E", the exponent's
# sign and its digits without leading zeros ('1.234500E+4'). f: precision
# fraction digits (6 when none, at most 63), the value rounded at the last
# of them when that takes at most 18 significant digits, else rounded to
# 18 and the rest zeros ('%.30f' of 0.1 is '0.100000000000000006' and 12
# zeros); once the first digit's exponent reaches 308, the exponent form
# with precision + 1 significant digits, the value's at most 18 of them,
# zeros after. Zero of either sign, and a value that rounds to zero
# before the place of its first digit, are written without a sign: '%f'
# of -0.0 and of -1e-10 are '0.000000', '%e' of -0.0 is '0.000000E+0'.
# g: E = DecimalExponentEstimate (the value as DBL; 0 gives 1, infinities
# and NaN 3; else t = log10|x|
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
#   - a negative value whose first digit lies just one place past the last
#     decimal is not rounded to zero as a whole: that decimal becomes 1 or
#     stays 0 and the '-' stays ('%.3f' of -0.0004 is '-0.000', of -0.0006
#     '-0.001'; '%.0f' of -0.4 is '-0') (pinned);
#   - f's exponent form rounds the exact value at the last digit it shows
#     rather than cutting the 18 digits rounded for the fixed form ('%.0f'
#     of the DBL maximum is '2E+308') (drawn);
#   - a precision of 0 writes no decimal point: '%.0f' of 2.5 is '2',
#     '%.0e' of 25.0 is '2E+1' (drawn);
#   - pad '0' applies to "Inf" and "NaN" too, being number texts:
#     '%06f' of -Inf is '-00Inf' (drawn);
#   - a precision on an integer conversion is ignored: '%.3d' of 5 is '5'
#     (drawn, seldom);
#   - u of a negative value of a kind narrower than 64 bits is the 32-bit
#     pattern read unsigned: '%u' of an I8 -1 is '4294967295' (drawn);
#   - SGL prints its exact value under the same rules as DBL: '%.20f' of
#     SGL 0.1 is '0.10000000149011611900' (drawn);
#   - engineering notation ('^' on e, and on g when it takes the exponent
#     form): the exponent form with precision + 3 significant digits gives
#     the exponent, the text is written again with precision + 1 or + 2
#     digits when it has one or two integer digits, then the precision's
#     fraction digits (at most 31) after one to three integer digits, the
#     exponent a multiple of 3 ('12.345000E+3', '%^.1e' of 999.96 is
#     '1.0E+3'); '^' on f's exponent form (avoided) (pinned);
#   - SGL and DBL with an integer conversion: integral values in
#     0..2^31-1, and for d down to -2^31+1 (drawn); how other values are
#     brought to 32 bits is not written (avoided);
#   - an integer kind with e, f or g is drawn only where its exact value
#     and its value as DBL give one text (the rest avoided);
#   - g near its two decision points (|x| near 1e-4 and near 10^(p+1)),
#     where log10 of one library may fall on the other side (avoided);
#   - strings are cut by bytes; the random strings are printable ASCII.
# Not drawn at all: p, units, enums, paths, the single-value form, line-end
# translation, letters other than d u x o b e f g s and numbers with s
# (the checker refuses them, 82 and 81), a unit label on a value without
# units (refused, 81: '%.1{mV}f' of a DBL, '%5{}d' of an I32), more
# specifiers than arguments.

import decimal
import fractions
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


# Every number text is written from a decimal record of the exact value,
# which holds at most 18 significant digits. A digit code d >= 1 asks for d
# significant digits in exponent form, of which at most 17 are kept; d <= 0
# for the fixed form with -d decimals (at most 63), rounded at the last
# decimal while that needs at most 18 digits and to 18 digits beyond, the
# places past the record's digits written as 0. Ties go to even.

EXP_DIGITS = 17         # significant digits of an exponent form
RECORD_DIGITS = 18      # significant digits of a fixed form
FIXED_LIMIT = 308       # first-digit exponent from which f writes the exponent form


def round_digits(d, n):
    """|d| (not zero) rounded half-even to n significant digits: (the n
    digits, the decimal exponent of the first; a carry into a new first
    digit raises it)."""
    r = decimal.Context(prec=n, rounding=decimal.ROUND_HALF_EVEN,
                        Emax=999999, Emin=-999999).plus(abs(d))
    return "".join(map(str, r.as_tuple().digits)).ljust(n, "0"), r.adjusted()


def decimal_record(d, code):
    """(negative, digits, E) of the exact decimal d for a digit code, E the
    decimal exponent of the first digit. Zero of either sign, and a value
    that rounds to zero before the place of its first digit, give the zero
    record: no sign, no digits, E = 0."""
    if d.is_zero():
        return False, "", 0
    neg = d.is_signed()
    if code >= 1:
        return (neg,) + round_digits(d, min(code, EXP_DIGITS))
    index = d.adjusted() - code         # the last decimal, in digits after the first
    if index < -1:
        return False, "", 0
    if index == -1:
        # the first digit lies just past the last decimal, which becomes 1
        # or stays 0; the value is not zero, so it keeps its sign
        q = BIG.quantize(abs(d), decimal.Decimal(1).scaleb(code))
        return neg, "1" if q else "0", code
    return (neg,) + round_digits(d, min(index, RECORD_DIGITS - 1) + 1)


def exponent_text(neg, digits, e, point):
    mant = digits[0] + (point + digits[1:] if len(digits) > 1 else "")
    return "%s%sE%s%d" % ("-" if neg else "", mant, "+" if e >= 0 else "-", abs(e))


def number_text(d, code, point="."):
    """The text of the exact decimal d for a digit code: the exponent form
    for code >= 1, else the fixed form with -code decimals, which becomes
    the exponent form with 1 - code significant digits once the first
    digit's exponent reaches 308."""
    if code >= 1:
        neg, digits, e = decimal_record(d, code)
        return exponent_text(neg, digits or "0" * min(code, EXP_DIGITS), e, point)
    code = max(code, -63)
    neg, digits, e = decimal_record(d, code)
    if digits and e >= FIXED_LIMIT:
        # rounded afresh at the digits shown, not cut from the record's 18
        s = 1 - code
        shown, e = round_digits(d, min(s, RECORD_DIGITS))
        return exponent_text(neg, shown.ljust(s, "0"), e, point)
    frac = -code
    scale = e - len(digits) + 1 + frac  # the record's last place, counted in decimals
    assert not digits or scale >= 0
    text = str(int(digits) * 10 ** scale if digits else 0).rjust(frac + 1, "0")
    if frac:
        text = text[:-frac] + point + text[-frac:]
    return ("-" if neg else "") + text


def eng_text(d, frac, point="."):
    """Engineering notation with frac decimals: the exponent form with
    frac + 3 significant digits gives the exponent e; unless it is 2 more
    than a multiple of 3 the form is written again with frac + 1 or frac + 2
    digits, so that rounding falls on the last digit shown; then one to
    three integer digits, frac decimals padded with 0, an exponent that is
    a multiple of 3."""
    def form(n):
        neg, digits, e = decimal_record(d, min(n, 63))
        return neg, digits or "0" * min(n, EXP_DIGITS), e
    neg, digits, e = form(frac + 3)
    r = int(math.fmod(e, 3))
    if r in (0, 1, -2):
        neg, digits, e = form(frac + 1 if r == 0 else frac + 2)
        r = int(math.fmod(e, 3))
    if r < 0:
        r += 3
    rest = digits[1:].ljust(r + frac, "0")
    text = ("-" if neg else "") + digits[0] + rest[:r]
    if frac > 0:
        text += point + rest[r:r + frac]
    shown = e - r
    return "%sE%s%d" % (text, "+" if shown >= 0 else "-", abs(shown))


def python_exp(x, frac):
    """Python's '%.*e', with the exponent written as the engine writes it."""
    s = "%.*e" % (frac, x)
    mant, exp = s.split("e")
    return "%sE%s%d" % (mant, exp[0], int(exp[1:]))


def decimal_exponent_estimate(x):
    if x == 0:
        return 1
    if not math.isfinite(x):
        return 3
    t = math.trunc(math.log10(abs(x)))
    return t if t > 0 else t - 1


def exact_text(d, conv, prec, point, eng, estimate):
    """Text of e, f or g for the exact decimal d; estimate is the value's
    DecimalExponentEstimate, which decides g."""
    if conv == "g":
        p = 6 if prec is None else min(prec, 63)
        conv = "e" if estimate < -4 or estimate > p else "f"
    if conv == "e":
        code = 7 if prec is None else min(prec + 1, 63)
        if eng:
            return eng_text(d, min(code + 130, 162) - 131, point)
        return number_text(d, code, point)
    code = -6 if prec is None else -min(prec, 63)
    if eng and not d.is_zero() and decimal_record(d, code)[2] >= FIXED_LIMIT:
        raise Undecided("'^' on f's exponent form")
    return number_text(d, code, point)


def float_text(x, conv, prec, point=".", eng=False):
    """Text of e, f or g for a float value x (finite or not)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Inf" if x > 0 else "-Inf"
    return exact_text(decimal.Decimal(x), conv, prec, point, eng,
                      decimal_exponent_estimate(x))


def int_float_text(v, conv, prec, point=".", eng=False):
    """e, f, g of an integer kind: only when its exact value and its value
    as DBL give one text."""
    as_dbl = float(v)
    estimate = decimal_exponent_estimate(as_dbl)
    texts = {exact_text(d, conv, prec, point, eng, estimate)
             for d in (decimal.Decimal(v), decimal.Decimal(as_dbl))}
    if len(texts) != 1:
        raise Undecided("integer value past what a DBL holds")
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
            # only numbers with units take a label; no kind here has them
            raise Undecided("the checker refuses a unit label (81)")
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
        if text.startswith(b"-") and not any(c in b"123456789" for c in text):
            raise Undecided("a negative value rounded to zero in the place of its first digit")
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
    (b"%.70g", "DBL", 1e70, b"1.0000000000000001E+70"),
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
    # zero of either sign, and a value that rounds to zero before the
    # place of its first digit, is written without a sign
    (b"%f", "DBL", -0.0, b"0.000000"),
    (b"%e", "DBL", -0.0, b"0.000000E+0"),
    (b"%g", "DBL", -0.0, b"0.000000"),
    (b"%.0f", "DBL", -0.0, b"0"),
    (b"%+f", "DBL", -0.0, b"+0.000000"),
    (b"%08.2f", "DBL", -0.0, b"00000.00"),
    (b"%f", "SGL", -0.0, b"0.000000"),
    (b"%^e", "DBL", -0.0, b"0.000000E+0"),
    (b"%.30e", "DBL", -0.0, b"0.0000000000000000E+0"),
    (b"%.3f", "DBL", -1e-10, b"0.000"),
    (b"%+.2f", "DBL", -0.0001, b"+0.00"),
    (b"%f", "DBL", -5e-324, b"0.000000"),
    (b"%e", "DBL", -5e-324, b"-4.940656E-324"),
    # first digit just past the last decimal: that decimal rounds to 1 or
    # stays 0, and the sign stays
    (b"%.3f", "DBL", -0.0004, b"-0.000"),
    (b"%.3f", "DBL", -0.0006, b"-0.001"),
    (b"%.0f", "DBL", -0.4, b"-0"),
    (b"%.0f", "DBL", -0.5, b"-0"),
    (b"%.0f", "DBL", 0.6, b"1"),
    (b"%.1f", "DBL", 0.05, b"0.1"),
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
    # the exponent form keeps at most 17 significant digits
    (b"%.70e", "DBL", 1 / 3, b"3.3333333333333331E-1"),
    (b"%.20e", "DBL", 0.1, b"1.0000000000000001E-1"),
    (b"%.36E", "I32", 343, b"3.4300000000000000E+2"),
    (b"%.16e", "DBL", 0.1, b"1.0000000000000001E-1"),
    (b"%.15e", "DBL", 0.1, b"1.000000000000000E-1"),
    (b"%.20e", "DBL", 5e-324, b"4.9406564584124654E-324"),
    (b"%25.20e|", "DBL", 2.5, b"    2.5000000000000000E+0|"),
    # the fixed form rounds at the last decimal up to 18 significant
    # digits, to 18 past them, then zeros
    (b"%.30f", "DBL", 0.1, b"0.100000000000000006" + b"0" * 12),
    (b"%.20f", "SGL", sgl(0.1), b"0.10000000149011611900"),
    (b"%.2f", "DBL", 1234567890123456.75, b"1234567890123456.75"),
    (b"%.3f", "DBL", 1234567890123456.75, b"1234567890123456.750"),
    (b"%+17.13f", "DBL", float.fromhex("-0x1.ec7050c00d40fp+34"), b"-33047003904.2070885000000"),
    (b"%.20f", "DBL", 10 + 2.0 ** -17, b"10.00000762939453120000"),
    (b"%.20f", "DBL", 10 + 3 * 2.0 ** -17, b"10.00002288818359380000"),
    (b"%.17f", "DBL", 10 + 3 * 2.0 ** -17, b"10.00002288818359380"),
    (b"%.16f", "DBL", 10 + 3 * 2.0 ** -17, b"10.0000228881835938"),
    (b"%f", "DBL", 2.0 ** 64, b"18446744073709551600.000000"),
    (b"%.70f", "DBL", 1 / 3, b"0.333333333333333315" + b"0" * 45),
    # f from 1e308 up is the exponent form
    (b"%f", "DBL", 1e308, b"1.000000E+308"),
    (b"%f", "DBL", 1.7976931348623157e308, b"1.797693E+308"),
    (b"%.2f", "DBL", -1e308, b"-1.00E+308"),
    (b"%.63f", "DBL", 1e308, b"1.00000000000000001" + b"0" * 46 + b"E+308"),
    (b"%.70f", "DBL", 1.5e308, b"1.50000000000000002" + b"0" * 46 + b"E+308"),
    (b"%.16f", "DBL", 1.5e308, b"1.5000000000000000E+308"),
    (b"%.3f", "DBL", 1.7976931348623157e308, b"1.798E+308"),
    (b"%.0f", "DBL", 1.7976931348623157e308, b"2E+308"),
    (b"%.0f", "DBL", NEXT_BELOW_1E308, b"999999999999999811" + b"0" * 290),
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
    (b"%^.1e", "DBL", 9.96, b"10.0E+0"),
    (b"%^.1e", "DBL", 99.96, b"100.0E+0"),
    (b"%^.1e", "DBL", 999.96, b"1.0E+3"),
    (b"%^.0e", "DBL", 999.6, b"1E+3"),
    (b"%^e", "DBL", -0.000999999999, b"-999.999999E-6"),
    (b"%^.20e", "DBL", 12345.678, b"12.345678" + b"0" * 14 + b"E+3"),
    (b"%^.40e", "DBL", 12345.678, b"12.345678" + b"0" * 25 + b"E+3"),
    # the decimal-point directive
    (b"%,;%.1f", "DBL", 2.5, b"2,5"),
    (b"%,;%;%.1f", "DBL", 2.5, b"2.5"),
    (b"%,;%e", "DBL", 2.5, b"2,500000E+0"),
    (b"%,;%.2f", "DBL", 1e308, b"1,00E+308"),
    (b"%,;%d", "I32", 42, b"42"),
    (b"%\\2C;%.1f", "DBL", 2.5, b"2,5"),
    (b"%.;%.1f", "DBL", 2.5, b"2.5"),
    (b"%,;%.25f", "DBL", 0.1, b"0,1000000000000000060000000"),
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
    # length letters are ignored
    (b"%ld", "I32", 42, b"42"),
    (b"%Lf", "DBL", 2.5, b"2.500000"),
    (b"%lx", "I64", -2, b"FFFFFFFFFFFFFFFE"),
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

def exact_log10(x):
    """floor(log10 |x|) of a finite non-zero float, exactly."""
    f = abs(fractions.Fraction(x))
    g = math.floor(math.log10(abs(x)))
    while fractions.Fraction(10) ** g > f:
        g -= 1
    while fractions.Fraction(10) ** (g + 1) <= f:
        g += 1
    return g


def fixed_by_fractions(x, frac):
    """x with frac decimals, rounded half-even to 18 significant digits,
    for a value that needs more: worked with fractions."""
    g = exact_log10(x)
    n = round(abs(fractions.Fraction(x)) * fractions.Fraction(10) ** (RECORD_DIGITS - 1 - g))
    text = str(n * 10 ** (g - (RECORD_DIGITS - 1) + frac)).rjust(frac + 1, "0")
    if frac:
        text = text[:-frac] + "." + text[-frac:]
    return ("-" if x < 0 else "") + text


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

    # the number texts against Python's '%', which rounds the exact value
    # at any place, and against exact rounding by fractions past 18 digits
    rng = random.Random(7)
    for _ in range(4000):
        x = draw_float(rng, "DBL")
        if not math.isfinite(x):
            continue
        d = decimal.Decimal(x)
        frac = rng.choice([rng.randint(0, 20), rng.randint(0, 70)])
        want = python_exp(abs(x) if x == 0 else x, min(frac, EXP_DIGITS - 1))
        check("e %r %d" % (x, frac), number_text(d, min(frac + 1, 63)), want)
        frac = min(frac, 63)
        got = number_text(d, -frac)
        if x != 0 and exact_log10(x) >= FIXED_LIMIT:
            mant, e = python_exp(x, min(frac, RECORD_DIGITS - 1)).split("E")
            want = mant.ljust(len(mant) + frac - min(frac, RECORD_DIGITS - 1), "0") + "E" + e
        elif x == 0 or exact_log10(x) + frac <= RECORD_DIGITS - 1:
            want = "%.*f" % (frac, x)
            if want.startswith("-") and (x == 0 or exact_log10(x) + frac < -1):
                want = want[1:]
        else:
            want = fixed_by_fractions(x, frac)
        check("f %r %d" % (x, frac), got, want)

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
        if not math.isfinite(x) or x != 0 and exact_log10(x) + prec > RECORD_DIGITS - 1:
            continue
        if math.copysign(1, x) < 0 and not any(c in "123456789" for c in "%.*f" % (prec, x)):
            continue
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
