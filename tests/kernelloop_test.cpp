// The kernel loop on the engine's contexts: generated looping chunks that
// share one exec thread, the arrival of inputs from several threads, the
// main thread's non-blocking pass and a synchronous run there, the
// internal checks, and the kernel family's callback slots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mgsource/devtick.h"
#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ChunkAddr;
using kfix::ContextOfRow;
using kfix::MainContext;
using kfix::TestDS;
using kfix::WaitFor;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// A private queue and context on row 2's word, run by the test thread.
struct Private {
    PrEQ queue = {};
    ExecContext ctx = {};
    explicit Private(Bool32 multithreaded = 1) {
        EXPECT_EQ(PrEQInit(&queue, "private", multithreaded, 2), noErr);
        InitExecContext(&ctx, &queue, 2, 1);
        ctx.keepRunning = 1;
    }
    ~Private() { PrEQDispose(&queue); }
};

// ---- generated loops on one exec thread ----

constexpr uint32_t kLoops = 40000000;

// U0 counts iterations up to kLoops, polling the slice at the back-edge;
// U1 counts the entries after a yield.
codegen::Block LoopBlock(codegen::Label* start) {
    using namespace codegen;
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel(), again = e.NewLabel(), loop = e.NewLabel(), done = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top);
    e.Bind(again);
    e.IncMem(Mem::At(Reg::ebp, ds::U(1)));
    e.Bind(top);
    e.Bind(loop);
    e.IncMem(Mem::At(Reg::ebp, ds::U(0)));
    e.AluMI(Alu::cmp, Mem::At(Reg::ebp, ds::U(0)), static_cast<int32_t>(kLoops));
    e.Jcc(Cond::ae, done);
    PollTimeSlice(e, again, ChunkReturn::ret);
    e.Jmp(loop);
    e.Bind(done);
    ReturnZero(e, ChunkReturn::ret16);
    *start = top;
    return BuildBlock(e, init);
}

struct LowSeen {
    std::atomic<int> ran{0};
    uint32_t a = 0, b = 0;
    TestDS* da = nullptr;
    TestDS* db = nullptr;
} gLow;

extern "C" uint32_t LowChunk(QElement*, int32_t, int32_t, VIDataSpace*) {
    gLow.a = gLow.da->Word(codegen::ds::U(0));
    gLow.b = gLow.db->Word(codegen::ds::U(0));
    gLow.ran.store(1);
    return 0;
}

TEST(KernelLoop, TwoLoopsShareOneExecThreadAndALowerLevelWaits) {
    codegen::Label start;
    codegen::Block block = LoopBlock(&start);
    TestDS a(0), b(0), low(0, false, 0);
    UHandle code = DSHNewHandle(static_cast<int32_t>(block.size));
    ASSERT_NE(code, nullptr);
    memcpy(*code, block.bytes.data(), block.size);
    BindCodeBlock(code, a.D());
    void* loop = *code + block.LabelOffset(start);
    gLow.da = &a;
    gLow.db = &b;
    a.Top()->resume = b.Top()->resume = loop;
    low.Top()->resume = ChunkAddr(LowChunk);
    ASSERT_EQ(StartRowThreads(2), noErr);
    ExecContext* c2 = ContextOfRow(2);
    ScheduleQE(a.Top());
    ScheduleQE(b.Top());
    ScheduleQE(low.Top());
    // The test ticks as the device tick does.
    bool finished = WaitFor(
        [&] {
            ExecTimeSliceTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return gLow.ran.load() != 0;
        },
        60.0);
    ASSERT_TRUE(finished);
    // The exec thread lets go of the last QE before the records go.
    EXPECT_TRUE(WaitFor([&] { return __atomic_load_n(&c2->currentQE, __ATOMIC_ACQUIRE) == nullptr; }));
    EXPECT_EQ(a.Word(codegen::ds::U(0)), kLoops);
    EXPECT_EQ(b.Word(codegen::ds::U(0)), kLoops);
    // Both yielded to each other, and the background QE came only after.
    EXPECT_GT(a.Word(codegen::ds::U(1)), 0u);
    EXPECT_GT(b.Word(codegen::ds::U(1)), 0u);
    EXPECT_EQ(gLow.a, kLoops);
    EXPECT_EQ(gLow.b, kLoops);
    EXPECT_EQ(a.Top()->boundContext, c2);
    EXPECT_EQ(b.Top()->boundContext, c2);
    DSHDisposeHandle(code);
}

