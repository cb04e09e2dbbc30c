// The notifier and queue entries of the callback table (mechfactorycwrap.h). Every entry
// catches at its edge: no exception reaches generated code.
#include "qvsource/exec/mechfactorycwrap.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/synchrec.h"

namespace {

constexpr char kSrc[] = "MechFactoryCWrap";
constexpr MgErr kNoFactoryForObtain = mgNotAFolder;  // 42: the generic failure

uint8_t ByteFlag(uint32_t word) { return static_cast<uint8_t>(word & 0xFF); }

void Report(const char* text) {
    DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
    DevAssert(&site, text);
}

// A record that a time-out settled already keeps its flags, so that the
// node sees the time-out when it resumes.
void ClearWaitFlags(RelaunchData* r) {
    if (!r) return;
    ThMutexGuard rec(r->mutex);
    if (r->state != kRelaunchWaiting) return;
    r->destroyed = 0;
    r->noDelivery = 0;
}

MgErr Enqueue(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r, uint8_t* retry,
              uint32_t end) {
    try {
        ClearWaitFlags(r);
        if (!refnum) return mgArgErr;
        QueueMechFactory* f = QueueFactory();
        if (!f) return mgArgErr;
        return f->Put(refnum, end, element, key, r, retry);
    } catch (...) {
        if (retry) *retry = 0;
        return ConvertToQVExcept().ErrorCode();
    }
}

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
    UHandle local = nullptr;
    try {
        if (!refnum || !f) return mgArgErr;
        MgErr err = f->Flush(refnum, elements ? &local : nullptr);
        if (err != noErr) {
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
        return _GenObtain(name, type, ByteFlag(create), createdOut, refnumOut, f, NotifierAutoCleanup, -1);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr ReleaseNotifier(uint32_t refnum, uint32_t forceDestroy, UHandle* elements, LStrHandle* nameOut) {
    try {
        return _GenRelease1(refnum, ByteFlag(forceDestroy), elements, nameOut, NotifierFactory(),
                            NotifierAutoCleanup);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr GetNotifierStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* waiting, UHandle* elements) {
    try {
        return _GenStatus(refnum, nameOut, waiting, nullptr, nullptr, elements, 1, NotifierFactory());
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr SendNotification(uint32_t refnum, const QvVariant* notification) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!f) return mgArgErr;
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
        if (retry) *retry = 0;
        NotifierMechFactory* f = NotifierFactory();
        if (!f || !lastSeen || !refnum) return mgArgErr;
        return f->Wait(refnum, valueOut, key, r, ByteFlag(ignorePrevious), lastSeen, retry);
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
        MgErr err = f->CancelWait(r, refnum, false);
        // A dead refnum loses no time-out: the record, still waiting on
        // other notifiers perhaps, is settled all the same.
        if (err != noErr) RelaunchCancel(r, refnum);
        return err;
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr CancelNotifierWaitByRefnum(uint32_t refnum, uint32_t key) {
    try {
        NotifierMechFactory* f = NotifierFactory();
        if (!refnum || !f) return mgArgErr;
        return f->RemoveWaiter(refnum, key);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

MgErr ExtractSingleElement(const TD* const* tdBase, int32_t arrayOffset, UHandle* slot, int32_t elemOffset,
                           void* dst) {
    try {
        if (!tdBase || !slot || !*slot) return noErr;
        const TD* arrayTD = TDFromRef(tdBase, arrayOffset);
        const TD* elemTD = TDFromRef(tdBase, elemOffset);
        UHandle h = *slot;
        int32_t count = *reinterpret_cast<int32_t*>(*h);
        if (count > 0 && dst) {
            MgErr err = CopyData(elemTD, *h + TDAlignOffset(elemTD, 4, 1), dst);
            if (err != noErr) return err;
        }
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

MgErr CancelQueueWait(RelaunchData* r) { return Cancel(r, false); }
MgErr CancelQueueEnqueueWait(RelaunchData* r) { return Cancel(r, true); }

}  // extern "C"
