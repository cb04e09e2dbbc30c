#!/usr/bin/env python3
# An independent model of the unit table and the unit-text parser, in exact
# rational arithmetic: every definition of the table is parsed with
# fractions.Fraction (pi is the double math.pi taken exactly), rows defined
# by other rows are resolved in row order, and each result is rounded to a
# double once at the end. The engine does the same work step by step in
# doubles, so its scales and offsets should lie within a few ulps of these.
#
#   python3 tests/units.py table [--dense]    one line per row
#   python3 tests/units.py parse [--no-numbers] TEXT
#   python3 tests/units.py text CODE:EXP...   the printer (UnitCodesToCStr)
#   python3 tests/units.py --self-test
#
# table: index TAB symbol TAB offset TAB scale TAB entries..., offset and
# scale as Python float repr. Entries are the row's parsed list in its own
# order (ascending signed code), one TAB-separated field "code:exponent"
# per entry (the code is a row index 0-8 or a placeholder -1..-9); a row
# with an empty list ends after the scale. A base row (0-8) has no parsed
# record in the engine; it is printed as offset 0.0, scale 1.0 and the
# single entry "row:1". With --dense the entries are replaced by nine
# exponent fields, one per base row 0-8 (rad sr s m kg A K mol cd).
#
# parse: error TAB stop TAB offset TAB scale TAB prefix-exponent TAB
# entries... (as above). stop is the byte offset where the text pointer was
# left; prefix-exponent is the value stored through the optional out
# argument (100 when none). Numbers are allowed unless --no-numbers. On an
# error the record is printed as it stood when parsing stopped.
#
# Readings taken where the rules leave room (the engine may differ; decide
# who is wrong):
#   - "optional spaces" around the lone '-' of the empty unit: spaces only,
#     not tabs.
#   - blanks of the number and integer scanners: space and tab.
#   - "pi" is recognised when the text merely begins with "pi" (no
#     delimiter check), so "/pint" reads pi then "nt".
#   - offset of a defined unit with a prefix: "offset + d.offset / scale
#     (with the scale before this term)" is taken as the scale before the
#     prefix factor of the same term too. No table row has a prefixed unit
#     with an offset; only texts like "kdegC" see the difference.
#   - '^' followed by no digits (not the end of text) gives exponent 0, and
#     the {code, 0} entry is merged by the usual rule (inserted as is when
#     the code is new).
#   - more than 9 distinct entries, or an exponent outside -32768..32767
#     after a merge, is error 8 (the engine's choice).
#   - a number of more than 18 significant digits keeps its first 18
#     (truncated); exponent digits beyond the fourth are ignored.
#   - '$' followed by no digit (but not the end) gives error 6; the name
#     after "$n" needs no delimiter.

import math
import sys
from fractions import Fraction

