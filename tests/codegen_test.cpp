// The generator of test code blocks, checked on its own: instruction bytes
// against an assembler's, the sequences against the protocol's listings,
// the block layout word by word with every bad form, the emitter's
// refusals, the fixture records and the slot texts; and generated chunks
// run, placed and patched by this file from the writer's own lists, so
// that the fields mean what the lists say.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/lowregion.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/codegen/slotlist.h"
#include "tests/codegen/x86emit.h"

using namespace codegen;

namespace {

// Tests a 32-bit x86 emitter from the bottom up: single instructions and whole idioms are compared
// as hex text, BuildBlock's result word by word, and two finished blocks are copied to low memory,
// patched by Place and run through an assembly trampoline. Emitted code starts at block offset 32,
// behind the header, so expected offsets are block offsets and not indexes into the code bytes.
// The run tests share globals: the trampoline leaves registers in codegenAfter, and the fakes
// append to stepCalls, writeCalls and arrivals, which have to be cleared before the run whose
// calls are counted.
typedef std::vector<uint8_t> Bytes;

// Assemble's argument is the block offset at which the trailer will stand; passing Here() puts it
// right behind the code. The field lists are dropped, so tests that look at relocations or
// callbacks call Assemble themselves. A label that is used but still unbound makes this throw.
Bytes CodeOf(const Emitter& e) { return e.Assemble(e.Here()).code; }

// Comparing text instead of byte vectors makes a failed EXPECT_EQ print both sequences in the form
// a disassembler shows. The buffer of four holds two digits, a space and the terminating zero.
std::string Hex(const Bytes& b) {
    std::string s;
    for (uint8_t x : b) {
        char h[4];
        snprintf(h, sizeof h, "%02X ", x);
        s += h;
    }
    return s;
}

// ---- instruction forms ----

// Expected bytes from the GNU assembler (Intel syntax); four forms where it
// picks a shorter encoding were checked with objdump instead: A1 for the
// absolute load, 3D for cmp eax, and the two forced 32-bit displacements.
struct EncodingCase {
    const char* text;
    std::function<void(Emitter&)> emit;
    // Includes prefixes, displacement and immediate, so a row also fixes the length of the form
    // and not just its opcode.
    Bytes bytes;
};

// The rows concentrate on the places where addressing forms change shape. [ebp] without
// displacement does not exist and becomes a byte displacement of 0 (8B 4D 00), and an [esp] base
// needs an extra SIB byte (8B 04 24). Displacements and immediates use one byte when they fit a
// signed byte: 64 is encoded as 40, but 0x88 is 136 and takes four bytes. Disp32() forces the
// four-byte form even for 0, which matters to sequences whose length has to stay fixed.
const EncodingCase kEncodings[] = {
    {"mov eax, ecx", [](Emitter& e) { e.Mov(Reg::eax, Reg::ecx); }, {0x89, 0xC8}},
    {"mov ebp, edi", [](Emitter& e) { e.Mov(Reg::ebp, Reg::edi); }, {0x89, 0xFD}},
    {"mov ebx, 0x12345678", [](Emitter& e) { e.MovImm(Reg::ebx, 0x12345678); }, {0xBB, 0x78, 0x56, 0x34, 0x12}},
    {"mov edi, 0xFFFFFFFF", [](Emitter& e) { e.MovImm(Reg::edi, 0xFFFFFFFF); }, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"mov eax, [esp+4]", [](Emitter& e) { e.Load(Reg::eax, Mem::At(Reg::esp, 4)); }, {0x8B, 0x44, 0x24, 0x04}},
    {"mov ecx, [eax]", [](Emitter& e) { e.Load(Reg::ecx, Mem::At(Reg::eax)); }, {0x8B, 0x08}},
    {"mov ecx, [ebp]", [](Emitter& e) { e.Load(Reg::ecx, Mem::At(Reg::ebp)); }, {0x8B, 0x4D, 0x00}},
    {"mov edx, [ebp+0x88]",
     [](Emitter& e) { e.Load(Reg::edx, Mem::At(Reg::ebp, 0x88)); },
     {0x8B, 0x95, 0x88, 0x00, 0x00, 0x00}},
    {"mov eax, [esi-4]", [](Emitter& e) { e.Load(Reg::eax, Mem::At(Reg::esi, -4)); }, {0x8B, 0x46, 0xFC}},
    {"mov eax, [esp]", [](Emitter& e) { e.Load(Reg::eax, Mem::At(Reg::esp)); }, {0x8B, 0x04, 0x24}},
    {"mov esi, [esp+0x200]",
     [](Emitter& e) { e.Load(Reg::esi, Mem::At(Reg::esp, 0x200)); },
     {0x8B, 0xB4, 0x24, 0x00, 0x02, 0x00, 0x00}},
    {"mov eax, [ebx+ecx*4+8]",
     [](Emitter& e) { e.Load(Reg::eax, Mem::Indexed(Reg::ebx, Reg::ecx, 4, 8)); },
     {0x8B, 0x44, 0x8B, 0x08}},
    {"mov eax, [ebp+eax*2]",
     [](Emitter& e) { e.Load(Reg::eax, Mem::Indexed(Reg::ebp, Reg::eax, 2)); },
     {0x8B, 0x44, 0x45, 0x00}},
    {"mov edx, [esp+esi*8-0x100]",
     [](Emitter& e) { e.Load(Reg::edx, Mem::Indexed(Reg::esp, Reg::esi, 8, -0x100)); },
     {0x8B, 0x94, 0xF4, 0x00, 0xFF, 0xFF, 0xFF}},
    {"mov eax, ds:0x1234",
     [](Emitter& e) { e.Load(Reg::eax, Mem::Absolute(0x1234)); },
     {0x8B, 0x05, 0x34, 0x12, 0x00, 0x00}},
    {"mov ecx, [eax+0]",
     [](Emitter& e) { e.Load(Reg::ecx, Mem::At(Reg::eax).Disp32()); },
     {0x8B, 0x88, 0x00, 0x00, 0x00, 0x00}},
    {"mov [esi+4], ecx", [](Emitter& e) { e.Store(Mem::At(Reg::esi, 4), Reg::ecx); }, {0x89, 0x4E, 0x04}},
    {"mov [ebp+0x200], eax",
     [](Emitter& e) { e.Store(Mem::At(Reg::ebp, 0x200), Reg::eax); },
     {0x89, 0x85, 0x00, 0x02, 0x00, 0x00}},
    {"mov dword ptr [ecx+64], 0x11223344",
     [](Emitter& e) { e.StoreImm(Mem::At(Reg::ecx, 64), 0x11223344); },
     {0xC7, 0x41, 0x40, 0x44, 0x33, 0x22, 0x11}},
    {"mov dword ptr [esp], 0",
     [](Emitter& e) { e.StoreImm(Mem::At(Reg::esp), 0); },
     {0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00}},
    {"mov byte ptr [eax+39], 5", [](Emitter& e) { e.StoreByte(Mem::At(Reg::eax, 39), 5); }, {0xC6, 0x40, 0x27, 0x05}},
    {"mov byte ptr [esi+38], cl",
     [](Emitter& e) { e.StoreByteReg(Mem::At(Reg::esi, 38), Reg::ecx); },
     {0x88, 0x4E, 0x26}},
    {"movzx eax, byte ptr [eax+38]",
     [](Emitter& e) { e.LoadByteZx(Reg::eax, Mem::At(Reg::eax, 38)); },
     {0x0F, 0xB6, 0x40, 0x26}},
    {"lea eax, [ebp+136]",
     [](Emitter& e) { e.Lea(Reg::eax, Mem::At(Reg::ebp, 136)); },
     {0x8D, 0x85, 0x88, 0x00, 0x00, 0x00}},
    {"lea esi, [ebp+0x230]",
     [](Emitter& e) { e.Lea(Reg::esi, Mem::At(Reg::ebp, 0x230)); },
     {0x8D, 0xB5, 0x30, 0x02, 0x00, 0x00}},
    {"lea eax, [edi+64]", [](Emitter& e) { e.Lea(Reg::eax, Mem::At(Reg::edi, 64)); }, {0x8D, 0x47, 0x40}},
    {"push eax", [](Emitter& e) { e.Push(Reg::eax); }, {0x50}},
    {"push ebp", [](Emitter& e) { e.Push(Reg::ebp); }, {0x55}},
    {"push edi", [](Emitter& e) { e.Push(Reg::edi); }, {0x57}},
    {"push 0x88", [](Emitter& e) { e.PushImm32(0x88); }, {0x68, 0x88, 0x00, 0x00, 0x00}},
    {"push 0", [](Emitter& e) { e.PushImm8(0); }, {0x6A, 0x00}},
    {"push -1", [](Emitter& e) { e.PushImm8(-1); }, {0x6A, 0xFF}},
    {"push dword ptr [ebp+0x228]",
     [](Emitter& e) { e.PushMem(Mem::At(Reg::ebp, 0x228)); },
     {0xFF, 0xB5, 0x28, 0x02, 0x00, 0x00}},
    {"push dword ptr [esp+8]", [](Emitter& e) { e.PushMem(Mem::At(Reg::esp, 8)); }, {0xFF, 0x74, 0x24, 0x08}},
    {"pop ecx", [](Emitter& e) { e.Pop(Reg::ecx); }, {0x59}},
    {"pop edi", [](Emitter& e) { e.Pop(Reg::edi); }, {0x5F}},
    {"pushfd", [](Emitter& e) { e.Pushfd(); }, {0x9C}},
    {"popfd", [](Emitter& e) { e.Popfd(); }, {0x9D}},
    {"add esp, 8", [](Emitter& e) { e.AluRI(Alu::add, Reg::esp, 8); }, {0x83, 0xC4, 0x08}},
    {"add esp, 0x100", [](Emitter& e) { e.AluRI(Alu::add, Reg::esp, 0x100); }, {0x81, 0xC4, 0x00, 0x01, 0x00, 0x00}},
    {"and esp, -16", [](Emitter& e) { e.AluRI(Alu::and_, Reg::esp, -16); }, {0x83, 0xE4, 0xF0}},
    {"sub esp, 8", [](Emitter& e) { e.AluRI(Alu::sub, Reg::esp, 8); }, {0x83, 0xEC, 0x08}},
    {"or ecx, 0x80000000",
     [](Emitter& e) { e.AluRI(Alu::or_, Reg::ecx, static_cast<int32_t>(0x80000000u)); },
     {0x81, 0xC9, 0x00, 0x00, 0x00, 0x80}},
    {"xor eax, eax", [](Emitter& e) { e.AluRR(Alu::xor_, Reg::eax, Reg::eax); }, {0x31, 0xC0}},
    {"sub edx, ebx", [](Emitter& e) { e.AluRR(Alu::sub, Reg::edx, Reg::ebx); }, {0x29, 0xDA}},
    {"cmp eax, 1", [](Emitter& e) { e.AluRI(Alu::cmp, Reg::eax, 1); }, {0x83, 0xF8, 0x01}},
    {"cmp eax, 0x10000",
     [](Emitter& e) { e.AluRI(Alu::cmp, Reg::eax, 0x10000); },
     {0x81, 0xF8, 0x00, 0x00, 0x01, 0x00}},
    {"cmp dword ptr [ecx+24], 0",
     [](Emitter& e) { e.AluMI(Alu::cmp, Mem::At(Reg::ecx, 24), 0); },
     {0x83, 0x79, 0x18, 0x00}},
    {"cmp byte ptr [eax+38], 0",
     [](Emitter& e) { e.AluMI8(Alu::cmp, Mem::At(Reg::eax, 38), 0); },
     {0x80, 0x78, 0x26, 0x00}},
    {"add dword ptr [ebp+0x200], 1",
     [](Emitter& e) { e.AluMI(Alu::add, Mem::At(Reg::ebp, 0x200), 1); },
     {0x83, 0x85, 0x00, 0x02, 0x00, 0x00, 0x01}},
    {"sub dword ptr [ebx], 0x12345",
     [](Emitter& e) { e.AluMI(Alu::sub, Mem::At(Reg::ebx), 0x12345); },
     {0x81, 0x2B, 0x45, 0x23, 0x01, 0x00}},
    {"add eax, [ebp+8]", [](Emitter& e) { e.AluRM(Alu::add, Reg::eax, Mem::At(Reg::ebp, 8)); }, {0x03, 0x45, 0x08}},
    {"add [ebp+8], eax", [](Emitter& e) { e.AluMR(Alu::add, Mem::At(Reg::ebp, 8), Reg::eax); }, {0x01, 0x45, 0x08}},
    {"cmp ecx, [esp+4]",
     [](Emitter& e) { e.AluRM(Alu::cmp, Reg::ecx, Mem::At(Reg::esp, 4)); },
     {0x3B, 0x4C, 0x24, 0x04}},
    {"inc eax", [](Emitter& e) { e.Inc(Reg::eax); }, {0x40}},
    {"dec edi", [](Emitter& e) { e.Dec(Reg::edi); }, {0x4F}},
    {"inc dword ptr [ebp+0x200]",
     [](Emitter& e) { e.IncMem(Mem::At(Reg::ebp, 0x200)); },
     {0xFF, 0x85, 0x00, 0x02, 0x00, 0x00}},
    {"dec dword ptr [esp]", [](Emitter& e) { e.DecMem(Mem::At(Reg::esp)); }, {0xFF, 0x0C, 0x24}},
    {"test eax, eax", [](Emitter& e) { e.Test(Reg::eax, Reg::eax); }, {0x85, 0xC0}},
    {"test esi, edi", [](Emitter& e) { e.Test(Reg::esi, Reg::edi); }, {0x85, 0xFE}},
    {"test ecx, 0x400", [](Emitter& e) { e.TestImm(Reg::ecx, 0x400); }, {0xF7, 0xC1, 0x00, 0x04, 0x00, 0x00}},
    {"test byte ptr [eax+38], 1",
     [](Emitter& e) { e.TestByteImm(Mem::At(Reg::eax, 38), 1); },
     {0xF6, 0x40, 0x26, 0x01}},
    {"imul eax, ecx", [](Emitter& e) { e.Imul(Reg::eax, Reg::ecx); }, {0x0F, 0xAF, 0xC1}},
    {"call eax", [](Emitter& e) { e.CallReg(Reg::eax); }, {0xFF, 0xD0}},
    {"call edx", [](Emitter& e) { e.CallReg(Reg::edx); }, {0xFF, 0xD2}},
    {"call dword ptr [ecx]", [](Emitter& e) { e.CallMem(Mem::At(Reg::ecx)); }, {0xFF, 0x11}},
    {"call dword ptr [ecx+0x6D4]",
     [](Emitter& e) { e.CallMem(Mem::At(Reg::ecx, 0x6D4)); },
     {0xFF, 0x91, 0xD4, 0x06, 0x00, 0x00}},
    {"call dword ptr [ecx+0x1C]",
     [](Emitter& e) { e.CallMem(Mem::At(Reg::ecx, 0x1C).Disp32()); },
     {0xFF, 0x91, 0x1C, 0x00, 0x00, 0x00}},
    {"call dword ptr [ecx+56]", [](Emitter& e) { e.CallMem(Mem::At(Reg::ecx, 56)); }, {0xFF, 0x51, 0x38}},
    {"jmp eax", [](Emitter& e) { e.JmpReg(Reg::eax); }, {0xFF, 0xE0}},
    {"jmp dword ptr [edi+288]",
     [](Emitter& e) { e.JmpMem(Mem::At(Reg::edi, 288)); },
     {0xFF, 0xA7, 0x20, 0x01, 0x00, 0x00}},
    {"jmp dword ptr [eax+12]", [](Emitter& e) { e.JmpMem(Mem::At(Reg::eax, 12)); }, {0xFF, 0x60, 0x0C}},
    {"ret", [](Emitter& e) { e.Ret(); }, {0xC3}},
    {"ret 16", [](Emitter& e) { e.Ret(16); }, {0xC2, 0x10, 0x00}},
    {"cld", [](Emitter& e) { e.Cld(); }, {0xFC}},
    {"std", [](Emitter& e) { e.Std(); }, {0xFD}},
    {"int3", [](Emitter& e) { e.Int3(); }, {0xCC}},
    {"ud2", [](Emitter& e) { e.Ud2(); }, {0x0F, 0x0B}},
    {"nop", [](Emitter& e) { e.Nop(); }, {0x90}},
    {"rep movsb", [](Emitter& e) { e.RepMovsb(); }, {0xF3, 0xA4}},
    {"fld dword ptr [ebp+8]", [](Emitter& e) { e.Fld(Mem::At(Reg::ebp, 8), FpSize::f32); }, {0xD9, 0x45, 0x08}},
    {"fld qword ptr [esp]", [](Emitter& e) { e.Fld(Mem::At(Reg::esp), FpSize::f64); }, {0xDD, 0x04, 0x24}},
    {"fld tbyte ptr [eax]", [](Emitter& e) { e.Fld(Mem::At(Reg::eax), FpSize::f80); }, {0xDB, 0x28}},
    {"fld qword ptr [ebp+0x208]",
     [](Emitter& e) { e.Fld(Mem::At(Reg::ebp, 0x208), FpSize::f64); },
     {0xDD, 0x85, 0x08, 0x02, 0x00, 0x00}},
    {"fild word ptr [ecx]", [](Emitter& e) { e.Fild(Mem::At(Reg::ecx), IntSize::i16); }, {0xDF, 0x01}},
    {"fild dword ptr [ebp+0x200]",
     [](Emitter& e) { e.Fild(Mem::At(Reg::ebp, 0x200), IntSize::i32); },
     {0xDB, 0x85, 0x00, 0x02, 0x00, 0x00}},
    {"fild qword ptr [edx+4]", [](Emitter& e) { e.Fild(Mem::At(Reg::edx, 4), IntSize::i64); }, {0xDF, 0x6A, 0x04}},
    {"fst dword ptr [eax]", [](Emitter& e) { e.Fst(Mem::At(Reg::eax), FpSize::f32); }, {0xD9, 0x10}},
    {"fst qword ptr [eax]", [](Emitter& e) { e.Fst(Mem::At(Reg::eax), FpSize::f64); }, {0xDD, 0x10}},
    {"fstp dword ptr [eax]", [](Emitter& e) { e.Fstp(Mem::At(Reg::eax), FpSize::f32); }, {0xD9, 0x18}},
    {"fstp qword ptr [ebp+0x208]",
     [](Emitter& e) { e.Fstp(Mem::At(Reg::ebp, 0x208), FpSize::f64); },
     {0xDD, 0x9D, 0x08, 0x02, 0x00, 0x00}},
    {"fstp tbyte ptr [esp+4]", [](Emitter& e) { e.Fstp(Mem::At(Reg::esp, 4), FpSize::f80); }, {0xDB, 0x7C, 0x24, 0x04}},
    {"fistp word ptr [eax]", [](Emitter& e) { e.Fistp(Mem::At(Reg::eax), IntSize::i16); }, {0xDF, 0x18}},
    {"fistp dword ptr [ebp+0x200]",
     [](Emitter& e) { e.Fistp(Mem::At(Reg::ebp, 0x200), IntSize::i32); },
     {0xDB, 0x9D, 0x00, 0x02, 0x00, 0x00}},
    {"fistp qword ptr [eax]", [](Emitter& e) { e.Fistp(Mem::At(Reg::eax), IntSize::i64); }, {0xDF, 0x38}},
    {"fld st(3)", [](Emitter& e) { e.FldSt(3); }, {0xD9, 0xC3}},
    {"fstp st(1)", [](Emitter& e) { e.FstpSt(1); }, {0xDD, 0xD9}},
    {"fstp st(0)", [](Emitter& e) { e.FstpSt(0); }, {0xDD, 0xD8}},
    {"fxch st(1)", [](Emitter& e) { e.Fxch(1); }, {0xD9, 0xC9}},
    {"fld1", [](Emitter& e) { e.Fld1(); }, {0xD9, 0xE8}},
    {"fldz", [](Emitter& e) { e.Fldz(); }, {0xD9, 0xEE}},
    {"fchs", [](Emitter& e) { e.Fchs(); }, {0xD9, 0xE0}},
    {"faddp st(1), st", [](Emitter& e) { e.Faddp(); }, {0xDE, 0xC1}},
    {"fmulp st(1), st", [](Emitter& e) { e.Fmulp(); }, {0xDE, 0xC9}},
    {"fninit", [](Emitter& e) { e.Fninit(); }, {0xDB, 0xE3}},
    {"fldcw word ptr [esp]", [](Emitter& e) { e.Fldcw(Mem::At(Reg::esp)); }, {0xD9, 0x2C, 0x24}},
    {"fnstcw word ptr [ebp+0x20]", [](Emitter& e) { e.Fnstcw(Mem::At(Reg::ebp, 0x20)); }, {0xD9, 0x7D, 0x20}},
    {"fnstenv [ebp+0x20]", [](Emitter& e) { e.Fnstenv(Mem::At(Reg::ebp, 0x20)); }, {0xD9, 0x75, 0x20}},
    {"fnstsw ax", [](Emitter& e) { e.FnstswAx(); }, {0xDF, 0xE0}},
};

TEST(CodegenEmitter, EncodesEachInstructionForm) {
    for (const EncodingCase& c : kEncodings) {
        // A new emitter per row keeps the rows independent: nothing from an earlier instruction
        // can stand in front of the one compared.
        Emitter e;
        c.emit(e);
        EXPECT_EQ(Hex(CodeOf(e)), Hex(c.bytes)) << c.text;
    }
}

// Jump distances count from the end of the jump instruction, which is what the "from" numbers
// give. The forward short jump ends at 34 and aims at 45, so its byte is 45 - 34 = 11 = 0B. The
// backward near jump ends at 52 and aims at 32, so its field is -20 = EC FF FF FF. Forward targets
// are not known when the jump is emitted; they are filled in by Assemble once the labels are
// bound.
TEST(CodegenEmitter, ResolvesShortAndNearJumpsBothWays) {
    Emitter e;
    Label back = e.NewLabel(), ahead = e.NewLabel();
    e.Bind(back);               // 32
    e.JmpShort(ahead);          // 32: EB, to 45 from 34
    e.Jcc(Cond::ne, back);      // 34: 0F 85, to 32 from 40
    e.Call(ahead);              // 40: E8, to 45 from 45
    e.Bind(ahead);              // 45
    e.JccShort(Cond::e, back);  // 45: 74, to 32 from 47
    e.Jmp(back);                // 47: E9, to 32 from 52
    Assembled a = e.Assemble(e.Here());
    EXPECT_EQ(Hex(a.code), Hex({0xEB, 0x0B, 0x0F, 0x85, 0xF8, 0xFF, 0xFF, 0xFF, 0xE8, 0x00,
                                0x00, 0x00, 0x00, 0x74, 0xF1, 0xE9, 0xEC, 0xFF, 0xFF, 0xFF}));
    // Jumps inside the block are relative and move along with it, so they must not show up as
    // fields to relocate. Listing one would add the block's base to a distance.
    EXPECT_TRUE(a.absFields.empty());
    EXPECT_TRUE(a.callbacks.empty());
    // Label positions are returned in a vector indexed by the label's id, as block offsets.
    EXPECT_EQ(a.labels[back.id], 32u);
    EXPECT_EQ(a.labels[ahead.id], 45u);
}

// Before placement an address field holds the target's block offset, and its own offset is listed
// together with that target. With data bound at 64, MovAbs with an addend of 4 stores 68 (0x44),
// and the addend is already part of the listed target. For the store with both a displacement and
// an immediate, the listed field is the immediate at 48, behind opcode, ModRM and the four
// displacement bytes.
TEST(CodegenEmitter, BlockAddressesHoldOffsetsAndAreListed) {
    Emitter e;
    Label data = e.NewLabel();
    e.MovAbs(Reg::esi, data, 4);                 // 32: BE, field 33
    e.PushAbs(data);                             // 37: 68, field 38
    e.StoreAbs(Mem::At(Reg::ebp, 0x200), data);  // 42: C7 85 disp32, field 48
    e.Fld(Mem::Abs(data, 8), FpSize::f64);       // 52: DD 05, field 54
    e.Load(Reg::ecx, Mem::Abs(e.Trailer(), 8));  // 58: 8B 0D, field 60
    e.Bind(data);                                // 64
    e.DwordAbs(data, 12);                        // 64: field 64
    // The code ends at 68, yet the trailer is declared to be at 100, so Trailer() plus 8 resolves
    // to 108 (0x6C). Assemble does not pad the code up to that point; the expected result stays 36
    // bytes long.
    Assembled a = e.Assemble(100);
    EXPECT_EQ(Hex(a.code), Hex({0xBE, 0x44, 0x00, 0x00, 0x00, 0x68, 0x40, 0x00, 0x00, 0x00, 0xC7, 0x85,
                                0x00, 0x02, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xDD, 0x05, 0x48, 0x00,
                                0x00, 0x00, 0x8B, 0x0D, 0x6C, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00}));
    std::vector<std::pair<uint32_t, uint32_t>> sites;
    for (const AbsSite& s : a.absFields) sites.push_back({s.offset, s.target});
    std::vector<std::pair<uint32_t, uint32_t>> want = {{33, 68}, {38, 64}, {48, 64}, {54, 72}, {60, 108}, {64, 76}};
    EXPECT_EQ(sites, want);
}

TEST(CodegenEmitter, CallbackFieldsFollowOnlyTheFormsTheEngineReads) {
    // Slots are given in no order of number, and the list has to come back in the order of the
    // fields. Two of them are built by hand from a raw opcode and CallbackImm32, which must be
    // classified just as the ready-made CallSlot and MovSlot forms are.
    Emitter e;
    e.CallSlot(461);           // 32: E8, field 33, displacement
    e.MovSlot(Reg::ebx, 544);  // 37: BB, field 38, address
    e.MovSlot(Reg::eax, 7);    // 42: B8, field 43, address
    e.JmpSlot(80);             // 47: E9, field 48
    e.JccSlot(Cond::ne, 488);  // 52: 0F 85, field 54
    e.Opcode({0xE8});          // 58: a raw E8
    e.CallbackImm32(490);      // field 59
    e.Opcode({0xBF});          // 63: a raw mov edi
    e.CallbackImm32(486);      // field 64
    Assembled a = e.Assemble(e.Here());
    struct Want {
        uint32_t offset, slot;
        bool absolute;
    };
    const Want want[] = {{33, 461, false}, {38, 544, true},  {43, 7, true},  {48, 80, false},
                         {54, 488, false}, {59, 490, false}, {64, 486, true}};
    // The loop below indexes `want` by the size of the other list, so a difference in length has
    // to stop the test here.
    ASSERT_EQ(a.callbacks.size(), std::size(want));
    for (size_t i = 0; i < a.callbacks.size(); ++i) {
        EXPECT_EQ(a.callbacks[i].offset, want[i].offset) << i;
        EXPECT_EQ(a.callbacks[i].slot, want[i].slot) << i;
        EXPECT_EQ(a.callbacks[i].absolute, want[i].absolute) << i;
        // The engine's rule, applied to the bytes: B8-BF before the field
        // means the address, anything else a displacement.
        uint8_t before = a.code[a.callbacks[i].offset - 1 - kCodeOrigin];
        // The mask drops the three register bits of the opcode: BB & F8 gives B8, so the field
        // takes an address. E8 & F8 gives E8 and, for the conditional jump, 85 & F8 gives 80, so
        // those fields take displacements.
        EXPECT_EQ((before & 0xF8) == 0xB8, want[i].absolute) << i;
    }

    // Every other place would be patched as a displacement (or, after a
    // stray B8-BF byte, as an address) that the instruction does not take.
    const std::vector<std::vector<uint8_t>> refused = {
        {0xFF, 0x15},        // call [disp32]
        {0x68},              // push imm32
        {0xC7, 0x05},        // mov [disp32], imm32 (the 32-bit address first)
        {0xC7, 0x45, 0xE8},  // mov [ebp-24], imm32: an E8 that is no call
        {0xC7, 0x45, 0xBB},  // mov [ebp-69], imm32: a BB that is no mov
        {0xE8, 0x90},        // E8 then another byte
        {0x0F, 0x0B},        // 0F not followed by 8x
        {},                  // nothing
    };
    // Each prefix follows a complete nop and an empty raw opcode, so a refusal is due to the
    // prefix itself and not to the field being the first thing in the code. The empty prefix shows
    // that a field with no opcode of its own is refused as well.
    for (const auto& prefix : refused) {
        Emitter r;
        r.Nop();
        r.Opcode({});
        for (uint8_t b : prefix) r.Byte(b);
        EXPECT_THROW(r.CallbackImm32(461), CodegenError) << Hex(prefix);
    }
    // Data before the field is no instruction either.
    Emitter d;
    // Asciz writes its terminating zero behind the E8, so this is both data and a wrong byte
    // directly before the field.
    d.Asciz("\xE8");
    EXPECT_THROW(d.CallbackImm32(461), CodegenError);
    Emitter w;
    w.Dword(0);
    w.Opcode({0xE8});
    w.Byte(0);
    EXPECT_THROW(w.CallbackImm32(461), CodegenError);
}

TEST(CodegenEmitter, RefusesWhatCannotBeRight) {
    {
        // Slot numbers run from 0 to 704, and both ends are tried. The range check belongs to the
        // emitting call, so a bad slot is reported at the line that asks for it and not when the
        // block is assembled.
        Emitter e;
        EXPECT_THROW(e.CallSlot(705), CodegenError);
        EXPECT_THROW(e.MovSlot(Reg::eax, 0xFFFFFFFF), CodegenError);
        EXPECT_NO_THROW(e.CallSlot(704));
        EXPECT_NO_THROW(e.CallSlot(0));
    }
    {  // slot 425 only on an abort path; slot 419 only through the subVI call
        // The restriction holds for all three ways of reaching a slot: by displacement, by address
        // in a register and through the table. The table form leaves no callback field behind, so
        // it has to be checked when it is emitted.
        Emitter e;
        EXPECT_THROW(e.CallSlot(425), CodegenError);
        EXPECT_THROW(e.MovSlot(Reg::edx, 425), CodegenError);
        EXPECT_THROW(StartRunOnReset(e, Arg::Imm(0)), CodegenError);
        EXPECT_THROW(CallSlotCdecl(e, 425, {}, SlotCall::table), CodegenError);
        EXPECT_THROW(e.CallSlot(419), CodegenError);
        EXPECT_THROW(CallSlotCdecl(e, 419, {}, SlotCall::table), CodegenError);
        {
            // AbortPath is a scope guard: slot 425 is accepted while the object lives and refused
            // again as soon as the scope closes. It lifts nothing else, so slot 419 is still
            // refused inside it.
            Emitter::AbortPath abort(e);
            EXPECT_NO_THROW(StartRunOnReset(e, Arg::Imm(0)));
            EXPECT_THROW(e.CallSlot(419), CodegenError);
        }
        EXPECT_THROW(e.CallSlot(425), CodegenError);
    }
    {  // labels
        // Mistakes with labels show at two moments. Binding twice, binding the trailer, or using a
        // label this emitter did not hand out fails at once. A valid label that is still unbound
        // is an ordinary forward reference, so the jump to `never` is accepted and only Assemble
        // can tell that its target is missing.
        Emitter e;
        Label l = e.NewLabel();
        e.Bind(l);
        EXPECT_THROW(e.Bind(l), CodegenError);
        EXPECT_THROW(e.Bind(e.Trailer()), CodegenError);
        EXPECT_THROW(e.Jmp(Label{}), CodegenError);
        EXPECT_THROW(e.Jmp(Label{99}), CodegenError);
        Label never = e.NewLabel();
        e.Jmp(never);
        EXPECT_THROW(e.Assemble(e.Here()), CodegenError);
    }
    {  // a short jump that does not reach
        // A short jump holds a signed byte, at most 127, counted from its own end. With 128 filler
        // bytes the distance is 128 and assembling fails; with 127 it just fits. The distance is
        // unknown until the label is bound, so the error comes from Assemble and not from
        // JmpShort.
        Emitter e;
        Label far = e.NewLabel();
        e.JmpShort(far);
        e.Fill(128, 0x90);
        e.Bind(far);
        EXPECT_THROW(e.Assemble(e.Here()), CodegenError);
        Emitter f;
        Label near = f.NewLabel();
        f.JmpShort(near);
        f.Fill(127, 0x90);
        f.Bind(near);
        EXPECT_NO_THROW(f.Assemble(f.Here()));
    }
    {  // operands
        Emitter e;
        // The SIB encoding uses esp's number to mean "no index", so esp cannot be one, and its
        // scale field can express only 1, 2, 4 and 8.
        EXPECT_THROW(Mem::Indexed(Reg::eax, Reg::esp, 1), CodegenError);
        EXPECT_THROW(Mem::Indexed(Reg::eax, Reg::ecx, 3), CodegenError);
        // The x87 stores an 80-bit value only with the popping form; fst has no tbyte encoding,
        // while Fstp accepts f80.
        EXPECT_THROW(e.Fst(Mem::At(Reg::eax), FpSize::f80), CodegenError);
        // In 32-bit code the byte-register numbers 4 to 7 mean ah, ch, dh and bh. Encoding esi
        // here would therefore store a byte of another register instead of esi's low byte.
        EXPECT_THROW(e.StoreByteReg(Mem::At(Reg::eax), Reg::esi), CodegenError);
        EXPECT_THROW(e.FldSt(8), CodegenError);
        // The emitter starts at 32, so padding to 10 would have to move backwards.
        EXPECT_THROW(e.PadTo(10), CodegenError);
        EXPECT_THROW(CallWithEntryEsp(e, Arg::R(Reg::eax), 2), CodegenError);
        EXPECT_THROW(CallWithEntryEsp(e, Arg::R(Reg::eax), 4, Reg::ecx), CodegenError);
        // A trailer offset one byte before the end of the code would make the two overlap.
        EXPECT_THROW(e.Assemble(e.Here() - 1), CodegenError);
    }
}

// ---- the protocol's sequences ----

TEST(CodegenIdioms, TimeSlicePollMatchesTheListing) {
    // The two runs differ only in the return and in the jump over it. The jne skips the five-byte
    // mov and the return behind it: 5 + 1 = 6 for a plain ret, 5 + 3 = 8 for ret 16. While the
    // slice word is not 0 the jump is taken and execution goes on behind the sequence; at 0 the
    // chunk returns the address at which it wants to be resumed.
    for (ChunkReturn r : {ChunkReturn::ret, ChunkReturn::ret16}) {
        Emitter e;
        Label loop = e.NewLabel();
        e.Bind(loop);
        PollTimeSlice(e, loop, r);
        Assembled a = e.Assemble(e.Here());
        Bytes want = {0x8D, 0x85,
                      0x88, 0x00,
                      0x00, 0x00,  // lea eax,[ebp+136]
                      0x8B, 0x48,
                      0x18,  // mov ecx,[eax+24]
                      0x83, 0x79,
                      0x18, 0x00,  // cmp dword [ecx+24],0
                      0x75, static_cast<uint8_t>(r == ChunkReturn::ret ? 6 : 8),
                      0xB8, 0x20,
                      0x00, 0x00,
                      0x00};  // mov eax,abs(loop)
        if (r == ChunkReturn::ret)
            want.push_back(0xC3);
        else
            want.insert(want.end(), {0xC2, 0x10, 0x00});
        EXPECT_EQ(Hex(a.code), Hex(want));
        ASSERT_EQ(a.absFields.size(), 1u);
        // The mov opcode stands at 32 + 6 + 3 + 4 + 2 = 47, so its address field is at 48. It has
        // to be listed, because the caller receives this value as a real address and not as a
        // block offset.
        EXPECT_EQ(a.absFields[0].offset, 48u);
        EXPECT_EQ(a.absFields[0].target, 32u);
    }
    Emitter e;
    Label l = e.NewLabel();
    e.Bind(l);
    // The callee QE lies at +80, which fits a signed byte, so the lea shrinks from six bytes to
    // three. Code that counts on the length of the poll has to allow for this.
    PollTimeSlice(e, l, ChunkReturn::ret, kCalleeQE);
    Bytes code = CodeOf(e);
    EXPECT_EQ(Hex(Bytes(code.begin(), code.begin() + 3)), Hex({0x8D, 0x45, 0x50}));  // lea eax,[ebp+80]
}

// The init entry is an ordinary cdecl routine: it takes the data space from [esp+4], follows its
// first word to the procedure table and stores the relocated code start at +64 there. With `fill`
// it also passes the data space to slot 435, which the caller of the entry does not see, since the
// argument is removed again before the ret.
TEST(CodegenIdioms, InitEntryMatchesTheListing) {
    for (bool fill : {false, true}) {
        Emitter e;
        Label top = e.NewLabel();
        InitEntry(e, top, fill);
        e.Bind(top);
        ReturnZero(e, ChunkReturn::ret);
        Assembled a = e.Assemble(e.Here());
        // Without the call the entry is 4 + 2 + 7 + 1 = 14 bytes long. The push, call and add esp
        // bring 1 + 5 + 3 = 9 more, giving 23. The stored code start has to follow that length.
        uint8_t topAt = fill ? 32 + 23 : 32 + 14;
        Bytes want = {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x08, 0xC7, 0x41, 0x40, topAt, 0x00, 0x00, 0x00};
        if (fill) want.insert(want.end(), {0x50, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x83, 0xC4, 0x04});
        want.insert(want.end(), {0xC3, 0x31, 0xC0, 0xC3});
        EXPECT_EQ(Hex(a.code), Hex(want));
        ASSERT_EQ(a.absFields.size(), 1u);
        EXPECT_EQ(a.absFields[0].offset, 41u);
        ASSERT_EQ(a.callbacks.size(), fill ? 1u : 0u);
        if (fill) {
            EXPECT_EQ(a.callbacks[0].slot, 435u);
        }
    }
}

// Extra procedures go into the table as seven-byte stores of relocated addresses, all ahead of the
// call of 435. The entry is then 4 + 2 + 3 * 7 + 9 + 1 = 37 bytes, which puts `top` at 69 (0x45).
// ReturnZero adds 3 bytes, so `run` is 72 (0x48), and one six-byte ProcReturning puts `after` at
// 78 (0x4E).
TEST(CodegenIdioms, InitEntryStoresItsOwnProceduresBeforeSlot435) {
    Emitter e;
    Label top = e.NewLabel(), run = e.NewLabel(), after = e.NewLabel();
    InitEntry(e, top, true, {{cprocs::kStartRun, run}, {cprocs::kAfterLoad, after}});
    e.Bind(top);  // 32 + 37
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(run);  // 72
    ProcReturning(e, 77);
    e.Bind(after);  // 78
    ProcReturning(e, 0);
    Assembled a = e.Assemble(e.Here());
    EXPECT_EQ(Hex(a.code), Hex({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x08,  // eax = ds ; ecx = [eax]
                                0xC7, 0x41, 0x40, 0x45, 0, 0, 0,     // [ecx+64] = top
                                0xC7, 0x41, 0x0C, 0x48, 0, 0, 0,     // [ecx+12] = run
                                0xC7, 0x41, 0x18, 0x4E, 0, 0, 0,     // [ecx+24] = after
                                0x50, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x04, 0xC3,  // FillServerCProcs(ds)
                                0x31, 0xC0, 0xC3, 0xB8, 77, 0, 0, 0, 0xC3, 0xB8, 0, 0, 0, 0, 0xC3}));
    ASSERT_EQ(a.absFields.size(), 3u);
    EXPECT_EQ(a.callbacks.at(0).slot, 435u);
    // Offsets of procedures are checked before anything is stored; an offset of 2 would write
    // across two neighbouring pointers.
    EXPECT_THROW(InitEntry(e, top, false, {{2, run}}), CodegenError);
    EXPECT_THROW(InitEntry(e, top, false, {{80, run}}), CodegenError);
}

TEST(CodegenIdioms, StepCallsMatchTheListings) {
    // Finishing a run (protocol 3.1): step 5 through the table of EBP's data
    // space, or of the QE's (+8).
    {
        Emitter e;
        // The step byte at QE +39 has to be written before the call, because the step procedure
        // learns from it what is asked. Arguments are pushed from the last to the first, so the
        // callee sees step(data space, QE), and add esp,8 removes both before the chunk returns 0.
        FinishByStep(e, ChunkReturn::ret);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,  // lea eax,[ebp+136]
                                       0xC6, 0x40, 0x27, 0x05,              // mov byte [eax+39],5
                                       0x8B, 0x4D, 0x00, 0x50, 0x55,        // mov ecx,[ebp+0] ; push eax ; push ebp
                                       0xFF, 0x11, 0x83, 0xC4, 0x08,        // call [ecx] ; add esp,8
                                       0x31, 0xC0, 0xC3}));
    }
    {
        Emitter e;
        // Here the data space comes from the QE's word at +8, and that same pointer is both the
        // source of the table and the first argument. EBP then serves only to find the QE.
        FinishByStep(e, ChunkReturn::ret16, false, StepTable::qe);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,  // lea eax,[ebp+136]
                                       0x8B, 0x50, 0x08, 0x8B, 0x0A,        // mov edx,[eax+8] ; mov ecx,[edx]
                                       0x50, 0x52, 0xFF, 0x11, 0x83, 0xC4, 0x08,  // push eax ; push edx ; call [ecx]
                                       0x31, 0xC0, 0xC2, 0x10, 0x00}));
    }
    // writeDCO through +56 (protocol 3.2), with a value and without one.
    {
        Emitter e;
        // The last argument is the data-space offset of the value, and -1 means there is none: the
        // first call passes an address made by lea, the second a null pointer. The index is pushed
        // as a byte when it fits, so 0 becomes 6A 00 while 300 (0x12C) needs the five-byte push.
        WriteDCO(e, 0, static_cast<int32_t>(ds::U(0)));
        WriteDCO(e, 300, -1);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x8B, 0x4D, 0x00, 0x8D, 0x95, 0x00, 0x02, 0x00, 0x00,  // ecx = table ; lea edx
                                       0x52, 0x6A, 0x00, 0x55, 0xFF, 0x51, 0x38, 0x83, 0xC4, 0x0C,  // call [ecx+56]
                                       0x8B, 0x4D, 0x00, 0x6A, 0x00, 0x68, 0x2C, 0x01, 0x00, 0x00,  // push 0 ; push 300
                                       0x55, 0xFF, 0x51, 0x38, 0x83, 0xC4, 0x0C}));
    }
    // A node error (protocol 3.3): +4 holds errCont's code offset, not relocated.
    {
        Emitter e;
        Label cont = e.NewLabel();
        NodeErrorSite n;
        n.pauseRecord = static_cast<int32_t>(ds::kPause);
        n.node = 7;
        n.errCont = cont;
        // EAX must hold the error code on entry. It is stored at +8 of the record before the later
        // lea reuses the register. Afterwards the result of step decides: 0 makes the chunk return
        // 0 and stay parked, any other value is an address and is jumped to directly, so the
        // continuation is entered without a return to the kernel.
        ReportNodeError(e, n);
        e.Bind(cont);  // 32 + 64
        Assembled a = e.Assemble(e.Here());
        EXPECT_EQ(Hex(a.code), Hex({0xC7, 0x85, 0x54, 0x02, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00,  // PR+4 = off(cont)
                                    0x89, 0x85, 0x58, 0x02, 0x00, 0x00,                          // PR+8 = eax
                                    0xC7, 0x85, 0x5C, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // PR+12 = node
                                    0x8D, 0x8D, 0x50, 0x02, 0x00, 0x00,                          // lea ecx,[ebp+PR]
                                    0x8D, 0x85, 0x88, 0x00, 0x00, 0x00, 0x89, 0x48, 0x14,        // QE+20 = ecx
                                    0xC6, 0x40, 0x27, 0x13, 0x8B, 0x4D, 0x00, 0x50, 0x55,        // step 19
                                    0xFF, 0x11, 0x83, 0xC4, 0x08,
                                    0x85, 0xC0, 0x74, 0x02, 0xFF, 0xE0,  // test eax,eax ; jz park ; jmp eax
                                    0x31, 0xC0, 0xC3}));
        // Relocating this word would turn the offset into an address, and whoever adds the code
        // base to it later would add it twice.
        EXPECT_TRUE(a.absFields.empty());  // the code offset is no block address
        EXPECT_TRUE(a.callbacks.empty());
    }
}

