"""A VI's data space: its type map ("DSTM") and flattened defaults ("DFDS").

The type map is a cluster: the 312-byte first element (the data space's
fixed header: an OpaqueBlock {312, 4}), the procedure header at data
offset 312 (a cluster of 43 U32 whose values are stored), fillers that
place the later elements at given data offsets (the user area starts at
0x200), the user's elements, and the tables the procedure header names
by TD offset: the node table, tables C, D and E, the dco table (60-byte
entries, each naming its transfer cluster by TD offset at +12), the
transfer clusters ({12 bytes, the value, further copies}), the clump
queue elements (48 bytes each), the parameter table ("PTAB"), the block
of lists 1 to 7 and the byte table. Data lies packed (alignment 1).

"DFDS" holds, in TD order through nested clusters, the flattened default
of every element flagged 0x20 without 0x08; when none is stored the map
itself carries 0x08 and there is no "DFDS"."""

from . import flat
from . import td as tdm
from .common import VifileError, data_bytes, only_keys, parse_int

HEADER_WORDS = 43
USER_AREA = 0x200
DCO_FIELDS = (  # (name, code, offset) of a dco entry's 60 bytes
    ("ctrl_id", "I16", 0), ("term_word", "U16", 2), ("b4", "U8", 4), ("b5", "U8", 5), ("b6", "U8", 6),
    ("con_num", "I8", 7), ("xfer_data", "U32", 8), ("xfer_td", "U32", 12), ("value_size", "U32", 16),
    ("w20", "U16", 20), ("b22", "U8", 22), ("b23", "U8", 23), ("copy0", "U32", 24), ("copy_mt", "U32", 28),
    ("ptr_slot", "U32", 32), ("elem_size", "U32", 36), ("b40", "U8", 40), ("b41", "U8", 41),
    ("hdr_size", "U8", 42), ("ndims", "U8", 43), ("copy_kind", "U8", 44), ("w45", "U16", 45),
    ("flags47", "U8", 47), ("proc48", "U32", 48), ("proc52", "U32", 52), ("proc56", "U32", 56))
DCO_GIVEN = {"ctrl_id", "term_word", "b4", "b5", "b6", "con_num", "w20", "b22", "b23", "ptr_slot",
             "elem_size", "b40", "b41", "hdr_size", "ndims", "copy_kind", "w45", "flags47", "proc48", "proc52",
             "proc56"}
FIRST_FORMS = {
    "opaque": {"code": "OpaqueBlock", "count": 312, "align": 4},
    "fixed": {"code": "FixedBlock", "count": 312},
    "fixed10": {"code": "FixedBlock", "count": 312, "extra_hex": "0400"},
}
DS_KEYS = ("first", "elements", "nodes", "signals", "table_d", "table_e", "dcos", "clumps", "ptab", "lists",
           "bytes", "header", "user_area", "store_all")


class Elem:
    def __init__(self, name, t, default=None, stored=False, inner=None):
        self.name = name
        self.td = t
        self.default = default      # the value flattened into DFDS
        self.stored = stored
        self.inner = inner          # per-element defaults of a cluster walked inside
        self.at = None


def _u32_cluster(n):
    return tdm.from_json({"code": "Cluster", "elems": ["U32"] * n})


def _fixed(n):
    return tdm.from_json({"code": "FixedBlock", "count": n})


def _table(given, what, unit=1):
    """An element from {"size": n} (or a count), {"words": [...]} or {"hex"}."""
    if isinstance(given, int):
        return Elem(what, _fixed(given * unit)), None
    only_keys(given, ("size", "count", "words", "hex", "at"), what)
    at = parse_int(given["at"], what + " at") if "at" in given else None
    if "words" in given:
        words = [parse_int(w, what) & 0xFFFFFFFF for w in given["words"]]
        return Elem(what, _u32_cluster(len(words)), words, True), at
    if "hex" in given:
        b = data_bytes({"hex": given["hex"]}, "", what)
        return Elem(what, _fixed(len(b)), {"hex": b.hex()}, True), at
    n = parse_int(given.get("size", given.get("count", 0)), what) * (1 if "size" in given else unit)
    return Elem(what, _fixed(n)), at


