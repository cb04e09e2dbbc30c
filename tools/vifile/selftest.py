"""The tool's check of itself: the formats' own vectors byte for byte, every
file read back by its own model reader and, in another process, by the
resource manager developers' tests/rsrcfmt.py; the independent flat
encoder's (tests/flatdata.py) cases read and written again; a gcc -m32
chunk whose reading must agree with readelf -r and objdump -d; 300 seeded
random resource sets; and every switch of every command.

  python3 tools/vifile selftest [--keep DIR] [--quick]"""
import concurrent.futures
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from . import archive, codeblock, dtlg, flat, link, prefs, qvapp, rsrc, rsrcmodel, td
from . import path as pathform
from .common import VifileError, fourcc, load_json, sha256

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RSRCFMT = os.path.join(REPO, "tests", "rsrcfmt.py")
FLATDATA = os.path.join(REPO, "tests", "flatdata.py")
EXAMPLES = os.path.join(HERE, "examples")
GCC_FLAGS = list(codeblock.GCC_FLAGS)


class Check:
    def __init__(self):
        self.failures = []
        self.notes = []
        self.count = 0

    def ok(self, cond, what):
        self.count += 1
        if not cond:
            self.failures.append(what)
        return cond

    def eq(self, got, want, what):
        return self.ok(got == want, f"{what}: got {_show(got)}, want {_show(want)}")


def _show(v):
    if isinstance(v, (bytes, bytearray)):
        return v.hex(" ") if len(v) <= 48 else f"{len(v)} bytes {sha256(v)[:16]}"
    return repr(v)


# --- rsrcfmt.py in other processes ---------------------------------------------

def rsrcfmt(paths):
    """{path: (exit status, parsed JSON or None, message)} for tests/rsrcfmt.py read."""
    def one(p):
        r = subprocess.run([sys.executable, RSRCFMT, "read", p], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=120)
        try:
            j = json.loads(r.stdout) if r.returncode == 0 else None
        except ValueError:
            j = None
        return p, (r.returncode, j, r.stderr.strip())
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as ex:
        return dict(ex.map(one, paths))


def _described(rd):
    out = set()
    for r in rd.resources:
        out.add((r.type.decode("latin-1"), r.id, None if r.name is None else r.name.decode("latin-1"), r.attrs,
                 r.data.hex()))
    return out


def _read_by(j):
    return {(r["type"], r["id"], r["name"], r["attrs"], r["data_hex"]) for r in j["resources"]}


def _model_set(o):
    return {(t.decode("latin-1"), i, None if n is None else n.decode("latin-1"), a, d.hex() if d is not None else None)
            for t, i, n, a, c, d in o.refs}


class Files:
    """Resource files written for the checks, read by rsrcfmt.py at the end."""

    def __init__(self, root):
        self.root = root
        self.items = []     # (path, want set or None, fully valid model, label)

    def add(self, label, content, want=None, malformed=False):
        p = os.path.join(self.root, re.sub(r"[^A-Za-z0-9_.+-]", "_", label) + ".rsrc")
        with open(p, "wb") as f:
            f.write(content)
        self.items.append((p, content, want, label, malformed))
        return p


def check_rsrcfmt(ck, files):
    """Described files must read as described; a malformed one must be
    refused when the format refuses it, and where rsrcfmt.py reads one it
    must agree wherever the format is clear. rsrcfmt.py refusing a malformed
    file that the format's reading rules would open is its stricter check,
    listed by kind."""
    res = rsrcfmt([it[0] for it in files.items])
    agreed = refused_broken = 0
    stricter = {}
    for p, content, want, label, malformed in files.items:
        rc, j, msg = res[p]
        ro = rsrcmodel.open_file(content, True)
        fully = ro.codes == [0] and all(r[4] == [0] for r in ro.refs)
        if 0 not in ro.codes:
            if ck.ok(rc != 0, f"rsrcfmt.py reads {label}, which the format refuses"):
                refused_broken += 1
        elif rc != 0:
            if malformed:
                if fully:
                    kind = re.sub(r"'[^']*'|-?\d+", "#", msg.split(": ", 2)[-1])
                    stricter.setdefault(kind, []).append(label)
                else:
                    refused_broken += 1
            else:
                ck.ok(False, f"rsrcfmt.py refuses {label}, which the format allows: {msg}")
        elif fully:
            ck.eq(_read_by(j), _model_set(ro), f"rsrcfmt.py's reading of {label}")
            if want is not None:
                ck.eq(_read_by(j), want, f"rsrcfmt.py's reading of {label} against its description")
            agreed += 1
        else:
            clear = {(t.decode("latin-1"), i, None if n is None else n.decode("latin-1"), a, d.hex())
                     for t, i, n, a, c, d in ro.refs if c == [0]}
            ck.ok(clear <= _read_by(j), f"rsrcfmt.py's reading of {label} differs where the format is clear")
    ck.notes.append(f"rsrcfmt.py read {agreed} files as described and refused {refused_broken} broken ones")
    for kind, labels in sorted(stricter.items()):
        ck.notes.append(f"rsrcfmt.py refuses {len(labels)} malformed files the format's reading would open "
                        f"({kind}), e.g. {labels[0]}")


# --- vectors ------------------------------------------------------------------------

