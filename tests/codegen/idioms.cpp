// The sequences of generated code. Field offsets used here: QE +4 node
// record, +8 data space, +12 resume address, +24 bound context, +38 armed;
// context +24 time slice; data space +0 procedure table, +64 rights, +80
// callee QE, +288 entry address; procedure table +64 codeStart; trailer +8
// callback table.
#include "tests/codegen/idioms.h"

#include <vector>

namespace codegen {

namespace {

// Emits the x86 sequences from which test chunks are assembled: returns, slot calls, polls, subVI
// entry and exit, step dispatches and queue waits. The functions append instructions to an
// Emitter, so a C++ condition picks a sequence at generation time, while emitted compares and
// jumps decide at run time. Most sequences expect the data space in EBP and build a QE address in
// EAX, which CallStep then takes as its input. The subVI, pause, callee-step and queue sequences
// store the resume address in the QE before the call that may park it. Labels tie the halves
// together: one path returns 0 to the engine, the other goes on at a bound label.
constexpr int32_t kQENode = 4;
constexpr int32_t kQEDataSpace = 8;
constexpr int32_t kQEResume = 12;
constexpr int32_t kQEContext = 24;
// Holds the address of a pause record while a node error or a pause is being handled;
// ClearPauseRecord sets it back to 0.
constexpr int32_t kQESavedResume = 20;
constexpr int32_t kQEArmed = 38;
constexpr int32_t kQEStep = 39;
// Also the stride of the clump QE array that LoadQE indexes.
constexpr int32_t kQESize = 48;
constexpr int32_t kDSCallOptions = 31;
constexpr int32_t kDSTopArmed = kTopLevelQE + kQEArmed;  // +174
constexpr int32_t kDSClumps = 244;
constexpr int32_t kContextTimeSlice = 24;
constexpr int32_t kDSRights = 64;
constexpr int32_t kDSEntry = 288;
constexpr int32_t kCProcsStep = 0;
constexpr int32_t kCProcsWriteDCO = 56;
constexpr int32_t kCProcsCodeStart = 64;
constexpr int32_t kTrailerTable = 8;

bool FitsInt8(int32_t v) { return v >= -128 && v <= 127; }

}  // namespace

void EmitReturn(Emitter& e, ChunkReturn r) {
    if (r == ChunkReturn::ret16)
        e.Ret(16);
    else
        e.Ret();
}

void ReturnZero(Emitter& e, ChunkReturn r) {
    e.AluRR(Alu::xor_, Reg::eax, Reg::eax);
    EmitReturn(e, r);
}

void ReturnResume(Emitter& e, Label resume, ChunkReturn r) {
    e.MovAbs(Reg::eax, resume);
    EmitReturn(e, r);
}

// Reads the slice through the QE's bound context at run time. Only an exact 0 ends the chunk; any
// other value goes on. The short jump suffices because it skips just a five-byte mov and a return
// of at most three bytes.
void PollTimeSlice(Emitter& e, Label resume, ChunkReturn r, int32_t qeOffset) {
    Label goOn = e.NewLabel();
    e.Lea(Reg::eax, Mem::At(Reg::ebp, qeOffset));
    e.Load(Reg::ecx, Mem::At(Reg::eax, kQEContext));
    e.AluMI(Alu::cmp, Mem::At(Reg::ecx, kContextTimeSlice), 0);
    e.JccShort(Cond::ne, goOn);
    ReturnResume(e, resume, r);
    e.Bind(goOn);
}

void InitEntry(Emitter& e, Label codeStart, bool fillServerCProcs, std::initializer_list<InitStore> stores) {
    e.Load(Reg::eax, Mem::At(Reg::esp, 4));
    e.Load(Reg::ecx, Mem::At(Reg::eax));
    e.StoreAbs(Mem::At(Reg::ecx, kCProcsCodeStart), codeStart);
    // These stores come after the codeStart store, so an entry with slot 64 replaces it. They come
    // before slot 435, which then finds them already in the table.
    for (const InitStore& st : stores) {
        if (st.slot % 4 != 0 || st.slot >= 80) throw CodegenError("a procedure-table offset is a multiple of 4 below 80");
        e.StoreAbs(Mem::At(Reg::ecx, static_cast<int32_t>(st.slot)), st.proc);
    }
    if (fillServerCProcs) {
        // The data space begins with its table pointer: its address is the
        // address of that pointer.
        e.Push(Reg::eax);
        e.CallSlot(435);
        e.AluRI(Alu::add, Reg::esp, 4);
    }
    e.Ret();
}

void ProcReturning(Emitter& e, uint32_t value) {
    e.MovImm(Reg::eax, value);
    e.Ret();
}

// ---- slot calls ----

Arg Arg::Imm(uint32_t v) {
    Arg a;
    a.kind = Kind::imm;
    a.imm = v;
    return a;
}

Arg Arg::Abs(Label l, int32_t addend) {
    Arg a;
    a.kind = Kind::abs;
    a.label = l;
    a.addend = addend;
    return a;
}

Arg Arg::R(Reg r) {
    Arg a;
    a.kind = Kind::reg;
    a.reg = r;
    return a;
}

Arg Arg::M(const Mem& m) {
    Arg a;
    a.kind = Kind::mem;
    a.mem = m;
    return a;
}

void PushArg(Emitter& e, const Arg& a) {
    switch (a.kind) {
        case Arg::Kind::imm: {
            // A push with an 8-bit immediate is sign-extended, so the short form must give back
            // the same word. 0xFFFFFFFF becomes -1 and fits; 128 does not, since its byte 0x80
            // would be pushed as 0xFFFFFF80.
            int32_t v = static_cast<int32_t>(a.imm);
            if (FitsInt8(v))
                e.PushImm8(static_cast<int8_t>(v));
            else
                e.PushImm32(a.imm);
            break;
        }
        case Arg::Kind::abs: e.PushAbs(a.label, a.addend); break;
        case Arg::Kind::reg: e.Push(a.reg); break;
        case Arg::Kind::mem: e.PushMem(a.mem); break;
    }
}

// Emits the bare call, with no stack work, so that CallPower can use it with operands on the x87
// stack.
static void CallSlotOnly(Emitter& e, uint32_t slot, SlotCall form, Reg scratch) {
    switch (form) {
        case SlotCall::rel32: e.CallSlot(slot); break;
        case SlotCall::abs32:
            if (scratch == Reg::esp) throw CodegenError("esp cannot hold a slot address");
            e.MovSlot(scratch, slot);
            e.CallReg(scratch);
            break;
        case SlotCall::table:
            // The slot number appears here only as a displacement, so it is checked explicitly.
            // Disp32 keeps the long encoding even for small offsets, such as 28 for slot 7.
            e.CheckSlot(slot);
            e.Load(Reg::ecx, Mem::Abs(e.Trailer(), kTrailerTable));
            e.CallMem(Mem::At(Reg::ecx, static_cast<int32_t>(4 * slot)).Disp32());
            break;
    }
}

// cdecl: the arguments right to left before the call, popped after it.
static int32_t PushArgs(Emitter& e, std::initializer_list<Arg> args) {
    std::vector<Arg> list(args);
    // Each push lowers ESP by 4, so a memory argument based on ESP must allow for the arguments to
    // its right, which are pushed before it.
    for (auto it = list.rbegin(); it != list.rend(); ++it) PushArg(e, *it);
    return static_cast<int32_t>(4 * list.size());
}

static void PopArgs(Emitter& e, int32_t bytes) {
    if (bytes != 0) e.AluRI(Alu::add, Reg::esp, bytes);
}

void CallSlotCdecl(Emitter& e, uint32_t slot, std::initializer_list<Arg> args, SlotCall form, Reg scratch) {
    int32_t bytes = PushArgs(e, args);
    CallSlotOnly(e, slot, form, scratch);
    PopArgs(e, bytes);
}

void CallAddressCdecl(Emitter& e, uint32_t address, std::initializer_list<Arg> args, Reg scratch) {
    if (scratch == Reg::esp) throw CodegenError("esp cannot hold a routine address");
    // The arguments go first because one of them may be read from, or addressed through, the
    // scratch register.
    int32_t bytes = PushArgs(e, args);
    e.MovImm(scratch, address);
    e.CallReg(scratch);
    PopArgs(e, bytes);
}

// The second load puts the base on top of the exponent. The final store pops the one remaining
// value, so the x87 stack is back at its earlier depth.
void CallPower(Emitter& e, const Mem& base, const Mem& exponent, const Mem& result, FpSize size, SlotCall form) {
    e.Fld(exponent, size);
    e.Fld(base, size);
    CallSlotOnly(e, 7, form, Reg::eax);
    e.Fstp(result, size);
}

void CallExternalProtected(Emitter& e, const Arg& routine, int32_t qeOffset) {
    CallSlotCdecl(e, 693, {routine, Arg::R(Reg::ebp), Arg::Imm(static_cast<uint32_t>(qeOffset))});
}

// ---- registers and entry state ----

uint32_t ClobberValue(uint32_t seed, Reg r) {
    return seed ^ (0x11111111u * (static_cast<uint32_t>(r) + 1)) ^ 0x80000001u;
}

// ESP is left out of the list because the return that follows still needs the stack.
void Clobber(Emitter& e, uint32_t seed, bool setDF) {
    for (Reg r : {Reg::eax, Reg::ecx, Reg::edx, Reg::ebx, Reg::ebp, Reg::esi, Reg::edi})
        e.MovImm(r, ClobberValue(seed, r));
    if (setDF) e.Std();
}

void CallWithEntryEsp(Emitter& e, const Arg& target, uint8_t entryEspMod16, Reg keep) {
    if (entryEspMod16 % 4 != 0 || entryEspMod16 > 12) throw CodegenError("entry ESP mod 16 must be 0, 4, 8 or 12");
    if (keep != Reg::ebx && keep != Reg::esi && keep != Reg::edi)
        throw CodegenError("ESP must be kept in a register the callee keeps");
    // The alignment below discards an amount known only at run time, so the old ESP has to be
    // saved whole rather than added back.
    e.Mov(keep, Reg::esp);
    e.AluRI(Alu::and_, Reg::esp, -16);
    // The call itself pushes 4 bytes, which the distance allows for. For 12, nothing is
    // subtracted: ESP mod 16 is 0 and becomes 12 at the callee. For 0, subtracting 12 leaves 4,
    // and the call brings it to 0.
    int32_t below = (12 - entryEspMod16) & 15;
    if (below != 0) e.AluRI(Alu::sub, Reg::esp, below);
    switch (target.kind) {
        case Arg::Kind::reg: e.CallReg(target.reg); break;
        case Arg::Kind::imm:
            e.MovImm(Reg::eax, target.imm);
            e.CallReg(Reg::eax);
            break;
        case Arg::Kind::abs:
            if (target.addend != 0) throw CodegenError("a call target is a label");
            e.Call(target.label);
            break;
        case Arg::Kind::mem: e.CallMem(target.mem); break;
    }
    e.Mov(Reg::esp, keep);
}

// The order matters: only moves run before pushfd, and a mov leaves the flags alone, so the
// recorded flags are those at entry. EAX is stored first and ECX is the only scratch register.
void RecordEntry(Emitter& e, int32_t off) {
    e.Store(Mem::At(Reg::ebp, off + 0), Reg::eax);
    e.Store(Mem::At(Reg::ebp, off + 4), Reg::ebp);
    for (int32_t i = 0; i < 4; ++i) {
        e.Load(Reg::ecx, Mem::At(Reg::esp, 4 + 4 * i));
        e.Store(Mem::At(Reg::ebp, off + 8 + 4 * i), Reg::ecx);
    }
    e.Pushfd();
    // The pop also brings ESP back to its entry value, which the store after the next one records.
    e.Pop(Reg::ecx);
    e.Store(Mem::At(Reg::ebp, off + 24), Reg::ecx);
    e.Store(Mem::At(Reg::ebp, off + 28), Reg::esp);
    // fnstenv masks the exceptions afterwards: load the control word back.
    e.Fnstenv(Mem::At(Reg::ebp, off + 32));
    e.Fldcw(Mem::At(Reg::ebp, off + 32));
}

// ---- subVI calls ----

void CallNonReentrantSubVI(Emitter& e, const SubVICall& c) {
    if (!c.afterCall.Valid() || !c.abortExit.Valid()) throw CodegenError("a subVI call needs its two exits");
    Label park = e.NewLabel();
    e.Lea(Reg::esi, Mem::At(Reg::ebp, c.qeOffset));
    e.Lea(Reg::ecx, Mem::At(Reg::ebp, c.nodeOffset));
    e.Store(Mem::At(Reg::esi, kQENode), Reg::ecx);
    // The resume address is set before the call: slot 419 may queue the QE.
    e.StoreAbs(Mem::At(Reg::esi, kQEResume), c.afterCall);
    // The link is a handle, so two loads are needed: the first gets the handle, the second the
    // data space it points to.
    e.Load(Reg::ecx, Mem::At(Reg::ebp, c.linkOffset));
    e.Load(Reg::edi, Mem::At(Reg::ecx));
    e.Lea(Reg::eax, Mem::At(Reg::edi, kDSRights));
    e.Push(Reg::eax);
    e.Push(Reg::esi);
    {
        Emitter::RightsCall permit(e);
        e.CallSlot(419);
    }
    e.AluRI(Alu::add, Reg::esp, 8);
    e.Test(Reg::eax, Reg::eax);
    e.JccShort(Cond::e, park);
    // Sets up the callee's entry state: EAX is its embedded QE and EBP its data space. The jump
    // goes through EDI and pushes no return address; the callee comes back through the resume
    // address stored above.
    e.Lea(Reg::eax, Mem::At(Reg::edi, kCalleeQE));
    e.Mov(Reg::ebp, Reg::edi);
    e.JmpMem(Mem::At(Reg::edi, kDSEntry));
    e.Bind(park);
    ReturnZero(e, c.ret);
    // An armed QE was queued again without the call: it goes to its abort
    // exit rather than on as if the subVI had run.
    e.Bind(c.afterCall);
    e.AluMI8(Alu::cmp, Mem::At(Reg::eax, kQEArmed), 0);
    e.Jcc(Cond::ne, c.abortExit);
}

// Expects EBP to be the callee's own data space, whose rights are released.
void SubVIEpilogue(Emitter& e, Label entry, ChunkReturn r) {
    Label next = e.NewLabel(), leave = e.NewLabel();
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kDSRights));
    e.Push(Reg::eax);
    e.CallSlot(422);
    e.AluRI(Alu::add, Reg::esp, 4);
    // One unsigned compare separates the three results: 0 is below 1 and runs the callee again, 1
    // is equal and leaves, and anything greater is the address of a caller's QE.
    e.AluRI(Alu::cmp, Reg::eax, 1);
    e.JccShort(Cond::b, next);
    e.JccShort(Cond::e, leave);
    // EAX still holds the caller's QE when its code is entered, which is what the armed check
    // after the call in CallNonReentrantSubVI reads.
    e.Load(Reg::ebp, Mem::At(Reg::eax, kQEDataSpace));
    e.JmpMem(Mem::At(Reg::eax, kQEResume));
    e.Bind(leave);
    ReturnZero(e, r);
    e.Bind(next);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kCalleeQE));
    e.Jmp(entry);
}

