// Library clients (see dllclient.h). Library calls come from any thread:
// slots are taken with an atomic exchange, so no two threads get one data
// space; slot growth and every VI refnum operation run on the main thread
// through deferred callbacks, and waiting threads are woken by the VI's
// slot event (an auto-reset event: a woken taker passes the wake on while
// others still wait). A client is known by the engine's list of live
// clients, so that a pointer the engine did not make is refused unread.
#include "qvsource/loader/dllclient.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/cbslots.h"
#include "mgsource/eventq.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstart.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/openvi.h"
#include "qvsource/net/viserver.h"

namespace {

// Lets library threads load VIs, borrow a data space, run a VI in it and give it back.
// InitQVClient registers a client and posts its load to the main thread, which opens several
// refnums for each VI and signals when done; WaitQVDLLReady waits for that and reports the first
// error. After that ReserveEPDS, CallVIFromDll and ReleaseEPDS are used in this order, with
// CopyDefForQVDLL to fill in defaults. A slot's ds pointer is non-null while the data space is
// free and null while it is lent out; the shadow array keeps the pointer throughout, so a
// reservation can be checked against it.
constexpr int32_t kQuickTries = 8;

// ---- the live clients ----

constexpr int32_t kMaxClients = 256;
// An entry is null when free. The pointers are compared with what a caller passes in, and only a
// match is dereferenced.
DllClientTask* gClients[kMaxClients];
int32_t gClientsUsed = 0;  // entries below it may be taken; it only grows
std::mutex gClientsLock;   // held to add or remove; lookups read without it

// Takes the lowest free entry and answers false when all 256 are in use. With entries 0 to 2 used
// and 1 freed, the next client goes into 1 and gClientsUsed stays 3.
bool Register(DllClientTask* c) {
    std::lock_guard<std::mutex> g(gClientsLock);
    for (int32_t i = 0; i < kMaxClients; ++i)
        if (!__atomic_load_n(&gClients[i], __ATOMIC_RELAXED)) {
            __atomic_store_n(&gClients[i], c, __ATOMIC_RELEASE);
            // Raised only after the entry is written, so a lookup without the lock that sees the
            // new count also sees the client in it.
            if (i >= gClientsUsed) __atomic_store_n(&gClientsUsed, i + 1, __ATOMIC_RELEASE);
            return true;
        }
    return false;
}

// Clears the entry but leaves gClientsUsed as it is. Lookups simply pass over the null, and
// Register uses it again.
void Unregister(DllClientTask* c) {
    std::lock_guard<std::mutex> g(gClientsLock);
    for (DllClientTask*& slot : gClients)
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == c) __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
}

// The gate for pointers that come from a library. It needs no lock, because entries are published
// with release stores and read here with acquire loads.
bool IsClient(const DllClientTask* c) {
    if (!c) return false;
    int32_t n = __atomic_load_n(&gClientsUsed, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < n; ++i)
        if (__atomic_load_n(&gClients[i], __ATOMIC_ACQUIRE) == c) return c->base.kind == kClientKindDll;
    return false;
}

// ---- the task ----

void RunTask(ClientTask* task) { DllClientTaskRun(task); }
// ClientTaskPost passes this value on to WPostCallback.
int32_t PostingMode(ClientTask*) { return 1; }
// Declared early because the operations table below needs its address, while its body needs
// ReleaseSlots.
void DestroyTask(ClientTask* task);

// The initialisers are positional, so their order must follow the members of ClientTaskOps.
const ClientTaskOps kDllClientOps = {RunTask, DestroyTask, PostingMode};

// Copes with a record whose loading stopped early. Slots that were never filled have a viRef of 0
// from the cleared allocation and are skipped, and a record without a slot array has no refnums to
// release.
void ReleaseSlots(DllVIRecord* r) {
    if (r->slots) {
        for (int32_t i = 0; i < r->slotCount; ++i)
            if (r->slots[i].viRef) ReleaseVIRef(r->slots[i].viRef);
        AZDisposePtr(r->slots);
    }
    ThEventDestroy(r->slotEvent);
    ThMutexDestroy(r->slotMutex);
}

