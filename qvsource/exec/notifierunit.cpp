// The notifier's unit, one-element store, numbers, sending and waiting
// (notifierunit.h).
#include "qvsource/exec/notifierunit.h"

#include <atomic>

#include "mgsource/mgerrors.h"
#include "mgsource/timedate.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/synchrec.h"

namespace {

std::atomic<uint32_t> gNotificationCounter{0};

MechRec* NewNotifierUnit() { return new NotifierUnit(); }

void ReserveOne(MechRec* unit) { unit->store->Reserve(1); }

// The stored notification, if any, is destroyed; the word is its number.
void Replace(MechRec* unit, QvVariant& copy, uint32_t word) {
    unit->store->ReplaceAllTaking(copy);
    static_cast<NotifierUnit*>(unit)->storedSeq = word;
}

}  // namespace

const MechStoreOps kNotifierStoreOps = {NewNotifierUnit, ReserveOne, Replace};

uint32_t NextNotificationNumber() {
    // fetch_add returns the old value, so the number is that plus 1. From 0xFFFFFFFF the sum wraps
    // to 0, which is reserved for "none", and the loop draws again and gets 1.
    uint32_t s = gNotificationCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (s == 0) s = gNotificationCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return s;
}

uint32_t NotificationCounter() { return gNotificationCounter.load(std::memory_order_relaxed); }
void SetNotificationCounter(uint32_t value) { gNotificationCounter.store(value, std::memory_order_relaxed); }

bool NotificationNewer(uint32_t s, uint32_t lastSeen) { return lastSeen == 0 ? s != 0 : MillisecCmp(s, lastSeen) > 0; }

MgErr NotifierMechFactory::Send(uint32_t refnum, const QvVariant* value) {
    UnitAccess access(Class(), refnum);
    MechRec* u = access.Unit();
    // A failed send still uses up a number, here as in the failures further down.
    if (!u || !value) {
        NextNotificationNumber();
        return mgArgErr;
    }
    access.Lock();
    // Drawn inside the unit mutex, so sends on one notifier get their numbers in the order in
    // which they run.
    uint32_t s = NextNotificationNumber();
    if (u->destroyed) return mgArgErr;
    // The type is checked only against a stored notification; an empty store lets the value
    // through.
    if (u->store->Size() > 0 && TDCompare(u->store->Front().GetTD(), value->GetTD()) != 0) return mechTypeMismatch;
    // The copy and the room for it are obtained before any waiter is woken, so that storing needs
    // no new memory once the value has been handed out.
    QvVariant copy(*value);
    ReserveOne(u);
    bool consumed = u->readers->WakeWithValue(*value, s, refnum) != 0;
    u->lastPut = s;
    // When a waiter consumed the value, the older one stays stored: with 5 stored and 6 consumed,
    // lastPut is 6 and storedSeq still 5.
    if (!consumed) Replace(u, copy, s);
    return noErr;
}

MgErr NotifierMechFactory::Wait(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                                uint8_t ignorePrevious, uint32_t* lastSeen, uint8_t* retry) {
    if (valueOut) *valueOut = nullptr;
    if (retry) *retry = 0;
    if (!valueOut || !r || !retry || !lastSeen) return mgArgErr;
    UnitAccess access(Class(), refnum);
    NotifierUnit* u = static_cast<NotifierUnit*>(access.Unit());
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    uint32_t seen = *lastSeen;
    // Compared by the stored element's own number, not lastPut: with 5 stored, lastPut 6 and 5
    // already seen, nothing is delivered and the node registers.
    if (!ignorePrevious && u->store->Size() > 0 && NotificationNewer(u->storedSeq, seen)) {
        uint32_t s = u->storedSeq;
        u->store->TakeFrontNew(valueOut, r->passOn != 0);
        *lastSeen = s;
        return noErr;
    }
    // Registering under the same lock as the check above leaves no gap in which a send could go
    // unnoticed. On an error, retry stays 0 and *lastSeen is unchanged.
    MgErr err = u->readers->AddWaiter(key, r, refnum);
    if (err != noErr) return err;
    *retry = 1;
    // Only forwards: a wake writes the newer number into the record.
    if (NotificationNewer(u->lastPut, seen)) *lastSeen = u->lastPut;
    return noErr;
}
