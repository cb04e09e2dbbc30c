#!/usr/bin/env python3
"""Spreadsheet text read and written by Python's csv module, for the tests
of the engine's spreadsheet strings.

  sheetcsv.py check FILE   reads the engine's texts with csv.reader
  sheetcsv.py make FILE [--count N] [--seed S]
                           writes tables with csv.writer for the engine to read

check: FILE has one case a line, tab-separated:
  DELIM_HEX  DIMS  KIND  VALUES  TEXT_HEX
DIMS is the sizes, comma-separated; KIND is i32, dbl or str; VALUES are
the elements in order, comma-separated (str: each in hex). The text must
be, for one or two dimensions, the rows of the last dimension (one row for
one dimension), each of C fields; from three dimensions, for each page a
header row "[i0, ..., 0, 0]", R rows of C fields and one empty row. Prints
"ok N" and exits 0, or names the first case that differs and exits 1.

make: writes N cases, tab-separated:
  DELIM_HEX  KIND  ROWS  COLUMNS  VALUES  TEXT_HEX
with TEXT the csv.writer form of the table (LF or CR LF line ends).
"""
import csv
import io
import itertools
import random
import sys


def rows_of(text, delim):
    """The rows of the text, each a list of fields, as csv reads them (a
    delimiter of more than one byte is split on as a plain text)."""
    if len(delim) == 1:
        return [list(r) for r in csv.reader(io.StringIO(text, newline=""), delimiter=delim, quoting=csv.QUOTE_NONE)]
    lines = text.split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line.split(delim) if line else [] for line in lines]


def same(kind, field, value):
    if kind == "i32":
        return int(field) == int(value)
    if kind == "dbl":
        return float(field) == float(value)
    return field == value


def check_case(delim, dims, kind, values, text):
    rows = rows_of(text, delim)
    if not text.endswith("\r\n"):
        return "the text does not end with CR LF"
    n = len(dims)
    cols = dims[-1]
    if n == 1:
        pages, per_page, header = 1, 1, False
    elif n == 2:
        pages, per_page, header = 1, dims[0], False
    else:
        pages, per_page, header = 1, dims[-2], True
        for d in dims[:-2]:
            pages *= d
    if cols == 0 or per_page == 0:
        return None  # the writer's layout of empty levels is checked elsewhere
    at = 0
    k = 0
    for page in range(pages):
        if header:
            index = []
            rest = page
            for d in reversed(dims[:-2]):
                index.append(rest % d)
                rest //= d
            want = "[" + ", ".join(str(i) for i in list(reversed(index)) + [0, 0]) + "]"
            if at >= len(rows) or delim.join(rows[at]) != want:
                return "page %d: header %r, not %r" % (page, rows[at] if at < len(rows) else None, want)
            at += 1
        for r in range(per_page):
            if at >= len(rows):
                return "page %d: row %d missing" % (page, r)
            row = rows[at]
            if len(row) != cols:
                return "page %d row %d: %d fields, not %d" % (page, r, len(row), cols)
            for c in range(cols):
                if not same(kind, row[c], values[k]):
                    return "page %d row %d field %d: %r, not %r" % (page, r, c, row[c], values[k])
                k += 1
            at += 1
        if header:
            if at >= len(rows) or rows[at] != []:
                return "page %d: no empty row after it" % page
            at += 1
    if at != len(rows):
        return "%d rows more than the array has" % (len(rows) - at)
    return None


def check(path):
    count = 0
    with open(path, encoding="latin-1") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            delim_hex, dims_text, kind, values_text, text_hex = line.split("\t")
            delim = bytes.fromhex(delim_hex).decode("latin-1")
            dims = [int(x) for x in dims_text.split(",")]
            values = values_text.split(",") if values_text else []
            if kind == "str":
                values = [bytes.fromhex(v).decode("latin-1") for v in values]
            text = bytes.fromhex(text_hex).decode("latin-1")
            problem = check_case(delim, dims, kind, values, text)
            if problem:
                print("case %d (dims %s, delimiter %r): %s" % (number, dims, delim, problem))
                return 1
            count += 1
    print("ok %d" % count)
    return 0


def make(path, count, seed):
    rnd = random.Random(seed)
    with open(path, "w", encoding="latin-1") as f:
        for _ in range(count):
            delim = rnd.choice(["\t", ","])
            kind = rnd.choice(["i32", "dbl"])
            rows, cols = rnd.randint(1, 6), rnd.randint(1, 6)
            if kind == "i32":
                table = [[rnd.randint(-2**31, 2**31 - 1) for _ in range(cols)] for _ in range(rows)]
                cells = [[str(v) for v in row] for row in table]
            else:
                table = [[rnd.uniform(-1e6, 1e6) * 10 ** rnd.randint(-20, 20) for _ in range(cols)]
                         for _ in range(rows)]
                cells = [[repr(v) for v in row] for row in table]
            out = io.StringIO(newline="")
            csv.writer(out, delimiter=delim, lineterminator=rnd.choice(["\n", "\r\n"])).writerows(cells)
            values = ",".join(itertools.chain.from_iterable(cells))
            f.write("%s\t%s\t%d\t%d\t%s\t%s\n" % (delim.encode("latin-1").hex(), kind, rows, cols, values,
                                                  out.getvalue().encode("latin-1").hex()))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        return check(argv[2])
    if len(argv) >= 3 and argv[1] == "make":
        count, seed = 200, 1
        args = argv[3:]
        for i in range(0, len(args) - 1, 2):
            if args[i] == "--count":
                count = int(args[i + 1])
            elif args[i] == "--seed":
                seed = int(args[i + 1])
        return make(argv[2], count, seed)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
