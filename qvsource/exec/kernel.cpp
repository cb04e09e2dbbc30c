// The kernel loop, the arrival of inputs, the QE of an index and the
// protected call into external code (see kernel.h). The chunk entry itself
// is kernel.S.
//
// The kernel loop works on its context's current QE, which the callbacks
// a chunk makes may replace while it runs (a subVI call, an input arrival,
// a release of rights): after every chunk it reads the current QE again
// rather than keeping the one it entered.
#include "qvsource/exec/kernel.h"

#include "mgsource/cbslots.h"
#include "mgsource/devtick.h"
#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/extcall.h"
#include "mgsource/fpu.h"
#include "mgsource/mainloop.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "platform/signals.h"
#include "qvsource/exec/dsrights.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/exec/subvi.h"

namespace {

constexpr char kSrc[] = "kernel";
constexpr int32_t kDequeueNothingLine = 128;
constexpr int32_t kZeroResumeLine = 144;
constexpr int32_t kQEIndexLine = 1182;
constexpr int32_t kZeroInputCountLine = 1298;
constexpr int32_t kNoCurrentQELine = 1312;
constexpr uint8_t kBusyWaitState = 6;
constexpr int32_t kBusyWaitMs = 1;

int32_t Slice(const ExecContext* c) { return __atomic_load_n(&c->timeSlice, __ATOMIC_RELAXED); }
void SetSlice(ExecContext* c, int32_t v) { __atomic_store_n(&c->timeSlice, v, __ATOMIC_RELAXED); }
bool KeepRunning(const ExecContext* c) { return __atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE) != 0; }

// Queue 0's idle count says whether the main thread is outside the kernel
// loop (enqueuers wake the main loop only then); it changes under the
// queue's mutex like every idle count.
void SetIdle(PrEQ* q, int32_t idle) {
    ThMutexLock(q->rights);
    q->idle = idle;
    ThMutexUnlock(q->rights);
}

// Main-loop request 29, posted once when a context's profiling stops with
// the switch off: the statistics are purged on the main thread.
void PostProfilePurge() {
    constexpr uint32_t kProfilePurgeRequest = 29;
    WEventRec ev = {};
    ev.code = kEvDeferredRequest;
    ev.window = kWDefaultWindow;
    ev.data[0] = kProfilePurgeRequest;
    WPostEvent(&ev, 1, kWPostAnyDepth);
}

// Step 2: the next QE of the context's queue, or null.
QElement* NextQE(ExecContext* c, Bool32 blocking, bool ui) {
    if (__atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) {
        __atomic_store_n(&c->profiling, 0, __ATOMIC_RELAXED);
        if (!ProfSwitchOn()) PostProfilePurge();
    }
    bool outside = ui && blocking;
    if (outside) ExecSetUIInKernel(0);
    QElement* qe = PrEQDequeue(c->runQueue, blocking, c);
    if (outside) ExecSetUIInKernel(1);
    if (!qe) {
        if (blocking && KeepRunning(c))
            DBAssert(kSrc, kDequeueNothingLine, "KernelRun: a blocking dequeue returned nothing", kEmptyCtx);
        return nullptr;
    }
    if (blocking && qe->state == kBusyWaitState) WSleep(kBusyWaitMs);
    return qe;
}

// Step 7 of the main thread's idle pass: whether main-loop events wait.
bool EventsWaiting() {
    uint32_t* countdown = DevTickCountdownWord();
    if (__atomic_load_n(countdown, __ATOMIC_RELAXED) != 0) return false;
    if (WEventAvail()) return true;
    __atomic_store_n(countdown, ExecEventCheckReload(), __ATOMIC_RELAXED);
    return false;
}

// Step 7 of a synchronous run on the main thread whose slice has ended:
// the QE goes back to the queue and the main loop gets one pass.
void YieldToMainLoop(ExecContext* c, uint32_t& r) {
    QElement* cur = c->currentQE;
    if (cur && r) {
        cur->resume = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
        PrEQEnqueue(c->runQueue, cur);
    }
    c->currentQE = nullptr;
    r = 0;
    ExecSetUIInKernel(0);
    ThRootPumpEvents();
    ExecSetUIInKernel(1);
}