// ---- inputs from three threads ----

TEST(KernelLoop, InputCountThreeFromThreeThreadsReadyOncePerRound) {
    constexpr int kRounds = 10000;
    Private target;
    TestDS d(1);
    QElement* q = d.Clump(0);
    d.R()->calleeQueue = &target.queue;
    std::atomic<int> round{0}, arrived{0}, ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
                ready.fetch_add(InputArrived(q, -1, 1, nullptr));
                arrived.fetch_add(1);
            }
        });
    }
    int wrong = 0;
    for (int r = 1; r <= kRounds; ++r) {
        q->inputCount = 3;  // as compiled code sets it before each use
        arrived.store(0);
        ready.store(0);
        round.store(r, std::memory_order_release);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived.load() != 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << r;
            std::this_thread::yield();
        }
        QElement* got = PrEQDequeue(&target.queue, 0, nullptr);
        if (ready.load() != 1 || got != q || PrEQDequeue(&target.queue, 0, nullptr)) ++wrong;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(KernelLoop, InputArrivedWithoutScheduleTakesTheCurrentPlace) {
    Private p;
    TestDS d(2);
    QElement *cur = d.Clump(0), *target = d.Clump(1);
    cur->boundContext = &p.ctx;
    p.ctx.currentQE = cur;
    target->inputCount = 3;
    EXPECT_EQ(InputArrived(target, 1, 0, cur), 0);
    EXPECT_EQ(InputArrived(target, 1, 0, cur), 0);
    EXPECT_EQ(InputArrived(target, 1, 0, cur), 1);
    EXPECT_EQ(target->inputCount, 1);  // not reset here
    EXPECT_EQ(p.ctx.currentQE, target);
    EXPECT_EQ(target->boundContext, &p.ctx);
}

// ---- the main thread ----

struct Ran {
    std::atomic<int> n{0};
    int stopAfter = 0;  // the synchronous run's last chunk clears keep-running
} gRan;

extern "C" uint32_t CountChunk(QElement*, int32_t, int32_t, VIDataSpace*) {
    gRan.n.fetch_add(1);
    return 0;
}

// Asks for the end of its slice as the tick would, once, then finishes.
extern "C" uint32_t SliceChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    int n = gRan.n.fetch_add(1) + 1;
    if (n == 1) {
        qe->boundContext->timeSlice = 0;
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(SliceChunk)));
    }
    qe->boundContext->keepRunning = 0;
    return 0;
}

class MainPass : public ::testing::Test {
  protected:
    void SetUp() override {
        gRan.n.store(0);
        ASSERT_EQ(WEventQInit(1), noErr);
        c0 = MainContext();
        for (auto& d : ds) {
            d = std::make_unique<TestDS>(0, false, 1, 0);
            d->Top()->resume = ChunkAddr(CountChunk);
            d->Top()->boundContext = c0;
        }
        WClearWorkPending();
    }
    void TearDown() override {
        while (PrEQDequeue(c0->runQueue, 0, nullptr)) {
        }
        c0->currentQE = nullptr;
        c0->syncTopQE = nullptr;
        c0->keepRunning = 1;
        ExecSetEventCheckReload(0);
        WEventQInit(0);
    }
    void PostEarlyEvent() {
        WEventRec ev = {};
        ev.code = kEvEarly;
        ev.window = kWDefaultWindow;
        ASSERT_EQ(WPostEvent(&ev, 0, kWPostAnyDepth), noErr);
    }
    ExecContext* c0 = nullptr;
    std::unique_ptr<TestDS> ds[3];
};

