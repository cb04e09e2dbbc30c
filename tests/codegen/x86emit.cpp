// The i386 encodings of the emitter. Every form writes its opcode through
// Begin(), so that a callback field can be checked against the opcode bytes
// of the instruction it belongs to.
#include "tests/codegen/x86emit.h"

#include <cstdio>
#include <cstring>

namespace codegen {

namespace {

// Stands for "no offset yet" in labels_. It can't be taken for a bound label, since block offsets
// start at kCodeOrigin (32).
constexpr uint32_t kUnbound = UINT32_MAX;

uint8_t R(Reg r) { return static_cast<uint8_t>(r); }

bool FitsInt8(int32_t v) { return v >= -128 && v <= 127; }

// The SIB byte holds the scale as its base-2 logarithm in bits 7-6: scale 4 gives 2, which ModRM
// shifts to 0x80.
uint8_t ScaleBits(uint8_t scale) {
    switch (scale) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
    }
    throw CodegenError("scale must be 1, 2, 4 or 8");
}

// `at` is an index into the code buffer, not a block offset. memcpy copes with unaligned fields
// but writes host byte order, so this relies on a little-endian host.
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

}  // namespace

std::string RegName(Reg r) {
    static const char* const kNames[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    return kNames[R(r) & 7];
}

// ---- operands ----

Mem Mem::At(Reg base, int32_t disp) {
    Mem m;
    m.hasBase = true;
    m.base = base;
    m.disp = disp;
    return m;
}

Mem Mem::Indexed(Reg base, Reg index, uint8_t scale, int32_t disp) {
    // Index code 4, which would be esp, means "no index" in a SIB byte, so such an operand has no
    // encoding.
    if (index == Reg::esp) throw CodegenError("esp cannot be an index");
    Mem m = At(base, disp);
    m.hasIndex = true;
    m.index = index;
    m.scale = scale;
    // Called only for its throw: a bad scale is reported where the operand is built, not later
    // when it is encoded.
    ScaleBits(scale);
    return m;
}

Mem Mem::Abs(Label label, int32_t addend) {
    Mem m;
    m.label = label;
    m.disp = addend;
    return m;
}

Mem Mem::Absolute(uint32_t address) {
    Mem m;
    // With neither base nor label, ModRM writes these 32 bits as they are and leaves no fixup. The
    // cast to signed and back keeps addresses above 0x7FFFFFFF intact.
    m.disp = static_cast<int32_t>(address);
    return m;
}

Mem Mem::Disp32() const {
    Mem m = *this;
    m.forceDisp32 = true;
    return m;
}

// ---- position and labels ----

Emitter::Emitter() { trailer_ = NewLabel(); }

Label Emitter::NewLabel() {
    // A label's id is its index here, so entries may be appended but not removed or reordered.
    labels_.push_back(kUnbound);
    return Label{static_cast<uint32_t>(labels_.size() - 1)};
}

void Emitter::CheckLabel(Label l) const {
    if (!l.Valid() || l.id >= labels_.size()) throw CodegenError("label of another emitter");
}

void Emitter::Bind(Label l) {
    CheckLabel(l);
    // Assemble overwrites the trailer's entry with its own argument, so an offset bound here would
    // be lost.
    if (l.id == trailer_.id) throw CodegenError("the trailer label is bound by the block writer");
    if (labels_[l.id] != kUnbound) throw CodegenError("label " + std::to_string(l.id) + " bound twice");
    // Stores a block offset, not a buffer index: a label bound before the first byte gets 32.
    labels_[l.id] = Here();
}

// Marks where CallbackImm32 starts counting opcode bytes. Data writers such as Fill and Asciz call
// it too, so that their bytes are not counted with the instruction before them.
void Emitter::Begin() { insnStart_ = static_cast<uint32_t>(buf_.size()); }

// ---- raw bytes and data ----

void Emitter::Opcode(std::initializer_list<uint8_t> bytes) {
    Begin();
    buf_.insert(buf_.end(), bytes);
}

// Leaves insnStart_ alone, so these bytes extend the current instruction. A ModRM byte added this
// way after an opcode makes CallbackImm32 refuse the field.
void Emitter::Bytes(std::initializer_list<uint8_t> bytes) { buf_.insert(buf_.end(), bytes); }

void Emitter::Byte(uint8_t b) { buf_.push_back(b); }

void Emitter::Word16(uint16_t w) {
    buf_.push_back(static_cast<uint8_t>(w));
    buf_.push_back(static_cast<uint8_t>(w >> 8));
}

void Emitter::Dword(uint32_t d) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(d >> (8 * i)));
}

