#!/usr/bin/env python3
# An independent generator of error-code files: case folders laid out as the
# board's drive holds them, each with the list of codes and texts that the
# engine's error-code parser must give for it.
#
#   python3 tests/errfiles.py <outdir>      write every case under <outdir>
#   python3 tests/errfiles.py --selftest    check the cases with a model
#
# Every case is a folder <outdir>/<case> that stands for the drive "C:"; its
# files lie under "tb-rt/system/errors" (the engine's folder "C:\tb-rt\system"
# plus "errors", the first error folder) and under that folder's language
# subfolder ("English", or "German" for region 3), as the second. Names keep
# the case they are written in (the drive finds them ignoring case).
#
# <case>/expected.txt, one line each:
#   result <n>                 first: what GetErrorCodes returns (0, or 53
#                              when nothing yields a code and the host has
#                              sent no lists)
#   <code>\t<text>             one line per entry of the lists, in list
#                              order; <code> in decimal
# <text> escapes: "\\" a backslash, "\n" a line feed, "\t" a tab, "\r" a
# carriage return, "\xHH" (two lower-case hex digits) any other byte below
# 0x20 or from 0x7F up; every other byte stands for itself.
#
# <case>/region.txt, present in some cases only: the region code of the
# engine's version resource for that case (decimal). Without it the engine
# has no version resource, so the language folder is "English".
#
# The host protocol holds no lists in any case.

import os
import re
import shutil
import sys
import tempfile

HEADER = b'<?XML Version="1.0">'
ERRDIR = ("tb-rt", "system", "errors")
LINE_MAX = 2699          # characters a line keeps
TEXT_LIMIT = 2700        # an error text stays below this


def doc(*body, header=HEADER, end=b"</tbdocument>", eol=b"\r\n"):
    """An error-code file from lines (bytes)."""
    lines = ([header] if header is not None else []) + [b"<tbdocument>"] + list(body)
    if end is not None:
        lines.append(end)
    return eol.join(lines) + eol


def err(code, *text):
    return [b'<tberror code="' + str(code).encode() + b'">'] + list(text) + [b"</tberror>"]


def flat(*groups):
    out = []
    for g in groups:
        out += flat(*g) if isinstance(g, list) else [g]
    return out


class Case:
    def __init__(self, name, region=None):
        self.name, self.region = name, region
        self.files = {}          # relative path under errors/ -> bytes or None (folder)
        self.entries = []        # (code, text bytes)
        self.result = 0

    def file(self, rel, data):
        self.files[rel] = data

    def folder(self, rel):
        self.files[rel] = None

    def expect(self, code, text):
        self.entries.append((code, text))

    def expect_all(self, *pairs):
        self.entries += pairs


