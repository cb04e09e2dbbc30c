// Run queues and queue elements (see exequeue.h).
//
// Locks: a PrEQ's "qRights" guards both its lists, its idle count and its
// two flags; a DSRights' "dsRights" guards its waiters. The ExeQ functions
// take no lock: each says nothing of locks because its caller holds the
// owning one. The two words read without the lock (a list's count and the
// deferred-pending flag, by PrEQYield and PrEQRequeue) are stored
// atomically under it. A queue's mutex is taken through LockQueue, which
// keeps the counter mutex's protocol.
#include "qvsource/exec/exequeue.h"

#include <cstdio>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/profhooks.h"

namespace {

constexpr char kSrc[] = "exequeue";
constexpr int32_t kNewExeQLevelsLine = 133;

void SetCount(ExeQ* list, int32_t n) { __atomic_store_n(&list->count, n, __ATOMIC_RELAXED); }
int32_t CountOf(const ExeQ* list) { return __atomic_load_n(&list->count, __ATOMIC_RELAXED); }
void SetDeferredPending(PrEQ* q, int32_t on) { __atomic_store_n(&q->deferredPending, on, __ATOMIC_RELAXED); }
int32_t DeferredPending(const PrEQ* q) { return __atomic_load_n(&q->deferredPending, __ATOMIC_RELAXED); }

uint32_t EffectivePriority(const QElement* qe) {
    return qe->dataSpace ? qe->dataSpace->effectivePriority : 0;
}

void AppendAt(ExeQ* list, uint32_t lv, QElement* qe) {
    qe->next = nullptr;
    qe->level = static_cast<uint8_t>(lv);
    ExeQLevel& l = list->level[lv];
    if (l.tail)
        l.tail->next = qe;
    else
        l.head = qe;
    l.tail = qe;
}

QElement* TakeHead(ExeQ* list, uint32_t lv) {
    ExeQLevel& l = list->level[lv];
    QElement* qe = l.head;
    l.head = qe->next;
    if (!l.head) l.tail = nullptr;
    qe->next = nullptr;
    qe->level = 0;
    return qe;
}

// The highest non-empty level at or above `lowest`, or -1.
int32_t HighestLevel(const ExeQ* list, uint32_t lowest) {
    for (int32_t lv = static_cast<int32_t>(list->levels) - 1; lv >= static_cast<int32_t>(lowest); --lv)
        if (list->level[lv].head) return lv;
    return -1;
}

// A run queue's mutex is held for a few instructions at a time by every
// thread that serves or feeds the queue. A thread that finds it held tries
// again for a moment (taking it only while it is free, as the lock would)
// before it counts itself in and sleeps on the mutex's event: a sleep and
// a wake cost far more than the wait.
constexpr int kQueueLockTries = 100;

void LockQueue(PrEQ* q) {
    ThMutex* m = q->rights;
    if (!m) return;
    for (int i = 0; i < kQueueLockTries; ++i) {
        int32_t expected = -1;
        if (__atomic_load_n(&m->counter, __ATOMIC_RELAXED) == -1 &&
            __atomic_compare_exchange_n(&m->counter, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        __builtin_ia32_pause();
    }
    ThMutexLock(m);
}
void UnlockQueue(PrEQ* q) { ThMutexUnlock(q->rights); }

void FormatName(char* out, size_t size, const char* name, const char* suffix) {
    snprintf(out, size, "%s%s", name ? name : "", suffix);
}

// Caller holds the queue's mutex. The available event holds one wake: the
// enqueues made before the first woken thread takes it wake that thread
// alone. So a woken thread that leaves while QEs wait on the main list and
// others still sleep passes the wake on, and each of them is woken in turn.
bool WakeToPassOn(const PrEQ* q) { return q->idle > 0 && q->mainList->count > 0; }

}  // namespace

// ---- ExeQ ----

extern "C" MgErr NewExeQ(ExeQ** out, int32_t levels) {
    if (!out) return mgArgErr;
    *out = nullptr;
    if (levels < 1 || levels > kExeQMaxLevels) {
        DBAssert(kSrc, kNewExeQLevelsLine, "NewExeQ: level count outside 1..5", kEmptyCtx);
        return mgArgErr;
    }
    ExeQ* list = reinterpret_cast<ExeQ*>(DSNewPClr(kExeQHeaderSize + levels * static_cast<int32_t>(sizeof(ExeQLevel))));
    if (!list) return mFullErr;
    list->tag = kExeQTag;
    list->levels = static_cast<uint32_t>(levels);
    *out = list;
    return noErr;
}

extern "C" void DisposeExeQ(ExeQ* list) {
    if (list) DSDisposePtr(list);
}

extern "C" int32_t ExeQEnqueue(ExeQ* list, QElement* qe) {
    uint32_t lv = EffectivePriority(qe);
    if (lv > list->levels - 1) lv = list->levels - 1;
    AppendAt(list, lv, qe);
    SetCount(list, list->count + 1);
    return list->count;
}

extern "C" QElement* ExeQDequeue(ExeQ* list) {
    if (list->count == 0) return nullptr;
    int32_t lv = HighestLevel(list, 0);
    if (lv < 0) return nullptr;
    SetCount(list, list->count - 1);
    return TakeHead(list, static_cast<uint32_t>(lv));
}

extern "C" QElement* ExeQPeekHead(ExeQ* list) {
    int32_t lv = list->count ? HighestLevel(list, 0) : -1;
    return lv < 0 ? nullptr : list->level[lv].head;
}

extern "C" int32_t ExeQRemove(ExeQ* list, QElement* qe) {
    if (!qe || (ExecCheckQElements() && !QEValid(qe))) {
        DBAssert(kSrc, __LINE__, "ExeQRemove: not a valid QElement", kEmptyCtx);
        return 0;
    }
    if (!list || list->tag != kExeQTag) {
        DBAssert(kSrc, __LINE__, "ExeQRemove: not an ExeQ", kEmptyCtx);
        return 0;
    }
    // The recorded level must name one of the five levels: a sixth would be
    // read past every list.
    if (qe->level >= kExeQMaxLevels) {
        DBAssert(kSrc, __LINE__, "ExeQRemove: level out of range", kEmptyCtx);
        return 0;
    }
    if (qe->level >= list->levels) return 0;
    ExeQLevel& l = list->level[qe->level];
    QElement* prev = nullptr;
    for (QElement* cur = l.head; cur; prev = cur, cur = cur->next) {
        if (cur != qe) continue;
        if (prev)
            prev->next = qe->next;
        else
            l.head = qe->next;
        if (l.tail == qe) l.tail = prev;
        qe->next = nullptr;
        qe->level = 0;
        SetCount(list, list->count - 1);
        return 1;
    }
    return 0;
}

extern "C" QElement* ExeQExchange(ExeQ* list, QElement* running) {
    // L is clamped to the level count, not below it: at the count no level
    // qualifies, so a subroutine-priority QE (5) never yields, and level L
    // itself is only touched once some level at or above it held a QE.
    uint32_t lv = EffectivePriority(running);
    if (lv > list->levels) lv = list->levels;
    if (list->count == 0) return nullptr;
    int32_t found = HighestLevel(list, lv);
    if (found < 0) return nullptr;
    QElement* next = TakeHead(list, static_cast<uint32_t>(found));
    AppendAt(list, lv, running);
    return next;
}

// ---- PrEQ ----

extern "C" MgErr PrEQInit(PrEQ* q, const char* name, Bool32 multithreaded, uint32_t owner) {
    q->mainList = nullptr;
    q->deferred = nullptr;
    q->rights = nullptr;
    q->eventMade = 0;
    MgErr err = NewExeQ(&q->mainList, kExeQMaxLevels);
    char text[kThNameMax + 1];
    if (err == noErr && multithreaded) {
        FormatName(text, sizeof text, name, ":qRights");
        err = ThMutexCreate(&q->rights, text);
        if (err == noErr && !q->available) {
            FormatName(text, sizeof text, name, ":qeAvail");
            err = ThEventCreate(&q->available, text, 0);
            q->eventMade = err == noErr;
        }
    }
    if (err == noErr) err = NewExeQ(&q->deferred, 1);
    if (err != noErr) {
        PrEQDispose(q);
        return err;
    }
    q->deferredPending = 0;
    q->mergeToggle = 0;
    q->idle = 0;
    q->tag = kPrEQTag;
    q->owner = owner;
    return noErr;
}

extern "C" void PrEQDispose(PrEQ* q) {
    if (!q) return;
    ThMutexDestroy(q->rights);
    q->rights = nullptr;
    if (q->eventMade) {
        ThEventDestroy(q->available);
        q->available = nullptr;
        q->eventMade = 0;
    }
    DisposeExeQ(q->mainList);
    DisposeExeQ(q->deferred);
    q->mainList = nullptr;
    q->deferred = nullptr;
}

extern "C" void PrEQEnqueue(PrEQ* q, QElement* qe) {
    LockQueue(q);
    ExeQEnqueue(q->mainList, qe);
    int32_t idle = q->idle;
    UnlockQueue(q);
    if (idle == 0) return;
    if (q->wake) q->wake();
    if (q->available) ThEventSignal(q->available);
}

extern "C" QElement* PrEQDequeue(PrEQ* q, Bool32 blocking, ExecContext* c) {
    bool countedIdle = false;
    for (;;) {
        LockQueue(q);
        QElement* qe = ExeQDequeue(q->mainList);
        if (!qe && q->deferredPending) qe = PrEQDequeueDeferred(q);
        bool keepRunning = c && __atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE);
        // Without an event there is nothing to wait on (a queue made
        // single-threaded): the dequeue then answers at once.
        bool wait = !qe && blocking && keepRunning && q->available;
        bool passOn = false;
        if (q->available) {
            if (wait && !countedIdle) {
                ++q->idle;
                countedIdle = true;
            } else if (!wait && countedIdle) {
                --q->idle;
                countedIdle = false;
                passOn = WakeToPassOn(q);
            }
        }
        UnlockQueue(q);
        if (passOn) ThEventSignal(q->available);
        if (!wait) return qe;
        ThEventWait(q->available);
        OccurServiceGroup(c->threadGroup);
        if (!__atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE)) {
            // Leaving on a stop: the thread no longer sleeps here, so the
            // idle count must not say it does; the wake it took may have
            // been meant for a QE.
            LockQueue(q);
            --q->idle;
            passOn = WakeToPassOn(q);
            UnlockQueue(q);
            if (passOn) ThEventSignal(q->available);
            return nullptr;
        }
    }
}

