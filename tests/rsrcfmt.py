#!/usr/bin/env python3
# Independent writer and strict reader of the engine's resource files
# ("RSRC"), for tests of the resource manager: tests write fixtures with
# it and check the files the manager writes with it.
#
#   rsrcfmt.py write DESC.json OUT
#   rsrcfmt.py read FILE [--raw]
#
# DESC: {"version": 2|3, "type": "4CC", "creator": "4CC", "map_attrs": int,
#        "embed_prefix": N, "resources": [{"type", "id", "name" (or null),
#        "attrs", "data_hex"}]}
# embed_prefix N > 0 puts N filler bytes before the resource file and a
# little-endian trailer holding N after it. A description without
# resources is written as the 32-byte empty file (no map, so map_attrs
# reads back 0).
# A resource may, in place of a block of its own, take the block of an
# earlier resource of the list: "share": I points its reference at the
# block of resource I (its data_hex, when given, must be that block's);
# "overlap": [I, K] points it K > 0 bytes into the block of resource I, so
# that the two blocks overlap without being equal (data_hex is not used).
# The reader accepts references that share a block and refuses blocks
# that overlap otherwise.
# read prints the same shape (resources sorted by type bytes, then signed
# id); --raw adds a "layout" object. A malformed file gives exit status 1
# and one line on stderr; a bad command or description gives exit status 2.
#
# File layout (all big-endian but the trailer): 32-byte header; data
# section of blocks {u32 length, bytes, zero padding to 4}; map: header
# copy, reserved, refnum, attributes, type-list offset, name-list offset,
# type list {count-1, entries {type, refs-1, ref-list offset}}, reference
# lists {id, name offset or -1, attrs, data offset, handle slot}, names.

import json
import struct
import sys

HEADER = 32
MAP_HEAD = 52
TYPE_ENTRY = 12
REF = 20
CRLF = b"\r\n"


class Malformed(Exception):
    pass


class BadDesc(Exception):
    pass


def fourcc(text):
    if not isinstance(text, str) or len(text) != 4:
        raise BadDesc("four-character code must be 4 characters: %r" % (text,))
    return text.encode("latin-1")


def pad4(n):
    return (n + 3) & ~3


# ---- writer ----

def build(desc):
    version = desc["version"]
    if version not in (2, 3):
        raise BadDesc("version must be 2 or 3")
    ftype, creator = fourcc(desc["type"]), fourcc(desc["creator"])
    # Version 2 files need no line-end word; leave it out so that readers
    # are shown to accept its absence.
    line_end = CRLF if version >= 3 else b"\0\0"
    prefix = desc.get("embed_prefix", 0)
    if not isinstance(prefix, int) or prefix < 0:
        raise BadDesc("embed_prefix must be a non-negative integer")
    map_attrs = desc.get("map_attrs", 0)
    if not 0 <= map_attrs < 2**32:
        raise BadDesc("map_attrs must be an unsigned 32-bit number")

    types = []  # in order of first appearance, as the manager appends them
    by_type = {}
    for r in desc["resources"]:
        t = fourcc(r["type"])
        rid = r["id"]
        if not isinstance(rid, int) or not -2**31 <= rid < 2**31:
            raise BadDesc("id must be a signed 32-bit number: %r" % (rid,))
        if not 0 <= r.get("attrs", 0) < 2**32:
            raise BadDesc("attrs must be an unsigned 32-bit number")
        if t not in by_type:
            types.append(t)
            by_type[t] = []
        if any(o["id"] == rid for o in by_type[t]):
            raise BadDesc("duplicate resource %r %d" % (r["type"], rid))
        by_type[t].append(r)

    # Data section: blocks in description order; a shared or overlapping
    # reference gets no block of its own.
    data = bytearray()
    data_off = {}
    payloads = {}
    res = desc["resources"]
    for i, r in enumerate(res):
        if "share" in r or "overlap" in r:
            if "share" in r and "overlap" in r:
                raise BadDesc("share and overlap exclude each other")
            j, k = (r["share"], 0) if "share" in r else tuple(r["overlap"])
            if not isinstance(j, int) or not 0 <= j < i or id(res[j]) not in payloads:
                raise BadDesc("share/overlap must name an earlier resource with its own block")
            if "overlap" in r and (not isinstance(k, int) or k <= 0):
                raise BadDesc("an overlap needs an offset K > 0")
            if "share" in r and r.get("data_hex", payloads[id(res[j])].hex()) != payloads[id(res[j])].hex():
                raise BadDesc("a shared block's data_hex must be the block's")
            data_off[id(r)] = data_off[id(res[j])] + k
            continue
        payload = bytes.fromhex(r["data_hex"])
        payloads[id(r)] = payload
        data_off[id(r)] = len(data)
        data += struct.pack(">I", len(payload)) + payload
        data += bytes(pad4(len(data)) - len(data))

    # Name list: names in description order.
    names = bytearray()
    name_off = {}
    for r in desc["resources"]:
        if r.get("name") is None:
            name_off[id(r)] = -1
            continue
        raw = r["name"].encode("latin-1")
        if len(raw) > 255:
            raise BadDesc("name longer than 255 bytes")
        name_off[id(r)] = len(names)
        names += bytes([len(raw)]) + raw

    def header(map_off, map_size, data_size):
        return (b"RSRC" + line_end + struct.pack(">H", version) + ftype +
                creator + struct.pack(">IIII", map_off, map_size, HEADER,
                                      data_size))

    if not types:
        body = header(HEADER, 0, 0)
    else:
        tlist = struct.pack(">I", len(types) - 1)
        refs = bytearray()
        ref_base = 4 + TYPE_ENTRY * len(types)
        for t in types:
            rs = sorted(by_type[t], key=lambda r: r["id"])
            tlist += t + struct.pack(">II", len(rs) - 1, ref_base + len(refs))
            for r in rs:
                refs += struct.pack(">iiIII", r["id"], name_off[id(r)],
                                    r.get("attrs", 0), data_off[id(r)], 0)
        lists = tlist + refs
        map_size = MAP_HEAD + len(lists) + len(names)
        map_off = HEADER + len(data)
        hdr = header(map_off, map_size, len(data))
        name_list = MAP_HEAD + len(lists) if names else 0
        mp = hdr + struct.pack(">IIIII", 0, 0, map_attrs,
                               MAP_HEAD, name_list) + lists + names
        body = hdr + data + mp
    if prefix == 0:
        return bytes(body)
    return bytes(prefix) + body + struct.pack("<I", prefix)


