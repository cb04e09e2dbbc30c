#!/usr/bin/env python3
# An independent decoder of the flattened form for values that hold named
# refnums: it reads the bytes the engine's writer produced and prints what
# they say, for the engine's tests to compare with the values they wrote.
#
#   python3 tests/namedflat.py <td-hex> <flat-hex>   decode one value
#   python3 tests/namedflat.py --selftest            checks of this script
#
# <td-hex> is the type descriptor in memory form (native, little-endian),
# <flat-hex> the flattened bytes; hex is two digits a byte, no spaces.
#
# The flattened form is big-endian and has no padding. Codes decoded here
# (after named wrappers, 0xF1, are passed over):
#   0x03 I32, 0x07 U32: 4 bytes;
#   0x30 String: an i32 byte count n, then n bytes;
#   0x50 Cluster: its elements in TD order;
#   0x70 Refnum of kind 14 or 15 (a named refnum): an i32 byte count n of
#        the name of the object it names, then the n bytes of that name;
#        other kinds: the 32-bit value.
#
# Output: one line per value in TD order, then "end <bytes consumed>":
#   i32 <decimal> | u32 <decimal> | string <hex> | named <kind> <hex>
#   | refnum <kind> <hex value>
# (an empty text prints as "-"). Bytes left over, a count below zero or one
# that runs past the bytes end in "error <what>" on standard error and exit
# status 1.

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builtin_tds import TD, decode, encode  # noqa: E402


class Bad(Exception):
    pass


def text(b):
    return b.hex() if b else "-"


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise Bad("%d bytes wanted at %d of %d" % (n, self.at, len(self.data)))
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def counted(self):
        n = self.i32()
        if n < 0:
            raise Bad("count %d" % n)
        return self.take(n)


def values(td, r, out):
    while td.code == 0xF1:
        td = td.f["inner"]
    c = td.code
    if c == 0x03:
        out.append("i32 %d" % r.i32())
    elif c == 0x07:
        out.append("u32 %d" % struct.unpack(">I", r.take(4))[0])
    elif c == 0x30:
        out.append("string " + text(r.counted()))
    elif c == 0x50:
        for e in td.f["elems"]:
            values(e, r, out)
    elif c == 0x70:
        k = td.f["kind"]
        if k in (14, 15):
            out.append("named %d %s" % (k, text(r.counted())))
        else:
            out.append("refnum %d %s" % (k, r.take(4).hex()))
    else:
        raise Bad("code 0x%02x is not decoded here" % c)


def decode_value(td_bytes, flat):
    td = decode(td_bytes)
    r = Reader(flat)
    out = []
    values(td, r, out)
    if r.at != len(flat):
        raise Bad("%d bytes left over" % (len(flat) - r.at))
    return out + ["end %d" % r.at]


def selftest():
    cluster = TD("Cluster", elems=[
        TD("Refnum", kind=14, string=b"Instr"), TD("I32"),
        TD("Named", word=0, name=b"r.ctl", inner=TD("Refnum", kind=15, string=b"IVI")),
        TD("String"), TD("Refnum", kind=3)])
    flat = (b"\x00\x00\x00\x03abc" + b"\xff\xff\xff\xfe" + b"\x00\x00\x00\x00" +
            b"\x00\x00\x00\x02hi" + b"\x01\x02\x03\x04")
    cases = [
        (cluster, flat, ["named 14 616263", "i32 -2", "named 15 -", "string 6869",
                         "refnum 3 01020304", "end %d" % len(flat)]),
        (cluster, flat[:5], None),                      # the name runs past the bytes
        (cluster, flat + b"\x00", None),                # a byte left over
        (TD("Refnum", kind=14, string=b"Instr"), b"\xff\xff\xff\xff", None),  # count -1
    ]
    failures = 0
    for td, data, want in cases:
        try:
            got = decode_value(encode(td), data)
        except Bad:
            got = None
        if got != want:
            failures += 1
            print("FAIL %s: %r, want %r" % (data.hex(), got, want))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    if len(argv) != 3:
        sys.stderr.write("usage: namedflat.py <td-hex> <flat-hex> | --selftest\n")
        return 2
    try:
        for line in decode_value(bytes.fromhex(argv[1]), bytes.fromhex(argv[2])):
            print(line)
    except Bad as e:
        sys.stderr.write("error %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