// The cast relies on base being the first member of DllClientTask, as does every other change
// between the two pointer types here.
void DestroyTask(ClientTask* task) {
    DllClientTask* c = reinterpret_cast<DllClientTask*>(task);
    // Comes first, so IsClient refuses the pointer from now on, before anything behind it is
    // freed.
    Unregister(c);
    if (c->records) {
        for (uint32_t i = 0; i < c->viCount; ++i) ReleaseSlots(&c->records[i]);
        AZDisposePtr(c->records);
    }
    AZDisposePtr(c->errorText);
    ThEventDestroy(c->base.event);
    AZDisposePtr(c);
}

// Writes a length byte followed by the characters, with no closing zero: "Main" becomes 4, M, a,
// i, n. Longer text is cut at kDllMaxNameBytes, so out needs room for that many bytes plus one.
void SetPStr(uint8_t* out, const char* text) {
    size_t n = strnlen(text, kDllMaxNameBytes);
    out[0] = static_cast<uint8_t>(n);
    memcpy(out + 1, text, n);
}

// The list as the library gave it: 1 to kDllMaxNames entries, the last
// (the folder) not empty, no entry longer than kDllMaxNameBytes.
bool ListFits(const DllVIList* list) {
    // The count is checked before it is used as an index. A count of 0 would make count - 1 wrap
    // to a huge number in the next step.
    if (!list || list->count < 1 || list->count > static_cast<uint32_t>(kDllMaxNames) || !list->entries)
        return false;
    const char* folder = list->entries[list->count - 1];
    if (!folder || !folder[0]) return false;
    // strnlen looks at no more than one byte past the limit, so an overlong or unterminated entry
    // is refused without reading on. Null names pass here; LoadVI reports them as mgArgErr.
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->entries[i] && strnlen(list->entries[i], kDllMaxNameBytes + 1) > kDllMaxNameBytes) return false;
    return true;
}

// Follows two handles, testing each level, and returns a pointer into the type handle's own block,
// not a copy. Null means that there is no type to offer.
const void* ConPaneType(VIDataSpace* ds) {
    if (!ds || !ds->vi || !*ds->vi || !(*ds->vi)->conPaneTypes) return nullptr;
    return *(*ds->vi)->conPaneTypes;
}

// One slot of a VI: its refnum's call data space, or 0 (1026 recorded when
// the call data space cannot be made).
void FillSlot(DllClientTask* c, DllVIRecord* r, int32_t k, uint32_t ref) {
    uint32_t callRecord = 0;
    VIDataSpace* ds = nullptr;
    // The error is recorded, but the refnum is still stored below, so that ReleaseSlots can
    // release it later.
    if (VIRefFinishCall(ref, &callRecord, &ds, 0) != noErr || !ds) {
        DllClientSetError(c, kDllNoDataSpace, r->name);
        ds = nullptr;
    }
    // Written before the slot's ds is published, so a thread that takes the data space can already
    // find it in the shadow array when it calls or releases.
    r->shadow[k] = ds;
    __atomic_store_n(&r->slots[k].viRef, ref, __ATOMIC_RELAXED);
    __atomic_store_n(&r->slots[k].ds, ds, __ATOMIC_RELEASE);
}

