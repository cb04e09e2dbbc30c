#!/usr/bin/env python3
# Self-check of the fixture tools rsrcfmt.py and mqimage.py: resource-file
# descriptions round-trip through write and read, the reader refuses
# corrupted files, and the code images are what their manifest says.
#
#   python3 tests/fixtures_selftest.py

import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RSRC = os.path.join(HERE, "rsrcfmt.py")
MQ = os.path.join(HERE, "mqimage.py")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run([sys.executable] + list(args), capture_output=True,
                          text=True)


def write(tmp, name, desc):
    sp, out = os.path.join(tmp, name + ".json"), os.path.join(tmp, name)
    with open(sp, "w") as f:
        json.dump(desc, f)
    r = run(RSRC, "write", sp, out)
    check(r.returncode == 0, "write %s: %s" % (name, r.stderr))
    with open(out, "rb") as f:
        return out, f.read()


def read(path, *extra):
    r = run(RSRC, "read", path, *extra)
    return r.returncode, (json.loads(r.stdout) if r.returncode == 0 else None), r.stderr


def res(t, i, name, attrs, data):
    return {"type": t, "id": i, "name": name, "attrs": attrs, "data_hex": data}


DESCS = {
    "v3": {"version": 3, "type": "QVIN", "creator": "QUEN", "map_attrs": 0x20,
           "embed_prefix": 0, "resources": [
               res("STR#", 300, "three", 0, "0001" + "03616263"),
               res("STR#", -5, None, 8, "ff"),
               res("STR#", 100, "", 2, ""),
               res("BDPW", 7, "\xe9t\xe9", 0, "00" * 4096 + "0102"),
               res("ABC ", 0, None, 0, "deadbeef")]},
    "v2": {"version": 2, "type": "LVRS", "creator": "QUEN", "map_attrs": 0,
           "embed_prefix": 0, "resources": [res("vers", 4, None, 0, "01")]},
    "embedded": {"version": 3, "type": "QVAR", "creator": "QUEN",
                 "map_attrs": 0, "embed_prefix": 1000,
                 "resources": [res("LIBN", 1, "lib", 0, "0a0b0c")]},
    "empty": {"version": 3, "type": "QVRS", "creator": "QUEN", "map_attrs": 0,
              "embed_prefix": 0, "resources": []},
    "shared": {"version": 3, "type": "QVRS", "creator": "QUEN", "map_attrs": 0,
               "embed_prefix": 0, "resources": [
                   res("DATA", 1, None, 0, "0102030405"),
                   dict(res("DATA", 2, "two", 0, "0102030405"), share=0),
                   res("DATA", 3, None, 0, "aabb"),
                   dict(res("TEXT", 9, None, 0, "0102030405"), share=0)]},
}


def expected(desc):
    plain = [{k: v for k, v in r.items() if k != "share"}
             for r in desc["resources"]]
    exp = dict(desc, resources=sorted(
        plain, key=lambda r: (r["type"].encode("latin-1"), r["id"])))
    return exp


def test_round_trip(tmp):
    for name, desc in DESCS.items():
        path, data = write(tmp, name, desc)
        rc, got, err = read(path)
        check(rc == 0 and got == expected(desc), "round trip %s: %s %s"
              % (name, got, err))
    # The layout of a written file: header, data from 32, then the map.
    _, got, _ = read(os.path.join(tmp, "v3"), "--raw")
    lay = got["layout"]
    check(lay["data_offset"] == 32 and lay["map_offset"] == 32 + lay["data_size"]
          and lay["map_offset"] + lay["map_size"] == lay["file_size"]
          and lay["header_copy_equal"] and lay["type_list_offset"] == 52
          and lay["type_order"] == ["STR#", "BDPW", "ABC "]
          and all(b["data_offset"] % 4 == 0 for b in lay["blocks"]),
          "layout of v3: %s" % lay)
    # Shared references keep one block; an overlap is written as asked and
    # then refused by the reader.
    _, got, _ = read(os.path.join(tmp, "shared"), "--raw")
    offs = {(b["type"], b["id"]): b["data_offset"] for b in got["layout"]["blocks"]}
    check(offs[("DATA", 1)] == offs[("DATA", 2)] == offs[("TEXT", 9)] == 0
          and offs[("DATA", 3)] == 12 and got["layout"]["data_size"] == 20,
          "layout of shared: %s" % got["layout"])
    desc = dict(DESCS["shared"])
    desc["resources"] = desc["resources"][:3] + [
        {"type": "TEXT", "id": 9, "name": None, "attrs": 0, "overlap": [0, 4]}]
    path, _ = write(tmp, "overlap", desc)
    rc, _, err = read(path)
    check(rc == 1 and "overlap" in err, "overlapping blocks refused: %s" % err)
    with open(os.path.join(tmp, "v2"), "rb") as f:
        head = f.read(8)
    check(head == b"RSRC\0\0\0\x02", "version-2 header %r" % head)
    with open(os.path.join(tmp, "empty"), "rb") as f:
        check(f.read() == b"RSRC\r\n\0\x03QVRSQUEN" + struct.pack(">IIII", 32, 0, 32, 0),
              "empty file is the 32-byte empty header")


