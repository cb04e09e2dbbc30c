// The rights to a non-reentrant VI's data space (see dsrights.h).
//
// Locks: the profile mutex (only while the releasing context profiles)
// before the rights record's mutex. The owner word changes only by
// compare-and-swap under the rights mutex; the waiters list and the callee
// queue only under that mutex. Every run-queue operation happens after the
// rights mutex is released, so a queue's mutex is never taken inside it.
#include "qvsource/exec/dsrights.h"

#include "mgsource/diag.h"
#include "mgsource/threads.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/exec/profhooks.h"

namespace {

constexpr char kSrc[] = "kernel";
constexpr int32_t kWaitTagLine = 397;
constexpr int32_t kReleaseTagLine = 760;
constexpr int32_t kReleaseOwnerLine = 776;
// The step byte of a callee QE queued for a caller of another system.
constexpr uint8_t kMovedCalleeStep = 3;

bool CasOwner(DSRights* v, QElement* expected, QElement* desired) {
    return __atomic_compare_exchange_n(&v->owner, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool Armed(const QElement* qe) { return __atomic_load_n(&qe->armed, __ATOMIC_ACQUIRE) != 0; }

// The level a QE is queued at: its data space's effective priority.
uint8_t LevelOf(const QElement* qe) { return qe->dataSpace ? qe->dataSpace->effectivePriority : 0; }

PrEQ* HomeQueueOf(const QElement* qe) { return qe->homeContext ? qe->homeContext->runQueue : nullptr; }

// The node's debug options pass to the data space it calls.
void CopyDebugOptions(QElement* q, VIDataSpace* d) {
    NodeRecord* n = NodeOf(q);
    if (!n) return;
    if (!n->calleeVI) n->calleeVI = d->vi;
    d->callOptions = n->flags != 0;
    if (n->flags >> 16) d->summaryDebug |= 0x02;
}

// Whether the callee must run on a queue of its own rather than on C.
bool CalleeMoves(const VIDataSpace* d, const ExecContext* c) {
    if (!ExecMultithreaded()) return false;
    if (d->execSystem == kSameAsCallerSystem) return d->effectivePriority > c->priority;
    return static_cast<uint32_t>(d->runQueueRow) != c->row;
}

// The queue a moving callee runs on.
PrEQ* CalleeQueueFor(const VIDataSpace* d, const ExecContext* c) {
    uint32_t row;
    if (d->execSystem != kSameAsCallerSystem)
        row = static_cast<uint32_t>(d->runQueueRow);
    else if (c->system == kForeignSystem)
        row = c->row;
    else
        row = static_cast<uint32_t>(GetQueueRow(d->effectivePriority, static_cast<int32_t>(c->system)));
    return ExecServingQueue(row & 0xFFFF);
}

bool PostsSubVIRunState(const VIDataSpace* d, const QElement* q) {
    return d->debugAttachment && d->tracksRunState && q != &d->topQE;
}

}  // namespace

extern "C" int32_t WaitForDSRights(QElement* q, DSRights* v) {
    if (!v || v->tag != kDSRightsTag) {
        DBAssert(kSrc, kWaitTagLine, "WaitForDSRights: not a rights record", kEmptyCtx);
        return 0;
    }
    ExecContext* c = q->boundContext ? q->boundContext : GetCurrentEC();
    q->homeContext = c;
    if (Armed(q)) {
        // A run being torn down passes the call by; the code sees its
        // armed byte where it resumes and leaves.
        ClearParked(q);
        if (c && c->runQueue) PrEQEnqueue(c->runQueue, q);
        return 0;
    }
    return AcquireDSRights(q, v);
}

extern "C" int32_t AcquireDSRights(QElement* q, DSRights* v) {
    VIDataSpace* d = RightsDataSpace(v);
    ExecContext* c = q->homeContext;
    QElement* callee = &v->calleeQE;
    PrEQ* moveTo = nullptr;
    int32_t result = 0;
    bool postStart = false;
    ThMutexLock(v->rights);
    if (!CasOwner(v, nullptr, q)) {
        if (NodeRecord* n = NodeOf(q)) __atomic_or_fetch(&n->flags, kNodeWaitsForRights, __ATOMIC_RELAXED);
        ExeQEnqueue(v->waiters, q);
    } else {
        d->busy = 1;
        CopyDebugOptions(q, d);
        if (CalleeMoves(d, c)) {
            moveTo = CalleeQueueFor(d, c);
            callee->step = kMovedCalleeStep;
            callee->resume = d->entryAddress;
            v->calleeQueue = moveTo;
        } else {
            callee->boundContext = c;
            c->currentQE = callee;
            v->calleeQueue = c->runQueue;
            result = 1;
        }
        postStart = PostsSubVIRunState(d, q) && !d->runningAsSubVI;
    }
    ThMutexUnlock(v->rights);
    if (postStart) PostSubVIRunState(d, q, kSubVIRunStarted);
    // The caller stays owner and waits here for the release.
    if (moveTo) PrEQEnqueue(moveTo, callee);
    return result;
}

extern "C" QElement* ReleaseDSRights(DSRights* v) {
    if (!v || v->tag != kDSRightsTag) {
        DBAssert(kSrc, kReleaseTagLine, "ReleaseDSRights: not a rights record", kEmptyCtx);
        return kReleaseCallerQueued;
    }
    VIDataSpace* d = RightsDataSpace(v);
    QElement* callee = &v->calleeQE;
    ExecContext* c = callee->boundContext ? callee->boundContext : GetCurrentEC();
    QElement* q = __atomic_load_n(&v->owner, __ATOMIC_ACQUIRE);
    if (!q) {
        DBAssert(kSrc, kReleaseOwnerLine, "ReleaseDSRights: no owner", kEmptyCtx);
        return kReleaseCallerQueued;
    }
    bool profiling = c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED);
    bool nested = ThIsRootThread() != 0;
    if (profiling) ProfileMutexGate(1, nested);
    ThMutexLock(v->rights);

    ClearParked(q);
    ++d->runCounter;
    if (profiling) ProfChargeVIOnExitHeld(d);  // the rights mutex is held

    QElement* result;
    bool queueQ = false;
    if (c && HomeQueueOf(q) == c->runQueue) {
        q->boundContext = c;
        result = q;
    } else {
        result = kReleaseCallerQueued;
        queueQ = true;
    }

    QEChain armedWaiters;
    QElement* w = nullptr;
    PrEQ* startOn = nullptr;
    while (QElement* next = ExeQDequeue(v->waiters)) {
        if (Armed(next)) {
            ClearParked(next);
            armedWaiters.Add(next);
            continue;
        }
        w = next;
        break;
    }
    if (w) {
        callee->state = 1;
        PrEQ* wHome = HomeQueueOf(w);
        if (d->execSystem == kSameAsCallerSystem && c && wHome != c->runQueue) {
            startOn = wHome;
        } else if (queueQ) {
            result = kReleaseNextOwnerHere;
        } else if (LevelOf(q) < LevelOf(w)) {
            queueQ = true;
            result = kReleaseNextOwnerHere;
        } else {
            startOn = c ? c->runQueue : wHome;
        }
        if (startOn) {
            callee->resume = d->entryAddress;
            v->calleeQueue = startOn;
        }
    } else {
        callee->state = 0;
        v->calleeQueue = nullptr;
        d->busy = 0;
    }

    if (result == q && c) c->currentQE = q;
    if (Armed(callee)) {
        // The end of an aborted callee run: its next start begins afresh.
        d->running = 0;
        callee->armed = 0;
        for (uint32_t i = kFirstClumpQEIndex;; ++i) {
            QElement* clump = DSGetQE(d, i);
            if (!clump) break;
            clump->armed = 0;
        }
    }
    bool postEnd = PostsSubVIRunState(d, q) && (result != kReleaseNextOwnerHere || !d->runningAsSubVI) && !w;

    CasOwner(v, q, w);
    ThMutexUnlock(v->rights);
    if (profiling) ProfileMutexGate(0, nested);

    if (postEnd) PostSubVIRunState(d, q, kSubVIRunEnded);
    armedWaiters.QueueAllAtHome();
    if (queueQ) QueueAtHome(q);
    if (startOn) PrEQEnqueue(startOn, callee);
    return result;
}
