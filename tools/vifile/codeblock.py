"""Compiled code blocks (little-endian): a 32-byte header (+0 init entry,
+4 "i386", +8 relocation table, +20 "code", +28 trailer), the code, a
4-aligned "CODE" trailer whose back offset is its own offset, and the
relocation table: callback records {field, slot}, the base record {old,
0xFFFFFFFF, u16 page count, per 64 KB page a u16 count and u16 offsets,
padded to 8} and 8 zero bytes.

A block is either taken from a file written by the tests' code generator
(parsed strictly, kept byte for byte) or built from an i386 ELF
relocatable object compiled with gcc -m32 against include/qvcb.h:

- R_386_PC32 to an undefined qvcb_N as the rel32 of E8, E9 or 0F 8x with
  addend -4, or R_386_32 to qvcb_N as the imm32 of B8+r with addend 0, is a
  callback record for slot N;
- R_386_32 to the object's own symbols holds the target's block offset and
  is listed in the base record; PC-relative ones between own symbols are
  resolved;
- anything else is refused with its reason: another opcode or addend (the
  binder would patch the field wrongly), GOT, PLT or TLS relocations, any
  other undefined symbol (memcpy included), sections that cannot be part of
  a block.

The entries qv_main, qv_alt and qv_subvi give the procedure header's code
offsets +0x44, +0x40 and +0x3C; an entry the object lacks becomes a stub
that reports through slot 440 with its line. qv_init is the init entry;
without it the block gets one that stores qv_main as codeStart (+64 of the
procedure table) and calls slot 435."""
import re
import struct

from . import elf, x86
from .common import Manifest, VifileError, data_bytes, only_keys, parse_int

SLOTS = 705
REL_OPS = {0xE8: "call", 0xE9: "jmp"}
STUB_LINES = {"qv_main": 9001, "qv_alt": 9002, "qv_subvi": 9003}
ENTRY_WORDS = {"qv_subvi": 0x3C, "qv_alt": 0x40, "qv_main": 0x44}


class Block:
    """The code of a block (header space included) and what binding patches."""

    def __init__(self):
        self.code = bytearray(32)
        self.callbacks = []      # (field, slot)
        self.base = []           # fields holding block offsets
        self.entries = {}        # name -> offset
        self.symbols = {}        # defined global symbols -> offset
        self.sections = []       # (name, offset, size)
        self.stubs = {}          # entry name -> its stub's line
        self.init = 0
        self.old = 1
        self.base_mode = "auto"  # auto: a base record when a field needs one; always; empty (P = 0); none
        self.base_first = False
        self.raw = None          # a block taken as it is


def _align(code, a):
    while len(code) % a:
        code.append(0)


def _pages(size):
    return (size + 0xFFFF) >> 16


def layout(blk):
    """(bytes, info) of the block."""
    if blk.raw is not None:
        return blk.raw, parse_block(blk.raw)
    body = bytearray(blk.code)
    _align(body, 4)
    trailer_off = len(body)
    table_off = trailer_off + 20
    base = sorted(set(blk.base))
    want_base = blk.base_mode in ("always", "empty") or (blk.base_mode == "auto" and base)
    if base and blk.base_mode in ("none", "empty"):
        raise VifileError("the block has base-relocated fields; it needs a base record with pages")
    cb = b"".join(struct.pack("<II", f, s) for f, s in blk.callbacks)
    rec = b""
    pages = 0
    if want_base:
        pages = 0 if blk.base_mode == "empty" else 1
        for _ in range(8):
            area = bytearray(struct.pack("<H", pages))
            for p in range(pages):
                offs = [f & 0xFFFF for f in base if f >> 16 == p]
                area += struct.pack("<H", len(offs)) + b"".join(struct.pack("<H", o) for o in offs)
            while len(area) % 8:
                area.append(0)
            rec = struct.pack("<II", blk.old, 0xFFFFFFFF) + bytes(area)
            size = table_off + len(cb) + len(rec) + 8
            need = 0 if blk.base_mode == "empty" else max(_pages(size), 1)
            if need == pages:
                break
            pages = need
        else:
            raise VifileError("the base record's page count does not settle")
    table = (rec + cb if blk.base_first else cb + rec) + bytes(8)
    size = table_off + len(table)
    trailer = b"CODE" + bytes(12) + struct.pack("<I", trailer_off)
    out = bytearray(body) + trailer + table
    struct.pack_into("<I4sIII4sII", out, 0, blk.init, b"i386", table_off, 0, 0, b"code", 0, trailer_off)
    info = {"size": size, "trailer": trailer_off, "table": table_off, "pages": pages if want_base else None,
            "callbacks": list(blk.callbacks), "base": base, "old": blk.old if want_base else None}
    return bytes(out), info


