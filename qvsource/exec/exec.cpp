// The execution engine's start-up and shutdown and its engine-wide state
// (see exec.h). InitExec and FinishExec run on one thread (the main thread,
// or a test's) and hold gExecSystemRights while they build or take down the
// queue and context tables; every other thread reads the state through the
// atomic words below.
#include "qvsource/exec/exec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/config.h"
#include "mgsource/devtick.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/execwords.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/pref.h"


ThMutex* gExecSystemRights = nullptr;
ThMutex* gCleanTblMutex = nullptr;
ThMutex* gPurgeMutex = nullptr;
ThMutex* gProfileMutex = nullptr;
ThMutex* gBatchDCOUpdatesMutex = nullptr;

namespace {

constexpr char kSrc[] = "exec";
constexpr int32_t kQueueCountLine = 769;
constexpr int32_t kEnqueueQELine = 1030;
constexpr int32_t kEnqueueRowLine = 1031;
constexpr int32_t kMainPriority = 1;
constexpr int32_t kForeignPriority = 4;
// A thread count no board could run; it keeps the table sizes in range.
constexpr int32_t kMaxRowThreads = kThMaxThreads;
// FinishExec waits this long for a thread to leave its loop (a chunk that
// never reads its time slice keeps it there).
constexpr uint32_t kThreadStopWaitMs = 3000;
constexpr int32_t kStopPollMs = 10;

Bool32 gMultithreaded = 0;
Bool32 gCheckQElements = 0;
Bool32 gDSHAllocCode = 1;
Bool32 gInitialised = 0;
PrEQ** gRunQueues = nullptr;  // published
int32_t gStandardQueues = 0;
ExecContext** gContexts = nullptr;  // published
int32_t gContextCount = 0;
Bool32 gUIInKernel = 0;
Bool32 gResetSlices = 0;
uint32_t gEventCheckReload = 1;
int32_t gProfileDepth = 0;
uint32_t gQVInfoWord = 0;
ExecSettings gSettings = {1100, 1, 1, 10, 1};

// What InitExec has made so far, published or not, for FinishExec.
PrEQ** gQueueTable = nullptr;
int32_t gQueueSlots = 0;
ExecContext** gContextTable = nullptr;
int32_t gContextSlots = 0;

// A numbered key of the engine's key list; absent when the key has no name
// or no value that reads as a number.
bool ReadNumberedKey(int32_t n, int32_t* value) {
    ConstPStr name = GetCfgKeyName(n);
    if (!name || name[0] == 0) return false;
    int32_t v = 0;
    if (CfgGetDefault(kCfgLong, name, &v) != noErr) return false;
    *value = v;
    return true;
}

void WakeMainLoop(uint32_t arg) {
    (void)arg;
    WSetWorkPending();
}

void DestroyMutex(ThMutex*& m) {
    ThMutexDestroy(m);
    m = nullptr;
}

// Step 3 of FinishExec for one context: 1 when the thread left its loop.
bool WaitForThreadStop(ExecContext* c) {
    DBPrintf("FE: waiting for thread 0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->thread)));
    uint32_t start = MilliSecs();
    for (int32_t tries = 1; ExecLoad(c->inKernel); ++tries) {
        if (static_cast<uint32_t>(MillisecCmp(MilliSecs(), start)) > kThreadStopWaitMs) {
            // Threads are never cancelled: this one runs a chunk that does
            // not read its time slice. It is given up with its context and
            // queue, which it may still touch when the chunk returns.
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "FinishExec: exec thread of row %ld did not leave its loop",
                      static_cast<long>(c->row));
            return false;
        }
        DBPrintf("  FE: set event %ld", static_cast<long>(tries));
        WakeRunQueue(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->runQueue)));
        ExecStore(c->keepRunning, 0);
        Sleep(kStopPollMs);
    }
    return true;
}

bool IsExecThreadContext(const ExecContext* c) {
    return c && c->thread && c->row != 0 && c->row < static_cast<uint32_t>(kExecRows);
}

MgErr Fail(MgErr err) {
    if (gExecSystemRights && ExecLoad(gExecSystemRights->counter) >= 0) ThMutexUnlock(gExecSystemRights);
    FinishExec();
    return err;
}

}  // namespace

