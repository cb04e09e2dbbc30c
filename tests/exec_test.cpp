// The execution systems: start-up over configuration fixtures, the serving
// tables and queue map, the queue operations that place QEs, the info word,
// the time-slice tick, the foreign pool and shutdown with running threads.
//
// The device tick thread runs once per process: the environment below uses
// its one life up before any test, so every test ticks by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/mgerrors.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/exectick_seam.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exechooks.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "mgsource/resource.h"
#include "qvsource/loader/qvinit.h"
#include "tests/testsupport.h"

namespace {

constexpr int32_t kGlobalKey = kExecThreadsKey;

class TickOnce : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(InitExec(), noErr);
        FinishExec();
    }
};
const auto* const kTickOnce = ::testing::AddGlobalTestEnvironment(new TickOnce);

// The numbered keys are the engine resource file's: the global count is
// "ESysThreads" (key 139) and row r's count is key 139 + r, the row's own
// key name. The tests write "ESysThreads<r>" for row r's key.
class ExecTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        PutEngineFile();
        ASSERT_EQ(RInit(), noErr);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
    }
    void TearDown() override {
        if (ExecInitialised()) FinishExec();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    void Start(const std::string& prefs) {
        std::string text;
        for (size_t at = 0; at < prefs.size();) {
            size_t end = prefs.find('\n', at);
            std::string line = prefs.substr(at, end - at + 1);
            at = end + 1;
            size_t eq = line.find('=');
            std::string key = line.substr(0, eq);
            if (key.size() > 11 && key.compare(0, 11, "ESysThreads") == 0)
                key = kExecSysTable[std::stoi(key.substr(11))].keyName;
            text += key + line.substr(eq);
        }
        PutPrefs(text);
        ASSERT_EQ(InitExec(), noErr);
    }
};

std::string QueueMutexName(int32_t row) {
    PrEQ* q = ExecServingQueue(static_cast<uint32_t>(row));
    return q && q->rights ? std::string(q->rights->name) : std::string();
}

template <typename F>
bool WaitFor(F done, int ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ExecTest, DefaultsGiveOneThreadPerRowButBackground) {
    Start("");
    EXPECT_EQ(ExecStandardQueueCount(), 21);
    EXPECT_EQ(ExecContextCount(), 21 + 64);
    for (int32_t r = 1; r < kExecRows; ++r) EXPECT_EQ(ExecRowThreadCount(r), kExecSysTable[r].priority == 0 ? 0 : 1) << r;
    // Background of every system is served by its normal row.
    for (int32_t s = 1; s < kExecSystems; ++s) {
        EXPECT_EQ(GetQueueRow(0, s), GetQueueRow(1, s)) << s;
        EXPECT_NE(GetQueueRow(1, s), 0) << s;
    }
    EXPECT_EQ(GetQueueRow(3, 0), 0);
    EXPECT_EQ(GetQueueRow(2, 2), 8);
    EXPECT_EQ(QueueMutexName(2), "PrEQ for normalPriorityESys:qRights");
    EXPECT_EQ(QueueMutexName(8), "PrEQ for InstrIOAboveNormalPriorityEsys:qRights");
    ExecContext* main = GetCurrentEC();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->tag, kExecContextTag);
    EXPECT_EQ(main, ExecContexts()[0]);
    EXPECT_EQ(IsUIExecContext(), 1);
    EXPECT_EQ(InKernel(), 0);
    EXPECT_EQ(ExecOnNonUIQueue(), 0);
    // Foreign contexts wait in the pool, their rows not served yet.
    ExecContext* f = ExecContexts()[21];
    EXPECT_EQ(f->row, 0x12480000u | 26);
    EXPECT_EQ(f->system, kForeignSystem);
    EXPECT_EQ(ExecServingQueue(26), nullptr);
    EXPECT_EQ(ExecSystemOfRow(0x1248001Au), kForeignSystem);
    EXPECT_EQ(ExecSystemOfRow(17), 4u);
}

TEST_F(ExecTest, QueueMapStandsInForCallerAndSubroutine) {
    Start("ESysThreads=2\n");
    EXPECT_EQ(ExecRowThreadCount(3), 2);
    for (int32_t p = 0; p < kExecPriorities; ++p) EXPECT_EQ(GetQueueRow(p, -1), GetQueueRow(p, 1)) << p;
    for (int32_t s = 0; s < kExecSystems; ++s) EXPECT_EQ(GetQueueRow(5, s), GetQueueRow(1, s)) << s;
    EXPECT_EQ(GetQueueRow(4, 255), 5);
}

