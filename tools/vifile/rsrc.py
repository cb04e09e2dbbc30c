"""Resource files ("RSRC"): the header, the data section of length-prefixed
blocks padded to 4, and the map of types, reference lists and names.

The canonical layout is the one the resource manager writes: header, data
blocks in description order from offset 32, the map last with its type list
at 52, reference lists in type order (types in order of first appearance,
references sorted by signed id) and the name list last, names in
description order. Foreign layouts that readers must also take (blocks out
of order, gaps, two references on one block, the type list elsewhere, any
attribute words, the map first) come from the description's "layout" and
per-resource keys; malformed files come from switches."""
import struct

from .common import (VifileError, be32, data_bytes, fourcc, has_data, latin1, only_keys, parse_int,
                     sha256, u16, u32)

RES_KEYS = ("type", "id", "name", "attrs", "hex", "text", "file", "zeros", "size", "fill", "pattern", "seed",
            "zero_every", "share", "gap_before", "slot", "data")
DESC_KEYS = ("version", "type", "creator", "resources", "layout", "embed", "lineend")
LAYOUT_KEYS = ("block_order", "data_gap", "map_gap", "map_first", "typelist_gap", "names_first", "map_reserved",
               "map_refnum", "map_attrs", "size")


class Resource:
    __slots__ = ("type", "id", "name", "attrs", "data", "share", "gap", "slot")

    def __init__(self, rtype, rid, data, name=None, attrs=0, share=None, gap=0, slot=0):
        self.type = rtype
        self.id = rid
        self.data = data
        self.name = name
        self.attrs = attrs
        self.share = share
        self.gap = gap
        self.slot = slot


class RsrcDesc:
    """A parsed description: what goes into the file and how it is laid out."""

    def __init__(self, ftype=b"????", creator=b"????", version=3, resources=None):
        self.version = version
        self.lineend = None
        self.type = ftype
        self.creator = creator
        self.resources = resources if resources is not None else []
        self.layout = {}
        self.embed = None

    def add(self, rtype, rid, data, name=None, attrs=0):
        self.resources.append(Resource(rtype, rid, data, name, attrs))
        return self.resources[-1]


def parse(desc, base):
    """RsrcDesc from the JSON description of the rsrc command."""
    only_keys(desc, DESC_KEYS, "rsrc description")
    rd = RsrcDesc(fourcc(desc.get("type", "????"), "file type"), fourcc(desc.get("creator", "????"), "creator"),
                  parse_int(desc.get("version", 3), "version"))
    if not 0 <= rd.version <= 0xFFFF:
        raise VifileError("version: must fit 16 bits")
    if "lineend" in desc:
        rd.lineend = data_bytes({"hex": desc["lineend"]}, base, "lineend")
        if len(rd.lineend) != 2:
            raise VifileError("lineend: two bytes")
    for i, r in enumerate(desc.get("resources", [])):
        what = f"resource {i}"
        only_keys(r, RES_KEYS, what)
        if "type" not in r or "id" not in r:
            raise VifileError(f"{what}: type and id are required")
        rid = parse_int(r["id"], what + " id")
        if not -0x80000000 <= rid <= 0x7FFFFFFF:
            raise VifileError(f"{what}: id {rid} is not a signed 32-bit number")
        name = r.get("name")
        if name is not None:
            name = latin1(name, what + " name")
            if len(name) > 255:
                raise VifileError(f"{what}: name longer than 255 bytes")
        share = r.get("share")
        if share is not None:
            share = parse_int(share, what + " share")
            if not 0 <= share < len(desc["resources"]) or share == i:
                raise VifileError(f"{what}: share names no other resource")
        if "data" in r:
            data = data_bytes(r["data"], base, what)
        elif has_data(r):
            data = data_bytes(r, base, what)
        else:
            data = None if share is not None else b""
        rd.resources.append(Resource(fourcc(r["type"], what + " type"), rid, data, name,
                                     u32(r.get("attrs", 0), what + " attrs"), share,
                                     parse_int(r.get("gap_before", 0), what + " gap_before"),
                                     u32(r.get("slot", 0), what + " slot")))
    for i, r in enumerate(rd.resources):
        if r.share is not None:
            t = rd.resources[r.share]
            if t.share is not None:
                raise VifileError(f"resource {i}: shares a block that is itself shared")
            if r.data is not None and r.data != t.data:
                raise VifileError(f"resource {i}: its bytes differ from the block it shares")
            r.data = t.data
    lay = desc.get("layout", {})
    only_keys(lay, LAYOUT_KEYS, "layout")
    rd.layout = dict(lay)
    if "embed" in desc:
        rd.embed = parse_embed(desc["embed"], base)
    return rd


