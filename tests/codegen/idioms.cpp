// The sequences of generated code. Field offsets used here: QE +4 node
// record, +8 data space, +12 resume address, +24 bound context, +38 armed;
// context +24 time slice; data space +0 procedure table, +64 rights, +80
// callee QE, +288 entry address; procedure table +64 codeStart; trailer +8
// callback table.
#include "tests/codegen/idioms.h"

#include <vector>

namespace codegen {

namespace {

constexpr int32_t kQENode = 4;
constexpr int32_t kQEDataSpace = 8;
constexpr int32_t kQEResume = 12;
constexpr int32_t kQEContext = 24;
constexpr int32_t kQEArmed = 38;
constexpr int32_t kContextTimeSlice = 24;
constexpr int32_t kDSRights = 64;
constexpr int32_t kDSEntry = 288;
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

void PollTimeSlice(Emitter& e, Label resume, ChunkReturn r, int32_t qeOffset) {
    Label goOn = e.NewLabel();
    e.Lea(Reg::eax, Mem::At(Reg::ebp, qeOffset));
    e.Load(Reg::ecx, Mem::At(Reg::eax, kQEContext));
    e.AluMI(Alu::cmp, Mem::At(Reg::ecx, kContextTimeSlice), 0);
    e.JccShort(Cond::ne, goOn);
    ReturnResume(e, resume, r);
    e.Bind(goOn);
}

void InitEntry(Emitter& e, Label codeStart, bool fillServerCProcs) {
    e.Load(Reg::eax, Mem::At(Reg::esp, 4));
    e.Load(Reg::ecx, Mem::At(Reg::eax));
    e.StoreAbs(Mem::At(Reg::ecx, kCProcsCodeStart), codeStart);
    if (fillServerCProcs) {
        // The data space begins with its table pointer: its address is the
        // address of that pointer.
        e.Push(Reg::eax);
        e.CallSlot(435);
        e.AluRI(Alu::add, Reg::esp, 4);
    }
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

static void CallSlotOnly(Emitter& e, uint32_t slot, SlotCall form, Reg scratch) {
    switch (form) {
        case SlotCall::rel32: e.CallSlot(slot); break;
        case SlotCall::abs32:
            if (scratch == Reg::esp) throw CodegenError("esp cannot hold a slot address");
            e.MovSlot(scratch, slot);
            e.CallReg(scratch);
            break;
        case SlotCall::table:
            e.CheckSlot(slot);
            e.Load(Reg::ecx, Mem::Abs(e.Trailer(), kTrailerTable));
            e.CallMem(Mem::At(Reg::ecx, static_cast<int32_t>(4 * slot)).Disp32());
            break;
    }
}

// cdecl: the arguments right to left before the call, popped after it.
static int32_t PushArgs(Emitter& e, std::initializer_list<Arg> args) {
    std::vector<Arg> list(args);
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
    int32_t bytes = PushArgs(e, args);
    e.MovImm(scratch, address);
    e.CallReg(scratch);
    PopArgs(e, bytes);
}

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

void Clobber(Emitter& e, uint32_t seed, bool setDF) {
    for (Reg r : {Reg::eax, Reg::ecx, Reg::edx, Reg::ebx, Reg::ebp, Reg::esi, Reg::edi})
        e.MovImm(r, ClobberValue(seed, r));
    if (setDF) e.Std();
}

void CallWithEntryEsp(Emitter& e, const Arg& target, uint8_t entryEspMod16, Reg keep) {
    if (entryEspMod16 % 4 != 0 || entryEspMod16 > 12) throw CodegenError("entry ESP mod 16 must be 0, 4, 8 or 12");
    if (keep != Reg::ebx && keep != Reg::esi && keep != Reg::edi)
        throw CodegenError("ESP must be kept in a register the callee keeps");
    e.Mov(keep, Reg::esp);
    e.AluRI(Alu::and_, Reg::esp, -16);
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

void RecordEntry(Emitter& e, int32_t off) {
    e.Store(Mem::At(Reg::ebp, off + 0), Reg::eax);
    e.Store(Mem::At(Reg::ebp, off + 4), Reg::ebp);
    for (int32_t i = 0; i < 4; ++i) {
        e.Load(Reg::ecx, Mem::At(Reg::esp, 4 + 4 * i));
        e.Store(Mem::At(Reg::ebp, off + 8 + 4 * i), Reg::ecx);
    }
    e.Pushfd();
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

void SubVIEpilogue(Emitter& e, Label entry, ChunkReturn r) {
    Label next = e.NewLabel(), leave = e.NewLabel();
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kDSRights));
    e.Push(Reg::eax);
    e.CallSlot(422);
    e.AluRI(Alu::add, Reg::esp, 4);
    e.AluRI(Alu::cmp, Reg::eax, 1);
    e.JccShort(Cond::b, next);
    e.JccShort(Cond::e, leave);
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
    e.Lea(Reg::edx, Mem::At(Reg::ebp, kDSRights));
    e.Push(Reg::edx);
    PushArg(e, qe);
    e.CallSlot(425);
    e.AluRI(Alu::add, Reg::esp, 8);
}

}  // namespace codegen
