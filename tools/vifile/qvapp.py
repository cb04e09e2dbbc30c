"""The engine's own resource file "qvapp.rsc", from the engine shell's JSON
(qvsource/loader/qvapp.json). Schema (every key optional but "vers"):

  {"type": "QVAP", "creator": "QUEN",
   "vers":  {"1": {"version": "0x06108004", "region": 0, "short": "6.1",
                   "long": "6.1 rtcore"}, "2": {...}, ..., "5": {...}},
   "extl":  {"0": [["QVIN", "vi"], ["QVAR", "llb"]], "1": [...]},
   "flag":  {"1000": 0, "1500": 1},          (a byte, or {"hex"})
   "keys":  {"3": "viSearchPath", ..., "178": "server.tcp.enabled", ...},
   "strings": {"11200": ["...", ...], "11600": [...], "14551": [...]}}

'vers' N: the version number, a big-endian region code, the short and long
texts as short strings; 'vers' 1 must be 0x06108004. 'EXTL' N: a
big-endian u32 count, then per entry the file type (reading order) and
four bytes of extension, NUL-filled. 'FLAG' N: its bytes. 'STR#' N: a
big-endian i16 count and the short strings; "keys" becomes 'STR#' 11400,
string n being key n (an index not given is an empty string, which names
no key). Key names must be ones an INI line can hold (no "=", CR, LF or
"#", no leading blank or "["), non-empty and distinct ignoring case; keys
178-180 must be "server.tcp.enabled", "server.tcp.port" and
"server.tcp.paranoid", key 242 "RTTarget.ApplicationPath"."""
import struct

from . import rsrc
from .common import (Manifest, VifileError, data_bytes, esc, fourcc, latin1, only_keys, parse_int, u32)

ENGINE = 0x06108004
FIXED_KEYS = {178: "server.tcp.enabled", 179: "server.tcp.port", 180: "server.tcp.paranoid",
              242: "RTTarget.ApplicationPath"}
KEY_LIST = 11400
SWITCHES = ("vers1_other", "extl0_count+1", "extl0_count_negative", "extl1_count+1", "flag_empty") + \
    tuple(f"no_vers{k}" for k in range(1, 6)) + tuple(f"short_vers{k}" for k in range(1, 6))


def check_keys(keys):
    names = {}
    for k, n in keys.items():
        idx = parse_int(k, "key index")
        if not 1 <= idx <= 0x7FFF:
            raise VifileError(f"key {k}: indices run from 1")
        b = latin1(n, f"key {idx}")
        s = b.decode("latin-1")
        if not s:
            raise VifileError(f"key {idx}: an empty name")
        bad = next((c for c in ("=", "\r", "\n", "#") if c in s), None)
        if bad is not None:
            raise VifileError(f"key {idx}: {s!r} holds {bad!r}, which an INI line cannot hold in a key")
        if s[0] in " \t[":
            raise VifileError(f"key {idx}: {s!r} begins with {s[0]!r}, which an INI line cannot hold")
        if len(b) > 255:
            raise VifileError(f"key {idx}: longer than 255 bytes")
        low = s.lower()
        if low in names:
            raise VifileError(f"key {idx}: {s!r} is also key {names[low]} (names match ignoring case)")
        names[low] = idx
        if idx in FIXED_KEYS and s != FIXED_KEYS[idx]:
            raise VifileError(f"key {idx}: must be {FIXED_KEYS[idx]!r}, not {s!r}")
    for idx, s in FIXED_KEYS.items():
        if all(parse_int(k) != idx for k in keys):
            raise VifileError(f"key {idx}: must be given as {s!r}")
    top = max(parse_int(k) for k in keys)
    lst = [""] * top
    for k, n in keys.items():
        lst[parse_int(k) - 1] = n
    return lst


def extl(entries, what):
    out = bytearray(struct.pack(">I", len(entries)))
    for e in entries:
        if not isinstance(e, list) or len(e) != 2:
            raise VifileError(f"{what}: entries are [type, extension]")
        ext = latin1(e[1], what + " extension")
        if len(ext) > 4 or b"\0" in ext:
            raise VifileError(f"{what}: extension {e[1]!r} is more than 4 characters")
        out += fourcc(e[0], what + " type") + ext + bytes(4 - len(ext))
    return bytes(out)