def parse_block(b, where="code block"):
    """Checks a block strictly and returns what it holds; a bad block is refused."""
    n = len(b)
    if n < 32:
        raise VifileError(f"{where}: {n} bytes, shorter than its header")
    init, plat, table, selfw, w16, tag, vi, trailer = struct.unpack_from("<I4sIII4sII", b, 0)
    if tag != b"code":
        raise VifileError(f"{where}: no \"code\" tag at +20")
    if plat != b"i386":
        raise VifileError(f"{where}: platform {plat!r} at +4, not \"i386\"")
    if selfw or w16 or vi:
        raise VifileError(f"{where}: words +12, +16, +24 are not 0 (a bound block)")
    if trailer % 4 or trailer < 32 or trailer + 20 > n:
        raise VifileError(f"{where}: trailer offset {trailer} is not a 4-aligned place inside the block")
    ttag, tvi, ttab, ttypes, back = struct.unpack_from("<4sIIII", b, trailer)
    if ttag != b"CODE" or tvi or ttab or ttypes:
        raise VifileError(f"{where}: the trailer is not \"CODE\" and three zero words")
    if back != trailer:
        raise VifileError(f"{where}: back offset {back}, the trailer is at {trailer}")
    if init >= n:
        raise VifileError(f"{where}: init entry {init} past the block")
    callbacks, base, old, pages = [], [], None, None
    if table:
        p = table
        seen_base = False
        while True:
            if p + 8 > n:
                raise VifileError(f"{where}: the relocation table runs past the block without its end")
            first, kind = struct.unpack_from("<II", b, p)
            if first == 0:
                if kind:
                    raise VifileError(f"{where}: the table's end record at {p} has kind {kind}")
                p += 8
                break
            if kind == 0xFFFFFFFF:
                if seen_base:
                    raise VifileError(f"{where}: two base records")
                seen_base = True
                old = first
                if p + 10 > n:
                    raise VifileError(f"{where}: the base record runs past the block")
                pages = struct.unpack_from("<H", b, p + 8)[0]
                if pages > _pages(n):
                    raise VifileError(f"{where}: base record of {pages} pages for {_pages(n)}")
                q = p + 10
                for pg in range(pages):
                    if q + 2 > n:
                        raise VifileError(f"{where}: the base record runs past the block")
                    cnt = struct.unpack_from("<H", b, q)[0]
                    q += 2
                    if q + 2 * cnt > n:
                        raise VifileError(f"{where}: the base record runs past the block")
                    for k in range(cnt):
                        f = pg * 65536 + struct.unpack_from("<H", b, q + 2 * k)[0]
                        if f + 4 > n:
                            raise VifileError(f"{where}: base field {f} past the block")
                        base.append(f)
                    q += 2 * cnt
                area = q - (p + 8)
                padded = (area + 7) & ~7
                if p + 8 + padded > n or any(b[q:p + 8 + padded]):
                    raise VifileError(f"{where}: the base record's area is not zero-padded to 8")
                p += 8 + padded
                continue
            if kind >= SLOTS:
                raise VifileError(f"{where}: record kind {kind} at {p}")
            if first + 4 > n:
                raise VifileError(f"{where}: callback field {first} past the block")
            before = b[first - 1]
            if before & 0xF8 != 0xB8 and not (before in REL_OPS or (first >= 2 and b[first - 2] == 0x0F and
                                                                    before & 0xF0 == 0x80)):
                raise VifileError(f"{where}: callback field {first} follows byte {before:02X}: the binder "
                                  f"would write a displacement where no call or jump takes one")
            callbacks.append((first, kind))
            p += 8
        if p > n:
            raise VifileError(f"{where}: the table runs past the block")
    return {"size": n, "trailer": trailer, "table": table, "pages": pages, "callbacks": callbacks,
            "base": sorted(base), "old": old}