# (symbol, definition or None for a base unit), rows 0-103.
ROWS = [
    ("rad", None), ("sr", None), ("s", None), ("m", None), ("kg", None),
    ("A", None), ("K", None), ("mol", None), ("cd", None),
    ("g", "/ 1000 kg"), ("Hz", "s^-1"), ("N", "kg m/s^2"), ("Pa", "N/m^2"),
    ("J", "N m"), ("W", "J/s"), ("C", "A s"), ("V", "W/A"), ("F", "C/V"),
    ("Ohm", "V/A"), ("S", "A/V"), ("Wb", "V s"), ("T", "Wb/m^2"),
    ("H", "Wb/A"), ("lm", "cd sr"), ("lx", "lm/m^2"), ("degC", "+ 273.15 K"),
    ("Bq", "s^-1"), ("Gy", "J/kg"), ("Sv", "J/kg"), ("min", "* 60 s"),
    ("h", "* 60 min"), ("d", "* 24 h"), ("deg", "/ 180 * pi rad"),
    ("'", "/ 60 deg"), ('"', "/ 60 '"), ("l", "/ 1000 m^3"),
    ("t", "* 1000 kg"), ("ha", "* 10000 m^2"), ("eV", "* 1.602e-19 J"),
    ("u", "* 1.66057e-27 kg"), ("b", "* 1e-24 cm^2"), ("dyn", "g cm s^-2"),
    ("erg", "dyn cm"), ("bar", "* 1e6 dyn cm^-2"), ("Mx", "/ 1e8 Wb"),
    ("Gs", "/ 1e4 T"), ("Oe", "/4 / pi kA m^-1"), ("emu", "/ 1000 A m^2"),
    ("Rad", "* 1e-2 J/kg"), ("degF", "- 32 * 5 / 9 degC"), ("Cdeg", "K"),
    ("Fdeg", "* 5 / 9 Cdeg"), ("a", "* 365.2531897 d"),
    ("lb", "* .45359237 kg"), ("oz", "/ 16 lb"), ("dr", "/ 16 oz"),
    ("slug", "* 32.174 lb"), ("stone", "* 14 lb"), ("ton", "* 2000 lb"),
    ("Ton", "* 2240 lb"), ("gr", "/ 7000 lb"), ("CM", "* 200 mg"),
    ("fermi", "fm"), ("Angstrom", "/ 1e10 m"), ("ft", "* 0.3048 m"),
    ("in", "/ 12 ft"), ("line", "/ 12 in"), ("cubit", "* 20.6 in"),
    ("rod", "* 16.5 ft"), ("mi", "* 5280 ft"), ("yd", "* 3 ft"),
    ("chain", "* 22 yd"), ("furlong", "* 10 chain"), ("fathom", "* 2 yd"),
    ("AU", "* 149498845000 m"), ("ly", "* 9.4605 Pm"), ("hubble", "Gly"),
    ("acre", "* 43560 ft^2"), ("UKgal", "* 4.54596 l"),
    ("gal", "* 3.7854118 l"), ("quart", "/ 4 gal"), ("pint", "/ 2 quart"),
    ("gill", "/ 4 pint"), ("fl.oz", "/ 4 gill"), ("fl.dr", "/ 32 gill"),
    ("minim", "/ 1920 gill"), ("barrel", "* 42 gal"), ("bushel", "* 8 gal"),
    ("peck", "/ 4 bushel"), ("kn", "* 1852 m h^-1"), ("lbf", "* 4.448 N"),
    ("atm", "* 1.01325 bar"), ("torr", "/ 760 atm"), ("m.Hg", "ktorr"),
    ("psi", "lbf in^-2"), ("cal", "* 4.184 J"), ("Btu", "* 1055.79 J"),
    ("hp", "* 745.7 W"), ("P", "g cm^-1 s^-1"), ("fc", "* 10.764 lx"),
    ("r", "* 2.58e-4 C/kg"), ("rem", "Rad"), ("Ci", "* 3.7e10 s^-1"),
    ("dpt", "m^-1"),
]
BASE_COUNT = 9
MAX_ENTRIES = BASE_COUNT

PREFIX_NAMES = ["", "y", "z", "a", "f", "p", "n", "u", "m", "c", "d",
                "da", "h", "k", "M", "G", "T", "P", "E", "Z", "Y"]
PREFIX_EXPONENTS = [0, -24, -21, -18, -15, -12, -9, -6, -3, -2, -1,
                    1, 2, 3, 6, 9, 12, 15, 18, 21, 24]

PI = Fraction(math.pi)
BLANKS = " \t"


class Record:
    def __init__(self):
        self.offset = Fraction(0)
        self.scale = Fraction(1)
        self.entries = []  # [(code, exponent)], sorted by signed code


class ParseError(Exception):
    def __init__(self, code, pos):
        super().__init__(code)
        self.code = code
        self.pos = pos


def is_delimiter(text, i):
    return i >= len(text) or text[i] in " \t^/"


def skip_blanks(text, i):
    while i < len(text) and text[i] in BLANKS:
        i += 1
    return i


def scan_float_end(text, i):
    # ScanFloatText with '.': the end of the number text, or i when none.
    start = i
    i = skip_blanks(text, i)
    signed = i < len(text) and text[i] in "+-"
    if signed:
        i = skip_blanks(text, i + 1)
    low = text[i:i + 3].lower()
    if low == "inf" or (low == "nan" and not signed):
        return i + 3
    digits = 0
    while i < len(text) and text[i].isdigit():
        i, digits = i + 1, digits + 1
    if i < len(text) and text[i] == ".":
        i += 1
        while i < len(text) and text[i].isdigit():
            i, digits = i + 1, digits + 1
    if digits == 0:
        return start
    if i < len(text) and text[i] in "eE":
        j = skip_blanks(text, i + 1)
        if j < len(text) and text[j] in "+-":
            j = skip_blanks(text, j + 1)
        if j < len(text) and text[j].isdigit():
            while j < len(text) and text[j].isdigit():
                j += 1
            i = j
    return i