TEST_F(ExecTest, GlobalCountZeroServesEveryRowFromTheMainThread) {
    Start("ESysThreads=0\n");
    EXPECT_EQ(ExecStandardQueueCount(), 1);
    EXPECT_EQ(ExecContextCount(), 1 + 64);
    for (int32_t p = 0; p < kExecPriorities; ++p)
        for (int32_t s = 0; s < kExecSystems; ++s) EXPECT_EQ(GetQueueRow(p, s), 0);
}

TEST_F(ExecTest, FallbackCrossingSystemsKeepsThePriority) {
    // Row counts count only while the global one is negative (-1).
    Start("ESysThreads=-5\nESysThreads2=0\nESysThreads7=0\nESysThreads8=0\nESysThreads13=3\n");
    EXPECT_EQ(ExecGetSettings()->globalThreadCount, -1);
    EXPECT_EQ(ExecRowThreadCount(13), 3);
    // Instrument i/o above normal -> its normal row (none) -> standard
    // normal (none), where the chain goes on at above normal.
    EXPECT_EQ(GetQueueRow(2, 2), 3);
    // Its normal row reaches standard normal, which has no threads either.
    EXPECT_EQ(GetQueueRow(1, 2), 0);
    EXPECT_EQ(GetQueueRow(1, 1), 0);
    EXPECT_EQ(GetQueueRow(3, 2), 9);
    // Standard normal with threads stops the chain there.
    FinishExec();
    Start("ESysThreads=-1\nESysThreads7=0\nESysThreads8=0\n");
    EXPECT_EQ(GetQueueRow(2, 2), 2);
}

TEST_F(ExecTest, RowCountsIgnoredUnderAGlobalCount) {
    Start("ESysThreads=1\nESysThreads7=0\n");
    EXPECT_EQ(ExecRowThreadCount(7), 1);
}

TEST_F(ExecTest, InfoWordSelectors) {
    Start("");
    EXPECT_EQ(GetSetQVInfo(0, 0), 0u);  // no pointer yet
    EXPECT_EQ(GetSetQVInfo(1, 5), 0u);
    EXPECT_EQ(GetSetQVInfo(3, 0), 0u);
    uint32_t word[2] = {17, 0};
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word));
    EXPECT_EQ(GetSetQVInfo(2, addr), 0u);
    EXPECT_EQ(GetSetQVInfo(0, 0), 17u);
    EXPECT_EQ(GetSetQVInfo(1, 23), 17u);
    EXPECT_EQ(word[0], 23u);
    EXPECT_EQ(GetSetQVInfo(3, 0), addr + 4);
    uint32_t global = GetSetQVInfo(4, 0);
    EXPECT_NE(global, 0u);
    EXPECT_EQ(GetSetQVInfo(4, 9), global);
    EXPECT_EQ(GetSetQVInfo(7, 1), 0u);
    EXPECT_EQ(GetSetQVInfo(-1, 1), 0u);
    // A thread without a context reads 0.
    uint32_t other = 1;
    std::thread([&] { other = GetSetQVInfo(0, 0); }).join();
    EXPECT_EQ(other, 0u);
}

TEST_F(ExecTest, EveryFailedAllocationUndoesTheStartUp) {
    PutPrefs("");
    int failures = 0;
    for (int n = 0;; ++n) {
        ASSERT_LT(n, 100000);
        CountedMemory mem(n);
        MgErr err = InitExec();
        if (err == noErr) {
            FinishExec();
            EXPECT_EQ(mem.Live(), 0);
            break;
        }
        ++failures;
        ASSERT_EQ(err, mFullErr) << n;
        EXPECT_EQ(mem.Live(), 0) << n;
        EXPECT_FALSE(ExecInitialised());
        EXPECT_EQ(ExecRunQueues(), nullptr);
        EXPECT_EQ(ExecContexts(), nullptr);
        EXPECT_EQ(gExecSystemRights, nullptr);
        EXPECT_EQ(gProfileMutex, nullptr);
        EXPECT_FALSE(ExecMultithreaded());
    }
    EXPECT_GT(failures, 64);
}

// ---- placing QEs ----

struct FakeDS {
    VIDataSpace ds;
};

int32_t MainCount(uint32_t row) { return ExecServingQueue(row)->mainList->count; }

