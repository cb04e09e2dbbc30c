// The start of a data space's run and the running list (see runninglist.h).
//
// Locks: DSStartRun runs under the data space's rights mutex. The list is
// one for the whole engine while rights mutexes are one per data space, so
// it has a lock of its own, taken last and held only for one list
// operation: rights mutex, then the list's lock; run-queue operations and
// wake-ups happen after both are released.
#include "qvsource/exec/runninglist.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

constexpr char kSrc[] = "kernel";
constexpr int32_t kRunningNotListedLine = 1075;
constexpr int16_t kProxyCallerKind = 8;
// Deferred requests whose QE an armed run sends back to the scheduler: the
// panel open and close requests of a subVI call (their second argument
// word is the QE).
constexpr uint32_t kOpenSubVIPanelRequest = 1;
constexpr uint32_t kCloseSubVIPanelRequest = 2;

std::mutex gListLock;
HObjList gRunningList = nullptr;

uint32_t Item(DSHandle dsh) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dsh)); }

int32_t ListCount() {
    return gRunningList ? reinterpret_cast<const ObjListHead*>(*gRunningList)->count : 0;
}

bool Listed(DSHandle dsh) {
    std::lock_guard<std::mutex> g(gListLock);
    return gRunningList && HObjListSearch(gRunningList, Item(dsh)) >= 0;
}

// Inserts at the front; false when it was listed already.
bool ListFirst(DSHandle dsh) {
    std::lock_guard<std::mutex> g(gListLock);
    if (!gRunningList) return true;
    if (HObjListSearch(gRunningList, Item(dsh)) >= 0) return false;
    HObjListInsert(gRunningList, Item(dsh), 0);
    return true;
}

void ListIfMissing(DSHandle dsh) {
    std::lock_guard<std::mutex> g(gListLock);
    if (gRunningList && HObjListSearch(gRunningList, Item(dsh)) < 0) HObjListInsert(gRunningList, Item(dsh), 0);
}

bool IsProxyCaller(const VIDataSpace* d) { return d->vi && *d->vi && (*d->vi)->kind == kProxyCallerKind; }

// The QEs of a run being torn down: the callee QE and the clumps.
void ArmFromCallee(VIDataSpace* d) {
    for (uint32_t i = kCalleeQEIndex;; ++i) {
        QElement* qe = DSGetQE(d, i);
        if (!qe) break;
        qe->armed = 1;
    }
}

// Step 1's fresh start; the caller holds the rights mutex.
void StartFresh(QElement* q, VIDataSpace* d) {
    if (q) ++d->runCounter;
    d->startedWithoutQE = q == nullptr;
    if (q == &d->topQE) q->armed = 1;
    if (q && d->finishPending) {
        d->finishState = 2;
        d->finishPending = 0;
    }
    d->running = 1;
    ArmFromCallee(d);
    if (!ListFirst(d->ownHandle)) DBPrintf("Insert of existing dsh %08x", Item(d->ownHandle));
    if (!IsProxyCaller(d)) {
        DSHandle first = d->vi && *d->vi ? (*d->vi)->dataSpace : nullptr;
        bool held = first && *first == d;
        ResumePausedQEs(d->vi, held);
    }
    ProbeDSRunStarted(d);
}

bool HasWaitersList(const DSRights* v) { return v->waiters && v->waiters->tag == kExeQTag; }

// ---- the purge ----

struct FlushedQEs {
    std::vector<QElement*> qes;
};

Bool32 IsArmedPanelRequest(WEventRec* e, uint32_t key) {
    if (e->code != kEvDeferredRequest && e->code != kEvHostRequest) return 0;
    if (e->window != kWDefaultWindow) return 0;
    if (e->data[0] != kOpenSubVIPanelRequest && e->data[0] != kCloseSubVIPanelRequest) return 0;
    QElement* qe = reinterpret_cast<QElement*>(static_cast<uintptr_t>(e->data[2]));
    if (!qe || !qe->armed) return 0;
    reinterpret_cast<FlushedQEs*>(static_cast<uintptr_t>(key))->qes.push_back(qe);
    return 1;
}

