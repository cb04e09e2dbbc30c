// The rights to a non-reentrant VI's data space, on the engine's own run
// queues and contexts: the branches of the wait and of the release with
// their results (the caller QE, 1, 0), a callee that moves to its own row,
// eight threads contending for one data space, and the internal checks.
// No QE is armed here; the abort path is runninglist_test's.
#include "qvsource/exec/dsrights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ContextOfRow;
using kfix::Drain;
using kfix::Node;
using kfix::TestDS;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

void* const kEntry = reinterpret_cast<void*>(0x1230);


struct Caller {
    TestDS ds;
    Node node;
    explicit Caller(ExecContext* c, uint8_t priority = 1) : ds(1, false, priority), node(ds.Top()) {
        ds.Top()->boundContext = c;
    }
    QElement* Q() { return ds.Top(); }
};

class Rights : public ::testing::Test {
  protected:
    void SetUp() override {
        c2 = ContextOfRow(2);
        c3 = ContextOfRow(3);
        ASSERT_TRUE(c2 && c3);
        callee->entryAddress = kEntry;
    }
    void TearDown() override {
        // Nothing a test queued stays for the next one.
        Drain(c2->runQueue);
        Drain(c3->runQueue);
        c2->currentQE = c3->currentQE = nullptr;
    }
    ExecContext* c2 = nullptr;
    ExecContext* c3 = nullptr;
    TestDS callee{1};
};

TEST_F(Rights, SecondCallerWaitsAndTakesOverAtRelease) {
    Caller a(c2), b(c2);
    ASSERT_EQ(WaitForDSRights(a.Q(), callee.R()), 1);
    EXPECT_EQ(a.Q()->homeContext, c2);
    EXPECT_EQ(c2->currentQE, callee.Callee());
    EXPECT_EQ(callee.Callee()->boundContext, c2);
    EXPECT_EQ(callee.R()->owner, a.Q());
    EXPECT_EQ(callee.R()->calleeQueue, c2->runQueue);
    EXPECT_EQ(callee->busy, 1);
    EXPECT_EQ(callee->callOptions, 0);

    EXPECT_EQ(WaitForDSRights(b.Q(), callee.R()), 0);
    EXPECT_NE(b.node.rec.flags & kNodeWaitsForRights, 0u);
    EXPECT_EQ(callee.R()->waiters->count, 1);
    EXPECT_EQ(callee.R()->owner, a.Q());

    uint32_t runs = callee->runCounter;
    // A continues here; B owns and the callee starts again at the entry
    // address on this thread's queue.
    EXPECT_EQ(ReleaseDSRights(callee.R()), a.Q());
    EXPECT_EQ(c2->currentQE, a.Q());
    EXPECT_EQ(callee.R()->owner, b.Q());
    // B still waits, for the callee's run on its behalf.
    EXPECT_NE(b.node.rec.flags & kNodeWaitsForRights, 0u);
    EXPECT_EQ(callee.Callee()->state, 1);
    EXPECT_EQ(callee.Callee()->resume, kEntry);
    EXPECT_EQ(callee.R()->calleeQueue, c2->runQueue);
    EXPECT_EQ(callee->runCounter, runs + 1);
    EXPECT_EQ(Drain(c2->runQueue), std::vector<QElement*>{callee.Callee()});

    // The callee runs for B and releases: B continues, nothing waits.
    c2->currentQE = callee.Callee();
    EXPECT_EQ(ReleaseDSRights(callee.R()), b.Q());
    EXPECT_EQ(b.node.rec.flags & kNodeWaitsForRights, 0u);
    EXPECT_EQ(callee.R()->owner, nullptr);
    EXPECT_EQ(callee.Callee()->state, 0);
    EXPECT_EQ(callee.R()->calleeQueue, nullptr);
    EXPECT_EQ(callee->busy, 0);
    EXPECT_TRUE(Drain(c2->runQueue).empty());
}

TEST_F(Rights, NodeDebugOptionsPassToTheCallee) {
    Caller a(c2);
    a.node.rec.flags = 0x00030000;
    ASSERT_EQ(WaitForDSRights(a.Q(), callee.R()), 1);
    EXPECT_EQ(a.node.rec.calleeVI, callee.VI());
    EXPECT_EQ(callee->callOptions, 1);
    EXPECT_EQ(callee->summaryDebug & 0x02, 0x02);
    EXPECT_EQ(ReleaseDSRights(callee.R()), a.Q());
}