void Emitter::DwordAbs(Label l, int32_t addend) {
    Begin();
    Imm32Abs(l, addend);
}

void Emitter::Asciz(std::string_view text) {
    Begin();
    buf_.insert(buf_.end(), text.begin(), text.end());
    buf_.push_back(0);
}

void Emitter::Fill(uint32_t count, uint8_t byte) {
    Begin();
    buf_.insert(buf_.end(), count, byte);
}

void Emitter::Align(uint32_t alignment, uint8_t fill) {
    // A power of 2 shares no bit with the number below it. Alignment is that of the block offset,
    // which starts at 32: aligning to 16 at the start adds nothing, aligning to 64 adds 32 bytes.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) throw CodegenError("alignment must be a power of 2");
    Begin();
    while (Here() % alignment != 0) buf_.push_back(fill);
}

void Emitter::PadTo(uint32_t blockOffset, uint8_t fill) {
    // Without this check the unsigned difference below would wrap to a huge count. An offset equal
    // to Here() is accepted and adds nothing.
    if (blockOffset < Here()) throw CodegenError("PadTo: offset " + std::to_string(blockOffset) + " already passed");
    Fill(blockOffset - Here(), fill);
}

// The two depth counters are raised while an AbortPath or RightsCall object is alive, so a
// restricted slot passes only within such a scope. Scopes may nest, because these are counts and
// not flags.
void Emitter::CheckSlot(uint32_t slot) const {
    if (slot >= kSlotCount) throw CodegenError("callback slot " + std::to_string(slot) + " outside the table");
    if (slot == 425 && abortDepth_ == 0) throw CodegenError("slot 425 is called only on a reset (abort) path");
    if (slot == 419 && rightsDepth_ == 0) throw CodegenError("slot 419 is called only through the subVI-call idiom");
}

void Emitter::CallbackImm32(uint32_t slot) {
    CheckSlot(slot);
    // These are the bytes written since Begin(). Their number matters as much as their values: the
    // field must follow the bare opcode directly. The pointer is good only until the buffer grows,
    // so it must not be used after Dword below.
    const uint8_t* op = buf_.data() + insnStart_;
    size_t n = buf_.size() - insnStart_;
    // The mask takes 0F 80 to 0F 8F, the sixteen conditional jumps. The one-byte forms are call
    // (E8) and jmp (E9).
    bool rel = (n == 1 && (op[0] == 0xE8 || op[0] == 0xE9)) || (n == 2 && op[0] == 0x0F && (op[1] & 0xF0) == 0x80);
    // Clearing the low three bits folds B8 to BF, one opcode per register, into B8.
    bool abs = n == 1 && (op[0] & 0xF8) == 0xB8;
    if (!rel && !abs) {
        std::string bytes;
        for (size_t i = 0; i < n && i < 8; ++i) {
            char hex[4];
            // Two digits, a space and the terminating zero fill the four bytes of `hex` exactly.
            snprintf(hex, sizeof hex, "%02X ", op[i]);
            bytes += hex;
        }
        throw CodegenError("a callback field after " + (n == 0 ? std::string("no opcode ") : bytes) +
                           "would be patched in the wrong form");
    }
    // Recorded before the placeholder is written, while Here() is still the field's own offset.
    // For a call at the start of the block, E8 is at 32 and the field at 33.
    callbacks_.push_back(CallbackSite{Here(), slot, abs});
    Dword(0);
}

// ---- encoding helpers ----

