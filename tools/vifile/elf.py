"""The parts of an i386 ELF relocatable object that a code block is built
from: sections, symbols and relocations (REL or RELA)."""
import struct

from .common import VifileError

SHT_NULL, SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOTE, SHT_NOBITS, SHT_REL = 0, 1, 2, 3, 4, 7, 8, 9
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_TLS = 0x1, 0x2, 0x4, 0x400
SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xFFF1, 0xFFF2
STT_SECTION, STT_TLS = 3, 6

R_386_NAMES = {
    0: "R_386_NONE", 1: "R_386_32", 2: "R_386_PC32", 3: "R_386_GOT32", 4: "R_386_PLT32", 5: "R_386_COPY",
    6: "R_386_GLOB_DAT", 7: "R_386_JMP_SLOT", 8: "R_386_RELATIVE", 9: "R_386_GOTOFF", 10: "R_386_GOTPC",
    11: "R_386_32PLT", 14: "R_386_TLS_TPOFF", 15: "R_386_TLS_IE", 16: "R_386_TLS_GOTIE", 17: "R_386_TLS_LE",
    18: "R_386_TLS_GD", 19: "R_386_TLS_LDM", 20: "R_386_16", 21: "R_386_PC16", 22: "R_386_8", 23: "R_386_PC8",
    24: "R_386_TLS_GD_32", 25: "R_386_TLS_GD_PUSH", 26: "R_386_TLS_GD_CALL", 27: "R_386_TLS_GD_POP",
    28: "R_386_TLS_LDM_32", 29: "R_386_TLS_LDM_PUSH", 30: "R_386_TLS_LDM_CALL", 31: "R_386_TLS_LDM_POP",
    32: "R_386_TLS_LDO_32", 33: "R_386_TLS_IE_32", 34: "R_386_TLS_LE_32", 35: "R_386_TLS_DTPMOD32",
    36: "R_386_TLS_DTPOFF32", 37: "R_386_TLS_TPOFF32", 38: "R_386_SIZE32", 39: "R_386_TLS_GOTDESC",
    40: "R_386_TLS_DESC_CALL", 41: "R_386_TLS_DESC", 42: "R_386_IRELATIVE", 43: "R_386_GOT32X",
}


class Section:
    def __init__(self, index, name, stype, flags, offset, size, link, info, align, entsize, data):
        self.index, self.name, self.type, self.flags = index, name, stype, flags
        self.offset, self.size, self.link, self.info = offset, size, link, info
        self.align, self.entsize, self.data = align, entsize, data


class Symbol:
    def __init__(self, index, name, value, size, info, shndx):
        self.index, self.name, self.value, self.size = index, name, value, size
        self.bind, self.type, self.shndx = info >> 4, info & 0xF, shndx


class Reloc:
    def __init__(self, section, offset, rtype, sym, addend, explicit):
        self.section = section     # the section the field lies in
        self.offset = offset       # of the field in that section
        self.type = rtype
        self.sym = sym
        self.addend = addend       # explicit (RELA) or read from the field (REL)
        self.explicit = explicit


class Object:
    def __init__(self, data, where="object"):
        self.where = where
        b = data
        if len(b) < 52 or b[:4] != b"\x7fELF":
            raise VifileError(f"{where}: not an ELF file")
        if b[4] != 1 or b[5] != 1:
            raise VifileError(f"{where}: not a 32-bit little-endian ELF file")
        (etype, machine, _, _, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", b, 16)
        if etype != 1:
            raise VifileError(f"{where}: not a relocatable object (ELF type {etype})")
        if machine != 3:
            raise VifileError(f"{where}: not an i386 object (machine {machine})")
        if shentsize != 40 or shoff + shnum * 40 > len(b):
            raise VifileError(f"{where}: section headers run past the file")
        raw = [struct.unpack_from("<IIIIIIIIII", b, shoff + 40 * i) for i in range(shnum)]
        if shstrndx >= shnum:
            raise VifileError(f"{where}: no section name table")

        def blob(h):
            if h[1] == SHT_NOBITS:
                return b""
            if h[4] + h[5] > len(b):
                raise VifileError(f"{where}: a section runs past the file")
            return b[h[4]:h[4] + h[5]]

        names = blob(raw[shstrndx])

        def cstr(tab, at):
            if at >= len(tab):
                raise VifileError(f"{where}: a name offset past its string table")
            end = tab.find(b"\0", at)
            return tab[at:end if end >= 0 else len(tab)].decode("latin-1")

        self.sections = [Section(i, cstr(names, h[0]), h[1], h[2], h[4], h[5], h[6], h[7], max(h[8], 1), h[9],
                                 blob(h)) for i, h in enumerate(raw)]
        self.symbols = []
        symtabs = [s for s in self.sections if s.type == SHT_SYMTAB]
        if len(symtabs) > 1:
            raise VifileError(f"{where}: more than one symbol table")
        if symtabs:
            st = symtabs[0]
            if st.link >= shnum:
                raise VifileError(f"{where}: the symbol table names no string table")
            strs = self.sections[st.link].data
            for i in range(len(st.data) // 16):
                nm, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", st.data, 16 * i)
                name = cstr(strs, nm) if nm else ""
                if info & 0xF == STT_SECTION and shndx < shnum:
                    name = self.sections[shndx].name
                self.symbols.append(Symbol(i, name, value, size, info, shndx))
        self.relocs = []
        for s in self.sections:
            if s.type not in (SHT_REL, SHT_RELA):
                continue
            if s.info >= shnum:
                raise VifileError(f"{where}: {s.name} applies to no section")
            target = self.sections[s.info]
            step = 8 if s.type == SHT_REL else 12
            for k in range(len(s.data) // step):
                if s.type == SHT_REL:
                    off, info = struct.unpack_from("<II", s.data, step * k)
                    addend, explicit = None, False
                else:
                    off, info, addend = struct.unpack_from("<IIi", s.data, step * k)
                    explicit = True
                symi = info >> 8
                if symi >= len(self.symbols):
                    raise VifileError(f"{where}: a relocation in {s.name} names symbol {symi}, which is not there")
                if not explicit:
                    if target.type == SHT_NOBITS or off + 4 > len(target.data):
                        addend = 0
                    else:
                        addend = struct.unpack_from("<i", target.data, off)[0]
                self.relocs.append(Reloc(target, off, info & 0xFF, self.symbols[symi], addend, explicit))
