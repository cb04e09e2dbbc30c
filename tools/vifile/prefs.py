"""Flattened preference sets: u32 n, n headers of 12 bytes {u32 id, u32 L1
(live value), u32 L2 (default value, 0 when defaults are not sent)}, all
little-endian, then per entry L1 bytes of the live value and L2 of the
default, each in the flattened form of its type: 3 a big-endian I32, 0x31
a handle's bytes (a short-string list: i32 count in native order and the
strings) after a big-endian byte count, 0x32 a "PTH0" path.

Description: {"defaults": bool, "values": {"16": {"live": 1, "default":
0}, "143": {"live": ["+*"]}, "193": {"live": {"type": 0, "names": [...]}}}}.
Entries follow the preference table's order; a row whose live value is -1
has no entry."""
import struct

from . import flat
from . import path as pathform
from . import td as tdm
from .common import Manifest, VifileError, only_keys, parse_int

# (preference id, settings word, type code), in table order.
TABLE = ((16, 102, 3), (27, 33, 3), (29, 34, 3), (31, 205, 3), (135, 207, 3), (136, 208, 3), (138, 214, 3),
         (139, 215, 3), (140, 216, 3), (143, 210, 0x31), (149, 209, 3), (151, 211, 0x31), (184, 248, 0x31),
         (190, 250, 0x31), (191, 251, 0x31), (193, 252, 0x32), (194, 253, 3), (195, 254, 0x32), (196, 255, 3))
TYPES = {i: t for i, _, t in TABLE}
SWITCHES = ("l1_past_end", "count_past", "l1_unread", "l1_cut", "cpstr_count", "bad_path", "unknown_id", "omit")


def value_bytes(ptype, v, what):
    if ptype == 3:
        return flat.flatten(tdm.from_json("I32"), v, 0, what)
    if ptype == 0x31:
        if isinstance(v, list):
            return flat.flatten(tdm.from_json("AZHandle"), {"cpstr": v}, 0, what)
        if isinstance(v, dict):
            only_keys(v, ("hex", "cpstr", "count"), what)
            return flat.flatten(tdm.from_json("AZHandle"), v, 0, what)
        raise VifileError(f"{what}: a list of strings or {{\"hex\"}}")
    return pathform.flatten(v, what)


def _absent(ptype, v):
    return v is None or (ptype == 3 and parse_int(v) == -1) or (ptype != 3 and v == -1)


def build(desc, switch=None):
    only_keys(desc, ("defaults", "values"), "prefs description")
    if switch and switch not in SWITCHES:
        raise VifileError(f"unknown switch {switch!r}; prefs switches: {', '.join(SWITCHES)}")
    defaults = bool(desc.get("defaults", False))
    given = desc.get("values", {})
    for k in given:
        if parse_int(k, "preference id") not in TYPES:
            raise VifileError(f"preference {k}: no row of the preference table has this id")
    entries = []
    for pid, word, ptype in TABLE:
        v = given.get(str(pid))
        if v is None:
            continue
        only_keys(v, ("live", "default"), f"preference {pid}")
        if _absent(ptype, v.get("live")):
            continue
        live = value_bytes(ptype, v["live"], f"preference {pid} live")
        if defaults:
            if "default" not in v:
                raise VifileError(f"preference {pid}: defaults are sent, so it needs a default")
            dflt = value_bytes(ptype, v["default"], f"preference {pid} default")
        else:
            dflt = b""
        entries.append([pid, ptype, live, dflt])
    if switch in ("l1_unread", "l1_cut", "omit") and not entries:
        raise VifileError(f"switch {switch}: needs an entry")
    lens = None
    if switch == "omit":
        entries = entries[1:]
    if switch == "unknown_id":
        entries.append([999, 3, struct.pack(">i", 7), struct.pack(">i", 7) if defaults else b""])
    if switch == "cpstr_count":
        e = next((e for e in entries if e[1] == 0x31 and len(e[2]) >= 8), None)
        if e is None:
            raise VifileError("switch cpstr_count: needs a string list entry")
        n = struct.unpack_from("<i", e[2], 4)[0]
        e[2] = e[2][:4] + struct.pack("<i", n + 1) + e[2][8:]
    if switch == "bad_path":
        e = next((e for e in entries if e[1] == 0x32), None)
        if e is None:
            raise VifileError("switch bad_path: needs a path entry")
        e[2] = b"PTH1" + e[2][4:]
    lens = [[len(e[2]), len(e[3])] for e in entries]
    if switch == "l1_unread":
        entries[0][2] += b"\xEE" * 4
        lens[0][0] += 4
    if switch == "l1_cut":
        entries[0][2] = entries[0][2][:-1]
        lens[0][0] -= 1
    out = bytearray(struct.pack("<I", len(entries)))
    for (pid, _, _, _), (l1, l2) in zip(entries, lens):
        out += struct.pack("<III", pid, l1, l2)
    where = []
    for e in entries:
        where.append((len(out), len(out) + len(e[2])))
        out += e[2] + e[3]
    if switch == "l1_past_end":
        if not entries:
            raise VifileError("switch l1_past_end: needs an entry")
        live_at = where[-1][0]
        l1 = len(out) - live_at + 1      # one byte past the set
        struct.pack_into("<I", out, 4 + 12 * (len(entries) - 1) + 4, l1)
    if switch == "count_past":
        struct.pack_into("<I", out, 0, (len(out) - 4) // 12 + 1)
    return bytes(out), entries, lens, where


EXPECT = {None: "consumed", "l1_unread": "consumed", "unknown_id": "consumed_reported", "omit": "consumed",
          "l1_past_end": "refused", "count_past": "refused", "l1_cut": "refused", "cpstr_count": "refused",
          "bad_path": "refused"}


def command(desc, base, switch):
    b, entries, lens, where = build(desc, switch)
    man = Manifest("prefs")
    man.data["entries"] = []
    for (pid, ptype, live, dflt), (l1, l2), (lo, do) in zip(entries, lens, where):
        man.line("pref", pid, f"0x{ptype:02X}", l1, l2, lo, do)
        man.data["entries"].append({"id": pid, "type": ptype, "l1": l1, "l2": l2, "live_offset": lo,
                                    "default_offset": do, "live_hex": live.hex(), "default_hex": dflt.hex()})
    if switch:
        man.data["switch"] = switch
    man.expect([(("prefs", len(b)), [EXPECT[switch]], None)])
    return b, man


def switches(desc, base):
    return list(SWITCHES)