// Step 10: what the context still holds goes back to its queue.
void LeaveLoop(ExecContext* c, uint32_t r) {
    QElement* cur = c->currentQE;
    if (r && cur) {
        cur->resume = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
        if (!c->subroutineCaller) {
            PrEQRequeue(c->runQueue, cur);
            c->currentQE = nullptr;
        }
    } else {
        c->currentQE = nullptr;
    }
    PrEQRequeue(c->runQueue, nullptr);
}

struct ExternalCall {
    void (*routine)(void*);
    void* base;
};

void RunExternal(void* arg) {
    ExternalCall* call = static_cast<ExternalCall*>(arg);
    // ExtCall clears DF after the routine (a library may return with it set)
    // and resets an x87 state that compiled code could not run on.
    ExtCall1(reinterpret_cast<const void*>(call->routine), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(call->base)));
}

}  // namespace

extern "C" QElement* DSGetQE(VIDataSpace* ds, uint32_t index) {
    QElement* qe;
    if (index == 0) return nullptr;
    if (index == kTopLevelQEIndex) {
        qe = &ds->topQE;
    } else if (index == kCalleeQEIndex) {
        qe = &ds->rights.calleeQE;
    } else {
        uint32_t i = index - kFirstClumpQEIndex;
        if (ds->clumpCount <= 0 || i >= static_cast<uint32_t>(ds->clumpCount) || !ds->clumps) return nullptr;
        qe = &ds->clumps[i];
    }
    if (qe->index != index) {
        DBAssert(kSrc, kQEIndexLine, "DSGetQE: QElement index mismatch", kEmptyCtx);
        return nullptr;
    }
    return qe;
}

extern "C" int32_t KernelRun(ExecContext* c, Bool32 blocking) {
    const bool ui = c->row == 0;
    const bool idlePass = ui && !c->syncTopQE;
    if (ui) ExecSetUIInKernel(1);
    if (idlePass) SetIdle(c->runQueue, 0);
    OccurServiceGroup(c->threadGroup);
    uint32_t r = 0;
    for (;;) {
        QElement* qe = c->currentQE;
        if (!qe) {
            qe = NextQE(c, blocking, ui);
            if (!qe) break;
            c->currentQE = qe;
        }
        SetSlice(c, 1);
        if (!qe->resume) {
            DBAssert(kSrc, kZeroResumeLine, "KernelRun: a QE without a resume address", kEmptyCtx);
            c->currentQE = nullptr;
            continue;
        }
        qe->boundContext = c;
        bool profiling = ProfSwitchOn() != 0;
        __atomic_store_n(&c->profiling, profiling ? 1 : 0, __ATOMIC_RELAXED);
        if (profiling) ProfStartQETimer(qe);

        r = CallChunk(qe->resume, qe, qe->dataSpace);

        QElement* cur = c->currentQE;
        if (r && cur && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) {
            ProfStopQETimerIfProfiling(cur);
            __atomic_store_n(&c->profiling, ProfSwitchOn() ? 1 : 0, __ATOMIC_RELAXED);
        }
        bool stop = false;
        if (!blocking) {
            stop = EventsWaiting();
        } else if (Slice(c) == 0 && ui) {
            YieldToMainLoop(c, r);
        }
        OccurServiceGroup(c->threadGroup);
        if (stop || !KeepRunning(c)) {
            LeaveLoop(c, r);
            break;
        }
        cur = c->currentQE;
        if (cur && cur->state == kBusyWaitState) WSleep(kBusyWaitMs);
        if (!r) {
            c->currentQE = nullptr;
        } else if (cur) {
            cur->resume = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
            if (!c->subroutineCaller) c->currentQE = PrEQYield(c->runQueue, cur);
        }
    }
    if (idlePass) {
        PrEQ* q0 = c->runQueue;
        SetIdle(q0, 1);
        bool work = ExeQPeekHead(q0->mainList) || c->currentQE || OccurHdlrsPending(c->threadGroup);
        if (work && q0->wake) q0->wake();
    }
    if (ui) ExecSetUIInKernel(0);
    SetSlice(c, 0);
    return 0;
}