TEST_F(ExecTest, ScheduleQEFollowsBindingSystemAndRow) {
    Start("");
    FakeDS d = {};
    d.ds.tag = kDataSpaceTag;
    QElement qe = {};
    qe.dataSpace = &d.ds;
    // Same as caller: the standard system at its effective priority.
    d.ds.execSystem = 255;
    d.ds.effectivePriority = 3;
    ScheduleQE(&qe);
    EXPECT_EQ(MainCount(4), 1);
    EXPECT_EQ(ExeQRemove(ExecServingQueue(4)->mainList, &qe), 1);
    // A fixed system: its data space's row.
    d.ds.execSystem = 2;
    d.ds.runQueueRow = GetQueueRow(1, 2);
    ScheduleQE(&qe);
    EXPECT_EQ(MainCount(7), 1);
    EXPECT_EQ(ExeQRemove(ExecServingQueue(7)->mainList, &qe), 1);
    // Bound: its context's queue, whatever the data space says.
    qe.boundContext = ExecContexts()[0];
    ScheduleQE(&qe);
    EXPECT_EQ(MainCount(0), 1);
    EXPECT_EQ(ExeQRemove(ExecServingQueue(0)->mainList, &qe), 1);
    qe.boundContext = nullptr;
    EnqueueOnRow(0x12480000 | 12, &qe);  // the low half names the row
    EXPECT_EQ(MainCount(12), 1);
    EXPECT_EQ(ExeQRemove(ExecServingQueue(12)->mainList, &qe), 1);
}

TEST_F(ExecTest, EnqueueOnRowChecksReachTheFatalHook) {
    Start("checkQElements=True\n");
    ReportRecorder rec;
    FakeDS d = {};
    QElement qe = {};
    qe.dataSpace = &d.ds;  // no "DATA" tag: not valid
    EnqueueOnRow(2, &qe);
    EXPECT_TRUE(rec.Saw("1030")) << (rec.ReportTexts().empty() ? "" : rec.ReportTexts()[0]);
    EXPECT_EQ(MainCount(2), 0);
    ExecSetCheckQElements(0);
    rec.Clear();
    EnqueueOnRow(90, &qe);
    EXPECT_TRUE(rec.Saw("1031"));
    rec.Clear();
    EnqueueOnRow(30, &qe);  // a foreign row not lent has no queue
    EXPECT_TRUE(rec.Saw("1031"));
    EXPECT_EQ(rec.Reports(), 1);
}

// ---- the tick ----

TEST_F(ExecTest, TickLowersOneSlicePerWaitingItemRotating) {
    Start("ESysThreads=3\n");
    ASSERT_EQ(OccurInit(), noErr);
    PrEQ* q = ExecServingQueue(2);
    ExecContext** ctx = q->firstContext;
    ASSERT_EQ(q->threadCount, 3);
    ctx[0]->inKernel = 1;  // as if its thread were in its loop
    int32_t group = ThThreadIndex(nullptr);
    ASSERT_GE(group, 0);
    ctx[0]->threadGroup = group;
    Occurrence occ = AllocOccur();
    static int serviced;
    serviced = 0;
    OccurHdlr h = AllocOccurHdlr(occ, [](uint32_t) { ++serviced; }, 0);
    QElement qes[4] = {};
    for (int pending = 0; pending < 2; ++pending) {
        if (pending) {
            ASSERT_EQ(OnOccurrence(h, 0), noErr);
            ASSERT_EQ(Occur(occ), noErr);
            ASSERT_TRUE(OccurHdlrsPending(group));
        }
        for (int k = 0; k <= 4; ++k) {
            for (int i = 0; i < k; ++i) PrEQEnqueue(q, &qes[i]);
            for (uint32_t counter = 0; counter < 3; ++counter) {
                for (int i = 0; i < 3; ++i) ctx[i]->timeSlice = 1;
                ExecSetTickCounter(counter);
                ExecTimeSliceTick();
                int want = std::min(k + pending, 3);
                uint32_t start = (counter + 1) % 3;
                for (uint32_t j = 0; j < 3; ++j)
                    EXPECT_EQ(ctx[(start + j) % 3]->timeSlice, static_cast<int32_t>(j) < want ? 0 : 1)
                        << "k " << k << " pending " << pending << " counter " << counter << " j " << j;
            }
            while (PrEQDequeue(q, 0, ctx[0])) {
            }
        }
    }
    // A slice at 0 is not counted: the next one above 0 is lowered instead.
    PrEQEnqueue(q, &qes[0]);
    OccurServiceGroup(group);
    ctx[0]->timeSlice = 0;
    ctx[1]->timeSlice = 1;
    ctx[2]->timeSlice = 1;
    ExecSetTickCounter(2);
    ExecTimeSliceTick();
    EXPECT_EQ(ctx[1]->timeSlice, 0);
    EXPECT_EQ(ctx[2]->timeSlice, 1);
    // Not in its loop: the queue is skipped.
    ctx[0]->inKernel = 0;
    ctx[1]->timeSlice = 1;
    ExecTimeSliceTick();
    EXPECT_EQ(ctx[1]->timeSlice, 1);
    PrEQDequeue(q, 0, ctx[0]);
    EXPECT_EQ(serviced, 1);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
    OccurShutdown();
}

