"""Datalog files ("DTLG"): a 16-byte header (magic, format version, record
count, root index node), the record type in standard form, then the
records in flattened form and, for records of variable size, the 512-byte
index nodes of a 128-way tree, all in the order they were appended.

Records of fixed size (a type whose data holds no handles, refnums of
kinds 14 and 15 counting as handles) lie back to back: record k at
16 + n + k x s. Records of variable size are found through the index: depth
L + 1 for L = IndexDepth(largest record number), entry i of a level-l node
the level-(l - 1) node (or at level 0 the record's offset) for the records
whose base-128 digit l is i; entries not filled are 0. Appending follows
the writing algorithm: batches that never cross a multiple of 128, a new
node at level l where k = 128^l (k = 0 at level 0) or k is a multiple of
128^(l + 1), nodes and records appended at the end, a new root's entry 0
the old root.

Older files: versions 2 and 3 hold their record type in the layouts of
0x04008000 and 0x05008000, any other version in its own; version 2
records are in the older flattened form (flag 1: Booleans as words).

The walker (`dtlg-walk`) checks what the format requires of a file and
names the rule a file breaks; the model reader behind the manifests'
expectations reads by the format's positioning rules."""
import copy
import json
import math
import random
import struct
import sys

from . import flat
from . import td as tdm
from .common import Manifest, VifileError, only_keys, parse_int, sha256

ENGINE = tdm.ENGINE_VERSION
NODE = 512
HEAD = 16
DESC_KEYS = ("version", "type", "appends", "cut")
APPEND_KEYS = ("records", "generate", "seed", "batch", "keep")

# Layout thresholds of the stored type (packed versions of its writer).
BOOLEAN_WORD = 0x04502004      # below: Booleans are the 2-byte 0x20
BOUNDED_BIT = 0x04502008       # below: dimension words carry no bounded bit
SLICES = 0x06002000            # below: no slices, no 0x41, refnum kinds 6 and 10
QV_VARIANT = 0x06002055        # below: variants are OLE variants
DAQ_CLASS = 0x06006012         # below: a DAQChannel has no channel class
NAMED = 0x06102001             # below: no named wrappers
COM_REFNUM = 0x06102025        # below: kind-15 refnums hold their class in another form


def new_node(k, level):
    """Whether appending record k makes a node at this level: k = 128^l
    (k = 0 at level 0), or k a multiple of 128^(l + 1)."""
    return (k == 0 if level == 0 else k == 128 ** level) or k % (128 ** (level + 1)) == 0


def index_depth(x):
    """How often x can be shifted right by 7 bits and stay above 0."""
    d = 0
    while x >> 7:
        x >>= 7
        d += 1
    return d


def type_version(version):
    """DatalogTypeVersion: the layout the stored record type is in."""
    if version <= 2:
        return 0x04008000
    if version == 3:
        return 0x05008000
    return version


def data_flags(version):
    """Version 2 records are in the older flattened form."""
    return 1 if version == 2 else 0


# --- the record type ------------------------------------------------------------

def has_handles(t):
    """TDHasHandles: refnums of kinds 14 and 15 count as handles."""
    t = tdm.skip_named(t)
    if t.code == 0x70:
        return t.kind in (14, 15)
    if t.code in tdm.AGGREGATES:
        return any(has_handles(e) for e in t.elems)
    if t.code == 0x54:
        return has_handles(t.inner)
    return tdm.has_handles(t)


def well_formed(t):
    """TDIsWellFormed: no void, no empty cluster or union, refnum kinds
    below 20, OLE variants of kind 1 only."""
    t = tdm.skip_named(t)
    c = t.code
    if c == 0x00:
        return False
    if c in tdm.ARRAYS:
        return well_formed(t.elem)
    if c in tdm.AGGREGATES:
        return bool(t.elems) and all(well_formed(e) for e in t.elems)
    if c == 0x70:
        if t.kind >= 20:
            return False
        return well_formed(t.inner) if t.kind in tdm.REFNUM_INNER else True
    if c == 0x84:
        return t.kind == 1
    if c == 0xF0:
        return all(well_formed(tt) for _, tt in t.terms)
    return True


FIXED_WIDTH = {0x01: 1, 0x05: 1, 0x15: 1, 0x02: 2, 0x06: 2, 0x16: 2, 0x03: 4, 0x07: 4, 0x09: 4, 0x17: 4, 0x19: 4,
               0x04: 8, 0x08: 8, 0x0A: 8, 0x1A: 8, 0x0C: 8, 0x1C: 8, 0x0B: 16, 0x1B: 16, 0x0D: 16, 0x1D: 16,
               0x0E: 32, 0x1E: 32, 0x20: 2}


def fixed_size(t, flags):
    """The flat size of a record of a type without handles, from the TD alone."""
    t = tdm.skip_named(t)
    c = t.code
    if c in FIXED_WIDTH:
        return FIXED_WIDTH[c]
    if c == 0x21:
        return 2 if flags & 1 else 1
    if c == 0x50:
        return sum(fixed_size(e, flags) for e in t.elems)
    if c == 0x54:
        return fixed_size(t.inner, flags)
    if c == 0x70:
        return 4
    return tdm.data_size(t)


