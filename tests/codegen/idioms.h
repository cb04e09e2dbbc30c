// The instruction sequences of generated VI code that the tests use: the
// init entry, the chunk returns, the time-slice poll, slot calls in their
// three forms, the x87 power slot, the protected external call, register
// clobbering and a record of the entry state. The subVI-call sequences are
// here too, with the two rules the emitter enforces: slot 425 only on a
// reset path, and a QE that slot 419 turned away while armed leaving
// through its abort exit. Then the sequences around the data space's step
// procedure (finishing, the abort poll, node errors, pauses, the callee's
// steps, writeDCO) and the small procedures of the fixture code.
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

// A procedure the init entry stores in the table: its CProcs offset and
// its label.
struct InitStore {
    uint32_t slot;
    Label proc;
};

// The init entry, a cdecl void(data space): stores the block address of
// `codeStart` into the procedure table's codeStart slot (+64), then those of
// `stores`, and, when asked, completes the table through slot 435 (which
// overwrites the slots it always stores and fills the others only where
// they are 0). Keeps EBX, ESI, EDI, EBP.
void InitEntry(Emitter& e, Label codeStart, bool fillServerCProcs = false, std::initializer_list<InitStore> stores = {});

// A cdecl procedure that returns `value` (a slot the init entry stores).
void ProcReturning(Emitter& e, uint32_t value);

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

// ---- the data space's step procedure and the sequences around it ----

// A QE of the data space in EBP: at a data-space offset (the top-level QE
// at +136, the callee QE at +80) or clump QE i of the array at [ebp+244].
struct QERef {
    bool clump = false;
    int32_t value = kTopLevelQE;

    static QERef TopLevel() { return {false, kTopLevelQE}; }
    static QERef Callee() { return {false, kCalleeQE}; }
    static QERef At(int32_t dsOffset) { return {false, dsOffset}; }
    static QERef Clump(uint32_t index) { return {true, static_cast<int32_t>(index)}; }
    bool IsTopLevel() const { return !clump && value == kTopLevelQE; }
};
// The QE's address into r: lea r,[ebp+off], or mov r,[ebp+244] then
// lea r,[r+48i] (nothing more for clump 0).
void LoadQE(Emitter& e, Reg r, const QERef& q);

// Time-slice poll for any QE of the data space (see PollTimeSlice).
void PollTimeSlice(Emitter& e, Label resume, ChunkReturn r, const QERef& q);

// Whose table `step` is called through: the data space in EBP (the
// protocol's listing), or the one the QE names at +8.
enum class StepTable : uint8_t { ebp, qe };

// step(data space, QE) with the QE in EAX: sets its step byte first unless
// `step` is negative, calls [table+0] and pops the two words. EAX = the
// result; ECX, EDX changed.
void CallStep(Emitter& e, int32_t step, StepTable t = StepTable::ebp);

// The end of a top-level run: step 5 for the QE at [ebp + qeOffset] (request
// 6; the result is 0), then return 0. `setStep` false leaves the step byte
// as it stands (step 0 set 5 already).
void FinishByStep(Emitter& e, ChunkReturn r, bool setStep = true, StepTable t = StepTable::ebp,
                  int32_t qeOffset = kTopLevelQE);

// The abort poll, at each loop back-edge beside the time-slice poll: jumps
// to `abortExit` when the QE's armed byte (+38) or the top-level QE's
// (data space +174) is set; the kernel arms only the top-level QE of a
// top-level run. Changes EAX.
void PollAbort(Emitter& e, const QERef& self, Label abortExit);
// Both polls: the abort poll first, then the time slice.
void PollBackEdge(Emitter& e, const QERef& self, Label resume, Label abortExit, ChunkReturn r);

// A clump's abort exit: signals each successor (slot 421 with system -1,
// schedule 1 and this QE, so that a join it completes is queued) and
// returns 0. The top-level QE's abort exit is FinishByStep.
void ClumpAbortExit(Emitter& e, const QERef& self, std::initializer_list<QERef> successors, ChunkReturn r);

