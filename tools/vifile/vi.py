"""VI files: resource files holding one VI or several, each VI's resources
under the ID its "RSID" resource (named by the VI, a big-endian u32)
gives: the header "QVSR" (68 bytes) or the older "QVIN" of a chosen length,
"CPTM" led by the connector pane, "DSTM" and "DFDS" (dataspace.py), the
link streams "LIvi", "LIfp", "LIds" (link.py), the code "VICD"
(codeblock.py), "VITS" and "DsEL" as given bytes, and the description
resources "STRG", "HLPT" (a big-endian length and text), "HLPP" (a
flattened path), "CPCT" (a type map); "TITL" (a short string) always
under ID 0 and "vers" under ID 4, whatever the VI's ID. Numbers are
big-endian, four-character codes in reading order.

Defaults: version 0x06108004, eState 1, kind 2, presence bits from what is
there (1 the type map, 2 the code, 4 the binding list), priority 1,
execution system 1. Switches make each load error of the loader."""
import struct

from . import codeblock, dataspace, link, rsrc
from . import path as pathform
from . import td as tdm
from .common import (Manifest, VifileError, be32, data_bytes, esc, fourcc, latin1, only_keys, parse_int, pstr,
                     sha256, u16, u32)
from .rsrc import Resource

ENGINE = 0x06108004
NEWER = 0x07008004
OLDER = 0x02008000
VI_KEYS = ("name", "id", "rsid", "header", "qvin_length", "version", "flags", "flags2", "menu", "presence",
           "word18", "panel_a", "panel_b", "instr_state", "exec_state", "priority", "kind", "exec_system",
           "identity", "bytes52", "vers4", "conpane", "cptm_extra", "dataspace", "links", "code", "strings",
           "VITS", "DsEL")
FILE_KEYS = ("type", "creator", "version", "vis", "layout", "extra_resources")

# switch -> (load error codes, what else)
SWITCHES = {
    "8": [8], "9": [9], "9_vers4": [9], "newer_ok": [0], "10": [10], "12": [12], "14": [14],
    "14_first_0x41": [14], "first_0x60_200": [0], "first_0x60": [0], "first_0x60_10": [0], "15": [15],
    "15_short": [15], "16": [16], "17": [17], "18": [18], "19": [19], "20": [20], "22": [22],
    "22_old_form": [22], "32": [32], "qvsr67": [8], "livi_other_name": [0], "cptm_bad": [12],
    "dstm_bad": [14, 15],
}
NOTES = {"first_0x60_200": "fixed_to_312_without_code_cannot_run", "livi_other_name": "owner_names_rewritten",
         "newer_ok": "newer_allowed_by_vers_4", "10": "older_than_the_engine_vers_4", "22": "platform_i486",
         "22_old_form": "no_code_tag_and_i486_at_16"}


def qvsr(h):
    return (struct.pack(">IIIIHHHHIIhhi", h["version"], h["flags"], h["flags2"], h["menu"], h["presence"],
                        h["word18"], h["panel_a"], h["panel_b"], h["instr_state"], h["exec_state"], h["priority"],
                        h["kind"], h["exec_system"]) +
            b"".join(be32(w) for w in h["identity"]) + h["bytes52"])


def qvin(h, length):
    b = bytearray(length)

    def put(off, fmt, v):
        n = struct.calcsize(fmt)
        if off + n <= length:
            struct.pack_into(fmt, b, off, v)

    put(0, ">I", h["flags"])
    put(16, ">I", 1 if h["presence"] & 2 else 0)
    put(28, ">I", 1 if h["presence"] & 1 else 0)
    put(44, ">H", h["word18"])
    put(52, ">I", h["instr_state"])
    put(84, ">H", h["panel_a"])
    put(86, ">H", h["panel_b"])
    put(88, ">h", h["priority"])
    put(90, ">h", h["kind"])
    put(96, ">I", h["version"])
    put(400, ">I", h["flags2"])
    put(404, ">i", h["exec_system"])
    put(412, ">I", h["exec_state"])
    put(424, ">I", h["menu"])
    if 476 <= length:
        b[460:476] = h["bytes52"]
    return bytes(b)


def _lenstr(s, what):
    b = latin1(s, what)
    return be32(len(b)) + b