# --- building from an ELF object ---------------------------------------------

IGNORED = (".comment", ".note.GNU-stack", ".note.gnu.property", ".eh_frame", ".rel.eh_frame", ".rela.eh_frame")
PLACED = re.compile(r"^\.(text|rodata|data|bss)(\..*)?$")
CB_NAME = re.compile(r"^qvcb_(\d+)$")


def _refuse(where, msg):
    raise VifileError(f"{where}: {msg}")


def _gen_init(blk, main_off):
    """mov eax,[esp+4]; mov ecx,[eax]; mov dword [ecx+64],main; push eax;
    call slot 435; add esp,4; ret."""
    _align(blk.code, 4)
    at = len(blk.code)
    blk.code += bytes.fromhex("8B442404 8B08 C74140") + struct.pack("<I", main_off)
    blk.base.append(at + 9)
    blk.code += b"\x50\xE8" + bytes(4)
    blk.callbacks.append((at + 15, 435))
    blk.code += bytes.fromhex("83C404 C3")
    return at


def _gen_stub(blk, line):
    """push line; push ebp; call slot 440; add esp,8; xor eax,eax; ret."""
    _align(blk.code, 4)
    at = len(blk.code)
    blk.code += b"\x68" + struct.pack("<I", line) + b"\x55\xE8" + bytes(4)
    blk.callbacks.append((at + 7, 440))
    blk.code += bytes.fromhex("83C408 31C0 C3")
    return at


