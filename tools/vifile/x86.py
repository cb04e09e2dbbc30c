"""Instruction lengths of 32-bit i386 code, so that a relocation field can be
checked against the instruction that holds it: the opcode before it, and
whether it is that instruction's displacement or immediate. It knows the
one- and two-byte opcode maps that a C compiler emits for i386 (integer,
x87, MMX and SSE forms), not their meaning."""

from .common import VifileError

PREFIXES = {0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65, 0x66, 0x67}

# One-byte map: (has ModRM, immediate kind); immediate kinds: 0 none,
# 1 one byte, 2 two bytes, 4 operand-size word (2 with 0x66), 'a' address
# (moffs), 'f' far pointer, 'e' enter (3 bytes).
ONE = {}
for base in range(0x00, 0x40, 8):
    for k in range(4):
        ONE[base + k] = (True, 0)
    ONE[base + 4] = (False, 1)
    ONE[base + 5] = (False, 4)
for op in (0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F):
    ONE[op] = (False, 0)
for op in range(0x40, 0x60):
    ONE[op] = (False, 0)
ONE.update({0x60: (False, 0), 0x61: (False, 0), 0x62: (True, 0), 0x63: (True, 0), 0x68: (False, 4),
            0x69: (True, 4), 0x6A: (False, 1), 0x6B: (True, 1), 0x6C: (False, 0), 0x6D: (False, 0),
            0x6E: (False, 0), 0x6F: (False, 0)})
for op in range(0x70, 0x80):
    ONE[op] = (False, 1)
ONE.update({0x80: (True, 1), 0x81: (True, 4), 0x82: (True, 1), 0x83: (True, 1)})
for op in range(0x84, 0x90):
    ONE[op] = (True, 0)
for op in range(0x90, 0xA0):
    ONE[op] = (False, 0)
ONE[0x9A] = (False, "f")
for op in range(0xA0, 0xA4):
    ONE[op] = (False, "a")
for op in range(0xA4, 0xB0):
    ONE[op] = (False, 0)
ONE[0xA8] = (False, 1)
ONE[0xA9] = (False, 4)
for op in range(0xB0, 0xB8):
    ONE[op] = (False, 1)
for op in range(0xB8, 0xC0):
    ONE[op] = (False, 4)
ONE.update({0xC0: (True, 1), 0xC1: (True, 1), 0xC2: (False, 2), 0xC3: (False, 0), 0xC4: (True, 0),
            0xC5: (True, 0), 0xC6: (True, 1), 0xC7: (True, 4), 0xC8: (False, "e"), 0xC9: (False, 0),
            0xCA: (False, 2), 0xCB: (False, 0), 0xCC: (False, 0), 0xCD: (False, 1), 0xCE: (False, 0),
            0xCF: (False, 0)})
for op in range(0xD0, 0xD4):
    ONE[op] = (True, 0)
ONE.update({0xD4: (False, 1), 0xD5: (False, 1), 0xD6: (False, 0), 0xD7: (False, 0)})
for op in range(0xD8, 0xE0):
    ONE[op] = (True, 0)
for op in range(0xE0, 0xE8):
    ONE[op] = (False, 1)
ONE.update({0xE8: (False, 4), 0xE9: (False, 4), 0xEA: (False, "f"), 0xEB: (False, 1)})
for op in range(0xEC, 0xF0):
    ONE[op] = (False, 0)
ONE.update({0xF1: (False, 0), 0xF4: (False, 0), 0xF5: (False, 0), 0xF6: (True, "g1"), 0xF7: (True, "g4")})
for op in range(0xF8, 0xFE):
    ONE[op] = (False, 0)
ONE.update({0xFE: (True, 0), 0xFF: (True, 0)})

# Two-byte map (after 0F).
TWO = {}
for op in range(0x100):
    TWO[op] = (True, 0)
for op in (0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x77, 0xA0, 0xA1,
           0xA2, 0xA8, 0xA9, 0xAA):
    TWO[op] = (False, 0)
