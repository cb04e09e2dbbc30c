#!/usr/bin/env python3
# An independent encoder and decoder of a variant's engine form: the bytes a
# variant takes inside flattened data. The engine's variant tests read the
# forms this prints, and hand back what the engine writes for decoding.
#
#   python3 tests/varform.py cases            every case, one line each
#   python3 tests/varform.py decode <hex>...  the value of each form, a line each
#   python3 tests/varform.py --self-test      checks of this script itself
#
# A case line is
#
#   case <name> <form-hex> <json>
#
# <form-hex> is the whole engine form (lower case, two digits a byte) and
# <json> the value it holds, in one line without spaces (json.dumps with
# separators "," and ":", non-ASCII escaped). A value is an object:
#
#   {"t": kind, "v": value, "attrs": [[name, value], ...]}
#
# kind is "void" (no "v"), "i32" (an integer), "dbl" (a float, printed as
# Python's repr prints it), "str" (the bytes as a string of code points
# 0-255), "i32s" (a list of integers: a 1-D array of I32), "cluster" ([an
# integer, a string]: a cluster {I32, String}) or "variant" (a value: a
# variant holding a variant). "attrs" is present only when the variant has
# attributes, listed in the order of the form: ascending by the name's
# bytes, a shorter name before a longer one it begins. The empty variant is
# {"t":"void"}. A case may append surplus bytes inside T of any form in it
# (the key "surplus", a hex string, which is not part of the value): readers
# skip them and writers do not write them back, so it never shows in <json>.
#
# The form, big-endian throughout: i32 T (the whole form, these 4 bytes
# included), the TD in standard form (its first u16 is its size), the data
# flattened with it, the attribute list (i32 count, 0 when there is none,
# then per entry i32 name length, the name's bytes and the value's own
# engine form), then any surplus up to T.

import json
import struct
import sys

EMPTY_FORM = bytes.fromhex("0000000c0004000000000000")

# TDs in standard form: u16 size, then the code word (flags byte, code).
TD_VOID = bytes.fromhex("00040000")
TD_I32 = bytes.fromhex("00040003")
TD_DBL = bytes.fromhex("0004000a")
TD_STR = bytes.fromhex("00080030ffffffff")
TD_VARIANT = bytes.fromhex("00040053")
# 1-D variable array: dimension count, one dimension word -1, element TD.
TD_I32S = struct.pack(">HHHi", 14, 0x40, 1, -1) + TD_I32
# Cluster: element count, then the element TDs back to back.
TD_CLUSTER = struct.pack(">HHH", 6 + len(TD_I32) + len(TD_STR), 0x50, 2) + TD_I32 + TD_STR

KIND_TD = {"void": TD_VOID, "i32": TD_I32, "dbl": TD_DBL, "str": TD_STR, "i32s": TD_I32S,
           "cluster": TD_CLUSTER, "variant": TD_VARIANT}


class Malformed(Exception):
    pass


def i32(n):
    return struct.pack(">i", n)


def flat_str(s):
    b = s.encode("latin-1")
    return i32(len(b)) + b


def flat_data(kind, v):
    if kind == "void":
        return b""
    if kind == "i32":
        return i32(v)
    if kind == "dbl":
        return struct.pack(">d", v)
    if kind == "str":
        return flat_str(v)
    if kind == "i32s":
        return i32(len(v)) + b"".join(i32(x) for x in v)
    if kind == "cluster":
        return i32(v[0]) + flat_str(v[1])
    if kind == "variant":
        return encode(v)
    raise ValueError("unknown kind %r" % kind)


def encode(value):
    """The engine form of a value (see the top of the file)."""
    kind = value["t"]
    attrs = value.get("attrs", [])
    names = [n.encode("latin-1") for n, _ in attrs]
    if names != sorted(names) or len(set(names)) != len(names) or b"" in names:
        raise ValueError("attribute names must be sorted, unique and not empty: %r" % names)
    body = KIND_TD[kind] + flat_data(kind, value.get("v"))
    body += i32(len(attrs))
    for (name, v), b in zip(attrs, names):
        body += i32(len(b)) + b + encode(v)
    body += bytes.fromhex(value.get("surplus", ""))
    return i32(4 + len(body)) + body


def without_surplus(value):
    out = {k: v for k, v in value.items() if k != "surplus"}
    if out["t"] == "variant":
        out["v"] = without_surplus(out["v"])
    if "attrs" in out:
        out["attrs"] = [[n, without_surplus(v)] for n, v in out["attrs"]]
    return out


# ---------------------------------------------------------------------------
# Decoding what the engine writes: no surplus, every byte accounted for.

class Reader:
    def __init__(self, b, at=0, end=None):
        self.b, self.at = b, at
        self.end = len(b) if end is None else end

    def take(self, n):
        if n < 0 or self.at + n > self.end:
            raise Malformed("%d bytes wanted at %d, form ends at %d" % (n, self.at, self.end))
        out = self.b[self.at:self.at + n]
        self.at += n
        return out

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self):
        return self.take(self.i32()).decode("latin-1")


def td_kind(td):
    for kind, k_td in KIND_TD.items():
        if td == k_td:
            return kind
    raise Malformed("TD not of this model: %s" % td.hex())


def decode_data(r, kind, exact):
    if kind == "void":
        return None
    if kind == "i32":
        return r.i32()
    if kind == "dbl":
        return struct.unpack(">d", r.take(8))[0]
    if kind == "str":
        return r.string()
    if kind == "i32s":
        n = r.i32()
        if n < 0:
            raise Malformed("negative array size")
        return [r.i32() for _ in range(n)]
    if kind == "cluster":
        return [r.i32(), r.string()]
    return decode_form(r, exact)