// Requeues the data space's QEs in states 2-4; whether any of its QEs is
// armed.
bool RequeueStopped(VIDataSpace* d) {
    bool armed = false;
    for (uint32_t i = kTopLevelQEIndex;; ++i) {
        QElement* qe = DSGetQE(d, i);
        if (!qe) break;
        if (qe->state >= 2 && qe->state <= 4) {
            qe->state = 0;
            if (qe->boundContext && qe->boundContext->runQueue)
                PrEQEnqueue(qe->boundContext->runQueue, qe);
            else
                ScheduleQE(qe);
        }
        if (qe->armed) armed = true;
    }
    return armed;
}

}  // namespace

extern "C" MgErr InitRunningList(int32_t capacity) {
    std::lock_guard<std::mutex> g(gListLock);
    if (gRunningList) return noErr;
    if (capacity < 0) capacity = 0;
    UHandle h = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)) + capacity * static_cast<int32_t>(sizeof(uint32_t)));
    if (!h) return mFullErr;
    gRunningList = h;
    return noErr;
}

extern "C" int32_t DSStartRun(QElement* q, DSRights* v) {
    VIDataSpace* d = RightsDataSpace(v);
    int32_t result = 0;
    QElement* sendHome = nullptr;
    ThMutexLock(v->rights);
    if (!q || __atomic_load_n(&v->owner, __ATOMIC_ACQUIRE) == q || IsProxyCaller(d)) {
        if (d->running) {
            if (!Listed(d->ownHandle)) {
                DevAssertSite site(kSrc, kRunningNotListedLine, kEmptyCtx, 0);
                DevAssert(&site, "DSStartRun: running data space not in the running list");
            }
        } else {
            result = 1;
            StartFresh(q, d);
        }
    } else if (q == &d->topQE && q->state != 0) {
        q->armed = 1;
        ListIfMissing(d->ownHandle);
    } else if (HasWaitersList(v) && ExeQRemove(v->waiters, q)) {
        q->state = 0;
        sendHome = q;
    }
    ThMutexUnlock(v->rights);
    if (sendHome) {
        ClearParked(sendHome);
        QueueAtHome(sendHome);
    }
    return result;
}

extern "C" void ResetDSRemove(DSHandle dsh) {
    {
        std::lock_guard<std::mutex> g(gListLock);
        while (gRunningList && HObjListSearchDelete(gRunningList, Item(dsh))) {
        }
    }
    char name[256];
    VIReportName(dsh && *dsh ? (*dsh)->vi : nullptr, name, sizeof name);
    uint8_t pname[256];
    size_t n = strnlen(name, 255);
    pname[0] = static_cast<uint8_t>(n);
    memcpy(pname + 1, name, n);
    DBPrintf("ResetDSRemove: removing dsh 0x%lx from \"%p\"", static_cast<unsigned long>(Item(dsh)), pname);
}

extern "C" int32_t PurgeRunningList(void) {
    FlushedQEs flushed;
    WEventQFlush(IsArmedPanelRequest, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&flushed)));
    for (QElement* qe : flushed.qes) {
        qe->state = 1;
        ScheduleQE(qe);
    }
    RFPPurgeFinishedRequests();
    for (int32_t i = 0;;) {
        DSHandle dsh = RunningListAt(i);
        if (!dsh) break;
        if (!RequeueStopped(*dsh)) {
            ResetDSRemove(dsh);
            i = 0;
        } else {
            ++i;
        }
    }
    return RunningListCount() == 0;
}

int32_t RunningListCount() {
    std::lock_guard<std::mutex> g(gListLock);
    return ListCount();
}

Bool32 RunningListContains(DSHandle dsh) { return Listed(dsh); }

DSHandle RunningListAt(int32_t index) {
    std::lock_guard<std::mutex> g(gListLock);
    if (index < 0 || index >= ListCount()) return nullptr;
    const ObjListHead* head = reinterpret_cast<const ObjListHead*>(*gRunningList);
    return reinterpret_cast<DSHandle>(static_cast<uintptr_t>(head->items[index]));
}

void DisposeRunningList() {
    std::lock_guard<std::mutex> g(gListLock);
    AZDisposeHandle(gRunningList);
    gRunningList = nullptr;
}