// ---- engine-wide state ----

const ExecSettings* ExecGetSettings() { return &gSettings; }
Bool32 ExecMultithreaded() { return ExecLoad(gMultithreaded); }
void ExecSetMultithreaded(Bool32 on) { ExecStore(gMultithreaded, on ? 1 : 0); }
Bool32 ExecCheckQElements() { return __atomic_load_n(&gCheckQElements, __ATOMIC_RELAXED); }
void ExecSetCheckQElements(Bool32 on) { __atomic_store_n(&gCheckQElements, on ? 1 : 0, __ATOMIC_RELAXED); }
Bool32 ExecDSHAllocCode() { return __atomic_load_n(&gDSHAllocCode, __ATOMIC_RELAXED); }
void ExecSetDSHAllocCode(Bool32 on) { __atomic_store_n(&gDSHAllocCode, on ? 1 : 0, __ATOMIC_RELAXED); }
Bool32 ExecInitialised() { return ExecLoad(gInitialised); }

void ExecSetRunQueues(PrEQ** queues, int32_t standardCount) {
    // The count goes first on the way out and last on the way in, so that a
    // reader never walks past the array it loaded.
    ExecStore(gStandardQueues, 0);
    ExecStore(gRunQueues, queues);
    ExecStore(gStandardQueues, queues ? standardCount : 0);
}
PrEQ** ExecRunQueues() { return ExecLoad(gRunQueues); }
int32_t ExecStandardQueueCount() { return ExecLoad(gStandardQueues); }

void ExecSetContexts(ExecContext** contexts, int32_t count) {
    ExecStore(gContextCount, 0);
    ExecStore(gContexts, contexts);
    ExecStore(gContextCount, contexts ? count : 0);
}
ExecContext** ExecContexts() { return ExecLoad(gContexts); }
int32_t ExecContextCount() { return ExecLoad(gContextCount); }

Bool32 ExecUIInKernel() { return ExecLoad(gUIInKernel); }
void ExecSetUIInKernel(Bool32 on) { ExecStore(gUIInKernel, on ? 1 : 0); }
void ExecRequestSliceReset() { ExecStore(gResetSlices, 1); }
Bool32 ExecTakeSliceReset() { return __atomic_exchange_n(&gResetSlices, 0, __ATOMIC_ACQ_REL); }
uint32_t ExecEventCheckReload() { return ExecLoad(gEventCheckReload); }
void ExecSetEventCheckReload(uint32_t ticks) { ExecStore(gEventCheckReload, ticks); }

// ---- start-up ----

extern "C" void InitExecContext(ExecContext* c, PrEQ* queue, uint32_t rowWord, int32_t priority) {
    c->tag = kExecContextTag;
    c->runQueue = queue;
    c->row = rowWord;
    c->system = ExecSystemOfRow(rowWord);
    c->currentQE = nullptr;
    c->timeSlice = 0;
    c->thread = nullptr;
    c->priority = priority;
    c->unused80 = 0;
    // The main thread's slices expire with the ticks as the main loop's
    // countdown does.
    if (rowWord == 0) DevSetTickCounter(reinterpret_cast<uint32_t*>(&c->timeSlice));
}