TEST(CodegenIdioms, AbortPollAndClumpExit) {
    {  // the top-level QE: its own armed byte is +174
        Emitter e;
        Label out = e.NewLabel(), loop = e.NewLabel();
        e.Bind(loop);
        // The abort check comes before the time slice, so an armed QE leaves the loop even when
        // its slice is also over. The jump to `out` passes the whole slice poll, 6 + 3 + 4 + 2 + 5
        // + 1 = 21 = 0x15 bytes. For the top-level QE a single armed byte is tested, since its own
        // is also the one the other QEs consult.
        PollBackEdge(e, QERef::TopLevel(), loop, out, ChunkReturn::ret);
        e.Bind(out);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,  // lea eax,[ebp+136]
                                       0x80, 0x78, 0x26, 0x00, 0x0F, 0x85, 0x15, 0x00, 0x00, 0x00,  // armed: out
                                       0x8D, 0x85, 0x88, 0x00, 0x00, 0x00, 0x8B, 0x48, 0x18,  // the time slice
                                       0x83, 0x79, 0x18, 0x00, 0x75, 0x06, 0xB8, 0x20, 0x00, 0x00, 0x00, 0xC3}));
    }
    {  // clump 1: its armed byte, then the top-level QE's
        Emitter e;
        Label out = e.NewLabel();
        // Clump records form an array whose address is at [ebp+244], with elements 48 bytes apart,
        // so clump 1 is that pointer plus 48. The top-level QE lies in the data space itself, and
        // its armed byte can be tested directly at 136 + 38 = 174. The first jump has distance 13,
        // the length of the second compare and jump.
        PollAbort(e, QERef::Clump(1), out);
        e.Bind(out);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x8B, 0x85, 0xF4, 0x00, 0x00, 0x00, 0x8D, 0x40, 0x30,  // eax = [ebp+244] + 48
                                       0x80, 0x78, 0x26, 0x00, 0x0F, 0x85, 0x0D, 0x00, 0x00, 0x00,
                                       0x80, 0xBD, 0xAE, 0x00, 0x00, 0x00, 0x00,  // cmp byte [ebp+174],0
                                       0x0F, 0x85, 0x00, 0x00, 0x00, 0x00}));
    }
    {  // the callee QE
        Emitter e;
        Label out = e.NewLabel();
        PollAbort(e, QERef::Callee(), out);
        e.Bind(out);
        Bytes code = CodeOf(e);
        EXPECT_EQ(Hex(Bytes(code.begin(), code.begin() + 7)), Hex({0x8D, 0x45, 0x50, 0x80, 0x78, 0x26, 0x00}));
        // The sum is lea, compare and jump for the callee's own byte, then compare and jump for
        // the top-level QE's: 26 bytes. A callee therefore also watches both bytes.
        EXPECT_EQ(code.size(), 3u + 4 + 6 + 7 + 6);
    }
    {  // clump 0 signals clump 1 and the top-level QE, then returns 0
        Emitter e;
        // ESI keeps the address of the ending clump over both calls, since a cdecl callee has to
        // preserve it, while EAX is worked out afresh for each successor. Each call passes
        // (successor, -1, 1, ending clump). The successors are signalled before the clump returns;
        // otherwise they would go on waiting for an input that this clump no longer delivers.
        ClumpAbortExit(e, QERef::Clump(0), {QERef::Clump(1), QERef::TopLevel()}, ChunkReturn::ret);
        Assembled a = e.Assemble(e.Here());
        EXPECT_EQ(Hex(a.code), Hex({0x8B, 0xB5, 0xF4, 0x00, 0x00, 0x00,                    // esi = clump 0
                                    0x8B, 0x85, 0xF4, 0x00, 0x00, 0x00, 0x8D, 0x40, 0x30,  // eax = clump 1
                                    0x56, 0x6A, 0x01, 0x6A, 0xFF, 0x50, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x10,
                                    0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,  // eax = the top-level QE
                                    0x56, 0x6A, 0x01, 0x6A, 0xFF, 0x50, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x10,
                                    0x31, 0xC0, 0xC3}));
        ASSERT_EQ(a.callbacks.size(), 2u);
        EXPECT_EQ(a.callbacks[0].slot, 421u);
    }
    Emitter e;
    // The exit label is checked while the poll is emitted, so a default label is refused here
    // instead of at assembly.
    EXPECT_THROW(PollAbort(e, QERef::Clump(0), Label{}), CodegenError);
}