def vectors(ck):
    T = td.from_json
    V = [
        (flat.flatten(T("I32"), 1), "00000001", "I32 1"),
        (flat.flatten(T("DBL"), 1.0), "3FF0000000000000", "DBL 1.0"),
        (flat.flatten(T("String"), "abc"), "00000003616263", "'abc'"),
        (flat.flatten(T("String"), None), "00000000", "a null string"),
        (flat.flatten(T({"code": "Array", "dims": [-1, -1], "elem": "U8"}), {"dims": [2, 3], "hex": "010203040506"}),
         "0000000200000003010203040506", "a 2 x 3 U8 array"),
        (flat.flatten(T({"code": "Array", "dims": [-1, -1], "elem": "U8"}), None), "0000000000000000",
         "a null 2-D array"),
        (flat.flatten(T({"code": "Cluster", "elems": ["I16", "U8"]}), [1, 2]), "000102", "{I16 1, U8 2}"),
        (flat.flatten(T("Boolean"), True, 1), "8000", "a flag-1 Boolean"),
        (flat.flatten(T({"code": "Array", "elem": "Boolean"}), {"dims": [20], "elems": [True] * 20}, 1),
         "00000014FFFFF000", "20 flag-1 Booleans"),
        (flat.flatten(T("EXT"), 1.0), "3FFF" + "00" * 14, "EXT 1.0"),
        (pathform.flatten(None), "5054483000000000" + "00000000", "the null path"),
        (pathform.flatten({"type": 0, "names": []}), "50544830000000040000" + "0000", "the empty path"),
        (td.serialize(T({"code": "Boolean", "label": "status"})), "0C00214006737461747573" + "00",
         "\"status\" as a 12-byte Boolean TD"),
        (td.serialize(T({"code": "I32", "label": "x"})), "060003400178", "the code-word example, native"),
        (td.serialize(T({"code": "I32", "label": "x"}), True), "000640030178", "the code-word example, standard"),
        (flat.flatten_variant(None), "0000000C0004000000000000", "the empty variant"),
        (archive.compress(b"A\0B\0\0\0\0\0\0C"), "0000000A0502414243", "the \"CPRF\" example"),
        (fourcc("PTAB"), "50544142", "\"PTAB\""),
        (struct.pack("<I", 0x42415450), "50544142", "\"PTAB\" as the little-endian word 0x42415450"),
        (rsrc.vers_data(0x06108004)[:4], "06108004", "'vers' 06 10 80 04"),
    ]
    for got, want, what in V:
        ck.eq(got, bytes.fromhex(want), what)
    ck.eq(archive.expand(bytes.fromhex("0000000A0502414243")), b"A\0B\0\0\0\0\0\0C", "the \"CPRF\" example expands")
    ck.eq(flat.flatten_variant({"td": "I32", "value": 1, "attrs": [["A", None]]}),
          bytes.fromhex("00000021 00040003 00000001 00000001 0000000141 0000000C0004000000000000"),
          "an I32 variant with attribute A")
    ck.eq(pathform.flatten({"old": True, "names": ["ab", "c"]}), bytes.fromhex("0000000a 00000002 02616200 0163"),
          "the older path form pads odd names")
    # A type map past 65534 bytes, strings of older TDs, a union that no
    # reader could read back.
    big = T({"code": "Cluster", "elems": ["I32"] * 20000})
    m = td.serialize(big, True, typemap=True)
    ck.eq((m[:2], len(m)), (b"\xff\xff", 80006), "a type map of 80006 bytes has the size word 0xFFFF")
    try:
        td.serialize(big, True)
        ck.ok(False, "a TD past 65534 bytes that is no type map is refused")
    except VifileError:
        ck.count += 1
    ck.eq(td.serialize(T("String"), False, 0x04502004), bytes.fromhex("04003000"),
          "a String TD of a version below 0x04502005 has no length word")
    ck.eq(td.serialize(T("String"), True), bytes.fromhex("00080030FFFFFFFF"), "a String TD in standard form")
    try:
        flat.flatten(T({"code": "Union", "elems": ["I16", "DBL"]}), {"select": 1, "value": 1.0})
        ck.ok(False, "a union whose element's form does not begin with its selector is refused")
    except VifileError:
        ck.count += 1
    ck.eq(flat.flatten(T({"code": "String", "bounded": 5}), "ab"), bytes.fromhex("00000005 6162000000"),
          "a bounded string holds its capacity")
    # The empty file and ids sorted as signed numbers.
    empty = rsrc.build(rsrc.RsrcDesc(b"TYPE", b"CRTR")).content
    ck.eq(empty, b"RSRC\r\n\0\x03TYPECRTR" + struct.pack(">IIII", 32, 0, 32, 0), "the 32-byte empty file")
    rd = rsrc.RsrcDesc(b"TYPE", b"CRTR")
    for i in (300, 100, 200):
        rd.add(b"NUMS", i, bytes([i & 0xFF]))
    b = rsrc.build(rd)
    ids = [struct.unpack_from(">i", b.content, b.ref_at[k])[0] for k in sorted(b.ref_at, key=lambda k: b.ref_at[k])]
    ck.eq(ids, [100, 200, 300], "ids 300, 100, 200 in the reference list")
    ck.eq(b.content[32:36], b"\0\0\0\x01", "the first block at offset 32")
    ck.eq(struct.unpack_from(">I", b.content, b.map_off + 44)[0], 52, "the type list at 52")
    # Directory entry lengths.
    lens = [len(archive.adir_entry({"name": b"x" * n, "id": 1, "type": b"QVIN", "version_bytes": bytes(4), "flags": 0,
                                    "reserved": bytes(8), "modified": 0, "created": 0})) for n in (3, 4, 7, 8)]
    ck.eq(lens, [36, 40, 40, 44], "directory entries of names of 3, 4, 7 and 8 characters")
    archive_forms(ck)
    # A 0-page base record.
    blk = codeblock.Block()
    blk.code += b"\xC3"
    blk.base_mode = "empty"
    content, info = codeblock.layout(blk)
    ck.eq(content[info["table"]:], bytes.fromhex("01000000FFFFFFFF0000000000000000") + bytes(8),
          "a 0-page base record in 16 bytes, then the end")
    return rd


def rsrc_choices(ck, tmp):
    """Where the reading rules leave a choice the manifests list it: a word
    converted twice or a name over converted words may be refused (6), and
    a count word of 0xFFFFFFFF read as an empty list (0); a description is
    offered only the switches it can take."""
    d = {"type": "TEST", "creator": "QUEN", "resources": [
        {"type": "AAAA", "id": 1, "name": "one", "hex": "01020304"}, {"type": "AAAA", "id": 2, "hex": "05"},
        {"type": "BBBB", "id": 3, "name": "three", "hex": "06"}]}
    rd = rsrc.parse(d, tmp)
    b = rsrc.build(rd)
    first_list = struct.unpack_from(">I", b.content, b.type_at[0] + 8)[0]
    cases = [(f"type.1.reflist_offset={first_list}", "lists that overlap", [0, 6]),
             (f"type.1.reflist_offset={first_list + 20}", "a list over another's second reference", [0, 6]),
             ("map.namelist_offset=32", "names over the map's head", [0, 6]),
             ("types.count=0xFFFFFFFF", "a type count word of 0xFFFFFFFF", [0, 6, 13]),
             ("type.0.refcount=0xFFFFFFFF", "a reference count word of 0xFFFFFFFF", [0, 6, 13])]
    for sw, what, want in cases:
        o = rsrcmodel.open_file(rsrc.apply_switch(rd, sw).content, True)
        ck.ok(set(want) <= set(o.codes), f"{what} ({sw}): the open may answer {want}, got {o.codes}")
    o = rsrcmodel.open_file(rsrc.apply_switch(rd, "types.count=0xFFFFFFFF").content, True)
    ck.eq(o.refs, [], "a type count word of 0xFFFFFFFF read as no types")
    o = rsrcmodel.open_file(rsrc.apply_switch(rd, "type.0.refcount=0xFFFFFFFF").content, True)
    ck.eq([r[1] for r in o.refs], [3], "a reference count word of 0xFFFFFFFF read as no references")
    from .cli import listed_switches
    one = {"type": "TEST", "creator": "QUEN", "resources": [{"type": "STR ", "id": 1, "text": "x"}]}
    names = [n.split(" ")[0] for n in listed_switches(rsrc, one, tmp)]
    ck.eq([n for n in ("overlap", "type_twice", "unsorted_ids", "name_past_map") if n in names], [],
          "a one-resource file without a name is offered no switch it cannot take")
    ck.ok("header_copy" in names and "reflist_past_map" in names, "the switches a one-resource file can take")


# --- resource files -------------------------------------------------------------

def _desc_files(ck, files, tmp):
    base = [{"type": "AAAA", "id": 1, "name": "one", "hex": "0102030405060708"},
            {"type": "BB B", "id": -2, "hex": "ff"},
            {"type": "AAAA", "id": 0, "name": "zero", "attrs": 8, "text": "hello"},
            {"type": "\u00e9\u00e8\u00ff\u0001", "id": 0x7FFFFFFF, "name": "", "attrs": 0xFFFFFFFF, "hex": ""}]
    forms = {
        "canonical": {},
        "version2": {"version": 2},
        "embedded": {"embed": {"prefix": {"size": 100, "fill": 238}}},
        "appb": {"embed": {"prefix": {"size": 64, "seed": 5}, "appb": {"flags": 1}}},
        "block_order": {"layout": {"block_order": [3, 2, 0, 1]}},
        "gaps": {"layout": {"data_gap": 8, "map_gap": 6}},
        "gap_before": {"resources": [dict(base[0], gap_before=5)] + base[1:]},
        "map_first": {"layout": {"map_first": True}},
        "names_first": {"layout": {"names_first": True}},
        "typelist_gap": {"layout": {"typelist_gap": 12}},
        "attr_words": {"layout": {"map_reserved": 5, "map_refnum": 7, "map_attrs": 0xA0},
                       "resources": [dict(r, slot=0xDEADBEEF) for r in base]},
        "shared_block": {"resources": base + [{"type": "AAAA", "id": 5, "name": "again", "share": 0}]},
        "sized": {"layout": {"size": 4099}},
    }
    built = {}
    for label, extra in forms.items():
        d = {"type": "TEST", "creator": "QUEN", "resources": base}
        d.update(extra)
        rd = rsrc.parse(d, tmp)
        b = rsrc.build(rd)
        built[label] = (rd, b)
        o = rsrcmodel.open_file(b.content, True)
        ck.eq(o.codes, [0], f"{label}: opens")
        ck.eq(_model_set(o), _described(rd), f"{label}: reads back as described")
        if label in ("embedded", "appb"):
            ck.eq(rsrcmodel.open_file(b.content, False).codes, [13], f"{label}: a read-write open refuses it")
        if label == "sized":
            ck.eq(len(b.content), 4099, "sized: the file has the given size")
        if label == "appb":
            ck.eq(b.content[-16:-12] + b.content[-12:-8], b"APPB\x04\0\0\0", "appb: the trailer")
            ck.eq(struct.unpack("<I", b.content[-4:])[0], 64, "appb: the header offset ends the trailer")
        files.add("rsrc-" + label, b.content, _described(rd))
    ck.eq(rsrc.build(rsrc.parse({"type": "TEST", "creator": "QUEN", "resources": base}, tmp)).content,
          built["canonical"][1].content, "the writer is deterministic")
    files.add("rsrc-empty", rsrc.build(rsrc.RsrcDesc(b"TEST", b"QUEN")).content, set())
    return built