extern "C" MgErr InitExec(void) {
    // 1. Settings.
    gSettings.resettingDlgDelay = CfgGetInt(kCfgLong, kCfgResettingDlgDelay, 1100);
    ExecSetDSHAllocCode(CfgGetInt(kCfgBool, kCfgDSHAllocCode, 1));
    ExecSetCheckQElements(CfgGetInt(kCfgBool, kCfgCheckQElements, 0));
    gSettings.useOldData = CfgGetInt(kCfgBool, kCfgUseOldData, 1) ? 1 : 0;
    gSettings.useOldDataOnArrays = CfgGetInt(kCfgBool, kCfgUseOldDataOnArrays, 1) ? 1 : 0;
    int32_t global = ThProcessorCount();
    ReadNumberedKey(kExecThreadsKey, &global);
    if (global < 0) global = kUseGlobalCount;
    if (global > kMaxRowThreads) global = kMaxRowThreads;
    gSettings.globalThreadCount = global;

    // 2. Per-row counts (they count only while the global one says "use
    // the processor count").
    int32_t count[kExecRows];
    for (int32_t r = 0; r < kExecRows; ++r) count[r] = kExecSysTable[r].defaultCount;
    for (int32_t r = 1; r < kExecRows; ++r) {
        int32_t v = 0;
        if (ReadNumberedKey(kExecThreadsKey + r, &v) && global == kUseGlobalCount) {
            if (v < 0) v = kUseGlobalCount;
            if (v > kMaxRowThreads) v = kMaxRowThreads;
            count[r] = v;
        }
    }

    // 3. Priorities the thread manager does not offer lose their threads.
    uint32_t info[3];
    ThGetThreadInfo(info);
    int32_t low = static_cast<int32_t>(info[0]), high = static_cast<int32_t>(info[1]);
    if (global != 0) {
        for (int32_t r = 1; r < kExecRows; ++r) {
            int32_t p = kExecSysTable[r].priority;
            if (count[r] != 0 && ((p < 1 && p > low) || (p > 1 && 5 - p > high))) count[r] = 0;
        }
    }

    // 4. Final counts, queues Q and threads T.
    count[0] = 1;
    int32_t queues = 1, threads = 1;
    for (int32_t r = 1; r < kExecRows; ++r) {
        if (global == 0)
            count[r] = 0;
        else if (count[r] == kUseGlobalCount)
            count[r] = global == kUseGlobalCount ? ThProcessorCount() : global;
        if (count[r] > 0) {
            ++queues;
            threads += count[r];
        }
    }

    // 5. Multithreaded from here on: every queue and rights record gets
    // its mutex.
    ExecSetMultithreaded(1);
    MgErr err = InitRunningList(kRunningListRoom);
    if (err == noErr) err = ThMutexCreate(&gExecSystemRights, "gExecSystemRights");
    if (err != noErr) return Fail(err);
    ThMutexLock(gExecSystemRights);

    // 6. The run-queue array and the tick.
    gQueueSlots = queues + kForeignContexts;
    gQueueTable = reinterpret_cast<PrEQ**>(AZNewPClr(gQueueSlots * static_cast<int32_t>(sizeof(PrEQ*))));
    if (!gQueueTable) return Fail(mFullErr);
    if (StartExecTick() != noErr) ExecSetEventCheckReload(0);

    // 7. One queue per row with threads, in row order.
    int32_t made = 0;
    for (int32_t r = 0; r < kExecRows; ++r) {
        ExecSysSetRow(r, 0, -1, -1);
        if (count[r] <= 0) continue;
        if (made >= queues) break;
        PrEQ* q = reinterpret_cast<PrEQ*>(AZNewPClr(sizeof(PrEQ)));
        if (!q) return Fail(mFullErr);
        gQueueTable[made] = q;
        // The main loop has no event object of its own here, so PrEQInit
        // makes queue 0's; the main loop is woken through its routine.
        if (r == 0) q->wake = WSetWorkPending;
        char name[300];
        snprintf(name, sizeof name, "PrEQ for %s", kExecSysTable[r].keyName);
        if ((err = PrEQInit(q, name, 1, static_cast<uint32_t>(r))) != noErr) return Fail(err);
        ExecSysSetRow(r, count[r], made, -1);
        ++made;
    }
    if (made != queues) DBAssert(kSrc, kQueueCountLine, "InitExec: run queue count mismatch", kEmptyCtx);

    // 8. The context table and the main thread's context.
    gContextSlots = threads + kForeignContexts;
    gContextTable =
        reinterpret_cast<ExecContext**>(AZNewPClr(gContextSlots * static_cast<int32_t>(sizeof(ExecContext*))));
    if (!gContextTable) return Fail(mFullErr);
    ExecContext* main = reinterpret_cast<ExecContext*>(AZNewPClr(sizeof(ExecContext)));
    if (!main) return Fail(mFullErr);
    gContextTable[0] = main;
    InitExecContext(main, gQueueTable[0], 0, kMainPriority);
    main->keepRunning = 1;
    main->index = 0;
    main->thread = ThCurrentThread();
    ThSetThreadData(main->thread, kExecContextTag, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(main)));
    int32_t slot = ThThreadIndex(main->thread);
    if (slot < 0) slot = 0;
    main->threadGroup = slot;
    OccurLinkThreads(slot, slot);
    OccurSetWakeProc(slot, WakeMainLoop, 0);
    OccurSetMainGroup(slot);
    gQueueTable[0]->threadCount = 1;
    gQueueTable[0]->firstContext = &gContextTable[0];
    ExecSysSetRow(0, 1, 0, 0);

    // 9. The exec threads' contexts, row by row.
    int32_t next = 1;
    for (int32_t r = 1; r < kExecRows; ++r) {
        int32_t n = count[r];
        if (n <= 0) continue;
        int32_t qi = ExecRowRunQueue(r);
        PrEQ* q = gQueueTable[qi];
        int32_t first = next;
        for (int32_t k = 0; k < n; ++k) {
            ExecContext* c = reinterpret_cast<ExecContext*>(AZNewPClr(sizeof(ExecContext)));
            if (!c) return Fail(mFullErr);
            gContextTable[next] = c;
            InitExecContext(c, q, static_cast<uint32_t>(r), kExecSysTable[r].priority);
            c->keepRunning = 1;
            c->inKernel = 0;
            c->index = next;
            ++next;
        }
        q->threadCount = n;
        q->firstContext = &gContextTable[first];
        ExecSysSetRow(r, n, qi, first);
    }

    // 10. The foreign pool.
    if ((err = ExecPoolCreate()) != noErr) return Fail(err);

    // 11. 64 foreign queues and contexts, chained as the free list.
    for (int32_t i = 0; i < kForeignContexts; ++i) {
        PrEQ* q = reinterpret_cast<PrEQ*>(AZNewPClr(sizeof(PrEQ)));
        if (!q) return Fail(mFullErr);
        gQueueTable[queues + i] = q;
        uint32_t owner = ForeignRowWord(i);
        if ((err = PrEQInit(q, nullptr, 1, owner)) != noErr) return Fail(err);
        ExecContext* c = reinterpret_cast<ExecContext*>(AZNewPClr(sizeof(ExecContext)));
        if (!c) return Fail(mFullErr);
        int32_t ci = threads + i;
        gContextTable[ci] = c;
        q->threadCount = 1;
        q->firstContext = &gContextTable[ci];
        InitExecContext(c, q, owner, kForeignPriority);
        c->index = ci;
        c->nextFree = i + 1 < kForeignContexts ? ci + 1 : -1;
    }
    ExecPoolSetFreeList(threads);

    // 12. The serving tables and the queue map.
    ThMutexUnlock(gExecSystemRights);
    ExecSysBuildServing(gQueueTable, gContextTable);

    // 13. The engine mutexes.
    if ((err = ThMutexCreate(&gCleanTblMutex, "gCleanTblMutex")) != noErr ||
        (err = ThMutexCreate(&gPurgeMutex, "gPurgeMutex")) != noErr ||
        (err = ThMutexCreate(&gProfileMutex, "gProfileMutex")) != noErr ||
        (err = ThMutexCreate(&gBatchDCOUpdatesMutex, "gBatchDCOUpdatesMutex")) != noErr)
        return Fail(err);

    // 14. Done: published for diagnostics, and the tick may count.
    gSettings.fpUpdateRate = CfgGetInt(kCfgLong, kCfgFPUpdateRate, 10);
    ExecSetRunQueues(gQueueTable, queues);
    ExecSetContexts(gContextTable, gContextSlots);
    ExecStore(gInitialised, 1);
    return noErr;
}

