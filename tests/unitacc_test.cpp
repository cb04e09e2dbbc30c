// Exclusive-access objects on the engine's run queues and contexts: two
// QEs in turn, the moves to and from the object's execution system, the
// other branches in one table, a random run against a model of owner and
// waiters, eight threads guarding a plain counter, and allocation failures.
#include "qvsource/exec/unitacc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "mgsource/threads.h"
#include "qvsource/exec/exequeue.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ContextOfRow;
using kfix::Drain;
using kfix::TestDS;

// gtest takes ownership of the environment and runs its SetUp before the first test. The variable
// is there so that the registration happens during static initialisation.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// One QE to make requests with. Bound and home context start out the same, so a release finds it
// at home already; a test that wants it elsewhere changes boundContext alone.
struct User {
    TestDS ds;
    User(ExecContext* c, uint8_t priority = 1) : ds(1, false, priority) {
        Q()->boundContext = c;
        Q()->homeContext = c;
    }
    QElement* Q() { return ds.Top(); }
};

class UnitAccTest : public ::testing::Test {
  protected:
    void SetUp() override {
        row1 = GetQueueRow(1, 1);
        c1 = ContextOfRow(row1);
        ASSERT_NE(c1, nullptr);
    }
    // Empties the rows the tests schedule on, so that a QE left behind by a failed check does not
    // turn up in the next test's Drain. A row may have no serving queue, hence the null check.
    void TearDown() override {
        Drain(c1->runQueue);
        for (int32_t r : {GetQueueRow(1, 2), GetQueueRow(4, 1)})
            if (PrEQ* q = ExecServingQueue(static_cast<uint32_t>(r))) Drain(q);
    }
    int32_t row1 = 0;
    ExecContext* c1 = nullptr;
};

// A waiter told kUnitAccQueued has to stop. The owner's release makes it owner before scheduling
// it, and when it runs it asks again and, owning the object already, gets kUnitAccGoOn. Drain
// removes what it returns, so each check sees only what was queued since the last.
TEST_F(UnitAccTest, TwoQEsInTurn) {
    UnitAcc* u = UnitAccNewForVI(kUnitAccAnySystem);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->tag, 0x43434155u);
    EXPECT_STREQ(u->mutex->name, "UnitRights");
    EXPECT_EQ(u->waiters->levels, 5u);
    User a(c1), b(c1);
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccAcquire), kUnitAccQueued);
    EXPECT_EQ(u->owner, a.Q());
    EXPECT_EQ(u->waiters->count, 1);
    EXPECT_TRUE(Drain(c1->runQueue).empty());
    // A's release hands the object to B and reschedules B where it ran.
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccRelease), kUnitAccNothing);
    EXPECT_EQ(u->owner, b.Q());
    EXPECT_EQ(u->waiters->count, 0);
    EXPECT_EQ(Drain(c1->runQueue), std::vector<QElement*>{b.Q()});
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccRelease), kUnitAccNothing);
    EXPECT_EQ(u->owner, nullptr);
    UnitAccDispose(u);
}

// kUnitAccQueued does not mean that the object was refused: here A owns it at once and is only
// moved to the row of system 2. Asking again from that row gives kUnitAccGoOn.
TEST_F(UnitAccTest, OwnerMovesToTheObjectsSystemAndGoesHomeAtRelease) {
    UnitAcc* u = UnitAccNewForVI(2);
    ASSERT_NE(u, nullptr);
    int32_t row2 = GetQueueRow(1, 2);
    ASSERT_NE(row2, row1);
    PrEQ* q2 = ExecServingQueue(static_cast<uint32_t>(row2));
    ASSERT_NE(q2, nullptr);
    User a(c1);
    // Taken, but on the wrong row: queued on the system's row.
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccAcquire), kUnitAccQueued);
    EXPECT_EQ(u->owner, a.Q());
    EXPECT_EQ(Drain(q2), std::vector<QElement*>{a.Q()});
    // Running there it goes on; its release sends it home.
    ExecContext there;
    InitExecContext(&there, q2, static_cast<uint32_t>(row2), 1);
    // Plays the part of a context on row 2 picking the QE up; only now does the QE run on the
    // object's system.
    a.Q()->boundContext = &there;
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccRelease), kUnitAccSentHome);
    EXPECT_EQ(Drain(c1->runQueue), std::vector<QElement*>{a.Q()});
    EXPECT_TRUE(Drain(q2).empty());
    // A waiter handed the object is scheduled on the system's row.
    User b(c1), c(c1);
    a.Q()->boundContext = &there;
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccAcquire), kUnitAccQueued);
    // One release schedules two QEs: A goes back to its home queue, and B, the new owner, goes to
    // the queue of the object's system and not to its own home.
    EXPECT_EQ(UnitAccRequest(u, a.Q(), kUnitAccRelease), kUnitAccSentHome);
    EXPECT_EQ(u->owner, b.Q());
    EXPECT_EQ(Drain(q2), std::vector<QElement*>{b.Q()});
    EXPECT_EQ(Drain(c1->runQueue), std::vector<QElement*>{a.Q()});
    // A release on the home row itself stays (3).
    b.Q()->boundContext = c1;
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccRelease), kUnitAccNothing);
    EXPECT_TRUE(Drain(c1->runQueue).empty());
    (void)c;
    UnitAccDispose(u);
}