TEST(CodegenIdioms, PauseAndCalleeStepsMatchTheirListings) {
    {
        Emitter e;
        Label go = e.NewLabel(), alt = e.NewLabel();
        PauseSite p;
        // The nine plain fields get different values, so two exchanged stores would change the
        // expected bytes. `go` and `alt` are bound at the same place, which makes the two
        // continuation words equal here; the run test tells them apart.
        p.pauseRecord = static_cast<int32_t>(ds::kPause);
        p.step = 22;
        p.resume = go;
        p.altResume = alt;
        p.kind = 1;
        p.firstSignal = 2;
        p.signalCount = 3;
        p.node = 4;
        p.arg = 5;
        p.word32 = 6;
        p.word36 = 7;
        p.flagNode = 8;
        p.clumpRecord = ds::kNode;
        PauseAtNode(e, p);
        e.Bind(go);   // 32 + 161
        e.Bind(alt);  // the same place here
        Assembled a = e.Assemble(e.Here());
        Bytes want;
        // Builds one ten-byte store of a constant to [ebp+0x200+disp]. Only the low 16 bits of the
        // value are written out, which is enough for the small offsets and numbers used here; a
        // value of 65536 or more would need the last two bytes as well.
        auto store = [&](uint8_t disp, uint32_t v) {
            want.insert(want.end(), {0xC7, 0x85, disp, 0x02, 0x00, 0x00, static_cast<uint8_t>(v),
                                     static_cast<uint8_t>(v >> 8), 0x00, 0x00});
        };
        // Eleven stores of 10 bytes, two leas of 6, a store of 3 and the step byte's 4 make 129,
        // so `again` is 32 + 129 = 161. The part from there to the end is 32 bytes more, which
        // gives the 161 in `goAt`.
        const uint32_t goAt = 32 + 161, again = 32 + 129;
        store(0x54, goAt);
        store(0x58, goAt);
        for (uint32_t i = 0; i < 9; ++i) store(static_cast<uint8_t>(0x5C + 4 * i), i < 8 ? i + 1 : ds::kNode);
        // `again` lies behind the write of step 22. A resumed QE thus calls step with whatever
        // step byte the engine has set meanwhile and does not ask for the pause a second time. The
        // sequence reloads EAX there, because nothing in the registers but EBP is relied on after
        // a resume.
        want.insert(want.end(), {0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,                 // eax = QE
                                 0x8D, 0x8D, 0x50, 0x02, 0x00, 0x00, 0x89, 0x48, 0x14,  // QE+20 = &PR
                                 0xC6, 0x40, 0x27, 0x16,                                // step 22
                                 0x8D, 0x85, 0x88, 0x00, 0x00, 0x00,                    // again:
                                 0xC7, 0x40, 0x0C, static_cast<uint8_t>(again), 0x00, 0x00, 0x00,  // QE+12 = again
                                 0x8B, 0x4D, 0x00, 0x50, 0x55, 0xFF, 0x11, 0x83, 0xC4, 0x08,
                                 0x85, 0xC0, 0x74, 0x02, 0xFF, 0xE0, 0x31, 0xC0, 0xC3});
        EXPECT_EQ(Hex(a.code), Hex(want));
        ASSERT_EQ(a.absFields.size(), 1u);  // only the resume address; the record's offsets are plain
        EXPECT_EQ(a.absFields[0].target, again);
    }
    {
        Emitter e;
        Label abortExit = e.NewLabel();
        // The prologue skips step 7 when byte +31 is clear, and its jump distance of 41 is exactly
        // one step sequence. The epilogue is steps 11 and 14 with the same shape. Put together
        // directly, without a body, the three steps stand at 42, 83 and 124.
        CalleePrologue(e, abortExit, ChunkReturn::ret);
        CalleeEpilogue(e, abortExit, ChunkReturn::ret);
        e.Bind(abortExit);
        Assembled a = e.Assemble(e.Here());
        // Each callee step: 41 bytes, its resume address at its `again`.
        auto step = [](uint8_t n, uint32_t at, uint32_t abortAt) {
            // The resume address is 7 bytes in, behind the lea and the step-byte store, so a
            // resume does not set the step again. The abort jump ends 36 bytes in, which is where
            // its distance counts from: for the step at 42, 165 - 78 = 87. Result 2 is tested
            // first, then 0 returns to the kernel, and any other result jumps over the one-byte
            // ret and goes on.
            uint32_t again = at + 7, rel = abortAt - (at + 36);
            return Bytes{0x8D, 0x45, 0x50, 0xC6, 0x40, 0x27, n,  // the callee QE's step byte
                         0x8D, 0x45, 0x50, 0xC7, 0x40, 0x0C, static_cast<uint8_t>(again), 0x00, 0x00, 0x00,
                         0x8B, 0x4D, 0x00, 0x50, 0x55, 0xFF, 0x11, 0x83, 0xC4, 0x08,  // step(DS, QE)
                         0x83, 0xF8, 0x02, 0x0F, 0x84, static_cast<uint8_t>(rel), 0x00, 0x00, 0x00,  // 2: abort
                         0x85, 0xC0, 0x75, 0x01, 0xC3};  // 0: to the kernel ; else on
        };
        const uint32_t abortAt = 32 + 10 + 3 * 41;
        Bytes want = {0x80, 0x7D, 0x1F, 0x00, 0x0F, 0x84, 41, 0x00, 0x00, 0x00};  // +31 clear: no step 7
        for (auto [n, at] : {std::pair<uint8_t, uint32_t>{7, 42}, {11, 83}, {14, 124}}) {
            Bytes s = step(n, at, abortAt);
            want.insert(want.end(), s.begin(), s.end());
        }
        EXPECT_EQ(Hex(a.code), Hex(want));
        Emitter f;
        // Numbers outside the callee's steps are refused instead of being emitted as a step byte
        // that the sequence was not made for.
        EXPECT_THROW(CalleeStep(f, 6, abortExit, ChunkReturn::ret), CodegenError);
        EXPECT_THROW(CalleeStep(f, 17, abortExit, ChunkReturn::ret), CodegenError);
    }
}