def from_elf(data, where="object", stub_lines=None):
    obj = elf.Object(data, where)
    blk = Block()
    stub_lines = dict(STUB_LINES, **(stub_lines or {}))
    placed = {}
    groups = ([], [], [])
    for s in obj.sections:
        if s.type in (elf.SHT_NULL, elf.SHT_SYMTAB, elf.SHT_STRTAB, elf.SHT_REL, elf.SHT_RELA):
            continue
        if s.name in IGNORED or s.type == elf.SHT_NOTE:
            continue
        if not s.flags & elf.SHF_ALLOC:
            continue          # debugging and other sections the code does not use
        if s.flags & elf.SHF_TLS:
            _refuse(where, f"section {s.name} holds thread-local data, which a code block cannot have")
        if s.type not in (elf.SHT_PROGBITS, elf.SHT_NOBITS) or not PLACED.match(s.name):
            _refuse(where, f"section {s.name} (type {s.type}) cannot be part of a code block")
        if s.align > 32:
            _refuse(where, f"section {s.name} wants {s.align}-byte alignment; blocks are aligned to 32")
        if s.flags & elf.SHF_EXECINSTR:
            groups[0].append(s)
        elif s.type == elf.SHT_NOBITS:
            groups[2].append(s)
        else:
            groups[1].append(s)
    for g in groups:
        for s in g:
            _align(blk.code, s.align)
            placed[s.index] = len(blk.code)
            blk.sections.append((s.name, len(blk.code), s.size))
            blk.code += s.data if s.type != elf.SHT_NOBITS else bytes(s.size)
    commons = {}
    for sym in obj.symbols:
        if sym.shndx == elf.SHN_COMMON:
            _align(blk.code, max(sym.value, 1))
            commons[sym.index] = len(blk.code)
            blk.sections.append(("COMMON " + sym.name, len(blk.code), sym.size))
            blk.code += bytes(sym.size)

    insns = {}
    for s in groups[0]:
        lst = x86.sweep(s.data, 0, len(s.data))
        insns[s.index] = lst

    def operand(sec, off):
        """(insn, 'imm' or 'disp') whose 4-byte field starts at off, or None."""
        lst = insns.get(sec.index)
        if lst is None:
            return None, None
        lo, hi = 0, len(lst)
        while lo < hi:
            mid = (lo + hi) // 2
            if lst[mid].start <= off:
                lo = mid + 1
            else:
                hi = mid
        i = lo - 1
        if i < 0:
            return None, None
        ins = lst[i]
        if ins.imm == (off, 4):
            return ins, "imm"
        if ins.disp == (off, 4):
            return ins, "disp"
        return ins, None

    def target(sym, what):
        if sym.type == elf.STT_TLS:
            _refuse(where, f"{what}: {sym.name} is thread-local")
        if sym.shndx == elf.SHN_ABS:
            return sym.value, False
        if sym.shndx == elf.SHN_COMMON:
            return commons[sym.index], True
        if sym.shndx in placed:
            return placed[sym.shndx] + sym.value, True
        _refuse(where, f"{what}: {sym.name or 'symbol'} lies in section "
                       f"{obj.sections[sym.shndx].name if sym.shndx < len(obj.sections) else sym.shndx}, "
                       f"which is not part of the block")

    code = blk.code
    for r in obj.relocs:
        if r.section.index not in placed:
            continue
        sec = r.section
        tname = elf.R_386_NAMES.get(r.type, f"type {r.type}")
        what = f"{tname} at {sec.name}+0x{r.offset:x}"
        if r.type not in (1, 2):
            kind = "TLS" if "TLS" in tname else "GOT" if "GOT" in tname else "PLT" if "PLT" in tname else None
            _refuse(where, f"{what} ({r.sym.name or '-'}): " +
                    (f"a {kind} relocation; compile without -fpic and without thread-local data"
                     if kind else "a relocation a code block cannot hold"))
        if r.offset + 4 > sec.size:
            _refuse(where, f"{what}: the field runs past its section")
        field = placed[sec.index] + r.offset
        ins, part = operand(sec, r.offset)
        in_code = sec.index in insns
        if in_code and part is None:
            _refuse(where, f"{what}: the field is not an instruction's 32-bit displacement or immediate")
        sym = r.sym
        if sym.shndx == elf.SHN_UNDEF:
            m = CB_NAME.match(sym.name)
            if not m or int(m.group(1)) >= SLOTS:
                _refuse(where, f"{what}: {sym.name or 'an unnamed symbol'} is undefined; only the callback "
                               f"slots qvcb_0 to qvcb_{SLOTS - 1} may be")
            slot = int(m.group(1))
            if not in_code:
                _refuse(where, f"{what}: the address of slot {slot} in data; the binder patches only fields "
                               f"of calls, jumps and moves to a register")
            op = ins.opcode
            if r.type == 2:
                is_rel = part == "imm" and not ins.prefixes and (
                    op[0] in REL_OPS or (len(op) == 2 and op[0] == 0x0F and op[1] & 0xF0 == 0x80))
                if not is_rel:
                    _refuse(where, f"{what}: slot {slot} relative to opcode {op.hex()}; only call, jmp and "
                                   f"jcc take a displacement")
                if r.addend != -4:
                    _refuse(where, f"{what}: slot {slot} with addend {r.addend}, not -4")
            else:
                is_mov = part == "imm" and len(op) == 1 and op[0] & 0xF8 == 0xB8 and b"\x66" not in ins.prefixes
                if not is_mov:
                    form = {0x68: "pushed (68)", 0xC7: "stored to memory (C7)"}.get(op[0], f"used by opcode "
                                                                                       f"{op.hex()}")
                    _refuse(where, f"{what}: the address of slot {slot} is {form}; the binder would write a "
                                   f"displacement there; only a move to a register (B8+r) takes the address")
                if r.addend != 0:
                    _refuse(where, f"{what}: slot {slot} with addend {r.addend}, not 0")
            struct.pack_into("<I", code, field, 0)
            blk.callbacks.append((field, slot))
            continue
        tgt, own = target(sym, what)
        if r.type == 1:
            struct.pack_into("<I", code, field, (tgt + r.addend) & 0xFFFFFFFF)
            if own:
                blk.base.append(field)
        else:
            if not own:
                _refuse(where, f"{what}: relative to an absolute symbol")
            struct.pack_into("<I", code, field, (tgt + r.addend - field) & 0xFFFFFFFF)

    for sym in obj.symbols:
        if sym.bind in (1, 2) and sym.shndx in placed:
            blk.symbols[sym.name] = placed[sym.shndx] + sym.value
    for name in ("qv_main", "qv_alt", "qv_subvi", "qv_init"):
        if name in blk.symbols:
            sec = obj.sections[[s for s in obj.symbols if s.name == name and s.shndx in placed][0].shndx]
            if not sec.flags & elf.SHF_EXECINSTR:
                _refuse(where, f"{name} is not in code")
            blk.entries[name] = blk.symbols[name]
    for name in ("qv_main", "qv_alt", "qv_subvi"):
        if name not in blk.entries:
            blk.entries[name] = _gen_stub(blk, stub_lines[name])
            blk.stubs[name] = stub_lines[name]
    if "qv_init" not in blk.entries:
        blk.entries["qv_init"] = _gen_init(blk, blk.entries["qv_main"])
        blk.stubs["qv_init"] = None
    blk.init = blk.entries["qv_init"]
    blk.callbacks.sort()
    return blk