def cases():
    out = []

    # Two files share a code: the first text, "or", a line feed, the second.
    c = Case("shared_code")
    c.file("a.ERR", doc(*flat(err(5, b"first text"), err(6, b"only a"))))
    c.file("b.err", doc(*flat(err(7, b"only b"), err(5, b"second text"))))
    c.expect(5, b"first text\nor\nsecond text\n")
    c.expect(6, b"only a\n")
    c.expect(7, b"only b\n")
    out.append(c)

    # A file without the header adds nothing; the others are still read.
    c = Case("no_header")
    c.file("a.err", doc(*err(1, b"never"), header=None))
    c.file("b.err", doc(*err(2, b"two")))
    c.file("c.err", doc(*err(3, b"never either"), header=b"<tbdocument>"))
    c.expect(2, b"two\n")
    out.append(c)

    # An error whose text runs to the end keeps the entries before it.
    c = Case("unclosed_error")
    c.file("a.err", doc(*flat(err(10, b"ten"), [b'<tberror code="11">', b"eleven"]),
                        end=None))
    c.file("b.err", doc(*err(12, b"twelve")))
    c.expect(10, b"ten\n")
    c.expect(12, b"twelve\n")
    out.append(c)

    # No error-code files anywhere: 53 and no lists.
    c = Case("no_codes")
    c.file("readme.txt", doc(*err(1, b"not an error file")))
    c.file("English/notes.er", doc(*err(2, b"nor this")))
    c.result = 53
    out.append(c)

    c = Case("no_folder")
    c.result = 53
    out.append(c)

    # Files that all yield nothing are the same as none.
    c = Case("only_malformed")
    c.file("a.err", b"")
    c.file("b.err", doc(*err(1, b"x"), header=None))
    c.file("c.err", HEADER + b"\r\n")
    c.file("English/d.err", doc(b'<tberror code="none">', b"text", b"</tberror>"))
    c.result = 53
    out.append(c)

    # Each way a file can stop keeps what came before it in that file; the
    # files are read in name order.
    c = Case("malformed_stops")
    c.file("a1.err", doc(*flat(err(1, b"one"), [b'<tberror code="x1">', b"t", b"</tberror>"],
                              err(100, b"after a bad code"))))
    c.file("a2.err", doc(*flat(err(2, b"two"), [b"<tbcomment>", b"never closed"]), end=None))
    c.file("a3.err", doc(*flat(err(3, b"three"), [b'<tberror code="4">']), end=None))
    c.file("a4.err", doc(*err(5, b"five"), end=None))      # no </tbdocument>
    c.file("a5.err", HEADER + b"\r\n" + b"<tbdocument>\r\n")
    c.file("a6.err", b"")
    c.file("a7.err", doc(*err(6, b"six")))
    c.expect_all((1, b"one\n"), (2, b"two\n"), (3, b"three\n"), (5, b"five\n"),
                 (6, b"six\n"))
    out.append(c)

    # The line grammar: tags at the start of a line compared by their leading
    # characters, comments, blank lines, three kinds of line end, "%d" codes.
    c = Case("syntax")
    body = flat(
        b"a line that is no tag",
        b"</tberror> outside an error",
        b"</tbcomment> outside a comment",
        b"<tbcomment> starts here",
        b'<tberror code="90">',
        b"</tbdocument>",
        b"</tberror>",
        b"</tbcomment> and the comment ends",
        b'<tberror code="1"> trailing words',
        b"  indented text  ",
        b"",
        b"after a blank line\twith a tab",
        b"<tbcomment>",
        b'<tberror code="2">',
        b"</tbdocument>",
        b"back\\slash \xe9",
        b"</tberror> trailing words",
        err(-7, b"minus"),
        err("+12", b"plus"),
        err(" 42", b"space"),
        err("13abc", b"digits then letters"),
        err(2147483647, b"max"),
        err(-2147483648, b"min"),
        err(0, b"zero"),
        err(8),
        b"<tberror code=9>",
        b"no quote: not an error line",
        b"</tberror>",
        b" <tberror code=\"91\">",
        b"indented tags are plain lines",
        b"</tberror>",
    )
    c.file("a.err", doc(*body) + doc(*err(92, b"after the end")))
    c.file("b.err", doc(*flat(err(20, b"lf", b"ends"), err(8, b"eight")), eol=b"\n"))
    c.file("c.err", doc(*flat(err(21, b"cr", b"ends")), eol=b"\r"))
    c.file("d.err", b"\n".join([HEADER, b"<tbdocument>", b'<tberror code="22">', b"",
                                b"mixed", b"\r", b"ends", b"</tberror>",
                                b"</tbdocument>"]))     # no line end at the end
    c.expect(1, b"  indented text  \nafter a blank line\twith a tab\n<tbcomment>\n"
             b"<tberror code=\"2\">\n</tbdocument>\nback\\slash \xe9\n")
    c.expect_all((-7, b"minus\n"), (12, b"plus\n"), (42, b"space\n"),
                 (13, b"digits then letters\n"), (2147483647, b"max\n"),
                 (-2147483648, b"min\n"), (0, b"zero\n"), (8, b"or\neight\n"),
                 (20, b"lf\nends\n"), (21, b"cr\nends\n"), (22, b"mixed\nends\n"))
    out.append(c)

    # Tags and the header are compared as written, letter case included.
    c = Case("tag_case")
    c.file("a.err", doc(*flat(err(1, b"one"),
                              [b'<TBERROR code="2">', b"upper", b"</TBERROR>"],
                              [b"<TBCOMMENT>"], err(3, b"three"),
                              [b'<tberror CODE="4">', b"x", b"</tberror>"])))
    c.file("b.err", doc(*err(5, b"five"), header=b'<?xml version="1.0">'))
    c.expect(1, b"one\n")
    c.expect(3, b"three\n")
    out.append(c)

    # Long lines: a line keeps 2699 characters and its rest is dropped; an
    # error text stays below 2700 characters, a line that would pass that is
    # left out, and a later shorter one can still be added.
    c = Case("long_lines")
    n2698, n2699 = b"a" * 2698, b"b" * 2699
    body = flat(
        err(1, n2698),
        err(2, n2699),
        err(3, b"first", b"x" * 2699 + b"</tberror>", b"second"),
        b"z" * 2699 + b'<tberror code="99">',
        b"ignored",
        b"</tberror>",
        err(4, b"c" * 1000, b"d" * 1000, b"e" * 1000, b"end"),
        [b"<tbcomment>", b"y" * 2699 + b"</tbcomment>", err(98, b"in the comment"),
         b"</tbcomment>"],
        err(5, b"f" * 2800),
        [b'<tberror code="6">' + b"q" * 3000, b"six", b"</tberror>"],
        err(7, b"g" * 2697, b"h"),
        err(8, b"i" * 2697, b""),
    )
    c.file("a.err", doc(*body))
    c.file("b.err", doc(*flat(err(4, b"j" * 2600), err(7, b"k" * 2000))))
    c.expect(1, n2698 + b"\n")
    c.expect(2, b"")
    c.expect(3, b"first\nsecond\n")
    c.expect(4, b"c" * 1000 + b"\n" + b"d" * 1000 + b"\nend\nor\n" + b"j" * 2600 + b"\n")
    c.expect(5, b"")
    c.expect(6, b"six\n")
    c.expect(7, b"g" * 2697 + b"\nor\n" + b"k" * 2000 + b"\n")
    c.expect(8, b"i" * 2697 + b"\n")
    out.append(c)

    # More codes than the lists first hold (2500), growing more than once.
    c = Case("many_codes")
    c.file("big.err", doc(*flat(*[err(n, b"text %d" % n) for n in range(1, 2601)])))
    c.file("more.err", doc(*flat(*[err(n, b"more %d" % n) for n in range(2500, 2801)])))
    c.file("English/most.err", doc(*flat(*[err(-n, b"neg") for n in range(1, 201)])))
    for n in range(1, 2801):
        if n < 2500:
            c.expect(n, b"text %d\n" % n)
        elif n <= 2600:
            c.expect(n, b"text %d\nor\nmore %d\n" % (n, n))
        else:
            c.expect(n, b"more %d\n" % n)
    for n in range(1, 201):
        c.expect(-n, b"neg\n")
    out.append(c)

    # Extensions in any letter case; only names longer than 4 characters
    # that end in ".err"; names sorted without regard to case.
    c = Case("extensions")
    c.file("B.Err", doc(*err(2, b"B")))
    c.file("a.err", doc(*err(1, b"a")))
    c.file("c.eRR", doc(*err(3, b"c")))
    c.file("D.ERR", doc(*flat(err(4, b"D"), err(1, b"D again"))))
    c.file(".err", doc(*err(90, b"name too short")))
    c.file("e.er", doc(*err(91, b"no")))
    c.file("f.err.txt", doc(*err(92, b"no")))
    c.file("g.errx", doc(*err(93, b"no")))
    c.file("err", doc(*err(94, b"no")))
    c.folder("h.err")
    c.file("i.err", doc(*err(5, b"after a folder")))
    c.expect_all((1, b"a\nor\nD again\n"), (2, b"B\n"), (3, b"c\n"), (4, b"D\n"),
                 (5, b"after a folder\n"))
    out.append(c)

    # The error folder first, then its language folder; other languages and
    # deeper folders are not read.
    c = Case("folders")
    c.file("z.err", doc(*flat(err(1, b"slot 0"), err(7, b"slot 0 seven"))))
    c.file("English/a.err", doc(*flat(err(2, b"slot 1"), err(7, b"slot 1 seven"))))
    c.file("French/f.err", doc(*err(3, b"french")))
    c.file("German/g.err", doc(*err(4, b"german")))
    c.file("English/sub/s.err", doc(*err(5, b"too deep")))
    c.file("sub/t.err", doc(*err(6, b"too deep")))
    c.expect(1, b"slot 0\n")
    c.expect(7, b"slot 0 seven\nor\nslot 1 seven\n")
    c.expect(2, b"slot 1\n")
    out.append(c)

    # Region 3 reads the "German" folder.
    c = Case("german", region=3)
    c.file("base.err", doc(*err(1, b"base")))
    c.file("German/g.err", doc(*flat(err(3, b"deutsch"), err(1, b"auch"))))
    c.file("English/e.err", doc(*err(4, b"english")))
    c.expect(1, b"base\nor\nauch\n")
    c.expect(3, b"deutsch\n")
    out.append(c)

    # One code many times, in one file and across files; an empty text.
    c = Case("duplicates")
    c.file("a.err", doc(*flat(err(5, b"t1"), err(9), err(5, b"t2"), err(5, b"t3"),
                              err(9, b"nine"))))
    c.file("b.err", doc(*flat(err(5, b"t4"), err(9))))
    c.expect(5, b"t1\nor\nt2\nor\nt3\nor\nt4\n")
    c.expect(9, b"or\nnine\nor\n")
    out.append(c)
    return out