TEST(CodegenIdioms, SlotCallsInTheirThreeForms) {
    {  // 461 with a relocated format, by displacement
        Emitter e;
        Label fmt = e.NewLabel();
        // The string follows the call, so its offset is 32 + 5 + 5 + 3 = 45 = 0x2D. Two kinds of
        // field end up in one sequence: the pushed address at 33 is relocated by the block's base,
        // and the call field at 38 is bound to the slot.
        CallSlotCdecl(e, 461, {Arg::Abs(fmt)});
        e.Bind(fmt);
        e.Asciz("x");
        Assembled a = e.Assemble(e.Here());
        EXPECT_EQ(Hex(a.code), Hex({0x68, 0x2D, 0x00, 0x00, 0x00, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x04, 'x', 0}));
        EXPECT_EQ(a.callbacks[0].offset, 38u);
        EXPECT_EQ(a.absFields[0].offset, 33u);
    }
    {  // 544 by its address in a register
        Emitter e;
        CallSlotCdecl(e, 544, {}, SlotCall::abs32, Reg::edx);
        Assembled a = e.Assemble(e.Here());
        EXPECT_EQ(Hex(a.code), Hex({0xBA, 0, 0, 0, 0, 0xFF, 0xD2}));
        EXPECT_TRUE(a.callbacks[0].absolute);
    }
    {  // through the table the engine stores in the trailer
        Emitter e;
        // Arguments are pushed in reverse, each in the shortest form for its kind; 200 does not
        // fit a signed byte and takes the long push. The table's address is read from trailer + 8,
        // here 0x108, and the entry lies at 544 * 4 = 2176 = 0x880. The call is resolved at run
        // time through memory, so there is no callback field and only the address of the trailer
        // word needs relocating.
        CallSlotCdecl(e, 544, {Arg::Imm(1), Arg::R(Reg::esi), Arg::M(Mem::At(Reg::ebp, 0x204)), Arg::Imm(200)},
                      SlotCall::table);
        Assembled a = e.Assemble(0x100);
        EXPECT_EQ(Hex(a.code),
                  Hex({0x68, 0xC8, 0x00, 0x00, 0x00, 0xFF, 0xB5, 0x04, 0x02, 0x00, 0x00, 0x56, 0x6A, 0x01, 0x8B,
                       0x0D, 0x08, 0x01, 0x00, 0x00, 0xFF, 0x91, 0x80, 0x08, 0x00, 0x00, 0x83, 0xC4, 0x10}));
        EXPECT_TRUE(a.callbacks.empty());
        EXPECT_EQ(a.absFields[0].target, 0x108u);
    }
    {  // a routine at a fixed address
        Emitter e;
        // An absolute address in a register works wherever the block is placed, so this form needs
        // neither a relocation nor a callback field. A relative call would have to be corrected
        // for the block's position.
        CallAddressCdecl(e, 0x08049000, {Arg::R(Reg::eax)}, Reg::ecx);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0x50, 0xB9, 0x00, 0x90, 0x04, 0x08, 0xFF, 0xD1, 0x83, 0xC4, 0x04}));
    }
    {  // the x87 power slot: exponent below, base on top
        Emitter e;
        // The first operand is the base, and it is loaded second so that it ends up in st(0). The
        // operands travel on the x87 stack, hence no add esp after the call, and the popping store
        // takes the result off again.
        CallPower(e, Mem::At(Reg::ebp, 0x200), Mem::At(Reg::ebp, 0x208), Mem::At(Reg::ebp, 0x210), FpSize::f64);
        EXPECT_EQ(Hex(CodeOf(e)), Hex({0xDD, 0x85, 0x08, 0x02, 0x00, 0x00, 0xDD, 0x85, 0x00, 0x02, 0x00, 0x00,
                                       0xE8, 0,    0,    0,    0,    0xDD, 0x9D, 0x10, 0x02, 0x00, 0x00}));
    }
    {  // 693 with the routine in the data space
        Emitter e;
        // The routine is the first argument and therefore pushed last, after 136, the QE's offset
        // in the data space, and the data space itself. The pushes take 5 + 1 + 6 = 12 bytes, so
        // the call field is at 45.
        CallExternalProtected(e, Arg::M(Mem::At(Reg::ebp, ds::kExtFunc)));
        Assembled a = e.Assemble(e.Here());
        EXPECT_EQ(Hex(a.code), Hex({0x68, 0x88, 0x00, 0x00, 0x00, 0x55, 0xFF, 0xB5, 0x28, 0x02,
                                    0x00, 0x00, 0xE8, 0,    0,    0,    0,    0x83, 0xC4, 0x0C}));
        EXPECT_EQ(a.callbacks[0].slot, 693u);
        EXPECT_EQ(a.callbacks[0].offset, 45u);
    }
}

