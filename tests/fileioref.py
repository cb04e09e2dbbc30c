#!/usr/bin/env python3
# An independent model of the bytes `WriteFileNode` puts into a byte-stream
# file (a refnum that is not a datalog), and a reader of that written form,
# worked out from the written rules of the file primitives and of the
# flattened form rather than from the engine. Values are flattened by
# tools/vifile's flat encoder (and read back by its reader); this script adds
# only what the file primitives do around the flattening: positioning, the
# size header, the line-end conversion and the older form.
#
#   python3 tests/fileioref.py encode --type TYPE_JSON --mode M [options] VALUES_JSON OUT
#   python3 tests/fileioref.py decode --type TYPE_JSON --mode M [options] FILE
#   python3 tests/fileioref.py --self-test
#
# TYPE_JSON: the data type, as tools/vifile's td JSON (a code name such as
#   "I32", or an object such as {"code": "Array", "dims": [-1, -1], "elem":
#   "String"}), inline or the name of a file holding it.
# VALUES_JSON: a JSON list, inline or the name of a file holding it; each
#   item is one value in tools/vifile's flat value form (strings as text,
#   {"hex"} or null; arrays as {"dims", "elems"} or null; clusters as lists;
#   Booleans as true/false or a byte; ...). Each item is one `WriteFileNode`
#   call with the same mode, offset and flags, in order.
#
# Options (both commands):
#   --mode M        the position mode as compiled code passes it: 0 from the
#                   start of the file, 1 from its end, 2 from the current
#                   position (the file manager's modes 1, 2, 3). Any other M
#                   is error 1: nothing is written, the position out is the
#                   current position. Required.
#   --offset O      the offset counted from the mode's base (default 0). A
#                   target past the end leaves the position at the end, one
#                   before the start leaves it at 0; either is error 4 and
#                   the file is not written (the file is never extended by
#                   seeking). Mode 2 with offset 0 leaves the position.
#   --pos P         the current position before the first call (default 0,
#                   a file just opened); it must lie in the file.
#   --header 0|1    the size header (flag bit 2, default 1). With it a
#                   string is written as its 32-bit big-endian length and
#                   its bytes (a null or empty string: the length 0 alone),
#                   an array as its dimension sizes, one 32-bit big-endian
#                   word each, and its elements. Without it a string is its
#                   bytes alone (null and empty: nothing), an array (code
#                   0x40) its elements alone, each element still in its full
#                   flattened form (the strings of a string array keep their
#                   lengths). Only the outermost string or array loses its
#                   header; every other type is its flattened form either way.
#   --convert-eol 0|1  flag bit 1 (default 0): the line ends of string data
#                   become CR LF before writing: each CR LF or LF CR pair,
#                   and each CR or LF alone, taken from the left, is one line
#                   end, written CR LF; the length word counts the converted
#                   bytes. Only string data as a whole is converted, not the
#                   strings inside arrays or clusters. On decode the strings
#                   read get their line ends back to LF (CR LF and LF CR
#                   pairs, and a lone CR, become LF).
#   --older 0|1     flag bit 0, the older flattened form (default 0): a
#                   Boolean (0x21) is a 16-bit word, 80 00 for true, 00 00 for
#                   false, and an array of them is packed 16 a word from bit
#                   15, each row of the last dimension starting a new word,
#                   the words big-endian.
#
# String data is the codes 0x30 (String) and 0x3F (string slice: its bytes,
# written as a string) after named wrappers; String33 (0x33) and DAQChannel
# (0x37) are other data and always keep their length word. Slices of arrays
# (0x4F) keep their dimension sizes without the header, only 0x40 arrays
# lose them.
#
# encode (options above, and):
#   --initial FILE  the file's bytes before the first call (default: empty).
#   Writes OUT, the file after the calls, and prints JSON: {"writes": [{"error",
#   "at", "length", "position"}, ...], "position", "size"}: per call its
#   error (0, 1 or 4), where its bytes went, how many, and the position out
#   (the position after the call, also on an error).
#
# decode reads the form encode writes, given the options the values were
# written with; it is not a model of the read primitives (those take an
# element type and a count to read an array, and read text by byte count).
# decode (options above, and):
#   --count N       what the header would have said when it is absent
#                   (--header 0 with string data or an array only): for a
#                   string its byte count, for an array its element count, or
#                   for an array of several dimensions one count per
#                   dimension ("2,3" or [2,3]). -1 (the default for a string
#                   or a one-dimensional array) reads to the end of the file:
#                   the rest as one string, or elements until the bytes end
#                   (packed Booleans: 16 a word read). Several dimensions need
#                   their counts.
#   --values K      read K values (default: values until the end of the file).
#   Reads from the position the mode and offset give (as encode positions
#   its first call) and prints JSON: {"start", "values", "ends", "position",
#   "left", "error"}: the values in order in the flat reader's form (numbers
#   as numbers, floats as {"hex"} of their big-endian bits, Booleans as their
#   byte or, in the older form, true/false, strings as latin-1 text, arrays
#   as {"dims", "elems"}), the offset where each ends, "position" where the
#   last ends (the start when none), the bytes after it, and null or what
#   stopped the reading (bytes that are not a whole value, a start outside
#   the file). Exit status 0 when "error" is null, else 1; 2 for a bad
#   command line or a type or value tools/vifile refuses.
#
# Readings taken where the rules leave room (the engine may differ; decide
# who is wrong):
#   - a positioning error (error 4) skips the write; the bytes do not go to
#     the clamped position;
#   - string data is 0x30 and 0x3F only, named wrappers skipped, both for the
#     direct write and for dropping the length word without the header;
#   - the dimension words go only for code 0x40 (named wrappers skipped),
#     every such array holding a handle; an array slice keeps them;
#   - the line-end conversion touches string data only, never strings inside
#     other data;
#   - the older form changes Booleans only (the flattening's flag 1).
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from vifile import flat, td  # noqa: E402
from vifile.common import VifileError  # noqa: E402