def _walk_types(t):
    yield t
    for sub in (t.elem, t.inner, t.block):
        if sub is not None:
            yield from _walk_types(sub)
    for e in t.elems or ():
        yield from _walk_types(e)
    for _, tt in t.terms or ():
        yield from _walk_types(tt)


def _rewrite(t, one):
    """A copy of t with one(x) applied to every TD in it, outermost first;
    one changes x in place or returns the TD that takes its place."""
    def go(x):
        y = one(x)
        if y is not x:
            return go(y)
        if x.elem is not None:
            x.elem = go(x.elem)
        if x.elems is not None:
            x.elems = [go(e) for e in x.elems]
        if x.inner is not None:
            x.inner = go(x.inner)
        return x

    return go(copy.deepcopy(t))


def to_older(t, lv, what="type"):
    """A copy of the record type in the layout of version lv, refusing what
    no reader could read back from such a file."""
    def one(x):
        c = x.code
        if c == 0xF1 and lv < NAMED:
            # The wrapper goes; its inner type takes its flags 0x80, 0x20,
            # 0x10 and, when it has none, its label.
            inner = x.inner
            inner.flags |= x.flags & 0xB0
            if x.label is not None and inner.label is None:
                inner.label = x.label
                inner.flags |= 0x40
            return inner
        if c == 0x20 and lv < BOOLEAN_WORD:
            raise VifileError(f"{what}: an OldBoolean in a layout of Booleans as words reads back as a Boolean; "
                              "give the Boolean")
        if c == 0x21 and lv < BOOLEAN_WORD:
            x.code = 0x20
        if c == 0x3F and lv < SLICES:
            x.code = 0x30
        if c == 0x41 and lv < SLICES:
            raise VifileError(f"{what}: an Array41 becomes an array in the layout of 0x{lv:08X}, whose data differ")
        if c == 0x4F and lv < SLICES:
            x.code = 0x40
        if x.code in tdm.ARRAYS and lv < BOUNDED_BIT:
            x.dims = [0xFFFFFFFF] * len(x.dims)
        if c in (0x53, 0x84) and lv < QV_VARIANT:
            raise VifileError(f"{what}: a variant's older form ({tdm.NAMES[c]} in the layout of 0x{lv:08X}) has "
                              "no data a reader takes")
        if c == 0x70 and x.kind in (6, 10) and lv < SLICES:
            raise VifileError(f"{what}: a refnum of kind {x.kind} becomes kind {x.kind + 8}, whose data differ")
        if c == 0x70 and x.kind == 15 and lv < COM_REFNUM:
            raise VifileError(f"{what}: a kind-15 refnum holds its class in another form below 0x{COM_REFNUM:08X}")
        if c == 0x70 and x.kind in (7, 8) and lv < ENGINE:
            raise VifileError(f"{what}: the class data of a kind-{x.kind} refnum has no older form here")
        return x

    return _rewrite(t, one)


def to_current(t, lv):
    """The stored record type of layout lv converted to the current layout
    (what the reader's mutation makes of it)."""
    def one(x):
        c = x.code
        if c == 0x20 and lv < BOOLEAN_WORD:
            x.code = 0x21
        if c in tdm.LENGTHED or c == 0x37:
            x.length &= 0xFFFFFFFF
        if c == 0x37 and lv < DAQ_CLASS:
            x.channel_class = 1
        if c == 0x3F and lv < SLICES:
            x.code = 0x30
        if c in (0x41, 0x4F) and lv < SLICES:
            x.code = 0x40
        if x.code in tdm.ARRAYS and lv < BOUNDED_BIT:
            x.dims = [d | 0x80000000 for d in x.dims]
        if c == 0x84 and lv < QV_VARIANT:
            x.code, x.kind = 0x53, None
        if c == 0x70 and x.kind in (6, 10) and lv < SLICES:
            x.kind += 8
        return x

    return _rewrite(t, one)


def stored_bytes(t, lv):
    return tdm.serialize(t, True, lv, daq_class=lv >= DAQ_CLASS)


def parse_stored(b, lv):
    """(TD in the current layout, TD as stored) of the stored type b."""
    t, size = tdm.parse(b, 0, True, lv, lv >= DAQ_CLASS)
    if size != len(b):
        raise VifileError(f"the stored type's size word says {size}, its bytes are {len(b)}")
    return to_current(t, lv), t


def _loose(t):
    """The type for a comparison that ignores labels and named wrappers."""
    def one(x):
        if x.code == 0xF1:
            return x.inner
        x.label, x.flags = None, 0
        if x.code == 0x37:
            x.channel_class = 0   # not compared
        return x

    return _rewrite(t, one)


def same_loosely(a, b):
    return tdm.serialize(_loose(a)) == tdm.serialize(_loose(b))


def unreadable(x):
    """Why records holding data of TD x (current layout) cannot be read
    back through a read routine, or None."""
    c = x.code
    if c in (0x3F, 0x4F):
        return f"a slice ({tdm.NAMES[c]}) is never read as such"
    if c == 0x52:
        return "a union is written as its element, but read after a selector word"
    if c == 0x84:
        return "an OLE variant is written as 16 bytes and read as 4"
    if c in tdm.ARRAYS and tdm.skip_named(x.elem).code == 0x20:
        return "an array of OldBooleans is written packed and read a word an element"
    return None