TEST(CodegenIdioms, SubVICallAndReturnMatchTheListing) {
    Emitter e;
    Label after = e.NewLabel(), abortExit = e.NewLabel(), entry = e.NewLabel();
    SubVICall c;
    c.nodeOffset = ds::kNode;
    c.linkOffset = ds::kLink;
    c.afterCall = after;
    c.abortExit = abortExit;
    // The caller's QE gets the node record and the address of `after` before slot 419 is asked,
    // because the callee may finish in another run and return through those words. A result of 0
    // parks the caller. Otherwise EDI becomes the new EBP, EAX the callee's QE at +80, and the
    // jump goes through the callee's entry word at +288, so no return address is left on the
    // stack.
    CallNonReentrantSubVI(e, c);  // binds `after`
    e.Bind(abortExit);
    e.Bind(entry);
    // One unsigned compare of slot 422's result with 1 sorts out three cases. Below means 0: the
    // callee runs again from `entry` with its own QE in EAX. Equal means there is nothing more to
    // do, and the chunk returns 0. Above is the address of a caller's QE: EBP is taken from its +8
    // and control goes to its +12, which is the `after` address with that QE in EAX. That is why
    // the code at `after` can test [eax+38] straight away.
    SubVIEpilogue(e, entry, ChunkReturn::ret);
    Assembled a = e.Assemble(e.Here());
    // The sequence up to the park return is 61 bytes long, and the caller's resume point follows
    // directly behind it. The jump back to `entry` at the very end is -36 (0xDC), the full length
    // of the epilogue.
    const uint32_t afterAt = 32 + 61;
    Bytes want = {0x8D, 0xB5, 0x88, 0x00,
                  0x00, 0x00,  // lea esi,[ebp+136]
                  0x8D, 0x8D, 0x30, 0x02,
                  0x00, 0x00,        // lea ecx,[ebp+NODE]
                  0x89, 0x4E, 0x04,  // mov [esi+4],ecx
                  0xC7, 0x46, 0x0C, static_cast<uint8_t>(afterAt),
                  0x00, 0x00, 0x00,  // mov [esi+12],abs(after)
                  0x8B, 0x8D, 0x20, 0x02,
                  0x00, 0x00,  // mov ecx,[ebp+LINK]
                  0x8B, 0x39,  // mov edi,[ecx]
                  0x8D, 0x47, 0x40, 0x50,
                  0x56,  // lea eax,[edi+64] ; push eax ; push esi
                  0xE8, 0,    0,    0,
                  0,    0x83, 0xC4, 0x08,  // call cb(419) ; add esp,8
                  0x85, 0xC0, 0x74, 0x0B,  // test eax,eax ; jz park
                  0x8D, 0x47, 0x50, 0x89,
                  0xFD, 0xFF, 0xA7, 0x20,
                  0x01, 0x00, 0x00,        // enter the callee
                  0x31, 0xC0, 0xC3,        // park
                  0x80, 0x78, 0x26, 0x00,  // after: cmp byte [eax+38],0
                  0x0F, 0x85, 0x00, 0x00,
                  0x00, 0x00,  // jne abortExit (next)
                  0x8D, 0x45, 0x40, 0x50,
                  0xE8, 0,    0,    0,
                  0,    0x83, 0xC4, 0x04,  // call cb(422)
                  0x83, 0xF8, 0x01, 0x72,
                  0x0B, 0x74, 0x06,  // cmp eax,1 ; jb next ; je leave
                  0x8B, 0x68, 0x08, 0xFF,
                  0x60, 0x0C,        // caller QE: ebp = [eax+8] ; jmp [eax+12]
                  0x31, 0xC0, 0xC3,  // leave
                  0x8D, 0x45, 0x50, 0xE9,
                  0xDC, 0xFF, 0xFF, 0xFF};  // next: lea eax,[ebp+80] ; jmp entry
    EXPECT_EQ(Hex(a.code), Hex(want));
    EXPECT_EQ(a.labels[after.id], afterAt);
    ASSERT_EQ(a.callbacks.size(), 2u);
    EXPECT_EQ(a.callbacks[0].slot, 419u);
    EXPECT_EQ(a.callbacks[1].slot, 422u);

    Emitter r;
    {
        // Slot 425 is refused elsewhere, so the guard has to enclose the call. It emits no bytes
        // of its own, as the expected sequence shows.
        Emitter::AbortPath abort(r);
        StartRunOnReset(r, Arg::R(Reg::esi));
    }
    EXPECT_EQ(Hex(CodeOf(r)), Hex({0x8D, 0x55, 0x40, 0x52, 0x56, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, 0x08}));
}

TEST(CodegenIdioms, ClobberAndAlignedCallForms) {
    Emitter e;
    // Seven five-byte moves and a final std. Collecting the opcodes in a set checks that every
    // general register but esp is overwritten without fixing their order. ESP has to survive
    // because the chunk still needs its return address.
    Clobber(e, 0, true);
    Bytes code = CodeOf(e);
    ASSERT_EQ(code.size(), 7u * 5 + 1);
    std::set<uint8_t> opcodes;
    for (size_t i = 0; i < 7; ++i) opcodes.insert(code[5 * i]);
    EXPECT_EQ(opcodes, (std::set<uint8_t>{0xB8, 0xB9, 0xBA, 0xBB, 0xBD, 0xBE, 0xBF}));  // all but esp
    EXPECT_EQ(code.back(), 0xFD);
    std::set<uint32_t> values;
    // Different values per register let a run test see which register holds what; equal ones would
    // hide an exchange.
    for (Reg r : {Reg::eax, Reg::ecx, Reg::edx, Reg::ebx, Reg::ebp, Reg::esi, Reg::edi})
        values.insert(ClobberValue(7, r));
    EXPECT_EQ(values.size(), 7u);

    struct Case {
        uint8_t mod;
        Bytes sub;
    };
    // After the stack is rounded down to 16, the call pushes four bytes, so the callee is entered
    // with esp % 16 = 12 and that case needs no adjustment. The others subtract 12 - mod first:
    // for 4 that is 8, and 8 + 4 = 12 bytes below the boundary leaves a remainder of 4. The old
    // esp waits in ebx, which a cdecl callee preserves, and is put back afterwards.
    for (const Case& c :
         {Case{12, {}}, Case{0, {0x83, 0xEC, 0x0C}}, Case{4, {0x83, 0xEC, 0x08}}, Case{8, {0x83, 0xEC, 0x04}}}) {
        Emitter a;
        CallWithEntryEsp(a, Arg::R(Reg::edx), c.mod);
        Bytes want = {0x89, 0xE3, 0x83, 0xE4, 0xF0};
        want.insert(want.end(), c.sub.begin(), c.sub.end());
        want.insert(want.end(), {0xFF, 0xD2, 0x89, 0xDC});
        EXPECT_EQ(Hex(CodeOf(a)), Hex(want)) << int(c.mod);
    }
}

// ---- the block ----

// init entry at 32, codeStart at 46: a call of 544 (E8), 461's address into
// EBX (BB), and a return of the relocated codeStart.
struct SmallBlock {
    Emitter e;
    Label init, top;
    // The code is emitted once, and BuildBlock can be called on it any number of times with
    // different options. That lets the tests compare a changed block with the good one byte for
    // byte.
    SmallBlock() {
        init = e.NewLabel();
        top = e.NewLabel();
        e.Bind(init);
        InitEntry(e, top);                       // abs field 41
        e.Bind(top);                             // 46
        e.CallSlot(544);                         // field 47
        e.MovSlot(Reg::ebx, 461);                // field 52
        ReturnResume(e, top, ChunkReturn::ret);  // abs field 57
    }
};

// The base record's page counts, field counts and offsets are 16 bits wide, while the rest of the
// table is read in 32-bit words.
uint16_t U16(const Block& b, uint32_t at) { return Get16(b.bytes.data(), at); }

TEST(CodegenBlock, LaysOutHeaderCodeTrailerAndTable) {
    // The code ends at 62 and is padded to 64 for the canary. The trailer takes 68 to 88, and two
    // callback records of 8 bytes reach 104. The base record is 8 bytes and its 8-byte area, up to
    // 120, and a terminator of 8 zero bytes closes the block at 128. Every later part starts on a
    // multiple of 4.
    SmallBlock s;
    Block b = BuildBlock(s.e, s.init);
    ASSERT_EQ(b.size, 128u);
    ASSERT_EQ(b.bytes.size(), 128u);
    EXPECT_EQ(b.initEntry, 32u);
    EXPECT_EQ(b.LabelOffset(s.top), 46u);
    EXPECT_EQ(b.canary, 64u);
    EXPECT_EQ(b.trailer, 68u);
    EXPECT_EQ(b.table, 88u);
    EXPECT_EQ(b.baseRecord, 104u);
    EXPECT_EQ(b.pages, 1u);
    const std::pair<uint32_t, uint32_t> words[] = {
        // header
        {0, 32}, {4, Tag("i386")}, {8, 88}, {12, 0}, {16, 0}, {20, Tag("code")}, {24, 0}, {28, 68},
        // canary and trailer
        {64, kCanaryValue}, {68, Tag("CODE")}, {72, 0}, {76, 0}, {80, 0}, {84, 68},
        // callback records, base record, terminator
        {88, 47}, {92, 544}, {96, 52}, {100, 461}, {104, 1}, {108, kBaseRecordKind}, {120, 0}, {124, 0},
        // the fields: block offsets, and callback fields left 0
        {41, 46}, {57, 46}, {47, 0}, {52, 0},
    };
    // The offsets 41, 57, 47 and 52 are not aligned, since they are fields inside instructions;
    // the helpers read them bytewise by offset. The trailer repeats its own offset in its last
    // word, at 84.
    for (auto [at, v] : words) EXPECT_EQ(b.Word(at), v) << "at " << at;
    EXPECT_EQ(Get32(b.bytes.data(), 0), 32u);
    EXPECT_EQ(memcmp("i386", &b.bytes[4], 4), 0);  // the reading order the loader checks
    // P = 1, page 0 holds two offsets; the 16-bit area is 8 bytes.
    EXPECT_EQ(U16(b, 112), 1);
    EXPECT_EQ(U16(b, 114), 2);
    EXPECT_EQ(U16(b, 116), 41);
    EXPECT_EQ(U16(b, 118), 57);
    Bytes code = CodeOf(s.e);
    // The code goes into the block as assembled: address fields already hold block offsets, so
    // building adds nothing to them.
    EXPECT_EQ(Hex(Bytes(b.bytes.begin() + 32, b.bytes.begin() + 62)), Hex(code));
    EXPECT_EQ(b.bytes[62], 0);
    EXPECT_EQ(b.bytes[63], 0);
    // These are the opcode bytes just before the two callback fields at 47 and 52. They decide
    // whether a field receives a displacement or an address.
    EXPECT_EQ(b.bytes[46], 0xE8);
    EXPECT_EQ(b.bytes[51], 0xBB);
}

TEST(CodegenBlock, VariantsThatAreNoErrors) {
    SmallBlock s;
    const Block good = BuildBlock(s.e, s.init);
    {
        BlockOptions o;
        // The order of the records is free, so the base record may stand at 88 with the callback
        // records behind it from 104; the size stays the same. `baseOld` sets the record's first
        // word, which is 1 by default.
        o.baseRecordFirst = true;
        o.baseOld = 0x40001000;
        Block b = BuildBlock(s.e, s.init, o);
        EXPECT_EQ(b.size, 128u);
        EXPECT_EQ(b.baseRecord, 88u);
        EXPECT_EQ(b.Word(88), 0x40001000u);
        EXPECT_EQ(b.Word(92), kBaseRecordKind);
        EXPECT_EQ(U16(b, 96), 1);
        EXPECT_EQ(U16(b, 98), 2);
        EXPECT_EQ(b.Word(104), 47u);
        EXPECT_EQ(b.Word(112), 52u);
        EXPECT_EQ(b.Word(120), 0u);
    }
    {  // a page count of 0 takes 16 bytes
        BlockOptions o;
        o.emptyBaseRecord = true;
        Block b = BuildBlock(s.e, s.init, o);
        // The area still occupies 8 bytes although its page count is 0, so the terminator does not
        // move and the block is as long as with a full record.
        EXPECT_EQ(b.pages, 0u);
        EXPECT_EQ(b.baseRecord, 104u);
        EXPECT_EQ(b.size, 104u + 16 + 8);
        EXPECT_EQ(U16(b, 112), 0);
        EXPECT_EQ(b.Word(120), 0u);
    }
    {
        BlockOptions o;
        o.firstCallAsMovEbx = true;
        Block b = BuildBlock(s.e, s.init, o);
        EXPECT_EQ(b.bytes[46], 0xBB);
        EXPECT_TRUE(b.callbacks[0].absolute);
        // Putting back the one opcode byte makes the block equal to the good one. So the option
        // touches neither fields nor records, although the first callback now has to be patched
        // with an address instead of a displacement.
        b.bytes[46] = 0xE8;
        EXPECT_EQ(b.bytes, good.bytes);
    }
    {  // no field needs a base record: none unless asked
        Emitter e;
        e.CallSlot(544);
        e.Ret();
        // A default label as init entry leaves the header's first word 0. With one callback and no
        // address field the table is a single record and the terminator, 16 bytes.
        Block none = BuildBlock(e, Label{});
        EXPECT_EQ(none.Word(0), 0u);
        EXPECT_EQ(none.baseRecord, 0u);
        EXPECT_EQ(none.size, none.table + 8 + 8);
        BlockOptions o;
        // The forced record describes one page holding no fields, which is different from a page
        // count of 0. Its area is two 16-bit words, padded from 4 to 8 bytes.
        o.alwaysBaseRecord = true;
        Block b = BuildBlock(e, Label{}, o);
        EXPECT_EQ(b.baseRecord, b.table + 8);
        EXPECT_EQ(U16(b, b.baseRecord + 8), 1);
        EXPECT_EQ(U16(b, b.baseRecord + 10), 0);
        EXPECT_EQ(b.size, b.baseRecord + 16 + 8);
    }
}

TEST(CodegenBlock, BaseRecordListsFieldsPageByPage) {
    Emitter e;
    Label a = e.NewLabel(), c = e.NewLabel();
    e.Bind(a);
    e.MovAbs(Reg::eax, c);  // field 33
    // The padding stops 3 bytes short of the page end, so the next mov has its opcode at 65533 and
    // its field at 65534, lying across the boundary. A field is listed under the page of its first
    // byte, here page 0. The following field starts at 65539 and is listed in page 1 as 65539 -
    // 65536 = 3.
    e.PadTo(kPageSize - 3);
    e.MovAbs(Reg::ecx, a);  // field 65534: starts in page 0
    e.MovAbs(Reg::edx, c);  // field 65539: page 1, offset 3
    e.Bind(c);
    e.CallSlot(7);
    e.Ret();
    Block b = BuildBlock(e, Label{});
    EXPECT_GT(b.size, kPageSize);
    EXPECT_EQ(b.pages, 2u);
    // The area reads: two pages, then for each page the number of its fields and their offsets in
    // that page. That is 6 words or 12 bytes. Offsets relative to the page are what lets them fit
    // in 16 bits.
    uint32_t area = b.baseRecord + 8;
    const uint16_t want[] = {2, 2, 33, 65534, 1, 3};
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(U16(b, area + 2 * i), want[i]) << i;
    EXPECT_EQ(b.size, area + 16 + 8);  // 12 bytes padded to 16, then the terminator
    // Both fields still contain full 32-bit block offsets, including the one that crosses the page
    // boundary.
    EXPECT_EQ(b.Word(65534), b.LabelOffset(a));
    EXPECT_EQ(b.Word(65539), b.LabelOffset(c));
    EXPECT_EQ(b.Word(b.table), 65544u);
    EXPECT_EQ(b.Word(b.table + 4), 7u);
}