void StartRunOnReset(Emitter& e, const Arg& qe) {
    if (qe.kind == Arg::Kind::reg && qe.reg == Reg::edx) throw CodegenError("edx holds the rights here");
    // The rights address goes into EDX rather than EAX so that a QE passed in EAX survives until
    // it is pushed.
    e.Lea(Reg::edx, Mem::At(Reg::ebp, kDSRights));
    e.Push(Reg::edx);
    PushArg(e, qe);
    e.CallSlot(425);
    e.AluRI(Alu::add, Reg::esp, 8);
}

// ---- the step procedure ----

void LoadQE(Emitter& e, Reg r, const QERef& q) {
    if (!q.clump) {
        e.Lea(r, Mem::At(Reg::ebp, q.value));
        return;
    }
    if (q.value < 0) throw CodegenError("a clump index is not negative");
    e.Load(r, Mem::At(Reg::ebp, kDSClumps));
    if (q.value != 0) e.Lea(r, Mem::At(r, kQESize * q.value));
}

void PollTimeSlice(Emitter& e, Label resume, ChunkReturn r, const QERef& q) {
    Label goOn = e.NewLabel();
    LoadQE(e, Reg::eax, q);
    e.Load(Reg::ecx, Mem::At(Reg::eax, kQEContext));
    e.AluMI(Alu::cmp, Mem::At(Reg::ecx, kContextTimeSlice), 0);
    e.JccShort(Cond::ne, goOn);
    ReturnResume(e, resume, r);
    e.Bind(goOn);
}