def version3_suspect(t):
    """A version-3 type whose data form changed since (a variant) or whose
    refnums name nothing after the run that wrote them: the check of such
    types is the reader's to settle, so it may refuse them (6)."""
    return any(x.code in (0x53, 0x84, 0x70) for x in _walk_types(t))


# --- values ---------------------------------------------------------------------

def generate(t, rng, what="generate"):
    """A seeded value of type t."""
    t = tdm.skip_named(t)
    c = t.code
    if c in flat.INT_FORMS:
        if c in tdm.ENUMS:
            return rng.randrange(max(1, len(t.items)))
        f = flat.INT_FORMS[c]
        bits = 8 * struct.calcsize(f)
        if f[1].islower():
            return rng.randint(-(1 << (bits - 1)), (1 << (bits - 1)) - 1)
        return rng.randint(0, (1 << bits) - 1)
    if c in flat.FLOAT_FORMS or c in (0x0B, 0x1B):
        return round(rng.uniform(-1e6, 1e6), 3) if c not in (0x09, 0x19) else float(rng.randint(-99999, 99999))
    if c in flat.COMPLEX:
        return [float(rng.randint(-999, 999)), float(rng.randint(-999, 999))]
    if c == 0x21:
        return rng.random() < 0.5
    if c == 0x20:
        return rng.choice([0, 0x8000])
    if c in flat.STRINGS:
        cap = 60
        if c != 0x3F and t.length != 0xFFFFFFFF and t.length & 0x80000000:
            cap = t.length & 0x7FFFFFFF
        n = rng.choice([0, 1, 2, 5, 11, rng.randint(0, 60)])
        return "".join(chr(rng.randint(0x20, 0x7E)) for _ in range(min(n, cap)))
    if c == 0x31:
        return {"hex": bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 12))).hex()}
    if c == 0x32:
        return {"type": 0, "names": ["".join(chr(rng.randint(0x61, 0x7A)) for _ in range(rng.randint(1, 8)))
                                     for _ in range(rng.randint(0, 3))]}
    if c in (0x40, 0x4F):
        nd = len(t.dims)
        dims = [rng.randint(0, 6 if nd == 1 else 3) for _ in range(nd)]
        return {"dims": dims, "elems": [generate(t.elem, rng, what) for _ in range(math.prod(dims))]}
    if c == 0x50:
        return [generate(e, rng, what) for e in t.elems]
    if c == 0x54:
        return generate(t.inner, rng, what)
    if c == 0x70:
        if t.kind in (14, 15):
            return "".join(chr(rng.randint(0x61, 0x7A)) for _ in range(rng.randint(0, 6)))
        return None if t.kind in (6, 10) else rng.getrandbits(32)
    if c in flat.AS_IN_MEMORY and c != 0x00:
        return {"hex": bytes(rng.getrandbits(8) for _ in range(tdm.data_size(t))).hex()}
    raise VifileError(f"{what}: no generated values for {tdm.NAMES.get(c, hex(c))}; list the records")


# --- writing --------------------------------------------------------------------

class Writer:
    """A datalog file built by its writes, each (kind, offset, bytes): kind
    "append" at the end of the file, "entry" into a node, "header" at 0.
    The writes are applied as they are made and listed for a cut append."""

    def __init__(self, version, stored, fixed):
        self.version = version
        self.n = len(stored)
        self.fixed = fixed
        self.count = 0
        self.root = 0
        self.buf = bytearray(self.header() + stored)
        self.nodes = []           # (offset, level, first record number it covers)
        self.offsets = []         # of every record
        self.records = []         # their bytes

    def header(self):
        return b"DTLG" + struct.pack(">III", self.version, self.count, self.root)

    def _write(self, writes, kind, off, b):
        if kind == "append" and off != len(self.buf):
            raise AssertionError("an append not at the end")
        self.buf[off:off + len(b)] = b
        writes.append((kind, off, bytes(b)))

    def append(self, records):
        """One append call of the records (bytes each): records and nodes
        appended, entries written into nodes, the header rewritten once,
        last. Returns the writes."""
        writes = []
        if self.fixed:
            for r in records:
                self.offsets.append(len(self.buf))
                self.records.append(r)
                self._write(writes, "append", len(self.buf), r)
            self.count += len(records)
        else:
            k = 0
            while k < len(records):
                b = min(len(records) - k, 128 - self.count % 128)
                self._batch(records[k:k + b], writes)
                k += b
        self._write(writes, "header", 0, self.header())
        return writes

    def _batch(self, batch, writes):
        """WriteIndexedBatch: b records in one group of 128 from k = count."""
        k = self.count

        def insert(level, parent):
            if new_node(k, level):
                node, new = len(self.buf), True
                self._write(writes, "append", node, bytes(NODE))
                self.nodes.append((node, level, k - k % (128 ** (level + 1))))
            else:
                index = (k >> (7 * (level + 1))) % 128
                # The virtual node above the root: its first entry is the header's root.
                node = self.root if parent is None else struct.unpack_from(">I", self.buf, parent + 4 * index)[0]
                new = False
            if level == 0:
                entries = bytearray()
                for rec in batch:
                    entries += struct.pack(">I", len(self.buf))
                    self.offsets.append(len(self.buf))
                    self.records.append(rec)
                    self._write(writes, "append", len(self.buf), rec)
                self._write(writes, "entry", node + 4 * (k % 128), entries)
            else:
                child, child_new = insert(level - 1, node)
                if child_new:
                    self._write(writes, "entry", node + 4 * ((k >> (7 * level)) % 128), struct.pack(">I", child))
            return node, new

        root, made = insert(index_depth(k), None)
        if made:
            if k:
                self._write(writes, "entry", root, struct.pack(">I", self.root))
            self.root = root
        self.count += len(batch)