TEST_F(ExecTest, TickCounterSkipsZeroWhenItWraps) {
    Start("");
    ExecSetTickCounter(0xFFFFFFFFu);
    ExecTimeSliceTick();
    EXPECT_EQ(ExecTickCounter(), 1u);
}

TEST_F(ExecTest, TimeCriticalRowSkippedWhileHardWaitIsOn) {
    for (int hard = 0; hard < 2; ++hard) {
        Start(hard ? "" : "HardWaitTimeCritical=False\n");
        PrEQ* q = ExecServingQueue(5);
        ExecContext* c = q->firstContext[0];
        ASSERT_EQ(c->priority, 4);
        c->inKernel = 1;
        c->timeSlice = 1;
        QElement qe = {};
        PrEQEnqueue(q, &qe);
        ExecTimeSliceTick();
        EXPECT_EQ(c->timeSlice, hard ? 1 : 0) << hard;
        // The hard wait: a time-critical context waits itself only then.
        uint32_t now = MilliSecs();
        EXPECT_EQ(HardWaitUntil(c, now + 2, now), hard);
        EXPECT_EQ(HardWaitUntil(q == nullptr ? c : nullptr, now, now), 1);
        c->inKernel = 0;
        FinishExec();
    }
}

TEST_F(ExecTest, ResetFlagZeroesEverySlice) {
    Start("");
    ExecContext** t = ExecContexts();
    for (int32_t i = 0; i < ExecContextCount(); ++i) t[i]->timeSlice = 5;
    ExecRequestSliceReset();
    ExecTimeSliceTick();
    for (int32_t i = 0; i < ExecContextCount(); ++i) EXPECT_EQ(t[i]->timeSlice, 0) << i;
    // Only once.
    t[1]->timeSlice = 1;
    t[1]->inKernel = 1;
    ExecTimeSliceTick();
    EXPECT_EQ(t[1]->timeSlice, 1);
    t[1]->inKernel = 0;
}

// ---- foreign contexts ----

TEST_F(ExecTest, SixtyFifthForeignThreadWaitsForAContext) {
    Start("");
    std::atomic<int> lent{0};
    // 1: thread 0 gives its context back; 2: thread 1 ends holding its
    // own; 3: the others give theirs back.
    std::atomic<int> phase{0};
    std::vector<ExecContext*> got(66, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            got[i] = GetThreadEC();
            ++lent;
            int mine = i == 0 ? 1 : i == 1 ? 2 : 3;
            while (phase < mine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (i != 1) ReleaseForeignThreadEC(i != 0);
        });
    ASSERT_TRUE(WaitFor([&] { return lent == 64; }));
    for (int i = 0; i < 64; ++i) {
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i]->system, kForeignSystem);
        EXPECT_EQ(ExecServingQueue(got[i]->row), got[i]->runQueue);
    }
    std::atomic<int> late{0};
    std::thread waiter65([&] {
        got[64] = GetThreadEC();
        ++late;
        got[65] = GetThreadEC();  // already has one: the same
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(late, 0);
    phase = 1;  // thread 0 sees a waiter and gives its context back
    threads[0].join();
    ASSERT_TRUE(WaitFor([&] { return late == 1; }));
    waiter65.join();
    EXPECT_EQ(got[64], got[0]);
    EXPECT_EQ(got[65], got[64]);
    // Thread 1 ends holding its context (as the 65th did): the next asker
    // reclaims one of the two.
    phase = 2;
    threads[1].join();
    ExecContext* reclaimed = nullptr;
    std::thread asker66([&] { reclaimed = GetThreadEC(); });
    asker66.join();
    EXPECT_TRUE(reclaimed == got[1] || reclaimed == got[64]);
    phase = 3;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
}

// ---- exec threads ----

std::atomic<bool> gSpin{false};
std::atomic<int> gEntered{0};

extern "C" uint32_t PollingChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    ++gEntered;
    ExecContext* c = qe->boundContext;
    while (__atomic_load_n(&c->timeSlice, __ATOMIC_RELAXED) != 0) {
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&PollingChunk));
}