def corruptions(v3):
    """(what, bytes) of files that the reader must refuse."""
    hdr = struct.unpack_from(">IIII", v3, 16)
    mo, ms, do, ds = hdr
    tl = mo + 52

    def put(fmt, off, val, buf=v3):
        b = bytearray(buf)
        struct.pack_into(fmt, b, off, val)
        return bytes(b)

    def both(fmt, off, val):   # change a header word and its map copy alike
        return put(fmt, mo + off, val, put(fmt, off, val))

    first_ref = tl + struct.unpack_from(">I", v3, tl + 12)[0]
    return [
        ("bad signature", put("4s", 0, b"RSRX")),
        ("version 3 without the line-end word", both("2s", 4, b"\n\r")),
        ("version 1", both(">H", 6, 1)),
        ("creator of the map copy differs", put("4s", mo + 12, b"QUEM")),
        ("version of the map copy differs", put(">H", mo + 6, 2)),
        ("map runs past the file", both(">I", 20, ms + 1)),
        ("data section runs past the file", both(">I", 28, len(v3))),
        ("data section overlaps the map", both(">I", 28, ds + 4)),
        ("map too small for its head", both(">I", 20, 40)),
        ("type-list offset past the map", put(">I", mo + 44, ms)),
        ("name-list offset past the map", put(">I", mo + 48, ms + 1)),
        ("type count past the map", put(">I", tl, 1000)),
        ("reference count past the map", put(">I", tl + 8, 1000)),
        ("reference list offset past the map", put(">I", tl + 12, ms)),
        ("ids not sorted", put(">i", first_ref + 20, -100)),
        ("name offset past the name list", put(">i", first_ref + 4, ms)),
        ("negative name offset", put(">i", first_ref + 4, -2)),
        ("name runs past the map",
         put(">i", first_ref + 4, ms - 1 - struct.unpack_from(">I", v3, mo + 48)[0])),
        ("data offset past the data section", put(">I", first_ref + 12, ds)),
        ("data block runs past the data section",
         put(">I", do + struct.unpack_from(">I", v3, first_ref + 12)[0], ds)),
        ("a data block starts inside another",
         put(">I", first_ref + 32, struct.unpack_from(">I", v3, first_ref + 12)[0] + 4)),
        ("duplicate type", put("4s", tl + 16, b"STR#")),
        ("truncated", v3[:-1]),
        ("shorter than a header", v3[:20]),
    ]