def _record_source(a, t, what):
    only_keys(a, APPEND_KEYS, what)
    if ("records" in a) == ("generate" in a):
        raise VifileError(f"{what}: give records or generate")
    if "records" in a:
        if not isinstance(a["records"], list):
            raise VifileError(f"{what}: records is a list of values")
        return a["records"]
    n = parse_int(a["generate"], what + " generate")
    if not 0 <= n <= 1000000:
        raise VifileError(f"{what}: generate 0 to 1,000,000 records")
    rng = random.Random(parse_int(a.get("seed", 1), what + " seed"))
    return [generate(t, rng, what) for _ in range(n)]


class Built:
    """A datalog file and where its parts lie."""

    def __init__(self):
        self.content = b""
        self.version = ENGINE
        self.lv = ENGINE
        self.stored = b""          # the record type as stored
        self.current = None        # the stored type in the current layout
        self.flags = 0
        self.fixed = False
        self.record_size = None
        self.count = 0
        self.root = 0
        self.offsets = []
        self.records = []
        self.nodes = []
        self.appends = []          # {"first", "count", "batch", "end"}
        self.cut = None            # {"first", "count", "batch", "keep", "offsets", "records", "nodes", "end"}


def build(desc, base):
    only_keys(desc, DESC_KEYS, "dtlg description")
    if "type" not in desc:
        raise VifileError("dtlg description: no type (the record type)")
    version = parse_int(desc.get("version", ENGINE), "version")
    if not 2 <= version <= ENGINE:
        raise VifileError(f"version: 0x{version & 0xFFFFFFFF:08X} is no datalog version (2 to 0x{ENGINE:08X}); "
                          "the switches version_1 and version_newer write those")
    t = tdm.from_json(desc["type"], "type")
    lv = type_version(version)
    if not well_formed(t):
        raise VifileError("type: not well formed (void, an empty cluster or union, a refnum kind of 20 or "
                          "more, an OLE variant of another kind than 1): no reader takes it as a record type")
    if any(x.code in (0xF0, 0xF2) for x in _walk_types(t)):
        raise VifileError("type: a connector pane holds no data")
    stored = stored_bytes(to_older(t, lv), lv)
    if len(stored) + 6 > 0xFFFF:
        raise VifileError(f"type: {len(stored)} bytes; a datalog refnum's type around it must fit 16 bits")
    bt = Built()
    bt.version, bt.lv, bt.stored = version, lv, stored
    bt.current, _ = parse_stored(stored, lv)
    for x in _walk_types(bt.current):
        why = unreadable(x)
        if why:
            raise VifileError(f"type: {why}; no reader takes such records back")
    bt.flags = data_flags(version)
    bt.fixed = not has_handles(bt.current)
    if bt.fixed:
        bt.record_size = fixed_size(bt.current, bt.flags)
        if bt.record_size == 0:
            raise VifileError("type: records of 0 bytes")

    def records_of(values, what):
        out = []
        for i, v in enumerate(values):
            # 0x20: refnums of kinds 6 and 10 are written (as 4 zero bytes).
            b = flat.flatten(bt.current, v, bt.flags | 0x20, f"{what} record {i}")
            if bt.fixed and len(b) != bt.record_size:
                raise VifileError(f"{what} record {i}: {len(b)} bytes in a file of {bt.record_size}-byte records")
            out.append(b)
        return out

    def calls(a, recs):
        return [recs] if a.get("batch") else [[r] for r in recs]

    w = Writer(version, stored, bt.fixed)
    for j, a in enumerate(desc.get("appends", [])):
        what = f"append {j}"
        if "keep" in a:
            raise VifileError(f"{what}: keep is for the cut append")
        recs = records_of(_record_source(a, bt.current, what), what)
        first = w.count
        for call in calls(a, recs):
            w.append(call)
        bt.appends.append({"first": first, "count": len(recs), "batch": bool(a.get("batch")), "end": len(w.buf)})
    if len(w.buf) >= 1 << 31:
        raise VifileError("the file reaches 2^31 bytes")
    bt.count, bt.root = w.count, w.root
    bt.offsets, bt.records, bt.nodes = list(w.offsets), list(w.records), list(w.nodes)
    content = bytearray(w.buf)
    if "cut" in desc:
        a = desc["cut"]
        keep = a.get("keep", "entries")
        if keep not in ("records", "entries"):
            raise VifileError("cut keep: records (nodes and records appended, no entries) or entries "
                              "(everything but the header)")
        recs = records_of(_record_source(a, bt.current, "cut"), "cut")
        if not recs:
            raise VifileError("cut: no records")
        nrec, nnode = len(w.records), len(w.nodes)
        writes = []
        for call in calls(a, recs):
            writes += w.append(call)
        for kind, off, b in writes:
            if kind == "append" or (kind == "entry" and keep == "entries"):
                content[off:off + len(b)] = b
        bt.cut = {"first": bt.count, "count": len(recs), "batch": bool(a.get("batch")), "keep": keep,
                  "offsets": w.offsets[nrec:], "records": w.records[nrec:], "nodes": w.nodes[nnode:],
                  "end": len(content)}
    bt.content = bytes(content)
    return bt