void Emitter::ModRM(uint8_t regField, const Mem& m) {
    // Bits 5-3 hold either a register or an opcode extension, such as 6 for push in MemForm(0xFF,
    // 6, m); the encoding is the same for both.
    uint8_t reg = static_cast<uint8_t>((regField & 7) << 3);
    bool relocated = m.label.Valid();
    if (relocated) CheckLabel(m.label);
    auto disp32 = [&]() {
        if (relocated)
            Imm32Abs(m.label, m.disp);
        else
            Dword(static_cast<uint32_t>(m.disp));
    };
    // Mode 00 with r/m 5 means a bare 32-bit address, not [ebp].
    if (!m.hasBase && !m.hasIndex) {
        Byte(static_cast<uint8_t>(0x05 | reg));
        disp32();
        return;
    }
    if (!m.hasBase) {  // [index * scale + disp32]
        Byte(static_cast<uint8_t>(0x04 | reg));
        // SIB base 5 under mode 00 means no base and a mandatory 32-bit displacement. With reg
        // eax, [ecx*4 + 16] becomes 04 8D 10 00 00 00.
        Byte(static_cast<uint8_t>(ScaleBits(m.scale) << 6 | R(m.index) << 3 | 0x05));
        disp32();
        return;
    }
    // Picks the shortest displacement. A relocated one needs all 32 bits for its fixup. A base of
    // ebp can't use mode 00, which would mean a bare address, so [ebp] gets a zero byte: with reg
    // eax it is 45 00.
    uint8_t mod;
    if (relocated || m.forceDisp32)
        mod = 0x80;
    else if (m.disp == 0 && m.base != Reg::ebp)
        mod = 0x00;
    else if (FitsInt8(m.disp))
        mod = 0x40;
    else
        mod = 0x80;
    if (m.hasIndex) {
        Byte(static_cast<uint8_t>(mod | reg | 0x04));
        Byte(static_cast<uint8_t>(ScaleBits(m.scale) << 6 | R(m.index) << 3 | R(m.base)));
    } else if (m.base == Reg::esp) {
        // r/m 4 announces a SIB byte, so esp can't be named as a plain base; SIB 0x24 says base
        // esp, no index.
        Byte(static_cast<uint8_t>(mod | reg | 0x04));
        Byte(0x24);
    } else {
        Byte(static_cast<uint8_t>(mod | reg | R(m.base)));
    }
    if (mod == 0x40)
        Byte(static_cast<uint8_t>(static_cast<int8_t>(m.disp)));
    else if (mod == 0x80)
        disp32();
}

// One opcode byte and a memory operand with the given ModRM reg field.
void Emitter::MemForm(uint8_t opcode, uint8_t regField, const Mem& m) {
    Opcode({opcode});
    ModRM(regField, m);
}

void Emitter::Imm32Abs(Label l, int32_t addend) {
    CheckLabel(l);
    // The buffer index is taken before the zero placeholder goes in, so it points at the field
    // itself. Assemble fills the field once label offsets are known, which lets code refer to
    // labels bound later.
    fixups_.push_back(Fixup{FixKind::abs32, static_cast<uint32_t>(buf_.size()), l, addend});
    Dword(0);
}

void Emitter::Imm32Offset(Label l) {
    CheckLabel(l);
    // Resolves to the same number as abs32 with addend 0, but Assemble doesn't list it in
    // absFields, so it stays a plain offset.
    fixups_.push_back(Fixup{FixKind::off32, static_cast<uint32_t>(buf_.size()), l, 0});
    Dword(0);
}

void Emitter::Rel32(Label l) {
    CheckLabel(l);
    fixups_.push_back(Fixup{FixKind::rel32, static_cast<uint32_t>(buf_.size()), l, 0});
    Dword(0);
}

void Emitter::Rel8(Label l) {
    CheckLabel(l);
    // Only one byte is reserved, and whether the target is in reach is known only in Assemble,
    // which throws if it isn't.
    fixups_.push_back(Fixup{FixKind::rel8, static_cast<uint32_t>(buf_.size()), l, 0});
    Byte(0);
}

// ---- moves ----

void Emitter::Mov(Reg dst, Reg src) {
    Opcode({0x89});
    // 0xC0 selects the register form. Opcode 89 has its source in the reg field, so Mov(eax, ecx)
    // gives 89 C8.
    Byte(static_cast<uint8_t>(0xC0 | R(src) << 3 | R(dst)));
}

void Emitter::MovImm(Reg dst, uint32_t imm) {
    Opcode({static_cast<uint8_t>(0xB8 + R(dst))});
    Dword(imm);
}

void Emitter::MovAbs(Reg dst, Label l, int32_t addend) {
    Opcode({static_cast<uint8_t>(0xB8 + R(dst))});
    Imm32Abs(l, addend);
}

void Emitter::MovSlot(Reg dst, uint32_t slot) {
    Opcode({static_cast<uint8_t>(0xB8 + R(dst))});
    CallbackImm32(slot);
}

void Emitter::Load(Reg dst, const Mem& m) { MemForm(0x8B, R(dst), m); }

void Emitter::Store(const Mem& m, Reg src) { MemForm(0x89, R(src), m); }

void Emitter::StoreImm(const Mem& m, uint32_t imm) {
    Opcode({0xC7});
    ModRM(0, m);
    Dword(imm);
}