STRING_DATA = (0x30, 0x3F)
ARRAY = 0x40
CR, LF = 0x0D, 0x0A
END_OF_FILE = 4
BAD_ARGUMENT = 1

USAGE = """usage:
  fileioref.py encode --type TYPE_JSON --mode M [--offset O] [--pos P] [--header 0|1]
               [--convert-eol 0|1] [--older 0|1] [--initial FILE] VALUES_JSON OUT
  fileioref.py decode --type TYPE_JSON --mode M [--offset O] [--pos P] [--header 0|1]
               [--convert-eol 0|1] [--older 0|1] [--count N|N,M] [--values K] FILE
  fileioref.py --self-test
"""


class Broken(Exception):
    """Bytes that are not the written form of the type."""


def line_ends_to_crlf(b):
    out = bytearray()
    i = 0
    while i < len(b):
        c = b[i]
        if c in (CR, LF):
            # A CR LF or LF CR pair is one line end; anything else alone is one.
            if i + 1 < len(b) and b[i + 1] in (CR, LF) and b[i + 1] != c:
                i += 1
            out += b"\r\n"
        else:
            out.append(c)
        i += 1
    return bytes(out)


def line_ends_to_lf(b):
    out = bytearray()
    i = 0
    while i < len(b):
        c = b[i]
        if c in (CR, LF):
            if i + 1 < len(b) and b[i + 1] in (CR, LF) and b[i + 1] != c:
                i += 1
            out.append(LF)
        else:
            out.append(c)
        i += 1
    return bytes(out)


def be32(n):
    return (n & 0xFFFFFFFF).to_bytes(4, "big")


def written_bytes(t, v, header, convert_eol, older):
    """What one `WriteByteStream` hands to `FMWrite` for value v of type t."""
    inner = td.skip_named(t)
    flags = 1 if older else 0
    if inner.code in STRING_DATA:
        text = flat.flatten(t, v, flags)[4:]
        if convert_eol:
            text = line_ends_to_crlf(text)
        return (be32(len(text)) if header else b"") + text
    b = flat.flatten(t, v, flags)
    if not header and inner.code == ARRAY:
        b = b[4 * len(inner.dims):]
    return b


def seek(size, current, mode, offset):
    """(position, error) after positioning: the clamped target, 4 when clamped."""
    base = (0, size, current)[mode]
    target = base + offset
    if mode == 2 and offset == 0:
        return current, 0
    if target > size:
        return size, END_OF_FILE
    if target < 0:
        return 0, END_OF_FILE
    return target, 0