// Needs the QE in EAX on entry and pushes it first, so the data space becomes the first cdecl
// argument. A negative step emits no store, which lets a parked QE call again with the byte the
// engine left.
void CallStep(Emitter& e, int32_t step, StepTable t) {
    if (step > 255) throw CodegenError("a step is one byte");
    if (step >= 0) e.StoreByte(Mem::At(Reg::eax, kQEStep), static_cast<uint8_t>(step));
    if (t == StepTable::ebp) {
        // The constant serves here as data-space offset 0 and in the call below as table offset 0,
        // so changing it would move both reads.
        e.Load(Reg::ecx, Mem::At(Reg::ebp, kCProcsStep));  // [ebp+0]: the data space's table
        e.Push(Reg::eax);
        e.Push(Reg::ebp);
    } else {
        e.Load(Reg::edx, Mem::At(Reg::eax, kQEDataSpace));
        e.Load(Reg::ecx, Mem::At(Reg::edx));
        e.Push(Reg::eax);
        e.Push(Reg::edx);
    }
    e.CallMem(Mem::At(Reg::ecx, kCProcsStep));
    e.AluRI(Alu::add, Reg::esp, 8);
}

// The step's result is dropped: ReturnZero overwrites EAX whatever the step returned.
void FinishByStep(Emitter& e, ChunkReturn r, bool setStep, StepTable t, int32_t qeOffset) {
    e.Lea(Reg::eax, Mem::At(Reg::ebp, qeOffset));
    CallStep(e, setStep ? 5 : -1, t);
    ReturnZero(e, r);
}