void Emitter::StoreAbs(const Mem& m, Label l, int32_t addend) {
    Opcode({0xC7});
    // The immediate follows the displacement. If `m` names a label as well, the instruction
    // carries two fixups, the operand's first.
    ModRM(0, m);
    Imm32Abs(l, addend);
}

void Emitter::StoreOffset(const Mem& m, Label l) {
    Opcode({0xC7});
    ModRM(0, m);
    Imm32Offset(l);
}

void Emitter::StoreByte(const Mem& m, uint8_t imm) {
    Opcode({0xC6});
    ModRM(0, m);
    Byte(imm);
}

void Emitter::StoreByteReg(const Mem& m, Reg src) {
    // In byte instructions codes 4 to 7 mean ah, ch, dh and bh, so esi (6) would store dh instead.
    if (R(src) > R(Reg::ebx)) throw CodegenError("only al, cl, dl and bl have byte forms here");
    Opcode({0x88});
    ModRM(R(src), m);
}

void Emitter::LoadByteZx(Reg dst, const Mem& m) {
    Opcode({0x0F, 0xB6});
    ModRM(R(dst), m);
}

void Emitter::Lea(Reg dst, const Mem& m) { MemForm(0x8D, R(dst), m); }

// ---- stack ----

void Emitter::Push(Reg r) { Opcode({static_cast<uint8_t>(0x50 + R(r))}); }

void Emitter::PushImm32(uint32_t imm) {
    Opcode({0x68});
    Dword(imm);
}

// The processor sign-extends the byte and pushes a full 32-bit word, so each such push counts as 4
// when the caller restores esp.
void Emitter::PushImm8(int8_t imm) { Opcode({0x6A, static_cast<uint8_t>(imm)}); }

void Emitter::PushAbs(Label l, int32_t addend) {
    Opcode({0x68});
    Imm32Abs(l, addend);
}

void Emitter::PushMem(const Mem& m) { MemForm(0xFF, 6, m); }

void Emitter::Pop(Reg r) { Opcode({static_cast<uint8_t>(0x58 + R(r))}); }

void Emitter::Pushfd() { Opcode({0x9C}); }

void Emitter::Popfd() { Opcode({0x9D}); }

// ---- arithmetic ----

void Emitter::AluRR(Alu op, Reg dst, Reg src) {
    // The operation number sits in bits 5-3 of the opcode: sub is 5, so 5 << 3 | 1 is 29, and
    // AluRR(sub, eax, edx) gives 29 D0.
    Opcode({static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 0x01)});
    Byte(static_cast<uint8_t>(0xC0 | R(src) << 3 | R(dst)));
}

void Emitter::AluRM(Alu op, Reg dst, const Mem& m) {
    Opcode({static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 0x03)});
    ModRM(R(dst), m);
}

void Emitter::AluMR(Alu op, const Mem& m, Reg src) {
    Opcode({static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 0x01)});
    ModRM(R(src), m);
}

void Emitter::AluRI(Alu op, Reg dst, int32_t imm) {
    // Opcode 83 sign-extends its byte, so only -128 to 127 may use it. Masking ecx with 0xFF must
    // take the long form, 81 E1 FF 00 00 00; as a byte, FF would extend to all ones and mask
    // nothing.
    Opcode({static_cast<uint8_t>(FitsInt8(imm) ? 0x83 : 0x81)});
    Byte(static_cast<uint8_t>(0xC0 | static_cast<uint8_t>(op) << 3 | R(dst)));
    if (FitsInt8(imm))
        Byte(static_cast<uint8_t>(static_cast<int8_t>(imm)));
    else
        Dword(static_cast<uint32_t>(imm));
}

void Emitter::AluMI(Alu op, const Mem& m, int32_t imm) {
    Opcode({static_cast<uint8_t>(FitsInt8(imm) ? 0x83 : 0x81)});
    ModRM(static_cast<uint8_t>(op), m);
    if (FitsInt8(imm))
        Byte(static_cast<uint8_t>(static_cast<int8_t>(imm)));
    else
        Dword(static_cast<uint32_t>(imm));
}

void Emitter::AluMI8(Alu op, const Mem& m, uint8_t imm) {
    Opcode({0x80});
    ModRM(static_cast<uint8_t>(op), m);
    Byte(imm);
}

// Unlike an add of 1, inc and dec leave the carry flag as it was.
void Emitter::Inc(Reg r) { Opcode({static_cast<uint8_t>(0x40 + R(r))}); }