def _links(given, cls, name, what):
    """A link stream from null (none), {"owners"} or {"entries"} (the VI's own owner)."""
    if given is None:
        return None
    if "owners" in given:
        return link.build(link.parse(given, what))[0]
    only_keys(given, ("entries", "words"), what)
    return link.build(link.parse({"owners": [{"class": cls, "name": name, "words": given.get("words", []),
                                              "entries": given.get("entries", [])}]}, what))[0]


class BuiltVI:
    def __init__(self):
        self.name = b""
        self.id = 0
        self.res = []            # Resources in file order
        self.ds = None
        self.block = None
        self.block_info = None
        self.cptm = None         # native TD bytes
        self.dstm = None
        self.expect = [0]
        self.note = None


def build_vi(v, base, k, switch=None):
    w = f"vi {k}"
    only_keys(v, VI_KEYS, w)
    if "name" not in v:
        raise VifileError(f"{w}: no name")
    bv = BuiltVI()
    name = latin1(v["name"], w + " name")
    if not 0 < len(name) <= 255:
        raise VifileError(f"{w}: a VI's name is 1 to 255 bytes")
    bv.name = name
    if "id" not in v and k:
        raise VifileError(f"{w}: each VI after the first needs its own id")
    rid = parse_int(v.get("id", 0), w + " id")
    bv.id = rid
    kind = parse_int(v.get("kind", 2), w + " kind")
    h = {"version": u32(v.get("version", ENGINE), "version"), "flags": u32(v.get("flags", 0), "flags"),
         "flags2": u32(v.get("flags2", 0), "flags2"), "menu": u32(v.get("menu", 0), "menu"),
         "word18": u16(v.get("word18", 0), "word18"), "panel_a": u16(v.get("panel_a", 0), "panel_a"),
         "panel_b": u16(v.get("panel_b", 0), "panel_b"), "instr_state": u32(v.get("instr_state", 0), "instr_state"),
         "exec_state": u32(v.get("exec_state", 1), "exec_state"), "priority": parse_int(v.get("priority", 1)),
         "kind": kind, "exec_system": parse_int(v.get("exec_system", 1), "exec_system"),
         "identity": [u32(x, "identity") for x in v.get("identity", [0, 0, 0])],
         "bytes52": data_bytes({"hex": v.get("bytes52", "00" * 16)}, base, "bytes52")}
    if len(h["identity"]) != 3 or len(h["bytes52"]) != 16:
        raise VifileError(f"{w}: identity is three words and bytes52 sixteen bytes")
    vers4 = v.get("vers4")
    if switch in ("9", "9_vers4", "newer_ok"):
        h["version"] = NEWER
        vers4 = None if switch == "9" else (0x07000000 if switch == "9_vers4" else ENGINE)
    if switch == "10":
        h["version"] = OLDER
    if switch in ("18", "19", "20"):
        h["flags2"] |= {"18": 0xC000, "19": 0x4000, "20": 0x8000}[switch]

    # Code first: the data space's header names its entries.
    blk = None
    code = None
    if v.get("code") is not None:
        blk = codeblock.from_desc(v["code"], base, w + " code")
        code, info = codeblock.layout(blk)
        bv.block, bv.block_info = blk, info
        if switch == "22":
            code = codeblock.malform(code, info, "platform")
        elif switch == "22_old_form":
            code = codeblock.malform(code, info, "platform_old_form")

    cp = tdm.from_json(v.get("conpane", {"code": "ConPane"}), w + " conpane")
    if cp.code != 0xF0:
        raise VifileError(f"{w}: CPTM is led by a connector pane (ConPane)")
    cptm = tdm.serialize(cp, True)
    bv.cptm = tdm.serialize(cp, False)
    for e in v.get("cptm_extra", []):
        t = tdm.from_json(e, w + " cptm_extra")
        cptm += tdm.serialize(t, True)
        bv.cptm += tdm.serialize(t, False)
    if switch == "cptm_bad":
        cptm = cptm[:3] + b"\x0f" + cptm[4:]

    dstm = dfds = None
    ds_desc = v.get("dataspace")
    if switch in ("14_first_0x41", "first_0x60", "first_0x60_10", "first_0x60_200") and ds_desc is None:
        ds_desc = {}
    if ds_desc is not None:
        ds_desc = dict(ds_desc)
        if switch in ("first_0x60", "first_0x60_200"):
            ds_desc["first"] = "fixed"
        elif switch == "first_0x60_10":
            ds_desc["first"] = "fixed10"
        entries = {n: o for n, o in blk.entries.items()} if blk else {}
        lay = dataspace.build(ds_desc, len(cp.terms), entries, blk.symbols if blk else {}, w + " dataspace")
        bv.ds = lay
        if switch == "15" and lay.map.flags & 0x08:
            lay.map.flags &= ~0x08
        dstm = bytearray(tdm.serialize(lay.map, True, typemap=True))
        bv.dstm = tdm.serialize(lay.map, False, typemap=True)
        if switch == "first_0x60_200":
            struct.pack_into(">I", dstm, 10, 200)
        if switch == "14_first_0x41":
            a41 = tdm.serialize(tdm.from_json({"code": "Array41", "dims": [-1], "elem": "U8"}), True)
            old = struct.unpack_from(">H", dstm, 6)[0]
            dstm[6:6 + old] = a41
            if len(dstm) <= 0xFFFE:
                struct.pack_into(">H", dstm, 0, len(dstm))
        if switch == "dstm_bad":
            first = struct.unpack_from(">H", dstm, 6)[0]
            dstm[6 + first + 3] = 0x0F
        dstm = bytes(dstm)
        dfds = lay.dfds if lay.dfds else None
        if switch == "15_short":
            if not dfds:
                raise VifileError("switch 15_short: the data space stores no defaults")
            dfds = dfds[:-1]
        if switch == "15":
            dfds = None

    presence = (1 if dstm is not None or switch == "14" else 0) | (2 if code is not None else 0) | \
               (4 if v.get("DsEL") is not None or switch == "32" else 0)
    h["presence"] = parse_int(v.get("presence", presence), "presence")

    R = bv.res

    def add(t, i, data, nm=None):
        R.append(Resource(t, i, data, nm))

    if v.get("rsid", True):
        add(b"RSID", rid, be32(rid), name)
    header = v.get("header", "QVSR")
    if switch != "8":
        if header == "QVSR":
            add(b"QVSR", rid, qvsr(h)[:67] if switch == "qvsr67" else qvsr(h))
        elif header == "QVIN":
            add(b"QVIN", rid, qvin(h, parse_int(v.get("qvin_length", 476), "qvin_length")))
        else:
            raise VifileError(f"{w}: header is QVSR or QVIN")
    if vers4 is not None:
        add(b"vers", 4, rsrc.vers_data(u32(vers4, "vers4")))
    strings = v.get("strings", {})
    only_keys(strings, ("STRG", "HLPT", "HLPP", "TITL", "CPCT"), w + " strings")
    if "TITL" in strings:
        add(b"TITL", 0, pstr(strings["TITL"], "TITL"))
    if switch != "12":
        add(b"CPTM", rid, cptm)
    if dstm is not None and switch != "14":
        add(b"DSTM", rid, dstm)
    if dfds is not None:
        add(b"DFDS", rid, dfds)
    links = v.get("links", {})
    only_keys(links, ("vi", "fp", "ds"), w + " links")
    owner = b"other name" if switch == "livi_other_name" else name
    for key, t, cls in (("vi", b"LIvi", "QVIN" if kind != 6 else "QVCC"), ("fp", b"LIfp", "FPHP"),
                        ("ds", b"LIds", "VIDS")):
        given = links.get(key, {"entries": []})
        if key == "ds" and dstm is None and "ds" not in links:
            continue
        if (key == "vi" and switch == "17") or (key == "ds" and switch == "16"):
            continue
        if switch == "livi_other_name" and given is not None and "owners" in given:
            given = {"owners": [dict(given["owners"][0], name=owner.decode("latin-1"))] + given["owners"][1:]}
        s = _links(given, cls, owner, f"{w} {t.decode()}")
        if s is not None:
            add(t, rid, s)
    if code is not None:
        add(b"VICD", rid, code)
    for t in ("VITS", "DsEL"):
        if v.get(t) is not None and not (t == "DsEL" and switch == "32"):
            add(t.encode(), rid, data_bytes(v[t], base, w + " " + t))
    if "STRG" in strings:
        add(b"STRG", rid, _lenstr(strings["STRG"], "STRG"))
    if "HLPT" in strings:
        add(b"HLPT", rid, _lenstr(strings["HLPT"], "HLPT"))
    if "HLPP" in strings:
        add(b"HLPP", rid, pathform.flatten(strings["HLPP"], "HLPP"))
    if "CPCT" in strings:
        add(b"CPCT", rid, tdm.serialize(tdm.from_json(strings["CPCT"], "CPCT"), True))
    if switch:
        bv.expect = SWITCHES[switch]
        bv.note = NOTES.get(switch)
    return bv