// Reports a node error through step 19. The pause record at [ebp +
// pauseRecord] gets +4 = the code offset of `errCont` (not relocated: step
// 19 adds the code base), +8 = the error (EAX, or `error`; 0 means the
// context's error word), +12 = the node; QE +20 = the record. A nonzero
// result (subroutine priority) is the address to go on at; 0 returns 0.
struct NodeErrorSite {
    QERef qe = QERef::TopLevel();
    int32_t pauseRecord = 0;
    uint32_t node = 0;
    Label errCont;
    bool errorInEax = true;
    uint32_t error = 0;
    ChunkReturn ret = ChunkReturn::ret;
};
void ReportNodeError(Emitter& e, const NodeErrorSite& s);
// QE +20 = 0: the record is no longer in use (at the error continuation).
void ClearPauseRecord(Emitter& e, const QERef& q);

// A stop at a node for probes (step 17) or a breakpoint or single step
// (step 22). The code lays out the pause record, points QE +20 at it, sets
// the step and its own resume address (QE +12) to the step call, and calls
// step: an address goes on there (the record's +4 continuation); 0 returns
// 0, and the QE, rescheduled by a probe run or resumed from its pause,
// calls step again with the step byte as the engine left it (21 after
// probes, 18 after a pause: +4, or +8 when the QE is armed).
struct PauseSite {
    QERef qe = QERef::TopLevel();
    int32_t pauseRecord = 0;
    uint8_t step = 17;
    Label resume;     // +4 (bound by the caller)
    Label altResume;  // +8: where an armed QE goes on (invalid: `resume`)
    uint32_t kind = 0;
    uint32_t firstSignal = 0;
    uint32_t signalCount = 0;
    uint32_t node = 0;
    uint32_t arg = 0;
    uint32_t word32 = 0;
    uint32_t word36 = 0;
    uint32_t flagNode = 0;
    uint32_t clumpRecord = 0;  // data-space offset
    ChunkReturn ret = ChunkReturn::ret;
};
void PauseAtNode(Emitter& e, const PauseSite& s);

// One of the callee QE's steps 7 to 16, dispatched as the compiled code
// reads their completion codes: 0 returns to the kernel (the QE resumes at
// this step call, with the step byte the engine set), 2 jumps to
// `abortExit`, any other result (1, 3, 4) falls through.
void CalleeStep(Emitter& e, uint8_t step, Label abortExit, ChunkReturn r);
// At the callee's entry ([DS+288], EAX = the callee QE): step 7 while the
// call-options byte (+31) is set; skipped when it is clear.
void CalleePrologue(Emitter& e, Label abortExit, ChunkReturn r);
// At the callee's end, before slot 422: step 11 (the panel close request),
// then step 14 (outputs back, the debug exit).
void CalleeEpilogue(Emitter& e, Label abortExit, ChunkReturn r);

// writeDCO(data space, dco, value) through the table's +56: the value at
// [ebp + valueOffset], or 0 (the value its pointer slot names) when
// valueOffset is negative. EAX = the error.
void WriteDCO(Emitter& e, uint32_t dco, int32_t valueOffset);

// ---- procedures of the fixture code ----
// A chunk for an entry the VI does not use: slot 440 with the data space
// and `line` (fatal), then 0.
void UnusedEntry(Emitter& e, uint32_t line);
// A dco copy procedure (copy kind 15), cdecl (data space, dco, source,
// destination) -> 0: copies the dco's +16 bytes. Keeps ESI, EDI.
void DcoCopyProcedure(Emitter& e);
// A dco panel hook (+52, +56), cdecl (data space, value) -> 0: stores the
// value argument at data space + dsOffset.
void PanelHook(Emitter& e, int32_t dsOffset);

// ---- waits on queues ----
// A take (slot 671, or 672 with preview) from the queue whose refnum is the
// word at [ebp + refnum], its 40-byte relaunch record at [ebp + record]
// set up first (651, with the QE at [ebp + qeOffset] and the key), as
// protocol section 3.6b has it: the resume address is set before the call,
// the retry byte read back from the stack, and on retry 1 the chunk returns
// 0 touching nothing. Resumed, it reads the record's value (+24) under 652
// and 653. Either way the value pointer ends in [ebp + value], the error in
// [ebp + error], and 654 disposes of the record.
struct QueueTake {
    int32_t refnum;
    int32_t record;
    int32_t value;
    int32_t error;
    uint32_t key = 1;
    bool preview = false;
    int32_t qeOffset = kTopLevelQE;
    ChunkReturn ret = ChunkReturn::ret;
};
void QueueTakeWait(Emitter& e, const QueueTake& t);

}  // namespace codegen