for op in range(0xC8, 0xD0):
    TWO[op] = (False, 0)
for op in range(0x80, 0x90):
    TWO[op] = (False, 4)
for op in (0x0F, 0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6):
    TWO[op] = (True, 1)
for op in (0x04, 0x0A, 0x0C, 0x24, 0x25, 0x26, 0x27, 0x36, 0x39, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x7A, 0x7B, 0xFF):
    TWO.pop(op)   # not opcodes in 32-bit code


class Insn:
    __slots__ = ("start", "length", "opcode", "prefixes", "disp", "imm")

    def __init__(self, start):
        self.start = start
        self.length = 0
        self.opcode = b""        # the opcode bytes, escapes included
        self.prefixes = b""
        self.disp = None         # (offset, size) of the displacement field
        self.imm = None          # (offset, size) of the immediate field


def decode(b, p, end):
    """The instruction at p (bytes b, ending before end)."""
    ins = Insn(p)
    start = p
    osize16 = asize16 = False
    while p < end and b[p] in PREFIXES:
        osize16 |= b[p] == 0x66
        asize16 |= b[p] == 0x67
        p += 1
    ins.prefixes = bytes(b[start:p])
    if p >= end:
        raise VifileError(f"instruction at {start} runs past its section")
    op = b[p]
    p += 1
    if op == 0x0F:
        if p >= end:
            raise VifileError(f"instruction at {start} runs past its section")
        op2 = b[p]
        p += 1
        if op2 in (0x38, 0x3A):
            if p >= end:
                raise VifileError(f"instruction at {start} runs past its section")
            ins.opcode = bytes(b[p - 2:p + 1])
            p += 1
            entry = (True, 1 if op2 == 0x3A else 0)
        else:
            if op2 not in TWO:
                raise VifileError(f"0F {op2:02X} at {start} is not an instruction this reader knows")
            ins.opcode = bytes([0x0F, op2])
            entry = TWO[op2]
    else:
        if op not in ONE:
            raise VifileError(f"opcode {op:02X} at {start} is not an instruction this reader knows")
        ins.opcode = bytes([op])
        entry = ONE[op]
    modrm, immk = entry
    reg = 0
    if modrm:
        if p >= end:
            raise VifileError(f"instruction at {start} runs past its section")
        m = b[p]
        p += 1
        mod, reg, rm = m >> 6, (m >> 3) & 7, m & 7
        if asize16:
            if mod == 0 and rm == 6:
                ins.disp = (p, 2)
            elif mod == 1:
                ins.disp = (p, 1)
            elif mod == 2:
                ins.disp = (p, 2)
        elif mod != 3:
            if rm == 4:
                if p >= end:
                    raise VifileError(f"instruction at {start} runs past its section")
                sib = b[p]
                p += 1
                if mod == 0 and sib & 7 == 5:
                    ins.disp = (p, 4)
            elif mod == 0 and rm == 5:
                ins.disp = (p, 4)
            if mod == 1:
                ins.disp = (p, 1)
            elif mod == 2:
                ins.disp = (p, 4)
        if ins.disp:
            p += ins.disp[1]
    if immk == "g1":
        immk = 1 if reg in (0, 1) else 0
    elif immk == "g4":
        immk = 4 if reg in (0, 1) else 0
    n = {0: 0, 1: 1, 2: 2, 4: 2 if osize16 else 4, "a": 2 if asize16 else 4, "f": 6 if not osize16 else 4,
         "e": 3}[immk]
    if immk == "a":
        ins.disp = (p, n)
    elif n:
        ins.imm = (p, n)
    p += n
    if p > end:
        raise VifileError(f"instruction at {start} runs past its section")
    ins.length = p - start
    return ins


def sweep(b, start, end):
    """Every instruction from start to end, in order."""
    out = []
    p = start
    while p < end:
        ins = decode(b, p, end)
        out.append(ins)
        p += ins.length
    return out
