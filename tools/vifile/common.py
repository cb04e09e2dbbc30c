"""Helpers every format shares: numbers and codes from JSON, byte strings,
short strings, and the manifests written beside each output file."""
import hashlib
import json
import os
import random
import struct


class VifileError(Exception):
    """A description the tool cannot turn into a file; the message says why."""


def parse_int(v, what="number"):
    """An integer given as a JSON number or as a string ("0x1F", "-3")."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        try:
            return int(v, 0)
        except ValueError:
            pass
    raise VifileError(f"{what}: {v!r} is not an integer")


def u32(v, what="u32"):
    v = parse_int(v, what)
    if not -0x80000000 <= v <= 0xFFFFFFFF:
        raise VifileError(f"{what}: {v} does not fit in 32 bits")
    return v & 0xFFFFFFFF


def u16(v, what="u16"):
    v = parse_int(v, what)
    if not -0x8000 <= v <= 0xFFFF:
        raise VifileError(f"{what}: {v} does not fit in 16 bits")
    return v & 0xFFFF


def latin1(s, what="text"):
    if isinstance(s, (bytes, bytearray)):
        return bytes(s)
    if not isinstance(s, str):
        raise VifileError(f"{what}: expected a string, got {s!r}")
    try:
        return s.encode("latin-1")
    except UnicodeEncodeError:
        raise VifileError(f"{what}: {s!r} holds characters beyond one byte") from None


def fourcc(v, what="four-character code"):
    """A four-character code as its four bytes in reading order."""
    if isinstance(v, dict) and "hex" in v:
        b = hexbytes(v["hex"], what)
    else:
        b = latin1(v, what)
    if len(b) != 4:
        raise VifileError(f"{what}: {v!r} is not four characters")
    return b


def hexbytes(s, what="hex"):
    if not isinstance(s, str):
        raise VifileError(f"{what}: expected a hex string")
    t = "".join(s.split())
    try:
        return bytes.fromhex(t)
    except ValueError:
        raise VifileError(f"{what}: {s[:40]!r} is not hex") from None


def pstr(s, what="short string"):
    b = latin1(s, what)
    if len(b) > 255:
        raise VifileError(f"{what}: {len(b)} bytes do not fit a short string")
    return bytes([len(b)]) + b


def pstr_even(s, what="short string"):
    """A short string padded with one zero byte to an even size."""
    b = pstr(s, what)
    return b + b"\0" if len(b) % 2 else b


def pad4(n):
    return (n + 3) & ~3


def data_bytes(given, base, what="data"):
    """Bytes from a description: one of "hex", "text", "file", "zeros",
    or "size" with "fill" (a byte), "pattern" (hex repeated) or "seed"
    (seeded random bytes, "zero_every" making every k-th byte 0)."""
    if not isinstance(given, dict):
        raise VifileError(f"{what}: expected an object with hex, text, file or size")
    if "hex" in given:
        return hexbytes(given["hex"], what)
    if "text" in given:
        return latin1(given["text"], what)
    if "file" in given:
        path = os.path.join(base, given["file"])
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise VifileError(f"{what}: cannot read {path}: {e.strerror}") from None
    if "zeros" in given:
        return bytes(parse_int(given["zeros"], what))
    if "size" in given:
        n = parse_int(given["size"], what + " size")
        if n < 0:
            raise VifileError(f"{what}: negative size")
        if "pattern" in given:
            p = hexbytes(given["pattern"], what + " pattern")
            if not p:
                raise VifileError(f"{what}: empty pattern")
            return (p * (n // len(p) + 1))[:n]
        if "seed" in given:
            rng = random.Random(parse_int(given["seed"], what + " seed"))
            b = bytearray(rng.getrandbits(8 * n).to_bytes(n, "little")) if n else bytearray()
            k = parse_int(given.get("zero_every", 0), what + " zero_every")
            if k > 0:
                b[::k] = bytes(len(b[::k]))
            return bytes(b)
        return bytes([parse_int(given.get("fill", 0), what + " fill") & 0xFF]) * n
    raise VifileError(f"{what}: expected one of hex, text, file, zeros or size")


def has_data(given):
    return isinstance(given, dict) and any(k in given for k in ("hex", "text", "file", "zeros", "size"))


def sha256(b):
    return hashlib.sha256(b).hexdigest()


def esc(b):
    """A manifest field: printable ASCII as it is, every other byte, the
    space and '%' as %XX; an empty or absent name is '-'."""
    if b is None:
        return "-"
    if isinstance(b, str):
        b = b.encode("latin-1")
    if not b:
        return "%"  # the empty string, told apart from "no name"
    out = []
    for c in b:
        if 0x21 <= c <= 0x7E and c not in (0x25,):
            out.append(chr(c))
        else:
            out.append(f"%{c:02X}")
    s = "".join(out)
    return "%2D" if s == "-" else s


def text(b):
    """Bytes shown in a JSON manifest: latin-1 text."""
    return None if b is None else bytes(b).decode("latin-1")


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f), os.path.dirname(os.path.abspath(path))
    except OSError as e:
        raise VifileError(f"cannot read {path}: {e.strerror}") from None
    except json.JSONDecodeError as e:
        raise VifileError(f"{path}: not JSON: {e}") from None


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def only_keys(d, allowed, what):
    """Refuses keys a description does not know, so a typo is not ignored."""
    if not isinstance(d, dict):
        raise VifileError(f"{what}: expected an object")
    extra = sorted(set(d) - set(allowed))
    if extra:
        raise VifileError(f"{what}: unknown key(s) {', '.join(extra)}")


class Manifest:
    """What a C++ test needs to know about one output file: a JSON object and
    a text file of space-separated lines, the first field naming the line."""

    def __init__(self, command):
        self.data = {"command": command}
        self.lines = []

    def line(self, *fields):
        self.lines.append(" ".join(str(f) for f in fields))

    def resources(self, entries):
        """entries: dicts with type, id, name, offset, length, sha256, attrs."""
        self.data["resources"] = [
            {"type": text(e["type"]), "id": e["id"], "name": text(e["name"]), "offset": e["offset"],
             "length": e["length"], "sha256": e["sha256"], "attrs": e["attrs"]} for e in entries]
        for e in entries:
            self.line("res", esc(e["type"]), e["id"], e["offset"], e["length"], e["sha256"], esc(e["name"]))

    def expect(self, expectations):
        """expectations: (words, codes, sha256 or None): what a reader must
        answer; the codes are every answer the format allows."""
        self.data.setdefault("expect", [])
        for words, codes, sha in expectations:
            words = [text(w) if isinstance(w, bytes) else w for w in words]
            self.data["expect"].append({"what": words, "codes": codes, "sha256": sha})
            self.line("expect", *[esc(w) if isinstance(w, str) else w for w in words],
                      "|".join(str(c) for c in codes), sha or "-")

    def write(self, out, content):
        self.data["file"] = os.path.basename(out)
        self.data["size"] = len(content)
        self.data["sha256"] = sha256(content)
        with open(out + ".manifest.json", "w") as f:
            json.dump(self.data, f, indent=1, sort_keys=True)
            f.write("\n")
        with open(out + ".manifest.txt", "w") as f:
            f.write(f"file {len(content)} {sha256(content)}\n")
            for ln in self.lines:
                f.write(ln + "\n")


def write_output(out, content, manifest):
    d = os.path.dirname(os.path.abspath(out))
    os.makedirs(d, exist_ok=True)
    with open(out, "wb") as f:
        f.write(content)
    manifest.write(out, content)