def parse_embed(e, base):
    """An "embed" description: (prefix bytes, "APPB" flags byte or None)."""
    only_keys(e, ("prefix", "appb"), "embed")
    prefix = data_bytes(e.get("prefix", {"zeros": 0}), base, "embed prefix")
    appb = e.get("appb")
    if appb is not None:
        only_keys(appb, ("flags",), "embed appb")
        appb = parse_int(appb.get("flags", 1), "appb flags") & 0xFF
    return (prefix, appb)


class Built:
    """A file and where its parts lie (offsets from the file's start)."""

    def __init__(self):
        self.content = b""
        self.start = 0            # of the resource file inside an embedding
        self.data_off = 0         # absolute
        self.map_off = 0          # absolute
        self.map_size = 0
        self.entries = []         # per resource index: dict for the manifest
        self.type_order = []      # type codes in type-list order
        self.lists = []           # (type, [resource index in reference-list order])
        self.type_at = []         # absolute offset of each type entry
        self.ref_at = {}          # resource index -> absolute offset of its reference
        self.block_at = {}        # resource index -> absolute offset of its block (length word)
        self.typelist_at = 0
        self.namelist_at = 0
        self.name_len = 0
        self.trailer_at = None


def _ordered_types(res):
    order = []
    groups = {}
    for i, r in enumerate(res):
        g = groups.get(r.type)
        if g is None:
            g = groups[r.type] = []
            order.append(r.type)
        g.append(i)
    return order, groups


