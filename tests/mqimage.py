#!/usr/bin/env python3
# Writes relocatable code images ("MQ") for tests of code-resource
# loading: images that must load and run, and images that must be refused,
# with OUTDIR/manifest.json describing each.
#
#   mqimage.py OUTDIR
#
# Image layout (little-endian): "MQ", u16 bytes in the last 512-byte page
# (0: full), i16 pages, i16 relocation count, i16 header paragraphs, i16
# extra 4096-byte pages, 8 unread bytes, u32 entry offset (from the end of
# the header), i16 relocation-table offset (from the image start). The
# image bytes after the header are copied to the start of a zero-filled
# block followed by the extra pages. A relocation entry is a u32 block
# offset; with bit 31 set the 32-bit word there gets the block address
# added, clear: the 16-bit word gets the address's low 16 bits added. The
# block opens with the code header; its u32 version at offset 12 is
# big-endian here. A loader refuses (24) an entry whose word runs over the
# block's end, and reports and skips one that lies wholly past it
# ("ok_reported" in the manifest).

import json
import os
import struct
import sys

FIX32 = 0x80000000
PAGE = 512
EXTRA_PAGE = 4096
CODE = 0x40          # code and data start after the code header
TABLE = 32           # relocation table, inside the header
CIN_KIND = b"CIN "   # at block offset 8: the block is a code interface node


def image(block, fixups, version, entry, extra=1, paras=None):
    """Image bytes of a block; fixups are u32 relocation entries."""
    block = bytearray(block)
    block[12:16] = struct.pack(">I", version)
    paras = (TABLE + 4 * len(fixups) + 15) // 16 if paras is None else paras
    total = paras * 16 + len(block)
    head = bytearray(paras * 16)
    struct.pack_into("<2sHhhhh8sIh", head, 0, b"MQ", total % PAGE,
                     (total + PAGE - 1) // PAGE, len(fixups), paras, extra,
                     bytes(8), entry, TABLE)
    for i, f in enumerate(fixups):
        struct.pack_into("<I", head, TABLE + 4 * i, f)
    return bytes(head) + bytes(block)


def patch(img, fmt, offset, value):
    """A copy of an image with one header word changed."""
    img = bytearray(img)
    struct.pack_into(fmt, img, offset, value)
    return bytes(img)


def block_size(img):
    last, pages, _, paras, extra = struct.unpack_from("<Hhhhh", img, 2)
    total = pages * PAGE if last == 0 else (pages - 1) * PAGE + last
    return total - paras * 16 + extra * EXTRA_PAGE


def program():
    """The entry of the 42 test: cdecl int32 entry(void), using only eax,
    ecx and edx. Returns (block bytes, fix-ups, extra-page offset)."""
    D, W32, W16, LEN = 0x80, 0x84, 0x88, 0x90
    EXTRA = LEN                     # the extra page follows the copied bytes
    X = CODE                        # the label whose offset W32 and W16 hold
    code = [
        # mov ecx, [D]: 40 through a relocated absolute address
        (b"\x8b\x0d", D),
        # movzx eax, word [W32]: low 16 bits of the relocated X
        (b"\x0f\xb7\x05", W32),
        # cmp eax, [W16]: W16 and the zero word after it, so a fix-up
        # wider than 16 bits or a carry out of it also fails
        (b"\x3b\x05", W16),
        (b"\x75\x03", None),        # jne past the add
        (b"\x83\xc1\x02", None),    # add ecx, 2
        (b"\x89\x0d", EXTRA),       # mov [extra page], ecx
        (b"\xa1", EXTRA),           # mov eax, [extra page]
        (b"\xc3", None),            # ret
    ]
    block = bytearray(LEN)
    fixups = []
    at = CODE
    for op, target in code:
        block[at:at + len(op)] = op
        at += len(op)
        if target is not None:
            struct.pack_into("<I", block, at, target)
            fixups.append(FIX32 | at)
            at += 4
    assert at <= D
    struct.pack_into("<IIHH", block, D, 40, X, X, 0)
    fixups += [FIX32 | W32, W16]
    return block, fixups, EXTRA


