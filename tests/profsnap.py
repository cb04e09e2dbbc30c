#!/usr/bin/env python3
# An independent reader of the profile snapshot buffer that ProfFillSnapshot
# fills for the host. The engine's profiling tests write the buffer to a file
# and compare what this prints with the JSON their scenario expects.
#
#   python3 tests/profsnap.py [--allow-trailing] <buffer-file>
#   python3 tests/profsnap.py --self-test
#
# The first form prints one JSON object (json.dumps, indent 1, keys in the
# order below) and exits 0, or writes "profsnap: <file>: <why>" to stderr and
# exits 1 when the buffer is short or malformed. Every integer is unsigned and
# little-endian; a 64-bit time is two 32-bit words, the high word first.
#
# The buffer:
#   +0  recordBytes   size of the records (record count x 136)
#   +4  subBytes      size of all sub-records (their count x 136)
#   +8  nameBytes     size of the names
#   +12 startTime     profiling start, seconds
#   +16 endTime       end of the snapshot, seconds
#   +20 the records, then each record's sub-records in record order, then the
#       names as short strings (a length byte and that many bytes, packed with
#       no padding): each record's name, followed by its sub-records' names
#       (kinds 0 and 1: the one at +120; kind 2: the one at +132, but only
#       when the record is not of kind 4). The buffer ends there; bytes past
#       it are refused unless --allow-trailing is given.
#
# Printed:
#   {"recordBytes", "subBytes", "nameBytes", "startTime", "endTime",
#    "records": [record, ...]}
#   record: {"nameAddr" (+0), "name", "times" (+4), "average" (+116, double),
#            "subCount" (+124), "subAddr" (+128), "flags" (+132, 16 bits),
#            "kind" (+134, 16 bits), "subs": [sub, ...]}
#   sub:    {"times" (+0), "average" (+112, double), "nameAddr" (+120),
#            "name", "key" (+124), "kind" (+128, 16 bits),
#            "viNameAddr" (+132), "viName"}
#   times (ProfTimes, 112 bytes): {"kProfVICode", "kProfDCODisp",
#            "kProfDraw", "kProfTrack", "kProfLocal", "kProfVITotal",
#            "kProfSubVI", "kProfTreeTotal", "kMinVITotRun", "kMaxVITotRun"
#            (64 bits each, +0 to +72), "memAvg", "memMin", "memMax" (+80,
#            +84, +88), "handlesAvg", "handlesMin", "handlesMax" (+92, +96,
#            +100), "nRuns" (+104), "reserved" (+108)}
#
# "name" and "viName" are the text read from the names area (bytes as code
# points 0-255), or null where the layout above puts no name in the area; the
# *Addr fields are the raw words as they lay in memory. The 16 bits at a
# sub-record's +130 are padding and not printed.
#
# Refused as malformed: sizes that are not multiples of 136, a subBytes other
# than the records' sub-record counts x 136, sizes running past the buffer, a
# sub-record of a kind other than 0, 1 or 2 (its name's place is unknown), an
# average that is not a finite number (no run time is), a name running past
# the names area and names that do not fill it exactly.

import json
import math
import os
import struct
import subprocess
import sys
import tempfile

HEADER_BYTES = 20
RECORD_BYTES = 136
SUB_BYTES = 136
TIMES_BYTES = 112

TIME_NAMES = ["kProfVICode", "kProfDCODisp", "kProfDraw", "kProfTrack", "kProfLocal",
              "kProfVITotal", "kProfSubVI", "kProfTreeTotal", "kMinVITotRun", "kMaxVITotRun"]
WORD_NAMES = ["memAvg", "memMin", "memMax", "handlesAvg", "handlesMin", "handlesMax",
              "nRuns", "reserved"]

# Ten 64-bit values as (high, low) word pairs, then eight 32-bit words.
TIMES_FMT = "20I8I"
RECORD = struct.Struct("<I" + TIMES_FMT + "dIIHH")
SUB = struct.Struct("<" + TIMES_FMT + "dIIHHI")
HEADER = struct.Struct("<5I")
assert struct.calcsize("<" + TIMES_FMT) == TIMES_BYTES
assert RECORD.size == RECORD_BYTES and SUB.size == SUB_BYTES and HEADER.size == HEADER_BYTES

GLOBAL_VI = 4


class Malformed(Exception):
    pass