# ---------------------------------------------------------------------------
# Output

def escape(text):
    out = []
    for b in text:
        ch = chr(b)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif b < 0x20 or b >= 0x7F:
            out.append("\\x%02x" % b)
        else:
            out.append(ch)
    return "".join(out)


def write_case(root, c):
    base = os.path.join(root, c.name)
    os.makedirs(base)
    errdir = os.path.join(base, *ERRDIR)
    for rel, data in sorted(c.files.items()):
        path = os.path.join(errdir, *rel.split("/"))
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    lines = ["result %d" % c.result] + ["%d\t%s" % (code, escape(t)) for code, t in c.entries]
    with open(os.path.join(base, "expected.txt"), "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    if c.region is not None:
        with open(os.path.join(base, "region.txt"), "w") as f:
            f.write("%d\n" % c.region)


def write_all(root):
    for c in cases():
        write_case(root, c)


# ---------------------------------------------------------------------------
# Self-test: a plain model of the parser over the written folders, which must
# give each case's expected.txt.

LANG = {0: "English", 1: "French", 3: "German", 14: "Japanese"}


def model_file(data, codes, texts):
    """Adds one file's entries; the file's result does not matter here."""
    if not data:
        return
    lines = [ln[:LINE_MAX] for ln in re.split(rb"[\r\n]", data) if ln]
    if not lines or not lines[0].startswith(HEADER[:19]):
        return
    i = 1
    while i < len(lines):
        ln = lines[i]
        i += 1
        if ln.startswith(b"</tbdocument>"):
            return
        if ln.startswith(b"<tbcomment>"):
            while i < len(lines) and not lines[i].startswith(b"</tbcomment>"):
                i += 1
            if i == len(lines):
                return
            i += 1
            continue
        if ln.startswith(b'<tberror code="'):
            m = re.match(rb"\s*([+-]?\d+)", ln[15:])
            if not m:
                return
            code = int(m.group(1))
            text = b""
            while i < len(lines) and not lines[i].startswith(b"</tberror>"):
                if len(text) + len(lines[i]) + 1 < TEXT_LIMIT:
                    text += lines[i] + b"\n"
                i += 1
            if i == len(lines):
                return
            i += 1
            if code in texts:
                texts[code] += b"or\n" + text
            else:
                codes.append(code)
                texts[code] = text


def model(base, region):
    codes, texts = [], {}
    errdir = os.path.join(base, *ERRDIR)
    for folder in (errdir, os.path.join(errdir, LANG.get(region or 0, "English"))):
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder), key=lambda s: s.lower()):
            path = os.path.join(folder, name)
            if len(name) > 4 and name[-4:].lower() == ".err" and os.path.isfile(path):
                with open(path, "rb") as f:
                    model_file(f.read(), codes, texts)
    lines = ["result %d" % (0 if codes else 53)]
    lines += ["%d\t%s" % (code, escape(texts[code])) for code in codes]
    return "\n".join(lines) + "\n"


def selftest():
    failures = 0
    root = tempfile.mkdtemp(prefix="errfiles-")
    try:
        write_all(root)
        all_cases = cases()
        for c in all_cases:
            base = os.path.join(root, c.name)
            with open(os.path.join(base, "expected.txt")) as f:
                want = f.read()
            have = model(base, c.region)
            if have != want:
                failures += 1
                print("FAIL %s" % c.name)
                for a, b in zip(have.split("\n"), want.split("\n")):
                    if a != b:
                        print("  model    %s\n  expected %s" % (a[:120], b[:120]))
                        break
        if len(os.listdir(root)) != len(all_cases):
            failures += 1
            print("FAIL case folders do not match the cases")
    finally:
        shutil.rmtree(root)
    print("%d passed, %d failed" % (len(all_cases) - failures, failures))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    if len(argv) == 2 and not argv[1].startswith("-"):
        os.makedirs(argv[1], exist_ok=True)
        write_all(argv[1])
        return 0
    sys.stderr.write("usage: errfiles.py <outdir> | --selftest\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