def _split_switch(switch, nvis):
    if switch is None:
        return None, 0
    name, _, at = switch.partition("@")
    k = parse_int(at, "switch VI index") if at else 0
    if name not in SWITCHES:
        raise VifileError(f"unknown switch {name!r}; vi switches: {', '.join(SWITCHES)} (NAME@K for VI K)")
    if not 0 <= k < nvis:
        raise VifileError(f"switch {switch}: the file has {nvis} VIs")
    return name, k


def build(desc, base, switch=None):
    only_keys(desc, FILE_KEYS, "vi description")
    vis = desc.get("vis", [])
    if not vis:
        raise VifileError("vi description: no vis")
    name, which = _split_switch(switch, len(vis))
    rd = rsrc.RsrcDesc(fourcc(desc.get("type", "QVIN"), "file type"), fourcc(desc.get("creator", "QUEN"), "creator"),
                       parse_int(desc.get("version", 3), "version"))
    rd.layout = dict(desc.get("layout", {}))
    built = []
    for k, v in enumerate(vis):
        bv = build_vi(v, base, k, name if k == which else None)
        built.append(bv)
        rd.resources += bv.res
    names = [b.name.lower() for b in built]
    if len(set(names)) != len(names):
        raise VifileError("vi description: two VIs of one name")
    if desc.get("extra_resources"):
        extra = rsrc.parse({"resources": desc["extra_resources"]}, base)
        rd.resources += extra.resources
    return rd, built


