// Exclusive-access objects used by QEs that exec threads run, in a binary
// of their own (the threads serve the rows' queues from the first test
// on): a second QE waits while the first holds the object and takes it
// when it is given back; an owner moves to the object's execution system
// and goes home when it gives the object back.
#include "qvsource/exec/unitacc.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exectick.h"
#include "tests/kernelfixture.h"

namespace {

using kfix::TestDS;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

class UnitAccTest : public ::testing::Test {
  protected:
    void SetUp() override {
        row1 = GetQueueRow(1, 1);
        c1 = kfix::ContextOfRow(row1);
        ASSERT_NE(c1, nullptr);
    }
    int32_t row1 = 0;
    ExecContext* c1 = nullptr;
};

// ---- on exec threads ----
// A chunk that takes the object, lets the others run, gives it back and
// ends, noting each step and the row it ran on. As compiled code does, it
// touches nothing after an answer that queued it (1 from the acquire, 2
// from the release): it may already run on another thread. Its state is
// its data space's user word 0, the count of notes word 7, done word 8,
// the notes (what, row) from word 16.
UnitAcc* gShared = nullptr;
// The first QE gives the object back only once this data space's QE has
// asked for it (null: at once).
VIDataSpace* gAsker = nullptr;
enum : int32_t { kTry = 10, kGive = 20, kDone = 30 };

extern "C" uint32_t TurnChunk(QElement* qe, int32_t, int32_t, VIDataSpace* d) {
    auto* w = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(d) + 0x200);
    ExecContext* c = GetCurrentEC();
    auto note = [&](int32_t what) {
        uint32_t n = w[7];
        if (n >= 8) return;
        w[16 + 2 * n] = static_cast<uint32_t>(what);
        w[17 + 2 * n] = c ? c->row : 0xFFFF;
        __atomic_store_n(&w[7], n + 1, __ATOMIC_RELEASE);
    };
    for (;;) {
        switch (w[0]) {
            case 0: {  // take it; a wait or a move comes back here
                if (!qe->homeContext) qe->homeContext = c;
                note(kTry);
                int32_t r = UnitAccRequest(gShared, qe, kUnitAccAcquire);
                if (r == kUnitAccQueued) return 0;
                note(r);
                w[0] = 1;
                if (!__atomic_load_n(&gAsker, __ATOMIC_ACQUIRE)) continue;
                PrEQDefer(qe);  // the other QE runs meanwhile
                return 0;
            }
            case 1: {
                VIDataSpace* asker = __atomic_load_n(&gAsker, __ATOMIC_ACQUIRE);
                if (asker && asker != d &&
                    !__atomic_load_n(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(asker) + 0x21C),
                                     __ATOMIC_ACQUIRE)) {
                    PrEQDefer(qe);
                    return 0;
                }
                note(kGive);
                w[0] = 2;
                int32_t r = UnitAccRequest(gShared, qe, kUnitAccRelease);
                if (r == kUnitAccSentHome) return 0;
                note(r);
                continue;
            }
            default:
                note(kDone);
                qe->resume = nullptr;
                __atomic_store_n(&w[8], 1, __ATOMIC_RELEASE);
                return 0;
        }
    }
}

std::vector<std::pair<int32_t, uint32_t>> Notes(TestDS& d) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (uint32_t i = 0; i < d.Word(0x200 + 28); ++i)
        out.emplace_back(static_cast<int32_t>(d.Word(0x240 + 8 * i)), d.Word(0x244 + 8 * i));
    return out;
}

bool RunUntilDone(std::initializer_list<TestDS*> all) {
    return kfix::WaitFor([&] {
        ExecTimeSliceTick();
        for (TestDS* d : all)
            if (!__atomic_load_n(&d->Word(0x220), __ATOMIC_ACQUIRE)) return false;
        return true;
    });
}

TEST_F(UnitAccTest, OnExecThreadsTheSecondWaitsForTheFirst) {
    ASSERT_EQ(StartRowThreads(row1), noErr);
    gShared = UnitAccNewForVI(kUnitAccAnySystem);
    TestDS a(0), b(0);
    for (TestDS* d : {&a, &b}) d->Top()->resume = kfix::ChunkAddr(TurnChunk);
    gAsker = b.D();
    ScheduleQE(a.Top());
    ASSERT_TRUE(kfix::WaitFor([&] { return a.Word(0x21C) == 2; }));  // A holds it
    ScheduleQE(b.Top());
    ASSERT_TRUE(RunUntilDone({&a, &b}));
    gAsker = nullptr;
    uint32_t r = static_cast<uint32_t>(row1);
    using Notes_ = std::vector<std::pair<int32_t, uint32_t>>;
    EXPECT_EQ(Notes(a), (Notes_{{kTry, r}, {0, r}, {kGive, r}, {3, r}, {kDone, r}}));
    // B waited (its first try answered 1), then took it when A gave it.
    EXPECT_EQ(Notes(b), (Notes_{{kTry, r}, {kTry, r}, {0, r}, {kGive, r}, {3, r}, {kDone, r}}));
    EXPECT_EQ(gShared->owner, nullptr);
    EXPECT_TRUE(kfix::WaitFor([&] { return __atomic_load_n(&c1->currentQE, __ATOMIC_ACQUIRE) == nullptr; }));
    UnitAccDispose(gShared);
}

TEST_F(UnitAccTest, OnExecThreadsTheOwnerRunsInTheObjectsSystem) {
    int32_t row2 = GetQueueRow(1, 2);
    ASSERT_EQ(StartRowThreads(row1), noErr);
    ASSERT_EQ(StartRowThreads(row2), noErr);
    gShared = UnitAccNewForVI(2);
    TestDS a(0);
    a.Top()->resume = kfix::ChunkAddr(TurnChunk);
    ScheduleQE(a.Top());
    ASSERT_TRUE(RunUntilDone({&a}));
    uint32_t r1 = static_cast<uint32_t>(row1), r2 = static_cast<uint32_t>(row2);
    // Moved to the system's row, held there, sent home (2), done at home.
    using Notes_ = std::vector<std::pair<int32_t, uint32_t>>;
    EXPECT_EQ(Notes(a), (Notes_{{kTry, r1}, {kTry, r2}, {0, r2}, {kGive, r2}, {kDone, r1}}));
    EXPECT_TRUE(kfix::WaitFor([&] { return __atomic_load_n(&c1->currentQE, __ATOMIC_ACQUIRE) == nullptr; }));
    UnitAccDispose(gShared);
}

}  // namespace