GCC_FLAGS = ("-m32", "-c", "-O2", "-fno-pic", "-ffreestanding", "-fno-stack-protector",
             "-fno-asynchronous-unwind-tables", "-fcf-protection=none", "-mincoming-stack-boundary=2")


def compile_c(src, what):
    """The object gcc makes of a C chunk with the block's flags and include/."""
    import os
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        obj = os.path.join(d, "chunk.o")
        cmd = ["gcc", *GCC_FLAGS, "-I", os.path.join(os.path.dirname(os.path.abspath(__file__)), "include"),
               src, "-o", obj]
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        except OSError as e:
            raise VifileError(f"{what}: cannot run gcc: {e.strerror}") from None
        if r.returncode:
            raise VifileError(f"{what}: gcc -m32 failed:\n{r.stderr.strip()}")
        with open(obj, "rb") as f:
            return f.read()


def from_desc(desc, base, what="code"):
    """A Block from {"elf": object}, {"c": source, compiled here}, or
    {"block": file} (or "hex") as the tests' generator writes it."""
    import os
    only_keys(desc, ("elf", "c", "block", "hex", "old", "base", "base_first", "stub_lines", "entries"), what)
    lines = {k: parse_int(v, "stub line") for k, v in desc.get("stub_lines", {}).items()}
    if "elf" in desc or "c" in desc:
        if "c" in desc:
            data = compile_c(os.path.join(base, desc["c"]), what)
            where = desc["c"]
        else:
            data = data_bytes({"file": desc["elf"]}, base, what)
            where = desc["elf"]
        blk = from_elf(data, where, lines)
    elif "block" in desc or "hex" in desc:
        data = data_bytes({"file": desc["block"]} if "block" in desc else {"hex": desc["hex"]}, base, what)
        info = parse_block(data, desc.get("block", what))
        blk = Block()
        blk.raw = data
        blk.init = struct.unpack_from("<I", data, 0)[0]
        blk.entries = {"qv_init": blk.init}
        for name, off in desc.get("entries", {}).items():
            if name not in ENTRY_WORDS:
                raise VifileError(f"{what}: entries are qv_main, qv_alt and qv_subvi")
            blk.entries[name] = parse_int(off, f"{what} {name}")
        blk.callbacks = info["callbacks"]
        blk.base = info["base"]
        return blk
    else:
        raise VifileError(f"{what}: give elf, block or hex")
    blk.old = parse_int(desc.get("old", 1), "old")
    blk.base_mode = desc.get("base", "auto")
    if blk.base_mode not in ("auto", "always", "empty", "none"):
        raise VifileError(f"{what}: base is auto, always, empty or none")
    blk.base_first = bool(desc.get("base_first", False))
    return blk