// Steps 2 and 3 of the run for one VI.
void LoadVI(DllClientTask* c, DllVIRecord* r, Path folder, const char* name) {
    // Opens the first refnums of one VI. Errors go into the client instead of being returned, and
    // the caller's loop stops on them.
    if (!name) {
        DllClientSetError(c, mgArgErr, nullptr);
        return;
    }
    // Set before anything else can fail, since the error reports below quote the name from the
    // record.
    SetPStr(r->name, name);
    // Allocated at its full size from the start, so AddEPDSSlots can add slots without moving the
    // array under threads that scan it. The zeroed memory makes every slot start without a refnum
    // or data space.
    r->slots = reinterpret_cast<DllSlot*>(AZNewPClr(sizeof(DllSlot) * kDllMaxSlots));
    MgErr err = r->slots ? ThEventCreate(&r->slotEvent, "DllSlotEvent", 0) : mFullErr;
    if (!err) err = ThMutexCreate(&r->slotMutex, "DllSlotMutex");
    // Any failure to get the array, the event or the mutex is reported as out of memory, whatever
    // its own code was.
    if (err) {
        DllClientSetError(c, mFullErr, r->name);
        return;
    }
    // Builds the full path from a private copy of the folder, because the caller uses the same
    // folder for the next VI.
    Path path = FEmptyPath(nullptr);
    if (!path || FPathCpy(path, folder) != noErr || FAppendName(path, r->name) != noErr) {
        FDisposePath(path);
        DllClientSetError(c, mFullErr, r->name);
        return;
    }
    // Set before the slots are filled, which is harmless as reservations wait for the client to be
    // done. If the loop stops early, the remaining slots are zero and are skipped by TakeSlot and
    // ReleaseSlots.
    r->slotCount = kDllFirstSlots;
    for (int32_t k = 0; k < kDllFirstSlots; ++k) {
        uint32_t ref = 0;
        err = OpenVIRefByPath(-1, path, kVIRefForCalls, &ref);
        if (err) {
            DllClientSetError(c, err, r->name);
            // The error is already recorded at this point, and the result and handle of this load
            // are dropped, so it does not change what the library is told.
            if (err == fNotFound) {
                VIHandle vi = nullptr;
                LoadVIByPath(r->name, path, &vi, 0, nullptr);
            }
            break;
        }
        FillSlot(c, r, k, ref);
        // The count comes from the first slot that has a data space. Later slots belong to the
        // same VI and need not ask again.
        if (r->shadow[k] && !r->paramCount) {
            const void* td = ConPaneType(r->shadow[k]);
            r->paramCount = td ? TDNumElts(static_cast<TDPtr>(static_cast<const uint8_t*>(td))) : 0;
        }
    }
    FDisposePath(path);
}

void Finish(ClientTask* task) {
    // The release store comes before the signal, so a thread that sees done set also sees the
    // records and the error written during the load.
    __atomic_store_n(&task->done, 1u, __ATOMIC_RELEASE);
    ThEventSignal(task->event);
}

// Runs as a posted callback. The task pointer travels as a 32-bit word and is widened back here.
void PostedRun(uint32_t task, uint32_t, uint32_t, uint32_t) {
    ClientTask* t = reinterpret_cast<ClientTask*>(static_cast<uintptr_t>(task));
    t->ops->run(t);
}

// Only hands the words on. AddEPDSSlots checks the client itself, because it may have gone between
// the post and this call.
void PostedAddSlots(uint32_t client, uint32_t vi, uint32_t, uint32_t) {
    AddEPDSSlots(reinterpret_cast<DllClientTask*>(static_cast<uintptr_t>(client)), static_cast<int32_t>(vi));
}