extern "C" uint32_t DeafChunk(QElement*, int32_t, int32_t, VIDataSpace*) {
    ++gEntered;
    while (gSpin) {
    }
    return 0;
}

extern "C" uint32_t OnceChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    ++gEntered;
    qe->inputCount = InKernel() + 10 * IsUIExecContext() + 100 * ExecOnNonUIQueue();
    return 0;
}

TEST_F(ExecTest, ExecThreadsRunTheirRowsQueue) {
    Start("");
    gEntered = 0;
    EXPECT_EQ(StartNeededExecThreads(1), 0);
    // Standard normal started; instrument i/o not (no VI asks for it).
    ExecContext* c2 = ExecServingContext(2);
    ExecContext* c7 = ExecServingContext(7);
    EXPECT_EQ(c2->inKernel, 1);
    EXPECT_EQ(c7->inKernel, 0);
    QElement qe = {};
    qe.resume = reinterpret_cast<void*>(&OnceChunk);
    EnqueueOnRow(2, &qe);
    ASSERT_TRUE(WaitFor([] { return gEntered == 1; }));
    ASSERT_TRUE(WaitFor([&] { return c2->currentQE == nullptr; }));
    EXPECT_EQ(qe.inputCount, 101);
    EXPECT_EQ(qe.boundContext, c2);
    // A loaded top-level VI of instrument i/o at high priority starts that row.
    Instrument vi = {};
    Instrument* pvi = &vi;
    vi.kind = 2;
    vi.priority = 3;
    vi.execSystem = 2;
    LoaderHooksSetLoadedVIs(&pvi);
    StartNeededExecThreads(-1);
    LoaderHooksSetLoadedVIs(nullptr);
    EXPECT_EQ(ExecServingContext(9)->inKernel, 1);
    EXPECT_EQ(c7->inKernel, 0);
    FinishExec();
}

TEST_F(ExecTest, FinishExecStopsLoopingThreadsAndReportsOneThatNeverPolls) {
    Start("ESysThreads=8\n");
    ThSetTerminateWait(200);
    ReportRecorder rec;
    ASSERT_EQ(StartRowThreads(2), noErr);
    gEntered = 0;
    gSpin = true;
    QElement qes[8] = {};
    // One at a time: wakes that come together may merge in the queue's event.
    for (int i = 0; i < 8; ++i) {
        qes[i].resume = reinterpret_cast<void*>(i == 5 ? &DeafChunk : &PollingChunk);
        EnqueueOnRow(2, &qes[i]);
        ASSERT_TRUE(WaitFor([i] { return gEntered == i + 1; }));
    }
    auto t0 = std::chrono::steady_clock::now();
    FinishExec();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2500);
    // Only the thread that never polls is waited for to the end: the
    // others left their loops when asked.
    std::vector<std::string> lines = rec.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("did not leave its loop") != std::string::npos; }),
              1);
    EXPECT_TRUE(rec.Saw("FINISH EXEC: Completed"));
    EXPECT_TRUE(rec.Saw("FE: waiting for thread"));
    // The given-up thread returns into what was kept for it and ends.
    gSpin = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ThSetTerminateWait(0);
}

TEST_F(ExecTest, WaitDSNotExecutingReturnsOnceNoContextRunsIt) {
    Start("");
    FakeDS d = {};
    ExecContext* c = ExecContexts()[1];
    QElement qe = {};
    qe.dataSpace = &d.ds;
    c->currentQE = &qe;
    std::thread clear([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&c->currentQE, nullptr, __ATOMIC_RELEASE);
    });
    auto t0 = std::chrono::steady_clock::now();
    WaitDSNotExecuting(&d.ds);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
    clear.join();
}

TEST_F(ExecTest, ProfileMutexNests) {
    Start("");
    LockProfileMutex(1);
    LockProfileMutex(1);
    EXPECT_EQ(gProfileMutex->counter, 0);
    LockProfileMutex(0);
    EXPECT_EQ(gProfileMutex->counter, 0);
    LockProfileMutex(0);
    EXPECT_EQ(gProfileMutex->counter, -1);
    ProfileMutexGate(1, 0);
    EXPECT_EQ(gProfileMutex->counter, 0);
    ProfileMutexGate(0, 0);
    EXPECT_EQ(NoContextProfiling(), 1);
    ExecContexts()[3]->profiling = 1;
    EXPECT_EQ(NoContextProfiling(), 0);
    ExecContexts()[3]->profiling = 0;
}

}  // namespace