extern "C" QElement* PrEQYield(PrEQ* q, QElement* running) {
    if (CountOf(q->mainList) == 0 && !DeferredPending(q)) return running;
    LockQueue(q);
    if (q->deferredPending) {
        if (q->mergeToggle) {
            q->mergeToggle = 0;
            PrEQMergeDeferred(q);
        } else {
            q->mergeToggle = 1;
        }
    }
    QElement* next = ExeQExchange(q->mainList, running);
    UnlockQueue(q);
    return next ? next : running;
}

extern "C" void PrEQDefer(QElement* qe) {
    ExecContext* c = qe ? qe->boundContext : nullptr;
    if (!c || !c->runQueue) {
        DBAssert(kSrc, __LINE__, "PrEQDefer: QElement without a context", kEmptyCtx);
        return;
    }
    ProfStopQETimerIfProfiling(qe);
    PrEQ* q = c->runQueue;
    LockQueue(q);
    if (qe->armed) {
        ExeQEnqueue(q->mainList, qe);
    } else {
        ExeQEnqueue(q->deferred, qe);
        SetDeferredPending(q, 1);
    }
    UnlockQueue(q);
}

extern "C" void PrEQRequeue(PrEQ* q, QElement* qe) {
    if (!qe && !DeferredPending(q)) return;
    LockQueue(q);
    if (q->deferredPending) PrEQMergeDeferred(q);
    if (qe) ExeQEnqueue(q->mainList, qe);
    UnlockQueue(q);
}