// The release's four hand-over branches and its no-waiter branch.
TEST_F(Rights, ReleaseBranches) {
    struct Case {
        const char* name;
        uint8_t system;         // of the callee
        bool ownerAway;         // the owner's home is another context
        uint8_t waiterPriority; // 0: no waiter
        bool waiterAway;        // the waiter's home is another context
        int result;             // 0, 1, or 2 for "the owner QE"
        bool ownerQueuedHome;
        const char* calleeStartsOn;  // "", "here", "waiter"
    };
    const Case cases[] = {
        {"kept, no waiter", 1, false, 0, false, 2, false, ""},
        {"away, no waiter", 1, true, 0, false, 1, true, ""},
        {"kept, equal waiter", 1, false, 1, false, 2, false, "here"},
        {"away, waiter here", 1, true, 1, false, 0, true, ""},
        {"kept, higher waiter", 1, false, 2, false, 0, true, ""},
        {"same as caller, waiter elsewhere", 255, false, 1, true, 2, false, "waiter"},
        {"same as caller, waiter here", 255, false, 1, false, 2, false, "here"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestDS d(1, false, 1, k.system);
        d->entryAddress = kEntry;
        Caller owner(c2);
        ASSERT_EQ(WaitForDSRights(owner.Q(), d.R()), 1);
        if (k.ownerAway) owner.Q()->homeContext = c3;
        std::unique_ptr<Caller> w;
        if (k.waiterPriority) {
            w = std::make_unique<Caller>(k.waiterAway ? c3 : c2, k.waiterPriority);
            ASSERT_EQ(WaitForDSRights(w->Q(), d.R()), 0);
        }
        QElement* r = ReleaseDSRights(d.R());
        if (k.result == 2)
            EXPECT_EQ(r, owner.Q());
        else
            EXPECT_EQ(r, reinterpret_cast<QElement*>(static_cast<uintptr_t>(k.result)));
        EXPECT_EQ(d.R()->owner, w ? w->Q() : nullptr);
        std::vector<QElement*> on2 = Drain(c2->runQueue), on3 = Drain(c3->runQueue);
        auto has = [](const std::vector<QElement*>& v, QElement* qe) {
            return std::find(v.begin(), v.end(), qe) != v.end();
        };
        PrEQ* home = owner.Q()->homeContext->runQueue;
        EXPECT_EQ(has(home == c2->runQueue ? on2 : on3, owner.Q()), k.ownerQueuedHome);
        std::string starts = has(on2, d.Callee()) ? "here" : has(on3, d.Callee()) ? "waiter" : "";
        EXPECT_EQ(starts, k.calleeStartsOn);
        if (!starts.empty()) {
            EXPECT_EQ(d.Callee()->resume, kEntry);
        }
        EXPECT_EQ(d->busy, w ? 1 : 0);
        c2->currentQE = c3->currentQE = nullptr;
    }
}

// Whether the callee runs on the caller's thread or moves to its own row.
TEST_F(Rights, CalleeStaysOrMoves) {
    struct Case {
        uint8_t system;
        uint8_t priority;
        int32_t movesToRow;  // -1: stays
    };
    const Case cases[] = {
        {1, 1, -1},                   // the caller's row
        {2, 1, GetQueueRow(1, 2)},    // another fixed system
        {1, 3, GetQueueRow(3, 1)},    // the same system at another priority
        {255, 1, -1},                 // same as caller, same priority
        {255, 3, GetQueueRow(3, 1)},  // same as caller, higher: its row in the caller's system
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.system) << "/" << int(k.priority));
        TestDS d(1, false, k.priority, k.system);
        d->entryAddress = kEntry;
        Caller a(c2);
        int32_t r = WaitForDSRights(a.Q(), d.R());
        EXPECT_EQ(d.R()->owner, a.Q());
        if (k.movesToRow < 0) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(c2->currentQE, d.Callee());
            EXPECT_EQ(ReleaseDSRights(d.R()), a.Q());
            continue;
        }
        EXPECT_EQ(r, 0);
        PrEQ* q = ExecServingQueue(static_cast<uint32_t>(k.movesToRow));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(d.R()->calleeQueue, q);
        EXPECT_EQ(d.Callee()->step, 3);
        EXPECT_EQ(d.Callee()->resume, kEntry);
        EXPECT_EQ(Drain(q), std::vector<QElement*>{d.Callee()});
        // It runs there and sends the caller home.
        ExecContext* there = ExecServingContext(static_cast<uint32_t>(k.movesToRow));
        d.Callee()->boundContext = there;
        EXPECT_EQ(ReleaseDSRights(d.R()), kReleaseCallerQueued);
        EXPECT_EQ(Drain(c2->runQueue), std::vector<QElement*>{a.Q()});
        if (there) there->currentQE = nullptr;
    }
}

