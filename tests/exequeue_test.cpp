// Run queues and queue elements: the level rules of ExeQ against a plain
// model, the run queue's deferred list, yield and idle count, the fatal
// checks, many producers and blocking consumers on one queue, enqueues that
// find several threads asleep, and the rights record's set-up under failing
// allocations.
#include "qvsource/exec/exequeue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/kernel.h"
#include "tests/testsupport.h"

namespace {

// Data spaces at each priority 0..5; a QE's level follows its data space.
struct Priorities {
    // Zeroed first, so that apart from the tag and the priority set below nothing in a data space
    // can influence a queue.
    VIDataSpace ds[6] = {};
    Priorities() {
        for (int i = 0; i < 6; ++i) {
            ds[i].tag = kDataSpaceTag;
            ds[i].effectivePriority = static_cast<uint8_t>(i);
        }
    }
};

// Owns the QEs and the data spaces they point to. The vector is never resized, so the addresses
// handed out by At stay good while lists link the QEs through their own next fields.
struct Pool {
    Priorities prio;
    std::vector<QElement> qe;
    explicit Pool(size_t n) : qe(n) {
        for (auto& q : qe) q = QElement{};
    }
    // Binds the QE to the shared data space of that priority and does not touch its level, which
    // the enqueue sets. Calling it on a QE still in a list would make its priority disagree with
    // the level it is queued at, so the tests use it on QEs that are not listed.
    QElement* At(size_t i, int priority) {
        qe[i].dataSpace = &prio.ds[priority];
        return &qe[i];
    }
};

struct ListOwner {
    ExeQ* list = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    explicit ListOwner(int levels) { EXPECT_EQ(NewExeQ(&list, levels), noErr); }
    ~ListOwner() { DisposeExeQ(list); }
};

// A run queue made single-threaded (no lock, no event) or multithreaded.
struct QueueOwner {
    // Has to start empty: PrEQInit keeps an event it finds in the record, so leftover bytes in
    // available would be taken for one.
    PrEQ q = {};
    explicit QueueOwner(Bool32 multithreaded, const char* name = "test") {
        // The last argument is the owner number, which a later test reads back as 2.
        EXPECT_EQ(PrEQInit(&q, name, multithreaded, 2), noErr);
    }
    ~QueueOwner() { PrEQDispose(&q); }
};

TEST(ExeQ, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Pool&)> run;
    };
    const Case cases[] = {
        {"levels 1 3 1 4 come out 4 3 1 1",
         [](Pool& p) {
             ListOwner l(5);
             // The index in this array is the order of enqueueing: the QEs 0 and 2 share level 1,
             // QE 1 is at level 3 and QE 3 at level 4.
             QElement* in[] = {p.At(0, 1), p.At(1, 3), p.At(2, 1), p.At(3, 4)};
             for (QElement* q : in) ExeQEnqueue(l.list, q);
             EXPECT_EQ(l.list->count, 4);
             EXPECT_EQ(ExeQPeekHead(l.list), in[3]);
             // Highest level first, and first come first served within a level: QE 3 (level 4), QE
             // 1 (level 3), then 0 before 2 at level 1.
             for (int i : {3, 1, 0, 2}) EXPECT_EQ(ExeQDequeue(l.list), in[i]);
             EXPECT_EQ(ExeQDequeue(l.list), nullptr);
             EXPECT_EQ(l.list->count, 0);
         }},
        {"priority 4 on a one-level list is level 0",
         [](Pool& p) {
             ListOwner l(1);
             ExeQEnqueue(l.list, p.At(0, 4));
             EXPECT_EQ(p.qe[0].level, 0);
             EXPECT_EQ(l.list->level[0].head, &p.qe[0]);
         }},
        {"removing a QE not listed answers 0; removing the tail repairs it",
         [](Pool& p) {
             ListOwner l(5);
             ExeQEnqueue(l.list, p.At(0, 2));
             ExeQEnqueue(l.list, p.At(1, 2));
             QElement* stranger = p.At(2, 2);
             // Set by hand, since the stranger was never enqueued. It now names the level where
             // two other QEs wait, so the answer 0 has to come from not finding it among them and
             // not from an empty level.
             stranger->level = 2;
             EXPECT_EQ(ExeQRemove(l.list, stranger), 0);
             EXPECT_EQ(l.list->count, 2);
             EXPECT_EQ(ExeQRemove(l.list, &p.qe[1]), 1);
             // The tail has to step back to QE 0. If it still pointed at the removed QE, the next
             // enqueue would link behind that one and be lost from the list; the check of QE 0's
             // next below proves the repair.
             EXPECT_EQ(l.list->level[2].tail, &p.qe[0]);
             EXPECT_EQ(p.qe[1].level, 0);
             ExeQEnqueue(l.list, p.At(3, 2));
             EXPECT_EQ(p.qe[0].next, &p.qe[3]);
             EXPECT_EQ(l.list->count, 2);
         }},
        {"exchange with only lower levels waiting keeps the running QE",
         [](Pool& p) {
             ListOwner l(5);
             ExeQEnqueue(l.list, p.At(0, 1));
             // A null answer means keep running. The running QE is not put in the list, so the
             // count stays at 1.
             EXPECT_EQ(ExeQExchange(l.list, p.At(1, 2)), nullptr);
             EXPECT_EQ(l.list->count, 1);
         }},
        {"exchange with the same level waiting queues the running QE behind it",
         [](Pool& p) {
             ListOwner l(5);
             ExeQEnqueue(l.list, p.At(0, 2));
             ExeQEnqueue(l.list, p.At(1, 2));
             // The running QE is not in the list beforehand. The exchange takes one out and puts
             // this one in, which is why the count stays at 2.
             QElement* running = p.At(2, 2);
             EXPECT_EQ(ExeQExchange(l.list, running), &p.qe[0]);
             EXPECT_EQ(l.list->count, 2);
             EXPECT_EQ(ExeQDequeue(l.list), &p.qe[1]);
             EXPECT_EQ(ExeQDequeue(l.list), running);
         }},
        {"priority 5 never yields, not even to level 4",
         [](Pool& p) {
             ListOwner l(5);
             ExeQEnqueue(l.list, p.At(0, 4));
             // The list has levels 0 to 4, and the exchange compares with the unclamped 5, which
             // no waiting level reaches. Enqueueing does clamp 5 to level 4, as the next case
             // shows, so the two must not share one clamped value.
             EXPECT_EQ(ExeQExchange(l.list, p.At(1, 5)), nullptr);
             EXPECT_EQ(p.qe[1].next, nullptr);
             EXPECT_EQ(l.list->count, 1);
         }},
        {"priority 5 enqueued goes to the top level",
         [](Pool& p) {
             ListOwner l(5);
             ExeQEnqueue(l.list, p.At(0, 5));
             EXPECT_EQ(p.qe[0].level, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool per case, so that links and levels left by one case cannot reach the next.
        // Cases may end with QEs still listed.
        Pool p(8);
        c.run(p);
    }
}

TEST(PrEQ, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Pool&, QueueOwner&)> run;
    };
    const Case cases[] = {
        {"yield with only lower levels waiting returns the running QE",
         [](Pool& p, QueueOwner& o) {
             PrEQEnqueue(&o.q, p.At(0, 0));
             QElement* running = p.At(1, 1);
             // Here keep running is answered with the running QE itself, where ExeQExchange
             // answers null.
             EXPECT_EQ(PrEQYield(&o.q, running), running);
         }},
        {"yield with the same level waiting exchanges",
         [](Pool& p, QueueOwner& o) {
             PrEQEnqueue(&o.q, p.At(0, 1));
             QElement* running = p.At(1, 1);
             EXPECT_EQ(PrEQYield(&o.q, running), &p.qe[0]);
             // The 0 asks for a dequeue that does not block, so no context is needed. It finds the
             // QE that the yield put back.
             EXPECT_EQ(PrEQDequeue(&o.q, 0, nullptr), running);
         }},
        {"a deferred QE waits behind the main list and joins it at the second yield",
         [](Pool& p, QueueOwner& o) {
             ExecContext c = {};
             // PrEQDefer is given no queue. It reaches one through the QE's bound context, so both
             // links have to be set before the call.
             c.runQueue = &o.q;
             QElement* deferred = p.At(0, 1);
             deferred->boundContext = &c;
             PrEQDefer(deferred);
             EXPECT_EQ(o.q.deferredPending, 1);
             PrEQEnqueue(&o.q, p.At(1, 1));
             // While the main list has something to give, a dequeue leaves the deferred list
             // alone, and the pending flag stays set.
             EXPECT_EQ(PrEQDequeue(&o.q, 0, nullptr), &p.qe[1]);
             EXPECT_EQ(o.q.deferredPending, 1);
             QElement* running = p.At(2, 1);
             PrEQYield(&o.q, running);  // first: only the toggle
             EXPECT_EQ(o.q.deferred->count, 1);
             PrEQYield(&o.q, running);  // second: merged
             EXPECT_EQ(o.q.deferred->count, 0);
             EXPECT_EQ(o.q.deferredPending, 0);
         }},
        {"an armed QE deferred goes to the main list",
         [](Pool& p, QueueOwner& o) {
             ExecContext c = {};
             c.runQueue = &o.q;
             QElement* qe = p.At(0, 1);
             qe->boundContext = &c;
             // The same set-up as in the case before but for this flag, which alone turns the
             // deferral into an ordinary enqueue.
             qe->armed = 1;
             PrEQDefer(qe);
             EXPECT_EQ(o.q.deferredPending, 0);
             EXPECT_EQ(o.q.mainList->count, 1);
         }},
        {"a non-blocking dequeue takes from the deferred list when the main one is empty",
         [](Pool& p, QueueOwner& o) {
             ExecContext c = {};
             c.runQueue = &o.q;
             QElement* qe = p.At(0, 1);
             qe->boundContext = &c;
             PrEQDefer(qe);
             EXPECT_EQ(PrEQDequeue(&o.q, 0, nullptr), qe);
             EXPECT_EQ(o.q.deferredPending, 0);
         }},
        {"requeue merges the deferred list and appends",
         [](Pool& p, QueueOwner& o) {
             ExecContext c = {};
             c.runQueue = &o.q;
             QElement* d = p.At(0, 1);
             d->boundContext = &c;
             PrEQDefer(d);
             PrEQRequeue(&o.q, p.At(1, 1));
             EXPECT_EQ(o.q.mainList->count, 2);
             // Both QEs are at level 1, so the order shows what came first: the deferred QE was
             // merged before the requeued one was appended. Appending first would bring QE 1 out
             // here.
             EXPECT_EQ(PrEQDequeue(&o.q, 0, nullptr), d);
         }},
    };
    // The same cases have to give the same answers with and without a lock and event. No case
    // blocks, so one thread is enough for both.
    for (Bool32 mt : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mt ? " (multithreaded)" : ""));
            Pool p(8);
            QueueOwner o(mt);
            c.run(p, o);
        }
    }
}