class Layout:
    def __init__(self):
        self.elems = []
        self.map = None
        self.header = [0] * HEADER_WORDS
        self.rows = []            # element rows for the manifest
        self.dfds = b""
        self.size = 0


def build(desc, conpane_count, code_entries=None, symbols=None, what="dataspace"):
    """Layout of the data space; code_entries gives the entry offsets for
    header +0x3C, +0x40, +0x44, symbols resolves dco procedure names."""
    only_keys(desc, DS_KEYS, what)
    code_entries = code_entries or {}
    symbols = symbols or {}
    lay = Layout()
    first = desc.get("first", "opaque")
    first_td = tdm.from_json(FIRST_FORMS.get(first, first) if isinstance(first, str) else first, what + " first")
    placed = [(Elem("header.fixed", first_td), None),
              (Elem("header.procs", _u32_cluster(HEADER_WORDS), None, True), None)]
    user_area = parse_int(desc.get("user_area", USER_AREA), what + " user_area")
    users = []
    for k, e in enumerate(desc.get("elements", [])):
        w = f"{what} element {k}"
        only_keys(e, ("name", "td", "at", "default", "empty_default", "inner_defaults"), w)
        t = tdm.from_json(e.get("td", "I32"), w + " td")
        el = Elem(e.get("name", f"e{k}"), t)
        if "default" in e:
            el.default, el.stored = e["default"], True
            t.flags |= 0x20
        elif e.get("empty_default"):
            t.flags |= 0x28
        elif "inner_defaults" in e:
            inner = tdm.skip_named(t)
            if inner.code != 0x50 or len(e["inner_defaults"]) != len(inner.elems):
                raise VifileError(f"{w}: inner_defaults needs a cluster and one value (or null) per element")
            el.inner = e["inner_defaults"]
            for sub, v in zip(inner.elems, el.inner):
                if v is not None:
                    sub.flags |= 0x20
        at = parse_int(e["at"], w + " at") if "at" in e else (user_area if k == 0 else None)
        users.append((el, at))
    placed += users

    # Tables named by the procedure header.
    hdr = lay.header
    tables = {}

    def add(key, el, at):
        placed.append((el, at))
        tables[key] = el

    nodes = desc.get("nodes", 0)
    node_count = nodes if isinstance(nodes, int) else parse_int(nodes.get("count", 0), "nodes")
    if node_count:
        el, at = _table({"size": 4 * node_count, "at": nodes["at"]} if isinstance(nodes, dict) and "at" in nodes
                        else 4 * node_count, "nodes")
        add("nodes", el, at)
    sig = desc.get("signals", 0)
    if isinstance(sig, int):
        sig_count, given = sig, 8 * sig
    else:
        only_keys(sig, ("count", "words", "at"), what + " signals")
        if "words" in sig:
            if len(sig["words"]) % 2:
                raise VifileError(f"{what} signals: two words per signal")
            sig_count, given = len(sig["words"]) // 2, sig
        else:
            sig_count = parse_int(sig.get("count", 0), "signals count")
            given = {"size": 8 * sig_count, **({"at": sig["at"]} if "at" in sig else {})}
    if sig_count:
        el, at = _table(given, "signals")
        add("signals", el, at)
    for key in ("table_d", "table_e"):
        if key in desc:
            el, at = _table(desc[key], key)
            add(key, el, at)

    dcos = desc.get("dcos", [])
    dco_rows = []
    xfers = []
    for i, d in enumerate(dcos):
        w = f"{what} dco {i}"
        only_keys(d, tuple(DCO_GIVEN) + ("value", "copies", "default", "at"), w)
        vt = tdm.from_json(d.get("value", "I32"), w + " value")
        copies = parse_int(d.get("copies", 5), w + " copies")
        if copies < 2:
            raise VifileError(f"{w}: copies 0 and 1 always exist")
        elems = [{"code": "FixedBlock", "count": 12}]
        xt = tdm.from_json({"code": "Cluster", "elems": elems})
        for _ in range(copies):
            xt.elems.append(tdm.from_json(d.get("value", "I32")))
        inner = None
        if "default" in d:
            inner = [None] + [d["default"]] * copies
            for sub in xt.elems[1:]:
                sub.flags |= 0x20
        xe = Elem(f"dco{i}.xfer", xt, inner=inner)
        xfers.append((xe, parse_int(d["at"], w + " at") if "at" in d else None))
        row = {}
        for name, _, _ in DCO_FIELDS:
            v = d.get(name, -1 if name == "con_num" else 0)
            if name in ("proc48", "proc52", "proc56") and isinstance(v, str) and not v.lstrip("-").isdigit() \
                    and not v.startswith("0x"):
                if v not in symbols:
                    raise VifileError(f"{w}: {name} names {v!r}, which the code does not define")
                v = symbols[v]
            row[name] = v
        row["_ptr"] = d.get("ptr_slot", 0)
        dco_rows.append(row)
        del vt
    if dcos:
        dt = tdm.from_json({"code": "Cluster", "elems": [{"code": "Cluster", "elems": [c for _, c, _ in DCO_FIELDS]}
                                                         for _ in dcos]})
        dt.flags |= 0x20
        add("dcos", Elem("dcos", dt, None, True), None)
        for xe, at in xfers:
            placed.append((xe, at))
    clumps = desc.get("clumps", 0)
    clump_count = clumps if isinstance(clumps, int) else parse_int(clumps.get("count", 0), "clumps")
    if clump_count:
        add("clumps", Elem("clumps", _fixed(48 * clump_count)),
            parse_int(clumps["at"], "clumps at") if isinstance(clumps, dict) and "at" in clumps else None)
    want_ptab = desc.get("ptab", True)
    if want_ptab:
        at = parse_int(want_ptab["at"], "ptab at") if isinstance(want_ptab, dict) else None
        add("ptab", Elem("ptab", _fixed(28 + 8 * conpane_count)), at)
    lists = desc.get("lists", {})
    only_keys(lists, ("1", "2", "3", "4", "5", "6", "7", "refresh4", "at"), what + " lists")
    entries = []
    counts = {}
    for k in range(1, 8):
        lst = [parse_int(x, f"list {k}") & 0xFFFFFFFF for x in lists.get(str(k), [])]
        counts[k] = len(lst)
        entries += lst
    if entries:
        add("lists", Elem("lists", _u32_cluster(len(entries)), entries, True),
            parse_int(lists["at"], "lists at") if "at" in lists else None)
    nbytes = desc.get("bytes", 0)
    byte_count = nbytes if isinstance(nbytes, int) else parse_int(nbytes.get("count", 0), "bytes")
    if byte_count:
        add("bytes", Elem("bytes", _fixed(byte_count)),
            parse_int(nbytes["at"], "bytes at") if isinstance(nbytes, dict) and "at" in nbytes else None)

    # Place everything, fillers first where an element asks for an offset.
    elems = []
    off = 0
    fill = 0
    for el, at in placed:
        if at is not None:
            if at < off:
                raise VifileError(f"{what}: {el.name} at {at}, but data offset {off} is already taken")
            if at > off:
                filler = Elem(f"filler{fill}", _fixed(at - off))
                filler.at = off
                elems.append(filler)
                fill += 1
                off = at
        if el.stored:
            el.td.flags |= 0x20
        el.at = off
        elems.append(el)
        off += tdm.data_size(el.td)
    lay.size = off
    lay.elems = elems
    top = tdm.TD(0x50)
    top.elems = [e.td for e in elems]

    # TD offsets of the top-level elements.
    rows = tdm.element_table(top, True, typemap=True)
    by_path = {r[0]: r for r in rows}
    tdoff = {}
    for k, el in enumerate(elems):
        tdoff[el.name] = by_path[str(k)][1]
    names = {el.name: el for el in elems}

    def data_of(name):
        return names[name].at

    # Now the dco rows can name their transfer clusters and pointer slots.
    dco_values = []
    for i, row in enumerate(dco_rows):
        row["xfer_td"] = tdoff[f"dco{i}.xfer"]
        p = row.pop("_ptr")
        if isinstance(p, str) and not p.lstrip("-").isdigit() and not p.startswith("0x"):
            if p not in names:
                raise VifileError(f"dco {i}: ptr_slot names {p!r}, which is no element")
            row["ptr_slot"] = data_of(p)
        dco_values.append([parse_int(row[name], f"dco {i} {name}") for name, _, _ in DCO_FIELDS])
    if dcos:
        names["dcos"].default = dco_values

    def td_of(key):
        return tdoff[tables[key].name] if key in tables else 0

    hdr[0x00 // 4] = node_count
    hdr[0x08 // 4] = td_of("nodes")
    hdr[0x0C // 4] = sig_count
    hdr[0x10 // 4] = 1 if sig_count else 0
    hdr[0x14 // 4] = td_of("signals")
    hdr[0x18 // 4] = len(dcos)
    hdr[0x20 // 4] = td_of("dcos")
    hdr[0x24 // 4] = clump_count
    hdr[0x2C // 4] = td_of("clumps")
    hdr[0x30 // 4] = conpane_count
    hdr[0x34 // 4] = 1 if "ptab" in tables else 0
    hdr[0x38 // 4] = td_of("ptab")
    hdr[0x3C // 4] = code_entries.get("qv_subvi", 0)
    hdr[0x40 // 4] = code_entries.get("qv_alt", 0)
    hdr[0x44 // 4] = code_entries.get("qv_main", 0)
    hdr[0x4C // 4] = 1 if "table_d" in tables else 0
    hdr[0x50 // 4] = td_of("table_d")
    hdr[0x54 // 4] = counts[1]
    hdr[0x5C // 4] = td_of("lists")
    hdr[0x60 // 4] = counts[2]
    hdr[0x68 // 4] = counts[3]
    hdr[0x70 // 4] = counts[4]
    hdr[0x74 // 4] = parse_int(lists.get("refresh4", 0), "refresh4")
    hdr[0x7C // 4] = counts[5]
    hdr[0x84 // 4] = counts[6]
    hdr[0x8C // 4] = counts[7]
    hdr[0x9C // 4] = td_of("table_e")
    hdr[0xA0 // 4] = byte_count
    hdr[0xA8 // 4] = td_of("bytes")
    for k, v in desc.get("header", {}).items():
        o = parse_int(k, "header word offset")
        if o % 4 or not 0 <= o < 4 * HEADER_WORDS:
            raise VifileError(f"header word {k}: a multiple of 4 below 0xAC")
        hdr[o // 4] = parse_int(v, f"header word {k}") & 0xFFFFFFFF
    names["header.procs"].default = list(hdr)

    # Defaults in TD order; one that is the type's empty value is flagged
    # 0x08 and not stored (unless store_all), and the map says when nothing
    # is stored.
    store_all = bool(desc.get("store_all", False))

    def stored(t, v):
        if not store_all and flat.is_default(t, v):
            t.flags |= 0x08
            return b""
        return flat.flatten(t, v, 0, what)

    out = bytearray()
    for el in elems:
        if el.stored:
            out += stored(el.td, el.default)
        elif el.inner is not None:
            inner = tdm.skip_named(el.td)
            for sub, v in zip(inner.elems, el.inner):
                if v is not None:
                    out += stored(sub, v)
    lay.dfds = bytes(out)
    if not out:
        top.flags |= 0x08
    lay.map = top
    for k, el in enumerate(elems):
        r = by_path[str(k)]
        lay.rows.append((el.name, r[1], el.at, tdm.data_size(el.td), el.td.code, el.td.flags))
    return lay


def header_words(lay):
    return list(lay.header)
