"""Link-information streams ("LIvi", "LIfp", "LIds", "LIsb"): owner blocks
of reference entries, big-endian, short strings padded to even.

  owner: u16 1, class, name, u16 n and n u16 words (QVIN and QVCC only),
         u32 entry count, the entries, u16 3
  entry: u16 2, class, name, u32 p and p i32 patch places, u16 m and the
         m u16 words of a standard TD less its size word, a flattened path
         padded to an even position, 12 identity bytes unless the owner's
         class is QVSB
  end:   u16 0 (a reader stops at the first tag that is not 1)

Description: {"owners": [{"class", "name", "words": [...], "entries":
[{"class", "name", "places": [...], "td": TD or null, "path": path or
null, "identity": [w0, w1, w2]}]}]}. A null path is the flattened null
path. Switches make the malformed streams the linker must survive."""
import struct

from . import path as pathform
from . import td as tdm
from .common import Manifest, VifileError, fourcc, latin1, only_keys, parse_int, pstr_even, sha256, u32

SWITCHES = ("no_first_tag1", "wrong_count", "no_tag3", "skipped_words", "duplicate", "no_closing_word")
WORD_CLASSES = (b"QVIN", b"QVCC")


class Stream:
    def __init__(self):
        self.b = bytearray()
        self.fields = []      # (offset, what) of every field, in order

    def put(self, what, data):
        self.fields.append((len(self.b), what))
        self.b += data


def _entry_json(e, k, what):
    only_keys(e, ("class", "name", "places", "td", "path", "identity"), what)
    if "class" not in e or "name" not in e:
        raise VifileError(f"{what}: class and name are required")
    places = [parse_int(p, what + " place") for p in e.get("places", [])]
    for p in places:
        if not -0x80000000 <= p <= 0x7FFFFFFF:
            raise VifileError(f"{what}: place {p} is not a signed 32-bit number")
    t = tdm.from_json(e["td"], what + " td") if e.get("td") is not None else None
    ident = [u32(x, what + " identity") for x in e.get("identity", [0, 0, 0])]
    if len(ident) != 3:
        raise VifileError(f"{what}: identity is three words")
    return {"class": fourcc(e["class"], what + " class"), "name": latin1(e["name"], what + " name"),
            "places": places, "td": t, "path": e.get("path"), "identity": ident}


def parse(desc, what="link stream"):
    only_keys(desc, ("owners",), what)
    owners = []
    for i, o in enumerate(desc.get("owners", [])):
        w = f"{what} owner {i}"
        only_keys(o, ("class", "name", "words", "entries"), w)
        if "class" not in o or "name" not in o:
            raise VifileError(f"{w}: class and name are required")
        cls = fourcc(o["class"], w + " class")
        words = [parse_int(x, w + " word") & 0xFFFF for x in o.get("words", [])]
        if words and cls not in WORD_CLASSES:
            raise VifileError(f"{w}: only owners of class QVIN or QVCC carry words")
        owners.append({"class": cls, "name": latin1(o["name"], w + " name"), "words": words,
                       "entries": [_entry_json(e, k, f"{w} entry {k}") for k, e in enumerate(o.get("entries", []))]})
    return owners