void PollAbort(Emitter& e, const QERef& self, Label abortExit) {
    if (!abortExit.Valid()) throw CodegenError("the abort poll needs its exit");
    LoadQE(e, Reg::eax, self);
    e.AluMI8(Alu::cmp, Mem::At(Reg::eax, kQEArmed), 0);
    e.Jcc(Cond::ne, abortExit);
    // For the top-level QE the first compare has already read this same byte, at 136 + 38 = 174,
    // so the second is left out.
    if (!self.IsTopLevel()) {
        e.AluMI8(Alu::cmp, Mem::At(Reg::ebp, kDSTopArmed), 0);
        e.Jcc(Cond::ne, abortExit);
    }
}

// With the abort poll first, an armed QE whose slice has also run out takes the abort exit at once
// instead of returning the resume address.
void PollBackEdge(Emitter& e, const QERef& self, Label resume, Label abortExit, ChunkReturn r) {
    PollAbort(e, self, abortExit);
    PollTimeSlice(e, resume, r, self);
}

void ClumpAbortExit(Emitter& e, const QERef& self, std::initializer_list<QERef> successors, ChunkReturn r) {
    // ESI holds this QE across the calls; slots keep it.
    LoadQE(e, Reg::esi, self);
    for (const QERef& q : successors) {
        // The successor's address is rebuilt for every call because EAX does not survive a slot
        // call. With no successors the sequence just returns 0.
        LoadQE(e, Reg::eax, q);
        e.Push(Reg::esi);
        e.PushImm8(1);
        e.PushImm8(-1);
        e.Push(Reg::eax);
        e.CallSlot(421);
        e.AluRI(Alu::add, Reg::esp, 16);
    }
    ReturnZero(e, r);
}

