#!/usr/bin/env python3
# Reference cases for Match Pattern (CompileMatchPattern, MatchPattern) with
# Python's re as the matcher. Random patterns of the pattern language are
# read by an independent parser into elements; the elements are written out
# twice: as the compiled form's bytes (our own encoder) and as an re pattern
# over bytes, whose search gives the expected split of the input.
#
#   python3 tests/matchref.py OUTFILE [--count N] [--seed S]   (100000, 1)
#   python3 tests/matchref.py --self-test
#
# One case a line, tab-separated (a field may be empty: split on tabs):
#   PATTERN_HEX  INPUT_HEX  OFFSET  RESULT  COMPILED_HEX
# OFFSET is the offset passed in (it may be negative or past the input; the
# matcher clamps it). RESULT is BEFORE_LEN,MATCH_LEN,NEWOFFSET on a match
# (before = input[:BEFORE_LEN], match = the next MATCH_LEN bytes, after =
# the rest, NEWOFFSET the offset past the match), and "none,-1" when there
# is none (before = the whole input, match and after empty, offset -1).
# COMPILED_HEX is the element bytes after the count word, the final 0
# included (the count word holds their number), or "-" for a pattern this
# encoder does not cover (a class of more than 254 member bytes, which the
# generator never makes).
#
# The mapping onto re: a literal is its byte; '.' any byte (DOTALL); a class
# its members and same-class ranges, '~' as [^...] and '^' as
# [^...\x00-\x1f]; '*', '+', '?' greedy; a leading '^' is match(pos)
# instead of search(pos); a trailing '$' is \Z. An unanchored search tries
# the positions from the offset to the last input byte, so an re match found
# only at len(input) counts as none.
#
# Readings taken where the rules leave room: the generator only makes
# patterns and inputs on which every reading agrees, and parse() refuses
# the rest (raises Unsettled):
#   - '*', '+', '?' right after a leading '^' (a quantified anchor, or a
#     literal?); a quantifier byte right after a literal quantifier
#     ('a***', '**a': the second is "after an element" and "after a
#     quantifier" at once).
#   - a last '$' that an escape ('\$') or an unclosed class takes: is it
#     still the end anchor?
#   - classes: ']' right after '[', '[^' or '[~' (an empty class, or a
#     member?); '\]' (does it close the class?); a '-' that an escape gives,
#     or whose neighbours are escapes or other '-' bytes within two places
#     (how ranges chain, escaped '-' as a range); an escape giving '^' or
#     '~' as the first member (negation or member?); '[' with nothing after.
#   - whether the leading '^' or '~' of a class is itself tested as a
#     member: inputs of a pattern with a negated class never hold that byte.
# The escape reader follows the printf escapes: \b \f \n \r \s \t, one or
# two upper-case hex digits (0-9, A-F), a backslash and any other byte is
# that byte, a backslash at the end is a backslash. Every character is one
# byte, so bytes 128-255 are plain literals.

import argparse
import random
import re
import sys

BACKSLASH = 0x5C
QUANT_FLAG = {ord("*"): 1, ord("+"): 2, ord("?"): 4}
ESC_LETTER = {ord("b"): 8, ord("f"): 12, ord("n"): 10, ord("r"): 13,
              ord("s"): 32, ord("t"): 9}

# Element kinds and the first byte of their compiled form.
LIT, ANY, CLS = 96, 40, 48
BEGIN, END = 88, 32


class Unsettled(Exception):
    """The pattern's meaning depends on a reading the rules leave open."""


def is_hex(b):
    return 0x30 <= b <= 0x39 or 0x41 <= b <= 0x46


def hex_value(b):
    return b - 0x30 if b <= 0x39 else b - 0x41 + 10


def read_escaped(p, i):
    """One possibly escaped byte at p[i] -> (byte, next index, escaped)."""
    c = p[i]
    if c != BACKSLASH or i + 1 >= len(p):
        return c, i + 1, False
    d = p[i + 1]
    i += 2
    if is_hex(d):
        v = hex_value(d)
        if i < len(p) and is_hex(p[i]):
            v = v * 16 + hex_value(p[i])
            i += 1
        return v, i, True
    return ESC_LETTER.get(d, d), i, True


def char_class(b):
    """The range classes: 3 digit, 4 upper-case, 5 lower-case, else 0."""
    if 0x30 <= b <= 0x39:
        return 3
    if 0x41 <= b <= 0x5A:
        return 4
    if 0x61 <= b <= 0x7A:
        return 5
    return 0