SWITCHES = ("platform", "platform_old_form", "code_tag", "trailer_tag", "back_offset", "kind705",
            "field_at_size", "no_terminator")


def malform(content, info, name):
    """One bad block. platform: "i486" at +4 beside "code" (the loader's
    error 22); platform_old_form: no "code" tag and no "i386" at +16 (22
    too); code_tag, trailer_tag, back_offset: printed and bound anyway;
    kind705 and field_at_size: an extra record the binder reports (the VI
    becomes not executable); no_terminator: the table runs to the end."""
    b = bytearray(content)
    t = info["table"]
    if name == "platform":
        b[4:8] = b"i486"
    elif name == "platform_old_form":
        b[20:24] = b"edoc"
        b[16:20] = b"i486"
    elif name == "code_tag":
        b[20:24] = b"edoc"
    elif name == "trailer_tag":
        b[info["trailer"]:info["trailer"] + 4] = b"EDOC"
    elif name == "back_offset":
        struct.pack_into("<I", b, info["trailer"] + 16, info["trailer"] + 4)
    elif name in ("kind705", "field_at_size"):
        rec = struct.pack("<II", info["trailer"] + 4, 705) if name == "kind705" else \
            struct.pack("<II", len(b) + 8 - 3, 0)
        b[t:t] = rec
    elif name == "no_terminator":
        if not t:
            raise VifileError("switch no_terminator: the block has no table")
        del b[-8:]
    else:
        raise VifileError(f"unknown switch {name!r}; code block switches: {', '.join(SWITCHES)}")
    return bytes(b)


EXPECT = {None: "binds", "platform": "error22", "platform_old_form": "error22", "code_tag": "prints",
          "trailer_tag": "prints", "back_offset": "prints", "kind705": "not_executable",
          "field_at_size": "not_executable", "no_terminator": "not_executable"}


def describe(man, blk, info, prefix=()):
    """Manifest lines of a block: entries, callback records, base fields."""
    p = list(prefix)
    man.line(*p, "block", info["size"], info["trailer"], info["table"],
             info["pages"] if info["pages"] is not None else "-", info["old"] if info["old"] is not None else "-")
    for name, off in sorted(blk.entries.items()):
        kind = "code" if name not in blk.stubs else "stub" if blk.stubs[name] else "generated"
        man.line(*p, "entry", name, off, kind)
    for f, s in info["callbacks"]:
        man.line(*p, "callback", f, s)
    for f in info["base"]:
        man.line(*p, "base", f)
    return {"size": info["size"], "trailer": info["trailer"], "table": info["table"], "pages": info["pages"],
            "old": info["old"], "entries": blk.entries, "stubs": blk.stubs,
            "callbacks": [{"field": f, "slot": s} for f, s in info["callbacks"]], "base": info["base"],
            "sections": [{"name": n, "offset": o, "size": s} for n, o, s in blk.sections],
            "symbols": blk.symbols}


def command(desc, base, switch):
    blk = from_desc(desc, base)
    content, info = layout(blk)
    man = Manifest("codeblock")
    man.data["block"] = describe(man, blk, info)
    if switch:
        content = malform(content, info, switch)
        man.data["switch"] = switch
    man.expect([(("bind",), [EXPECT[switch]], None)])
    return content, man


def switches(desc, base):
    return list(SWITCHES)