void Emitter::Dec(Reg r) { Opcode({static_cast<uint8_t>(0x48 + R(r))}); }

void Emitter::IncMem(const Mem& m) { MemForm(0xFF, 0, m); }

void Emitter::DecMem(const Mem& m) { MemForm(0xFF, 1, m); }

void Emitter::Test(Reg a, Reg b) {
    Opcode({0x85});
    Byte(static_cast<uint8_t>(0xC0 | R(b) << 3 | R(a)));
}

void Emitter::TestImm(Reg r, uint32_t imm) {
    Opcode({0xF7});
    Byte(static_cast<uint8_t>(0xC0 | R(r)));
    Dword(imm);
}

void Emitter::TestByteImm(const Mem& m, uint8_t imm) {
    Opcode({0xF6});
    ModRM(0, m);
    Byte(imm);
}

void Emitter::Imul(Reg dst, Reg src) {
    Opcode({0x0F, 0xAF});
    // Here the destination is in the reg field, the reverse of Mov and AluRR: Imul(eax, ecx) gives
    // 0F AF C1.
    Byte(static_cast<uint8_t>(0xC0 | R(dst) << 3 | R(src)));
}

// ---- control ----

void Emitter::Call(Label l) {
    Opcode({0xE8});
    Rel32(l);
}

void Emitter::CallSlot(uint32_t slot) {
    Opcode({0xE8});
    CallbackImm32(slot);
}

void Emitter::CallReg(Reg r) { Opcode({0xFF, static_cast<uint8_t>(0xD0 + R(r))}); }

void Emitter::CallMem(const Mem& m) { MemForm(0xFF, 2, m); }

void Emitter::Jmp(Label l) {
    // The near form is used even for close targets; nothing shortens it later, so the caller picks
    // JmpShort itself.
    Opcode({0xE9});
    Rel32(l);
}

void Emitter::JmpShort(Label l) {
    Opcode({0xEB});
    Rel8(l);
}

void Emitter::JmpSlot(uint32_t slot) {
    Opcode({0xE9});
    CallbackImm32(slot);
}

void Emitter::JmpReg(Reg r) { Opcode({0xFF, static_cast<uint8_t>(0xE0 + R(r))}); }

void Emitter::JmpMem(const Mem& m) { MemForm(0xFF, 4, m); }

void Emitter::Jcc(Cond c, Label l) {
    Opcode({0x0F, static_cast<uint8_t>(0x80 + static_cast<uint8_t>(c))});
    Rel32(l);
}

void Emitter::JccShort(Cond c, Label l) {
    Opcode({static_cast<uint8_t>(0x70 + static_cast<uint8_t>(c))});
    Rel8(l);
}

void Emitter::JccSlot(Cond c, uint32_t slot) {
    Opcode({0x0F, static_cast<uint8_t>(0x80 + static_cast<uint8_t>(c))});
    CallbackImm32(slot);
}

void Emitter::Ret() { Opcode({0xC3}); }

void Emitter::Ret(uint16_t popBytes) {
    Opcode({0xC2});
    Word16(popBytes);
}

void Emitter::Cld() { Opcode({0xFC}); }
void Emitter::Std() { Opcode({0xFD}); }
void Emitter::Int3() { Opcode({0xCC}); }
void Emitter::Ud2() { Opcode({0x0F, 0x0B}); }
void Emitter::Nop() { Opcode({0x90}); }
void Emitter::RepMovsb() { Opcode({0xF3, 0xA4}); }

// ---- x87 ----

// The x87 memory forms by operand size: opcode and ModRM reg field.
void Emitter::Fld(const Mem& m, FpSize s) {
    static const uint8_t kOp[] = {0xD9, 0xDD, 0xDB}, kReg[] = {0, 0, 5};
    MemForm(kOp[static_cast<int>(s)], kReg[static_cast<int>(s)], m);
}

void Emitter::Fild(const Mem& m, IntSize s) {
    // The 16-bit and 64-bit integers share opcode DF and differ only in the reg field (0 or 5), so
    // both tables must stay in the order of IntSize.
    static const uint8_t kOp[] = {0xDF, 0xDB, 0xDF}, kReg[] = {0, 0, 5};
    MemForm(kOp[static_cast<int>(s)], kReg[static_cast<int>(s)], m);
}

void Emitter::Fst(const Mem& m, FpSize s) {
    if (s == FpSize::f80) throw CodegenError("fst has no 80-bit form; use fstp");
    MemForm(s == FpSize::f32 ? 0xD9 : 0xDD, 2, m);
}