extern "C" void PrEQMergeDeferred(PrEQ* q) {
    while (QElement* qe = ExeQDequeue(q->deferred)) ExeQEnqueue(q->mainList, qe);
    SetDeferredPending(q, 0);
}

extern "C" QElement* PrEQDequeueDeferred(PrEQ* q) {
    QElement* qe = ExeQDequeue(q->deferred);
    SetDeferredPending(q, q->deferred->count != 0);
    return qe;
}

extern "C" void PrEQMergeAllDeferred(void) {
    int32_t n = ExecStandardQueueCount();
    PrEQ** queues = ExecRunQueues();
    for (int32_t i = 0; queues && i < n; ++i) {
        PrEQ* q = queues[i];
        if (!q) continue;
        LockQueue(q);
        PrEQMergeDeferred(q);
        UnlockQueue(q);
    }
}

// ---- DSRights ----

extern "C" MgErr DSRightsInit(DSRights* r, Bool32 withSecondLock, Bool32 subroutine) {
    (void)withSecondLock;  // the engine never asks for the second lock
    r->rights = nullptr;
    r->secondLock = nullptr;
    r->waiters = nullptr;
    MgErr err = noErr;
    if (ExecMultithreaded()) err = ThMutexCreate(&r->rights, "dsRights");
    if (err == noErr) {
        if (subroutine) {
            // A 32-bit block, so that it can never read as an ExeQ's tag.
            r->busyWord = reinterpret_cast<uint16_t*>(DSNewPClr(sizeof(uint32_t)));
            if (!r->busyWord) err = mFullErr;
        } else {
            err = NewExeQ(&r->waiters, kExeQMaxLevels);
        }
    }
    if (err != noErr) {
        ThMutexDestroy(r->rights);
        r->rights = nullptr;
        return err;
    }
    r->owner = nullptr;
    memset(&r->calleeQE, 0, sizeof r->calleeQE);
    r->calleeQueue = nullptr;
    r->tag = kDSRightsTag;
    return noErr;
}

