// The notifier and queue entries of the callback table (mechfactorycwrap.h). Every entry
// catches at its edge: no exception reaches generated code.
#include "qvsource/exec/mechfactorycwrap.h"

#include <new>
#include <utility>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/synchrec.h"

namespace {

constexpr char kSrc[] = "MechFactoryCWrap";
constexpr MgErr kNoFactoryForObtain = mgNotAFolder;  // 42: the generic failure

// Flags reach the entries as 32-bit words, and only the low byte counts: 0x101 gives 1, while
// 0x100 gives 0.
uint8_t ByteFlag(uint32_t word) { return static_cast<uint8_t>(word & 0xFF); }

void Report(const char* text) {
    DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
    DevAssert(&site, text);
}

// A record that a time-out settled already keeps its flags, so that the
// node sees the time-out when it resumes.
void ClearWaitFlags(RelaunchData* r) {
    // A call may come without a record; there are then no flags to clear.
    if (!r) return;
    // The state test and both writes share one section of the record mutex, so no settlement made
    // under that mutex can fall between them and have its flags wiped.
    ThMutexGuard rec(r->mutex);
    if (r->state != kRelaunchWaiting) return;
    r->destroyed = 0;
    r->noDelivery = 0;
}

// The common body of both enqueue entries, which differ only in the end word handed to Put. The
// wait flags are cleared before Put, since Put may register the record and flags cleared later
// could be those of its settlement.
MgErr Enqueue(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r, uint8_t* retry,
              uint32_t end) {
    try {
        ClearWaitFlags(r);
        if (!refnum) return mgArgErr;
        QueueMechFactory* f = QueueFactory();
        if (!f) return mgArgErr;
        return f->Put(refnum, end, element, key, r, retry);
    } catch (...) {
        // An error must not go out with a retry of 1 that Put set before it raised, or the node
        // would park on a wait that failed.
        if (retry) *retry = 0;
        return ConvertToQVExcept().ErrorCode();
    }
}

// The common body of dequeue and preview. The call itself carries nothing that tells them apart,
// so a change here affects both.
MgErr Dequeue(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t* retry) {
    try {
        ClearWaitFlags(r);
        if (!refnum) return mgArgErr;
        QueueMechFactory* f = QueueFactory();
        if (!f) return mgArgErr;
        return f->Take(refnum, 1, valueOut, key, r, retry);
    } catch (...) {
        if (retry) *retry = 0;
        return ConvertToQVExcept().ErrorCode();
    }
}

// The flush of 662 and 673: an array handed out without an output is
// reported and freed.
MgErr FlushInto(MechFactory* f, uint32_t refnum, UHandle* elements) {
    // Declared outside the try block so that the handler can still free an array that Flush made
    // before raising.
    UHandle local = nullptr;
    try {
        if (!refnum || !f) return mgArgErr;
        // Flush is asked for an array only when the caller has somewhere to put it; otherwise it
        // gets null and the elements are just dropped.
        MgErr err = f->Flush(refnum, elements ? &local : nullptr);
        if (err != noErr) {
            // On failure the caller's *elements is left as it was, and whatever array had been
            // made is freed here.
            if (local) DSDisposeHandle(local);
            return err;
        }
        if (elements) {
            *elements = local;
        } else if (local) {
            Report("memory leak here. How did this happen?");
            DSDisposeHandle(local);
        }
        return noErr;
    } catch (...) {
        if (local) DSDisposeHandle(local);
        return ConvertToQVExcept().ErrorCode();
    }
}

// ---- the wait on several notifiers ----

// What the engine keeps between the calls of one multi-wait, in the
// caller's variants slot.
struct Gathering {
    // Set by call 0 and compared with the caller's n on every later call, because it is the bound
    // of the variants array.
    int32_t n;
    bool registered;   // some call registered the record
    uint32_t highest;  // the newest number a call received (0: none)
    // Owned array of n variants. The first *collected of them hold the values received so far, the
    // rest are still unused.
    QvVariant* variants;
};

// A list of u32 with room for n: {i32 count; refnums}.
int32_t* ListWords(UHandle h) { return reinterpret_cast<int32_t*>(*h); }
// With a count of 2, the refnum goes to w[3] and the count becomes 3. There is no bounds check:
// the list has room for n refnums, and each of the n calls appends at most one.
void ListAppend(UHandle h, uint32_t refnum) {
    int32_t* w = ListWords(h);
    w[1 + w[0]] = static_cast<int32_t>(refnum);
    ++w[0];
}

// Accepts null and a gathering whose array was never made, so call 0 can use it for undoing at any
// stage.
void DisposeGathering(Gathering* g) {
    if (!g) return;
    if (g->variants) DestroyQvVariant(g->variants, kQvVariantFreeFlag | kQvVariantArrayFlag);
    delete g;
}

// A tie keeps a; b wins only when NotificationNewer ranks it above a.
uint32_t Newest(uint32_t a, uint32_t b) { return NotificationNewer(b, a) ? b : a; }

// Call 0's preparation; nothing is left made when it fails (2).
MgErr PrepareMultiWait(RelaunchData* r, int32_t n, void** variants, UHandle* refnumsOut, UHandle* scratch) {
    if (!scratch) return mFullErr;
    // A list still in the slot was never taken back by a last call, so it is reported and freed
    // before the slot is used again.
    if (*scratch) {
        Report("Memory leak");
        DSDisposeHandle(*scratch);
        *scratch = nullptr;
    }
    Gathering* g = new (std::nothrow) Gathering{n, false, 0, nullptr};
    if (g) g->variants = NewQvVariantArray(n);
    if (!g || !g->variants) {
        DisposeGathering(g);
        return mFullErr;
    }
    // One count word, n refnums and one spare word: n = 3 gives 20 bytes, of which 16 are used.
    int32_t bytes = n * 4 + 8;
    // Remembers who made the refnum list. If a later allocation fails, only a list made here is
    // freed; one the caller brought stays the caller's.
    bool madeRefnums = false;
    if (refnumsOut) {
        if (*refnumsOut) {
            if (DSSetHandleSize(*refnumsOut, bytes) != noErr) {
                DisposeGathering(g);
                return mFullErr;
            }
            // A reused handle keeps its old contents through the resize, so its count must be
            // reset. A new one comes cleared from DSNewHClr.
            ListWords(*refnumsOut)[0] = 0;
        } else {
            *refnumsOut = DSNewHClr(bytes);
            if (!*refnumsOut) {
                DisposeGathering(g);
                return mFullErr;
            }
            madeRefnums = true;
        }
    }
    *scratch = DSNewHClr(bytes);
    if (!*scratch) {
        if (madeRefnums) {
            DSDisposeHandle(*refnumsOut);
            *refnumsOut = nullptr;
        }
        DisposeGathering(g);
        return mFullErr;
    }
    {
        // The record is touched last, once every allocation has succeeded, so a failed preparation
        // leaves its state and flags as they were.
        ThMutexGuard rec(r->mutex);
        r->sequence = 0;
        if (r->state == kRelaunchWaiting) {
            r->destroyed = 0;
            r->noDelivery = 0;
            // While the record is in this state it is not yet parked. The last call decides
            // between waiting and settled, once it knows what all the notifiers answered.
            r->state = kRelaunchGathering;
        } else if (r->state == kRelaunchSettled) {
            // A time-out came first: no call may schedule the QE; the last
            // one answers it (retry 0) with the flags kept.
            r->state = kRelaunchGatherSettled;
        }
    }
    *variants = g;
    return noErr;
}

// Takes over value in either branch; the caller must not use it afterwards. *collected is both the
// number gathered and the next free slot.
void Collect(Gathering* g, int32_t* collected, UHandle* refnumsOut, uint32_t refnum, QvVariant* value) {
    if (*collected >= g->n) {
        // Cannot happen: each call delivers at most once and a wake only
        // where no call delivered. Reported rather than written past.
        Report("multi-wait collected more than its notifiers");
        DisposeQvVariant(value);
        return;
    }
    if (refnumsOut && *refnumsOut) {
        // The refnum gets the same index as its value, so the two output arrays stay parallel.
        // With *collected at 1, the refnum goes to w[2] and the count becomes 2.
        int32_t* w = ListWords(*refnumsOut);
        w[0] = *collected + 1;
        w[1 + *collected] = static_cast<int32_t>(refnum);
    }
    // The variant's contents move; the empty shell goes.
    SwapContents(g->variants[*collected], *value);
    DisposeQvVariant(value);
    ++*collected;
}

// Call n - 1's settlement of the record: what the node is to do.
uint8_t EndGathering(Gathering* g, RelaunchData* r, int32_t* collected, UHandle* refnumsOut) {
    // The value is only detached from the record under its mutex; Collect runs after the mutex is
    // released.
    QvVariant* folded = nullptr;
    uint32_t foldedRefnum = 0;
    uint8_t park = 0;
    {
        ThMutexGuard rec(r->mutex);
        if (r->state == kRelaunchGathering) {
            // Parks only if some notifier holds a registration that can wake the record and
            // nothing has arrived yet. If every notifier failed, registered is false and the node
            // goes on at once instead of waiting for a wake that cannot come.
            if (g->registered && *collected == 0) {
                r->state = kRelaunchWaiting;
                park = 1;
            } else {
                // Settled even though other notifiers may still hold a registration: the node
                // already has its answer, so the record must not look as if it were waiting.
                r->state = kRelaunchSettled;
            }
        } else if (r->state == kRelaunchGatherSettled) {
            // The record was settled before the last call. With no value and destroyed clear, as
            // after a time-out, park stays 0 and the node reads the flags at once.
            r->state = kRelaunchSettled;
            if (r->value && !r->destroyed) {
                folded = r->value;
                // Ownership passes to the gathering; a pointer left in the record would let the
                // same value be disposed of twice.
                r->value = nullptr;
                foldedRefnum = r->refnum;
                // A value that came through the record also counts for last-seen, just like one a
                // call received directly.
                g->highest = Newest(g->highest, r->sequence);
            } else if (r->destroyed && *collected == 0) {
                // Nothing scheduled the QE while the calls were running, so it is scheduled here
                // and the node is told to park; it then resumes and finds destroyed set.
                if (r->qe && ExecRunQueues()) ScheduleQE(r->qe);
                park = 1;
            }
        }
    }
    if (folded) Collect(g, collected, refnumsOut, foldedRefnum, folded);
    return park;
}

// Runs once, in call n - 1. The record is settled first, because that may add one more value to
// the array built next.
MgErr FinishMultiWait(Gathering* g, RelaunchData* r, int32_t* collected, UHandle* arrayOut, uint32_t* lastSeen,
                      UHandle* refnumsOut, UHandle* scratch, uint8_t* park) {
    *park = EndGathering(g, r, collected, refnumsOut);
    MgErr err = noErr;
    // Only the filled part of the variants goes into the array. An error here is kept and returned
    // at the end, so last-seen and the scratch list are still dealt with.
    if (*collected > 0 && arrayOut) err = QvVariantsToArray(g->variants, *collected, arrayOut);
    // Last-seen moves only to a newer number and stays put when nothing was received. From 7, with
    // 9 and 12 received, it becomes 12.
    if (g->highest && NotificationNewer(g->highest, *lastSeen)) *lastSeen = g->highest;
    // If any notifier failed, the caller gets the list of failed refnums instead of the delivering
    // ones. The handles trade places, so the line below frees whichever list is not handed out.
    if (*scratch && ListWords(*scratch)[0] > 0 && refnumsOut) std::swap(*refnumsOut, *scratch);
    if (*scratch) DSDisposeHandle(*scratch);
    *scratch = nullptr;
    return err;
}

// Queue waits only; writersSet picks the waiter set. The refnum is copied under the record mutex,
// which is released again before CancelWait is called with the record.
MgErr Cancel(RelaunchData* r, bool writersSet) {
    try {
        if (!r) return mgArgErr;
        uint32_t refnum;
        {
            ThMutexGuard rec(r->mutex);
            refnum = r->refnum;
        }
        if (!refnum) return mgArgErr;
        QueueMechFactory* f = QueueFactory();
        if (!f) return mgArgErr;
        return f->CancelWait(r, refnum, writersSet);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

}  // namespace

extern "C" {

MgErr ObtainNotifier(LStrHandle name, const QvVariant* type, uint32_t create, uint8_t* createdOut,
                     uint32_t* refnumOut) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!f) {
            Report("notifiermechfactory not initialized. Why?");
            return kNoFactoryForObtain;
        }
        // The -1 means unbounded; capacity has a meaning only for queues.
        return _GenObtain(name, type, ByteFlag(create), createdOut, refnumOut, f, NotifierAutoCleanup, -1);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr ReleaseNotifier(uint32_t refnum, uint32_t forceDestroy, UHandle* elements, LStrHandle* nameOut) {
    try {
        // Must name the same clean-up procedure that ObtainNotifier passes, since that is the one
        // registered for the refnum.
        return _GenRelease1(refnum, ByteFlag(forceDestroy), elements, nameOut, NotifierFactory(),
                            NotifierAutoCleanup);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr GetNotifierStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* waiting, UHandle* elements) {
    try {
        // Writers and count are not asked for, and elements are always requested; a caller who
        // does not want them passes a null elements.
        return _GenStatus(refnum, nameOut, waiting, nullptr, nullptr, elements, 1, NotifierFactory());
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr SendNotification(uint32_t refnum, const QvVariant* notification) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!f) return mgArgErr;
        // A zero refnum is not refused here as in the other entries: Send has to see it, because a
        // bad refnum still uses up a number.
        return f->Send(refnum, notification);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr GetNotifierSequence(uint32_t refnum, uint32_t* numberOut) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!f || !refnum) return mgArgErr;
        return f->GetSequence(refnum, numberOut);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr WaitOnNotification(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                         uint32_t ignorePrevious, uint32_t* lastSeen, uint8_t* retry) {
    try {
        ClearWaitFlags(r);
        // Cleared before the argument checks, so that a refused call also reports no retry.
        if (retry) *retry = 0;
        NotifierMechFactory* f = NotifierFactory();
        if (!f || !lastSeen || !refnum) return mgArgErr;
        return f->Wait(refnum, valueOut, key, r, ByteFlag(ignorePrevious), lastSeen, retry);
    } catch (...) {
        if (retry) *retry = 0;
        return ConvertToQVExcept().ErrorCode();
    }
}

// Called once per notifier, with i running from 0 to n - 1 and the same variants, collected and
// scratch slots throughout. Call 0 prepares, each call waits on its own refnum, and the last one
// settles the record and builds the outputs. With n = 3 and only the second notifier delivering,
// *collected ends at 1 and the last call gives retry 0.
MgErr WaitOnNotificationMultiple(uint32_t refnum, void** variants, int32_t n, int32_t i, int32_t* collected,
                                 uint32_t key, UHandle* arrayOut, RelaunchData* r, uint32_t ignorePrevious,
                                 uint32_t* lastSeen, UHandle* refnumsOut, UHandle* scratch, uint8_t* retry) {
    // Wait gets this local, so the result is known even when the caller passed no retry.
    uint8_t localRetry = 0;
    try {
        if (retry) *retry = 0;
        NotifierMechFactory* f = NotifierFactory();
        if (!f || !lastSeen || !variants) return mFullErr;
        if (!r || !collected || n <= 0 || i < 0 || i >= n) return mgArgErr;
        if (i == 0) {
            MgErr err = PrepareMultiWait(r, n, variants, refnumsOut, scratch);
            if (err != noErr) return err;
        }
        Gathering* g = static_cast<Gathering*>(*variants);
        if (!g || !scratch || !*scratch) return mFullErr;
        // Each earlier call collects at most one value, so *collected can't exceed i: at i = 2 it
        // is 0, 1 or 2. A different n would break the bounds of the arrays made in call 0.
        if (*collected < 0 || *collected > i || g->n != n) return mgArgErr;

        // A zero refnum skips the wait and keeps this error, so it is listed among the failed
        // ones.
        MgErr result = mgArgErr;
        QvVariant* value = nullptr;
        if (refnum) {
            // Each notifier is compared with the last-seen the caller came with. Were *lastSeen
            // advanced to 12 after the first notifier, an unseen 9 on the second would pass for
            // old. Only the last call writes it back.
            uint32_t seen = *lastSeen;
            try {
                result = f->Wait(refnum, &value, key, r, ByteFlag(ignorePrevious), &seen, &localRetry);
            } catch (...) {
                // This notifier's failure; the calls go on and the last
                // one still finishes.
                result = ConvertToQVExcept().ErrorCode();
                localRetry = 0;
            }
            if (result == noErr && localRetry) g->registered = true;
            // Wait also writes seen when it merely registers; that number was not received, so it
            // counts only together with a value.
            if (result == noErr && value) g->highest = Newest(g->highest, seen);
        }
        if (!retry) Report("why is retry NULL?");
        // A failed notifier does not end the multi-wait. Its refnum is noted for the last call,
        // and its error is this call's result.
        if (result != noErr) ListAppend(*scratch, refnum);
        if (value) Collect(g, collected, refnumsOut, refnum, value);

        if (i == n - 1) {
            uint8_t park = 0;
            MgErr err = FinishMultiWait(g, r, collected, arrayOut, lastSeen, refnumsOut, scratch, &park);
            DisposeGathering(g);
            *variants = nullptr;
            // The last call's retry speaks for the whole multi-wait, so the answer of its own
            // notifier is replaced.
            localRetry = park;
            // The last notifier's own error takes precedence over one from building the array.
            if (result == noErr) result = err;
        }
        if (retry) *retry = localRetry;
        return result;
    } catch (...) {
        if (retry) *retry = 0;
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr CancelNotification(uint32_t refnum, UHandle* elements) {
    return FlushInto(NotifierFactory(), refnum, elements);
}

MgErr CancelNotifierWait(RelaunchData* r) {
    try {
        if (!r) return mgArgErr;
        uint32_t refnum;
        {
            ThMutexGuard rec(r->mutex);
            refnum = r->refnum;
        }
        NotifierMechFactory* f = NotifierFactory();
        if (!refnum || !f) return mgArgErr;
        // The false selects the readers' set, where notifier waits are registered.
        MgErr err = f->CancelWait(r, refnum, false);
        // A dead refnum loses no time-out: the record, still waiting on
        // other notifiers perhaps, is settled all the same.
        if (err != noErr) RelaunchCancel(r, refnum);
        return err;
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

// Works without a record: the waiter is found by its key in the unit the refnum names.
MgErr CancelNotifierWaitByRefnum(uint32_t refnum, uint32_t key) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!refnum || !f) return mgArgErr;
        return f->RemoveWaiter(refnum, key);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

// Moves a single value out of an array: the first element is copied to dst, then the whole array
// is disposed of and the slot cleared.
MgErr ExtractSingleElement(const TD* const* tdBase, int32_t arrayOffset, UHandle* slot, int32_t elemOffset,
                           void* dst) {
    try {
        // Without an array there is nothing to do; this is no error, and dst keeps its contents.
        if (!tdBase || !slot || !*slot) return noErr;
        const TD* arrayTD = TDFromRef(tdBase, arrayOffset);
        const TD* elemTD = TDFromRef(tdBase, elemOffset);
        UHandle h = *slot;
        int32_t count = *reinterpret_cast<int32_t*>(*h);
        if (count > 0 && dst) {
            // The elements follow the 4-byte count, pushed up to the alignment of their type, so
            // an element needing 8-byte alignment starts at offset 8.
            MgErr err = CopyData(elemTD, *h + TDAlignOffset(elemTD, 4, 1), dst);
            // A failed copy returns before the disposal, so the array stays in the slot and still
            // belongs to the caller.
            if (err != noErr) return err;
        }
        // Reached for an empty array too, with dst untouched. The range passed covers exactly one
        // handle, the slot itself.
        DisposeData(arrayTD, slot, reinterpret_cast<uint8_t*>(slot) + sizeof(UHandle));
        *slot = nullptr;
        return noErr;
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr ObtainQueue(LStrHandle name, const QvVariant* type, uint32_t create, uint8_t* createdOut, uint32_t* refnumOut,
                  int32_t capacity) {
    try {
        QueueMechFactory* f = QueueFactory();
        if (!f) {
            Report("queuemechfactory not initialized. Why?");
            return kNoFactoryForObtain;
        }
        // Unlike a notifier, a queue takes its capacity from the caller; a negative one means
        // unbounded.
        return _GenObtain(name, type, ByteFlag(create), createdOut, refnumOut, f, QueueAutoCleanup, capacity);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr ReleaseQueue(uint32_t refnum, uint32_t forceDestroy, UHandle* elements, LStrHandle* nameOut) {
    try {
        return _GenRelease1(refnum, ByteFlag(forceDestroy), elements, nameOut, QueueFactory(), QueueAutoCleanup);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr GetQueueStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* readers, int32_t* writers, int32_t* count,
                     UHandle* elements, uint32_t returnElements) {
    try {
        return _GenStatus(refnum, nameOut, readers, writers, count, elements, ByteFlag(returnElements),
                          QueueFactory());
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr EnqueueElement(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r, uint8_t* retry) {
    return Enqueue(refnum, element, key, r, retry, kQueueEndBack);
}

MgErr EnqueueElementAtFront(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r,
                            uint8_t* retry) {
    return Enqueue(refnum, element, key, r, retry, kQueueEndFront);
}

MgErr DequeueElement(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t* retry) {
    return Dequeue(refnum, valueOut, key, r, retry);
}

// The record's pass-on flag makes the difference; both take the same way.
MgErr PreviewQueueElement(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t* retry) {
    return Dequeue(refnum, valueOut, key, r, retry);
}

MgErr FlushQueue(uint32_t refnum, UHandle* elements) { return FlushInto(QueueFactory(), refnum, elements); }

// Ends a wait for an element, held in the readers' set; the entry below ends a wait for room, held
// in the writers' set.
MgErr CancelQueueWait(RelaunchData* r) { return Cancel(r, false); }
MgErr CancelQueueEnqueueWait(RelaunchData* r) { return Cancel(r, true); }

}  // extern "C"