def check_dashes(members, raw):
    """Refuses the '-' placements whose range reading is unsettled."""
    k = len(members)
    for i, m in enumerate(members):
        if m != 0x2D:
            continue
        if not raw[i]:
            raise Unsettled("escaped '-' in a class")
        for j in (i - 2, i - 1, i + 1, i + 2):
            if 0 <= j < k and members[j] == 0x2D:
                raise Unsettled("'-' near another '-' in a class")
        for j in (i - 1, i + 1):
            if 0 <= j < k and not raw[j]:
                raise Unsettled("escape beside '-' in a class")


def parse_class(p, i):
    """The class after the '[' at p[i-1] -> ((neg, members), next index)."""
    neg = None
    if i < len(p) and p[i] in b"^~":
        neg = p[i]
        i += 1
    members, raw = [], []
    while i < len(p) and p[i] != 0x5D:
        if p[i] == BACKSLASH and i + 1 < len(p) and p[i + 1] == 0x5D:
            raise Unsettled("'\\]' in a class")
        b, i, escaped = read_escaped(p, i)
        if not members and neg is None and escaped and b in b"^~":
            raise Unsettled("escaped negation byte first in a class")
        members.append(b)
        raw.append(not escaped)
    if not members:
        raise Unsettled("empty class")
    check_dashes(members, raw)
    if i < len(p):
        i += 1  # the closing ']'; without one the class took the rest
    return (neg, members), i


def parse(p):
    """Pattern bytes -> list of (kind, quantifier byte or 0, value).

    value: the literal byte for LIT, (neg, members) for CLS, None otherwise.
    """
    elems = []
    i, n = 0, len(p)
    if n and p[0] == 0x5E:
        elems.append((BEGIN, 0, None))
        i = 1
    # What the byte before a quantifier was: "elem", "quant", "litquant",
    # "anchor" or None (the pattern's start).
    prev = "anchor" if elems else None
    while i < n:
        c = p[i]
        if i == n - 1 and c == 0x24:
            elems.append((END, 0, None))
            i += 1
            break
        if c in QUANT_FLAG:
            if prev == "elem":
                kind, _, value = elems[-1]
                elems[-1] = (kind, c, value)
                prev = "quant"
                i += 1
                continue
            if prev in ("anchor", "litquant"):
                raise Unsettled("quantifier after an anchor or a literal one")
            elems.append((LIT, 0, c))  # at the start or after a quantifier
            prev = "litquant"
            i += 1
            continue
        if c == 0x2E:
            elems.append((ANY, 0, None))
            i += 1
        elif c == 0x5B:
            value, i = parse_class(p, i + 1)
            elems.append((CLS, 0, value))
        else:
            b, i, _ = read_escaped(p, i)
            elems.append((LIT, 0, b))
        prev = "elem"
    if n and p[-1] == 0x24 and (not elems or elems[-1][0] != END):
        raise Unsettled("the last '$' was taken by an escape or a class")
    return elems


def encode(elems):
    """The compiled form's element bytes (final 0 included), or None."""
    out = bytearray()
    for kind, q, value in elems:
        first = kind + QUANT_FLAG.get(q, 0)
        if kind == LIT:
            out += bytes([first, value])
        elif kind == CLS:
            neg, members = value
            body = ([neg] if neg is not None else []) + members
            if len(body) > 254:
                return None
            out += bytes([first, len(body) + 1] + body)
        else:
            out.append(first)
    out.append(0)
    return bytes(out)


def class_ranges(members):
    """Members read in order: x '-' y of one range class with x <= y is a
    range, any other byte is itself -> list of (lo, hi)."""
    out, i = [], 0
    while i < len(members):
        x = members[i]
        if i + 2 < len(members) and members[i + 1] == 0x2D:
            y = members[i + 2]
            if x <= y and char_class(x) and char_class(x) == char_class(y):
                out.append((x, y))
                i += 3
                continue
        out.append((x, x))
        i += 1
    return out


def to_re(elems):
    """The re pattern of the elements -> (bytes pattern, anchored)."""
    anchored = bool(elems) and elems[0][0] == BEGIN
    parts = []
    for kind, q, value in elems:
        if kind == BEGIN:
            continue
        if kind == END:
            parts.append(b"\\Z")
            continue
        if kind == LIT:
            atom = b"\\x%02x" % value
        elif kind == ANY:
            atom = b"."
        else:
            neg, members = value
            body = b"".join(b"\\x%02x" % lo if lo == hi
                            else b"\\x%02x-\\x%02x" % (lo, hi)
                            for lo, hi in class_ranges(members))
            if neg == 0x5E:
                body = b"^" + body + b"\\x00-\\x1f"
            elif neg == 0x7E:
                body = b"^" + body
            atom = b"[" + body + b"]"
        parts.append(atom + (bytes([q]) if q else b""))
    return b"".join(parts), anchored