// Callback arguments are 32-bit words, so pointers are narrowed for the trip. The round trip keeps
// a pointer whole only where pointers are 32 bits wide.
uint32_t W(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The VI's record when the client is live, done and the index valid.
DllVIRecord* RecordOf(const DllClientTask* c, int32_t vi) {
    // Negative numbers are refused before the unsigned comparison. This tests only the index and
    // the arrays; callers check the client with IsClient beforehand.
    if (vi < 0 || static_cast<uint32_t>(vi) >= c->viCount || !c->records) return nullptr;
    DllVIRecord* r = &c->records[vi];
    return r->slots ? r : nullptr;
}

bool Done(const ClientTask* t) { return __atomic_load_n(&t->done, __ATOMIC_ACQUIRE) != 0; }

// The slot whose data space the reservation names, or -1.
int32_t ShadowSlot(const DllVIRecord* r, const VIDataSpace* ds) {
    // Slots without a data space have a null shadow entry, so a null argument would match one of
    // them if it were let through.
    if (!ds) return -1;
    int32_t n = __atomic_load_n(&r->slotCount, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < n; ++i)
        if (r->shadow[i] == ds) return i;
    return -1;
}

// The event wakes one thread at a time, so each thread that takes or returns a slot passes the
// signal on while others are waiting.
void WakeNextWaiter(DllVIRecord* r) {
    if (__atomic_load_n(&r->waiters, __ATOMIC_SEQ_CST) > 0) ThEventSignal(r->slotEvent);
}

// Clears the caller's outputs, so an old reservation cannot be mistaken for a new one. Either
// output may be null, since ReserveEPDS comes here for missing arguments too.
MgErr FailReserve(DllReservation* res, int32_t* slot, MgErr err) {
    if (res) memset(res, 0, sizeof *res);
    if (slot) *slot = -1;
    return err;
}

// Must be called only by the thread that has just taken ds out of slot i, since it gives the data
// space to the caller.
MgErr FillReservation(VIDataSpace* ds, int32_t i, DllReservation* res, int32_t* slot) {
    res->conPaneType = ConPaneType(ds);
    ParamTable* table = static_cast<ParamTable*>(ds->paramTable);
    res->params = table ? table->entries : nullptr;
    res->ds = ds;
    *slot = i;
    return noErr;
}

// Takes the first free slot's data space; -1 when none is free.
int32_t TakeSlot(DllVIRecord* r, VIDataSpace** out) {
    int32_t n = __atomic_load_n(&r->slotCount, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < n; ++i) {
        // A cheap look before the exchange, which would claim the cache line for writing even when
        // the slot is empty.
        if (!__atomic_load_n(&r->slots[i].ds, __ATOMIC_RELAXED)) continue;
        // Two threads may both see the slot filled, but the exchange gives the pointer to one of
        // them. The other gets null and goes on to the next slot.
        if (VIDataSpace* ds = __atomic_exchange_n(&r->slots[i].ds, nullptr, __ATOMIC_ACQ_REL)) {
            *out = ds;
            return i;
        }
    }
    return -1;
}

}  // namespace

// Gives a registered client, or null when memory, the event or a place in the list cannot be had.
DllClientTask* DllClientNew(const DllVIList* list) {
    DllClientTask* c = reinterpret_cast<DllClientTask*>(AZNewPClr(sizeof(DllClientTask)));
    if (!c) return nullptr;
    c->base.ops = &kDllClientOps;
    c->base.kind = kClientKindDll;
    // Keeps the address of the list and not its contents, so the library must leave the list and
    // its strings alone until the load is done.
    c->base.argument = W(list);
    c->base.error = ThEventCreate(&c->base.event, "ClientTaskEvent", 0);
    if (c->base.error || !Register(c)) {
        ThEventDestroy(c->base.event);
        AZDisposePtr(c);
        return nullptr;
    }
    return c;
}

MgErr ClientTaskPost(ClientTask* task) {
    if (!task) return mgArgErr;
    return WPostCallback(PostedRun, 0, task->ops->postingMode(task), W(task), 0, 0, 0);
}

// Returns at once with the start-up error if there is one, instead of waiting for a signal. The
// error is read again after the wait, since it may have come up meanwhile.
MgErr ClientTaskWaitDone(ClientTask* task) {
    if (MgErr err = MgStartupError()) return err;
    ThEventWaitPumping(task->event);
    // A wait uses up the signal of an auto-reset event. Setting it again lets other threads that
    // wait for the same load through as well.
    ThEventSignal(task->event);  // later waits pass
    return MgStartupError();
}

void DllClientSetError(DllClientTask* client, MgErr err, ConstPStr viName) {
    // Only the first error is kept, together with its text, so later failures cannot hide the
    // cause.
    if (!client || !err || client->base.error) return;
    client->base.error = err;
    if (viName) {
        // Turns the counted name into a C string: a name of 4 characters takes 5 bytes. If this
        // allocation fails, the error code stands without a text.
        client->errorText = reinterpret_cast<char*>(AZNewPtr(viName[0] + 1));
        if (client->errorText) {
            memcpy(client->errorText, viName + 1, viName[0]);
            client->errorText[viName[0]] = 0;
        }
    }
}