TEST_F(MainPass, StopsWhenTheCountdownFindsEventsAndWakesForTheRest) {
    PostEarlyEvent();
    __atomic_store_n(DevTickCountdownWord(), 0, __ATOMIC_RELAXED);
    for (auto& d : ds) ScheduleQE(d->Top());
    WClearWorkPending();
    EXPECT_EQ(KernelRun(c0, 0), 0);
    EXPECT_EQ(gRan.n.load(), 1);
    EXPECT_EQ(c0->runQueue->idle, 1);
    EXPECT_EQ(c0->timeSlice, 0);
    EXPECT_EQ(ExecUIInKernel(), 0);
    EXPECT_TRUE(WWorkPending());  // work remains: queue 0's wake routine ran
    WClearWorkPending();
}

TEST_F(MainPass, WithoutEventsItRunsTheQueueEmptyAndReloadsTheCountdown) {
    ExecSetEventCheckReload(7);
    __atomic_store_n(DevTickCountdownWord(), 0, __ATOMIC_RELAXED);
    for (auto& d : ds) ScheduleQE(d->Top());
    WClearWorkPending();
    EXPECT_EQ(KernelRun(c0, 0), 0);
    EXPECT_EQ(gRan.n.load(), 3);
    EXPECT_EQ(__atomic_load_n(DevTickCountdownWord(), __ATOMIC_RELAXED), 7u);
    EXPECT_EQ(c0->runQueue->idle, 1);
    EXPECT_FALSE(WWorkPending());
    // With no tick the reload value is 0: it looks after every chunk.
    ExecSetEventCheckReload(0);
    __atomic_store_n(DevTickCountdownWord(), 0, __ATOMIC_RELAXED);
    gRan.n.store(0);
    for (auto& d : ds) ScheduleQE(d->Top());
    PostEarlyEvent();
    EXPECT_EQ(KernelRun(c0, 0), 0);
    EXPECT_EQ(gRan.n.load(), 1);
}

TEST_F(MainPass, ASynchronousRunRequeuesAnExpiredSliceAndPumpsOnce) {
    TestDS& d = *ds[0];
    d.Top()->resume = ChunkAddr(SliceChunk);
    c0->syncTopQE = d.Top();
    int passes = WMainLoopPassCount();
    ScheduleQE(d.Top());
    EXPECT_EQ(KernelRun(c0, 1), 0);
    EXPECT_EQ(gRan.n.load(), 2);
    EXPECT_EQ(WMainLoopPassCount(), passes + 1);
    EXPECT_EQ(c0->currentQE, nullptr);
    EXPECT_EQ(ExecUIInKernel(), 0);
}

// ---- internal checks ----

TEST(KernelLoop, InternalChecks) {
    ReportRecorder rec;
    TestDS d(1);
    {
        // A blocking dequeue that finds nothing while keep-running is set
        // (a queue without an event answers at once).
        Private single(0);
        EXPECT_EQ(KernelRun(&single.ctx, 1), 0);
        EXPECT_TRUE(rec.Saw("\"kernel\" line 128"));
    }
    {
        Private p;
        d.Top()->resume = nullptr;
        PrEQEnqueue(&p.queue, d.Top());
        EXPECT_EQ(KernelRun(&p.ctx, 0), 0);
        EXPECT_TRUE(rec.Saw("\"kernel\" line 144"));
        EXPECT_EQ(p.ctx.currentQE, nullptr);
    }
    d.Clump(0)->inputCount = 0;
    EXPECT_EQ(InputArrived(d.Clump(0), 1, 1, nullptr), 0);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 1298"));
    d.Clump(0)->inputCount = 1;
    EXPECT_EQ(InputArrived(d.Clump(0), 1, 0, nullptr), 0);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 1312"));
    EXPECT_EQ(rec.Reports(), 4);
}

TEST(KernelLoop, TheKernelFamilysSlots) {
    ASSERT_EQ(kKernelSlotCount, 9);
    for (int32_t i = 0; i < kKernelSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kKernelSlots[i].slot], kKernelSlots[i].routine) << kKernelSlots[i].slot;
}

}  // namespace