extern "C" int32_t InputArrived(QElement* q, int32_t system, Bool32 schedule, QElement* p) {
    if (p) ProfStopQETimerIfProfiling(p);
    int32_t count = __atomic_load_n(&q->inputCount, __ATOMIC_ACQUIRE);
    if (count == 0) {
        DBAssert(kSrc, kZeroInputCountLine, "InputArrived: input count 0", kEmptyCtx);
        return 0;
    }
    if (count != 1) {
        int32_t left = ExecMultithreaded() ? __atomic_sub_fetch(&q->inputCount, 1, __ATOMIC_ACQ_REL) : --q->inputCount;
        if (left != 0) return 0;
    }
    if (schedule) {
        VIDataSpace* d = q->dataSpace;
        PrEQ* target;
        if (system == -1)
            target = d->rights.calleeQueue;
        else
            target = ExecServingQueue(static_cast<uint32_t>(GetQueueRow(d->effectivePriority, system)));
        if (target)
            PrEQEnqueue(target, q);
        else
            ScheduleQE(q);
        return 1;
    }
    if (!p) {
        DBAssert(kSrc, kNoCurrentQELine, "InputArrived: no current QE to take the place of", kEmptyCtx);
        return 0;
    }
    if (q != p) {
        ExecContext* c = p->boundContext;
        q->boundContext = c;
        if (c) c->currentQE = q;
    }
    return 1;
}

void ClearParked(QElement* qe) {
    if (NodeRecord* n = NodeOf(qe)) __atomic_and_fetch(&n->flags, ~kNodeWaitsForRights, __ATOMIC_RELAXED);
}

void QueueAtHome(QElement* qe) {
    PrEQ* home = qe->homeContext ? qe->homeContext->runQueue : nullptr;
    if (home)
        PrEQEnqueue(home, qe);
    else
        ScheduleQE(qe);
}

extern "C" MgErr CallExternalProtected(void (*routine)(void* base), void* base, int32_t offset) {
    QElement* qe = reinterpret_cast<QElement*>(static_cast<uint8_t*>(base) + offset);
    ExecContext* c = qe->boundContext;
    if (c) __atomic_store_n(&c->externalCall, 1, __ATOMIC_RELAXED);
    // The main loop must not be woken into work while its thread is away
    // in a library.
    bool root = ThIsRootThread();
    int32_t wakeWasOn = root ? WRootWakeDisable() : 0;
    // A runaway recursion in the routine ends in its own frame too.
    SignalsEnsureAltStack();
    ExternalCall call = {routine, base};
    int signo = SignalsRunInFrame(RunExternal, &call);
    // The routine may have left the unit in any state.
    if (signo) FPUInit();
    if (root && wakeWasOn) WRootWakeEnable();
    if (c) __atomic_store_n(&c->externalCall, 0, __ATOMIC_RELAXED);
    return signo ? cdProcessorException : noErr;
}

// ---- the kernel family's slots ----

const CallbackSlot kKernelSlots[] = {
    {419, RoutineOf(WaitForDSRights)},  {420, RoutineOf(ScheduleQE)},   {421, RoutineOf(InputArrived)},
    {422, RoutineOf(ReleaseDSRights)},  {424, RoutineOf(EnqueueOnRow)}, {425, RoutineOf(DSStartRun)},
    {432, RoutineOf(CallSubroutineVI)}, {433, RoutineOf(ReturnFromSubroutineVI)}, {434, RoutineOf(HardWaitUntil)},
};
const int32_t kKernelSlotCount = static_cast<int32_t>(sizeof kKernelSlots / sizeof kKernelSlots[0]);
