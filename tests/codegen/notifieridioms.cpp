// The notifier forms of the wait idiom (notifieridioms.h).
#include "tests/codegen/notifieridioms.h"

namespace codegen {

namespace {

constexpr int32_t kQEResume = 12;
constexpr int32_t kRecordRefnum = 20;
constexpr int32_t kRecordValue = 24;
constexpr int32_t kRecordSequence = 36;

Mem D(int32_t offset) { return Mem::At(Reg::ebp, offset); }

void PushAddress(Emitter& e, int32_t offset) {
    e.Lea(Reg::eax, D(offset));
    e.Push(Reg::eax);
}

void RecordCall(Emitter& e, uint32_t slot, int32_t record) {
    PushAddress(e, record);
    e.CallSlot(slot);
    e.AluRI(Alu::add, Reg::esp, 4);
}

// 651(record, QE, key, refnum, pass-on 1): a notifier wait only looks.
void SetUpRecord(Emitter& e, int32_t record, int32_t qeOffset, uint32_t key, int32_t refnum) {
    e.PushImm8(1);
    e.PushMem(D(refnum));
    e.PushImm32(key);
    PushAddress(e, qeOffset);
    PushAddress(e, record);
    e.CallSlot(651);
    e.AluRI(Alu::add, Reg::esp, 20);
}

// Last-seen takes the record's number when it is newer: any number but 0
// when nothing was seen, else a signed difference above 0 (the numbers
// wrap).
void TakeNewerNumber(Emitter& e, int32_t record, int32_t lastSeen) {
    Label store = e.NewLabel(), skip = e.NewLabel();
    e.Load(Reg::ecx, D(record + kRecordSequence));
    e.Test(Reg::ecx, Reg::ecx);
    e.Jcc(Cond::e, skip);
    e.Load(Reg::edx, D(lastSeen));
    e.Test(Reg::edx, Reg::edx);
    e.Jcc(Cond::e, store);
    e.Mov(Reg::eax, Reg::ecx);
    e.AluRR(Alu::sub, Reg::eax, Reg::edx);
    e.Test(Reg::eax, Reg::eax);
    e.Jcc(Cond::le, skip);
    e.Bind(store);
    e.Store(D(lastSeen), Reg::ecx);
    e.Bind(skip);
}

// After a wake, under the record's mutex: its value, and its number when
// newer.
void ReadWokenRecord(Emitter& e, int32_t record, int32_t value, int32_t lastSeen) {
    RecordCall(e, 652, record);
    e.Load(Reg::ecx, D(record + kRecordValue));
    e.Store(D(value), Reg::ecx);
    TakeNewerNumber(e, record, lastSeen);
    RecordCall(e, 653, record);
}

}  // namespace

void NotifierWaitIdiom(Emitter& e, const NotifierWait& w) {
    Label woken = e.NewLabel(), taken = e.NewLabel(), settled = e.NewLabel();
    SetUpRecord(e, w.record, w.qeOffset, w.key, w.refnum);
    // The resume address before the call: a wake may run the QE at once.
    e.StoreAbs(D(w.qeOffset + kQEResume), woken);
    e.PushImm8(0);  // the retry byte's word
    e.Lea(Reg::eax, Mem::At(Reg::esp));
    e.Push(Reg::eax);
    PushAddress(e, w.lastSeen);
    e.PushImm8(w.ignorePrevious ? 1 : 0);
    PushAddress(e, w.record);
    e.PushImm32(w.key);
    PushAddress(e, w.value);
    e.PushMem(D(w.refnum));
    e.CallSlot(660);
    e.AluRI(Alu::add, Reg::esp, 28);
    e.Pop(Reg::ecx);
    e.Test(Reg::eax, Reg::eax);
    e.Jcc(Cond::ne, settled);
    e.AluRI(Alu::and_, Reg::ecx, 0xFF);
    e.Jcc(Cond::e, taken);
    ReturnZero(e, w.ret);  // parked
    e.Bind(woken);
    ReadWokenRecord(e, w.record, w.value, w.lastSeen);
    e.Bind(taken);
    e.AluRR(Alu::xor_, Reg::eax, Reg::eax);
    e.Bind(settled);
    e.Store(D(w.error), Reg::eax);
    RecordCall(e, 654, w.record);
}

void NotifierMultiWaitIdiom(Emitter& e, const NotifierMultiWait& w) {
    if (w.count == 0) throw CodegenError("a multi-wait needs a notifier");
    Label woken = e.NewLabel(), answered = e.NewLabel(), cancel = e.NewLabel();
    SetUpRecord(e, w.record, w.qeOffset, w.key, w.refnums);
    e.StoreImm(D(w.collected), 0);
    e.StoreAbs(D(w.qeOffset + kQEResume), woken);
    e.PushImm8(0);  // the retry byte's word, below every call's arguments
    for (uint32_t i = 0; i < w.count; ++i) {
        e.Lea(Reg::eax, Mem::At(Reg::esp));
        e.Push(Reg::eax);
        PushAddress(e, w.scratch);
        PushAddress(e, w.refnumsOut);
        PushAddress(e, w.lastSeen);
        e.PushImm8(w.ignorePrevious ? 1 : 0);
        PushAddress(e, w.record);
        PushAddress(e, w.array);
        e.PushImm32(w.key);
        PushAddress(e, w.collected);
        e.PushImm32(i);
        e.PushImm32(w.count);
        PushAddress(e, w.variants);
        e.PushMem(D(w.refnums + static_cast<int32_t>(4 * i)));
        e.CallSlot(661);
        e.AluRI(Alu::add, Reg::esp, 52);
    }
    // Only the last call's answer counts.
    e.Pop(Reg::ecx);
    e.AluRI(Alu::and_, Reg::ecx, 0xFF);
    e.Jcc(Cond::e, answered);
    ReturnZero(e, w.ret);  // parked
    e.Bind(woken);
    ReadWokenRecord(e, w.record, w.value, w.lastSeen);
    // The notifier that woke it; a settled record's words no longer change.
    e.Load(Reg::ecx, D(w.record + kRecordRefnum));
    e.Store(D(w.wokenBy), Reg::ecx);
    e.StoreImm(D(w.error), 0);
    e.Jmp(cancel);
    e.Bind(answered);
    e.Store(D(w.error), Reg::eax);
    e.StoreImm(D(w.value), 0);
    e.StoreImm(D(w.wokenBy), 0);
    e.Bind(cancel);
    // The registrations left on the other notifiers go.
    for (uint32_t i = 0; i < w.count; ++i) {
        e.PushImm32(w.key);
        e.PushMem(D(w.refnums + static_cast<int32_t>(4 * i)));
        e.CallSlot(664);
        e.AluRI(Alu::add, Reg::esp, 8);
    }
    RecordCall(e, 654, w.record);
}

}  // namespace codegen