def write_calls(t, values, mode, offset, header, convert_eol, older, initial=b"", pos=0):
    """The file after one `WriteFileNode` call per value, and each call's record."""
    if not 0 <= pos <= len(initial):
        raise ValueError(f"--pos {pos} is outside the {len(initial)}-byte file")
    data = bytearray(initial)
    writes = []
    for v in values:
        if mode not in (0, 1, 2):
            writes.append({"error": BAD_ARGUMENT, "at": pos, "length": 0, "position": pos})
            continue
        pos, err = seek(len(data), pos, mode, offset)
        if err:
            writes.append({"error": err, "at": pos, "length": 0, "position": pos})
            continue
        b = written_bytes(t, v, header, convert_eol, older)
        data[pos:pos + len(b)] = b
        writes.append({"error": 0, "at": pos, "length": len(b), "position": pos + len(b)})
        pos += len(b)
    return bytes(data), writes


def _unflatten(t, b, off, flags):
    try:
        return flat.unflatten(t, b, off, flags)
    except VifileError as e:
        raise Broken(str(e)) from None


def _read_string(data, pos, header, count, convert_eol):
    if header:
        if pos + 4 > len(data):
            raise Broken(f"string at {pos}: no whole length word")
        n = int.from_bytes(data[pos:pos + 4], "big", signed=True)
        if n < 0 or pos + 4 + n > len(data):
            raise Broken(f"string at {pos}: length {n} past the end of the file")
        text, end = data[pos + 4:pos + 4 + n], pos + 4 + n
    else:
        n = len(data) - pos if count[0] == -1 else count[0]
        if pos + n > len(data):
            raise Broken(f"string at {pos}: {n} bytes wanted, {len(data) - pos} left")
        text, end = data[pos:pos + n], pos + n
    if convert_eol:
        text = line_ends_to_lf(text)
    return text.decode("latin-1"), end


def _read_headerless_array(t, inner, data, pos, count, flags):
    nd = len(inner.dims)
    if count[0] == -1:
        elem = td.skip_named(inner.elem)
        if elem.code == 0x21 and flags & 1:
            words = (len(data) - pos) // 2
            count = [16 * words]
        else:
            elems, p = [], pos
            while p < len(data):
                x, n = _unflatten(inner.elem, data, p, flags)
                if n == 0:
                    raise Broken("elements of no bytes cannot be read to the end")
                elems.append(x)
                p += n
            return {"dims": [len(elems)], "elems": elems}, p
    if len(count) != nd or any(c < 0 for c in count):
        raise Broken(f"an array of {nd} dimensions needs {nd} counts of 0 or more, not {count}")
    # The sizes the header would have held, then the elements as written.
    buf = b"".join(be32(c) for c in count) + data[pos:]
    v, n = _unflatten(t, buf, 0, flags)
    return v, pos + n - 4 * nd


def read_value(t, data, pos, header, convert_eol, older, count):
    """(value, end) of one value of the written form at pos."""
    inner = td.skip_named(t)
    flags = 1 if older else 0
    if inner.code in STRING_DATA:
        return _read_string(data, pos, header, count, convert_eol)
    if not header and inner.code == ARRAY:
        return _read_headerless_array(t, inner, data, pos, count, flags)
    v, n = _unflatten(t, data, pos, flags)
    return v, pos + n


def read_values(t, data, mode, offset, header, convert_eol, older, count=None, values=None, pos=0):
    inner = td.skip_named(t)
    headerless = not header and (inner.code in STRING_DATA or inner.code == ARRAY)
    if count is not None and not headerless:
        raise ValueError("--count is for string data or an array written without the header")
    if headerless and count is None:
        if inner.code == ARRAY and len(inner.dims) != 1:
            raise ValueError(f"an array of {len(inner.dims)} dimensions without the header needs --count")
        count = [-1]
    if count is not None and (any(c < -1 for c in count) or (-1 in count and len(count) != 1)):
        raise ValueError(f"count {count}: -1 (to the end) is a count of one dimension, others are 0 or more")
    if count is not None and inner.code in STRING_DATA and len(count) != 1:
        raise ValueError("a string takes one count")
    if not 0 <= pos <= len(data):
        raise ValueError(f"--pos {pos} is outside the {len(data)}-byte file")
    out = {"start": pos, "values": [], "ends": [], "position": pos, "left": 0, "error": None}
    if mode not in (0, 1, 2):
        out["error"] = f"mode {mode} is not 0, 1 or 2"
    else:
        pos, err = seek(len(data), pos, mode, offset)
        out["start"] = out["position"] = pos
        if err:
            out["error"] = f"offset {offset} from mode {mode} lies outside the file"
    while out["error"] is None and (pos < len(data) if values is None else len(out["values"]) < values):
        try:
            v, end = read_value(t, data, pos, header, convert_eol, older, count)
        except Broken as e:
            out["error"] = str(e)
            break
        if end == pos and values is None:
            out["error"] = f"a value of no bytes at {pos}: give --values"
            break
        out["values"].append(v)
        out["ends"].append(end)
        pos = out["position"] = end
    out["left"] = len(data) - out["position"]
    return out