def test_refusals(tmp):
    with open(os.path.join(tmp, "v3"), "rb") as f:
        v3 = f.read()
    with open(os.path.join(tmp, "embedded"), "rb") as f:
        emb = f.read()
    map_size = struct.unpack_from(">I", emb, 1000 + 20)[0]
    into_trailer = bytearray(emb)
    for off in (1000 + 20, 1000 + struct.unpack_from(">I", emb, 1016)[0] + 20):
        struct.pack_into(">I", into_trailer, off, map_size + 4)
    # A valid header at 0 (the embedded one, copied) over a bad map is
    # refused, not retried through the file's good trailer.
    header_at_0 = emb[1000:1032] + emb[32:]
    cases = corruptions(v3) + [
        ("trailer points past the file", emb[:-4] + struct.pack("<I", len(emb))),
        ("trailer points at a non-header", emb[:-4] + struct.pack("<I", 999)),
        ("embedded map runs into the trailer", bytes(into_trailer)),
        ("valid header at 0 over a bad map", header_at_0)]
    for i, (what, data) in enumerate(cases):
        path = os.path.join(tmp, "bad%d" % i)
        with open(path, "wb") as f:
            f.write(data)
        rc, _, err = read(path)
        check(rc == 1 and err.count("\n") == 1, "refuse %s: rc %d %r"
              % (what, rc, err))


def mq_check(img):
    """What a bounds-checking loader answers for an image: 24, 76, 86, "ok",
    or "ok_reported" when it skips entries that lie wholly past the
    block."""
    last, pages, count, paras, extra = struct.unpack_from("<Hhhhh", img, 2)
    table = struct.unpack_from("<h", img, 24)[0]
    total = pages * 512 if last == 0 else (pages - 1) * 512 + last
    if total > len(img) or paras * 16 > total:
        return 24
    if count > 0 and (table < 0 or table + 4 * count > total):
        return 24
    size = total - paras * 16 + extra * 4096
    skipped = False
    for i in range(max(count, 0)):
        e = struct.unpack_from("<I", img, table + 4 * i)[0]
        if e & 0x7fffffff >= size:
            skipped = True
        elif (e & 0x7fffffff) + (4 if e >> 31 else 2) > size:
            return 24
    version = struct.unpack_from(">I", img, paras * 16 + 12)[0]
    return (76 if version < 2 else 86 if version > 4
            else "ok_reported" if skipped else "ok")


def test_mq(tmp):
    out = os.path.join(tmp, "mq")
    r = run(MQ, out)
    check(r.returncode == 0, "mqimage: %s" % r.stderr)
    with open(os.path.join(out, "manifest.json")) as f:
        manifest = json.load(f)
    names = {m["file"] for m in manifest}
    check({"ok_e9.mq", "ok_direct.mq", "ok_sized.mq"} <= names, "manifest files")
    for m in manifest:
        with open(os.path.join(out, m["file"]), "rb") as f:
            img = f.read()
        check(img[:2] == b"MQ" and mq_check(img) == m["expect"],
              "%s: expect %s, looks %s" % (m["file"], m["expect"], mq_check(img)))
    with open(os.path.join(out, "ok_e9.mq"), "rb") as f:
        img = f.read()
    last, pages, count, paras, extra = struct.unpack_from("<Hhhhh", img, 2)
    entry, table = struct.unpack_from("<Ih", img, 20)
    block = img[paras * 16:]
    check(len(img) == (pages - 1) * 512 + last and extra == 1 and entry == 0,
          "ok_e9 header")
    check(struct.unpack_from(">I", block, 12)[0] == 3, "ok_e9 version word")
    check(block[0] == 0xE9 and 5 + struct.unpack_from("<i", block, 1)[0] == 0x40,
          "ok_e9 jumps to block offset 0x40")
    fix = [struct.unpack_from("<I", img, table + 4 * i)[0] for i in range(count)]
    words = sorted(struct.unpack_from("<I", block, e & 0x7fffffff)[0]
                   for e in fix if e >> 31)
    halves = [struct.unpack_from("<H", block, e)[0] for e in fix if not e >> 31]
    # The code's absolute operands name D (40), W32, W16 and the extra page
    # (twice); W32 and W16 both hold the entry label.
    check(words == [0x40, 0x80, 0x84, 0x88, len(block), len(block)]
          and halves == [0x40] and struct.unpack_from("<I", block, 0x80)[0] == 40,
          "ok_e9 fix-ups: %s %s" % ([hex(w) for w in words], halves))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        test_round_trip(tmp)
        test_refusals(tmp)
        test_mq(tmp)
    print("fixtures_selftest: %s" % ("FAILED (%d)" % len(failures)
                                     if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