// The load proper, run on the main thread. The last list entry is the folder and those before it
// are VI names, so a count of 3 gives two records.
void DllClientTaskRun(ClientTask* task) {
    DllClientTask* c = reinterpret_cast<DllClientTask*>(task);
    const DllVIList* list = reinterpret_cast<const DllVIList*>(static_cast<uintptr_t>(task->argument));
    Path folder = nullptr;
    if (!ListFits(list)) {
        DllClientSetError(c, kDllInvalidClient, nullptr);
    } else {
        const char* text = list->entries[list->count - 1];
        MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &folder);
        if (err) {
            DllClientSetError(c, err, nullptr);
        } else if (list->count > 1) {
            // A list holding only a folder skips this and loads no VI, which is not an error.
            // viCount is set only once the records exist, so it never promises records that are
            // not there.
            c->records = reinterpret_cast<DllVIRecord*>(AZNewPClr(sizeof(DllVIRecord) * (list->count - 1)));
            if (!c->records) DllClientSetError(c, kDllInvalidClient, nullptr);
            else c->viCount = list->count - 1;
        }
    }
    // Stops at the first error. The records after it stay zeroed without slots, and RecordOf
    // answers null for them.
    for (uint32_t i = 0; i < c->viCount && !c->base.error; ++i)
        LoadVI(c, &c->records[i], folder, list->entries[i]);
    FDisposePath(folder);
    // Reached on every path, failures included, because threads waiting for the client depend on
    // this signal.
    Finish(task);
}

// Grows the slots of one VI on the main thread, when a thread in ReserveEPDS found none free.
void AddEPDSSlots(DllClientTask* client, int32_t vi) {
    if (!IsClient(client)) return;
    DllVIRecord* r = RecordOf(client, vi);
    if (!r) return;
    // Rounds to an even number greater than the count of waiters: 1 waiter gives 3 & ~1 = 2 new
    // slots, 2 give 4 and 3 give 5 & ~1 = 4.
    int32_t want = (__atomic_load_n(&r->waiters, __ATOMIC_SEQ_CST) + 2) & ~1;
    int32_t from = r->slotCount;
    // The slot array has a fixed size. Once it is full, to equals from, the loop adds nothing and
    // waiters depend on slots being returned.
    int32_t to = from + want > kDllMaxSlots ? kDllMaxSlots : from + want;
    int32_t k = from;
    for (; k < to; ++k) {
        uint32_t ref = 0;
        if (OpenVIRefByName(-1, r->name, kVIRefForCalls, &ref) != noErr) break;
        uint32_t callRecord = 0;
        VIDataSpace* ds = nullptr;
        // Not recorded as a client error, because that would make every later ReserveEPDS fail,
        // even while other slots work.
        if (VIRefFinishCall(ref, &callRecord, &ds, 0) != noErr) ds = nullptr;
        r->shadow[k] = ds;
        r->slots[k].viRef = ref;
        __atomic_store_n(&r->slots[k].ds, ds, __ATOMIC_RELEASE);
    }
    // Published after the new slots are complete, so scanning threads never reach a half-filled
    // one.
    if (k > from) __atomic_store_n(&r->slotCount, k, __ATOMIC_RELEASE);
    bool any = false;
    // The shadow array is asked and not ds, since ds is null for a slot that is merely lent out.
    for (int32_t i = 0; i < r->slotCount; ++i) any = any || r->shadow[i];
    if (!any) {
        // No slot has a data space and none is lent out: nobody would ever
        // release one, so the waiters are told instead of waiting for ever.
        __atomic_store_n(&r->noDataSpace, 1, __ATOMIC_RELEASE);
        ThEventSignal(r->slotEvent);
    } else if (k > from) {
        // One waiter wakes, takes a slot and wakes the next. Without new slots there is no signal
        // here, and the next one comes from ReleaseEPDS.
        ThEventSignal(r->slotEvent);
    }
}

// Starts the engine if needed, then creates the client and posts its load without waiting for it.
// With a null out only the start-up is done.
extern "C" MgErr InitQVClient(ClientTask** out, int32_t kind, uint32_t argument) {
    if (MgErr err = MgInitAndStart()) return err;
    if (!out) return noErr;
    if (kind != kClientKindDll) return mgArgErr;
    DllClientTask* c = DllClientNew(reinterpret_cast<const DllVIList*>(static_cast<uintptr_t>(argument)));
    if (!c) return mFullErr;
    *out = &c->base;
    // The result tells only whether the load was posted. Errors of the load itself come from
    // WaitQVDLLReady.
    return ClientTaskPost(&c->base);
}