// The dispatch after a step that returns an address or 0.
static void GoOnOrPark(Emitter& e, ChunkReturn r) {
    Label park = e.NewLabel();
    e.Test(Reg::eax, Reg::eax);
    e.JccShort(Cond::e, park);
    e.JmpReg(Reg::eax);
    e.Bind(park);
    ReturnZero(e, r);
}

// The error must be stored before LoadQE, which overwrites EAX. The record's address goes through
// ECX so that EAX is left holding the QE that CallStep expects.
void ReportNodeError(Emitter& e, const NodeErrorSite& s) {
    if (!s.errCont.Valid()) throw CodegenError("a node error needs its continuation");
    const int32_t pr = s.pauseRecord;
    e.StoreOffset(Mem::At(Reg::ebp, pr + 4), s.errCont);
    if (s.errorInEax)
        e.Store(Mem::At(Reg::ebp, pr + 8), Reg::eax);
    else
        e.StoreImm(Mem::At(Reg::ebp, pr + 8), s.error);
    e.StoreImm(Mem::At(Reg::ebp, pr + 12), s.node);
    e.Lea(Reg::ecx, Mem::At(Reg::ebp, pr));
    LoadQE(e, Reg::eax, s.qe);
    e.Store(Mem::At(Reg::eax, kQESavedResume), Reg::ecx);
    CallStep(e, 19);
    GoOnOrPark(e, s.ret);
}