TEST(PrEQ, NamesItsMutexAndEventAfterTheQueue) {
    QueueOwner o(1, "PrEQ for normalPriorityESys");
    ASSERT_NE(o.q.rights, nullptr);
    ASSERT_NE(o.q.available, nullptr);
    EXPECT_STREQ(o.q.rights->name, "PrEQ for normalPriorityESys:qRights");
    EXPECT_STREQ(o.q.available->name, "PrEQ for normalPriorityESys:qeAvail");
    EXPECT_EQ(o.q.tag, kPrEQTag);
    EXPECT_EQ(o.q.owner, 2u);
    EXPECT_EQ(o.q.mainList->levels, 5u);
    // With a single level, each deferred QE lands on level 0 whatever its priority, so the list
    // keeps the order of deferral. Priorities count again once the QEs are merged into the five
    // levels.
    EXPECT_EQ(o.q.deferred->levels, 1u);
}

TEST(PrEQ, KeepsAnEventItWasGiven) {
    ThEvent* mainLoopWake = nullptr;
    ASSERT_EQ(ThEventCreate(&mainLoopWake, "wake", 0), noErr);
    {
        PrEQ q = {};
        // Set before the call, because PrEQInit makes an event of its own only when this is empty.
        q.available = mainLoopWake;
        ASSERT_EQ(PrEQInit(&q, nullptr, 1, 0), noErr);
        EXPECT_EQ(q.available, mainLoopWake);
        PrEQDispose(&q);
        // Disposing the queue must neither clear nor destroy an event it did not make. The tag
        // check below reads the event itself, and the test then destroys it as its owner.
        EXPECT_EQ(q.available, mainLoopWake);
    }
    EXPECT_EQ(mainLoopWake->tag, kEventTag);
    ThEventDestroy(mainLoopWake);
}

