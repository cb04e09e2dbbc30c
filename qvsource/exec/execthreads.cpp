// Exec threads and foreign contexts (see execthreads.h).
//
// Locks: the pool mutex guards the foreign free list, the waiter count (also
// read without it, as an atomic, by an unforced release) and
// the binding of a foreign context to its thread; waiters sleep on the
// pool event. Thread start-up runs on the thread that asks for it (a VI's
// start on the main thread) and hands each new thread its context through
// the context's started and in-kernel flags.
#include "qvsource/exec/execthreads.h"

#include "mgsource/diag.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execwords.h"
#include "qvsource/loader/loaderhooks.h"

// The kernel loop (kernel.h).
extern "C" int32_t KernelRun(ExecContext* context, Bool32 blocking);

namespace {

constexpr int32_t kStartPollMs = 1;
constexpr int32_t kExecutingPollMs = 10;
// A waiter for a foreign context looks again this often for contexts whose
// threads ended: nothing signals the pool when a thread just dies.
constexpr int32_t kPoolRecheckMs = 50;
constexpr int16_t kTopLevelVIKind = 2;

ThMutex* gPoolMutex = nullptr;
ThEvent* gPoolEvent = nullptr;
int32_t gPoolHead = -1;
int32_t gPoolWaiters = 0;

uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void SetThreadContext(ThThreadRec* rec, ExecContext* c) {
    ThSetThreadData(rec, c ? kExecContextTag : 0, Word(c));
}

// A lent context's occurrence group wakes the thread through its queue's
// event.
void SignalEvent(uint32_t event) { ThEventSignal(reinterpret_cast<ThEvent*>(static_cast<uintptr_t>(event))); }

ExecContext* ContextAt(int32_t i) {
    ExecContext** t = ExecContexts();
    return t && i >= 0 && i < ExecContextCount() ? t[i] : nullptr;
}

bool IsForeign(const ExecContext* c) { return c && (c->row >> 16) == kForeignQueueMark; }

int32_t RowOf(const ExecContext* c) { return static_cast<int32_t>(c->row & 0xFFFF); }

// Caller holds the pool mutex.
void ReclaimEnded() {
    int32_t n = ExecContextCount();
    for (int32_t i = 0; i < n; ++i) {
        ExecContext* c = ContextAt(i);
        if (IsForeign(c) && c->thread && !ThThreadIsRunning(c->thread)) ReleaseLentContext(c);
    }
}

}  // namespace

// ---- exec threads ----

extern "C" int32_t StartNeededExecThreads(int32_t priority) {
    if (!ExecMultithreaded()) return 0;
    bool prio[kExecPriorities] = {};
    bool sys[kExecSystems] = {};
    if (priority >= 0 && priority < kExecPriorities) prio[priority] = true;
    sys[kStandardSystem] = true;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded) {
        Instrument* r = *vi;
        if (r->kind != kTopLevelVIKind || (r->flags & kVISubroutine)) continue;
        if (r->priority >= 0 && r->priority < kExecPriorities) prio[r->priority] = true;
        int32_t s = r->execSystem == -1 ? kStandardSystem : r->execSystem;
        if (s >= 0 && s < kExecSystems) sys[s] = true;
    }
    for (int32_t row = 1; row < kExecRows; ++row)
        if (sys[ExecSystemOfRow(static_cast<uint32_t>(row))] && prio[kExecSysTable[row].priority])
            StartRowThreads(row);
    return 0;
}

extern "C" MgErr StartRowThreads(int32_t row) {
    int32_t n = ExecRowThreadCount(row);
    int32_t first = ExecRowFirstContext(row);
    if (row <= 0 || row >= kExecRows || n <= 0 || first < 0) return noErr;
    PrEQ* queue = ContextAt(first) ? ContextAt(first)->runQueue : nullptr;
    int32_t firstGroup = -1;
    for (int32_t k = 0; k < n; ++k) {
        ExecContext* c = ContextAt(first + k);
        if (!c) return mgArgErr;
        if (ExecLoad(c->inKernel)) {
            // Already running: it only supplies the group for later threads.
            if (firstGroup < 0) firstGroup = c->threadGroup;
            continue;
        }
        MgErr err = ThThreadCreate(&c->thread, ExecThreadMain, Word(c));
        if (err != noErr) return err;
        int32_t slot = ThThreadIndex(c->thread);
        if (firstGroup < 0) {
            OccurLinkThreads(slot, slot);
            OccurSetWakeProc(slot, WakeRunQueue, Word(queue));
            firstGroup = slot;
        } else {
            OccurLinkThreads(slot, firstGroup);
        }
        c->threadGroup = slot;
        ExecStore(c->started, 1);
        while (!ExecLoad(c->inKernel)) Sleep(kStartPollMs);
    }
    return noErr;
}

extern "C" uint32_t ExecThreadMain(uint32_t arg) {
    ExecContext* c = reinterpret_cast<ExecContext*>(static_cast<uintptr_t>(arg));
    SetThreadContext(ThCurrentThread(), c);
    ThThreadSetPriority(ThCurrentThread(), c->priority);
    while (!ExecLoad(c->started)) Sleep(kStartPollMs);
    ExecStore(c->inKernel, 1);
    KernelRun(c, 1);
    ExecStore(c->inKernel, 0);
    return 0;
}