TEST_F(UnitAccTest, OtherBranches) {
    // In the steps, operation 0 is cancel, 1 acquire and 2 release; result 0 is go on, 1 queued
    // and 3 nothing. The second {0, 1, 0} of the first case thus shows an owner acquiring again
    // without waiting for itself.
    struct Case {
        const char* name;
        // Steps on QEs 0..2 of priorities 0, 0, 4: {qe, operation, result}.
        std::vector<std::array<int32_t, 3>> steps;
        int32_t owner;        // -1 none
        int32_t waiting;
        const char* printed;  // a line that must appear, or null for none
        std::vector<int32_t> scheduled;
    };
    const Case cases[] = {
        {"owner again", {{0, 1, 0}, {0, 1, 0}}, 0, 0, nullptr, {}},
        {"non-owner release", {{0, 1, 0}, {1, 2, 3}}, 0, 0, "releasing unit access it does not have", {}},
        {"release without owner hands over",
         {{0, 1, 0}, {1, 1, 1}, {0, 2, 3}, {1, 2, 3}},  // 1 owns after 0's release; then 1 frees it
         -1, 0, nullptr, {1}},
        {"cancel a waiter", {{0, 1, 0}, {1, 1, 1}, {1, 0, 3}}, 0, 0, nullptr, {1}},
        {"cancel a QE that does not wait", {{0, 1, 0}, {1, 0, 3}, {0, 0, 3}}, 0, 0, nullptr, {}},
        {"unknown operation 3", {{0, 3, 3}}, -1, 0, "unknown operation", {}},
        {"unknown operation -1", {{0, -1, 3}}, -1, 0, "unknown operation", {}},
        {"the higher priority is served first", {{0, 1, 0}, {1, 1, 1}, {2, 1, 1}, {0, 2, 3}}, 2, 1, nullptr, {2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // With two levels, priority 4 waits at level 1 and priority 0 at level 0. In the last case
        // QE 1 queues before QE 2, yet the release picks QE 2 and leaves QE 1 as the one waiter.
        UnitAcc* u = UnitAccNew(24, 2, kUnitAccAnySystem, 1);
        ASSERT_NE(u, nullptr);
        User q0(c1, 0), q1(c1, 0), q2(c1, 4);
        QElement* qs[] = {q0.Q(), q1.Q(), q2.Q()};
        ReportRecorder rec;
        for (const auto& s : k.steps) EXPECT_EQ(UnitAccRequest(u, qs[s[0]], s[1]), s[2]) << s[0] << " op " << s[1];
        EXPECT_EQ(u->owner, k.owner < 0 ? nullptr : qs[k.owner]);
        EXPECT_EQ(u->waiters->count, k.waiting);
        if (k.printed)
            EXPECT_TRUE(rec.Saw(k.printed));
        else
            EXPECT_TRUE(rec.Lines().empty()) << rec.Lines()[0];
        std::vector<QElement*> want;
        for (int32_t i : k.scheduled) want.push_back(qs[i]);
        EXPECT_EQ(Drain(c1->runQueue), want);
        // Has to come after the drain that is compared, since it queues the remaining waiters;
        // with none left, UnitAccDispose has no waiter to report.
        UnitAccWakeAll(u);
        Drain(c1->runQueue);
        UnitAccDispose(u);
    }
}

// An armed QE neither takes the object nor waits: it goes on while A stays owner. Its release has
// nothing to give back and prints no line, where the same call from an unarmed non-owner prints
// one.
TEST_F(UnitAccTest, ArmedQEsPassAndReleaseSilently) {
    UnitAcc* u = UnitAccNewForVI(kUnitAccAnySystem);
    User a(c1), b(c1);
    ASSERT_EQ(UnitAccRequest(u, a.Q(), kUnitAccAcquire), kUnitAccGoOn);
    b.Q()->armed = 1;
    ReportRecorder rec;
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(u->owner, a.Q());
    EXPECT_EQ(u->waiters->count, 0);
    EXPECT_EQ(UnitAccRequest(u, b.Q(), kUnitAccRelease), kUnitAccNothing);
    EXPECT_EQ(u->owner, a.Q());
    EXPECT_TRUE(rec.Lines().empty());
    UnitAccDispose(u);
}

TEST_F(UnitAccTest, BadObjectsAreReportedAndChangeNothing) {
    User a(c1);
    ReportRecorder rec;
    EXPECT_EQ(UnitAccRequest(nullptr, a.Q(), kUnitAccAcquire), kUnitAccNothing);
    EXPECT_TRUE(rec.Saw("null object"));
    // This object lies on the stack and has a different tag. The calls below must stop at the tag,
    // because disposing of it would hand stack memory to the allocator.
    UnitAcc fake = {MemTag("UACD"), nullptr, -1, nullptr, nullptr};
    EXPECT_EQ(UnitAccRequest(&fake, a.Q(), kUnitAccAcquire), kUnitAccNothing);
    EXPECT_EQ(fake.owner, nullptr);
    EXPECT_TRUE(rec.Saw("not an exclusive-access object"));
    UnitAccWakeAll(&fake);
    UnitAccDispose(&fake);
    EXPECT_EQ(fake.tag, MemTag("UACD"));
    EXPECT_EQ(UnitAccNew(19, 5, -1, 1), nullptr);
    // Levels are kept within what a list can have; a wait at a priority
    // past them waits at the last.
    UnitAcc* one = UnitAccNew(20, 0, -1, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->waiters->levels, 1u);
    EXPECT_EQ(one->mutex, nullptr);
    User b(c1, 4);
    EXPECT_EQ(UnitAccRequest(one, a.Q(), kUnitAccAcquire), kUnitAccGoOn);
    EXPECT_EQ(UnitAccRequest(one, b.Q(), kUnitAccAcquire), kUnitAccQueued);
    EXPECT_EQ(b.Q()->level, 0);
    // Disposing with a waiter left queues it at home, reported.
    rec.Clear();
    UnitAccDispose(one);
    EXPECT_TRUE(rec.Saw("still wait"));
    EXPECT_EQ(Drain(c1->runQueue), std::vector<QElement*>{b.Q()});
}

// Acquire, release and cancel at random by 8 QEs against a model of owner
// and waiters (levels by priority, first in first out within one).
TEST_F(UnitAccTest, RandomRunMatchesTheModel) {
    UnitAcc* u = UnitAccNew(20, 3, kUnitAccAnySystem, 1);
    ASSERT_NE(u, nullptr);
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < 8; ++i) users.push_back(std::make_unique<User>(c1, static_cast<uint8_t>(i % 4)));
    int owner = -1;
    std::deque<int> levels[3];
    // Priorities run from 0 to 3 but the object has three levels, so QEs 2, 3, 6 and 7 share the
    // last one and are served in order of arrival.
    auto level = [](int i) { return std::min(i % 4, 2); };
    // Looks from the highest level down and takes the oldest entry there; -1 says that nobody
    // waits.
    auto takeFirst = [&]() {
        for (int lv = 2; lv >= 0; --lv)
            if (!levels[lv].empty()) {
                int w = levels[lv].front();
                levels[lv].pop_front();
                return w;
            }
        return -1;
    };
    auto waits = [&](int i) {
        auto& l = levels[level(i)];
        return std::find(l.begin(), l.end(), i) != l.end();
    };
    std::mt19937 rng(44);
    ReportRecorder rec;
    for (int round = 0; round < 5000; ++round) {
        int i = static_cast<int>(rng() % 8);
        int op = static_cast<int>(rng() % 3);
        if (waits(i) && op != kUnitAccCancel) continue;  // a waiting QE runs no code
        int want = kUnitAccNothing;
        int scheduled = -1;
        if (op == kUnitAccAcquire) {
            if (owner < 0 || owner == i) {
                owner = i;
                want = kUnitAccGoOn;
            } else {
                levels[level(i)].push_back(i);
                want = kUnitAccQueued;
            }
        } else if (op == kUnitAccRelease) {
            // The QE taken becomes owner and is also the one scheduled; -1 leaves the object free
            // and schedules nothing. A release by another QE while the object is owned changes
            // nothing.
            if (owner == i || owner < 0) scheduled = owner = takeFirst();
        } else if (waits(i)) {
            auto& l = levels[level(i)];
            l.erase(std::find(l.begin(), l.end(), i));
            scheduled = i;
        }
        ASSERT_EQ(UnitAccRequest(u, users[i]->Q(), op), want) << "round " << round;
        ASSERT_EQ(u->owner, owner < 0 ? nullptr : users[owner]->Q()) << "round " << round;
        std::vector<QElement*> want2;
        if (scheduled >= 0) want2.push_back(users[scheduled]->Q());
        ASSERT_EQ(Drain(c1->runQueue), want2) << "round " << round;
    }
    UnitAccWakeAll(u);
    Drain(c1->runQueue);
    UnitAccDispose(u);
}

// Eight threads, each a QE on a context of its own, take turns on a plain
// counter: a thread told to wait sleeps until the release queues its QE.
TEST_F(UnitAccTest, EightThreadsKeepACounterExact) {
    constexpr int kThreads = 8, kRounds = 10000;
    UnitAcc* u = UnitAccNewForVI(kUnitAccAnySystem);
    ASSERT_NE(u, nullptr);
    struct Worker {
        PrEQ queue = {};
        ExecContext context = {};
        std::unique_ptr<User> user;
    };
    // Sized once and not grown afterwards: each context points at its Worker's queue and each User
    // at its context, so the elements must not move.
    std::vector<Worker> w(kThreads);
    for (auto& x : w) {
        ASSERT_EQ(PrEQInit(&x.queue, "unitacc", 1, 0), noErr);
        InitExecContext(&x.context, &x.queue, static_cast<uint32_t>(row1), 1);
        x.user = std::make_unique<User>(&x.context);
    }
    // Neither atomic nor locked: ownership of the object alone orders the increments, and a lost
    // update leaves the sum below 80000.
    long counter = 0;
    std::atomic<int> badResumes{0};
    std::vector<std::thread> threads;
    for (auto& x : w)
        threads.emplace_back([&, px = &x] {
            QElement* q = px->user->Q();
            for (int r = 0; r < kRounds; ++r) {
                // A queued thread polls its own queue, where the previous owner's release puts its
                // QE. Ownership has passed to it by then, so any answer but kUnitAccGoOn to the
                // second request counts as a bad resume.
                if (UnitAccRequest(u, q, kUnitAccAcquire) == kUnitAccQueued) {
                    QElement* back;
                    while (!(back = PrEQDequeue(&px->queue, 0, nullptr))) std::this_thread::yield();
                    if (back != q || UnitAccRequest(u, q, kUnitAccAcquire) != kUnitAccGoOn) ++badResumes;
                }
                ++counter;
                UnitAccRequest(u, q, kUnitAccRelease);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(badResumes.load(), 0);
    EXPECT_EQ(u->owner, nullptr);
    UnitAccDispose(u);
    for (auto& x : w) PrEQDispose(&x.queue);
}

TEST_F(UnitAccTest, FailedAllocationsLeaveNothing) {
    for (int n = 0; n < 4; ++n) {
        // Lets n allocations succeed and fails the next. Whichever one fails, those made before it
        // have to be freed again; a success is accepted only from n = 3 on, as an object with a
        // mutex is expected to take at least three.
        CountedMemory mem(n);
        UnitAcc* u = UnitAccNew(20, 5, -1, 1);
        if (!u) {
            EXPECT_EQ(mem.Live(), 0) << n;
            continue;
        }
        UnitAccDispose(u);
        EXPECT_EQ(mem.Live(), 0);
        EXPECT_GE(n, 3);
    }
}

}  // namespace