def number_value(s):
    # The exact value of a number text found by scan_float_end, with at
    # most 18 significant digits and 4 exponent digits.
    s = s.replace(" ", "").replace("\t", "")
    neg = s.startswith("-")
    s = s.lstrip("+-")
    low = s.lower()
    if low == "inf":
        return -math.inf if neg else math.inf
    if low == "nan":
        return math.nan
    mant, _, exp = s.replace("E", "e").partition("e")
    ip, _, fp = mant.partition(".")
    digits = (ip + fp).lstrip("0")
    scale_exp = -len(fp)
    if len(digits) > 18:
        cut = len(digits) - 18
        # integer digits cut raise the exponent, fraction digits cut vanish
        digits = digits[:18]
        scale_exp += cut
    e = 0
    if exp:
        esign = -1 if exp.startswith("-") else 1
        edigits = exp.lstrip("+-")[:4]
        e = esign * int(edigits)
    value = Fraction(int(digits or "0")) * Fraction(10) ** (scale_exp + e)
    return -value if neg else value


def read_number(text, i):
    i = skip_blanks(text, i)
    if i >= len(text):
        raise ParseError(2, i)
    if text.startswith("pi", i):
        return PI, i + 2
    end = scan_float_end(text, i)
    if end == i:
        raise ParseError(2, i)
    return number_value(text[i:end]), end


def read_prefix(text, i):
    i = skip_blanks(text, i)
    if i >= len(text):
        raise ParseError(3, i)
    for p in range(20, 0, -1):
        name = PREFIX_NAMES[p]
        if text.startswith(name, i):
            i += len(name)
            if i < len(text) and text[i] == "-":
                i += 1
            return p, i
    return 0, i


def read_udec(text, i):
    # UDecStrToNum for I32: blanks, digits; (value, end, any digits)
    j = skip_blanks(text, i)
    k = j
    v = 0
    while k < len(text) and text[k].isdigit():
        v = min(v * 10 + int(text[k]), 4294967295)
        k += 1
    if k == j:
        return 0, i, False
    return v, k, True


def read_name(text, i):
    i = skip_blanks(text, i)
    if i >= len(text):
        raise ParseError(3, i)
    if text[i] == "$":
        if i + 1 >= len(text):
            raise ParseError(3, i + 1)
        n, end, _ = read_udec(text, i + 1)
        if not 1 <= n <= 9:
            raise ParseError(6, i + 1)
        return -n, end
    best = None
    for row, (sym, _) in enumerate(ROWS):
        if text.startswith(sym, i) and is_delimiter(text, i + len(sym)):
            if best is None or len(sym) > len(ROWS[best][0]):
                best = row
    if best is None:
        raise ParseError(5, i)
    return best, i + len(ROWS[best][0])


def read_exponent(text, i):
    i = skip_blanks(text, i)
    if i >= len(text) or text[i] != "^":
        return 1, i
    i += 1
    if i >= len(text):
        raise ParseError(4, i)
    j = skip_blanks(text, i)
    neg = False
    if j < len(text) and text[j] in "+-":
        neg = text[j] == "-"
        j += 1
    k = j
    v = 0
    while k < len(text) and text[k].isdigit():
        v = min(v * 10 + int(text[k]), 2147483648 if neg else 2147483647)
        k += 1
    if k == j:
        return 0, i
    v = -v if neg else v
    return max(-32768, min(32767, v)), k


def merge(entries, add, pos):
    # Merge [(code, exp)] into the sorted list: a new code is inserted, an
    # existing one adds its exponent and goes away when the sum is 0.
    out = dict(entries)
    for code, exp in add:
        if code not in out:
            out[code] = exp
        elif out[code] + exp == 0:
            del out[code]
        else:
            out[code] += exp
    result = sorted(out.items())
    if len(result) > MAX_ENTRIES or any(not -32768 <= e <= 32767
                                        for _, e in result):
        raise ParseError(8, pos)
    return result