def clamp(offset, length):
    return max(0, min(offset, length))


def re_result(elems, data, offset):
    """(before length, match length, offset past) from re, or None."""
    pattern, anchored = to_re(elems)
    rx = re.compile(pattern, re.DOTALL)
    pos = clamp(offset, len(data))
    m = rx.match(data, pos) if anchored else rx.search(data, pos)
    if m is None or (not anchored and m.start() == len(data)):
        return None
    return m.start(), m.end() - m.start(), m.end()


# A plain backtracker written from the matching rules, used by the
# self-test to check the re mapping above.

def class_bytes(value):
    """The bytes a class takes, in order."""
    neg, members = value
    hit = [False] * 256
    for lo, hi in class_ranges(members):
        hit[lo:hi + 1] = [True] * (hi + 1 - lo)
    if neg == 0x5E:
        return [b for b in range(32, 256) if not hit[b]]
    if neg == 0x7E:
        return [b for b in range(256) if not hit[b]]
    return [b for b in range(256) if hit[b]]


def class_has(value, b):
    return b in class_bytes(value)


def fits(elem, b):
    kind, _, value = elem
    if kind == LIT:
        return b == value
    if kind == ANY:
        return True
    return class_has(value, b)


def match_at(elems, k, data, m):
    if k == len(elems):
        return m
    elem = elems[k]
    kind, q, _ = elem
    if kind == END:
        return match_at(elems, k + 1, data, m) if m == len(data) else None
    if not q:
        if m < len(data) and fits(elem, data[m]):
            return match_at(elems, k + 1, data, m + 1)
        return None
    run = 0
    limit = len(data) - m
    if q == ord("?"):
        limit = min(limit, 1)
    while run < limit and fits(elem, data[m + run]):
        run += 1
    least = 1 if q == ord("+") else 0
    for end in range(m + run, m + least - 1, -1):
        e = match_at(elems, k + 1, data, end)
        if e is not None:
            return e
    return None


def model_result(elems, data, offset):
    pos = clamp(offset, len(data))
    if elems and elems[0][0] == BEGIN:
        starts, body = [pos], elems[1:]
    else:
        starts, body = range(pos, len(data)), elems
    for p in starts:
        e = match_at(body, 0, data, p)
        if e is not None:
            return p, e - p, e
    return None


# The generator.

PLAIN = b"abcxyzAZ09-]^$~(){}|&#,:= \x00\x01\t\x1f\x7f\x80\xa0\xff"
FREQUENT = b"abcab"
ESCAPES = [b"\\n", b"\\t", b"\\r", b"\\b", b"\\f", b"\\s", b"\\\\", b"\\*",
           b"\\+", b"\\?", b"\\.", b"\\[", b"\\]", b"\\^", b"\\$", b"\\-",
           b"\\~", b"\\41", b"\\61", b"\\7E", b"\\00", b"\\0", b"\\FF",
           b"\\9", b"\\C", b"\\4f", b"\\a", b"\\z", b"\\x", b"\\5B", b"\\5D"]
CLASS_PLAIN = b"abcxyzAZ09^~$.*+?[ \x00\t\x7f\x80\xff"
CLASS_ESCAPES = [b"\\t", b"\\n", b"\\s", b"\\\\", b"\\41", b"\\62", b"\\5D",
                 b"\\00", b"\\FF", b"\\a", b"\\3"]
RANGE_CLASSES = [b"0123456789", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                 b"abcdefghijklmnopqrstuvwxyz"]


def gen_literal(rng):
    r = rng.random()
    if r < 0.5:
        return bytes([rng.choice(FREQUENT)])
    if r < 0.8:
        return bytes([rng.choice(PLAIN)])
    return rng.choice(ESCAPES)


def gen_range(rng):
    if rng.random() < 0.8:
        cls = rng.choice(RANGE_CLASSES)
        x, y = sorted(rng.sample(range(len(cls)), 2)) \
            if rng.random() < 0.9 else [rng.randrange(len(cls))] * 2
        if cls is RANGE_CLASSES[2] and rng.random() < 0.6:
            x, y = rng.randrange(4), rng.randrange(3, 26)
        return bytes([cls[x], 0x2D, cls[y]])
    # Not a range: across classes or downwards, three literal members.
    a, b = rng.sample(RANGE_CLASSES, 2) if rng.random() < 0.6 \
        else [rng.choice(RANGE_CLASSES)] * 2
    x, y = rng.choice(a), rng.choice(b)
    if a is b:
        x, y = max(x, y), min(x, y)
    return bytes([x, 0x2D, y])