// ---- shutdown ----

extern "C" void FinishExec(void) {
    // 1. Nothing wakes the main loop or ticks any more.
    DBPrintf("FINISH EXEC: Start");
    ExecStore(gInitialised, 0);
    if (gQueueTable && gQueueTable[0]) __atomic_store_n(&gQueueTable[0]->wake, nullptr, __ATOMIC_RELEASE);
    if (ThThreadRec* self = ThCurrentThread()) {
        int32_t slot = ThThreadIndex(self);
        if (slot >= 0) OccurSetWakeProc(slot, nullptr, 0);
    }
    StopExecTick();
    DevStopTickThread();
    ThMutexLock(gExecSystemRights);

    // 2. Every exec thread is told to stop and woken.
    bool any = false;
    for (int32_t i = 0; gContextTable && i < gContextSlots; ++i) {
        ExecContext* c = gContextTable[i];
        if (!ExecMultithreaded() || !IsExecThreadContext(c)) continue;
        any = true;
        ExecStore(c->keepRunning, 0);
        __atomic_store_n(&c->timeSlice, 0, __ATOMIC_RELAXED);
        if (c->priority < 1) ThThreadSetPriority(c->thread, 1);
        WakeRunQueue(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->runQueue)));
    }
    if (any) Sleep(kStopPollMs);

    // 3. Each is waited for, a bounded time.
    std::vector<uint8_t> givenUp(static_cast<size_t>(gContextSlots), 0);
    for (int32_t i = 0; gContextTable && i < gContextSlots; ++i) {
        ExecContext* c = gContextTable[i];
        if (!IsExecThreadContext(c)) continue;
        if (!WaitForThreadStop(c)) givenUp[i] = 1;
        PrEQ* q = c->runQueue;
        if (q && q->firstContext && *q->firstContext == c) OccurSetWakeProc(c->threadGroup, nullptr, 0);
    }

    // 4. The threads are destroyed.
    DBPrintf("FINISH EXEC: Disposing Threads");
    for (int32_t i = 0; gContextTable && i < gContextSlots; ++i) {
        ExecContext* c = gContextTable[i];
        if (!IsExecThreadContext(c)) continue;
        ThThreadDestroy(c->thread);
        c->thread = nullptr;
    }
    DBPrintf("FINISH EXEC: Disposing Threads");

    // 5. Queues and contexts go, but for those a given-up thread may touch.
    ExecSetRunQueues(nullptr, 0);
    ExecSetContexts(nullptr, 0);
    ExecSysClear();
    std::vector<PrEQ*> keptQueues;
    for (int32_t i = 0; gContextTable && i < gContextSlots; ++i)
        if (givenUp[i] && gContextTable[i]) keptQueues.push_back(gContextTable[i]->runQueue);
    for (int32_t i = 0; gQueueTable && i < gQueueSlots; ++i) {
        PrEQ* q = gQueueTable[i];
        if (!q || std::find(keptQueues.begin(), keptQueues.end(), q) != keptQueues.end()) continue;
        PrEQDispose(q);
        AZDisposePtr(q);
    }
    AZDisposePtr(gQueueTable);
    gQueueTable = nullptr;
    gQueueSlots = 0;
    for (int32_t i = 0; gContextTable && i < gContextSlots; ++i) {
        ExecContext* c = gContextTable[i];
        if (!c) continue;
        // A lent context's thread belongs to its library: only its data
        // word goes.
        if (c->thread) ThSetThreadData(c->thread, 0, 0);
        if (!givenUp[i]) AZDisposePtr(c);
    }
    AZDisposePtr(gContextTable);
    gContextTable = nullptr;
    gContextSlots = 0;

    // 6. The mutexes and the pool.
    if (gExecSystemRights) ThMutexUnlock(gExecSystemRights);
    DestroyMutex(gExecSystemRights);
    ExecPoolDispose();
    DestroyMutex(gCleanTblMutex);
    DestroyMutex(gPurgeMutex);
    DestroyMutex(gProfileMutex);
    gProfileDepth = 0;
    DestroyMutex(gBatchDCOUpdatesMutex);
    FPDisposePendingUpdateQueues();
    // The running list InitExec made goes with the rest.
    DisposeRunningList();
    ExecStore(gUIInKernel, 0);
    ExecSetMultithreaded(0);
    DBPrintf("FINISH EXEC: Completed");
}