def images():
    """(file, image bytes, expect, note) for every image."""
    block, fix, extra = program()
    e9 = bytearray(block)
    e9[0:5] = b"\xe9" + struct.pack("<i", CODE - 5)   # jmp entry code
    runs = ("entry (code header offset 16) returns 42 and leaves 42 in the "
            "first dword of the extra page (block offset %d)" % extra)
    ok3 = image(e9, fix, 3, 0)
    out = [("ok_e9.mq", ok3, "ok", "version 3, entry offset 0 through a "
            "jmp rel32 to block offset 0x40; " + runs),
           ("ok_direct.mq", image(block, fix, 2, CODE), "ok",
            "version 2, entry at block offset 0x40; " + runs)]
    cin = bytearray(block)
    cin[8:12] = CIN_KIND
    out.append(("ok_cin.mq", image(cin, fix, 2, CODE), "ok",
                "as ok_direct.mq, with the code interface node's kind at "
                "block offset 8 (the bytes \"CIN \" in reading order)"))
    bs = block_size(ok3)
    out.append(("ok_edge.mq", image(e9, fix + [FIX32 | (bs - 4), bs - 2], 3, 0),
                "ok", "as ok_e9.mq plus a 32-bit fix-up at block_size - 4 "
                "and a 16-bit one at block_size - 2 (both end at the block's "
                "end): the last dword becomes (address + (address << 16)) "
                "mod 2^32"))

    # The size case: 3 pages, 100 bytes in the last, 2 paragraphs, 1 extra.
    small = bytearray(2 * PAGE + 100 - 32)
    small[CODE:CODE + 6] = b"\xb8\x07\x00\x00\x00\xc3"  # mov eax, 7; ret
    sized = image(small, [], 3, CODE, paras=2)
    assert (struct.unpack_from("<Hh", sized, 2) == (100, 3)
            and block_size(sized) == 2 * PAGE + 100 - 32 + EXTRA_PAGE)
    out.append(("ok_sized.mq", sized, "ok", "3 pages, last-page count 100, "
                "2 header paragraphs, 1 extra page; entry returns 7 and the "
                "last 4096 bytes of the block are zero"))

    size = len(ok3)
    bad = [
        ("bad_truncated.mq", ok3[:-8],
         "image size (pages, last page) is 8 bytes more than the file"),
        ("bad_pages.mq", patch(ok3, "<h", 4, 2),
         "page count claims 512 bytes more than the file"),
        ("bad_header_paras.mq", patch(ok3, "<h", 8, size // 16 + 1),
         "header paragraphs larger than the image"),
        ("bad_table_offset.mq", patch(ok3, "<h", 24, size - 4 * len(fix) + 4),
         "relocation table offset runs the table past the image"),
        ("bad_table_negative.mq", patch(ok3, "<h", 24, -4),
         "relocation table offset is negative"),
        ("bad_reloc_count.mq", patch(ok3, "<h", 6, size // 4),
         "relocation count runs the table past the image"),
        ("bad_fix32_end.mq", image(e9, fix + [FIX32 | (bs - 2)], 3, 0),
         "32-bit fix-up at block_size - 2"),
        ("bad_fix16_end.mq", image(e9, fix + [bs - 1], 3, 0),
         "16-bit fix-up at block_size - 1"),
    ]
    out += [(f, img, 24, note) for f, img, note in bad]
    # Entries that lie wholly past the block are reported (error 24) and
    # skipped; the image loads and runs as ok_e9.mq.
    out += [
        ("skip_fix32_beyond.mq", image(e9, fix + [FIX32 | bs], 3, 0),
         "ok_reported", "as ok_e9.mq plus a 32-bit fix-up at block_size"),
        ("skip_fix16_beyond.mq", image(e9, [bs, 0x7FFFFFFF] + fix, 3, 0),
         "ok_reported", "as ok_e9.mq after a 16-bit fix-up at block_size "
         "and one at the largest offset"),
    ]
    out.append(("bad_version1.mq", image(e9, fix, 1, 0), 76, "version 1"))
    out.append(("bad_version5.mq", image(e9, fix, 5, 0), 86, "version 5"))
    return out


def main(argv):
    if len(argv) != 1:
        print("usage: mqimage.py OUTDIR", file=sys.stderr)
        return 2
    os.makedirs(argv[0], exist_ok=True)
    manifest = []
    for name, img, expect, note in images():
        with open(os.path.join(argv[0], name), "wb") as f:
            f.write(img)
        manifest.append({"file": name, "expect": expect,
                         "block_size": block_size(img),
                         "entry_offset": struct.unpack_from("<I", img, 20)[0],
                         "note": note})
    with open(os.path.join(argv[0], "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