def decode_form(r, exact=True):
    start = r.at
    t = r.i32()
    if t < 4 or start + t > r.end:
        raise Malformed("T %d at %d outside the form" % (t, start))
    inner = Reader(r.b, r.at, start + t)
    size = struct.unpack(">H", inner.b[inner.at:inner.at + 2])[0] if inner.at + 2 <= inner.end else 0
    kind = td_kind(inner.take(size))
    out = {"t": kind}
    v = decode_data(inner, kind, exact)
    if kind != "void":
        out["v"] = v
    attrs = []
    for _ in range(inner.i32()):
        name = inner.string()
        attrs.append([name, decode_form(inner, exact)])
    if attrs:
        out["attrs"] = attrs
    if exact and inner.at != inner.end:
        raise Malformed("%d bytes after the attribute list" % (inner.end - inner.at))
    r.at = start + t
    return out


def decode(form):
    r = Reader(form)
    v = decode_form(r)
    if r.at != len(form):
        raise Malformed("%d bytes after the form" % (len(form) - r.at))
    return v


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


# ---------------------------------------------------------------------------
# The cases.

def V(kind, v=None, attrs=None, surplus=None):
    out = {"t": kind}
    if kind != "void":
        out["v"] = v
    if attrs:
        out["attrs"] = attrs
    if surplus:
        out["surplus"] = surplus
    return out


EMPTY = V("void")

CASES = [
    ("empty", EMPTY),
    ("i32", V("i32", -123456789)),
    ("dbl", V("dbl", 1.5)),
    ("dbl_small", V("dbl", -2.75e-05)),
    ("str", V("str", "hello")),
    ("str_empty", V("str", "")),
    ("str_bytes", V("str", "a\"b\\c\u00e9\u00ff")),
    ("i32s", V("i32s", [1, -2, 0x7FFFFFFF])),
    ("i32s_empty", V("i32s", [])),
    ("cluster", V("cluster", [7, "seven"])),
    ("variant_of_i32", V("variant", V("i32", 42))),
    ("variant_of_empty", V("variant", EMPTY)),
    ("variant_of_variant", V("variant", V("variant", V("str", "deep")))),
    ("i32_attr_empty", V("i32", 1, [["A", EMPTY]])),
    ("attrs_sorted", V("dbl", 0.25, [["A", V("i32", 1)], ["B", V("str", "x")], ["a", V("i32s", [3])],
                                     ["ab", V("cluster", [1, ""])], ["b", EMPTY]])),
    ("void_with_attrs", V("void", None, [["only", V("i32", 9)]])),
    ("nested_attrs", V("str", "outer", [["k", V("i32", 2, [["inner", V("dbl", -0.5, [["x", EMPTY]])]])],
                                        ["v", V("variant", V("i32", 3, [["in_v", V("str", "y")]]))]])),
    ("surplus", V("i32", 5, surplus="deadbeef")),
    ("surplus_empty", V("void", surplus="00")),
    ("surplus_nested", V("cluster", [-1, "c"], [["s", V("i32", 6, surplus="0102030405")]],
                         surplus="ff")),
    ("surplus_in_data_variant", V("variant", V("str", "z", surplus="aabb"))),
]


def print_cases():
    for name, value in CASES:
        print("case %s %s %s" % (name, encode(value).hex(), dumps(without_surplus(value))))


def self_test():
    # A case line splits on spaces.
    for name, value in CASES:
        assert " " not in dumps(without_surplus(value)) and " " not in name, name
    # The two forms whose bytes are known exactly.
    assert encode(EMPTY) == EMPTY_FORM
    assert encode(V("i32", 1, [["A", EMPTY]])) == bytes.fromhex(
        "00000021" "00040003" "00000001" "00000001" "0000000141" "0000000c0004000000000000")
    # T counts the whole form, surplus included.
    f = encode(V("i32", 5, surplus="deadbeef"))
    assert struct.unpack(">i", f[:4])[0] == len(f) == 4 + 4 + 4 + 4 + 4
    # Every case decodes back to its value; the surplus only where the
    # decoder is lenient, and then the value is still the same.
    for name, value in CASES:
        form = encode(value)
        want = without_surplus(value)
        if "surplus" in json.dumps(value):
            try:
                decode(form)
            except Malformed:
                pass
            else:
                raise AssertionError("%s: surplus accepted by the exact decoder" % name)
            assert decode_form(Reader(form), exact=False) == want, name
            assert encode(want) != form and decode(encode(want)) == want, name
        else:
            assert decode(form) == want, name
    # Truncated and overlong forms are refused.
    form = encode(CASES[-3][1])
    for cut in range(len(form)):
        try:
            decode(form[:cut])
        except Malformed:
            continue
        raise AssertionError("a form cut to %d bytes decoded" % cut)
    for bad in ("00000003", "0000000d0004000000000000", "0000000c0004000000000001"):
        try:
            decode(bytes.fromhex(bad))
        except Malformed:
            continue
        raise AssertionError("%s decoded" % bad)
    # Unsorted names are no form of this model.
    try:
        encode(V("i32", 1, [["b", EMPTY], ["a", EMPTY]]))
    except ValueError:
        pass
    else:
        raise AssertionError("unsorted attributes encoded")
    print("varform self-test passed")


def main(argv):
    if argv[1:2] == ["--self-test"]:
        self_test()
    elif argv[1:2] == ["cases"]:
        print_cases()
    elif argv[1:2] == ["decode"] and len(argv) > 2:
        for h in argv[2:]:
            print(dumps(decode(bytes.fromhex(h))))
    else:
        sys.stderr.write(__doc__ if __doc__ else "usage: varform.py cases | decode <hex>... | --self-test\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