# --- the walker ----------------------------------------------------------------

class Broken(VifileError):
    """A file that breaks a rule of the format; rule names it."""

    def __init__(self, rule, detail):
        assert rule in RULES, rule
        super().__init__(f"{rule}: {detail}")
        self.rule = rule
        self.detail = detail


RULES = ("header", "stored type", "root", "nodes inside the file", "records inside the file", "no overlaps",
         "entries in record order", "unfilled entries 0", "records decoded", "offsets from the writes",
         "end of file")


def _jsonable(v):
    if isinstance(v, tdm.TD):
        return {"td_hex": tdm.serialize(v).hex()}
    if isinstance(v, dict):
        return {k: _jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_jsonable(x) for x in v]
    if isinstance(v, float) and not math.isfinite(v):
        return str(v)
    return v


def read_head(b):
    """(version, count, root, type size, layout, stored bytes, current TD,
    stored TD) of a file whose head the format takes; raises Broken."""
    if len(b) < HEAD + 4:
        raise Broken("header", f"{len(b)} bytes; a datalog file has its 16-byte header and a record type")
    magic = b[:4]
    version, count, root = struct.unpack_from(">III", b, 4)
    if magic != b"DTLG":
        raise Broken("header", f"magic {magic!r}, not 'DTLG'")
    if not 2 <= version <= ENGINE:
        raise Broken("header", f"version 0x{version:08X} outside 2 to 0x{ENGINE:08X}")
    n = struct.unpack_from(">H", b, HEAD)[0]
    if n < 4:
        raise Broken("stored type", f"size word {n}, below a TD's 4-byte header")
    if HEAD + n > len(b):
        raise Broken("stored type", f"{n} bytes from 16 run past the file's {len(b)}")
    if n + 6 > 0xFFFF:
        raise Broken("stored type", f"{n} bytes: a datalog refnum's type around it does not fit 16 bits")
    lv = type_version(version)
    stored = bytes(b[HEAD:HEAD + n])
    try:
        current, old = parse_stored(stored, lv)
    except VifileError as e:
        raise Broken("stored type", f"not a TD of layout 0x{lv:08X}: {e}") from None
    if not well_formed(current):
        raise Broken("stored type", "not well formed")
    return version, count, root, n, lv, stored, current, old


def _decode(t, b, off, flags, limit):
    """(value, length) of a record at off that must end by limit."""
    try:
        v, used = flat.unflatten(t, b[:limit], off, flags)
    except flat.Short as e:
        raise Broken("records decoded", f"runs past {limit}: {e}") from None
    except (VifileError, struct.error, ValueError, IndexError, OverflowError) as e:
        raise Broken("records decoded", str(e)) from None
    return v, used


def expected_layout(stored, lengths):
    """Where appends put records of these lengths after this stored type:
    (record offsets, {(level, first): node offset}, root)."""
    w = Writer(ENGINE, stored, False)
    w.append([bytes(ln) for ln in lengths])
    return w.offsets, {(lv, f): o for o, lv, f in w.nodes}, w.root