TEST(CodegenBlock, EachMalformedForm) {
    // Each row changes one thing in a block that is otherwise valid, so that a loader refusing it
    // can only have met that one thing. The good block serves as the reference for all bytes
    // outside the change.
    SmallBlock s;
    const Block good = BuildBlock(s.e, s.init);
    struct Case {
        Malform m;
        uint32_t size;
        uint32_t sameUpTo;                      // bytes equal to the good block before this offset,
        std::pair<uint32_t, uint32_t> changed;  // except this byte range
        std::vector<std::pair<uint32_t, uint32_t>> words;
        std::vector<uint16_t> area;  // the base record's 16-bit area at 112
        uint32_t faultValue;
    };
    // Rows of size 136 have 8 bytes added. For the kinds and field offsets this is an extra record
    // at 104, which moves the base record to 112. A four-byte field must start at 132 or below in
    // such a block: 135 and 133 start inside but end outside, and 136 starts outside. The
    // base-record rows grow the area instead: a second page starts at 65536, far past the end, and
    // 133 again leaves too little room.
    const std::vector<Case> cases = {
        {Malform::wrongCodeTag, 128, 128, {20, 24}, {{20, Tag("edoc")}}, {}, 0},
        {Malform::wrongTrailerTag, 128, 128, {68, 72}, {{68, Tag("EDOC")}}, {}, 0},
        {Malform::wrongBackOffset, 128, 128, {84, 88}, {{84, 72}}, {}, 72},
        {Malform::wrongPlatform, 128, 128, {4, 8}, {{4, Tag("i486")}}, {}, 0},
        {Malform::relocationOffsetZero, 128, 128, {8, 12}, {{8, 0}}, {}, 0},
        {Malform::tablePastBlock, 128, 128, {8, 12}, {{8, 128}}, {}, 128},
        {Malform::trailerPastEnd, 128, 128, {28, 32}, {{28, 112}}, {}, 112},
        {Malform::truncated20, 20, 20, {0, 0}, {}, {}, 20},
        {Malform::noTerminator, 120, 120, {0, 0}, {}, {}, 120},
        {Malform::kind705, 136, 104, {0, 0}, {{104, 64}, {108, 705}, {112, 1}, {128, 0}}, {}, 705},
        {Malform::kindMinus2, 136, 104, {0, 0}, {{104, 64}, {108, 0xFFFFFFFE}, {128, 0}}, {}, 0xFFFFFFFE},
        {Malform::fieldAtSize, 136, 104, {0, 0}, {{104, 136}, {108, kFaultSlot}}, {}, 136},
        {Malform::fieldAtSizeMinus1, 136, 104, {0, 0}, {{104, 135}, {108, kFaultSlot}}, {}, 135},
        {Malform::fieldAtSizeMinus3, 136, 104, {0, 0}, {{104, 133}, {108, kFaultSlot}}, {}, 133},
        {Malform::basePageCountTooLarge, 136, 112, {0, 0}, {{128, 0}, {132, 0}}, {2, 2, 41, 57, 1, 0}, 65536},
        {Malform::baseOffsetPastEnd, 136, 112, {0, 0}, {{128, 0}, {132, 0}}, {1, 3, 41, 57, 133}, 133},
    };
    // A new malformed form makes this fail until it has a row of its own.
    ASSERT_EQ(cases.size(), AllMalforms().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(MalformName(c.m));
        BlockOptions o;
        o.malform = c.m;
        Block b = BuildBlock(s.e, s.init, o);
        ASSERT_EQ(b.size, c.size);
        ASSERT_EQ(b.bytes.size(), c.size);
        // The second bound is needed because some malformed blocks are longer than the good one.
        // Bytes inside the `changed` range are skipped here and checked by the words instead.
        for (uint32_t i = 0; i < c.sameUpTo && i < good.size; ++i)
            if (i < c.changed.first || i >= c.changed.second) {
                ASSERT_EQ(b.bytes[i], good.bytes[i]) << "byte " << i;
            }
        for (auto [at, v] : c.words) EXPECT_EQ(b.Word(at), v) << "at " << at;
        for (size_t i = 0; i < c.area.size(); ++i) EXPECT_EQ(U16(b, 112 + 2 * i), c.area[i]) << i;
        // A row with 0 makes no statement about the reported value, so it is not compared.
        if (c.faultValue != 0) {
            EXPECT_EQ(b.faultValue, c.faultValue);
        }
    }
    // Every form has its name.
    std::set<std::string> names;
    for (Malform m : AllMalforms()) names.insert(MalformName(m));
    EXPECT_EQ(names.size(), AllMalforms().size());
}

// ---- generated chunks, run ----

extern "C" {
// Runs a chunk as the kernel would, with the QE in EAX, and returns the chunk's EAX. It works for
// chunks ending in ret or ret 16 alike. C linkage is needed so that the names match the labels in
// the assembly below.
uint32_t CodegenTestRunChunk(const void* code, void* qe, void* ds);
void CodegenTestFakePower();
void CodegenTestEspProbe();
extern uint32_t codegenAfter[9];  // eax ecx edx ebx eflags ebp esi edi, esp after the return
// Stack pointer before the chunk's four arguments are pushed. After ret 16 the recorded esp equals
// it; after a plain ret the arguments are still there and esp is 16 lower.
extern uint32_t codegenSavedEsp;
extern uint32_t codegenProbeEsp;
}

// After four pushes the C arguments lie at esp+20, 24 and 28. The chunk gets (QE, 1, 0, data
// space) on the stack, EBP = data space and a clear direction flag. Its registers are stored to
// fixed memory, because it may have destroyed all of them, and esp is recorded first, since the
// pushfl needs the stack. The caller's esp comes back from codegenSavedEsp for the same reason,
// and cld restores the state C code expects. These globals allow one run at a time, not a nested
// one.
asm(R"(
        .bss
        .p2align 2
        .globl  codegenAfter, codegenSavedEsp, codegenProbeEsp
codegenAfter:   .space 36
codegenSavedEsp: .long 0
codegenProbeEsp: .long 0
        .text
        .p2align 4
        .globl  CodegenTestRunChunk
        .type   CodegenTestRunChunk, @function
CodegenTestRunChunk:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, codegenSavedEsp
        movl    20(%esp), %ecx
        movl    24(%esp), %eax
        movl    28(%esp), %edx
        pushl   %edx
        pushl   $0
        pushl   $1
        pushl   %eax
        movl    %edx, %ebp
        cld
        call    *%ecx
        movl    %esp, codegenAfter+32
        movl    %eax, codegenAfter
        movl    %ecx, codegenAfter+4
        movl    %edx, codegenAfter+8
        movl    %ebx, codegenAfter+12
        pushfl
        popl    codegenAfter+16
        movl    %ebp, codegenAfter+20
        movl    %esi, codegenAfter+24
        movl    %edi, codegenAfter+28
        movl    codegenSavedEsp, %esp
        cld
        movl    codegenAfter, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   CodegenTestRunChunk, . - CodegenTestRunChunk

        .globl  CodegenTestFakePower
        .type   CodegenTestFakePower, @function
CodegenTestFakePower:
        fmulp   %st, %st(1)
        ret
        .size   CodegenTestFakePower, . - CodegenTestFakePower

        .globl  CodegenTestEspProbe
        .type   CodegenTestEspProbe, @function
CodegenTestEspProbe:
        movl    %esp, codegenProbeEsp
        ret
        .size   CodegenTestEspProbe, . - CodegenTestEspProbe
)");

uint32_t AddTwo(uint32_t a, uint32_t b) { return a + b; }
// Returns the right word only if the pointer passed was relocated, which makes it a check on
// address arguments.
uint32_t ReadWord(const uint32_t* p) { return *p; }
uint32_t Return42() { return 42; }

// Loses nothing here, as generated code, data and routines all live in a 32-bit address space.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Copies the block to `at` and patches it from the writer's own lists, as
// a binder following the format would: block addresses get the base, each
// callback field the routine's address or displacement as the field's
// `absolute` says, and the trailer the table.
void Place(uint8_t* at, const Block& b, const uint32_t* table) {
    memcpy(at, b.bytes.data(), b.size);
    // The new value is computed from the list and not added to what the field holds, so the same
    // Block can be placed several times at different addresses.
    for (const AbsSite& s : b.absFields) Put32(at, s.offset, s.target + Addr(at));
    // A displacement counts from the end of its four-byte field. With the block at 0x10000 and a
    // field at 47, the next instruction is at 0x10033, and a routine at 0x20000 gives 0xFFCD. With
    // the table's address form, the position of the block plays no part.
    for (const CallbackSite& s : b.callbacks)
        Put32(at, s.offset, s.absolute ? table[s.slot] : table[s.slot] - (Addr(at) + s.offset + 4));
    // Calls of the form SlotCall::table read this word at run time; without it they would load
    // their routine from address 0 plus the slot's offset.
    Put32(at, b.trailer + codeend::kTable, Addr(table));
}

TEST(CodegenRun, PlacedChunksDoWhatTheirSequencesSay) {
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel(), resume = e.NewLabel(), cst = e.NewLabel();
    const uint32_t seed = 0x5EED0000;
    e.Bind(init);
    InitEntry(e, top);
    e.Bind(top);
    // Stands first in the chunk so that it records registers, arguments and x87 state as they are
    // on entry, before the poll changes EAX and ECX.
    RecordEntry(e, ds::kFree);
    PollTimeSlice(e, resume, ChunkReturn::ret16);
    // The calls reach different routines by each of the forms, and every result goes to a word of
    // its own: 3 + 4 = 7 by displacement, the constant by address, 42 through the table, and 5 + 7
    // = 12 by a fixed address. That last one takes the first result from memory as its argument,
    // so it also shows that the first store worked.
    CallSlotCdecl(e, 100, {Arg::Imm(3), Arg::Imm(4)});
    e.Store(Mem::At(Reg::ebp, ds::U(0)), Reg::eax);
    CallSlotCdecl(e, 101, {Arg::Abs(cst)}, SlotCall::abs32, Reg::edx);
    e.Store(Mem::At(Reg::ebp, ds::U(1)), Reg::eax);
    CallSlotCdecl(e, 102, {}, SlotCall::table);
    e.Store(Mem::At(Reg::ebp, ds::U(2)), Reg::eax);
    CallAddressCdecl(e, Addr(reinterpret_cast<void*>(&AddTwo)), {Arg::Imm(5), Arg::M(Mem::At(Reg::ebp, ds::U(0)))});
    e.Store(Mem::At(Reg::ebp, ds::U(3)), Reg::eax);
    CallPower(e, Mem::Abs(cst, 8), Mem::Abs(cst, 16), Mem::At(Reg::ebp, ds::U(4)), FpSize::f64);
    CallWithEntryEsp(e, Arg::Imm(Addr(reinterpret_cast<void*>(&CodegenTestEspProbe))), 4);
    // From here on EBP is garbage, so nothing may touch the data space any more. Only the zeroing
    // of EAX and the return follow, and both do without it.
    Clobber(e, seed, true);
    ReturnZero(e, ChunkReturn::ret16);
    e.Bind(resume);
    ReturnZero(e, ChunkReturn::ret);
    // The data must come behind the last return, where execution cannot run into it.
    e.Align(8);
    e.Bind(cst);
    e.Dword(0x5A5A0001);
    e.Dword(0);
    // Each double is emitted as two words with the low half first, its order in memory. The base
    // 2.5 comes to lie at +8 and the exponent 4.0 at +16 from `cst`.
    for (double d : {2.5, 4.0}) {
        uint32_t w[2];
        memcpy(w, &d, 8);
        e.Dword(w[0]);
        e.Dword(w[1]);
    }
    Block b = BuildBlock(e, init);

    // Being static, the table starts as zeros, so a chunk calling a slot that is not filled in
    // below would jump to address 0 and not to a random place.
    static uint32_t table[kSlotCount + 1];
    table[7] = Addr(reinterpret_cast<void*>(&CodegenTestFakePower));
    table[100] = Addr(reinterpret_cast<void*>(&AddTwo));
    table[101] = Addr(reinterpret_cast<void*>(&ReadWord));
    table[102] = Addr(reinterpret_cast<void*>(&Return42));
    table[kSlotCount] = Addr(table);

    uint8_t* code = static_cast<uint8_t*>(LowRegionAlloc(2 * kLowPageSize, kLowCode));
    ASSERT_NE(code, nullptr);
    std::vector<uint8_t> dsBlock(ds::kFixtureSize), cprocsBlock(cprocs::kSize), ctxBlock(ctx::kSize);
    uint8_t* dsp = dsBlock.data();
    uint8_t* qep = dsp + ds::kTopQE;
    // The same block at two addresses, so that relocation is what makes it run.
    for (uint8_t* at : {code, code + kLowPageSize + 12}) {
        SCOPED_TRACE(Addr(at));
        Place(at, b, table);
        // Rebuilt for each placement, which clears the result words of the round before; otherwise
        // the check that nothing ran after the poll would see old results.
        BuildDataSpace(dsp, ds::kFixtureSize, {Addr(cprocsBlock.data()), 0, 0, 0, Addr(at), 0, 0});
        memset(cprocsBlock.data(), 0, cprocs::kSize);
        // The init entry is called as a plain C function with one argument. It has to run before
        // the check below, since it is what fills the code-start word of the freshly cleared
        // procedure table.
        reinterpret_cast<void (*)(void*)>(at + b.initEntry)(dsp);
        EXPECT_EQ(Get32(cprocsBlock.data(), cprocs::kCodeStart), Addr(at) + b.LabelOffset(top));
        BuildExecContext(ctxBlock.data(), 0);
        // BuildDataSpace has just rewritten the QE, so its context pointer is set afterwards. The
        // poll follows this pointer without testing it.
        Put32(qep, qe::kContext, Addr(ctxBlock.data()));

        // Time slice 0: the chunk ends at once with its resume address.
        uint32_t r = CodegenTestRunChunk(at + b.LabelOffset(top), qep, dsp);
        EXPECT_EQ(r, Addr(at) + b.LabelOffset(resume));
        EXPECT_EQ(codegenAfter[8], codegenSavedEsp);  // ret 16
        EXPECT_EQ(Get32(dsp, ds::U(0)), 0u);
        EntryRecord rec;
        memcpy(&rec, dsp + ds::kFree, sizeof rec);
        EXPECT_EQ(rec.eax, Addr(qep));
        EXPECT_EQ(rec.ebp, Addr(dsp));
        EXPECT_EQ(rec.args[0], Addr(qep));
        EXPECT_EQ(rec.args[1], 1u);
        EXPECT_EQ(rec.args[2], 0u);
        EXPECT_EQ(rec.args[3], Addr(dsp));
        EXPECT_EQ(rec.eflags & 0x400, 0u);
        // Four arguments and the return address make 20 bytes between the saved esp and the
        // chunk's entry.
        EXPECT_EQ(rec.esp, codegenSavedEsp - 20);
        // The mask keeps the exception masks, precision, rounding and infinity bits of the control
        // word and ignores the reserved ones. The expected 0x037F is the state after fninit.
        EXPECT_EQ(rec.fpuEnv[0] & 0x1F3F, 0x037Fu & 0x1F3F);
        EXPECT_EQ(rec.fpuEnv[2] & 0xFFFF, 0xFFFFu);  // empty x87 stack

        // A slice left: every call, then the clobber and `ret 16`.
        Put32(ctxBlock.data(), ctx::kTimeSlice, 1);
        r = CodegenTestRunChunk(at + b.LabelOffset(top), qep, dsp);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(Get32(dsp, ds::U(0)), 7u);
        EXPECT_EQ(Get32(dsp, ds::U(1)), 0x5A5A0001u);
        EXPECT_EQ(Get32(dsp, ds::U(2)), 42u);
        EXPECT_EQ(Get32(dsp, ds::U(3)), 12u);
        double power;
        memcpy(&power, dsp + ds::U(4), 8);
        // The fake multiplies its operands instead of raising to a power: 2.5 * 4.0 = 10. It shows
        // that both operands arrive and that the result is popped to the right place.
        EXPECT_EQ(power, 10.0);
        EXPECT_EQ(codegenProbeEsp % 16, 4u);
        EXPECT_EQ(codegenAfter[1], ClobberValue(seed, Reg::ecx));
        EXPECT_EQ(codegenAfter[2], ClobberValue(seed, Reg::edx));
        EXPECT_EQ(codegenAfter[3], ClobberValue(seed, Reg::ebx));
        EXPECT_EQ(codegenAfter[5], ClobberValue(seed, Reg::ebp));
        EXPECT_EQ(codegenAfter[6], ClobberValue(seed, Reg::esi));
        EXPECT_EQ(codegenAfter[7], ClobberValue(seed, Reg::edi));
        EXPECT_NE(codegenAfter[4] & 0x400, 0u);  // DF left set
        EXPECT_EQ(codegenAfter[8], codegenSavedEsp);

        // At the resume address: 0 by a plain `ret`.
        r = CodegenTestRunChunk(at + b.LabelOffset(resume), qep, dsp);
        EXPECT_EQ(r, 0u);
        // A plain ret takes only the return address, so the four arguments remain below the saved
        // esp.
        EXPECT_EQ(codegenAfter[8], codegenSavedEsp - 16);
    }
    LowRegionFree(code);
}