void ClearPauseRecord(Emitter& e, const QERef& q) {
    LoadQE(e, Reg::eax, q);
    e.StoreImm(Mem::At(Reg::eax, kQESavedResume), 0);
}

// Fills the record from +4 to +47 and leaves its first word alone. The record gets code offsets
// for its continuations, while the QE's resume field gets the absolute address of the step call.
void PauseAtNode(Emitter& e, const PauseSite& s) {
    if (!s.resume.Valid()) throw CodegenError("a pause needs its continuation");
    if (s.step != 17 && s.step != 22) throw CodegenError("a pause enters step 17 or 22");
    const int32_t pr = s.pauseRecord;
    auto word = [&](int32_t at, uint32_t v) { e.StoreImm(Mem::At(Reg::ebp, pr + at), v); };
    e.StoreOffset(Mem::At(Reg::ebp, pr + 4), s.resume);
    e.StoreOffset(Mem::At(Reg::ebp, pr + 8), s.altResume.Valid() ? s.altResume : s.resume);
    word(12, s.kind);
    word(16, s.firstSignal);
    word(20, s.signalCount);
    word(24, s.node);
    word(28, s.arg);
    word(32, s.word32);
    word(36, s.word36);
    word(40, s.flagNode);
    word(44, s.clumpRecord);
    LoadQE(e, Reg::eax, s.qe);
    e.Lea(Reg::ecx, Mem::At(Reg::ebp, pr));
    e.Store(Mem::At(Reg::eax, kQESavedResume), Reg::ecx);
    // The step byte is stored ahead of the label. A rescheduled QE enters below this store, so the
    // byte the engine set in the meantime is not overwritten.
    e.StoreByte(Mem::At(Reg::eax, kQEStep), s.step);
    // A QE that step parks is rescheduled at its resume address: there it
    // calls step again, and the engine's step byte says what comes next.
    Label again = e.NewLabel();
    e.Bind(again);
    // Reached both by falling through and by rescheduling, so the QE is located again from EBP
    // instead of relying on what EAX holds.
    LoadQE(e, Reg::eax, s.qe);
    e.StoreAbs(Mem::At(Reg::eax, kQEResume), again);
    CallStep(e, -1);
    GoOnOrPark(e, s.ret);
}