// ---- run queues ----

extern "C" void ScheduleQE(QElement* qe) {
    if (!qe) return;
    PrEQ* q = nullptr;
    if (ExecContext* c = qe->boundContext) {
        q = c->runQueue;
    } else if (VIDataSpace* ds = qe->dataSpace) {
        if (ds->execSystem == kSameAsCallerSystem)
            q = ExecServingQueue(static_cast<uint32_t>(GetQueueRow(ds->effectivePriority, kStandardSystem)));
        else
            q = ExecServingQueue(static_cast<uint32_t>(ds->runQueueRow));
    }
    if (!q) {
        // Before start-up or after shutdown there is no queue to run it on.
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "ScheduleQE: no run queue for the QE");
        return;
    }
    PrEQEnqueue(q, qe);
}

extern "C" void EnqueueOnRow(int32_t row, QElement* qe) {
    if (ExecCheckQElements() && !QEValid(qe)) {
        DBAssert(kSrc, kEnqueueQELine, "EnqueueOnRow: invalid QElement", kEmptyCtx);
        return;
    }
    uint32_t r = static_cast<uint32_t>(row) & 0xFFFF;
    PrEQ* q = ExecServingQueue(r);
    if (!qe || !q) {
        DBAssert(kSrc, kEnqueueRowLine, "EnqueueOnRow: no run queue for the row", kEmptyCtx);
        return;
    }
    ProfStopQETimerIfProfiling(qe);
    PrEQEnqueue(q, qe);
}

