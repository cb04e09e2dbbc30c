// The instruction sequences of generated VI code that the tests use: the
// init entry, the chunk returns, the time-slice poll, slot calls in their
// three forms, the x87 power slot, the protected external call, register
// clobbering and a record of the entry state. The subVI-call sequences are
// here too, with the two rules the emitter enforces: slot 425 only on a
// reset path, and a QE that slot 419 turned away while armed leaving
// through its abort exit.
//
// Registers: a chunk is entered with EAX = its QE and EBP = its data space
// and may change every register; the sequences below use EAX, ECX and EDX
// as scratch and say when they use others.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "tests/codegen/x86emit.h"

namespace codegen {

// Offsets of the data space's embedded QEs.
constexpr int32_t kTopLevelQE = 136;
constexpr int32_t kCalleeQE = 80;

// How a chunk returns to the engine: `ret`, or `ret 16`, which also drops
// the four argument words the engine pushed.
enum class ChunkReturn : uint8_t { ret, ret16 };

void EmitReturn(Emitter& e, ChunkReturn r);
// 31 C0, return: the chunk has finished.
void ReturnZero(Emitter& e, ChunkReturn r);
// B8 abs(resume), return: the QE resumes at `resume`.
void ReturnResume(Emitter& e, Label resume, ChunkReturn r);

// Ends the chunk early, returning `resume`, when the time slice of the
// context bound to the QE at [ebp + qeOffset] reads 0; falls through
// otherwise. Changes EAX and ECX.
void PollTimeSlice(Emitter& e, Label resume, ChunkReturn r, int32_t qeOffset = kTopLevelQE);

// The init entry, a cdecl void(data space): stores the block address of
// `codeStart` into the procedure table's codeStart slot (+64) and, when
// asked, completes the table through slot 435. Keeps EBX, ESI, EDI, EBP.
void InitEntry(Emitter& e, Label codeStart, bool fillServerCProcs = false);

// The three ways generated code reaches a slot.
enum class SlotCall : uint8_t {
    rel32,  // E8 cb(n)
    abs32,  // B8+r cb(n); FF D0+r
    table,  // 8B 0D abs(trailer+8); FF 91 disp32: through the table the engine stored in the trailer
};

// A cdecl argument word.
struct Arg {
    enum class Kind : uint8_t { imm, abs, reg, mem } kind = Kind::imm;
    uint32_t imm = 0;
    Label label;
    int32_t addend = 0;
    Reg reg = Reg::eax;
    Mem mem;

    static Arg Imm(uint32_t v);
    static Arg Abs(Label l, int32_t addend = 0);  // a block address (relocated)
    static Arg R(Reg r);
    static Arg M(const Mem& m);
};

void PushArg(Emitter& e, const Arg& a);

// Pushes the arguments right to left, calls the slot and pops them. The
// abs32 form loads the slot's address into `scratch` (pushed arguments are
// read before it is loaded); the table form uses ECX.
void CallSlotCdecl(Emitter& e, uint32_t slot, std::initializer_list<Arg> args, SlotCall form = SlotCall::rel32,
                   Reg scratch = Reg::eax);

// Calls a routine at a fixed address (an engine or test function) the same
// way, through `scratch`.
void CallAddressCdecl(Emitter& e, uint32_t address, std::initializer_list<Arg> args, Reg scratch = Reg::eax);

// Slot 7 with its operands on the x87 stack: exponent below, base on top;
// the result replaces both and is stored (popped) into `result`.
void CallPower(Emitter& e, const Mem& base, const Mem& exponent, const Mem& result, FpSize size,
               SlotCall form = SlotCall::rel32);

// Slot 693: routine(base) in the engine's protected frame, with base = EBP
// and the QE at base + qeOffset. EAX = 0, or 1097 after a processor fault.
void CallExternalProtected(Emitter& e, const Arg& routine, int32_t qeOffset = kTopLevelQE);

// Puts values derived from `seed` into every register but ESP (EBP too:
// the data space is out of reach afterwards) and, when asked, sets DF.
// Meant just before a return, which then sets EAX.
void Clobber(Emitter& e, uint32_t seed, bool setDF);
// The value Clobber puts into a register.
uint32_t ClobberValue(uint32_t seed, Reg r);

// Calls `target` (a register, a fixed address or a block address) with no
// arguments so that ESP mod 16 is `entryEspMod16` at its first instruction
// (0, 4, 8 or 12). `keep` holds ESP across the call and must be a register
// the callee keeps (EBX, ESI, EDI).
void CallWithEntryEsp(Emitter& e, const Arg& target, uint8_t entryEspMod16, Reg keep = Reg::ebx);

// Stores the chunk's entry state at [ebp + dsOffset] (an EntryRecord);
// emitted first in a chunk. Changes ECX.
struct EntryRecord {
    uint32_t eax;
    uint32_t ebp;
    uint32_t args[4];  // [esp+4] .. [esp+16]
    uint32_t eflags;
    uint32_t esp;        // pointing at the return address
    uint32_t fpuEnv[7];  // fnstenv: control word, status word, tag word, ...
};
static_assert(sizeof(EntryRecord) == 60);
void RecordEntry(Emitter& e, int32_t dsOffset);

// ---- subVI calls (non-reentrant callee) ----

// The caller's side. The QE at [ebp + qeOffset] calls the subVI whose data
// space handle is at [ebp + linkOffset], as node [ebp + nodeOffset]; ESI
// holds the QE and EDI the callee's data space. When slot 419 grants the
// rights the code enters the callee at its entry address; else it returns
// 0 and the QE resumes at `afterCall`. Execution continues at `afterCall`
// (bound here) with EAX = the caller QE and EBP = the caller's data space;
// a QE that arrives there armed (a reset turned its call away) jumps to
// `abortExit` instead.
struct SubVICall {
    int32_t qeOffset = kTopLevelQE;
    int32_t nodeOffset = 0;
    int32_t linkOffset = 0;
    Label afterCall;
    Label abortExit;
    ChunkReturn ret = ChunkReturn::ret;
};
void CallNonReentrantSubVI(Emitter& e, const SubVICall& call);

// The callee's end: slot 422 releases the rights; the caller QE it returns
// continues in the caller's code, 1 ends the chunk, 0 runs the callee
// again from `entry` for the next owner.
void SubVIEpilogue(Emitter& e, Label entry, ChunkReturn r);

// Slot 425 for the QE in `qe` (or Arg::Imm(0)) and this data space's rights:
// only inside an Emitter::AbortPath scope.
void StartRunOnReset(Emitter& e, const Arg& qe);

}  // namespace codegen