extern "C" MgErr WaitQVDLLReady(DllClientTask* client, char* text, int32_t size) {
    const char* message = "";
    MgErr err;
    if (!IsClient(client)) {
        message = "Invalid client";
        err = kDllInvalidClient;
    } else {
        if (!Done(&client->base)) ClientTaskWaitDone(&client->base);
        err = client->base.error;
        if (client->errorText) message = client->errorText;
    }
    // Always ends the text with a zero and cuts it to fit: a size of 5 turns "Invalid client" into
    // "Inva". Without an error text the buffer gets an empty string.
    if (text && size > 0) snprintf(text, static_cast<size_t>(size), "%s", message);
    return err;
}

extern "C" MgErr ReserveEPDS(int32_t vi, DllClientTask* client, DllReservation* res, int32_t* slot) {
    if (!res || !slot || !IsClient(client)) return FailReserve(res, slot, kDllInvalidClient);
    if (!Done(&client->base)) ClientTaskWaitDone(&client->base);
    // After a failed load no slot is lent, not even for a VI that did load.
    if (client->base.error) return FailReserve(res, slot, client->base.error);
    DllVIRecord* r = RecordOf(client, vi);
    if (!r) return FailReserve(res, slot, kDllInvalidClient);
    // A free slot at once: the caller never counts as a waiter. A scan
    // races with the other takers and givers, so a miss is tried again a
    // few times before the caller sleeps.
    VIDataSpace* ds = nullptr;
    int32_t i = -1;
    for (int32_t tries = 0; tries < kQuickTries && i < 0; ++tries) {
        // Pauses between tries, not before the first, so a free slot costs no delay.
        if (tries) __builtin_ia32_pause();
        i = TakeSlot(r, &ds);
    }
    if (i >= 0) return FillReservation(ds, i, res, slot);
    // Counted before the next scan, so a thread that returns a slot just after that scan finds a
    // waiter and signals.
    __atomic_add_fetch(&r->waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        i = TakeSlot(r, &ds);
        if (i >= 0) {
            // The thread takes itself off the count first, so WakeNextWaiter signals only for
            // others.
            __atomic_sub_fetch(&r->waiters, 1, __ATOMIC_SEQ_CST);
            WakeNextWaiter(r);
            return FillReservation(ds, i, res, slot);
        }
        if (__atomic_load_n(&r->noDataSpace, __ATOMIC_ACQUIRE)) {
            __atomic_sub_fetch(&r->waiters, 1, __ATOMIC_SEQ_CST);
            WakeNextWaiter(r);
            return FailReserve(res, slot, kDllNoDataSpace);
        }
        WPostCallback(PostedAddSlots, 1, 0, W(client), static_cast<uint32_t>(vi), 0, 0);
        // A wake does not promise a slot, because another thread may have taken it already. The
        // loop therefore scans again and asks for more slots if it misses.
        ThEventWaitPumping(r->slotEvent);
    }
}

