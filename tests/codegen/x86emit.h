// An i386 emitter for the code blocks of the tests: a byte buffer of the
// block's code section with labels and three kinds of fields that the block
// writer turns into the block's relocation table: internal jumps (resolved
// here, never relocated), block addresses (listed for the base record) and
// callback fields (one record each, naming the callback slot).
//
// The engine decides how to patch a callback field from the byte just before
// it: a move of a constant into a register (B8+r) gets the callback's
// address, anything else a displacement. The emitter therefore accepts a
// callback field only as the operand of `call`, `jmp`, `jcc` (displacement)
// or `mov r32, imm32` (address), and refuses every other place, where the
// engine would patch the wrong form. Misuse of the emitter throws
// `CodegenError`: it only ever runs while a test builds its fixtures.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace codegen {

struct CodegenError : std::logic_error {
    using std::logic_error::logic_error;
};

// The first code byte follows the 32-byte block header.
constexpr uint32_t kCodeOrigin = 32;
// Callback slots 0 .. kSlotCount - 1.
constexpr uint32_t kSlotCount = 705;

enum class Reg : uint8_t { eax = 0, ecx, edx, ebx, esp, ebp, esi, edi };

enum class Cond : uint8_t { o = 0, no, b, ae, e, ne, be, a, s, ns, p, np, l, ge, le, g };

enum class Alu : uint8_t { add = 0, or_ = 1, adc = 2, sbb = 3, and_ = 4, sub = 5, xor_ = 6, cmp = 7 };

// Memory operand sizes of the x87 forms.
enum class FpSize : uint8_t { f32, f64, f80 };
enum class IntSize : uint8_t { i16, i32, i64 };

struct Label {
    uint32_t id = UINT32_MAX;
    bool Valid() const { return id != UINT32_MAX; }
};

// A memory operand: [base + index * scale + disp], or a 32-bit address with
// no base. `label` makes the 32-bit displacement a block address (the
// label's block offset plus disp), relocated by the base record.
struct Mem {
    bool hasBase = false;
    Reg base = Reg::eax;
    bool hasIndex = false;
    Reg index = Reg::eax;
    uint8_t scale = 1;
    int32_t disp = 0;
    Label label;
    bool forceDisp32 = false;

    static Mem At(Reg base, int32_t disp = 0);
    static Mem Indexed(Reg base, Reg index, uint8_t scale, int32_t disp = 0);
    // A block address (relocated): the label's offset plus the addend.
    static Mem Abs(Label label, int32_t addend = 0);
    // A fixed address, not relocated (an engine or test global).
    static Mem Absolute(uint32_t address);
    // The same operand, with its displacement always written in 32 bits.
    Mem Disp32() const;
};

// A callback field as the block writer records it.
struct CallbackSite {
    uint32_t offset;  // block offset of the 32-bit field
    uint32_t slot;
    bool absolute;  // the field follows B8+r: it receives the address itself
};

// A field that holds a block offset and is listed in the base record.
struct AbsSite {
    uint32_t offset;  // block offset of the 32-bit field
    uint32_t target;  // the block offset it holds before relocation
};

// The emitter's output: the code section (block offsets kCodeOrigin ..
// end) with internal jumps resolved and block-address fields holding block
// offsets; callback fields hold 0 until the engine binds the block.
struct Assembled {
    std::vector<uint8_t> code;
    uint32_t end = kCodeOrigin;
    std::vector<CallbackSite> callbacks;
    std::vector<AbsSite> absFields;
    std::vector<uint32_t> labels;  // block offset of each label by id
};

class Emitter {
  public:
    Emitter();

    // ---- position and labels ----
    uint32_t Here() const { return kCodeOrigin + static_cast<uint32_t>(buf_.size()); }
    Label NewLabel();
    void Bind(Label l);
    // The block's trailer (bound by Assemble at the trailer's offset), so
    // that code can read the words the engine stores there when it binds.
    Label Trailer() const { return trailer_; }