def times_of(words):
    t = {}
    for i, name in enumerate(TIME_NAMES):
        t[name] = (words[2 * i] << 32) | words[2 * i + 1]
    for i, name in enumerate(WORD_NAMES):
        t[name] = words[20 + i]
    return t


def finite(value, where):
    if not math.isfinite(value):
        raise Malformed("%s: average is not a finite number (%r)" % (where, value))
    return value


def parse(buf, allow_trailing=False):
    """The snapshot in buf as the dictionary described at the top."""
    if len(buf) < HEADER_BYTES:
        raise Malformed("%d bytes, shorter than the %d-byte header" % (len(buf), HEADER_BYTES))
    rec_bytes, sub_bytes, name_bytes, start, end = HEADER.unpack_from(buf, 0)
    if rec_bytes % RECORD_BYTES:
        raise Malformed("record size %d is not a multiple of %d" % (rec_bytes, RECORD_BYTES))
    if sub_bytes % SUB_BYTES:
        raise Malformed("sub-record size %d is not a multiple of %d" % (sub_bytes, SUB_BYTES))
    total = HEADER_BYTES + rec_bytes + sub_bytes + name_bytes
    if total > len(buf):
        raise Malformed("the sizes need %d bytes, the buffer has %d" % (total, len(buf)))
    if total < len(buf) and not allow_trailing:
        raise Malformed("%d bytes past the names (the sizes end at %d)" % (len(buf) - total, total))

    records = []
    at = HEADER_BYTES
    for i in range(rec_bytes // RECORD_BYTES):
        f = RECORD.unpack_from(buf, at)
        at += RECORD_BYTES
        records.append({"nameAddr": f[0], "name": None, "times": times_of(f[1:29]),
                        "average": finite(f[29], "record %d" % i), "subCount": f[30],
                        "subAddr": f[31], "flags": f[32], "kind": f[33], "subs": []})
    want = sum(r["subCount"] for r in records) * SUB_BYTES
    if want != sub_bytes:
        raise Malformed("the records count %d sub-record bytes, the header says %d" % (want, sub_bytes))

    for i, r in enumerate(records):
        for j in range(r["subCount"]):
            f = SUB.unpack_from(buf, at)
            at += SUB_BYTES
            if f[31] not in (0, 1, 2):
                raise Malformed("record %d sub-record %d: kind %d" % (i, j, f[31]))
            r["subs"].append({"times": times_of(f[0:28]),
                              "average": finite(f[28], "record %d sub-record %d" % (i, j)),
                              "nameAddr": f[29], "name": None, "key": f[30], "kind": f[31],
                              "viNameAddr": f[33], "viName": None})

    names_end = at + name_bytes

    def short_string(where):
        nonlocal at
        if at >= names_end:
            raise Malformed("names end before the name of %s" % where)
        n = buf[at]
        if at + 1 + n > names_end:
            raise Malformed("the name of %s (%d bytes at %d) runs past the names, which end at %d"
                            % (where, n, at, names_end))
        text = bytes(buf[at + 1:at + 1 + n]).decode("latin-1")
        at += 1 + n
        return text

    for i, r in enumerate(records):
        r["name"] = short_string("record %d" % i)
        for j, s in enumerate(r["subs"]):
            where = "record %d sub-record %d" % (i, j)
            if s["kind"] in (0, 1):
                s["name"] = short_string(where)
            elif r["kind"] != GLOBAL_VI:
                s["viName"] = short_string(where)
    if at != names_end:
        raise Malformed("%d bytes left in the names after the last name" % (names_end - at))

    return {"recordBytes": rec_bytes, "subBytes": sub_bytes, "nameBytes": name_bytes,
            "startTime": start, "endTime": end, "records": records}


def dumps(snapshot):
    return json.dumps(snapshot, indent=1, allow_nan=False)


# ---------------------------------------------------------------------------
# Self-test. The writer below places every field at its offset by hand, apart
# from the reader's struct formats, so that a slip in either shows.

def put_times(b, at, t):
    for i, name in enumerate(TIME_NAMES):
        v = t.get(name, 0)
        struct.pack_into("<II", b, at + 8 * i, v >> 32, v & 0xFFFFFFFF)
    for off, name in zip(range(80, 112, 4), WORD_NAMES):
        struct.pack_into("<I", b, at + off, t.get(name, 0))


def full_times(t):
    out = {name: 0 for name in TIME_NAMES + WORD_NAMES}
    out.update(t)
    return out


def build(start, end, records):
    """A buffer of the given records: dictionaries with the printed keys; a
    missing key is 0 (times) or follows from the others (subCount, names)."""
    recs = bytearray(RECORD_BYTES * len(records))
    subs = bytearray()
    names = bytearray()

    def pstr(text):
        raw = text.encode("latin-1")
        assert len(raw) <= 255
        names.append(len(raw))
        names.extend(raw)

    for i, r in enumerate(records):
        at = RECORD_BYTES * i
        rsubs = r.get("subs", [])
        struct.pack_into("<I", recs, at + 0, r.get("nameAddr", 0))
        put_times(recs, at + 4, r.get("times", {}))
        struct.pack_into("<d", recs, at + 116, r.get("average", 0.0))
        struct.pack_into("<I", recs, at + 124, r.get("subCount", len(rsubs)))
        struct.pack_into("<I", recs, at + 128, r.get("subAddr", 0))
        struct.pack_into("<H", recs, at + 132, r.get("flags", 0))
        struct.pack_into("<H", recs, at + 134, r.get("kind", 2))
        pstr(r.get("name", ""))
        for s in rsubs:
            sb = bytearray(SUB_BYTES)
            put_times(sb, 0, s.get("times", {}))
            struct.pack_into("<d", sb, 112, s.get("average", 0.0))
            struct.pack_into("<I", sb, 120, s.get("nameAddr", 0))
            struct.pack_into("<I", sb, 124, s.get("key", 0))
            struct.pack_into("<H", sb, 128, s.get("kind", 0))
            struct.pack_into("<H", sb, 130, s.get("pad", 0))
            struct.pack_into("<I", sb, 132, s.get("viNameAddr", 0))
            subs.extend(sb)
            if s.get("kind", 0) in (0, 1):
                pstr(s.get("name", ""))
            elif r.get("kind", 2) != GLOBAL_VI and s.get("kind", 0) == 2:
                pstr(s.get("viName", ""))
    head = struct.pack("<IIIII", len(recs), len(subs), len(names), start, end)
    return bytes(head + recs + subs + names)


def expect_malformed(buf, words, allow_trailing=False):
    try:
        parse(buf, allow_trailing)
    except Malformed as e:
        for w in words:
            assert w in str(e), (w, str(e))
        return
    raise AssertionError("accepted: %s" % words)


def self_test():
    # No records: the header alone.
    empty = struct.pack("<IIIII", 0, 0, 0, 3000000000, 3000000007)
    assert build(3000000000, 3000000007, []) == empty
    assert parse(empty) == {"recordBytes": 0, "subBytes": 0, "nameBytes": 0,
                            "startTime": 3000000000, "endTime": 3000000007, "records": []}

    # A hand-laid buffer, byte by byte where the word order matters: one
    # standard VI with a subVI, a call by reference and a control access.
    b = bytearray(20 + 136 + 3 * 136)
    struct.pack_into("<IIIII", b, 0, 136, 3 * 136, 0, 11, 22)
    r = 20
    struct.pack_into("<I", b, r, 0x0804A000)
    b[r + 4:r + 12] = bytes([1, 0, 0, 0, 2, 0, 0, 0])        # kProfVICode: high 1, low 2
    b[r + 76:r + 84] = bytes([0, 0, 0, 0, 0xFF, 0, 0, 0])     # kMaxVITotRun: 255
    b[r + 84:r + 88] = bytes([0x10, 0x20, 0, 0])              # memAvg 0x2010
    b[r + 108:r + 112] = bytes([5, 0, 0, 0])                  # nRuns
    struct.pack_into("<d", b, r + 116, 1.25)
    struct.pack_into("<IIHH", b, r + 124, 3, 0x0804B000, 1, 2)
    s = r + 136
    for k, (key, kind) in enumerate([(0, 0), (0x77, 1), (9, 2)]):
        at = s + 136 * k
        b[at + 48:at + 56] = bytes([0, 0, 0, 0, 3 + k, 0, 0, 0])  # kProfSubVI
        struct.pack_into("<d", b, at + 112, 0.5 * k)
        struct.pack_into("<IIHHI", b, at + 120, 0 if kind == 2 else 0x100 + k, key, kind, 0xBEEF,
                         0x200 if kind == 2 else 0)
    names = b"\x01T" + b"\x01S" + b"\x0eCall By Ref.#1" + b"\x01G"
    struct.pack_into("<I", b, 8, len(names))
    b += names
    got = parse(bytes(b))
    rec = got["records"][0]
    assert (got["startTime"], got["endTime"], got["nameBytes"]) == (11, 22, len(names))
    assert rec["name"] == "T" and rec["nameAddr"] == 0x0804A000
    assert rec["times"]["kProfVICode"] == (1 << 32) | 2 and rec["times"]["kMaxVITotRun"] == 255
    assert rec["times"]["memAvg"] == 0x2010 and rec["times"]["nRuns"] == 5
    assert (rec["average"], rec["subCount"], rec["subAddr"], rec["flags"], rec["kind"]) == \
        (1.25, 3, 0x0804B000, 1, 2)
    assert [(x["name"], x["viName"], x["key"], x["kind"], x["times"]["kProfSubVI"], x["average"])
            for x in rec["subs"]] == [("S", None, 0, 0, 3, 0.0),
                                      ("Call By Ref.#1", None, 0x77, 1, 4, 0.5),
                                      (None, "G", 9, 2, 5, 1.0)]
    assert [(x["nameAddr"], x["viNameAddr"]) for x in rec["subs"]] == [(0x100, 0), (0x101, 0), (0, 0x200)]
    assert "pad" not in rec["subs"][0]
    # The writer lays the same buffer.
    assert build(11, 22, [{"nameAddr": 0x0804A000, "name": "T", "average": 1.25, "subAddr": 0x0804B000,
                           "flags": 1, "times": {"kProfVICode": (1 << 32) | 2, "kMaxVITotRun": 255,
                                                 "memAvg": 0x2010, "nRuns": 5},
                           "subs": [{"name": "S", "nameAddr": 0x100, "times": {"kProfSubVI": 3},
                                     "pad": 0xBEEF},
                                    {"name": "Call By Ref.#1", "nameAddr": 0x101, "key": 0x77, "kind": 1,
                                     "times": {"kProfSubVI": 4}, "average": 0.5, "pad": 0xBEEF},
                                    {"viName": "G", "viNameAddr": 0x200, "key": 9, "kind": 2,
                                     "times": {"kProfSubVI": 5}, "average": 1.0, "pad": 0xBEEF}]}]) == bytes(b)

    # A global VI's control sub-records carry no names; a record without
    # sub-records between two with; maximal values everywhere.
    top = (1 << 64) - 1
    big = {name: top - i for i, name in enumerate(TIME_NAMES)}
    big.update({name: 0xFFFFFFFF - i for i, name in enumerate(WORD_NAMES)})
    long_name = "".join(chr(c) for c in range(1, 256))
    records = [
        {"name": "Globals", "kind": 4, "flags": 0xFFFF, "times": big, "average": 1.7976931348623157e308,
         "subs": [{"kind": 2, "key": k, "times": big, "average": 2.0 ** -1074} for k in range(3)]},
        {"name": "", "kind": 2},
        {"name": long_name, "kind": 7, "nameAddr": 0xFFFFFFFF, "subAddr": 0xFFFFFFFF,
         "subs": [{"kind": 0, "name": long_name, "key": 0xFFFFFFFF, "nameAddr": 0xFFFFFFFF},
                  {"kind": 2, "viName": "", "viNameAddr": 0xFFFFFFFF}]},
    ]
    got = parse(build(0xFFFFFFFF, 0xFFFFFFFF, records))
    assert got["startTime"] == got["endTime"] == 0xFFFFFFFF
    g, e, u = got["records"]
    assert g["name"] == "Globals" and g["flags"] == 0xFFFF and g["kind"] == 4
    assert g["times"] == full_times(big) and g["average"] == 1.7976931348623157e308
    assert [(x["name"], x["viName"], x["key"], x["times"] == full_times(big), x["average"])
            for x in g["subs"]] == [(None, None, k, True, 2.0 ** -1074) for k in range(3)]
    assert e["name"] == "" and e["subs"] == [] and e["subCount"] == 0 and e["times"] == full_times({})
    assert u["name"] == long_name and u["kind"] == 7 and u["nameAddr"] == u["subAddr"] == 0xFFFFFFFF
    assert [(x["name"], x["viName"]) for x in u["subs"]] == [(long_name, None), (None, "")]
    assert got["nameBytes"] == (1 + 7) + 1 + (1 + 255) + (1 + 255) + 1
    json.loads(dumps(got))

    # Many records and sub-records read back in order.
    many = [{"name": "VI%d" % i, "times": {"nRuns": i, "kProfVITotal": i << 33},
             "subs": [{"kind": j % 2, "name": "s%d.%d" % (i, j), "key": j} for j in range(10)]}
            for i in range(500)]
    got = parse(build(1, 2, many))
    assert [r["name"] for r in got["records"]] == ["VI%d" % i for i in range(500)]
    assert all(r["times"]["kProfVITotal"] == i << 33 and r["times"]["nRuns"] == i
               and [s["name"] for s in r["subs"]] == ["s%d.%d" % (i, j) for j in range(10)]
               for i, r in enumerate(got["records"]))

    # Refusals.
    good = build(5, 6, [{"name": "A", "subs": [{"name": "B"}]}, {"name": "C"}])
    parse(good)

    def patched(buf, at, fmt, *v):
        out = bytearray(buf)
        struct.pack_into(fmt, out, at, *v)
        return bytes(out)

    names_at = 20 + 2 * 136 + 136
    expect_malformed(b"", ["0 bytes", "header"])
    expect_malformed(good[:19], ["19 bytes", "header"])
    expect_malformed(good[:-1], ["the sizes need", "buffer has"])
    expect_malformed(good[:20 + 136], ["the sizes need"])
    expect_malformed(patched(good, 0, "<I", 137), ["record size 137"])
    expect_malformed(patched(good, 4, "<I", 135), ["sub-record size 135"])
    expect_malformed(patched(patched(good, 4, "<I", 0), 8, "<I", 6 + 136), ["sub-record bytes", "header says 0"])
    expect_malformed(patched(good, 20 + 124, "<I", 2), ["count 272 sub-record bytes", "header says 136"])
    expect_malformed(patched(good, 20 + 124, "<I", 0xFFFFFFFF), ["sub-record bytes"])
    expect_malformed(patched(good, 0, "<I", 0xFFFFFFFF // 136 * 136), ["the sizes need"])
    expect_malformed(good + b"\0", ["1 bytes past"])
    assert parse(good + b"\0\0", allow_trailing=True) == parse(good)
    expect_malformed(patched(good, 20 + 2 * 136 + 128, "<H", 3), ["sub-record 0: kind 3"])
    expect_malformed(patched(good, 20 + 116, "<d", float("nan")), ["record 0", "finite"])
    expect_malformed(patched(good, 20 + 2 * 136 + 112, "<d", float("inf")), ["sub-record 0", "finite"])
    expect_malformed(patched(good, names_at, "<B", 2), ["record 0 sub-record 0", "runs past"])  # A takes B's length byte
    expect_malformed(patched(good, names_at + 4, "<B", 9), ["record 1", "runs past"])
    expect_malformed(patched(good, 8, "<I", 4)[:-2], ["names end before the name of record 1"])
    expect_malformed(patched(good, 8, "<I", 7) + b"\0", ["1 bytes left"])
    # A global VI's control sub-record takes no name: one more is left over.
    glob = build(0, 0, [{"name": "G", "kind": 4, "subs": [{"kind": 2}]}])
    expect_malformed(patched(glob, 8, "<I", 3) + b"\0", ["1 bytes left"])

    # The command line: JSON and 0, or a message and 1.
    with tempfile.TemporaryDirectory() as tmp:
        ok, bad = os.path.join(tmp, "ok.bin"), os.path.join(tmp, "bad.bin")
        with open(ok, "wb") as f:
            f.write(good)
        with open(bad, "wb") as f:
            f.write(good[:10])
        me = os.path.abspath(__file__)
        p = subprocess.run([sys.executable, me, ok], capture_output=True, text=True)
        assert p.returncode == 0 and json.loads(p.stdout) == parse(good), p
        p = subprocess.run([sys.executable, me, bad], capture_output=True, text=True)
        assert p.returncode == 1 and p.stdout == "" and "shorter than the 20-byte header" in p.stderr, p
        p = subprocess.run([sys.executable, me, os.path.join(tmp, "none.bin")], capture_output=True, text=True)
        assert p.returncode == 1 and "none.bin" in p.stderr, p
    print("profsnap self-test passed")


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        self_test()
        return 0
    allow = "--allow-trailing" in args
    files = [a for a in args if a != "--allow-trailing"]
    if len(files) != 1 or files[0].startswith("--"):
        sys.stderr.write("usage: profsnap.py [--allow-trailing] <buffer-file> | --self-test\n")
        return 2
    try:
        with open(files[0], "rb") as f:
            buf = f.read()
        print(dumps(parse(buf, allow)))
    except (OSError, Malformed) as e:
        sys.stderr.write("profsnap: %s: %s\n" % (files[0], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