// ---- the calling thread's context ----

extern "C" ExecContext* GetCurrentEC(void) {
    if (!ExecMultithreaded()) return gContextTable ? gContextTable[0] : nullptr;
    uint32_t tag = 0;
    uint32_t word = ThGetThreadData(ThCurrentThread(), &tag);
    if (tag != kExecContextTag) return nullptr;
    return reinterpret_cast<ExecContext*>(static_cast<uintptr_t>(word));
}

extern "C" Bool32 IsUIExecContext(void) {
    ExecContext* c = GetCurrentEC();
    return c && c->row == 0 ? 1 : 0;
}

extern "C" Bool32 InKernel(void) {
    ExecContext* c = GetCurrentEC();
    if (!c) return 0;
    if (c->row == 0) return ExecUIInKernel();
    return c->row < static_cast<uint32_t>(kExecRows) ? 1 : 0;
}

extern "C" int32_t HardWaitUntil(ExecContext* c, uint32_t targetMs, uint32_t nowMs) {
    if (c && !(c->priority == kTimeCriticalPriority && DevHardWaitTimeCritical())) return 0;
    ThWaitUntil(targetMs, nowMs);
    // The sleep may end a little early: the rest is waited out on the clock.
    while (MillisecCmp(MilliSecs(), targetMs) < 0) {
    }
    return 1;
}

extern "C" uint32_t GetSetQVInfo(int32_t selector, uint32_t value) {
    if (selector == 4) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&gQVInfoWord));
    ExecContext* c = GetCurrentEC();
    if (!c || selector < 0 || selector > 3) return 0;
    if (selector == 2) {
        c->infoPtr = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(value));
        return 0;
    }
    uint32_t* p = c->infoPtr;
    if (!p) return 0;
    if (selector == 0) return *p;
    if (selector == 1) {
        uint32_t old = *p;
        *p = value;
        return old;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + 4;
}

// ---- profiling ----

void LockProfileMutex(Bool32 enter) {
    if (enter) {
        if (++gProfileDepth == 1) ThMutexLock(gProfileMutex);
        return;
    }
    if (gProfileDepth <= 0) return;
    if (gProfileDepth-- == 1) ThMutexUnlock(gProfileMutex);
}

void ProfileMutexGate(Bool32 enter, Bool32 nested) {
    if (nested)
        LockProfileMutex(enter);
    else if (enter)
        ThMutexLock(gProfileMutex);
    else
        ThMutexUnlock(gProfileMutex);
}

Bool32 NoContextProfiling(void) {
    ExecContext** t = ExecContexts();
    int32_t n = ExecContextCount();
    for (int32_t i = 0; t && i < n; ++i)
        if (t[i] && __atomic_load_n(&t[i]->profiling, __ATOMIC_RELAXED)) return 0;
    return 1;
}

namespace {
const ExportEntry kEntries[] = {
    {"GetSetQVInfo", RoutineOf(GetSetQVInfo)},
    {"RTSetCleanupProc", RoutineOf(RTSetCleanupProc)},
    {"RTSetCleanupProcForArray", RoutineOf(RTSetCleanupProcForArray)},
};
}  // namespace

const ExportSection kExecExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