def parse_unit(text, allow_numbers=True, parsed=None, want_prefix=True):
    """ParseUnitText: (error, stop, record, prefix exponent or None)."""
    if parsed is None:
        parsed = TABLE
    r = Record()
    prefix_out = 100 if want_prefix else None
    prefix_set = False

    j = 0
    while j < len(text) and text[j] == " ":
        j += 1
    if j < len(text) and text[j] == "-" and text[j + 1:].strip(" ") == "":
        return 0, len(text), r, prefix_out

    i = 0
    pending = False
    try:
        while True:
            if i >= len(text):
                return 0, i, r, prefix_out
            c = text[i]
            if c in BLANKS:
                i += 1
            elif c in "*+-":
                if pending or not allow_numbers:
                    raise ParseError(7, i)
                n, i = read_number(text, i + 1)
                if c == "*":
                    r.scale = r.scale * n
                elif c == "+":
                    r.offset = r.offset + n / r.scale
                else:
                    r.offset = r.offset - n / r.scale
            elif c == "/":
                i += 1
                try:
                    n, after = read_number(text, i)
                except ParseError:
                    if pending:
                        raise ParseError(5, i)
                    pending = True
                    continue
                if not allow_numbers:
                    raise ParseError(7, i)
                r.scale = r.scale / n
                i = after
            else:
                i, pending, prefix_out, prefix_set = unit_term(
                    text, i, r, parsed, pending, allow_numbers,
                    prefix_out, prefix_set)
    except ParseError as e:
        return e.code, e.pos, r, prefix_out


def unit_term(text, i, r, parsed, pending, allow_numbers, prefix_out,
              prefix_set):
    try:
        code, i2 = read_name(text, i)
        prefix = 0
    except ParseError as e:
        if e.code == 6:
            raise
        prefix, after = read_prefix(text, i)
        try:
            code, i2 = read_name(text, after)
        except ParseError as e2:
            if e2.code == 3:
                raise ParseError(3, after)
            raise
        if prefix != 0 and code == 4:
            raise ParseError(5, after)
        if prefix != 0 and code >= BASE_COUNT and not parsed[code].entries:
            raise ParseError(5, after)
    k, i = read_exponent(text, i2)
    if prefix_out is not None and not prefix_set:
        prefix_set = True
        if not pending and not allow_numbers and k == 1:
            prefix_out = PREFIX_EXPONENTS[prefix]
        else:
            prefix_out = 100
    if pending:
        k = -k
        pending = False
    scale_before = r.scale
    if prefix:
        r.scale = r.scale * Fraction(10) ** (PREFIX_EXPONENTS[prefix] * k)
    if code < BASE_COUNT:
        r.entries = merge(r.entries, [(code, k)], i)
    else:
        d = parsed[code]
        if d.offset != 0 and k != 1:
            raise ParseError(1, i)
        r.offset = r.offset + d.offset / scale_before
        r.scale = r.scale * d.scale ** k
        r.entries = merge(r.entries, [(c, e * k) for c, e in d.entries], i)
    return i, pending, prefix_out, prefix_set


def build_table():
    table = [None] * len(ROWS)
    for row, (sym, definition) in enumerate(ROWS):
        if definition is None:
            rec = Record()
            rec.entries = [(row, 1)]
        else:
            err, stop, rec, _ = parse_unit(definition, True, table, False)
            if err:
                raise RuntimeError("row %d %r: error %d at %r"
                                   % (row, definition, err, definition[stop:]))
        table[row] = rec
    return table


TABLE = build_table()


def to_double(x):
    if isinstance(x, float):
        return x
    try:
        return float(x)
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def fmt_entries(entries):
    return ["%d:%d" % e for e in entries]


def unit_codes_to_text(entries):
    # UnitCodesToCStr over a list of (code, exp) with codes as i16 values.
    for row in range(BASE_COUNT, len(ROWS)):
        d = TABLE[row]
        if d.offset == 0 and d.scale == 1 and d.entries == list(entries):
            return ROWS[row][0]
    return format_unit_codes(entries)


def format_unit_codes(entries):
    parts = []
    for code, exp in entries:
        if code < 0:
            s = "$%d" % -code
        else:
            unit = code & 0x3FF
            prefix = (code >> 10) & 0x1F
            if unit >= BASE_COUNT:
                s = "??"
            elif prefix > 20:
                s = "??"
            else:
                pname = PREFIX_NAMES[prefix]
                sym = ROWS[unit][0]
                if unit == 4 and prefix:
                    want = PREFIX_EXPONENTS[prefix] + 3
                    if want in PREFIX_EXPONENTS:
                        pname = PREFIX_NAMES[PREFIX_EXPONENTS.index(want)]
                        sym = "g"
                s = pname + sym
        if exp != 1:
            s += "^%d" % exp
        parts.append(s)
    return " ".join(parts)