def build(rd, structural=None):
    """Lays the file out. structural names one malformed form that changes
    the layout itself (type_twice, unsorted_ids, overlap, name_past_map,
    typelist_past_map, namelist_past_map, reflist_past_map, header_copy)."""
    res = rd.resources
    lay = rd.layout
    b = Built()
    seen = set()
    for i, r in enumerate(res):
        key = (r.type, r.id)
        if key in seen:
            raise VifileError(f"resource {i}: type {r.type.decode('latin-1')!r} id {r.id} given twice")
        seen.add(key)

    # Data section: blocks in the chosen order, each with the gap before it.
    order = lay.get("block_order")
    if order is None:
        order = [i for i, r in enumerate(res) if r.share is None]
    else:
        order = [parse_int(x, "block_order") for x in order]
        want = sorted(i for i, r in enumerate(res) if r.share is None)
        if sorted(order) != want:
            raise VifileError("layout block_order: must list every unshared resource once")
    data = bytearray()
    doff = [0] * len(res)
    pack = struct.pack
    for i in order:
        r = res[i]
        if r.gap:
            if r.gap < 0:
                raise VifileError(f"resource {i}: negative gap_before")
            data += bytes(r.gap)
        doff[i] = len(data)
        n = len(r.data)
        data += pack(">I", n)
        data += r.data
        pad = -(n + 4) & 3
        if pad:
            data += bytes(pad)
    for i, r in enumerate(res):
        if r.share is not None:
            doff[i] = doff[r.share]
    if structural == "overlap":
        blocks = [i for i in order]
        if len(blocks) < 2 or len(res[blocks[0]].data) < 4:
            raise VifileError("switch overlap: needs two blocks, the first of four bytes or more")
        victim = next((i for i, r in enumerate(res) if i != blocks[0] and r.share is None), None)
        doff[victim] = doff[blocks[0]] + 4

    # Map contents.
    types, groups = _ordered_types(res)
    for t in types:
        groups[t].sort(key=lambda i: res[i].id)
    type_entries = [(t, groups[t]) for t in types]
    if structural in ("type_twice", "unsorted_ids"):
        k = next((j for j, (t, g) in enumerate(type_entries) if len(g) >= 2), None)
        if k is None:
            raise VifileError(f"switch {structural}: needs a type with two resources")
        t, g = type_entries[k]
        if structural == "type_twice":
            h = len(g) // 2
            type_entries[k:k + 1] = [(t, g[:h]), (t, g[h:])]
        else:
            type_entries[k] = (t, list(reversed(g)))
    names = bytearray()
    name_off = [-1] * len(res)
    for i, r in enumerate(res):
        if r.name is not None:
            name_off[i] = len(names)
            names.append(len(r.name))
            names += r.name
    nref = len(res)
    tl_size = 4 + 12 * len(type_entries)
    body = tl_size + 20 * nref
    tgap = parse_int(lay.get("typelist_gap", 0), "typelist_gap")
    if tgap < 0:
        raise VifileError("typelist_gap: negative")
    if lay.get("names_first"):
        nl = 52 + tgap
        tl = nl + len(names)
    else:
        tl = 52 + tgap
        nl = tl + body
    map_size = 52 + tgap + body + len(names)
    if structural == "name_past_map":
        k = next((i for i, r in enumerate(res) if r.name is not None), None)
        if k is None or lay.get("names_first"):
            raise VifileError("switch name_past_map: needs a named resource and the name list last")
        name_off[k] = len(names)

    # File layout (offsets from the resource file's start).
    dgap = parse_int(lay.get("data_gap", 0), "data_gap")
    mgap = parse_int(lay.get("map_gap", 0), "map_gap")
    if dgap < 0 or mgap < 0:
        raise VifileError("data_gap and map_gap: not negative")
    if not res:
        map_size = 0
    if lay.get("map_first") and res:
        map_rel = 32 + dgap
        data_rel = map_rel + map_size + mgap
        total = data_rel + len(data)
    else:
        data_rel = 32 + dgap
        map_rel = data_rel + len(data) + mgap
        total = map_rel + map_size
    if "size" in lay:
        want = parse_int(lay["size"], "layout size")
        if want < total or lay.get("map_first"):
            raise VifileError(f"layout size: {want} bytes cannot hold the {total} the file needs")
        mgap += want - total
        map_rel += want - total
        total = want
    if not res:
        map_rel = 32 + dgap + mgap
        total = map_rel
        data_rel = 32 + dgap

    version = rd.version
    lineend = rd.lineend if rd.lineend is not None else (b"\r\n" if version >= 3 else b"\0\0")
    header = (b"RSRC" + lineend + pack(">H", version) + rd.type + rd.creator +
              pack(">IIII", map_rel, map_size, data_rel, len(data)))
    buf = bytearray(total)
    buf[0:32] = header
    buf[data_rel:data_rel + len(data)] = data
    if res:
        m = map_rel
        copy = bytearray(header)
        if structural == "header_copy":
            copy[15] ^= 1
        buf[m:m + 32] = copy
        tl_word = tl
        nl_word = nl if names else 0
        if structural == "typelist_past_map":
            tl_word = map_size + 1
        if structural == "namelist_past_map":
            nl_word = map_size + 1
        struct.pack_into(">IIIII", buf, m + 32, u32(lay.get("map_reserved", 0), "map_reserved"),
                         u32(lay.get("map_refnum", 0), "map_refnum"), u32(lay.get("map_attrs", 0), "map_attrs"),
                         tl_word, nl_word)
        p = m + tl
        struct.pack_into(">I", buf, p, (len(type_entries) - 1) & 0xFFFFFFFF)
        refpos = 4 + 12 * len(type_entries)  # from the type list's start
        b.typelist_at = p
        for j, (t, g) in enumerate(type_entries):
            ro = refpos
            if structural == "reflist_past_map" and j == 0:
                ro = map_size - tl
            b.type_order.append(t)
            b.lists.append((t, list(g)))
            b.type_at.append(p + 4 + 12 * j)
            struct.pack_into(">4sII", buf, p + 4 + 12 * j, t, len(g) - 1, ro)
            for k, i in enumerate(g):
                r = res[i]
                q = p + refpos + 20 * k
                b.ref_at[i] = q
                struct.pack_into(">iiIII", buf, q, r.id, name_off[i], r.attrs, doff[i], r.slot)
            refpos += 20 * len(g)
        buf[m + nl:m + nl + len(names)] = names
        b.namelist_at = m + nl
        b.name_len = len(names)

    prefix = b""
    trailer = b""
    if rd.embed is not None:
        prefix, appb = rd.embed
        off = struct.pack("<I", len(prefix))
        trailer = off if appb is None else b"APPB" + struct.pack("<I", 4) + bytes([appb, 0, 0, 0]) + off
    b.start = len(prefix)
    b.content = prefix + bytes(buf) + trailer if (prefix or trailer) else bytes(buf)
    if trailer:
        b.trailer_at = len(b.content) - 4
    s = b.start
    b.data_off = s + data_rel
    b.map_off = s + map_rel
    b.map_size = map_size
    b.typelist_at += s if res else 0
    b.namelist_at += s if res else 0
    b.ref_at = {i: q + s for i, q in b.ref_at.items()}
    b.type_at = [q + s for q in b.type_at]
    for i, r in enumerate(res):
        b.block_at[i] = s + data_rel + doff[i]
        b.entries.append({"type": r.type, "id": r.id, "name": r.name, "attrs": r.attrs,
                          "offset": s + data_rel + doff[i] + 4, "length": len(r.data), "data": r.data})
    return b


def manifest_entries(b):
    return [dict(e, sha256=sha256(e["data"])) for e in b.entries]


def order_lines(man, b):
    """The order readers list: types as the type list holds them
    (RGetIndType) and, per type, ids as its reference list holds them
    (RGetInd), both counted from 1."""
    from .common import esc
    man.data["types"] = []
    for j, (t, g) in enumerate(b.lists, 1):
        ids = [b.entries[i]["id"] for i in g]
        man.line("type", j, esc(t), len(g))
        for k, rid in enumerate(ids, 1):
            man.line("ind", esc(t), k, rid)
        man.data["types"].append({"type": t.decode("latin-1"), "ids": ids})