def command(desc, base, switch):
    rd, built = build(desc, base, switch)
    b = rsrc.build(rd)
    man = Manifest("vi")
    man.resources(rsrc.manifest_entries(b))
    rsrc.order_lines(man, b)
    from . import rsrcmodel
    man.expect(rsrcmodel.expectations(b.content))
    if switch:
        man.data["switch"] = switch
    man.data["vis"] = []
    for bv in built:
        n = esc(bv.name)
        man.line("vi", n, bv.id)
        d = {"name": bv.name.decode("latin-1"), "id": bv.id, "cptm_native": bv.cptm.hex()}
        man.line("native", n, "CPTM", bv.cptm.hex())
        if bv.ds is not None:
            lay = bv.ds
            man.line("native", n, "DSTM", bv.dstm.hex())
            man.line("dssize", n, lay.size)
            man.line("dfds", n, len(lay.dfds), sha256(lay.dfds))
            for en, a, off, size, code, fl in lay.rows:
                man.line("dselem", n, esc(en), a, off, size, f"0x{code:02X}", f"0x{fl:02X}")
            for i, word in enumerate(lay.header):
                man.line("dsword", n, i, f"0x{word:08X}")
            d.update({"dstm_native": bv.dstm.hex(), "ds_size": lay.size, "dfds_length": len(lay.dfds),
                      "header_words": lay.header,
                      "elements": [{"name": en, "td_offset": a, "data_offset": off, "data_size": size,
                                    "code": code, "flags": fl} for en, a, off, size, code, fl in lay.rows]})
        if bv.block is not None:
            d["code"] = codeblock.describe(man, bv.block, bv.block_info, ("code", n))
        man.expect([(("load", bv.name), bv.expect, None)])
        if bv.note:
            man.line("note", n, bv.note)
            d["note"] = bv.note
        man.data["vis"].append(d)
    return b.content, man


def switches(desc, base):
    return [f"{s}" for s in SWITCHES] + ["NAME@K (the switch on VI K)"]