def table_lines(dense=False):
    lines = []
    for row, rec in enumerate(TABLE):
        fields = [str(row), ROWS[row][0], repr(to_double(rec.offset)),
                  repr(to_double(rec.scale))]
        if dense:
            exps = dict(rec.entries)
            fields += [str(exps.get(b, 0)) for b in range(BASE_COUNT)]
        else:
            fields += fmt_entries(rec.entries)
        lines.append("\t".join(fields))
    return lines


def self_test():
    def check(text, want, numbers=False):
        got = parse_unit(text, numbers)
        err, _, rec, pfx = got
        if isinstance(want, int):
            assert err == want, (text, err, want)
            return
        off, scale, entries = want[:3]
        assert err == 0, (text, err)
        assert math.isclose(to_double(rec.offset), off, rel_tol=1e-15,
                            abs_tol=1e-300), (text, rec.offset)
        assert math.isclose(to_double(rec.scale), scale, rel_tol=1e-15), \
            (text, rec.scale)
        assert rec.entries == entries, (text, rec.entries)
        if len(want) > 3:
            assert pfx == want[3], (text, pfx, want[3])

    assert len(TABLE) == 104
    check("km/s^2", (0.0, 1000.0, [(2, -2), (3, 1)]))
    assert unit_codes_to_text([(2, -2), (3, 1)]) == "s^-2 m"
    check("N", (0.0, 1.0, [(2, -2), (3, 1), (4, 1)]))
    assert unit_codes_to_text([(2, -2), (3, 1), (4, 1)]) == "N"
    check("degC", (273.15, 1.0, [(6, 1)]))
    check("degF", (459.67, 5 / 9, [(6, 1)]))
    check("degC^2", 1)
    check("m/degC", 1)
    check("mg", (0.0, 1e-6, [(4, 1)]))
    check("kkg", 5)
    assert to_double(TABLE[61].scale) == 2e-4
    for t in ("-", "  -  ", ""):
        check(t, (0.0, 1.0, []))
    check("m//s", 5, True)
    check("m^", 4)
    check("$0", 6)
    check("$10", 6)
    check("$3 m", (0.0, 1.0, [(-3, 1), (3, 1)]))
    assert unit_codes_to_text([(-3, 1), (3, 1)]) == "$3 m"
    check("* 2 m", 7)
    check("m/2", 7)
    check("da", 3)
    check("d", (0.0, 86400.0, [(2, 1)]))
    check("km", (0.0, 1000.0, [(3, 1)], 3))
    check("m", (0.0, 1.0, [(3, 1)], 0))
    check("km^2", (0.0, 1e6, [(3, 2)], 100))
    check("km/s", (0.0, 1000.0, [(2, -1), (3, 1)], 3))
    check("/s", (0.0, 1.0, [(2, -1)], 100))
    check("J/kg K", (0.0, 1.0, [(2, -2), (3, 2), (6, 1)]))
    check("m s kg A K mol cd rad sr $1", 8)
    check("m^40000", (0.0, 1.0, [(3, 32767)]))
    kg = [(4 | (p << 10), 1) for p in (8, 7, 9, 13, 12)]
    assert [format_unit_codes([e]) for e in kg] == \
        ["g", "mg", "dag", "Mg", "hkg"]
    assert unit_codes_to_text([(2, -1)]) == "Hz"
    assert unit_codes_to_text([(2, -2), (3, 2)]) == "Gy"
    assert unit_codes_to_text([(6, 1)]) == "Cdeg"
    assert unit_codes_to_text([(3, -1)]) == "dpt"
    assert to_double(TABLE[32].scale) == math.pi / 180
    assert to_double(TABLE[53].scale) == 0.45359237
    print("units.py self-test passed")
    return 0


def main(argv):
    args = argv[1:]
    if args[:1] == ["--self-test"]:
        return self_test()
    if args[:1] == ["table"]:
        print("\n".join(table_lines("--dense" in args[1:])))
        return 0
    if args[:1] == ["parse"] and len(args) >= 2:
        numbers = "--no-numbers" not in args[1:-1]
        err, stop, rec, pfx = parse_unit(args[-1], numbers)
        fields = [str(err), str(stop), repr(to_double(rec.offset)),
                  repr(to_double(rec.scale)), str(pfx)]
        print("\t".join(fields + fmt_entries(rec.entries)))
        return 0
    if args[:1] == ["text"]:
        entries = [tuple(int(x) for x in a.split(":")) for a in args[1:]]
        print(unit_codes_to_text(entries))
        return 0
    sys.stderr.write("usage: units.py table [--dense] | parse [--no-numbers]"
                     " TEXT | text CODE:EXP... | --self-test\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
