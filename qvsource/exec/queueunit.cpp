// The element operations of both factories and the queue's store
// (queueunit.h). Every operation runs under the unit mutex; the waiter sets
// take their own mutex inside it, and woken QEs are scheduled before the
// unit mutex is released.
//
// Nothing is lost or half made: a put copies its element and makes room
// before it wakes anyone, and a wake copies for every waiter before it
// settles one; a take copies the front before it removes it; a flush hands
// its elements over before it removes them.
#include "qvsource/exec/queueunit.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/synchrec.h"

namespace {

constexpr char kSrc[] = "QueueUnit";
constexpr int32_t kEndLine = 65;

MechRec* NewQueueUnit() { return new QueueUnit(); }

void ReserveOneMore(MechRec* unit) { unit->store->Reserve(unit->store->Size() + 1); }

void StoreAtEnd(MechRec* unit, QvVariant& copy, uint32_t end) {
    if (end == kQueueEndFront) {
        unit->store->PrependTaking(copy);
        return;
    }
    if (end != kQueueEndBack) {
        DevAssertSite site(kSrc, kEndLine, kEmptyCtx, 0);
        DevAssert(&site, "Must set which end of the Queue to add to. See QueueEnqueue()");
    }
    unit->store->PushBackTaking(copy);
}

void SetRecordValue(RelaunchData* r, const QvVariant* value) {
    ThMutexGuard rec(r->mutex);
    r->value = const_cast<QvVariant*>(value);
}

}  // namespace

const MechStoreOps kQueueStoreOps = {NewQueueUnit, ReserveOneMore, StoreAtEnd};

QvVariant* MechCopyAll(MechRec* unit, int32_t* count) {
    int32_t n = unit->store->Size();
    *count = n;
    if (n == 0) return nullptr;
    QvVariant* copies = NewQvVariantArray(n);
    if (!copies) throw QVExcept(mFullErr, "no array for the elements", kSrc, __LINE__);
    for (int32_t i = 0; i < n; ++i) {
        MgErr err = copies[i].AssignFrom(unit->store->At(i));
        if (err != noErr) {
            DestroyQvVariant(copies, kQvVariantFreeFlag | kQvVariantArrayFlag);
            throw QVExcept(err, "copying an element", kSrc, __LINE__);
        }
    }
    return copies;
}

// ---- put ----

MgErr MechFactory::Put(uint32_t refnum, uint32_t word, const QvVariant* value, uint32_t key, RelaunchData* r,
                       uint8_t* retry) {
    if (retry) *retry = 0;
    if (!value) return mgArgErr;
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    if (retry) *retry = 1;
    access.Lock();
    if (u->destroyed) return mgArgErr;  // retry stays 1; the caller looks at the result first
    SynchRec* writers = u->writers;
    if (writers && (!r || !retry)) {
        // A bounded put may have to wait, and cannot without both.
        if (retry) *retry = 0;
        return mgArgErr;
    }
    if (u->store->Size() > 0 && TDCompare(u->store->Front().GetTD(), value->GetTD()) != 0) {
        if (retry) *retry = 0;
        return mechTypeMismatch;
    }
    if (writers) SetRecordValue(r, value);
    QvVariant copy(*value);
    ops_.reserve(u);
    bool consumed = u->readers->WakeWithValue(*value, word, refnum) != 0;
    u->lastPut = word;
    if (consumed || !writers || u->store->Size() < writers->Limit()) {
        if (retry) *retry = 0;
        if (!consumed) ops_.store(u, copy, word);
        return noErr;
    }
    // Full: the writer waits for room (retry stays 1).
    MgErr err = writers->AddWaiter(key, r, refnum);
    if (err != noErr) *retry = 0;
    return err;
}

MgErr MechFactory::GetSequence(uint32_t refnum, uint32_t* out) {
    if (!out) return mgArgErr;
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    *out = u->lastPut;
    return noErr;
}

// ---- take ----

MgErr MechFactory::TakeOrWait(uint32_t refnum, uint32_t, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                              uint8_t forceWait, uint8_t* retry) {
    if (valueOut) *valueOut = nullptr;
    if (retry) *retry = 0;
    if (!valueOut || !r || !retry) return mgArgErr;
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    if (forceWait || u->store->Size() == 0) {
        bool registered = false;
        MgErr err = u->readers->AddWaiter(key, r, refnum, &registered);
        if (err != noErr) return err;
        *retry = 1;
        // A waiting writer with room, or one that could hand its element
        // to this reader, is woken now: only takes wake writers, and
        // without this one both would wait for ever.
        if (registered && u->writers && u->writers->WaiterCount() > 0) u->writers->WakeNext(refnum);
        return noErr;
    }
    u->store->TakeFrontNew(valueOut, r->passOn != 0);
    // Dequeue or preview alike: the first waiting writer tries again.
    if (u->writers) u->writers->WakeNext(refnum);
    return noErr;
}

MgErr MechFactory::Take(uint32_t refnum, uint32_t reserved, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                        uint8_t* retry) {
    return TakeOrWait(refnum, reserved, valueOut, key, r, 0, retry);
}

// ---- flush ----

MgErr MechFactory::Flush(uint32_t refnum, UHandle* elements) {
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (elements && u->store->Size() > 0) {
        int32_t n = 0;
        QvVariant* copies = MechCopyAll(u, &n);
        bool hadArray = *elements != nullptr;
        if (hadArray) {
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "Found memory leak, i think");
        }
        MgErr err = QvVariantsToArray(copies, n, elements);
        DestroyQvVariant(copies, kQvVariantFreeFlag | kQvVariantArrayFlag);
        if (err != noErr) {
            // The elements stay: a flush that cannot hand them over must
            // not lose them.
            if (!hadArray && *elements) {
                DSDisposeHandle(*elements);
                *elements = nullptr;
            }
            return err;
        }
    }
    u->store->Clear();
    if (u->writers) u->writers->WakeAll(0, refnum);
    return noErr;
}