# --- command line ---------------------------------------------------------

def _json_arg(s):
    if os.path.isfile(s):
        with open(s, encoding="utf-8") as f:
            return json.load(f)
    return json.loads(s)


def _type_arg(s):
    try:
        return _json_arg(s)
    except ValueError:
        return s  # a code name alone


def _count_arg(s):
    s = s.strip()
    if s.startswith("["):
        return [int(x) for x in json.loads(s)]
    return [int(x) for x in s.split(",")]


def _flag_arg(s):
    if s not in ("0", "1"):
        raise ValueError(f"a flag is 0 or 1, not {s!r}")
    return s == "1"


OPTIONS = {"--type": _type_arg, "--mode": int, "--offset": int, "--pos": int, "--header": _flag_arg,
           "--convert-eol": _flag_arg, "--older": _flag_arg, "--initial": str, "--count": _count_arg,
           "--values": int}
ONLY = {"encode": {"--initial"}, "decode": {"--count", "--values"}}


def parse_command(cmd, args):
    opts = {"--offset": 0, "--pos": 0, "--header": True, "--convert-eol": False, "--older": False}
    rest = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in OPTIONS:
            if any(a in s for c, s in ONLY.items() if c != cmd) or i + 1 >= len(args):
                raise ValueError(a)
            opts[a] = OPTIONS[a](args[i + 1])
            i += 2
        elif a.startswith("--"):
            raise ValueError(a)
        else:
            rest.append(a)
            i += 1
    if "--type" not in opts or "--mode" not in opts or len(rest) != (2 if cmd == "encode" else 1):
        raise ValueError("--type, --mode and the files are needed")
    return opts, rest


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if not args or args[0] not in ("encode", "decode"):
        sys.stderr.write(USAGE)
        return 2
    cmd = args[0]
    try:
        opts, rest = parse_command(cmd, args[1:])
    except ValueError as e:
        sys.stderr.write(f"fileioref: {e}\n{USAGE}")
        return 2
    try:
        t = td.from_json(opts["--type"])
        common = dict(mode=opts["--mode"], offset=opts["--offset"], header=opts["--header"],
                      convert_eol=opts["--convert-eol"], older=opts["--older"], pos=opts["--pos"])
        if cmd == "encode":
            values = _json_arg(rest[0])
            if not isinstance(values, list):
                raise ValueError("VALUES_JSON is a list of values")
            initial = b""
            if "--initial" in opts:
                with open(opts["--initial"], "rb") as f:
                    initial = f.read()
            data, writes = write_calls(t, values, initial=initial, **common)
            with open(rest[1], "wb") as f:
                f.write(data)
            pos = writes[-1]["position"] if writes else opts["--pos"]
            print(json.dumps({"writes": writes, "position": pos, "size": len(data)}))
            return 0
        with open(rest[0], "rb") as f:
            data = f.read()
        out = read_values(t, data, count=opts.get("--count"), values=opts.get("--values"), **common)
        print(json.dumps(out))
        return 0 if out["error"] is None else 1
    except (ValueError, VifileError, OSError) as e:
        sys.stderr.write(f"fileioref: {e}\n")
        return 2


# --- self-test: cases worked by hand from the written rules ---------------