extern "C" void WakeRunQueue(uint32_t queue) {
    PrEQ* q = reinterpret_cast<PrEQ*>(static_cast<uintptr_t>(queue));
    if (!q) return;
    if (PrEQWakeProc wake = __atomic_load_n(&q->wake, __ATOMIC_ACQUIRE))
        wake();
    else if (q->available)
        ThEventSignal(q->available);
}

// ---- foreign contexts ----

MgErr ExecPoolCreate() {
    MgErr err = ThMutexCreate(&gPoolMutex, nullptr);
    if (err == noErr) err = ThEventCreate(&gPoolEvent, nullptr, 0);
    gPoolHead = -1;
    gPoolWaiters = 0;
    return err;
}

void ExecPoolSetFreeList(int32_t head) {
    ThMutexGuard lock(gPoolMutex);
    gPoolHead = head;
}

void ExecPoolDispose() {
    ThMutexDestroy(gPoolMutex);
    gPoolMutex = nullptr;
    ThEventDestroy(gPoolEvent);
    gPoolEvent = nullptr;
    gPoolHead = -1;
    gPoolWaiters = 0;
}

ExecContext* LendContext(ThThreadRec* thread) {
    if (!gPoolMutex) return nullptr;
    ThMutexLock(gPoolMutex);
    while (gPoolHead < 0) {
        ReclaimEnded();
        if (gPoolHead >= 0) break;
        __atomic_add_fetch(&gPoolWaiters, 1, __ATOMIC_SEQ_CST);
        ThMutexUnlock(gPoolMutex);
        ThEventWaitTimeout(gPoolEvent, kPoolRecheckMs);
        ThMutexLock(gPoolMutex);
        __atomic_sub_fetch(&gPoolWaiters, 1, __ATOMIC_SEQ_CST);
    }
    ExecContext* c = ContextAt(gPoolHead);
    gPoolHead = c->nextFree;
    bool signal = gPoolHead >= 0 && gPoolWaiters > 0;
    c->nextFree = -1;
    c->thread = thread;
    SetThreadContext(thread, c);
    int32_t slot = ThThreadIndex(thread);
    if (slot >= 0) {
        OccurLinkThreads(slot, slot);
        OccurSetWakeProc(slot, SignalEvent, Word(c->runQueue->available));
    }
    c->threadGroup = slot;
    ExecSysSetForeign(RowOf(c), c->runQueue, c, c->row);
    ThMutexUnlock(gPoolMutex);
    if (signal) ThEventSignal(gPoolEvent);
    return c;
}

void ReleaseLentContext(ExecContext* c) {
    if (c->threadGroup >= 0) OccurSetWakeProc(c->threadGroup, nullptr, 0);
    // Only a record the thread manager adopted for the thread is the
    // engine's to destroy (its handle is only closed); a thread made by
    // ThThreadCreate keeps its own.
    if (c->thread) {
        SetThreadContext(c->thread, nullptr);
        if (c->thread->adopted) ThThreadDestroy(c->thread);
    }
    ExecStore(c->started, 0);
    c->thread = nullptr;
    c->threadGroup = -1;
    ExecSysSetForeign(RowOf(c), nullptr, nullptr, 0);
    c->nextFree = gPoolHead;
    gPoolHead = c->index;
}

extern "C" ExecContext* GetThreadEC(void) {
    if (ExecContext* c = GetCurrentEC()) return c;
    ThThreadRec* rec = ThCurrentThread();
    if (!rec && ThAdoptCurrentThread(&rec) != noErr) return nullptr;
    return LendContext(rec);
}

extern "C" void ReleaseForeignThreadEC(Bool32 force) {
    ExecContext* c = GetCurrentEC();
    if (!IsForeign(c) || !gPoolMutex) return;
    // With nobody waiting an unforced call keeps the context, so it need not
    // take the pool mutex. A waiter counted just after this look is no worse
    // off than one that takes the mutex after an unlocked call: it sleeps
    // until the next release or its own recheck.
    if (!force && __atomic_load_n(&gPoolWaiters, __ATOMIC_SEQ_CST) == 0) return;
    ThMutexLock(gPoolMutex);
    bool waiters = gPoolWaiters > 0;
    if (force || waiters) ReleaseLentContext(c);
    ThMutexUnlock(gPoolMutex);
    if (waiters) ThEventSignal(gPoolEvent);
}

// ---- waiting for a data space ----

extern "C" void WaitDSNotExecuting(VIDataSpace* ds) {
    for (;;) {
        ExecContext* busy = nullptr;
        int32_t n = ExecContextCount();
        for (int32_t i = 0; i < n && !busy; ++i) {
            ExecContext* c = ContextAt(i);
            QElement* qe = c ? __atomic_load_n(&c->currentQE, __ATOMIC_ACQUIRE) : nullptr;
            if (qe && qe->dataSpace == ds) busy = c;
        }
        if (!busy) return;
        int32_t old = busy->priority;
        if (old < 1 && busy->thread) ThThreadSetPriority(busy->thread, 1);
        Sleep(kExecutingPollMs);
        if (old < 1 && busy->thread) ThThreadSetPriority(busy->thread, old);
    }
}
