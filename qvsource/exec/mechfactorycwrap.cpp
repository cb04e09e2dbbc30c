// The queue entries of the callback table (mechfactorycwrap.h). Every entry
// catches at its edge: no exception reaches generated code.
#include "qvsource/exec/mechfactorycwrap.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/exec/mechfactory.h"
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

MgErr FlushQueue(uint32_t refnum, UHandle* elements) {
    UHandle local = nullptr;
    try {
        if (!refnum) return mgArgErr;
        QueueMechFactory* f = QueueFactory();
        if (!f) return mgArgErr;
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

MgErr CancelQueueWait(RelaunchData* r) { return Cancel(r, false); }
MgErr CancelQueueEnqueueWait(RelaunchData* r) { return Cancel(r, true); }

}  // extern "C"
