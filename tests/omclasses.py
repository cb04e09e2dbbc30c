#!/usr/bin/env python3
"""The VI-server class table, transcribed apart from the engine's own copy,
so that the class registry's table is checked against a second reading.

Usage: python3 tests/omclasses.py     prints one row a line, in table order:
    KEY VISERVER_CLASS CLASS_NUMBER TYPED TEXT_ID
all decimal; a row without a VI-server class has 65535 there, and TYPED is
flag bit 0 (the class's OMIds carry a type descriptor).
       python3 tests/omclasses.py --self-test
checks the table's own rules: sorted by key, 59 rows, rows of one key
sharing class number, flag and text id.
"""
import sys

# (key, VI-server class id or 0xFFFF, class number, flag bit 0, text id)
ROWS = [
    (1, 0xFFFF, 47, 0, 100),
    (2, 0xFFFF, 48, 0, 101),
    (3, 0xFFFF, 54, 1, 11000),
    (4, 9, 55, 1, 11001),
    (5, 10, 56, 1, 11002),
    (5, 149, 56, 1, 11002),
    (5, 13, 56, 1, 11002),
    (6, 77, 57, 1, 11015),
    (6, 97, 57, 1, 11015),
    (6, 100, 57, 1, 11015),
    (7, 86, 58, 1, 3008),
    (8, 79, 59, 1, 3111),
    (9, 85, 60, 1, 3402),
    (10, 194, 61, 1, 3310),
    (11, 91, 62, 1, 3203),
    (12, 105, 63, 1, 3206),
    (13, 92, 64, 1, 3301),
    (14, 82, 65, 1, 3300),
    (15, 95, 66, 1, 3508),
    (16, 175, 67, 1, 2072),
    (17, 80, 68, 1, 11003),
    (18, 80, 69, 1, 3000),
    (19, 87, 70, 1, 3014),
    (20, 101, 71, 1, 3022),
    (21, 88, 72, 1, 3007),
    (22, 94, 73, 1, 11004),
    (23, 94, 74, 1, 3501),
    (24, 94, 75, 1, 3504),
    (25, 94, 76, 1, 3509),
    (26, 94, 77, 1, 3510),
    (27, 81, 78, 1, 3200),
    (28, 148, 79, 1, 3302),
    (29, 181, 80, 1, 3304),
    (30, 83, 81, 1, 3400),
    (31, 76, 82, 1, 11005),
    (32, 89, 121, 1, 3005),
    (33, 88, 122, 1, 11034),
    (34, 87, 127, 1, 3014),
    (35, 87, 128, 1, 3023),
    (36, 0xFFFF, 135, 1, 11035),
    (37, 0xFFFF, 136, 1, 11036),
    (38, 0xFFFF, 137, 1, 11037),
    (39, 0xFFFF, 139, 1, 11039),
    (40, 0xFFFF, 140, 1, 11040),
    (41, 0xFFFF, 141, 1, 11041),
    (42, 0xFFFF, 142, 1, 11042),
    (43, 0xFFFF, 143, 1, 11043),
    (44, 85, 144, 1, 11044),
    (46, 92, 165, 1, 3307),
    (47, 184, 166, 1, 3312),
    (48, 148, 168, 1, 3302),
    (49, 148, 169, 1, 3320),
    (50, 85, 170, 1, 3409),
    (51, 85, 171, 1, 3414),
    (52, 0xFFFF, 173, 0, 21007),
    (53, 195, 176, 1, 3331),
    (54, 199, 177, 0, 3331),
    (55, 195, 178, 1, 3331),
    (56, 127, 179, 0, 11068),
]


def self_test():
    ok = len(ROWS) == 59
    ok = ok and all(a[0] <= b[0] for a, b in zip(ROWS, ROWS[1:]))
    by_key = {}
    for key, _, number, typed, text in ROWS:
        by_key.setdefault(key, set()).add((number, typed, text))
    ok = ok and all(len(v) == 1 for v in by_key.values())
    ok = ok and all(r[0] != 0 for r in ROWS)
    print("omclasses self-test:", "ok" if ok else "FAILED")
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for row in ROWS:
        print(" ".join(str(v) for v in row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