// A recording `step`, `writeDCO` and slot 421 for the sequences around the
// step procedure.
struct StepCall {
    uint32_t ds, qe;
    // Copied at the moment of the call, because the answer function and the chunk both change the
    // byte in the QE later.
    uint8_t step;
};
std::vector<StepCall> stepCalls;
std::function<uint32_t(uint8_t* qe)> stepAnswer;  // the fake's result; it may change the step byte
uint32_t FakeStep(uint8_t* ds, uint8_t* qe) {
    // Recorded before stepAnswer runs, as that may set a new step byte.
    stepCalls.push_back({Addr(ds), Addr(qe), qe[qe::kStep]});
    return stepAnswer(qe);
}
std::vector<std::array<uint32_t, 3>> writeCalls;
uint32_t FakeWriteDCO(uint8_t* ds, uint32_t dcoIndex, uint32_t value) {
    writeCalls.push_back({Addr(ds), dcoIndex, value});
    // A value found nowhere else in the test, so finding it in the data space shows that the chunk
    // stored this routine's result.
    return 55;
}
std::vector<std::array<uint32_t, 4>> arrivals;
int32_t FakeInputArrived(uint32_t target, int32_t system, int32_t schedule, uint32_t current) {
    arrivals.push_back({target, static_cast<uint32_t>(system), static_cast<uint32_t>(schedule), current});
    return 1;
}

TEST(CodegenRun, StepSequencesCallStepAndFollowItsResults) {
    Emitter e;
    Label init = e.NewLabel();
    Label finish = e.NewLabel(), finishQE = e.NewLabel(), loop = e.NewLabel(), abortTop = e.NewLabel();
    Label clump = e.NewLabel(), clumpAbort = e.NewLabel(), nodeError = e.NewLabel(), errCont = e.NewLabel();
    Label pauseAt = e.NewLabel(), resumed = e.NewLabel(), armedResume = e.NewLabel();
    Label callee = e.NewLabel(), calleeAbort = e.NewLabel(), write = e.NewLabel();
    e.Bind(init);
    // The init entry is not called in this test; the procedure table is filled by hand below, so a
    // bare return is enough for BuildBlock.
    e.Ret();
    e.Bind(finish);
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(finishQE);
    FinishByStep(e, ChunkReturn::ret16, true, StepTable::qe);
    e.Bind(loop);  // a top-level loop: U0 counts its turns
    PollBackEdge(e, QERef::TopLevel(), loop, abortTop, ChunkReturn::ret);
    e.IncMem(Mem::At(Reg::ebp, ds::U(0)));
    e.Jmp(loop);
    e.Bind(abortTop);
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(clump);  // clump 0's loop
    PollBackEdge(e, QERef::Clump(0), clump, clumpAbort, ChunkReturn::ret);
    e.Jmp(clump);
    e.Bind(clumpAbort);
    ClumpAbortExit(e, QERef::Clump(0), {QERef::Clump(1), QERef::TopLevel()}, ChunkReturn::ret);
    e.Bind(nodeError);
    // ReportNodeError expects the error code in EAX, where a failing call would have left it.
    e.MovImm(Reg::eax, 1097);
    NodeErrorSite n;
    n.pauseRecord = static_cast<int32_t>(ds::kPause);
    n.node = 7;
    n.errCont = errCont;
    ReportNodeError(e, n);
    e.Bind(errCont);
    ClearPauseRecord(e, QERef::TopLevel());
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(pauseAt);
    PauseSite p;
    p.pauseRecord = static_cast<int32_t>(ds::kPause);
    p.step = 22;
    p.resume = resumed;
    p.altResume = armedResume;
    p.node = 2;
    p.flagNode = 2;
    p.clumpRecord = ds::kNode;
    PauseAtNode(e, p);
    e.Bind(resumed);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 1);
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(armedResume);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 2);
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(callee);  // at [DS+288]: prologue, a body counting in U2, epilogue
    CalleePrologue(e, calleeAbort, ChunkReturn::ret);
    e.IncMem(Mem::At(Reg::ebp, ds::U(2)));
    CalleeEpilogue(e, calleeAbort, ChunkReturn::ret);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(3)), 1);
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(calleeAbort);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(3)), 2);
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(write);
    WriteDCO(e, 3, static_cast<int32_t>(ds::U(4)));
    e.Store(Mem::At(Reg::ebp, ds::U(5)), Reg::eax);
    ReturnZero(e, ChunkReturn::ret);
    Block b = BuildBlock(e, init);

    static uint32_t table[kSlotCount + 1];
    table[421] = Addr(reinterpret_cast<void*>(&FakeInputArrived));
    table[kSlotCount] = Addr(table);
    uint8_t* code = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowCode));
    ASSERT_NE(code, nullptr);
    Place(code, b, table);
    std::vector<uint8_t> dsBlock(ds::kFixtureSize), cprocsBlock(cprocs::kSize), ctxBlock(ctx::kSize);
    uint8_t* d = dsBlock.data();
    // Two clumps are built because clump 0 signals clump 1 as one of its successors.
    BuildDataSpace(d, ds::kFixtureSize, {Addr(cprocsBlock.data()), 0, 0, 0, Addr(code), 0, 2});
    Put32(cprocsBlock.data(), cprocs::kStep, Addr(reinterpret_cast<void*>(&FakeStep)));
    Put32(cprocsBlock.data(), cprocs::kWriteDCO, Addr(reinterpret_cast<void*>(&FakeWriteDCO)));
    // The slice stays 0 for the whole test. That is what ends the two loops: with slice left and
    // nothing armed, they would turn forever inside the chunk.
    BuildExecContext(ctxBlock.data(), 0);
    uint8_t* top = d + ds::kTopQE;
    uint8_t* calleeQE = d + ds::kCalleeQE;
    uint8_t* clump0 = d + ds::kClumpArray;
    // Each QE that is polled needs a context, since the poll reads the slice through it. The
    // pointers are set after BuildDataSpace, which would overwrite them.
    for (uint8_t* q : {top, calleeQE, clump0}) Put32(q, qe::kContext, Addr(ctxBlock.data()));
    auto at = [&](Label l) { return code + b.LabelOffset(l); };
    auto run = [&](const uint8_t* entry, uint8_t* q) {
        // Only the step calls are cleared for every run, so each count below is that of one run.
        // The other two lists are cleared by the parts that use them.
        stepCalls.clear();
        return CodegenTestRunChunk(entry, q, d);
    };
    stepAnswer = [](uint8_t*) { return 0u; };

    // Finishing: step 5 with (data space, QE), through EBP's table or the QE's.
    for (Label l : {finish, finishQE}) {
        // Cleared first, so that the 5 seen by the fake must come from the chunk and not from the
        // run before.
        top[qe::kStep] = 0;
        EXPECT_EQ(run(at(l), top), 0u);
        ASSERT_EQ(stepCalls.size(), 1u);
        EXPECT_EQ(stepCalls[0].ds, Addr(d));
        EXPECT_EQ(stepCalls[0].qe, Addr(top));
        EXPECT_EQ(stepCalls[0].step, 5);
    }

    // The back edge: the slice over returns the loop; an armed top-level QE
    // finishes by step 5 instead.
    EXPECT_EQ(run(at(loop), top), Addr(at(loop)));
    EXPECT_TRUE(stepCalls.empty());
    top[qe::kArmed] = 1;
    EXPECT_EQ(run(at(loop), top), 0u);
    ASSERT_EQ(stepCalls.size(), 1u);
    EXPECT_EQ(stepCalls[0].step, 5);
    // A clump looks at its own armed byte and the top-level QE's: either
    // makes it signal its successors and end.
    for (int which = 0; which < 3; ++which) {
        // Round 0 arms nothing and the loop returns its own address as the place to resume; round
        // 1 arms the top-level QE, round 2 the clump itself. Both armed rounds have to give the
        // same two signals and a result of 0.
        top[qe::kArmed] = which == 1;
        clump0[qe::kArmed] = which == 2;
        arrivals.clear();
        uint32_t r = run(at(clump), clump0);
        if (which == 0) {
            EXPECT_EQ(r, Addr(at(clump)));
            EXPECT_TRUE(arrivals.empty());
            continue;
        }
        EXPECT_EQ(r, 0u) << which;
        ASSERT_EQ(arrivals.size(), 2u);
        EXPECT_EQ(arrivals[0], (std::array<uint32_t, 4>{Addr(clump0 + qe::kSize), 0xFFFFFFFFu, 1, Addr(clump0)}));
        EXPECT_EQ(arrivals[1], (std::array<uint32_t, 4>{Addr(top), 0xFFFFFFFFu, 1, Addr(clump0)}));
    }
    // The armed bytes outlive a run, so they are reset before the next part, which polls nothing
    // but pauses and finishes on the same QE.
    top[qe::kArmed] = clump0[qe::kArmed] = 0;

    // A node error: the record, QE +20 and step 19; 0 parks, an address (at
    // subroutine priority) goes on at the continuation, which clears +20 and
    // finishes.
    EXPECT_EQ(run(at(nodeError), top), 0u);
    ASSERT_EQ(stepCalls.size(), 1u);
    EXPECT_EQ(stepCalls[0].step, 19);
    EXPECT_EQ(Get32(d, ds::kPause + pause::kResume), b.LabelOffset(errCont));
    EXPECT_EQ(Get32(d, ds::kPause + pause::kError), 1097u);
    EXPECT_EQ(Get32(d, ds::kPause + pause::kErrorNode), 7u);
    EXPECT_EQ(Get32(top, qe::kSavedResume), Addr(d + ds::kPause));
    // Does what the engine does with the record: adds the code base to the stored offset and
    // returns the address. For any other step it answers 0, so the finishing step at the
    // continuation ends the run.
    stepAnswer = [&](uint8_t* q) {
        return q[qe::kStep] == 19 ? Addr(code) + Get32(d, ds::kPause + pause::kResume) : 0u;
    };
    EXPECT_EQ(run(at(nodeError), top), 0u);
    ASSERT_EQ(stepCalls.size(), 2u);
    EXPECT_EQ(stepCalls[1].step, 5);
    EXPECT_EQ(Get32(top, qe::kSavedResume), 0u);

    // A pause: step 22 parks the QE (the engine sets step 18); resumed, it
    // calls step again, which sends it on at +4, or at +8 when armed.
    for (bool armed : {false, true}) {
        Put32(d, ds::U(1), 0);
        // The fake sets 18 and answers 0, as if the QE had been put to sleep. The step seen by the
        // fake is still 22, since it is recorded before this runs.
        stepAnswer = [](uint8_t* q) {
            q[qe::kStep] = 18;
            return 0u;
        };
        EXPECT_EQ(run(at(pauseAt), top), 0u);
        ASSERT_EQ(stepCalls.size(), 1u);
        EXPECT_EQ(stepCalls[0].step, 22);
        EXPECT_EQ(Get32(top, qe::kSavedResume), Addr(d + ds::kPause));
        EXPECT_EQ(Get32(d, ds::kPause + pause::kNode), 2u);
        EXPECT_EQ(Get32(d, ds::kPause + pause::kClumpRecord), ds::kNode);
        uint32_t again = Get32(top, qe::kResume);
        ASSERT_NE(again, 0u);
        top[qe::kArmed] = armed;
        // Chooses between the two continuation offsets by the armed byte, which was changed after
        // the chunk had parked. The chunk itself does not look at it; it just jumps to what step
        // returns.
        stepAnswer = [&](uint8_t* q) {
            uint32_t off = Get32(d, ds::kPause + (q[qe::kArmed] ? pause::kAltResume : pause::kResume));
            return Addr(code) + off;
        };
        EXPECT_EQ(run(reinterpret_cast<uint8_t*>(again), top), 0u);
        ASSERT_EQ(stepCalls.size(), 1u);
        // 18 and not 22 shows that the resume address lies behind the store of the step byte.
        EXPECT_EQ(stepCalls[0].step, 18);
        EXPECT_EQ(Get32(d, ds::U(1)), armed ? 2u : 1u);
    }
    top[qe::kArmed] = 0;

    // The callee: step 7 only while +31 is set; 0 returns to the kernel and
    // the QE resumes at the step call; 1, 3, 4 go on; 2 takes the abort exit.
    struct Case {
        uint8_t callOptions;
        std::vector<uint32_t> answers;  // step's results in turn
        std::vector<uint8_t> steps;     // the step bytes it saw
        uint32_t body, end;             // U2 and U3 afterwards
    };
    // In the last row each step first answers 0. The fake then raises the step byte, the chunk
    // returns, and the loop below enters it again at the stored resume address: 7 parks, 8 answers
    // 1, the body runs, 11 parks, and so on. Row two has byte +31 clear and so begins at 11. An
    // answer of 2 in the prologue ends with the body not run; in the epilogue the body has already
    // run once.
    const Case cases[] = {
        {1, {1, 3, 4}, {7, 11, 14}, 1, 1},
        {0, {3, 4}, {11, 14}, 1, 1},
        {1, {2}, {7}, 0, 2},
        {1, {1, 2}, {7, 11}, 1, 2},
        {1, {0, 1, 0, 3, 0, 4}, {7, 8, 11, 12, 14, 15}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stepCalls.size());
        d[ds::kCallOptions] = c.callOptions;
        Put32(d, ds::U(2), 0);
        Put32(d, ds::U(3), 0);
        size_t next = 0;
        std::vector<uint8_t> seen;
        // The function holds references to locals of this turn, so it has to be replaced before
        // step is called in another turn, as happens at the top of each case.
        stepAnswer = [&](uint8_t* q) {
            seen.push_back(q[qe::kStep]);
            // at() makes a call beyond the planned answers fail instead of reading past the
            // vector.
            uint32_t r = c.answers.at(next++);
            if (r == 0) ++q[qe::kStep];  // parked: the engine set the next step
            return r;
        };
        uint32_t r = run(at(callee), calleeQE);
        // A result of 0 means either parked or finished. The word at ds::U(3) tells them apart,
        // because both exits of the callee set it and nothing else does. The check on `next` ends
        // the loop when the answers run out.
        while (r == 0 && Get32(d, ds::U(3)) == 0 && next < c.answers.size())
            r = run(reinterpret_cast<uint8_t*>(Get32(calleeQE, qe::kResume)), calleeQE);
        EXPECT_EQ(seen, c.steps);
        EXPECT_EQ(Get32(d, ds::U(2)), c.body);
        EXPECT_EQ(Get32(d, ds::U(3)), c.end);
    }

    // writeDCO through +56 with the value's address.
    writeCalls.clear();
    EXPECT_EQ(run(at(write), top), 0u);
    ASSERT_EQ(writeCalls.size(), 1u);
    // The chunk was given the value's offset, and the routine has to receive its full address in
    // the data space. The index 3 passes through unchanged.
    EXPECT_EQ(writeCalls[0], (std::array<uint32_t, 3>{Addr(d), 3, Addr(d + ds::U(4))}));
    EXPECT_EQ(Get32(d, ds::U(5)), 55u);
    LowRegionFree(code);
}