void Emitter::Fstp(const Mem& m, FpSize s) {
    static const uint8_t kOp[] = {0xD9, 0xDD, 0xDB}, kReg[] = {3, 3, 7};
    MemForm(kOp[static_cast<int>(s)], kReg[static_cast<int>(s)], m);
}

void Emitter::Fistp(const Mem& m, IntSize s) {
    static const uint8_t kOp[] = {0xDF, 0xDB, 0xDF}, kReg[] = {3, 3, 7};
    MemForm(kOp[static_cast<int>(s)], kReg[static_cast<int>(s)], m);
}

// The index is added to an opcode byte, so a larger one would run into the next instruction:
// FldSt(8) would give D9 C8, which is fxch.
static uint8_t StIndex(uint8_t i) {
    if (i > 7) throw CodegenError("x87 register index above 7");
    return i;
}

void Emitter::FldSt(uint8_t i) { Opcode({0xD9, static_cast<uint8_t>(0xC0 + StIndex(i))}); }
void Emitter::FstpSt(uint8_t i) { Opcode({0xDD, static_cast<uint8_t>(0xD8 + StIndex(i))}); }
void Emitter::Fxch(uint8_t i) { Opcode({0xD9, static_cast<uint8_t>(0xC8 + StIndex(i))}); }
void Emitter::Fld1() { Opcode({0xD9, 0xE8}); }
void Emitter::Fldz() { Opcode({0xD9, 0xEE}); }
void Emitter::Fchs() { Opcode({0xD9, 0xE0}); }
void Emitter::Faddp() { Opcode({0xDE, 0xC1}); }
void Emitter::Fmulp() { Opcode({0xDE, 0xC9}); }
void Emitter::Fninit() { Opcode({0xDB, 0xE3}); }

void Emitter::Fldcw(const Mem& m) { MemForm(0xD9, 5, m); }

void Emitter::Fnstcw(const Mem& m) { MemForm(0xD9, 7, m); }

void Emitter::Fnstenv(const Mem& m) { MemForm(0xD9, 6, m); }

void Emitter::FnstswAx() { Opcode({0xDF, 0xE0}); }

// ---- result ----

Assembled Emitter::Assemble(uint32_t trailerOffset) const {
    if (trailerOffset < Here()) throw CodegenError("trailer placed inside the code");
    Assembled out;
    // Works on copies, so the emitter keeps its placeholders and can be assembled again with
    // another trailer offset.
    out.code = buf_;
    out.end = Here();
    out.labels = labels_;
    out.labels[trailer_.id] = trailerOffset;
    // Applies to every label created, even one that no jump uses. The trailer has just received
    // its offset above.
    for (size_t id = 0; id < out.labels.size(); ++id)
        if (out.labels[id] == kUnbound) throw CodegenError("label " + std::to_string(id) + " never bound");
    for (const Fixup& f : fixups_) {
        uint32_t target = out.labels[f.label.id];
        // Jumps count from the end of the displacement, which is also the end of the instruction.
        // For an E9 at block offset 32, f.at is 1 and the end is 37, so a jump to itself stores
        // -5.
        uint32_t fieldEnd = kCodeOrigin + f.at + (f.kind == FixKind::rel8 ? 1 : 4);
        switch (f.kind) {
            case FixKind::rel8: {
                // Widened to signed 64 bits so that a backward jump comes out negative and the
                // range test holds.
                int64_t d = static_cast<int64_t>(target) - fieldEnd;
                if (d < -128 || d > 127)
                    throw CodegenError("short jump at " + std::to_string(kCodeOrigin + f.at) + " does not reach");
                out.code[f.at] = static_cast<uint8_t>(static_cast<int8_t>(d));
                break;
            }
            // A backward distance wraps modulo 2^32, which is exactly its two's complement form.
            case FixKind::rel32: Put32(out.code, f.at, target - fieldEnd); break;
            case FixKind::off32: Put32(out.code, f.at, target); break;
            case FixKind::abs32: {
                // Unsigned addition handles negative addends by wrapping: target 100 with addend
                // -4 gives 96.
                uint32_t value = target + static_cast<uint32_t>(f.addend);
                Put32(out.code, f.at, value);
                out.absFields.push_back(AbsSite{kCodeOrigin + f.at, value});
                break;
            }
        }
    }
    // Copied as they are: their offsets already count from the block's start, and their fields
    // still hold 0.
    out.callbacks = callbacks_;
    return out;
}

}  // namespace codegen