def walk(b, cut=False, values=True):
    """The walk of a datalog file: what it holds, where, and every rule the
    format requires checked. cut: bytes and entries an append left past the
    header's count (its header not yet rewritten) are accepted when they lie
    past everything the count names."""
    version, count, root, n, lv, stored, current, old = read_head(b)
    flags = data_flags(version)
    fixed = not has_handles(current)
    size = len(b)
    head_end = HEAD + n
    out = {"version": version, "count": count, "root": root, "type_size": n, "type_hex": stored.hex(),
           "layout": lv, "native_hex": tdm.serialize(current).hex(), "fixed": fixed, "size": size,
           "data_flags": flags}
    records = []
    nodes = []
    pending = []
    if fixed:
        s = fixed_size(current, flags)
        out["record_size"] = s
        out["depth"] = None
        if root != 0:
            raise Broken("root", f"0x{root:X} in a file of fixed-size records, which has no index")
        need = head_end + count * s
        if need > size:
            raise Broken("records inside the file", f"{count} records of {s} bytes end at {need}, "
                                                    f"the file at {size}")
        for k in range(count):
            off = head_end + k * s
            v, used = _decode(current, b, off, flags, size)
            if used != s:
                raise Broken("records decoded", f"record {k} at {off} reads {used} bytes, not {s}")
            records.append((k, off, used, v))
        end = need
    else:
        out["record_size"] = None
        if count == 0:
            out["depth"] = None
            if root != 0:
                raise Broken("root", f"0x{root:X} in a file without records")
            end = head_end
        else:
            if root == 0:
                raise Broken("root", f"0 in a file of {count} records")
            depth = index_depth(count - 1)
            out["depth"] = depth
            offsets = [None] * count
            seen = {}

            def node(off, level, first, via):
                if off < head_end or off + NODE > size:
                    raise Broken("nodes inside the file", f"the level-{level} node for records from {first} "
                                                          f"({via}) at {off}; the file is {size} bytes, its head "
                                                          f"{head_end}")
                if off in seen:
                    raise Broken("no overlaps", f"the node at {off} is reached twice")
                seen[off] = (level, first)
                nodes.append({"offset": off, "level": level, "first": first})
                span = 128 ** level
                for i in range(128):
                    e = struct.unpack_from(">I", b, off + 4 * i)[0]
                    lo = first + i * span
                    if lo >= count:
                        if e:
                            pending.append({"node": off, "index": i, "value": e, "level": level, "first": lo})
                        continue
                    if level:
                        node(e, level - 1, lo, f"entry {i} of the node at {off}")
                    else:
                        if e < head_end or e >= size:
                            raise Broken("records inside the file", f"record {lo} at {e} (entry {i} of the "
                                                                    f"leaf at {off}); the file is {size} "
                                                                    f"bytes, its head {head_end}")
                        offsets[lo] = e

            node(root, depth, 0, "the header's root")
            for k in range(count):
                v, used = _decode(current, b, offsets[k], flags, size)
                records.append((k, offsets[k], used, v))
            for k in range(1, count):
                if offsets[k] <= offsets[k - 1]:
                    raise Broken("entries in record order", f"record {k} at {offsets[k]}, record {k - 1} at "
                                                            f"{offsets[k - 1]}")
            spans = [(0, head_end, "the head")] + [(x["offset"], x["offset"] + NODE,
                                                   f"the level-{x['level']} node from record {x['first']}")
                                                  for x in nodes] + \
                    [(o, o + ln, f"record {k}") for k, o, ln, _ in records]
            spans.sort()
            for (a0, a1, an), (b0, b1, bn) in zip(spans, spans[1:]):
                if b0 < a1:
                    raise Broken("no overlaps", f"{an} ({a0} to {a1}) and {bn} ({b0} to {b1})")
            end = max(x[1] for x in spans)
            want_offs, want_nodes, want_root = expected_layout(stored, [r[2] for r in records])
            for k, o, ln, _ in records:
                if o != want_offs[k]:
                    raise Broken("offsets from the writes", f"record {k} at {o}; the appends put it at "
                                                            f"{want_offs[k]}")
            for x in nodes:
                w = want_nodes.get((x["level"], x["first"]))
                if w != x["offset"]:
                    raise Broken("offsets from the writes", f"the level-{x['level']} node from record "
                                                            f"{x['first']} at {x['offset']}; the appends put "
                                                            f"it at {w}")
            if want_root != root:
                raise Broken("offsets from the writes", f"the root at {root}; the appends put it at {want_root}")
    tail = size - end
    if pending:
        bad = [p for p in pending if not cut or p["value"] < end]
        if bad:
            p = bad[0]
            raise Broken("unfilled entries 0", f"entry {p['index']} of the level-{p['level']} node at "
                                               f"{p['node']} (record {p['first']} on) is {p['value']}, past "
                                               f"the count {count}" + (f", not past the counted end {end}"
                                                                       if cut else ""))
    if tail and not cut:
        raise Broken("end of file", f"{tail} bytes after the last record or node (at {end})")
    out["records"] = [dict({"number": k, "offset": o, "length": ln, "sha256": sha256(b[o:o + ln])},
                           **({"value": _jsonable(v)} if values else {})) for k, o, ln, v in records]
    out["nodes"] = nodes
    out["end"] = end
    out["tail"] = tail
    out["pending"] = pending
    return out