# ---- reader ----

def u32(buf, off):
    return struct.unpack_from(">I", buf, off)[0]


def valid_header(buf, start):
    if start + HEADER > len(buf) or buf[start:start + 4] != b"RSRC":
        return False
    version = struct.unpack_from(">H", buf, start + 6)[0]
    return version == 2 or (version >= 3 and buf[start + 4:start + 6] == CRLF)


def no_overlap(regions, what, shared=False):
    # regions: (start, end, label); empty regions overlap nothing. With
    # shared, equal regions are one region (references sharing a block).
    spans = sorted(r for r in regions if r[1] > r[0])
    if shared:
        spans = [r for i, r in enumerate(spans)
                 if i == 0 or r[:2] != spans[i - 1][:2]]
    for a, b in zip(spans, spans[1:]):
        if b[0] < a[1]:
            raise Malformed("%s overlap: %s and %s" % (what, a[2], b[2]))


def parse(buf):
    if valid_header(buf, 0):
        start, end = 0, len(buf)
    else:
        if len(buf) < 4:
            raise Malformed("not a resource file (too short)")
        start = struct.unpack_from("<I", buf, len(buf) - 4)[0]
        end = len(buf) - 4
        if start + HEADER > end or not valid_header(buf, start):
            raise Malformed("not a resource file (no valid header at 0 or "
                            "at the trailer's offset %d)" % start)
    hdr = buf[start:start + HEADER]
    version = struct.unpack_from(">H", hdr, 6)[0]
    map_off, map_size, data_off, data_size = struct.unpack_from(">IIII", hdr, 16)
    length = end - start

    def inside(off, size, what):
        if off + size > length:
            raise Malformed("%s (offset %d, size %d) runs past the file (%d)"
                            % (what, off, size, length))

    inside(data_off, data_size, "data section")
    inside(map_off, map_size, "map")
    no_overlap([(0, HEADER, "header"),
                (data_off, data_off + data_size, "data section"),
                (map_off, map_off + map_size, "map")], "file regions")
    out = {"version": version, "type": hdr[8:12].decode("latin-1"),
           "creator": hdr[12:16].decode("latin-1"), "map_attrs": 0,
           "embed_prefix": start, "resources": []}
    layout = {"file_size": len(buf), "map_offset": map_off,
              "map_size": map_size, "data_offset": data_off,
              "data_size": data_size}
    if map_size == 0:
        return out, layout
    if map_size < HEADER or HEADER < map_size < MAP_HEAD:
        raise Malformed("map size %d cannot hold the map's head" % map_size)
    mp = buf[start + map_off:start + map_off + map_size]
    for lo, hi, field in ((0, 4, "magic"), (4, 6, "line-end word"),
                          (6, 8, "version"), (8, 12, "type"),
                          (12, 16, "creator")):
        if mp[lo:hi] != hdr[lo:hi]:
            raise Malformed("map's header copy: %s differs from the header"
                            % field)
    layout["header_copy_equal"] = mp[:HEADER] == hdr
    if map_size == HEADER:
        return out, layout

    _, _, attrs, tl_off, nl_off = struct.unpack_from(">IIIII", mp, 32)
    out["map_attrs"] = attrs
    layout.update(type_list_offset=tl_off, name_list_offset=nl_off)
    if not MAP_HEAD <= tl_off <= map_size - 4:
        raise Malformed("type-list offset %d outside the map (%d)"
                        % (tl_off, map_size))
    if nl_off != 0 and not MAP_HEAD <= nl_off <= map_size:
        raise Malformed("name-list offset %d outside the map (%d)"
                        % (nl_off, map_size))
    ntypes = u32(mp, tl_off) + 1
    if tl_off + 4 + TYPE_ENTRY * ntypes > map_size:
        raise Malformed("type list of %d types runs past the map" % ntypes)
    regions = [(0, MAP_HEAD, "map head"),
               (tl_off, tl_off + 4 + TYPE_ENTRY * ntypes, "type list")]
    blocks, seen_types, type_order = [], set(), []
    for i in range(ntypes):
        e = tl_off + 4 + TYPE_ENTRY * i
        t = mp[e:e + 4]
        nrefs = u32(mp, e + 4) + 1
        rl = tl_off + u32(mp, e + 8)
        tname = t.decode("latin-1")
        if t in seen_types:
            raise Malformed("type %r listed twice" % tname)
        seen_types.add(t)
        type_order.append(tname)
        if rl + REF * nrefs > map_size:
            raise Malformed("reference list of %r runs past the map" % tname)
        regions.append((rl, rl + REF * nrefs, "references of %r" % tname))
        prev = None
        for k in range(nrefs):
            rid, noff, rattrs, doff, _ = struct.unpack_from(">iiIII", mp,
                                                            rl + REF * k)
            what = "resource %r %d" % (tname, rid)
            if prev is not None and rid <= prev:
                raise Malformed("references of %r not sorted by id at %d"
                                % (tname, rid))
            prev = rid
            name = None
            if noff != -1:
                if noff < 0 or nl_off == 0 or nl_off + noff >= map_size:
                    raise Malformed("%s: name offset %d past the name list"
                                    % (what, noff))
                p = nl_off + noff
                n = mp[p]
                if p + 1 + n > map_size:
                    raise Malformed("%s: name runs past the name list" % what)
                name = mp[p + 1:p + 1 + n].decode("latin-1")
                regions.append((p, p + 1 + n, what + " name"))
            if doff + 4 > data_size:
                raise Malformed("%s: data offset %d past the data section"
                                % (what, doff))
            blk = start + data_off + doff
            dlen = u32(buf, blk)
            if doff + pad4(4 + dlen) > data_size:
                raise Malformed("%s: data block of %d bytes runs past the "
                                "data section" % (what, dlen))
            if any(buf[blk + 4 + dlen:blk + pad4(4 + dlen)]):
                raise Malformed("%s: data block padding is not zero" % what)
            blocks.append((doff, doff + pad4(4 + dlen), what + " data"))
            out["resources"].append(
                {"type": tname, "id": rid, "name": name, "attrs": rattrs,
                 "data_hex": buf[blk + 4:blk + 4 + dlen].hex()})
            layout.setdefault("blocks", []).append(
                {"type": tname, "id": rid, "data_offset": doff,
                 "name_offset": noff})
    no_overlap(regions, "map regions")
    no_overlap(blocks, "data blocks", shared=True)
    layout["type_order"] = type_order
    out["resources"].sort(key=lambda r: (r["type"].encode("latin-1"), r["id"]))
    return out, layout


def dump(obj):
    # One resource a line, so that tests can also compare text.
    head = {k: v for k, v in obj.items() if k != "resources"}
    text = json.dumps(head)[:-1] + ', "resources": ['
    rows = [json.dumps(r) for r in obj["resources"]]
    if rows:
        text += "\n " + ",\n ".join(rows) + "\n"
    return text + "]}"


def main(argv):
    try:
        if len(argv) == 3 and argv[0] == "write":
            with open(argv[1], encoding="utf-8") as f:
                desc = json.load(f)
            with open(argv[2], "wb") as f:
                f.write(build(desc))
            return 0
        if len(argv) in (2, 3) and argv[0] == "read" and argv[2:] in ([], ["--raw"]):
            with open(argv[1], "rb") as f:
                buf = f.read()
            out, layout = parse(buf)
            if argv[2:]:
                out["layout"] = layout
            print(dump(out))
            return 0
    except Malformed as e:
        print("rsrcfmt: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    except (BadDesc, KeyError, TypeError, ValueError, OSError) as e:
        print("rsrcfmt: %s" % e, file=sys.stderr)
        return 2
    print("usage: rsrcfmt.py write DESC.json OUT | read FILE [--raw]",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