    // ---- raw bytes and data ----
    // Starts a new instruction with these opcode bytes (raw encodings, and
    // the instruction that a following CallbackImm32 belongs to).
    void Opcode(std::initializer_list<uint8_t> bytes);
    // Appends bytes to the current instruction or to data.
    void Bytes(std::initializer_list<uint8_t> bytes);
    void Byte(uint8_t b);
    void Word16(uint16_t w);
    void Dword(uint32_t d);
    // A data word holding a block address (relocated).
    void DwordAbs(Label l, int32_t addend = 0);
    void Asciz(std::string_view text);
    void Fill(uint32_t count, uint8_t byte);
    void Align(uint32_t alignment, uint8_t fill = 0x90);
    // Fills up to the given block offset (for blocks that span pages).
    void PadTo(uint32_t blockOffset, uint8_t fill = 0x90);
    // The 32-bit operand of the current instruction as callback field of a
    // slot. Accepted only after exactly E8, E9, 0F 8x or B8+r (see above).
    void CallbackImm32(uint32_t slot);
    // Throws unless the slot exists and may be called here (see AbortPath
    // and RightsCall); for calls that reach a slot without a callback field.
    void CheckSlot(uint32_t slot) const;

    // ---- moves ----
    void Mov(Reg dst, Reg src);                                // 89 /r
    void MovImm(Reg dst, uint32_t imm);                        // B8+r id
    void MovAbs(Reg dst, Label l, int32_t addend = 0);         // B8+r, block address
    void MovSlot(Reg dst, uint32_t slot);                      // B8+r, callback address
    void Load(Reg dst, const Mem& m);                          // 8B /r
    void Store(const Mem& m, Reg src);                         // 89 /r
    void StoreImm(const Mem& m, uint32_t imm);                 // C7 /0 id
    void StoreAbs(const Mem& m, Label l, int32_t addend = 0);  // C7 /0, block address
    // C7 /0 with the label's block offset, not relocated: a code offset that
    // the engine adds to the code base itself (pause records).
    void StoreOffset(const Mem& m, Label l);
    void StoreByte(const Mem& m, uint8_t imm);                 // C6 /0 ib
    void StoreByteReg(const Mem& m, Reg src);                  // 88 /r (AL, CL, DL, BL only)
    void LoadByteZx(Reg dst, const Mem& m);                    // 0F B6 /r
    void Lea(Reg dst, const Mem& m);                           // 8D /r

    // ---- stack ----
    void Push(Reg r);                           // 50+r
    void PushImm32(uint32_t imm);               // 68 id
    void PushImm8(int8_t imm);                  // 6A ib
    void PushAbs(Label l, int32_t addend = 0);  // 68, block address
    void PushMem(const Mem& m);                 // FF /6
    void Pop(Reg r);                            // 58+r
    void Pushfd();                              // 9C
    void Popfd();                               // 9D

    // ---- arithmetic ----
    void AluRR(Alu op, Reg dst, Reg src);            // 01/09/.../39 /r
    void AluRM(Alu op, Reg dst, const Mem& m);       // 03/0B/.../3B /r
    void AluMR(Alu op, const Mem& m, Reg src);       // 01/09/.../39 /r
    void AluRI(Alu op, Reg dst, int32_t imm);        // 83 /op ib, or 81 /op id
    void AluMI(Alu op, const Mem& m, int32_t imm);   // 83 /op ib, or 81 /op id
    void AluMI8(Alu op, const Mem& m, uint8_t imm);  // 80 /op ib (byte operand)
    void Inc(Reg r);                                 // 40+r
    void Dec(Reg r);                                 // 48+r
    void IncMem(const Mem& m);                       // FF /0
    void DecMem(const Mem& m);                       // FF /1
    void Test(Reg a, Reg b);                         // 85 /r
    void TestImm(Reg r, uint32_t imm);               // F7 /0 id
    void TestByteImm(const Mem& m, uint8_t imm);     // F6 /0 ib
    void Imul(Reg dst, Reg src);                     // 0F AF /r