// Follows the pattern of PauseAtNode: the step byte is stored once before the label, and a parked
// QE re-enters at the label and repeats only the call.
void CalleeStep(Emitter& e, uint8_t step, Label abortExit, ChunkReturn r) {
    if (step < 7 || step > 16) throw CodegenError("the callee QE's steps are 7 to 16");
    if (!abortExit.Valid()) throw CodegenError("a callee step needs the abort exit");
    Label again = e.NewLabel(), goOn = e.NewLabel();
    LoadQE(e, Reg::eax, QERef::Callee());
    e.StoreByte(Mem::At(Reg::eax, kQEStep), step);
    e.Bind(again);
    LoadQE(e, Reg::eax, QERef::Callee());
    e.StoreAbs(Mem::At(Reg::eax, kQEResume), again);
    CallStep(e, -1);
    // Code 2 is tested before 0, and neither test changes EAX, so the parking path can return it
    // as the 0 it already is.
    e.AluRI(Alu::cmp, Reg::eax, 2);
    e.Jcc(Cond::e, abortExit);
    e.Test(Reg::eax, Reg::eax);
    e.JccShort(Cond::ne, goOn);
    EmitReturn(e, r);  // EAX is 0
    e.Bind(goOn);
}

void CalleePrologue(Emitter& e, Label abortExit, ChunkReturn r) {
    Label body = e.NewLabel();
    e.AluMI8(Alu::cmp, Mem::At(Reg::ebp, kDSCallOptions), 0);
    e.Jcc(Cond::e, body);
    CalleeStep(e, 7, abortExit, r);
    e.Bind(body);
}

// Each step has its own resume label, so a QE parked in step 14 comes back there and does not
// repeat step 11. An abort result from step 11 skips step 14.
void CalleeEpilogue(Emitter& e, Label abortExit, ChunkReturn r) {
    CalleeStep(e, 11, abortExit, r);
    CalleeStep(e, 14, abortExit, r);
}

// Passes the address of the value, not the value itself. ECX keeps the table pointer throughout,
// as the pushes and the lea use only EDX.
void WriteDCO(Emitter& e, uint32_t dcoIndex, int32_t valueOffset) {
    e.Load(Reg::ecx, Mem::At(Reg::ebp, 0));
    if (valueOffset >= 0) {
        e.Lea(Reg::edx, Mem::At(Reg::ebp, valueOffset));
        e.Push(Reg::edx);
    } else {
        e.PushImm8(0);
    }
    PushArg(e, Arg::Imm(dcoIndex));
    e.Push(Reg::ebp);
    e.CallMem(Mem::At(Reg::ecx, kCProcsWriteDCO));
    e.AluRI(Alu::add, Reg::esp, 12);
}

// ---- procedures of the fixture code ----

void UnusedEntry(Emitter& e, uint32_t line) {
    CallSlotCdecl(e, 440, {Arg::R(Reg::ebp), Arg::Imm(line)});
    ReturnZero(e, ChunkReturn::ret);
}

void DcoCopyProcedure(Emitter& e) {
    e.Push(Reg::esi);
    e.Push(Reg::edi);
    // The two pushes above move the arguments up by 8, so the second argument, at +8 on entry, is
    // now at +16, with source and destination at +20 and +24.
    e.Load(Reg::ecx, Mem::At(Reg::esp, 16));  // the dco
    e.Load(Reg::ecx, Mem::At(Reg::ecx, 16));  // its value size
    e.Load(Reg::esi, Mem::At(Reg::esp, 20));
    e.Load(Reg::edi, Mem::At(Reg::esp, 24));
    // Copies ECX bytes upward, which relies on the direction flag being clear as cdecl requires. A
    // size of 0 copies nothing.
    e.RepMovsb();
    e.Pop(Reg::edi);
    e.Pop(Reg::esi);
    ReturnZero(e, ChunkReturn::ret);
}