TEST(PrEQ, StoppedBlockingDequeueLeavesTheIdleCount) {
    QueueOwner o(1);
    ExecContext c = {};
    c.keepRunning = 1;
    c.threadGroup = ThThreadIndex(nullptr);
    std::atomic<bool> done{false};
    // A value that is not null, so that the null expected at the end must have been stored by the
    // thread.
    QElement* got = reinterpret_cast<QElement*>(1);
    std::thread t([&] {
        got = PrEQDequeue(&o.q, 1, &c);
        done = true;
    });
    // Waits up to about 30 seconds for the thread to count itself as idle; without this the stop
    // could come before it ever slept, and the idle count would not be tested.
    for (int i = 0; i < 30000 && __atomic_load_n(&o.q.idle, __ATOMIC_ACQUIRE) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(__atomic_load_n(&o.q.idle, __ATOMIC_ACQUIRE), 1);
    // The flag is cleared before the signal. The other way round, the thread could wake, still see
    // the flag set and go back to sleep, and the join would hang.
    __atomic_store_n(&c.keepRunning, 0, __ATOMIC_RELEASE);
    ThEventSignal(o.q.available);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(o.q.idle, 0);
}

// The queue's wake hook takes no argument, so the count has to be global. The test sets it back to
// 0 before use.
int gWakes = 0;
void CountWake() { ++gWakes; }

TEST(PrEQ, EnqueueWakesOnlyWhenThreadsAreIdle) {
    QueueOwner o(1);
    Pool p(2);
    o.q.wake = CountWake;
    gWakes = 0;
    PrEQEnqueue(&o.q, p.At(0, 1));  // nobody idle: nobody woken
    EXPECT_EQ(gWakes, 0);
    // Takes the QE out again, so that the thread started below finds the queue empty and really
    // goes to sleep.
    EXPECT_EQ(PrEQDequeue(&o.q, 0, nullptr), &p.qe[0]);

    ExecContext c = {};
    c.keepRunning = 1;
    QElement* got = nullptr;
    std::thread t([&] { got = PrEQDequeue(&o.q, 1, &c); });
    // An enqueue made before the thread is idle would call no wake, and the count of 1 below would
    // fail, so the test waits for the sleeper first.
    for (int i = 0; i < 30000 && __atomic_load_n(&o.q.idle, __ATOMIC_ACQUIRE) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PrEQEnqueue(&o.q, p.At(1, 1));
    t.join();
    EXPECT_EQ(got, &p.qe[1]);
    EXPECT_EQ(gWakes, 1);
    EXPECT_EQ(o.q.idle, 0);
}

// Clears the keep-running flag of the threads' contexts and signals the
// queue's event until every thread has left its blocking dequeue.
void StopDequeuers(PrEQ* q, ExecContext* ctx, std::vector<std::thread>& threads) {
    // All flags go down before the first signal, so a thread woken by it finds its own flag
    // already cleared. The array needs at least one context for each thread, in the same order.
    for (size_t k = 0; k < threads.size(); ++k) __atomic_store_n(&ctx[k].keepRunning, 0, __ATOMIC_RELEASE);
    std::atomic<size_t> joined{0};
    // Signalling needs a thread of its own because the loop below blocks in join. One signal per
    // thread would not do: a signal may wake only one sleeper or arrive when none is waiting, so
    // it is repeated each millisecond until all are joined.
    std::thread stopper([&] {
        while (joined.load() < threads.size()) {
            ThEventSignal(q->available);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& t : threads) {
        t.join();
        joined++;
    }
    // Joined before returning, since the stopper uses the local counter by reference.
    stopper.join();
}

// Many producers enqueue from a recycled pool while two blocking consumers
// take: every QE is taken once, and the counts come back to 0.
TEST(PrEQ, ProducersAndBlockingConsumers) {
    // Eight producers with 100000 items each make 800000 takes, over only 8 * 64 = 512 QEs, so
    // each QE is used many times.
    constexpr int kProducers = 8, kPerProducer = 100000, kSlots = 64, kConsumers = 2;
    QueueOwner o(1, "stress");
    Priorities prio;
    std::vector<QElement> qes(kProducers * kSlots);
    // One flag per QE: 1 from just before its enqueue until a consumer has finished reading it. A
    // producer may write to a QE only while its flag is 0.
    std::vector<std::atomic<int>> inFlight(qes.size());
    std::vector<std::atomic<uint8_t>> taken(static_cast<size_t>(kProducers) * kPerProducer);
    for (size_t i = 0; i < qes.size(); ++i) {
        qes[i] = QElement{};
        qes[i].dataSpace = &prio.ds[1 + i % 3];
        // Here the index is the position in the vector, from which a consumer works out the
        // producer and the flag to clear.
        qes[i].index = static_cast<uint32_t>(i);
        inFlight[i] = 0;
    }
    std::atomic<int> consumed{0};
    ExecContext ctx[kConsumers] = {};
    std::vector<std::thread> consumers;
    for (int k = 0; k < kConsumers; ++k) {
        ctx[k].keepRunning = 1;
        consumers.emplace_back([&, k] {
            ctx[k].threadGroup = ThThreadIndex(nullptr);
            // The loop ends when the dequeue answers null, which happens after StopDequeuers has
            // cleared keepRunning.
            while (QElement* qe = PrEQDequeue(&o.q, 1, &ctx[k])) {
                // Each producer owns 64 consecutive QEs, so index 130 belongs to producer 130 / 64
                // = 2. If its inputCount is 57, the item is counted at 2 * 100000 + 57 = 200057.
                int producer = static_cast<int>(qe->index) / kSlots;
                taken[static_cast<size_t>(producer) * kPerProducer + static_cast<size_t>(qe->inputCount)]++;
                // Must come after the last read of inputCount, because from here on the producer
                // may overwrite the QE. The release pairs with the producer's acquire load.
                inFlight[qe->index].store(0, std::memory_order_release);
                consumed.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            int slot = 0;
            for (int i = 0; i < kPerProducer; ++i) {
                size_t at;
                // Looks round the producer's own 64 slots for a free one and gives up the
                // processor after each full pass without luck. Nobody else claims these slots, so
                // a load followed by a separate store is enough.
                for (;;) {
                    at = static_cast<size_t>(p * kSlots + slot);
                    slot = (slot + 1) % kSlots;
                    if (inFlight[at].load(std::memory_order_acquire) == 0) break;
                    if (slot == 0) std::this_thread::yield();
                }
                // Marked before the enqueue. Once queued, the QE may be taken at once, and a late
                // 1 would overwrite the consumer's 0 and block the slot for good.
                inFlight[at].store(1, std::memory_order_relaxed);
                qes[at].inputCount = i;
                PrEQEnqueue(&o.q, &qes[at]);
            }
        });
    }
    for (auto& t : producers) t.join();
    // Finished producers do not mean an empty queue, so the consumers get up to about a minute to
    // drain it before they are told to stop.
    for (int i = 0; i < 60000 && consumed.load() < kProducers * kPerProducer; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
    StopDequeuers(&o.q, ctx, consumers);
    // The total alone could hide one item lost and another taken twice, so the two are counted
    // separately.
    int missing = 0, twice = 0;
    for (auto& t : taken) {
        missing += t.load() == 0;
        twice += t.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(o.q.mainList->count, 0);
    EXPECT_EQ(o.q.idle, 0);
}

// Random operations against a model of five FIFO lists.
// n threads sleep in blocking dequeues; n QEs are enqueued back to back,
// and each thread that takes one holds it until all n are taken: every QE
// is taken while the others are still held, so each enqueue woke a thread
// of its own (or a woken thread passed the wake on). In rounds, from the
// same sleeping start each time.
void ExpectEverySleeperWoken(int n, int rounds) {
    QueueOwner o(1, "wake");
    Pool p(static_cast<size_t>(n));
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and never reset: the first two run on over all rounds, so round r is complete
    // when released reaches r * n.
    int taken = 0, released = 0, late = 0;
    constexpr auto kDeadline = std::chrono::seconds(30);
    // Sized before any thread starts, since the threads keep using the addresses of their
    // contexts.
    std::vector<ExecContext> ctx(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        ctx[k] = ExecContext{};
        ctx[k].keepRunning = 1;
        threads.emplace_back([&, k] {
            ctx[k].threadGroup = ThThreadIndex(nullptr);
            while (PrEQDequeue(&o.q, 1, &ctx[k])) {
                std::unique_lock<std::mutex> lock(m);
                // Worked out before taken is raised. With n = 4, the threads of round two see
                // taken at 4 to 7 and all get 8. After the increment, the last one would see 8,
                // get 12 and wait for a round that has not begun.
                int all = (taken / n + 1) * n;  // the end of this round
                ++taken;
                cv.notify_all();
                // Waiting here keeps the thread out of the queue, so it cannot take a second QE on
                // behalf of a sleeper that was not woken. If a QE stays untaken, the wait runs out
                // and counts as late.
                if (!cv.wait_for(lock, kDeadline, [&] { return taken >= all; })) ++late;
                // Raised even after a late wait, so that the round can still finish and the main
                // thread can tell a late take from one that never came.
                ++released;
                cv.notify_all();
            }
        });
    }
    auto idle = [&] { return __atomic_load_n(&o.q.idle, __ATOMIC_ACQUIRE); };
    // Failures are collected here instead of ending the function with an ASSERT: the threads must
    // still be stopped and joined, because destroying a joinable std::thread ends the program.
    std::string failure;
    for (int r = 1; r <= rounds && failure.empty(); ++r) {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        // A thread that has released its QE may not be asleep again yet. The round starts only
        // when all n are idle, or an awake thread could take a QE without any wake.
        while (idle() != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (idle() != n) {
            failure = "round " + std::to_string(r) + ": the threads did not go back to sleep";
            break;
        }
        // The QEs of the last round can be used again, as each was taken before released reached
        // its total.
        for (int i = 0; i < n; ++i) PrEQEnqueue(&o.q, p.At(static_cast<size_t>(i), 1));
        std::unique_lock<std::mutex> lock(m);
        // Twice the holders' own limit, so that a holder that times out has reported itself as
        // late before this wait gives up.
        if (!cv.wait_for(lock, 2 * kDeadline, [&] { return released == r * n; }))
            failure = "round " + std::to_string(r) + ": the QEs were not all taken";
        else if (late)
            failure = "round " + std::to_string(r) + ": a QE waited while a thread slept";
    }
    StopDequeuers(&o.q, ctx.data(), threads);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(o.q.mainList->count, 0);
    EXPECT_EQ(o.q.idle, 0);
}

TEST(PrEQ, BackToBackEnqueuesWakeTwoSleepers) { ExpectEverySleeperWoken(2, 20); }
TEST(PrEQ, BackToBackEnqueuesWakeFourSleepers) { ExpectEverySleeperWoken(4, 20); }

TEST(ExeQ, RandomAgainstModel) {
    // A fixed seed, so that a failing step comes back on the next run.
    std::mt19937 rng(16);
    for (int levels = 1; levels <= 5; ++levels) {
        ListOwner l(levels);
        Pool p(40);
        // One queue per level, with the next QE to come out at the front.
        std::vector<std::deque<QElement*>> model(static_cast<size_t>(levels));
        // A QE has a single next link and can be listed only once, so the operations below consult
        // this before they enqueue, remove or exchange. A step whose condition fails changes
        // nothing.
        std::vector<bool> queued(p.qe.size(), false);
        // The same clamp as the enqueue: on a three-level list, priorities 2 to 5 all become level
        // 2.
        auto modelLevel = [&](QElement* q) {
            int pr = q->dataSpace->effectivePriority;
            return pr > levels - 1 ? levels - 1 : pr;
        };
        auto modelCount = [&] {
            size_t n = 0;
            for (auto& d : model) n += d.size();
            return static_cast<int32_t>(n);
        };
        for (int step = 0; step < 20000; ++step) {
            size_t i = rng() % p.qe.size();
            int op = static_cast<int>(rng() % 4);
            if (op == 0 && !queued[i]) {
                QElement* q = p.At(i, static_cast<int>(rng() % 6));
                ExeQEnqueue(l.list, q);
                model[static_cast<size_t>(modelLevel(q))].push_back(q);
                queued[i] = true;
            } else if (op == 1) {
                QElement* want = nullptr;
                // From the top level down, stopping at the first level that has a QE.
                for (int lv = levels - 1; lv >= 0 && !want; --lv)
                    if (!model[static_cast<size_t>(lv)].empty()) {
                        want = model[static_cast<size_t>(lv)].front();
                        model[static_cast<size_t>(lv)].pop_front();
                    }
                QElement* got = ExeQDequeue(l.list);
                ASSERT_EQ(got, want);
                if (got) queued[static_cast<size_t>(got - p.qe.data())] = false;
            } else if (op == 2 && queued[i]) {
                // The level can be worked out afresh because a queued QE keeps its data space: At
                // is called only for QEs that are not queued.
                auto& d = model[static_cast<size_t>(modelLevel(&p.qe[i]))];
                d.erase(std::find(d.begin(), d.end(), &p.qe[i]));
                ASSERT_EQ(ExeQRemove(l.list, &p.qe[i]), 1);
                queued[i] = false;
            } else if (op == 3 && !queued[i]) {
                QElement* running = p.At(i, static_cast<int>(rng() % 6));
                // Limited to levels and not to levels - 1. On a three-level list, priority 4 gives
                // 3, the search from level 2 finds nothing to visit, and the running QE stays.
                // Priority 2 gives 2 and can yield to level 2.
                int lv = std::min<int>(running->dataSpace->effectivePriority, levels);
                QElement* want = nullptr;
                for (int k = levels - 1; k >= lv && !want; --k)
                    if (!model[static_cast<size_t>(k)].empty()) {
                        want = model[static_cast<size_t>(k)].front();
                        model[static_cast<size_t>(k)].pop_front();
                    }
                QElement* got = ExeQExchange(l.list, running);
                ASSERT_EQ(got, want);
                if (got) {
                    // A QE was handed out, so lv was at most levels - 1 and is a valid index here.
                    // The running QE goes to the back of its own level.
                    model[static_cast<size_t>(lv)].push_back(running);
                    queued[i] = true;
                    queued[static_cast<size_t>(got - p.qe.data())] = false;
                }
            }
            ASSERT_EQ(l.list->count, modelCount());
        }
    }
}

TEST(ExeQ, FatalChecks) {
    ReportRecorder rec;
    // Not null on purpose, so that the null checked after a refused call must have been written by
    // NewExeQ.
    ExeQ* list = reinterpret_cast<ExeQ*>(8);
    // The nearest values outside the allowed 1 to 5.
    for (int levels : {0, 6}) {
        rec.Clear();
        EXPECT_EQ(NewExeQ(&list, levels), mgArgErr);
        EXPECT_EQ(list, nullptr);
        // The report's line number is part of the expected text, so it has to be changed here when
        // the reported number changes.
        EXPECT_TRUE(rec.Saw("\"exequeue\" line 133")) << levels;
    }

    // A wrong tag.
    ListOwner l(5);
    Pool p(2);
    QElement* qe = p.At(0, 1);
    ExeQEnqueue(l.list, qe);
    l.list->tag = MemTag("XXXX");
    rec.Clear();
    EXPECT_EQ(ExeQRemove(l.list, qe), 0);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("exequeue"));
    // Put back before the list is used again. The removal at the end of the test then succeeds,
    // which shows that the refused calls left the QE in the list.
    l.list->tag = kExeQTag;

    // A QE whose index disagrees with where its data space keeps it.
    VIDataSpace ds = {};
    ds.tag = kDataSpaceTag;
    ds.topQE.index = kTopLevelQEIndex;
    ds.topQE.dataSpace = &ds;
    // Claims the top-level index of ds but is not the QE stored there, so the lookup by index
    // leads to another address.
    QElement stray = {};
    stray.dataSpace = &ds;
    stray.index = kTopLevelQEIndex;
    // Switches on the check that compares a QE with its place in the data space. It is global,
    // hence the switch back before the test ends.
    ExecSetCheckQElements(1);
    rec.Clear();
    EXPECT_EQ(ExeQRemove(l.list, &stray), 0);
    EXPECT_TRUE(rec.Saw("exequeue"));
    rec.Clear();
    EXPECT_EQ(ExeQRemove(l.list, nullptr), 0);
    EXPECT_EQ(rec.Reports(), 1);
    ExecSetCheckQElements(0);
    EXPECT_EQ(ExeQRemove(l.list, qe), 1);
}

TEST(QEValid, FindsEachQEWhereItsDataSpaceKeepsIt) {
    VIDataSpace ds = {};
    QElement clumps[2] = {};
    ds.tag = kDataSpaceTag;
    ds.clumpCount = 2;
    ds.clumps = clumps;
    // In order of QE number: top level 1, callee 2, clumps 3 and 4, so position i has to carry the
    // index i + 1.
    QElement* all[] = {&ds.topQE, &ds.rights.calleeQE, &clumps[0], &clumps[1]};
    for (uint32_t i = 0; i < 4; ++i) {
        all[i]->dataSpace = &ds;
        all[i]->index = i + 1;
        EXPECT_TRUE(QEValid(all[i])) << i;
    }
    // All fields equal those of clump QE 4, yet the copy lies elsewhere. Validity depends on the
    // address and not just on the contents.
    QElement copy = clumps[1];
    EXPECT_FALSE(QEValid(&copy));
    copy.index = 5;  // past the clumps
    EXPECT_FALSE(QEValid(&copy));
    EXPECT_FALSE(QEValid(nullptr));
    // Done last, because it spoils the data space for all of its QEs; this same top QE passed in
    // the loop above.
    ds.tag = 0;
    EXPECT_FALSE(QEValid(&ds.topQE));
}

TEST(PrEQ, MergeAllDeferredWalksTheStandardQueues) {
    QueueOwner a(1), b(1), foreign(1);
    Pool p(3);
    ExecContext ca = {}, cb = {}, cf = {};
    ca.runQueue = &a.q;
    cb.runQueue = &b.q;
    cf.runQueue = &foreign.q;
    ExecContext* owners[] = {&ca, &cb, &cf};
    for (int i = 0; i < 3; ++i) {
        p.At(static_cast<size_t>(i), 1)->boundContext = owners[i];
        PrEQDefer(&p.qe[static_cast<size_t>(i)]);
    }
    PrEQ* queues[] = {&a.q, &b.q, &foreign.q};
    // Only the first two are registered. The third has a deferred QE as well, so that it shows the
    // merge following the registered queues and not each context with work.
    ExecSetRunQueues(queues, 2);
    PrEQMergeAllDeferred();
    // The registered array and queues are locals of this test, so the registration must not
    // outlive it.
    ExecSetRunQueues(nullptr, 0);
    EXPECT_EQ(a.q.mainList->count, 1);
    EXPECT_EQ(b.q.mainList->count, 1);
    EXPECT_EQ(a.q.deferredPending, 0);
    EXPECT_EQ(foreign.q.deferredPending, 1);
    EXPECT_EQ(foreign.q.mainList->count, 0);
}

TEST(DSRights, MakesAWaitersListOrABusyWord) {
    for (Bool32 mt : {0, 1}) {
        ExecSetMultithreaded(mt);
        DSRights r = {};
        // A stale owner, to show that the set-up clears the field.
        r.owner = reinterpret_cast<QElement*>(4);
        // The last argument decides the form: 0 makes the list of waiters, 1 in the second half
        // makes the busy word.
        ASSERT_EQ(DSRightsInit(&r, 1, 0), noErr);
        EXPECT_EQ(r.tag, kDSRightsTag);
        EXPECT_EQ(r.owner, nullptr);
        EXPECT_EQ(r.secondLock, nullptr);
        ASSERT_NE(r.waiters, nullptr);
        EXPECT_EQ(r.waiters->tag, kExeQTag);
        EXPECT_EQ(r.waiters->levels, 5u);
        EXPECT_EQ(r.rights != nullptr, mt != 0);
        if (mt) {
            EXPECT_STREQ(r.rights->name, "dsRights");
        }
        DSRightsDispose(&r);
        EXPECT_EQ(r.waiters, nullptr);
        EXPECT_EQ(r.rights, nullptr);

        // The same record is set up again without being zeroed in between, which relies on the
        // dispose above having cleared its pointers.
        ASSERT_EQ(DSRightsInit(&r, 0, 1), noErr);
        ASSERT_NE(r.busyWord, nullptr);
        EXPECT_EQ(*r.busyWord, 0);
        DSRightsDispose(&r);
        EXPECT_EQ(r.busyWord, nullptr);
    }
    ExecSetMultithreaded(0);
}

// Each allocation of the set-ups in turn fails: the error comes back and no
// block is left behind.
TEST(ExeQueue, FailedSetUpsLeaveNothing) {
    // In multithreaded mode the set-ups also make their locks, so those allocations get their turn
    // to fail too.
    ExecSetMultithreaded(1);
    struct SetUp {
        const char* name;
        std::function<MgErr()> make;
        std::function<void()> undo;
    };
    DSRights r = {};
    PrEQ q = {};
    const SetUp setups[] = {
        {"DSRightsInit", [&] { return DSRightsInit(&r, 0, 0); }, [&] { DSRightsDispose(&r); }},
        {"DSRightsInit, subroutine", [&] { return DSRightsInit(&r, 0, 1); }, [&] { DSRightsDispose(&r); }},
        {"PrEQInit",
         [&] {
             // PrEQInit would keep an event left in the record, so each try starts from an empty
             // one.
             q = PrEQ{};
             return PrEQInit(&q, "q", 1, 1);
         },
         [&] { PrEQDispose(&q); }},
    };
    for (const SetUp& s : setups) {
        SCOPED_TRACE(s.name);
        int n = 0;
        // n moves the failure one allocation further on each try. For a set-up with three
        // allocations, 0, 1 and 2 fail and 3 succeeds, which ends the loop.
        for (;; ++n) {
            CountedMemory mem(n);
            MgErr err = s.make();
            if (err == noErr) {
                EXPECT_GT(mem.Live(), 0);
                s.undo();
                EXPECT_EQ(mem.Live(), 0);
                break;
            }
            EXPECT_EQ(err, mFullErr) << n;
            // The undo step runs only after a success, so a failed set-up has to free what it had
            // already taken by itself.
            EXPECT_EQ(mem.Live(), 0) << n;
        }
        // Guards the test itself: a set-up that succeeded sooner would mean that hardly any
        // failure path had been tried.
        EXPECT_GE(n, 2);
    }
    ExecSetMultithreaded(0);
}

}  // namespace