TEST_F(Rights, EightThreadsContend) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    struct Thread {
        PrEQ queue = {};
        ExecContext ctx = {};
        std::unique_ptr<Caller> caller;
    };
    std::vector<Thread> t(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(PrEQInit(&t[i].queue, "contender", 1, 2), noErr);
        InitExecContext(&t[i].ctx, &t[i].queue, 2, 1);
        t[i].ctx.keepRunning = 1;
        t[i].caller = std::make_unique<Caller>(&t[i].ctx);
    }
    std::atomic<int> inside{0}, entries{0}, overlaps{0}, wrongOwner{0}, allDone{0};
    DSRights* v = callee.R();
    auto body = [&](QElement* owner) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (__atomic_load_n(&v->owner, __ATOMIC_ACQUIRE) != owner) wrongOwner.fetch_add(1);
        entries.fetch_add(1);
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ExecContext* c = &t[i].ctx;
            QElement* me = t[i].caller->Q();
            int done = 0;
            bool waiting = false;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // A thread whose own calls are done still runs the callee when
            // a release queues it here for another caller.
            bool counted = false;
            while (allDone.load() < kThreads && std::chrono::steady_clock::now() < end) {
                if (done == kCalls && !counted) {
                    counted = true;
                    allDone.fetch_add(1);
                }
                QElement* qe = PrEQDequeue(c->runQueue, 0, c);
                if (qe == me) {  // another thread ran the callee for this caller
                    waiting = false;
                    ++done;
                    continue;
                }
                if (qe == &v->calleeQE) {
                    // The callee runs here for whoever owns it now.
                    qe->boundContext = c;
                    c->currentQE = qe;
                    QElement* r;
                    do {
                        body(__atomic_load_n(&v->owner, __ATOMIC_ACQUIRE));
                        r = ReleaseDSRights(v);
                    } while (r == kReleaseNextOwnerHere);
                    if (r == me) {
                        waiting = false;
                        ++done;
                    }
                    continue;
                }
                if (waiting || done == kCalls) {
                    std::this_thread::yield();
                    continue;
                }
                if (WaitForDSRights(me, v) == 1) {
                    QElement* r;
                    do {
                        body(__atomic_load_n(&v->owner, __ATOMIC_ACQUIRE));
                        r = ReleaseDSRights(v);
                    } while (r == kReleaseNextOwnerHere);
                    if (r == me) ++done; else waiting = true;
                } else {
                    waiting = true;
                }
            }
            EXPECT_EQ(done, kCalls) << i;
        });
    }
    for (auto& th : threads) th.join();
    // Whatever is still queued is a callee run for an owner whose thread
    // has finished: none may be, every call was completed.
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrongOwner.load(), 0);
    EXPECT_EQ(entries.load(), kThreads * kCalls);
    EXPECT_EQ(v->owner, nullptr);
    EXPECT_EQ(v->waiters->count, 0);
    EXPECT_EQ(callee->busy, 0);
    for (auto& th : t) PrEQDispose(&th.queue);
}

TEST_F(Rights, InternalChecks) {
    ReportRecorder rec;
    Caller a(c2);
    DSRights bad = *callee.R();
    bad.tag = 0;
    EXPECT_EQ(WaitForDSRights(a.Q(), &bad), 0);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 397"));
    EXPECT_EQ(ReleaseDSRights(&bad), kReleaseCallerQueued);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 760"));
    EXPECT_EQ(ReleaseDSRights(callee.R()), kReleaseCallerQueued);  // no owner
    EXPECT_TRUE(rec.Saw("\"kernel\" line 776"));
    EXPECT_EQ(rec.Reports(), 3);
}

}  // namespace