def gen_class(rng, last):
    out = bytearray(b"[")
    r = rng.random()
    if r < 0.2:
        out += b"^"
    elif r < 0.35:
        out += b"~"
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.4:
            out += gen_range(rng)
        elif r < 0.8:
            out.append(rng.choice(CLASS_PLAIN))
        else:
            out += rng.choice(CLASS_ESCAPES)
    if rng.random() < 0.1:
        out.append(0x2D)  # a '-' at the end, a member
    if not (last and rng.random() < 0.25):
        out += b"]"
    return bytes(out)


def gen_pattern(rng):
    out = bytearray()
    if rng.random() < 0.25:
        out += b"^"
    count = rng.choice([0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 8])
    unbounded = 0
    if rng.random() < 0.05 and not out:
        out.append(rng.choice(b"*+?"))  # a literal quantifier at the start
    for k in range(count):
        r = rng.random()
        if r < 0.55:
            out += gen_literal(rng)
        elif r < 0.7:
            out += b"."
        else:
            out += gen_class(rng, k == count - 1)
        if rng.random() < 0.45:
            q = rng.choice(b"**++?")
            if q != ord("?"):
                if unbounded >= 4:
                    continue
                unbounded += 1
            out.append(q)
            if rng.random() < 0.08:
                out.append(rng.choice(b"*+?"))  # a literal quantifier
    if rng.random() < 0.2:
        out += b"$"
    return bytes(out)


def sample_match(rng, elems):
    """Bytes that the unanchored elements would match, or b""."""
    out = bytearray()
    for elem in elems:
        kind, q, value = elem
        if kind in (BEGIN, END):
            continue
        times = {0: 1, ord("*"): rng.randint(0, 3), ord("+"): rng.randint(1, 3),
                 ord("?"): rng.randint(0, 1)}[q]
        if kind == LIT:
            choices = [value]
        elif kind == ANY:
            choices = list(PLAIN)
        else:
            choices = class_bytes(value)
            if not choices:
                return b""
        for _ in range(times):
            out.append(rng.choice(choices))
    return bytes(out)


def gen_input(rng, elems):
    pool = set(PLAIN[:8]) | set(b"\t\x00\x1f \x80\xff-")
    for kind, _, value in elems:
        if kind == LIT:
            pool.add(value)
        elif kind == CLS:
            pool.update(value[1])
    pool = sorted(pool)

    def noise(n):
        return bytes(rng.choice(pool) for _ in range(n))

    data = noise(rng.choice([0, 1, 2, 3, 5, 8, 12]))
    if rng.random() < 0.6:
        data += sample_match(rng, elems)
    data += noise(rng.choice([0, 0, 1, 2, 4, 8]))
    if rng.random() < 0.1:
        data = noise(rng.randint(20, 40))
    data = data[:40]
    # A negated class's leading byte: member or not is unsettled.
    markers = {value[0] for kind, _, value in elems
               if kind == CLS and value[0] is not None}
    return bytes(b for b in data if b not in markers)


def gen_offset(rng, length):
    r = rng.random()
    if r < 0.6:
        return 0
    if r < 0.9:
        return rng.randint(0, length)
    return rng.choice([-1, -7, -2147483648, length + 1, length + 5])


def gen_cases(seed, count):
    rng = random.Random(seed)
    made = 0
    while made < count:
        p = gen_pattern(rng)
        try:
            elems = parse(p)
        except Unsettled:
            continue
        data = gen_input(rng, elems)
        offset = gen_offset(rng, len(data))
        made += 1
        yield p, elems, data, offset


def result_text(res):
    return "none,-1" if res is None else "%d,%d,%d" % res


def case_line(p, elems, data, offset):
    compiled = encode(elems)
    return "\t".join([p.hex(), data.hex(), str(offset),
                      result_text(re_result(elems, data, offset)),
                      compiled.hex() if compiled is not None else "-"])


# The self-test.

COMPILED = [  # pattern, compiled bytes
    (b"", "00"),
    (b"b+", "626200"),
    (b"^b", "58606200"),
    (b"c$", "60632000"),
    (b"^a*", "58616100"),
    (b"^$", "582000"),
    (b"$", "2000"),
    (b"[a-c]*x", "3104612d63607800"),
    (b"[^a]", "30035e6100"),
    (b"[~a]+", "32037e6100"),
    (b"[0-z]?", "3404302d7a00"),
    (b"*a", "602a606100"),
    (b"a*?b", "6161603f606200"),
    (b". .* .+ .?", "286020296020"
     "2a60202c00"),
    (b"a?", "646100"),
    (b"\\n\\41*\\4f\\\\", "600a614160046066605c00"),
    (b"a\\", "6061605c00"),
    (b"\\^a\\24", "605e6061602400"),
    (b"\\**", "612a00"),
    (b"[ab", "3003616200"),
    (b"[a\\tb\\5D]", "3005610962" "5d00"),
    (b"^^$$", "58605e60242000"),
    (b"[-a]", "30032d6100"),
    (b"[b-a]", "3004622d6100"),
]