def build(owners, switch=None):
    """(bytes, Stream) of the stream, with one malformed form when asked."""
    if switch and switch not in SWITCHES and not switch.startswith("truncate:"):
        raise VifileError(f"unknown switch {switch!r}; link switches: {', '.join(SWITCHES)}, truncate:K")
    if switch in ("wrong_count", "no_tag3", "duplicate") and (not owners or (switch == "duplicate" and
                                                                               not owners[0]["entries"])):
        raise VifileError(f"switch {switch}: needs an owner" + (" with an entry" if switch == "duplicate" else ""))
    if switch == "no_first_tag1" and not owners:
        raise VifileError("switch no_first_tag1: needs an owner")
    words_at = None
    if switch == "skipped_words":
        words_at = next((i for i, o in enumerate(owners) if o["class"] not in WORD_CLASSES), None)
        if words_at is None:
            raise VifileError("switch skipped_words: needs an owner of a class other than QVIN and QVCC")
    s = Stream()
    for i, o in enumerate(owners):
        entries = list(o["entries"])
        if switch == "duplicate" and i == 0:
            d = dict(entries[0])
            d["places"] = [p + 4 for p in d["places"]] or [312]
            entries.insert(1, d)
        s.put(f"owner {i} tag", struct.pack(">H", 2 if (switch == "no_first_tag1" and i == 0) else 1))
        s.put(f"owner {i} class", o["class"])
        s.put(f"owner {i} name", pstr_even(o["name"]))
        words = o["words"] + ([0x1234] if words_at == i else [])
        s.put(f"owner {i} words", struct.pack(">H", len(words)) + b"".join(struct.pack(">H", x) for x in words))
        count = len(entries) + (1 if (switch == "wrong_count" and i == 0) else 0)
        s.put(f"owner {i} count", struct.pack(">I", count))
        for k, e in enumerate(entries):
            w = f"owner {i} entry {k}"
            s.put(w + " tag", struct.pack(">H", 2))
            s.put(w + " class", e["class"])
            s.put(w + " name", pstr_even(e["name"]))
            s.put(w + " places", struct.pack(">I", len(e["places"])) +
                  b"".join(struct.pack(">i", p) for p in e["places"]))
            if e["td"] is not None:
                std = tdm.serialize(e["td"], True)
                s.put(w + " td", struct.pack(">H", (len(std) - 2) // 2) + std[2:])
            else:
                s.put(w + " td", struct.pack(">H", 0))
            p = pathform.flatten(e["path"], w + " path")
            if (len(s.b) + len(p)) % 2:
                p += b"\0"
            s.put(w + " path", p)
            if o["class"] != b"QVSB":
                s.put(w + " identity", b"".join(struct.pack(">I", x) for x in e["identity"]))
        if not (switch == "no_tag3" and i == 0):
            s.put(f"owner {i} tag 3", struct.pack(">H", 3))
    if switch != "no_closing_word":
        s.put("closing word", struct.pack(">H", 0))
    b = bytes(s.b)
    if switch and switch.startswith("truncate:"):
        k = parse_int(switch.split(":", 1)[1], "truncate")
        if not 0 <= k < len(s.fields):
            raise VifileError(f"switch {switch}: the stream has fields 0 to {len(s.fields) - 1}")
        b = b[:s.fields[k][0]]
    return b, s


EXPECT = {
    None: "ok", "no_first_tag1": "report", "wrong_count": "report", "no_tag3": "report",
    "skipped_words": "report", "duplicate": "merge", "no_closing_word": "bounds",
}


def describe(man, owners, s, switch):
    man.data["fields"] = [{"offset": o, "what": w} for o, w in s.fields]
    for o, w in s.fields:
        man.line("field", o, w.replace(" ", "_"))
    man.data["owners"] = [{"class": o["class"].decode("latin-1"), "name": o["name"].decode("latin-1"),
                           "entries": [{"class": e["class"].decode("latin-1"), "name": e["name"].decode("latin-1"),
                                        "places": e["places"]} for e in o["entries"]]} for o in owners]
    what = "bounds" if switch and switch.startswith("truncate:") else EXPECT[switch]
    man.expect([(("link",), [what], None)])


def command(desc, base, switch):
    owners = parse(desc)
    b, s = build(owners, switch)
    man = Manifest("link")
    if switch:
        man.data["switch"] = switch
    man.line("stream", len(b), sha256(b))
    describe(man, owners, s, switch)
    return b, man


def switches(desc, base):
    owners = parse(desc)
    _, s = build(owners)
    return list(SWITCHES) + [f"truncate:{k} ({w})" for k, (_, w) in enumerate(s.fields)]


def default_stream(cls, name):
    """The stream of one owner with no entries."""
    return build([{"class": cls, "name": name, "words": [], "entries": []}])[0]