extern "C" MgErr ReleaseEPDS(int32_t vi, DllClientTask* client, DllReservation* res, int32_t slot) {
    if (slot < 0 || !res || !IsClient(client) || !Done(&client->base)) return kDllInvalidClient;
    DllVIRecord* r = RecordOf(client, vi);
    // The slot number and the data space must belong together, so a reservation cannot be returned
    // to a slot it did not come from.
    if (!r || slot >= __atomic_load_n(&r->slotCount, __ATOMIC_ACQUIRE) || !res->ds || r->shadow[slot] != res->ds)
        return kDllInvalidClient;
    // Only a slot that is lent out takes its data space back: a second
    // release of the same reservation finds it home already.
    VIDataSpace* expected = nullptr;
    if (!__atomic_compare_exchange_n(&r->slots[slot].ds, &expected, res->ds, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return kDllInvalidClient;
    memset(res, 0, sizeof *res);
    // Must follow the return of the data space, or the woken thread could scan, find nothing and
    // go back to sleep.
    WakeNextWaiter(r);
    ReleaseForeignThreadEC(0);
    return noErr;
}

// Runs the VI in the reserved data space on the calling thread's execution context and returns
// when the run is over. The reservation stays held, so it can be used for further calls.
extern "C" MgErr CallVIFromDll(int32_t vi, DllClientTask* client, DllReservation* res) {
    if (!res || !IsClient(client) || !Done(&client->base)) return kDllInvalidClient;
    DllVIRecord* r = RecordOf(client, vi);
    if (!r) return kDllInvalidClient;
    int32_t i = ShadowSlot(r, res->ds);
    // A slot that still holds its data space is not lent out, so a reservation that has been
    // released cannot be used to run the VI.
    if (i < 0 || __atomic_load_n(&r->slots[i].ds, __ATOMIC_ACQUIRE)) return kDllInvalidClient;
    ExecContext* ec = GetThreadEC();
    if (!ec) return kDllInvalidClient;
    bool wakeWasOff = false;
    if (!ec->currentQE) wakeWasOff = WRootWakeEnable() != 0;  // 1: it was off
    if (ParamTable* table = static_cast<ParamTable*>(res->ds->paramTable)) table->runWord = kDllCallMarker;
    MgErr err = RunDSSynchronously(ec, res->ds);
    // Switched back only if this call switched it on, so a caller that already had it on keeps it.
    if (wakeWasOff) WRootWakeDisable();
    return err;
}

extern "C" MgErr ReleaseThreadEC(void) {
    if (ThCurrentThread()) ReleaseForeignThreadEC(1);
    return noErr;
}

// Copies a parameter's default value to the address that the library put into the reservation for
// it.
extern "C" MgErr CopyDefForQVDLL(DllReservation* res, int32_t index) {
    if (!res || !res->ds || !res->params) return kDllInvalidClient;
    VIDataSpace* ds = res->ds;
    int32_t count = 0;
    if (!DSParamTable(ds, &count) || index < 0 || index >= count) return kDllInvalidClient;
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* dco = DSGetDCO(ds, i);
        // The first DCO with this connector index decides and ends the search. If none matches, or
        // the address is null, nothing is copied and the result is still noErr.
        if (!dco || dco->conNum != index) continue;
        void* dst = res->params[index].address;
        if (dst) CopyDCOData(ds, dco, DCOCopyAt(ds, dco, 0), dst);
        break;
    }
    return noErr;
}

// This routine and the three after it do no work and just answer mgNotSupported, so compatibility
// slots 1612 to 1615 give a plain error instead of the stub's assertion.
extern "C" MgErr CINCopyWizardTemplate(void) { return mgNotSupported; }
extern "C" MgErr CINGetObjType(void) { return mgNotSupported; }
extern "C" MgErr CINGetWizardData(void) { return mgNotSupported; }
extern "C" MgErr CINSetWizardData(void) { return mgNotSupported; }

// ---- exports ----

namespace {
// Pairs each public name with its routine. Libraries bind by these strings, so a name must stay
// even if the function behind it is renamed.
const ExportEntry kEntries[] = {
    {"InitQVClient", RoutineOf(InitQVClient)},
    {"WaitQVDLLReady", RoutineOf(WaitQVDLLReady)},
    {"ReserveEPDS", RoutineOf(ReserveEPDS)},
    {"ReleaseEPDS", RoutineOf(ReleaseEPDS)},
    {"CallVIFromDll", RoutineOf(CallVIFromDll)},
    {"ReleaseThreadEC", RoutineOf(ReleaseThreadEC)},
    {"CopyDefForQVDLL", RoutineOf(CopyDefForQVDLL)},
    {"CINCopyWizardTemplate", RoutineOf(CINCopyWizardTemplate)},
    {"CINGetObjType", RoutineOf(CINGetObjType)},
    {"CINGetWizardData", RoutineOf(CINGetWizardData)},
    {"CINSetWizardData", RoutineOf(CINSetWizardData)},
};
}  // namespace

// Without extern a const object at namespace scope would be visible in this source file only. The
// count is worked out from the array, here 11, and follows when entries are added.
extern const ExportSection kDllClientExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