UNSETTLED = [b"^*a", b"**a", b"a***", b"a*+?", b"a\\$", b"[ab$", b"[]a]",
             b"[^]a]", b"[~]", b"[", b"a[", b"[a\\]]", b"[a\\-z]",
             b"[a-b-c]", b"[a--z]", b"[\\5Ea]", b"[\\~a]", b"[\\41-Z]"]

MATCHES = [  # pattern, input, offset, result
    (b"b+", b"abbbc", 0, (1, 3, 4)),
    (b"^b", b"abc", 0, None),
    (b"^b", b"abc", 1, (1, 1, 2)),
    (b"c$", b"abcc", 0, (3, 1, 4)),
    (b"[a-c]*x", b"zabcx", 0, (1, 4, 5)),
    (b"[^a]", b"\tab", 0, (2, 1, 3)),
    (b"[~a]", b"\tab", 0, (0, 1, 1)),
    (b"[0-z]", b"yx-0", 0, (2, 1, 3)),
    (b"[0-z]", b"5y", 0, None),
    (b"[0-9]", b"x5", 0, (1, 1, 2)),
    (b"*a", b"x*a", 0, (1, 2, 3)),
    (b"a*", b"", 0, None),
    (b"^a*", b"", 0, (0, 0, 0)),
    (b"^a*", b"aa", 9, (2, 0, 2)),
    (b"b", b"ab", -5, (1, 1, 2)),
    (b"", b"ab", 1, (1, 0, 1)),
    (b"", b"ab", 2, None),
    (b"$", b"ab", 0, None),
    (b"^$", b"ab", 2, (2, 0, 2)),
    (b"a*$", b"aab", 0, None),
    (b"a*b", b"xaab", 1, (1, 3, 4)),
    (b"a*b", b"xaab", 3, (3, 1, 4)),
    (b"[a-c]+c", b"abcc", 0, (0, 4, 4)),
    (b"x?x?x", b"xx", 0, (0, 2, 2)),
    (b"\\41.\\s", b"zAq Aq ", 2, (4, 3, 7)),
    (b"[^a-z]+", b"ab\x01C~\x7fb", 0, (3, 3, 6)),
    (b"a*?", b"aa?", 0, (0, 3, 3)),
]


def self_test():
    failures = []
    for p, want in COMPILED:
        got = encode(parse(p))
        if got.hex() != want:
            failures.append("compile %r: %s, want %s" % (p, got.hex(), want))
    for p in UNSETTLED:
        try:
            parse(p)
            failures.append("%r was not refused" % p)
        except Unsettled:
            pass
    for p, data, offset, want in MATCHES:
        elems = parse(p)
        for name, fn in (("re", re_result), ("model", model_result)):
            got = fn(elems, data, offset)
            if got != want:
                failures.append("%s %r on %r at %d: %r, want %r"
                                % (name, p, data, offset, got, want))
    # Over 255 member bytes the length byte cannot hold the class.
    wide = b"[" + bytes(range(0x80, 0x80 + 120)) * 3 + b"]"
    if encode(parse(wide)) is not None:
        failures.append("a 360-member class was encoded")
    # The re mapping agrees with the plain backtracker on generated cases.
    for p, elems, data, offset in gen_cases(7, 5000):
        a, b = re_result(elems, data, offset), model_result(elems, data, offset)
        if a != b:
            failures.append("generated %s on %s at %d: re %r, model %r"
                            % (p.hex(), data.hex(), offset, a, b))
            break
    # Deterministic for a seed, different for another.
    one = [case_line(*c) for c in gen_cases(3, 300)]
    if one != [case_line(*c) for c in gen_cases(3, 300)]:
        failures.append("seed 3 gave two different runs")
    if one == [case_line(*c) for c in gen_cases(4, 300)]:
        failures.append("seeds 3 and 4 gave the same run")
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("matchref.py self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser(prog="matchref.py")
    ap.add_argument("outfile")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv[1:])
    with open(args.outfile, "w") as out:
        for case in gen_cases(args.seed, args.count):
            out.write(case_line(*case) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