// ---- fixture records ----

void ExpectTable(const char* what, std::span<const FieldSpec> fields, uint32_t size) {
    // A table passes if its fields are in rising order without overlap, end within the record,
    // have names of their own and, when four bytes wide, start on a multiple of 4. Gaps are
    // allowed, since `end` is only a lower bound for the next offset.
    SCOPED_TRACE(what);
    uint32_t end = 0;
    std::set<std::string> names;
    for (const FieldSpec& f : fields) {
        EXPECT_GE(f.offset, end) << f.name << " overlaps the field before";
        EXPECT_LE(f.offset + f.width, size) << f.name;
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        if (f.width == 4) {
            EXPECT_EQ(f.offset % 4, 0u) << f.name;
        }
        end = f.offset + f.width;
    }
}

TEST(CodegenFixtures, FieldTablesAreOrderedAndFit) {
    ExpectTable("data space", DataSpaceFields(), ds::kHeaderSize);
    ExpectTable("QE", QElementFields(), qe::kSize);
    ExpectTable("rights", RightsFields(), rights::kSize);
    ExpectTable("context", ExecContextFields(), ctx::kSize);
    ExpectTable("procedure table", CProcsFields(), cprocs::kSize);
    ExpectTable("VI record", InstrumentFields(), vi::kSize);
    ExpectTable("header", CodeEntryFields(), kHeaderSize);
    ExpectTable("trailer", CodeEndFields(), kTrailerSize);
    ExpectTable("procedure header", ProcHeaderFields(), ph::kSize);
    ExpectTable("dco", DcoFields(), dco::kSize);
    ExpectTable("transfer record", TransferFields(), xfer::kHeaderSize);
    ExpectTable("parameter table", ParamTableFields(), ptab::kHeaderSize);
    ExpectTable("node record", NodeRecordFields(), node::kSize);
    ExpectTable("pause record", PauseRecordFields(), pause::kSize);
    // The counts catch a field dropped from a table, which the order check would take for a
    // permitted gap.
    EXPECT_EQ(CProcsFields().size(), 20u);
    EXPECT_EQ(ProcHeaderFields().size(), 41u);
    // The parameter table's words are a node record's.
    EXPECT_EQ(ptab::kFirstCall, node::kNext);
    EXPECT_EQ(ptab::kRunWord, node::kFlags);
    EXPECT_EQ(ptab::kTag, node::kIndex);
    // The list counts must lie one behind another; two equal or exchanged offsets would break the
    // strict order.
    for (uint32_t k = 1; k < ph::kLists; ++k) EXPECT_LT(ph::ListCount(k), ph::ListCount(k + 1));
    // The records are nested and adjoin: the callee QE lies inside the rights record, the
    // top-level QE starts where that record ends, and the parameter table follows the QE. The
    // sequences address these parts directly from EBP, at +80 and +136, so the separate constants
    // have to agree.
    EXPECT_EQ(ds::kRights + rights::kCalleeQE, ds::kCalleeQE);
    EXPECT_EQ(ds::kRights + rights::kSize, ds::kTopQE);
    EXPECT_EQ(ds::kTopQE + qe::kSize, ds::kParamTable);
    // The user area lies past the header and the procedure header behind it.
    EXPECT_GE(ds::kUser, ds::kHeaderSize + 0xAC);
    // The run test lets a chunk write a whole EntryRecord here, so it has to fit inside the
    // fixture.
    EXPECT_LE(ds::kFree + sizeof(EntryRecord), ds::kFixtureSize);
}

TEST(CodegenFixtures, BuildersWriteTheirFields) {
    // The block starts filled with 0xEE, so a word expected to be 0 passes only if the builder has
    // really written it.
    std::vector<uint8_t> block(ds::kFixtureSize, 0xEE);
    uint8_t* d = block.data();
    uint32_t self = Addr(d);
    BuildDataSpace(d, ds::kFixtureSize, {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 2});
    // QE indexes run on over the whole data space: 1 for the top-level QE, 2 for the callee, then
    // 3 and 4 for the two clumps. The place of a third clump stays 0, as only two were asked for.
    // Every QE built points back to its own data space.
    const std::pair<uint32_t, uint32_t> words[] = {
        {ds::kCProcs, 0x1000},
        {ds::kTypeDesc, 0x2000},
        {ds::kOwnHandle, 0x3000},
        {ds::kVI, 0x4000},
        {ds::kCodeBase, 0x5000},
        {ds::kEntry, 0x6000},
        {ds::kTag, Tag("DATA")},
        {ds::kRights + rights::kTag, Tag("VENT")},
        {ds::kTopQE + qe::kDataSpace, self},
        {ds::kTopQE + qe::kIndex, 1},
        {ds::kCalleeQE + qe::kDataSpace, self},
        {ds::kCalleeQE + qe::kIndex, 2},
        {ds::kCalleeQE + qe::kInputCount, 1},
        {ds::kClumpCount, 2},
        {ds::kClumps, self + ds::kClumpArray},
        {ds::kClumpArray + qe::kIndex, 3},
        {ds::kClumpArray + qe::kSize + qe::kIndex, 4},
        {ds::kClumpArray + qe::kSize + qe::kDataSpace, self},
        {ds::kClumpArray + 2 * qe::kSize + qe::kIndex, 0},
        {ds::kRights + rights::kOwner, 0},
        {ds::U(0), 0},
    };
    for (auto [at, v] : words) EXPECT_EQ(Get32(d, at), v) << "at " << at;
    EXPECT_EQ(d[ds::kTopQE + qe::kArmed], 0);
    // One byte too small and one clump too many: both limits are checked right at their edge,
    // since the builder would otherwise write past the block.
    EXPECT_THROW(BuildDataSpace(d, ds::kFixtureSize - 1, {}), CodegenError);
    EXPECT_THROW(BuildDataSpace(d, ds::kFixtureSize, {0, 0, 0, 0, 0, 0, ds::kMaxClumps + 1}), CodegenError);

    uint8_t c[ctx::kSize];
    BuildExecContext(c, 1, 0x777);
    EXPECT_EQ(Get32(c, ctx::kTag), Tag("ECTX"));
    EXPECT_EQ(Get32(c, ctx::kTimeSlice), 1u);
    EXPECT_EQ(Get32(c, ctx::kCurrentQE), 0x777u);

    uint8_t r[vi::kSize + 1];
    // One byte behind the record serves as a guard; it must still hold its value after the builder
    // has run.
    r[vi::kSize] = 0xAB;
    BuildInstrument(r, {vi::kNotExecutable | vi::kReentrant, 2, 5, -1, 0x1234, 0x5678});
    EXPECT_EQ(Get32(r, vi::kFlags), 0x10020u);
    EXPECT_EQ(Get16(r, vi::kKind), 2);
    EXPECT_EQ(Get16(r, vi::kPriority), 5);
    // -1 has to be stored over the full 32 bits, not just in the low half as for the 16-bit fields
    // above.
    EXPECT_EQ(Get32(r, vi::kExecSystem), 0xFFFFFFFFu);
    EXPECT_EQ(Get32(r, vi::kCode), 0x1234u);
    EXPECT_EQ(Get32(r, vi::kDataSpace), 0x5678u);
    EXPECT_EQ(r[vi::kSize], 0xAB);
}

// ---- slot texts ----

TEST(CodegenSlots, FamiliesCoverTheTableOnceAndTheListsAgree) {
    // Each family has to start exactly where the one before ended. For a list beginning at 0 and
    // ending at the slot count this proves in one pass that there is no gap, overlap or wrong
    // order.
    uint32_t next = 0;
    for (const SlotFamily& f : SlotFamilies()) {
        EXPECT_EQ(f.first, next);
        EXPECT_LE(f.first, f.last);
        next = f.last + 1u;
    }
    EXPECT_EQ(next, kSlotCount);
    EXPECT_EQ(FamilyOf(705), nullptr);

    std::set<uint32_t> named, unassigned;
    for (const SlotText& s : NamedSlots()) {
        EXPECT_TRUE(named.insert(s.slot).second) << s.slot;
        // A named slot repeats the text of its family, so renaming a family in one list alone
        // fails here.
        EXPECT_STREQ(s.says, FamilyOf(s.slot)) << s.slot;
        EXPECT_NE(std::string(s.routine), "") << s.slot;
    }
    for (const SlotRange& r : UnassignedSlots())
        for (uint32_t s = r.first; s <= r.last; ++s) EXPECT_TRUE(unassigned.insert(s).second) << s;
    // The named and the unassigned slots are disjoint and together fill the
    // families they touch: no slot of those families is left out.
    for (uint32_t s : named) EXPECT_EQ(unassigned.count(s), 0u) << s;
    // Families are identified by their text. Those reached by neither list are left out of the
    // check, so only families that the named and unassigned lists touch have to be complete.
    std::set<std::string> touched;
    for (uint32_t s : named) touched.insert(FamilyOf(s));
    for (uint32_t s : unassigned) touched.insert(FamilyOf(s));
    for (uint32_t s = 0; s < kSlotCount; ++s)
        if (touched.count(FamilyOf(s))) {
            EXPECT_TRUE(named.count(s) || unassigned.count(s)) << s;
        }
    EXPECT_EQ(named.size(), 88u);
    EXPECT_EQ(touched.size(), 25u);

    std::set<uint32_t> vacant;
    for (const SlotRange& r : VacantSlots())
        for (uint32_t s = r.first; s <= r.last; ++s) {
            vacant.insert(s);
            EXPECT_STREQ(FamilyOf(s), "vacant") << s;
        }
    EXPECT_EQ(vacant.size(), 24u);
    // The reverse direction: every slot whose family text is "vacant" has to be in the vacant list
    // too, so neither list can gain a slot alone.
    for (uint32_t s = 0; s < kSlotCount; ++s)
        if (std::string(FamilyOf(s)) == "vacant") {
            EXPECT_TRUE(vacant.count(s)) << s;
        }

    for (const SlotText& s : CodeSupportSlots()) EXPECT_STREQ(FamilyOf(s.slot), "code support and stubs") << s.slot;
    EXPECT_EQ(CodeSupportSlots().size(), 10u);
    for (const SlotText& s : EngineSlots()) {
        std::string f = FamilyOf(s.slot);
        EXPECT_TRUE(f == "scheduling and kernel primitives" || f == "data-space procedures" ||
                    f == "string formatting, scanning and conversion" || f == "synchronisation records" ||
                    f == "queues and notifiers" || f == "file I/O" || f == "exclusive-access objects" ||
                    f == "profiling" || f == "probes and primitive support")
            << s.slot;
        // The sum is 0 only if the slot is in none of the three sets, so an engine slot may not be
        // named, unassigned or vacant as well.
        EXPECT_EQ(named.count(s.slot) + unassigned.count(s.slot) + vacant.count(s.slot), 0u) << s.slot;
    }
    // Spot checks against the text.
    auto routine = [](uint32_t slot) -> std::string {
        for (const SlotText& s : NamedSlots())
            if (s.slot == slot) return s.routine;
        // A slot without a name yields an empty string, which cannot equal any expected routine,
        // so a missing entry fails its check.
        return "";
    };
    EXPECT_EQ(routine(9), "CheckFPStat");
    EXPECT_EQ(routine(461), "DBPrintf");
    EXPECT_EQ(routine(486), "DSNewHClr");
    EXPECT_EQ(routine(490), "MoveBlock");
    EXPECT_EQ(routine(544), "MilliSecs");
    EXPECT_EQ(routine(704), "EventLoggingGetTimestampFreq");
    EXPECT_STREQ(FamilyOf(444), "floating-point routines (x87 start-up and conversions)");
    EXPECT_STREQ(FamilyOf(430), "scheduling and kernel primitives");
}

}  // namespace