def _switch_files(ck, files, rd, limit_truncations=None, strict=True):
    """Every switch of one small file: the model says what a reader must do."""
    b = rsrc.build(rd)
    names = [n for n in rsrc.switch_names(rd, b) if not n.startswith("truncate:")]
    n = len(b.content)
    cuts = range(n) if limit_truncations is None else sorted(set(range(0, n, max(1, n // limit_truncations))))
    names += [f"truncate:{k}" for k in cuts]
    refused = 0
    for s in names:
        try:
            sb = rsrc.apply_switch(rd, s)
        except VifileError:
            continue
        o = rsrcmodel.open_file(sb.content, True)
        if 0 not in o.codes or any(0 not in r[4] for r in o.refs):
            refused += 1
        moved = s.startswith(("hdr.magic", "hdr.map_offset", "hdr.map_size+", "copy.")) and \
            not s.startswith(("copy.map_", "copy.data_"))
        must_refuse = moved or s in ("header_copy", "typelist_past_map", "namelist_past_map", "reflist_past_map",
                                     "name_past_map")
        if strict and must_refuse:
            ck.ok(0 not in o.codes, f"switch {s}: the model refuses the open")
        files.add("switch-" + s, sb.content, malformed=True)
    ck.notes.append(f"{len(names)} resource-file switches, {refused} of them broken for a reader")


def random_sets(ck, files, count, seed=20240531):
    rng = random.Random(seed)
    pool = [b"STR#", b"ICON", b"vers", b"RSID", b"a b ", b"\x00\x01\x02\x03", b"\xff\xfe\xfd\xfc", b"DSTM", b"XYZ1"]
    for k in range(count):
        ntypes = rng.randint(1, 5)
        types = rng.sample(pool, ntypes)
        res = []
        used = set()
        for _ in range(rng.randint(1, 25)):
            t = rng.choice(types)
            rid = rng.choice([rng.randint(-5, 5), rng.randint(-2 ** 31, 2 ** 31 - 1), 128 + rng.randint(0, 1000)])
            if (t, rid) in used:
                continue
            used.add((t, rid))
            name = None if rng.random() < 0.4 else bytes(rng.randint(32, 255) for _ in range(rng.choice(
                [0, 1, 2, 7, 30, 255])))
            data = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 2, 3, 4, 5, 17, 100, 300])))
            r = rsrc.Resource(t, rid, data, name, rng.choice([0, 2, 8, rng.getrandbits(32)]))
            if res and rng.random() < 0.1:
                j = rng.randrange(len(res))
                if res[j].share is None:
                    r.share, r.data = j, res[j].data
            r.gap = rng.choice([0, 0, 0, 1, 4, 9])
            res.append(r)
        rd = rsrc.RsrcDesc(rng.choice([b"QVIN", b"TEST"]), b"QUEN", rng.choice([2, 3, 3, 7]), res)
        lay = {}
        if rng.random() < 0.3:
            order = [i for i, r in enumerate(res) if r.share is None]
            rng.shuffle(order)
            lay["block_order"] = order
        for key in ("map_first", "names_first"):
            if rng.random() < 0.2:
                lay[key] = True
        if rng.random() < 0.2:
            lay["typelist_gap"] = rng.choice([2, 4, 12])
        if rng.random() < 0.2:
            lay["data_gap"] = rng.choice([1, 4, 64])
        rd.layout = lay
        if rng.random() < 0.15:
            rd.embed = (bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 50))),
                        1 if rng.random() < 0.5 else None)
        b = rsrc.build(rd)
        o = rsrcmodel.open_file(b.content, True)
        if ck.eq(o.codes, [0], f"random set {k}: opens"):
            ck.eq(_model_set(o), _described(rd), f"random set {k}: reads back as described")
        files.add(f"random-{k:03d}", b.content, _described(rd))


# --- datalog files ----------------------------------------------------------------

def _dtlg(desc):
    return dtlg.build(desc, EXAMPLES)


def _u32s(b, off, n):
    return list(struct.unpack_from(f">{n}I", b, off))