def self_test():
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")

    T = td.from_json
    string = T("String")
    i32_1d = T({"code": "Array", "dims": [-1], "elem": "I32"})
    u8_2d = T({"code": "Array", "dims": [-1, -1], "elem": "U8"})
    str_1d = T({"code": "Array", "dims": [-1], "elem": "String"})
    str_2d = T({"code": "Array", "dims": [-1, -1], "elem": "String"})
    bool_1d = T({"code": "Array", "dims": [-1], "elem": "Boolean"})
    bool_2d = T({"code": "Array", "dims": [-1, -1], "elem": "Boolean"})
    cluster = T({"code": "Cluster", "elems": ["I16", "U8", "String"]})
    named = T({"code": "Named", "name": "s.ctl", "inner": "String"})
    slice_ = T("StrSlice")
    slice_1d = T({"code": "ArraySlice", "dims": [-1], "elem": "U8"})
    str33 = T("String33")

    # (name, type, value, header, convert, older, bytes written)
    one_write = [
        ("string with header", string, "abc", 1, 0, 0, "00000003616263"),
        ("string without header", string, "abc", 0, 0, 0, "616263"),
        ("empty string with header", string, "", 1, 0, 0, "00000000"),
        ("empty string without header", string, "", 0, 0, 0, ""),
        ("null string with header", string, None, 1, 0, 0, "00000000"),
        ("null string without header", string, None, 0, 0, 0, ""),
        ("string slice", slice_, "xyz", 1, 0, 0, "0000000378797a"),
        ("string slice without header", slice_, "xyz", 0, 0, 0, "78797a"),
        ("named string without header", named, "ab", 0, 0, 0, "6162"),
        ("String33 keeps its length", str33, "ab", 0, 0, 0, "000000026162"),
        ("CR LF conversion", string, "a\rb\nc\r\nd", 1, 1, 0, "0000000a610d0a620d0a630d0a64"),
        ("LF CR is one line end", string, "a\n\rb\r\r", 1, 1, 0, "00000008610d0a620d0a0d0a"),
        ("CR LF conversion without header", string, "\n", 0, 1, 0, "0d0a"),
        ("no conversion without the flag", string, "a\nb", 1, 0, 0, "00000003610a62"),
        ("conversion leaves string arrays", str_1d, {"dims": [1], "elems": ["\n"]}, 1, 1, 0,
         "00000001000000010a"),
        ("I32 array with header", i32_1d, {"dims": [2], "elems": [1, -1]}, 1, 0, 0,
         "0000000200000001ffffffff"),
        ("I32 array without header", i32_1d, {"dims": [2], "elems": [1, -1]}, 0, 0, 0, "00000001ffffffff"),
        ("2 x 3 U8 with header", u8_2d, {"dims": [2, 3], "elems": [1, 2, 3, 4, 5, 6]}, 1, 0, 0,
         "0000000200000003010203040506"),
        ("2 x 3 U8 without header", u8_2d, {"dims": [2, 3], "elems": [1, 2, 3, 4, 5, 6]}, 0, 0, 0,
         "010203040506"),
        ("null 2-D array with header", u8_2d, None, 1, 0, 0, "0000000000000000"),
        ("null 2-D array without header", u8_2d, None, 0, 0, 0, ""),
        ("string array without header keeps lengths", str_1d, {"dims": [2], "elems": ["ab", ""]}, 0, 0, 0,
         "00000002616200000000"),
        ("2-D string array with header", str_2d, {"dims": [1, 2], "elems": ["a", "b"]}, 1, 0, 0,
         "0000000100000002000000016100000001" + "62"),
        ("cluster without padding", cluster, [1, 2, "x"], 1, 0, 0, "00010200000001" + "78"),
        ("cluster ignores the header flag", cluster, [1, 2, "x"], 0, 0, 0, "00010200000001" + "78"),
        ("array slice keeps its sizes", slice_1d, {"dims": [2], "elems": [7, 8]}, 0, 0, 0, "000000020708"),
        ("Boolean", T("Boolean"), True, 1, 0, 0, "01"),
        ("Boolean, older form", T("Boolean"), True, 1, 0, 1, "8000"),
        ("20 Booleans, older form", bool_1d, {"dims": [20], "elems": [True] * 19 + [False]}, 1, 0, 1,
         "00000014ffffe000"),
        ("20 Booleans, older form, no header", bool_1d, {"dims": [20], "elems": [True] * 20}, 0, 0, 1,
         "fffff000"),
        ("2 x 3 Booleans, older form: a word a row", bool_2d,
         {"dims": [2, 3], "elems": [True, False, True, False, True, True]}, 1, 0, 1,
         "0000000200000003a0006000"),
        ("Booleans, newer form", bool_1d, {"dims": [3], "elems": [True, False, True]}, 0, 0, 0, "010001"),
        ("DBL 1.0", T("DBL"), 1.0, 0, 0, 0, "3ff0000000000000"),
    ]
    for name, t, v, header, conv, older, want in one_write:
        check(name, written_bytes(t, v, header, conv, older).hex(), want)

    # Line ends, both ways.
    check("to CR LF", line_ends_to_crlf(b"a\rb\nc\r\nd"), b"a\r\nb\r\nc\r\nd")
    check("to LF", line_ends_to_lf(b"a\r\nb\r\nc\r\nd"), b"a\nb\nc\nd")
    check("to LF: pairs and lone CR", line_ends_to_lf(b"\n\r\r\r\n\n"), b"\n\n\n\n")
    check("to CR LF: runs", line_ends_to_crlf(b"\r\r\n\n\r\n"), b"\r\n" * 4)

    # Positioning over the 10-byte file "0123456789" with one write of "ab"
    # without header: (mode, offset, pos before, file after, error, position out).
    base = b"0123456789"
    positioned = [
        (0, 2, 0, b"01ab456789", 0, 4),
        (0, 9, 0, b"012345678ab", 0, 11),
        (0, 10, 0, b"0123456789ab", 0, 12),
        (1, 0, 0, b"0123456789ab", 0, 12),
        (1, -3, 0, b"0123456ab9", 0, 9),
        (2, 0, 5, b"01234ab789", 0, 7),
        (2, 1, 5, b"012345ab89", 0, 8),
        (2, -5, 5, b"ab23456789", 0, 2),
        (0, 11, 0, base, 4, 10),
        (1, 1, 3, base, 4, 10),
        (0, -1, 5, base, 4, 0),
        (2, -6, 5, base, 4, 0),
        (3, 0, 5, base, 1, 5),
        (-1, 0, 0, base, 1, 0),
    ]
    for mode, offset, pos, want, err, at in positioned:
        name = f"mode {mode} offset {offset} from {pos}"
        data, writes = write_calls(string, ["ab"], mode, offset, 0, 0, 0, base, pos)
        check(name, (data, writes[0]["error"], writes[0]["position"]), (want, err, at))

    # Calls follow each other: the same mode and offset each time.
    data, writes = write_calls(string, ["a", "", None, "bc"], 2, 0, 1, 0, 0)
    check("mode 2 calls", data.hex(), "0000000161" + "00000000" * 2 + "000000026263")
    check("mode 2 positions", [w["position"] for w in writes], [5, 9, 13, 19])
    data, writes = write_calls(string, ["abc", "d"], 0, 0, 0, 0, 0)
    check("mode 0 calls overwrite", (data, [w["position"] for w in writes]), (b"dbc", [3, 1]))
    data, writes = write_calls(i32_1d, [{"dims": [1], "elems": [5]}] * 2, 1, 0, 0, 0, 0, b"\xff")
    check("mode 1 calls append", (data.hex(), writes[1]["position"]), ("ff0000000500000005", 9))

    # Reading the written form back: (name, type, values, header, convert,
    # older, count, values read back).
    round_trips = [
        ("strings with header", string, ["abc", "", None, "\x00\xff"], 1, 0, 0, None,
         ["abc", "", "", "\x00\xff"]),
        ("strings without header, counted", string, ["ab", "cd"], 0, 0, 0, [2], ["ab", "cd"]),
        ("string without header to the end", string, ["ab", "cd"], 0, 0, 0, None, ["abcd"]),
        ("converted strings back to LF", string, ["a\nb", "c\r\nd"], 1, 1, 0, None, ["a\nb", "c\nd"]),
        ("I32 arrays without header, counted", i32_1d, [{"dims": [2], "elems": [1, 2]}] * 2, 0, 0, 0, [2],
         [{"dims": [2], "elems": [1, 2]}] * 2),
        ("I32 array without header to the end", i32_1d, [{"dims": [2], "elems": [1, 2]}] * 2, 0, 0, 0,
         None, [{"dims": [4], "elems": [1, 2, 1, 2]}]),
        ("2-D U8 with header", u8_2d, [{"dims": [2, 3], "elems": [1, 2, 3, 4, 5, 6]}, None], 1, 0, 0, None,
         [{"dims": [2, 3], "elems": [1, 2, 3, 4, 5, 6]}, {"dims": [0, 0], "elems": []}]),
        ("2-D U8 without header", u8_2d, [{"dims": [2, 3], "elems": [1, 2, 3, 4, 5, 6]}], 0, 0, 0, [3, 2],
         [{"dims": [3, 2], "elems": [1, 2, 3, 4, 5, 6]}]),
        ("string array without header to the end", str_1d, [{"dims": [2], "elems": ["ab", ""]}], 0, 0, 0,
         None, [{"dims": [2], "elems": ["ab", ""]}]),
        ("2-D string array without header", str_2d, [{"dims": [1, 2], "elems": ["a", "bc"]}], 0, 0, 0,
         [2, 1], [{"dims": [2, 1], "elems": ["a", "bc"]}]),
        ("clusters", cluster, [[1, 2, "x"], [-1, 255, ""]], 0, 0, 0, None, [[1, 2, "x"], [-1, 255, ""]]),
        ("packed Booleans without header to the end", bool_1d, [{"dims": [3], "elems": [True, False, True]}],
         0, 0, 1, None, [{"dims": [16], "elems": [True, False, True] + [False] * 13}]),
        ("packed 2-D Booleans with header", bool_2d, [{"dims": [2, 3], "elems": [1, 0, 1, 0, 1, 1]}], 1, 0, 1,
         None, [{"dims": [2, 3], "elems": [True, False, True, False, True, True]}]),
    ]
    for name, t, vals, header, conv, older, count, want in round_trips:
        data, _ = write_calls(t, vals, 2, 0, header, conv, older)
        got = read_values(t, data, 0, 0, header, conv, older, count)
        check(name, (got["values"], got["position"], got["error"]), (want, len(data), None))

    # Ends, the start and what stops the reader.
    got = read_values(string, bytes.fromhex("0000000161000000026263"), 0, 0, 1, 0, 0)
    check("ends", (got["ends"], got["position"]), ([5, 11], 11))
    got = read_values(string, b"xx" + bytes.fromhex("0000000161"), 1, -5, 1, 0, 0)
    check("start from the end", (got["start"], got["values"], got["left"]), (2, ["a"], 0))
    got = read_values(string, bytes.fromhex("000000016100000005616263"), 0, 0, 1, 0, 0)
    check("cut string", (got["values"], got["position"], got["left"], got["error"] is not None),
          (["a"], 5, 7, True))
    got = read_values(string, bytes.fromhex("000000016100"), 0, 0, 1, 0, 0, values=1)
    check("--values stops", (got["values"], got["left"], got["error"]), (["a"], 1, None))
    got = read_values(i32_1d, bytes.fromhex("000000010000"), 0, 0, 0, 0, 0)
    check("cut element", (got["values"], got["error"] is not None), ([], True))
    got = read_values(string, b"abc", 0, 4, 0, 0, 0)
    check("start past the end", (got["start"], got["error"] is not None), (3, True))
    got = read_values(string, b"", 0, 0, 0, 0, 0, [0])
    check("empty file", (got["values"], got["error"]), ([], None))

    # The command line, through a temporary folder.
    me = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "f.bin")
        vals = os.path.join(tmp, "v.json")
        with open(vals, "w") as f:
            json.dump([{"dims": [2, 2], "elems": ["a", "b\n", "", "d"]}], f)
        ty = json.dumps({"code": "Array", "dims": [-1, -1], "elem": "String"})
        r = subprocess.run([sys.executable, me, "encode", "--type", ty, "--mode", "1", "--header", "0",
                            vals, out], capture_output=True, text=True)
        check("encode runs", (r.returncode, r.stderr), (0, ""))
        if r.returncode == 0:
            check("encode reports", json.loads(r.stdout),
                  {"writes": [{"error": 0, "at": 0, "length": 20, "position": 20}], "position": 20, "size": 20})
            r = subprocess.run([sys.executable, me, "decode", "--type", ty, "--mode", "0", "--header", "0",
                                "--count", "2,2", out], capture_output=True, text=True)
            check("decode runs", r.returncode, 0)
            if r.returncode == 0:
                got = json.loads(r.stdout)
                check("decode reports", (got["values"], got["position"]),
                      ([{"dims": [2, 2], "elems": ["a", "b\n", "", "d"]}], 20))
        r = subprocess.run([sys.executable, me, "decode", "--type", "I32", "--mode", "0", "--count", "2", out],
                           capture_output=True, text=True)
        check("a count where the header holds it is refused", r.returncode, 2)

    for f in failures:
        print("FAIL", f)
    print(f"fileioref: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