def build(desc, base, switch=None):
    only_keys(desc, ("type", "creator", "vers", "extl", "flag", "keys", "strings"), "qvapp description")
    if switch and switch not in SWITCHES:
        raise VifileError(f"unknown switch {switch!r}; qvapp switches: {', '.join(SWITCHES)}")
    rd = rsrc.RsrcDesc(fourcc(desc.get("type", "QVAP")), fourcc(desc.get("creator", "QUEN")))
    vers = desc.get("vers", {})
    if "1" not in vers:
        raise VifileError("vers: 'vers' 1 is required")
    for k in sorted(vers, key=lambda x: parse_int(x)):
        v = vers[k]
        only_keys(v, ("version", "region", "short", "long"), f"vers {k}")
        n = u32(v.get("version", ENGINE), f"vers {k} version")
        idx = parse_int(k, "vers id")
        if idx == 1 and n != ENGINE:
            raise VifileError(f"vers 1: 0x{n:08X}; the engine requires 0x{ENGINE:08X}")
        if idx == 1 and switch == "vers1_other":
            n = ENGINE + 1
        data = rsrc.vers_data(n, v.get("region", 0), v.get("short", ""), v.get("long", ""))
        if switch == f"short_vers{idx}":
            data = data[:3]
        if switch != f"no_vers{idx}":
            rd.add(b"vers", idx, data)
    if switch and switch.startswith(("no_vers", "short_vers")) and str(switch[-1]) not in vers:
        raise VifileError(f"switch {switch}: the description has no 'vers' {switch[-1]}")
    for k, entries in desc.get("extl", {}).items():
        idx = parse_int(k, "EXTL id")
        data = bytearray(extl(entries, f"EXTL {idx}"))
        if switch == f"extl{idx}_count+1":
            struct.pack_into(">I", data, 0, len(entries) + 1)
        elif switch == f"extl{idx}_count_negative":
            struct.pack_into(">I", data, 0, 0xFFFFFFFF)
        rd.add(b"EXTL", idx, bytes(data))
    if switch and switch.startswith("extl") and not any(f"extl{parse_int(k)}" in switch for k in desc.get("extl", {})):
        raise VifileError(f"switch {switch}: the description has no such 'EXTL'")
    flags = desc.get("flag", {})
    for n, (k, v) in enumerate(flags.items()):
        data = data_bytes(v, base, f"FLAG {k}") if isinstance(v, dict) else bytes([parse_int(v, f"FLAG {k}") & 0xFF])
        if switch == "flag_empty" and n == 0:
            data = b""
        rd.add(b"FLAG", parse_int(k, "FLAG id"), data)
    if switch == "flag_empty" and not flags:
        raise VifileError("switch flag_empty: the description has no 'FLAG'")
    lists = {}
    if "keys" in desc:
        lists[KEY_LIST] = check_keys(desc["keys"])
    for k, strings in desc.get("strings", {}).items():
        idx = parse_int(k, "STR# id")
        if idx == KEY_LIST:
            raise VifileError("strings: list 11400 comes from keys")
        lists[idx] = strings
    for idx in sorted(lists):
        rd.add(b"STR#", idx, rsrc.string_list(lists[idx], f"STR# {idx}"))
    return rd, lists


EXPECT = {"vers1_other": "mismatch_alert_result_1", "flag_empty": "flag_reads_default",
          "extl0_count+1": "table_refused_or_bounded", "extl0_count_negative": "table_refused_or_bounded",
          "extl1_count+1": "table_refused_or_bounded"}


def command(desc, base, switch):
    rd, lists = build(desc, base, switch)
    b = rsrc.build(rd)
    man = Manifest("qvapp")
    man.resources(rsrc.manifest_entries(b))
    rsrc.order_lines(man, b)
    from . import rsrcmodel
    man.expect(rsrcmodel.expectations(b.content))
    for idx in sorted(lists):
        for n, s in enumerate(lists[idx], 1):
            man.line("string", idx, n, esc(latin1(s)))
    man.data["strings"] = {str(k): v for k, v in lists.items()}
    if switch:
        man.data["switch"] = switch
        note = EXPECT.get(switch, "missing_resource_logged" if switch.startswith("no_vers") else "short_resource")
        man.expect([(("init",), [note], None)])
    return b.content, man


def switches(desc, base):
    return list(SWITCHES)