def dtlg_checks(ck, tmp, quick=False):
    """Datalog files: vectors written by hand, the index at records 127,
    128, 16383 and 16384, single and batched appends alike, older layouts and
    data forms, the cut append, every switch against the walker's rule and
    the model's answers, and dtlg-walk in another process."""
    ck.eq([dtlg.index_depth(x) for x in (0, 127, 128, 16383, 16384, 2097151, 2097152)], [0, 0, 1, 1, 2, 2, 3],
          "IndexDepth")
    ck.eq([dtlg.type_version(v) for v in (1, 2, 3, 0x06000000)], [0x04008000, 0x04008000, 0x05008000, 0x06000000],
          "DatalogTypeVersion")
    # A new file is 16 + n bytes; fixed records lie at 16 + n + k x s.
    ck.eq(_dtlg({"type": "I32"}).content, bytes.fromhex("44544C47 06108004 00000000 00000000 0004 0003"),
          "a new I32 datalog file: the header and the type, 20 bytes")
    b = _dtlg({"type": {"code": "Cluster", "elems": ["I16", "Boolean"]},
               "appends": [{"records": [[1, True], [-2, False]]}, {"records": [[3, True]], "batch": True}]})
    ck.eq(b.content, bytes.fromhex("44544C47 06108004 00000003 00000000 000E 0050 0002 0004 0002 0004 0021"
                                   "0001 01 FFFE 00 0003 01"), "three fixed records of {I16, Boolean} back to back")
    ck.eq(b.offsets, [30, 33, 36], "fixed records at 16 + n + k x 3")
    # A variable record: the leaf at 16 + n, the record after it.
    b = _dtlg({"type": "String", "appends": [{"records": ["a"]}]})
    leaf = bytearray(512)
    leaf[0:4] = struct.pack(">I", 24 + 512)
    ck.eq(b.content, bytes.fromhex("44544C47 06108004 00000001 00000018 0008 0030 FFFFFFFF") + bytes(leaf) +
          bytes.fromhex("00000001 61"), "one string record: its leaf at 24, the record at 536")
    # Records 127 and 128: a new leaf and a new root whose entries 0 and 1
    # are the old leaf and the new one.
    values = [("x" * (k % 7)) for k in range(129)]
    b = _dtlg({"type": "String", "appends": [{"records": values}]})
    c = b.content
    ck.eq(b.root, b.offsets[127] + 4 + 127 % 7, "record 128 makes the root after record 127")
    ck.eq(_u32s(c, b.root, 3), [24, b.root + 512, 0], "the new root: entry 0 the old leaf, 1 the new one")
    ck.eq(b.offsets[128], b.root + 1024, "record 128 after the new root and leaf")
    ck.eq(_u32s(c, b.root + 512, 2), [b.offsets[128], 0], "the new leaf's entry 0 is record 128")
    ck.eq(_u32s(c, 24, 128), b.offsets[:128], "the first leaf holds records 0 to 127")
    ck.eq(c[8:16], struct.pack(">II", 129, b.root), "the header's count and root")
    ck.eq(dtlg.walk(c)["records"][127]["value"], values[127], "the walker decodes record 127")
    # Single and batched appends give the same bytes.
    one = _dtlg({"type": "String", "appends": [{"records": values}]}).content
    batched = _dtlg({"type": "String", "appends": [{"records": values[:1], "batch": True},
                                                   {"records": values[1:28], "batch": True},
                                                   {"records": values[28:], "batch": True}]}).content
    ck.eq(sha256(batched), sha256(one), "arrays of 1, 27 and 101 records as single appends")
    # Records 16383 and 16384: a third level.
    n = 16385 if not quick else 16385
    b = _dtlg({"type": {"code": "Array", "elem": "U8"}, "appends": [{"generate": n, "seed": 5, "batch": True}]})
    c = b.content
    lvl = {(lv, f): o for o, lv, f in b.nodes}
    ck.eq(b.root, lvl[(2, 0)], "record 16384 makes a level-2 root")
    ck.eq(_u32s(c, b.root, 3), [lvl[(1, 0)], lvl[(1, 16384)], 0], "the level-2 root: the old root, the new node")
    ck.eq(_u32s(c, lvl[(1, 16384)], 2), [lvl[(0, 16384)], 0], "the new level-1 node names the new leaf")
    ck.eq(_u32s(c, lvl[(1, 0)] + 4 * 127, 1), [lvl[(0, 16256)]], "the old root's last entry: record 16256's leaf")
    ck.eq((lvl[(2, 0)], lvl[(1, 16384)], lvl[(0, 16384)], b.offsets[16384]),
          (b.offsets[16383] + len(b.records[16383]),) * 1 + tuple(b.offsets[16383] + len(b.records[16383]) + 512 * i
                                                           for i in (1, 2, 3)),
          "record 16384 after three new nodes, root first")
    w = dtlg.walk(c, values=False)
    ck.eq(([r["offset"] for r in w["records"]], w["depth"], len(w["nodes"])), (b.offsets, 2, len(b.nodes)),
          "the walker finds 16,385 records through three levels")
    # Older layouts and data forms.
    old = {"type": {"code": "Cluster", "elems": ["Boolean", "String", {"code": "DAQChannel", "channel_class": 2},
                                                 {"code": "Named", "name": "n.ctl", "inner": "I8"}]},
           "appends": [{"records": [[True, "ab", "c", -1]]}]}
    b2 = _dtlg(dict(old, version=2))
    ck.eq(b2.stored, bytes.fromhex("0016 0050 0004 0004 0020 0004 0030 0004 0037 0004 0001"),
          "version 2: Booleans as 0x20, no length words, no channel class, no named wrappers")
    ck.eq(b2.records[0], bytes.fromhex("8000 00000002 6162 00000001 63 FF"), "version 2: a Boolean as the word 80 00")
    conv = dtlg.command(dict(old, version=2), EXAMPLES, None)[1].data["converted"]
    ck.eq(bytes.fromhex(conv[0]["hex"]), bytes.fromhex("01 00000002 6162 00000001 63 FF"),
          "version 2: the record as a conversion writes it again")
    b3 = _dtlg(dict(old, version=3))
    ck.eq(b3.stored, bytes.fromhex("001E 0050 0004 0004 0021 0008 0030 FFFFFFFF 0008 0037 FFFFFFFF 0004 0001"),
          "version 3: length words, no channel class")
    ck.eq(b3.records[0], bytes.fromhex("01 00000002 6162 00000001 63 FF"), "version 3: a Boolean as a byte")
    for bb, what in ((b2, "version 2"), (b3, "version 3")):
        ck.eq(dtlg.walk(bb.content)["records"][0]["value"], [True, "ab", "c", -1], f"{what}: the record decoded")
        ck.eq(dtlg.model_open(bb.content, bb.current), [-1], f"{what}: to convert first (-1)")
    cur = _dtlg(old)
    ck.eq(dtlg.model_open(cur.content, cur.current), [0], "the current version opens")
    ck.eq(dtlg.model_open(b3.content, _dtlg({"type": "I32"}).current), [71], "another type: 71")
    relabelled = json.loads(json.dumps(old["type"]).replace('"n.ctl"', '"m.ctl"'))
    relabelled["label"] = "other"
    ck.eq(dtlg.model_open(cur.content, _dtlg({"type": relabelled}).current), [0],
          "a type that differs in labels and named wrappers opens")
    ref3 = _dtlg({"version": 3, "type": {"code": "Refnum", "kind": 3}, "appends": [{"records": [7]}]})
    ck.eq(dtlg.model_open(ref3.content, ref3.current), [-1, 6], "version 3 with a refnum: -1 or 6")
    for desc, why in (({"version": 3, "type": "QvVariant"}, "variant"), ({"version": 3, "type": {
            "code": "Array41", "elem": "I32"}}, "Array41"), ({"type": "Void"}, "well formed"),
            ({"version": 1, "type": "I32"}, "no datalog version"),
            ({"type": {"code": "Cluster", "elems": ["I8", {"code": "Union", "elems": ["I16", "I32"]}]}}, "union"),
            ({"type": "StrSlice"}, "slice")):
        try:
            _dtlg(desc)
            ck.ok(False, f"a datalog of {why} is refused")
        except VifileError as e:
            ck.ok(why in str(e), f"the refusal of a datalog of {why} says why: {e}")
    # The cut append: the header names the older records.
    for keep in ("entries", "records"):
        cb = _dtlg({"type": "String", "appends": [{"records": values[:127]}],
                    "cut": {"records": ["cut1", "cut2"], "keep": keep}})
        c = cb.content
        ck.eq((cb.count, c[8:12]), (127, struct.pack(">I", 127)), f"a cut append ({keep}): the older count")
        ck.eq(c[cb.cut["offsets"][1]:], bytes.fromhex("00000004") + b"cut2", f"a cut append ({keep}): its records")
        try:
            dtlg.walk(c)
            ck.ok(False, f"a cut append ({keep}) breaks a rule of a whole file")
        except dtlg.Broken as e:
            ck.eq(e.rule, "unfilled entries 0" if keep == "entries" else "end of file",
                  f"a cut append ({keep}): the rule it breaks")
        w = dtlg.walk(c, cut=True, values=False)
        ck.eq((w["count"], w["end"], w["tail"]), (127, cb.cut["offsets"][0], len(c) - cb.cut["offsets"][0]),
              f"a cut append ({keep}) walked with --cut")
        ck.eq(dtlg.model_read(c, 126, cb.current, 0), ([0], cb.records[126]), f"a cut append ({keep}): the last record")
        ck.eq(dtlg.model_read(c, 127, cb.current, 0), ([4], None), f"a cut append ({keep}): the count gives 4")
    # Every switch: the walker's rule and the model's answers.
    base = _dtlg({"type": {"code": "Cluster", "elems": ["I32", "String"]},
                  "appends": [{"generate": 132, "seed": 3, "batch": True}]})
    size, n = len(base.content), len(base.stored)
    all_reads = list(range(132))
    want = {
        "magic": ("header", [71], None), "version_1": ("header", [71], None),
        "version_newer": ("header", [71], None),
        "root_zero": ("root", [0], all_reads), "root_past": ("nodes inside the file", [0], all_reads),
        "root_in_header": ("nodes inside the file", [0], all_reads),
        "type_bad_code": ("stored type", [6, 71], None), "type_size3": ("stored type", [71], None),
        "type_odd_size": ("stored type", [6, 71], None), "type_size_past": ("stored type", [71], None),
        "count+1": ("records inside the file", [0], [132]), "count+128": ("records inside the file", [0],
                                                                         list(range(132, 260))),
        "entry_zero:0": ("records inside the file", [0], [0]), "entry_past:131": ("records inside the file", [0], [131]),
        "entry_in_header:131": ("records inside the file", [0], [131]),
        "node_zero:0": ("nodes inside the file", [0], list(range(128))),
        "node_past:131": ("nodes inside the file", [0], list(range(128, 132))),
        "node_in_header:131": ("nodes inside the file", [0], list(range(128, 132))),
    }
    listed = [s.split(" ")[0] for s in dtlg.switch_names(base)]
    ck.ok(all(s in listed or s.startswith("count+") for s in want), "the switches are listed")
    appends_refused = {"root_zero", "root_past", "root_in_header", "node_past:131", "node_in_header:131",
                       "count+128"}
    for sw, (rule, opens, broken) in want.items():
        c = dtlg.apply_switch(base, sw)
        try:
            dtlg.walk(c, values=False)
            ck.ok(False, f"switch {sw}: the walker finds a broken rule")
        except dtlg.Broken as e:
            ck.eq(e.rule, rule, f"switch {sw}: the rule the walker names")
        ck.eq(dtlg.model_open(c, base.current), opens, f"switch {sw}: the open")
        if broken is not None:
            count = struct.unpack_from(">I", c, 8)[0]
            got = {k: dtlg.model_read(c, k, base.current, 0)[0] for k in range(count + 1)}
            ck.eq(sorted(k for k, codes in got.items() if codes == [4, 6]), broken, f"switch {sw}: the reads refused")
            ck.eq(sorted(k for k, codes in got.items() if codes == [0]),
                  [k for k in range(min(count, 132)) if k not in broken], f"switch {sw}: the reads that give data")
            ck.eq(got[count], [4], f"switch {sw}: a read at the count gives 4")
            ck.eq(dtlg.model_append(c, base.current), [4, 6] if sw in appends_refused else [0],
                  f"switch {sw}: the append")
    for k in range(16 + n):
        c = dtlg.apply_switch(base, f"truncate:{k}")
        try:
            dtlg.walk(c)
            ck.ok(False, f"the head cut at {k}: broken")
        except dtlg.Broken as e:
            ck.eq(e.rule, "header" if k < 20 else "stored type", f"the head cut at {k}: the rule")
        ck.eq(dtlg.model_open(c, base.current), [71], f"the head cut at {k}: 71")
    ck.eq(dtlg.model_open(dtlg.apply_switch(base, f"truncate:{size - 1}"), base.current), [0],
          "a file cut in its last record opens")
    ck.eq(dtlg.model_read(dtlg.apply_switch(base, f"truncate:{size - 1}"), 131, base.current, 0), ([4], None),
          "its last record gives 4")
    fixed = _dtlg({"type": "DBL", "appends": [{"records": [1.0, 2.0]}]})
    c = dtlg.apply_switch(fixed, "count+1")
    ck.eq(dtlg.model_read(c, 2, fixed.current, 0), ([4], None), "a fixed-size count past the file: 4")
    ck.eq(dtlg.model_read(c, 1, fixed.current, 0), ([0], struct.pack(">d", 2.0)), "a fixed-size record by arithmetic")
    # The command line: the manifest, and the walker in another process.
    out = os.path.join(tmp, "two-levels.dtlg")
    desc = {"type": {"code": "Cluster", "elems": ["I32", "String"]}, "appends": [{"generate": 132, "seed": 3}]}
    dpath = os.path.join(tmp, "two-levels.json")
    with open(dpath, "w") as f:
        json.dump(desc, f)
    r = subprocess.run([sys.executable, os.path.join(REPO, "tools", "vifile"), "dtlg", dpath, out],
                       stderr=subprocess.PIPE, text=True, timeout=120)
    if ck.ok(r.returncode == 0, f"dtlg writes a file: {r.stderr.strip()}"):
        ck.eq(sha256(open(out, "rb").read()), sha256(base.content), "dtlg: single appends give the batched bytes")
        man = open(out + ".manifest.txt").read().splitlines()
        recs = [ln.split() for ln in man if ln.startswith("record ")]
        ck.eq([(int(f[2]), int(f[3])) for f in recs], [(o, len(x)) for o, x in zip(base.offsets, base.records)],
              "the manifest's records")
        ck.ok("expect read 132 4 -" in man and "expect open 0 -" in man, "the manifest's expectations")
        r = subprocess.run([sys.executable, os.path.join(REPO, "tools", "vifile"), "dtlg-walk", out],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        ck.eq((r.returncode, [x["sha256"] for x in json.loads(r.stdout)["records"]] if r.returncode == 0 else None),
              (0, [sha256(x) for x in base.records]), "dtlg-walk prints the records")
        bad = out + ".bad"
        with open(bad, "wb") as f:
            f.write(dtlg.apply_switch(base, "entry_zero:5"))
        r = subprocess.run([sys.executable, os.path.join(REPO, "tools", "vifile"), "dtlg-walk", bad],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        ck.eq((r.returncode, json.loads(r.stdout).get("broken")), (1, "records inside the file"),
              "dtlg-walk names the broken rule")
    ck.notes.append(f"datalog files: {len(want)} switches and {16 + n} cuts of the head walked")


# --- flat encodings of tests/flatdata.py -----------------------------------------

def flat_cases(ck):
    r = subprocess.run([sys.executable, FLATDATA], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=120)
    if not ck.ok(r.returncode == 0, f"tests/flatdata.py runs: {r.stderr.strip()}"):
        return
    n = 0
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) != 5 or f[0] != "case":
            continue
        name, fl, tdh, bh = f[1], int(f[2], 16), bytes.fromhex(f[3]), bytes.fromhex(f[4])
        what = f"flatdata case {name} flags 0x{fl:x}"
        try:
            t, size = td.parse(tdh, 0)
            ck.eq(td.serialize(t), tdh, what + ": the TD written again")
            std = td.serialize(t, True)
            t2, _ = td.parse(std, 0, standard=True)
            ck.eq(td.serialize(t2), tdh, what + ": the TD to standard form and back")
            v, used = flat.unflatten(t, bh, 0, fl)
            ck.eq(used, len(bh), what + ": the form read whole")
            ck.eq(flat.flatten(t, v, fl), bh, what + ": the value written again")
            n += 1
        except VifileError as e:
            ck.ok(False, f"{what}: {e}")
    ck.notes.append(f"{n} cases of tests/flatdata.py read and written again byte for byte")


# --- code blocks ------------------------------------------------------------------

def _gcc(src, out, ck, what):
    r = subprocess.run(["gcc"] + GCC_FLAGS + ["-I", os.path.join(HERE, "include"), src, "-o", out],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return ck.ok(r.returncode == 0, f"{what}: gcc -m32: {r.stderr.strip()[:300]}")


def code_checks(ck, tmp):
    if shutil.which("gcc") is None or shutil.which("readelf") is None or shutil.which("objdump") is None:
        ck.notes.append("gcc, readelf or objdump missing: the C chunk checks were skipped")
        return None
    obj = os.path.join(tmp, "chunk.o")
    if not _gcc(os.path.join(EXAMPLES, "chunk.c"), obj, ck, "chunk.c"):
        return None
    data = open(obj, "rb").read()
    from . import elf, x86
    o = elf.Object(data, obj)
    # Relocations as readelf -r lists them.
    r = subprocess.run(["readelf", "-rW", obj], stdout=subprocess.PIPE, text=True)
    theirs = []
    sec = None
    for line in r.stdout.splitlines():
        m = re.match(r"Relocation section '\.rel(a?)(\S+)'", line)
        if m:
            sec = m.group(2)
            continue
        f = line.split()
        if sec and len(f) >= 3 and re.fullmatch(r"[0-9a-f]{8}", f[0]):
            theirs.append((sec, int(f[0], 16), f[2], f[4] if len(f) > 4 else ""))
    mine = [(rl.section.name, rl.offset, elf.R_386_NAMES[rl.type], rl.sym.name) for rl in o.relocs]
    ck.eq(sorted(mine), sorted(theirs), "the chunk's relocations against readelf -r")
    # Instruction starts as objdump -d lists them, for this chunk and one of
    # many instruction forms.
    ops = os.path.join(tmp, "chunk_ops.o")
    for path in [obj] + ([ops] if _gcc(os.path.join(EXAMPLES, "chunk_ops.c"), ops, ck, "chunk_ops.c") else []):
        r = subprocess.run(["objdump", "-d", "-w", path], stdout=subprocess.PIPE, text=True)
        theirs = {}
        sec = None
        for line in r.stdout.splitlines():
            m = re.match(r"Disassembly of section (\S+):", line)
            if m:
                sec = m.group(1)
                theirs[sec] = []
                continue
            m = re.match(r"\s+([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)", line)
            if m and sec:
                theirs[sec].append((int(m.group(1), 16), bytes.fromhex(m.group(2))))
        po = elf.Object(open(path, "rb").read(), path)
        for s in po.sections:
            if s.flags & elf.SHF_EXECINSTR and s.size:
                ins = x86.sweep(s.data, 0, len(s.data))
                ck.eq([(i.start, bytes(s.data[i.start:i.start + i.length])) for i in ins], theirs.get(s.name),
                      f"instructions of {os.path.basename(path)} {s.name} against objdump -d")
        codeblock.from_elf(open(path, "rb").read(), path)
    blk = codeblock.from_elf(data, obj)
    content, info = codeblock.layout(blk)
    ck.eq(codeblock.parse_block(content)["callbacks"], info["callbacks"], "the built block parses strictly")
    slots = sorted(s for _, s in info["callbacks"])
    ck.eq(slots, [435, 440, 440, 486, 490], "the chunk's callback slots (486, 490, stubs and init)")
    for f, s in info["callbacks"]:
        before = content[f - 1]
        ck.ok(before in (0xE8, 0xE9) or before & 0xF8 == 0xB8, f"callback field {f} after E8, E9 or B8+r")
    text = next(off for n, off, _ in blk.sections if n == ".text")
    for rl in o.relocs:
        if rl.sym.name in (".rodata", ".bss", ".data"):
            f = text + rl.offset
            ck.ok(f in info["base"], f"the field at {f} ({rl.sym.name}) is base-relocated")
    ck.eq(blk.entries["qv_main"], text + next(s.value for s in o.symbols if s.name == "qv_main"), "qv_main's offset")
    ck.eq(struct.unpack_from("<I", content, 0)[0], blk.entries["qv_init"], "the header's init entry")
    ck.eq(content[info["trailer"]:info["trailer"] + 4], b"CODE", "the trailer")
    ck.eq(struct.unpack_from("<I", content, info["trailer"] + 16)[0], info["trailer"], "the back offset")
    # Refusals, each naming its reason.
    bad = {
        "memcpy": ("struct big { int a[4000]; };\n"
                   "qv_u32 qv_main(QElement *q, qv_i32 o, qv_i32 z, VIDataSpace *ds) {\n"
                   "  struct big *p = (struct big *)ds; p[2] = p[1]; return 0; }\n", "memcpy is undefined"),
        "push": ("QVCB_DECLARE(486); QVCB_DECLARE(490);\n"
                 "qv_u32 qv_main(QElement *q, qv_i32 o, qv_i32 z, VIDataSpace *ds) {\n"
                 "  ((void (*)(void *))QVCB_SLOT(490))((void *)QVCB_SLOT(486)); return 0; }\n", "pushed (68)"),
        "tls": ("__thread int t;\nqv_u32 qv_main(QElement *q, qv_i32 o, qv_i32 z, VIDataSpace *ds) "
                "{ return t++; }\n", "thread-local"),
        "store": ("QVCB_DECLARE(486); void *keep;\nqv_u32 qv_main(QElement *q, qv_i32 o, qv_i32 z, VIDataSpace *ds)"
                  " { keep = (void *)QVCB_SLOT(486); return 0; }\n", "slot 486"),
    }
    for name, (src, reason) in bad.items():
        c = os.path.join(tmp, f"bad_{name}.c")
        with open(c, "w") as f:
            f.write('#include "qvcb.h"\n' + src)
        if not _gcc(c, c[:-2] + ".o", ck, f"bad_{name}.c"):
            continue
        try:
            codeblock.from_elf(open(c[:-2] + ".o", "rb").read(), name)
            ck.ok(False, f"an object that uses {name} is refused")
        except VifileError as e:
            ck.ok(reason in str(e), f"the refusal of {name} names its reason: {e}")
    # A block as the tests' generator writes it, parsed strictly and kept.
    gen = bytearray(32) + bytes.fromhex("B8 00000000 FFD0 E8 00000000 C3") + bytes(3)
    gen += b"CODE" + bytes(12) + struct.pack("<I", 48)
    table = struct.pack("<II", 33, 486) + struct.pack("<II", 40, 490) + bytes(8)
    struct.pack_into("<I4sIII4sII", gen, 0, 32, b"i386", 68, 0, 0, b"code", 0, 48)
    gen += table
    got = codeblock.parse_block(bytes(gen))
    ck.eq(got["callbacks"], [(33, 486), (40, 490)], "a generator's block parses strictly")
    for label, patch in (("bound", (12, b"\x01\0\0\0")), ("platform", (4, b"i486")), ("back", (64, b"\x34\0\0\0")),
                         ("after C7", (32, b"\xC7"))):
        g = bytearray(gen)
        g[patch[0]:patch[0] + len(patch[1])] = patch[1]
        try:
            codeblock.parse_block(bytes(g))
            ck.ok(False, f"a generator's block with a wrong {label} is refused")
        except VifileError:
            ck.count += 1
    return obj


# --- commands and their switches ------------------------------------------------

def examples(ck, files, tmp, chunk):
    """Every example description through its command and every switch."""
    descs = {}
    for fn in sorted(os.listdir(EXAMPLES)):
        if fn.endswith(".json"):
            d, base = load_json(os.path.join(EXAMPLES, fn))
            descs[fn] = (d, base)
    count = 0
    for fn, (d, base) in descs.items():
        cmd = d.pop("command", None) if isinstance(d, dict) else None
        if cmd is None:
            cmd = fn.split("_")[0].split(".")[0]
        if chunk is None and '"c": ' in json.dumps(d):
            continue
        mod = __import__(f"vifile.{cmd}", fromlist=["command"])
        out = os.path.join(tmp, fn[:-5] + ".out")
        content, man = mod.command(d, base, None)
        again, _ = mod.command(load_json(os.path.join(EXAMPLES, fn))[0], base, None)
        ck.eq(sha256(again), sha256(content), f"{fn}: the same file twice")
        from .common import write_output
        write_output(out, content, man)
        ck.ok(os.path.exists(out + ".manifest.txt") and os.path.exists(out + ".manifest.json"), f"{fn}: manifests")
        if cmd in ("rsrc", "vi", "archive", "qvapp"):
            files.add("example-" + fn[:-5], content)
            o = rsrcmodel.open_file(content, True)
            ck.eq(o.codes, [0], f"{fn}: opens")
            got = {(t, i): d_ for t, i, _, _, _, d_ in o.refs}
            for e in man.data["resources"]:
                ck.eq(sha256(got.get((e["type"].encode("latin-1"), e["id"]), b"")), e["sha256"],
                      f"{fn}: {e['type']} {e['id']} as the manifest says")
        for s in mod.switches(d, base):
            name = s.split(" ")[0]
            if name.endswith(":N") or "@" in name or name == "NAME":
                continue
            try:
                sc, sm = mod.command(load_json(os.path.join(EXAMPLES, fn))[0], base, name)
            except VifileError:
                continue  # one the description cannot take, which --list-switches leaves out
            ck.ok(sc != content, f"{fn} switch {name} changes the file")
            count += 1
            if cmd in ("rsrc", "vi", "archive", "qvapp"):
                files.add(f"example-{fn[:-5]}-{name}", sc, malformed=True)
        yield cmd, d, base, content, man
    ck.notes.append(f"{len(descs)} examples and {count} of their switches written")


def vi_checks(ck, cmd, d, base, content, man):
    if cmd != "vi":
        return
    o = rsrcmodel.open_file(content, True)
    got = {(t, i): data for t, i, _, _, _, data in o.refs}
    for v in man.data["vis"]:
        name, rid = v["name"], v["id"]
        cptm = got.get((b"CPTM", rid))
        ck.ok(cptm is not None, f"{name}: CPTM")
        if cptm is not None:
            t, _ = td.parse(cptm, 0, standard=True)
            ck.eq(td.serialize(t).hex(), v["cptm_native"], f"{name}: CPTM standardises to the native bytes")
            ck.eq(t.code, 0xF0, f"{name}: CPTM is led by the connector pane")
        if "dstm_native" not in v:
            continue
        dstm = got[(b"DSTM", rid)]
        t, _ = td.parse(dstm, 0, standard=True)
        ck.eq(td.serialize(t).hex(), v["dstm_native"], f"{name}: DSTM standardises to the native bytes")
        ck.eq(sum(td.data_size(e) for e in t.elems), v["ds_size"], f"{name}: the data space's size")
        first = t.elems[0]
        ck.eq((first.code, first.count, first.align), (0x63, 312, 4), f"{name}: the first element is 0x63 {{312, 4}}")
        dfds = got.get((b"DFDS", rid), b"")
        ck.eq(len(dfds), v["dfds_length"], f"{name}: DFDS length")
        if t.elems[1].flags & 0x08:
            ck.eq(v["header_words"], [0] * 43, f"{name}: a header of zeros is not stored")
        else:
            words = list(struct.unpack(">43I", dfds[:172])) if len(dfds) >= 172 else None
            ck.eq(words, v["header_words"], f"{name}: the header words lead DFDS")
        if not v["dfds_length"]:
            ck.ok(t.flags & 0x08 and (b"DFDS", rid) not in got, f"{name}: nothing stored: 0x08 on the map, no DFDS")
        # The stored elements, read back in TD order, use DFDS whole.
        p = 0
        for e in t.elems:
            if e.flags & 0x20 and not e.flags & 0x08:
                _, n = flat.unflatten(e, dfds, p)
                p += n
            elif e.code == 0x50:
                for sub in e.elems:
                    if sub.flags & 0x20 and not sub.flags & 0x08:
                        _, n = flat.unflatten(sub, dfds, p)
                        p += n
        ck.eq(p, len(dfds), f"{name}: DFDS holds the stored elements exactly")
        rows = {r["name"]: r for r in v["elements"]}
        off = 0
        for k, e in enumerate(t.elems):
            r = v["elements"][k]
            ck.eq(r["data_offset"], off, f"{name}: {r['name']}'s data offset")
            off += td.data_size(e)
        ck.eq(rows["header.procs"]["data_offset"], 312, f"{name}: the procedure header at 312")
        hdr = v["header_words"]
        for word, key in ((0x08, "nodes"), (0x14, "signals"), (0x20, "dcos"), (0x2C, "clumps"), (0x38, "ptab"),
                          (0x5C, "lists"), (0xA8, "bytes"), (0x50, "table_d"), (0x9C, "table_e")):
            if key in rows:
                ck.eq(hdr[word // 4], rows[key]["td_offset"], f"{name}: header +0x{word:02x} names {key}")
        if "code" in v:
            c = v["code"]["entries"]
            ck.eq((hdr[0x3C // 4], hdr[0x40 // 4], hdr[0x44 // 4]), (c["qv_subvi"], c["qv_alt"], c["qv_main"]),
                  f"{name}: the code offsets in the header")
        ck.eq(hdr[0x30 // 4], len(td.parse(cptm, 0, True)[0].terms), f"{name}: the connector count is the pane's")
        if "dcos" in rows:
            k = [r["name"] for r in v["elements"]].index("dcos")
            vals, _ = flat.unflatten(t.elems[k], dfds, _dfds_offset(t, dfds, "dcos", v))
            for i, dv in enumerate(vals):
                ck.eq(dv[7], rows[f"dco{i}.xfer"]["td_offset"], f"{name}: dco {i} +12 names its transfer cluster")


def dtlg_example_checks(ck, cmd, d, base, content, man):
    if cmd != "dtlg":
        return
    w = dtlg.walk(content, values=False)
    ck.eq([(r["offset"], r["length"], r["sha256"]) for r in w["records"]],
          [(r["offset"], r["length"], r["sha256"]) for r in man.data["records"]], "a datalog example walked")
    ck.eq((w["native_hex"], w["count"], man.data["walk"]), (man.data["native_hex"], man.data["count"], "ok"),
          "a datalog example's type, count and walk")


def _dfds_offset(t, dfds, want, v):
    p = 0
    for k, e in enumerate(t.elems):
        if v["elements"][k]["name"] == want:
            return p
        if e.flags & 0x20 and not e.flags & 0x08:
            p += flat.unflatten(e, dfds, p)[1]
        elif e.code == 0x50:
            for sub in e.elems:
                if sub.flags & 0x20 and not sub.flags & 0x08:
                    p += flat.unflatten(sub, dfds, p)[1]
    return p


def archive_checks(ck, cmd, d, base, content, man):
    if cmd != "archive":
        return
    o = rsrcmodel.open_file(content, True)
    got = {(t, i): data for t, i, _, _, _, data in o.refs}
    for e in man.data["entries"]:
        data = got.get((e["kind"].encode(), e["id"]))
        if not ck.ok(data is not None, f"archive entry {e['name']}: its data resource"):
            continue
        exp = _expand_fast(data) if e["kind"] == "CPRF" else data
        ck.eq(sha256(exp), e["expanded_sha256"], f"archive entry {e['name']} expands to the manifest's bytes")
    for n in (4 * 1024 * 1024, 4 * 1024 * 1024 - 1, 120000):
        rng = random.Random(n)
        data = bytes(rng.getrandbits(8) if rng.random() < 0.4 else 0 for _ in range(2000)) * (n // 2000 + 1)
        data = data[:n]
        c = archive.compress(data)
        ck.eq(len(c), 4 + (n + 7) // 8 + n - data.count(0), f"a CPRF form of {n} bytes has its size")
        if n == 120000:
            ck.eq(archive.expand(c), data, "120,000 bytes expand back")
        else:
            ck.eq(_expand_fast(c), data, f"{n} bytes expand back")


def archive_forms(ck):
    """The archive description's forms: the top-level flag, a little-endian
    version, an entry padded to a size, resources the engine ignores, an
    "APPB" trailer and another creator."""
    desc = {"creator": "QXYZ", "embed": {"prefix": {"size": 40, "seed": 1}, "appb": {"flags": 1}},
            "entries": [{"name": "top.vi", "id": 7, "top_level": True, "version_order": "little", "size": 4096,
                         "ignored": True, "rsrc": {"type": "QVIN", "creator": "QUEN"}},
                        {"name": "b.vi", "id": 8, "stored": True, "size": 4095, "rsrc": {"type": "QVIN"}}]}
    rd, info, at, adir = archive.build(desc, ".")
    ck.eq(struct.unpack_from(">I", adir, at[0] + 12)[0], 0x10, "top_level sets flag 0x10")
    ck.eq(adir[at[0] + 8:at[0] + 12], struct.pack("<I", 0x06108004), "a version written little-endian")
    ck.eq(adir[at[1] + 8:at[1] + 12], struct.pack(">I", 0x06108004), "and big-endian by default")
    ck.eq([len(e["content"]) for e, _, _ in info], [4096, 4095], "entries padded to their sizes")
    types = sorted(r.type for r in rd.resources if r.id == 7 and r.type != b"CPRF")
    ck.eq(types, sorted(t.encode() for t in archive.IGNORED_TYPES), "every ignored type under the entry's id")
    b = rsrc.build(rd)
    ck.eq(b.content[-16:-8], b"APPB\x04\0\0\0", "an archive with an APPB trailer")
    ck.eq(b.content[40 + 12:40 + 16], b"QXYZ", "another creator")
    for bad in ({"version_order": "middle"}, {"size": 10}, {"ignored": ["TEXT"]},
                {"version_order": "little", "version": 0x04801006}):
        e = dict({"name": "x", "id": 1, "data": {"hex": "0102030405060708090a0b"}}, **bad)
        try:
            archive.build({"entries": [e]}, ".")
            ck.ok(False, f"refused: {bad}")
        except VifileError:
            ck.ok(True, f"refused: {bad}")


SPREAD = [bytes(x >> k & 1 for k in range(8)) for k in [0] for x in range(256)]


def _expand_fast(c):
    """Expansion for large forms: every bitmap byte spread into its eight
    0/1 bytes (least significant bit first), the literals set at the 1s."""
    n = struct.unpack_from(">I", c, 0)[0]
    nb = (n + 7) // 8
    flags = b"".join(SPREAD[x] for x in c[4:4 + nb])[:n]
    lits = iter(c[4 + nb:])
    out = bytearray(flags)
    ones = [i for i, f in enumerate(flags) if f]
    for i in ones:
        out[i] = next(lits)
    return bytes(out)


def qvapp_checks(ck, tmp):
    d, base = load_json(os.path.join(EXAMPLES, "qvapp.json"))
    rd, lists = qvapp.build(d, base)
    b = rsrc.build(rd)
    o = rsrcmodel.open_file(b.content, True)
    got = {(t, i): data for t, i, _, _, _, data in o.refs}
    ck.eq(got[(b"vers", 1)][:4], bytes.fromhex("06108004"), "qvapp: 'vers' 1 is 06 10 80 04")
    s = got[(b"STR#", 11400)]
    n = struct.unpack_from(">h", s, 0)[0]
    p, strings = 2, []
    for _ in range(n):
        strings.append(s[p + 1:p + 1 + s[p]].decode("latin-1"))
        p += 1 + s[p]
    ck.eq((strings[177], strings[178], strings[179], strings[241]),
          ("server.tcp.enabled", "server.tcp.port", "server.tcp.paranoid", "RTTarget.ApplicationPath"),
          "qvapp: keys 178-180 and 242")
    ck.eq(struct.unpack_from(">I", got[(b"EXTL", 0)], 0)[0], 4, "qvapp: 'EXTL' 0's big-endian count")
    ck.eq(got[(b"EXTL", 0)][4:12], b"QVINvi\0\0", "qvapp: 'EXTL' entries: type, then the extension")
    for bad, why in ((("178", "server.tcp.on"), "178"), (("242", "AppPath"), "242"), (("5", ""), "empty"),
                     (("6", "VISEARCHPATH"), "also key"), (("7", "a=b"), "'='"), (("7", "a\rb"), "'\\r'"),
                     (("7", "a\nb"), "'\\n'"), (("7", " ab"), "begins"), (("7", "[ab"), "begins"),
                     (("7", "a#b"), "'#'")):
        dd = json.loads(json.dumps(d))
        dd["keys"][bad[0]] = bad[1]
        try:
            qvapp.build(dd, base)
            ck.ok(False, f"qvapp refuses key {bad[0]} = {bad[1]!r}")
        except VifileError as e:
            ck.ok(why in str(e), f"qvapp's refusal of {bad[1]!r} says why: {e}")


def prefs_checks(ck):
    d, base = load_json(os.path.join(EXAMPLES, "prefs.json"))
    b, entries, lens, where = prefs.build(d)
    n = struct.unpack_from("<I", b, 0)[0]
    ck.eq(n, 4, "prefs: four entries (a live value of -1 has none)")
    ids = [struct.unpack_from("<I", b, 4 + 12 * k)[0] for k in range(n)]
    ck.eq(ids, [16, 136, 143, 193], "prefs: entries in table order")
    p = 4 + 12 * n
    for k in range(n):
        _, l1, l2 = struct.unpack_from("<III", b, 4 + 12 * k)
        p += l1 + l2
    ck.eq(p, len(b), "prefs: the lengths cover the set")
    ck.eq(b[4 + 12 * n:4 + 12 * n + 4], b"\0\0\0\x01", "prefs: an I32 value is big-endian")
    lo = where[2][0]
    ck.eq(b[lo:lo + 8], bytes.fromhex("00000012 02000000"), "prefs: a string list: big-endian size, native count")


def link_checks(ck):
    owners = link.parse({"owners": [{"class": "QVIN", "name": "top.vi", "entries": [
        {"class": "QVIN", "name": "sub.vi", "places": [312, 316], "td": "I32", "path": {"type": 1, "names": ["a"]}},
        {"class": "XFun", "name": "f", "places": [400], "path": None}]},
        {"class": "QVSB", "name": "cr", "entries": [{"class": "GENH", "name": "h", "places": []}]}]})
    b, s = link.build(owners)
    ck.eq(b[:6], bytes.fromhex("0001 5156494E") , "link: tag 1 and the owner's class")
    ck.eq(b[6:14], b"\x06top.vi\0", "link: the owner's name padded to even")
    ck.eq(b[-2:], b"\0\0", "link: the closing word")
    td_at = dict((w, o) for o, w in s.fields)["owner 0 entry 0 td"]
    ck.eq(b[td_at:td_at + 4], bytes.fromhex("0001 0003"), "link: a TD less its size word (m = 1)")
    for k, (o, w) in enumerate(s.fields):
        if w.endswith("path"):
            nxt = s.fields[k + 1][0] if k + 1 < len(s.fields) else len(b)
            ck.eq(nxt % 2, 0, f"link: {w} padded to an even position")
    qvsb = [w for _, w in s.fields if w.startswith("owner 1") and "identity" in w]
    ck.eq(qvsb, [], "link: no identity bytes under a QVSB owner")
    for sw in link.SWITCHES:
        c, _ = link.build(owners, sw)
        ck.ok(c != b, f"link switch {sw} changes the stream")


def main(argv):
    keep = None
    quick = "--quick" in argv
    if "--keep" in argv:
        keep = argv[argv.index("--keep") + 1]
        os.makedirs(keep, exist_ok=True)
    tmp = keep or tempfile.mkdtemp(prefix="vifile-selftest-")
    ck = Check()
    try:
        files = Files(tmp)
        rd_sorted = vectors(ck)
        files.add("ids-300-100-200", rsrc.build(rd_sorted).content, _described(rd_sorted))
        built = _desc_files(ck, files, tmp)
        rsrc_choices(ck, tmp)
        _switch_files(ck, files, built["canonical"][0], 40 if quick else None)
        _switch_files(ck, files, built["embedded"][0], 10, strict=False)
        random_sets(ck, files, 30 if quick else 300)
        flat_cases(ck)
        chunk = code_checks(ck, tmp)
        for cmd, d, base, content, man in examples(ck, files, tmp, chunk):
            vi_checks(ck, cmd, d, base, content, man)
            archive_checks(ck, cmd, d, base, content, man)
            dtlg_example_checks(ck, cmd, d, base, content, man)
        qvapp_checks(ck, tmp)
        prefs_checks(ck)
        link_checks(ck)
        dtlg_checks(ck, tmp, quick)
        check_rsrcfmt(ck, files)
    except VifileError as e:
        ck.ok(False, f"the self-test stopped: {e}")
    finally:
        if keep is None:
            shutil.rmtree(tmp, ignore_errors=True)
    for n in ck.notes:
        print("vifile selftest:", n)
    for f in ck.failures[:50]:
        print("FAIL:", f)
    if len(ck.failures) > 50:
        print(f"... and {len(ck.failures) - 50} more failures")
    print(f"vifile selftest: {ck.count - len(ck.failures)} of {ck.count} checks passed")
    return 1 if ck.failures else 0