    // ---- control ----
    void Call(Label l);                   // E8 rel32
    void CallSlot(uint32_t slot);         // E8, callback displacement
    void CallReg(Reg r);                  // FF D0+r
    void CallMem(const Mem& m);           // FF /2
    void Jmp(Label l);                    // E9 rel32
    void JmpShort(Label l);               // EB rel8
    void JmpSlot(uint32_t slot);          // E9, callback displacement
    void JmpReg(Reg r);                   // FF E0+r
    void JmpMem(const Mem& m);            // FF /4
    void Jcc(Cond c, Label l);            // 0F 80+cc rel32
    void JccShort(Cond c, Label l);       // 70+cc rel8
    void JccSlot(Cond c, uint32_t slot);  // 0F 80+cc, callback displacement
    void Ret();                           // C3
    void Ret(uint16_t popBytes);          // C2 iw
    void Cld();                           // FC
    void Std();                           // FD
    void Int3();                          // CC
    void Ud2();                           // 0F 0B
    void Nop();                           // 90
    void RepMovsb();                      // F3 A4

    // ---- x87 ----
    void Fld(const Mem& m, FpSize s);     // D9 /0, DD /0, DB /5
    void Fild(const Mem& m, IntSize s);   // DF /0, DB /0, DF /5
    void Fst(const Mem& m, FpSize s);     // D9 /2, DD /2 (no 80-bit form)
    void Fstp(const Mem& m, FpSize s);    // D9 /3, DD /3, DB /7
    void Fistp(const Mem& m, IntSize s);  // DF /3, DB /3, DF /7
    void FldSt(uint8_t i);                // D9 C0+i
    void FstpSt(uint8_t i);               // DD D8+i
    void Fxch(uint8_t i);                 // D9 C8+i
    void Fld1();                          // D9 E8
    void Fldz();                          // D9 EE
    void Fchs();                          // D9 E0
    void Faddp();                         // DE C1
    void Fmulp();                         // DE C9
    void Fninit();                        // DB E3
    void Fldcw(const Mem& m);             // D9 /5
    void Fnstcw(const Mem& m);            // D9 /7
    void Fnstenv(const Mem& m);           // D9 /6 (28 bytes)
    void FnstswAx();                      // DF E0

    // ---- slots whose callers the protocol restricts ----
    // A scope in which calls of one restricted slot are accepted.
    class SlotPermit {
      public:
        SlotPermit(const SlotPermit&) = delete;
        SlotPermit& operator=(const SlotPermit&) = delete;

      protected:
        explicit SlotPermit(int& depth) : depth_(depth) { ++depth_; }
        ~SlotPermit() { --depth_; }

      private:
        int& depth_;
    };
    // Slot 425 starts a data space's run; generated code calls it only on
    // a reset (abort) path, never to begin a run.
    class AbortPath : SlotPermit {
      public:
        explicit AbortPath(Emitter& e) : SlotPermit(e.abortDepth_) {}
    };
    // Slot 419 is called only through the subVI-call idiom, which routes
    // a QE that the engine turned away while armed to its abort exit.
    class RightsCall : SlotPermit {
      public:
        explicit RightsCall(Emitter& e) : SlotPermit(e.rightsDepth_) {}
    };

    // ---- result ----
    // Resolves every label and jump; throws when a label is unbound or a
    // short jump does not reach. The trailer label takes `trailerOffset`,
    // where the block writer places the trailer.
    Assembled Assemble(uint32_t trailerOffset) const;

  private:
    enum class FixKind : uint8_t { rel8, rel32, abs32, off32 };
    struct Fixup {
        FixKind kind;
        uint32_t at;  // buffer index of the field
        Label label;
        int32_t addend;
    };

    void Begin();
    void MemForm(uint8_t opcode, uint8_t regField, const Mem& m);
    void ModRM(uint8_t regField, const Mem& m);
    void Imm32Abs(Label l, int32_t addend);
    void Imm32Offset(Label l);
    void Rel32(Label l);
    void Rel8(Label l);
    void CheckLabel(Label l) const;

    std::vector<uint8_t> buf_;
    std::vector<uint32_t> labels_;  // bound block offset, or UINT32_MAX
    std::vector<Fixup> fixups_;
    std::vector<CallbackSite> callbacks_;
    uint32_t insnStart_ = 0;  // buffer index where the current instruction began
    Label trailer_;
    int abortDepth_ = 0;
    int rightsDepth_ = 0;
};

// Mnemonic names for messages.
std::string RegName(Reg r);

}  // namespace codegen