extern "C" void DSRightsDispose(DSRights* r) {
    ThMutexDestroy(r->rights);
    ThMutexDestroy(static_cast<ThMutex*>(r->secondLock));
    r->rights = nullptr;
    r->secondLock = nullptr;
    if (r->waiters) {
        // Which of the two the record holds shows in its first word.
        uint32_t first;
        memcpy(&first, r->waiters, sizeof first);
        if (first == kExeQTag)
            DisposeExeQ(r->waiters);
        else
            DSDisposePtr(r->busyWord);
        r->waiters = nullptr;
    }
    r->owner = nullptr;
    memset(&r->calleeQE, 0, sizeof r->calleeQE);
}

extern "C" Bool32 QEValid(QElement* qe) {
    if (!qe || !qe->dataSpace) return 0;
    VIDataSpace* ds = qe->dataSpace;
    if (ds->tag != kDataSpaceTag) return 0;
    int64_t clumps = ds->clumpCount > 0 ? ds->clumpCount : 0;
    if (static_cast<int64_t>(qe->index) > clumps + 2) return 0;
    if (qe->index == kTopLevelQEIndex) return qe == &ds->topQE;
    if (qe->index == kCalleeQEIndex) return qe == &ds->rights.calleeQE;
    return DSGetQE(ds, qe->index) == qe;
}