// Takes the data space from its first stack argument instead of EBP, as a cdecl procedure called
// from outside a chunk must.
void PanelHook(Emitter& e, int32_t dsOffset) {
    e.Load(Reg::eax, Mem::At(Reg::esp, 4));
    e.Load(Reg::ecx, Mem::At(Reg::esp, 8));
    e.Store(Mem::At(Reg::eax, dsOffset), Reg::ecx);
    ReturnZero(e, ChunkReturn::ret);
}

// ---- waits on queues ----

void QueueTakeWait(Emitter& e, const QueueTake& t) {
    Label woken = e.NewLabel(), taken = e.NewLabel(), settled = e.NewLabel();
    constexpr int32_t kRecordValue = 24;
    // 651(record, QE, key, refnum, pass-on)
    e.PushImm8(t.preview ? 1 : 0);
    e.PushMem(Mem::At(Reg::ebp, t.refnum));
    e.PushImm32(t.key);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.qeOffset));
    e.Push(Reg::eax);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.record));
    e.Push(Reg::eax);
    e.CallSlot(651);
    e.AluRI(Alu::add, Reg::esp, 20);
    // The resume address before the call: a wake may run the QE at once.
    e.StoreAbs(Mem::At(Reg::ebp, t.qeOffset + kQEResume), woken);
    // The whole word is cleared and its address passed as the last argument. The lea must directly
    // follow this push, while ESP still points at the word.
    e.PushImm8(0);  // the retry byte's word
    e.Lea(Reg::eax, Mem::At(Reg::esp));
    e.Push(Reg::eax);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.record));
    e.Push(Reg::eax);
    e.PushImm32(t.key);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.value));
    e.Push(Reg::eax);
    e.PushMem(Mem::At(Reg::ebp, t.refnum));
    e.CallSlot(t.preview ? 672 : 671);
    e.AluRI(Alu::add, Reg::esp, 20);
    // Taking the retry word off the stack before any branch leaves ESP balanced on the error,
    // parked and taken paths alike.
    e.Pop(Reg::ecx);
    e.Test(Reg::eax, Reg::eax);
    e.Jcc(Cond::ne, settled);
    // Only the low byte is the retry flag. The and also sets the flags for the jump: 0 means the
    // value was taken at once, nonzero that the chunk parks.
    e.AluRI(Alu::and_, Reg::ecx, 0xFF);
    e.Jcc(Cond::e, taken);
    ReturnZero(e, t.ret);  // parked
    e.Bind(woken);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.record));
    e.Push(Reg::eax);
    e.CallSlot(652);
    e.AluRI(Alu::add, Reg::esp, 4);
    // The value is copied out of the record between slots 652 and 653, and before slot 654
    // disposes of the record.
    e.Load(Reg::ecx, Mem::At(Reg::ebp, t.record + kRecordValue));
    e.Store(Mem::At(Reg::ebp, t.value), Reg::ecx);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.record));
    e.Push(Reg::eax);
    e.CallSlot(653);
    e.AluRI(Alu::add, Reg::esp, 4);
    e.Bind(taken);
    // Needed by the resumed path, which falls in here with whatever slot 653 left in EAX. The
    // error path jumps past it so that its code is the one stored.
    e.AluRR(Alu::xor_, Reg::eax, Reg::eax);
    e.Bind(settled);
    e.Store(Mem::At(Reg::ebp, t.error), Reg::eax);
    // The immediate, failed and resumed takes all meet here, so the record is disposed of once on
    // each. The parked path returned earlier and leaves the record for the wake.
    e.Lea(Reg::eax, Mem::At(Reg::ebp, t.record));
    e.Push(Reg::eax);
    e.CallSlot(654);
    e.AluRI(Alu::add, Reg::esp, 4);
}

}  // namespace codegen
