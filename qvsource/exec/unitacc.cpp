// Exclusive-access objects (see unitacc.h).
//
// Locks: the object's mutex guards its owner and waiters. QEs are queued
// only after it is released, so a run queue's mutex is never taken inside
// it; the waiters taken are chained through their next fields meanwhile
// (a QE out of a list has none).
#include "qvsource/exec/unitacc.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/profhooks.h"

namespace {

constexpr char kSrc[] = "unitacc";
constexpr char kMutexName[] = "UnitRights";
constexpr int32_t kVILevels = 5;

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

bool Valid(const UnitAcc* u, int32_t line) {
    if (!u) {
        Report(line, "UnitAcc: null object");
        return false;
    }
    if (u->tag != kUnitAccTag) {
        Report(line, "UnitAcc: not an exclusive-access object");
        return false;
    }
    return true;
}

uint8_t PriorityOf(const QElement* qe) { return qe->dataSpace ? qe->dataSpace->effectivePriority : 0; }

ExecContext* RunningContext(const QElement* qe) { return qe->boundContext ? qe->boundContext : GetCurrentEC(); }

// The row a QE of this priority runs on in the object's system.
uint32_t RowIn(const UnitAcc* u, const QElement* qe) {
    return static_cast<uint32_t>(GetQueueRow(PriorityOf(qe), u->execSystem));
}

void TakeAllWaiters(UnitAcc* u, QEChain* out) {
    ThMutexLock(u->mutex);
    while (QElement* qe = ExeQDequeue(u->waiters)) out->Add(qe);
    ThMutexUnlock(u->mutex);
}

// A new owner runs where it ran, or in the object's system.
void ScheduleOwner(const UnitAcc* u, QElement* owner) {
    if (u->execSystem == kUnitAccAnySystem)
        ScheduleQE(owner);
    else
        EnqueueOnRow(static_cast<int32_t>(RowIn(u, owner)), owner);
}

int32_t Acquire(UnitAcc* u, QElement* qe) {
    // A run being torn down passes through without taking the object.
    if (__atomic_load_n(&qe->armed, __ATOMIC_ACQUIRE) == 1) return kUnitAccGoOn;
    int32_t result = kUnitAccGoOn;
    ThMutexLock(u->mutex);
    if (!u->owner) {
        u->owner = qe;
    } else if (u->owner != qe) {
        ProfStopQETimerIfProfiling(qe);
        ExeQEnqueue(u->waiters, qe);
        result = kUnitAccQueued;
    }
    ThMutexUnlock(u->mutex);
    if (result == kUnitAccGoOn && u->execSystem != kUnitAccAnySystem) {
        ExecContext* c = RunningContext(qe);
        uint32_t row = RowIn(u, qe);
        if (!c || c->row != row) {
            EnqueueOnRow(static_cast<int32_t>(row), qe);  // stops the QE's timer
            result = kUnitAccQueued;
        }
    }
    return result;
}

int32_t Release(UnitAcc* u, QElement* qe) {
    int32_t code = kUnitAccNothing;
    QElement* newOwner = nullptr;
    bool armed = __atomic_load_n(&qe->armed, __ATOMIC_ACQUIRE) == 1;
    ThMutexLock(u->mutex);
    if (u->owner == qe) {
        u->owner = newOwner = ExeQDequeue(u->waiters);
        code = kUnitAccGoOn;
    } else {
        // An armed QE never took the object (its acquire passed through),
        // so its release on the abort path is expected.
        if (!armed) DBPrintf("qe 0x%lx releasing unit access it does not have", reinterpret_cast<unsigned long>(qe));
        if (!u->owner) u->owner = newOwner = ExeQDequeue(u->waiters);
    }
    ThMutexUnlock(u->mutex);
    if (newOwner) ScheduleOwner(u, newOwner);
    if (code != kUnitAccGoOn) return kUnitAccNothing;
    if (u->execSystem != kUnitAccAnySystem) {
        ExecContext* c = RunningContext(qe);
        ExecContext* home = qe->homeContext;
        uint32_t row = RowIn(u, qe);
        if (c && home && home->runQueue && c->row == row && home->row != row) {
            ProfStopQETimerIfProfiling(qe);
            PrEQEnqueue(home->runQueue, qe);
            return kUnitAccSentHome;
        }
    }
    return kUnitAccNothing;
}

int32_t Cancel(UnitAcc* u, QElement* qe) {
    ThMutexLock(u->mutex);
    int32_t removed = ExeQRemove(u->waiters, qe);
    ThMutexUnlock(u->mutex);
    if (removed) ScheduleQE(qe);
    return kUnitAccNothing;
}

}  // namespace

extern "C" UnitAcc* UnitAccNew(int32_t size, int32_t levels, int32_t execSystem, Bool32 withMutex) {
    if (size < kUnitAccMinSize) return nullptr;
    if (levels < 1) levels = 1;
    if (levels > kExeQMaxLevels) levels = kExeQMaxLevels;
    UnitAcc* u = reinterpret_cast<UnitAcc*>(AZNewPClr(size));
    if (!u) return nullptr;
    if (NewExeQ(&u->waiters, levels) != noErr) {
        AZDisposePtr(u);
        return nullptr;
    }
    if (withMutex && ThMutexCreate(&u->mutex, kMutexName) != noErr) {
        DisposeExeQ(u->waiters);
        AZDisposePtr(u);
        return nullptr;
    }
    u->execSystem = execSystem;
    u->tag = kUnitAccTag;
    return u;
}

extern "C" UnitAcc* UnitAccNewForVI(int32_t execSystem) {
    return UnitAccNew(kUnitAccMinSize, kVILevels, execSystem, 1);
}

extern "C" void UnitAccDispose(UnitAcc* u) {
    if (!Valid(u, __LINE__)) return;
    QEChain left;
    TakeAllWaiters(u, &left);
    if (left.head) {
        Report(__LINE__, "UnitAccDispose: QEs still wait for the object");
        left.QueueAllAtHome();
    }
    DisposeExeQ(u->waiters);
    ThMutexDestroy(u->mutex);
    u->waiters = nullptr;
    u->mutex = nullptr;
    u->owner = nullptr;
    u->tag = 0;
    u->execSystem = kUnitAccAnySystem;
    AZDisposePtr(u);
}

extern "C" int32_t UnitAccRequest(UnitAcc* u, QElement* qe, int32_t operation) {
    if (!Valid(u, __LINE__)) return kUnitAccNothing;
    if (!qe) {
        Report(__LINE__, "UnitAccRequest: no QElement");
        return kUnitAccNothing;
    }
    switch (operation) {
        case kUnitAccCancel: return Cancel(u, qe);
        case kUnitAccAcquire: return Acquire(u, qe);
        case kUnitAccRelease: return Release(u, qe);
        default:
            Report(__LINE__, "UnitAccRequest: unknown operation");
            return kUnitAccNothing;
    }
}

extern "C" void UnitAccWakeAll(UnitAcc* u) {
    if (!Valid(u, __LINE__)) return;
    QEChain all;
    TakeAllWaiters(u, &all);
    all.QueueAllAtHome();
}