def field_table(rd, b):
    """name -> (offset, width, byte order) of every header and map field, for
    the switches that move one field by a value."""
    f = {}
    s = b.start
    for base, pre in ((s, "hdr"), (b.map_off, "copy")):
        if pre == "copy" and not rd.resources:
            continue
        f[pre + ".magic"] = (base, 4, "big")
        f[pre + ".lineend"] = (base + 4, 2, "big")
        f[pre + ".version"] = (base + 6, 2, "big")
        f[pre + ".type"] = (base + 8, 4, "big")
        f[pre + ".creator"] = (base + 12, 4, "big")
        f[pre + ".map_offset"] = (base + 16, 4, "big")
        f[pre + ".map_size"] = (base + 20, 4, "big")
        f[pre + ".data_offset"] = (base + 24, 4, "big")
        f[pre + ".data_size"] = (base + 28, 4, "big")
    if rd.resources:
        m = b.map_off
        for k, name in enumerate(("reserved", "refnum", "attrs", "typelist_offset", "namelist_offset")):
            f["map." + name] = (m + 32 + 4 * k, 4, "big")
        f["types.count"] = (b.typelist_at, 4, "big")
        for j, q in enumerate(b.type_at):
            f[f"type.{j}.refcount"] = (q + 4, 4, "big")
            f[f"type.{j}.reflist_offset"] = (q + 8, 4, "big")
        for i, q in sorted(b.ref_at.items()):
            for k, name in enumerate(("id", "name_offset", "attrs", "data_offset", "slot")):
                f[f"ref.{i}.{name}"] = (q + 4 * k, 4, "big")
        for i, r in enumerate(rd.resources):
            if r.share is None:
                f[f"block.{i}.length"] = (b.block_at[i], 4, "big")
    if b.trailer_at is not None:
        f["trailer.offset"] = (b.trailer_at, 4, "little")
    return f


STRUCTURAL = ("header_copy", "type_twice", "unsorted_ids", "overlap", "name_past_map", "typelist_past_map",
              "namelist_past_map", "reflist_past_map")


def switch_names(rd, b):
    names = list(STRUCTURAL)
    for k in field_table(rd, b):
        names += [k + "+1", k + "-1"]
    names.append(f"truncate:N (N from 0 to {len(b.content) - 1})")
    return names


def apply_switch(rd, name):
    """Builds the file with one malformed form: a structural one, FIELD+N,
    FIELD-N or FIELD=V on a header or map field, or truncate:N."""
    if name in STRUCTURAL:
        return build(rd, name)
    b = build(rd)
    if name.startswith("truncate:"):
        n = parse_int(name.split(":", 1)[1], "truncate")
        if not 0 <= n < len(b.content):
            raise VifileError(f"switch {name}: the file has {len(b.content)} bytes")
        b.content = b.content[:n]
        return b
    fields = field_table(rd, b)
    for op in ("+", "-", "="):
        k, sep, v = name.rpartition(op)
        if sep and k in fields:
            break
    else:
        raise VifileError(f"unknown switch {name!r} (try --list-switches)")
    off, width, order = fields[k]
    cur = int.from_bytes(b.content[off:off + width], order)
    v = parse_int(v, name)
    new = v if op == "=" else cur + v if op == "+" else cur - v
    c = bytearray(b.content)
    c[off:off + width] = (new % (1 << 8 * width)).to_bytes(width, order)
    b.content = bytes(c)
    return b


def string_list(strings, what="string list"):
    """Data of a 'STR#' resource: a big-endian i16 count and the short strings."""
    if len(strings) > 0x7FFF:
        raise VifileError(f"{what}: more than 32767 strings")
    out = bytearray(struct.pack(">h", len(strings)))
    for s in strings:
        b = latin1(s, what)
        if len(b) > 255:
            raise VifileError(f"{what}: a string of {len(b)} bytes")
        out.append(len(b))
        out += b
    return bytes(out)


def vers_data(number, region=0, short="", long=""):
    """Data of a 'vers' resource: the version number, region, short and long texts."""
    return be32(number) + struct.pack(">H", u16(region, "vers region")) + _p(short) + _p(long)


def _p(s):
    b = latin1(s, "vers text")
    if len(b) > 255:
        raise VifileError("vers text: longer than 255 bytes")
    return bytes([len(b)]) + b


def command(desc, base, switch):
    from .common import Manifest
    from . import rsrcmodel
    rd = parse(desc, base)
    b = apply_switch(rd, switch) if switch else build(rd)
    man = Manifest("rsrc")
    man.resources(manifest_entries(b))
    order_lines(man, b)
    if switch:
        man.data["switch"] = switch
    man.expect(rsrcmodel.expectations(b.content))
    return b.content, man


def switches(desc, base):
    rd = parse(desc, base)
    return switch_names(rd, build(rd))