def walk_command(argv):
    """dtlg-walk FILE [--cut] [--no-values]: the walk as JSON on stdout, or
    the broken rule (exit status 1)."""
    args = [a for a in argv if not a.startswith("--")]
    opts = [a for a in argv if a.startswith("--")]
    if len(args) != 1 or any(o not in ("--cut", "--no-values") for o in opts):
        print("usage: python3 tools/vifile dtlg-walk FILE [--cut] [--no-values]", file=sys.stderr)
        return 2
    try:
        with open(args[0], "rb") as f:
            b = f.read()
    except OSError as e:
        print(f"vifile dtlg-walk: cannot read {args[0]}: {e.strerror}", file=sys.stderr)
        return 2
    try:
        out = walk(b, "--cut" in opts, "--no-values" not in opts)
    except Broken as e:
        json.dump({"broken": e.rule, "detail": e.detail}, sys.stdout)
        sys.stdout.write("\n")
        print(f"vifile dtlg-walk: {e.rule}: {e.detail}", file=sys.stderr)
        return 1
    json.dump(out, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


# --- what a reader must answer ------------------------------------------------------

NOT_DATALOG, END, INDEX = 71, 4, 6


def model_open(b, expected):
    """The answers OpenFileNode may give for the file with the record type
    expected (current layout): 71 for a file the check does not take or of
    another type (6 besides where the stored type does not convert), -1
    for one to convert first (a version below 0x06002000 or a type the
    conversion changes), else 0."""
    if len(b) < HEAD + 4 or b[:4] != b"DTLG":
        return [NOT_DATALOG]
    version = struct.unpack_from(">I", b, 4)[0]
    n = struct.unpack_from(">H", b, HEAD)[0]
    if not 2 <= version <= ENGINE or n < 4 or HEAD + n > len(b):
        return [NOT_DATALOG]
    if n + 6 > 0xFFFF:
        return [INDEX, NOT_DATALOG]
    lv = type_version(version)
    try:
        current, old = parse_stored(bytes(b[HEAD:HEAD + n]), lv)
    except VifileError:
        return [INDEX, NOT_DATALOG]
    extra = {INDEX} if version == 3 and version3_suspect(current) else set()
    if not well_formed(current) or not same_loosely(current, expected):
        return sorted({NOT_DATALOG} | extra)
    changed = version < ENGINE and tdm.serialize(current) != tdm.serialize(old, False, lv,
                                                                         daq_class=lv >= DAQ_CLASS)
    return sorted({-1 if version < SLICES or changed else 0} | extra)


def _head(b):
    count, root = struct.unpack_from(">II", b, 8)
    n = struct.unpack_from(">H", b, HEAD)[0]
    return count, root, HEAD + n


def _node_ok(b, off, head_end):
    return head_end <= off and off + NODE <= len(b)


def model_read(b, k, t, flags):
    """(codes, bytes or None): reading record k by number from a file that
    opens. Through an entry the format does not allow (0, inside the head,
    a node not wholly inside the file, a record past the end) the read must
    end in an error, 4 or 6, and never give data."""
    count, root, head_end = _head(b)
    if k >= count:
        return [END], None
    if not has_handles(t):
        off = head_end + k * fixed_size(t, flags)
    else:
        node = root
        for level in range(index_depth(count - 1), -1, -1):
            if not _node_ok(b, node, head_end):
                return [END, INDEX], None
            node = struct.unpack_from(">I", b, node + 4 * ((k >> (7 * level)) % 128))[0]
        off = node
        if off < head_end or off >= len(b):
            return [END, INDEX], None
    if off >= len(b):
        return [END], None
    try:
        _, used = flat.unflatten(t, b, off, flags)
    except flat.Short:
        return [END], None
    except (VifileError, struct.error, ValueError, IndexError, OverflowError):
        return [1, END, INDEX], None
    return [0], bytes(b[off:off + used])


def model_append(b, t):
    """The answers an append of one record must give: 0 unless an entry it
    reads on its way to the next record's leaf is one the format does not
    allow, which it must refuse (4 or 6) before writing anything."""
    if not has_handles(t):
        return [0]
    count, root, head_end = _head(b)
    k = count
    parent = None
    for level in range(index_depth(k), -1, -1):
        if new_node(k, level):
            break
        if parent is None:
            node = root
        else:
            node = struct.unpack_from(">I", b, parent + 4 * ((k >> (7 * (level + 1))) % 128))[0]
        if not _node_ok(b, node, head_end):
            return [END, INDEX]
        parent = node
    return [0]


# --- switches ---------------------------------------------------------------------

ENTRY_SWITCHES = ("entry_zero", "entry_past", "entry_in_header", "node_zero", "node_past", "node_in_header")
PLAIN_SWITCHES = ("magic", "version_1", "version_newer", "root_zero", "root_past", "root_in_header",
                  "type_bad_code", "type_size3", "type_odd_size", "type_size_past")


def apply_switch(bt, name):
    """The file with one malformed form."""
    b = bytearray(bt.content)
    size = len(b)
    variable = not bt.fixed
    if name.startswith("truncate:"):
        n = parse_int(name.split(":", 1)[1], "truncate")
        if not 0 <= n < size:
            raise VifileError(f"switch {name}: the file has {size} bytes")
        return bytes(b[:n])
    if name.startswith("count+"):
        n = parse_int(name[6:], name)
        if n <= 0:
            raise VifileError(f"switch {name}: a count past the index is larger")
        struct.pack_into(">I", b, 8, bt.count + n)
        return bytes(b)
    value = {"zero": 0, "past": size, "in_header": 8}
    if name in PLAIN_SWITCHES:
        if name == "magic":
            b[0:4] = b"DTLX"
        elif name == "version_1":
            struct.pack_into(">I", b, 4, 1)
        elif name == "version_newer":
            struct.pack_into(">I", b, 4, ENGINE + 1)
        elif name.startswith("root_"):
            if not variable or not bt.count:
                raise VifileError(f"switch {name}: needs records of variable size")
            struct.pack_into(">I", b, 12, value[name[5:]])
        elif name == "type_bad_code":
            b[HEAD + 3] = 0x0F
        elif name == "type_size3":
            struct.pack_into(">H", b, HEAD, 3)
        elif name == "type_odd_size":
            struct.pack_into(">H", b, HEAD, len(bt.stored) - 1)
        elif name == "type_size_past":
            if HEAD + 0xFFFE <= size:
                raise VifileError(f"switch {name}: needs a file under {HEAD + 0xFFFE} bytes")
            struct.pack_into(">H", b, HEAD, 0xFFFE)
        return bytes(b)
    kind, _, k = name.partition(":")
    if kind in ENTRY_SWITCHES and k:
        k = parse_int(k, name)
        if not variable or not 0 <= k < bt.count:
            raise VifileError(f"switch {name}: needs records of variable size and record {k} among them")
        nodes = {(lvl, first): off for off, lvl, first in bt.nodes}
        if kind.startswith("entry_"):
            at = nodes[(0, k - k % 128)] + 4 * (k % 128)
            what = kind[6:]
        else:
            if index_depth(bt.count - 1) < 1:
                raise VifileError(f"switch {name}: needs an index of two levels (129 records or more)")
            at = nodes[(1, k - k % 16384)] + 4 * ((k >> 7) % 128)
            what = kind[5:]
        struct.pack_into(">I", b, at, value[what])
        return bytes(b)
    raise VifileError(f"unknown switch {name!r} (try --list-switches)")


def switch_names(bt):
    names = list(PLAIN_SWITCHES) + ["count+1", "count+128"]
    if not bt.fixed and bt.count:
        ks = sorted({0, bt.count - 1})
        names += [f"{kind}:{k}" for kind in ENTRY_SWITCHES for k in ks]
    names.append(f"truncate:N (N from 0 to {len(bt.content) - 1}; the head is {HEAD + len(bt.stored)} bytes)")
    return names


# --- the command ------------------------------------------------------------------

def command(desc, base, switch):
    bt = build(desc, base)
    content = apply_switch(bt, switch) if switch else bt.content
    man = Manifest("dtlg")
    d = man.data
    depth = index_depth(bt.count - 1) if bt.count and not bt.fixed else None
    d.update({"version": bt.version, "layout": bt.lv, "count": bt.count, "root": bt.root,
              "type_size": len(bt.stored), "type_hex": bt.stored.hex(), "native_hex": tdm.serialize(bt.current).hex(),
              "fixed": bt.fixed, "record_size": bt.record_size, "depth": depth, "data_flags": bt.flags})
    man.line("dtlg", f"0x{bt.version:08X}", bt.count, bt.root, len(bt.stored), "fixed" if bt.fixed else "variable",
             bt.record_size if bt.fixed else "-", "-" if depth is None else depth, bt.flags)
    man.line("type", bt.stored.hex())
    man.line("native", d["native_hex"])
    d["records"] = []
    for k, (o, r) in enumerate(zip(bt.offsets, bt.records)):
        d["records"].append({"number": k, "offset": o, "length": len(r), "sha256": sha256(r), "hex": r.hex()})
        man.line("record", k, o, len(r), sha256(r))
    if bt.version < ENGINE:
        # What a conversion makes of each record: read in the file's form,
        # written again in the current one.
        d["converted"] = []
        for k, r in enumerate(bt.records):
            v, _ = flat.unflatten(bt.current, r, 0, bt.flags)
            c = flat.flatten(bt.current, v, 0x20, f"record {k} converted")
            d["converted"].append({"number": k, "length": len(c), "sha256": sha256(c), "hex": c.hex()})
            man.line("converted", k, len(c), sha256(c))
    d["nodes"] = [{"offset": o, "level": lv, "first": f} for o, lv, f in bt.nodes]
    for o, lv, f in bt.nodes:
        man.line("node", lv, f, o)
    d["appends"] = bt.appends
    for j, a in enumerate(bt.appends):
        man.line("append", j, a["first"], a["count"], "array" if a["batch"] else "single", a["end"])
    if bt.cut:
        c = bt.cut
        d["cut"] = {"first": c["first"], "count": c["count"], "batch": c["batch"], "keep": c["keep"],
                    "end": c["end"], "nodes": [{"offset": o, "level": lv, "first": f} for o, lv, f in c["nodes"]],
                    "records": [{"number": c["first"] + i, "offset": o, "length": len(r), "sha256": sha256(r),
                                 "hex": r.hex()} for i, (o, r) in enumerate(zip(c["offsets"], c["records"]))]}
        man.line("cut", c["first"], c["count"], "array" if c["batch"] else "single", c["keep"], c["end"])
        for r in d["cut"]["records"]:
            man.line("cutrecord", r["number"], r["offset"], r["length"], r["sha256"])
    if switch:
        d["switch"] = switch
    expect = []
    opened = model_open(content, bt.current)
    expect.append((("open",), opened, None))
    if opened == [0]:
        count = _head(content)[0]
        for k in range(count + 1):
            codes, got = model_read(content, k, bt.current, bt.flags)
            expect.append((("read", k), codes, sha256(got) if got is not None else None))
        expect.append((("append",), model_append(content, bt.current), None))
    man.expect(expect)
    for key, cut in (("walk", False), ("walk_cut", True)):
        try:
            walk(content, cut, values=False)
            d[key] = "ok"
        except Broken as e:
            d[key] = e.rule
    return content, man


def switches(desc, base):
    return switch_names(build(desc, base))
