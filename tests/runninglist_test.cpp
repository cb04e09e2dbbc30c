// The start of a data space's run and the running list: the abort of a
// data space that one caller owns while another waits (arming from index
// 2, the waiter sent home, an armed caller turned away, the marks cleared
// at release, the purge with its print and its flush of armed requests),
// and a random run of starts and removals against a plain model.
#include "qvsource/exec/runninglist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "mgsource/eventq.h"
#include "qvsource/exec/dsrights.h"
#include "qvsource/exec/kernelhooks_seam.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ContextOfRow;
using kfix::Drain;
using kfix::Node;
using kfix::TestDS;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

bool Has(const std::vector<QElement*>& v, const QElement* qe) { return std::find(v.begin(), v.end(), qe) != v.end(); }

struct Resumed {
    int calls = 0;
    VIHandle vi = nullptr;
    Bool32 held = 0;
    int probes = 0;
} gResumed;
void RecordResume(VIHandle vi, Bool32 held) {
    ++gResumed.calls;
    gResumed.vi = vi;
    gResumed.held = held;
}
void RecordProbe(VIDataSpace*) { ++gResumed.probes; }

class RunningList : public ::testing::Test {
  protected:
    void SetUp() override {
        gResumed = Resumed();
        KernelHooksSetResumePaused(RecordResume);
        KernelHooksSetProbeStart(RecordProbe);
        ASSERT_EQ(WEventQInit(1), noErr);
        c2 = ContextOfRow(2);
        c3 = ContextOfRow(3);
        ASSERT_TRUE(c2 && c3);
    }
    void TearDown() override {
        KernelHooksSetResumePaused(nullptr);
        KernelHooksSetProbeStart(nullptr);
        Drain(c2->runQueue);
        Drain(c3->runQueue);
        c2->currentQE = c3->currentQE = nullptr;
        WEventQInit(0);
    }
    // Empties the list while its data spaces still live.
    static void ClearList() {
        while (DSHandle h = RunningListAt(0)) ResetDSRemove(h);
    }
    ExecContext* c2 = nullptr;
    ExecContext* c3 = nullptr;
};

TEST_F(RunningList, AbortWithAnOwnerAndAWaiter) {
    ReportRecorder rec;
    TestDS d(2);
    TestDS ca(1), cb(1), cx(1), cw(1);
    Node na(ca.Top()), nb(cb.Top()), nx(cx.Top()), nw(cw.Top());
    QElement *a = ca.Top(), *b = cb.Top(), *x = cx.Top(), *w = cw.Top();
    a->boundContext = b->boundContext = x->boundContext = w->boundContext = c2;
    ASSERT_EQ(WaitForDSRights(a, d.R()), 1);
    ASSERT_EQ(WaitForDSRights(b, d.R()), 0);

    // A's abort starts the run: D's QEs from index 2 armed, D listed first.
    uint32_t runs = d->runCounter;
    EXPECT_EQ(DSStartRun(a, d.R()), 1);
    EXPECT_EQ(d->running, 1);
    EXPECT_EQ(d->startedWithoutQE, 0);
    EXPECT_EQ(d->runCounter, runs + 1);
    EXPECT_EQ(d.Top()->armed, 0);
    EXPECT_EQ(d.Callee()->armed, 1);
    EXPECT_EQ(d.Clump(0)->armed, 1);
    EXPECT_EQ(d.Clump(1)->armed, 1);
    EXPECT_EQ(RunningListAt(0), d.H());
    EXPECT_EQ(gResumed.calls, 1);
    EXPECT_EQ(gResumed.vi, d.VI());
    EXPECT_EQ(gResumed.held, 1);  // D is its VI's first data space
    EXPECT_EQ(gResumed.probes, 1);
    // Again: already running, nothing changes.
    EXPECT_EQ(DSStartRun(a, d.R()), 0);
    EXPECT_EQ(d->runCounter, runs + 1);
    EXPECT_EQ(RunningListCount(), 1);
    EXPECT_EQ(gResumed.calls, 1);

    // B's: out of the waiters, state and parked bit cleared, sent home.
    b->state = 4;
    EXPECT_EQ(DSStartRun(b, d.R()), 0);
    EXPECT_EQ(d.R()->waiters->count, 0);
    EXPECT_EQ(b->state, 0);
    EXPECT_EQ(nb.rec.flags & kNodeWaitsForRights, 0u);
    EXPECT_EQ(Drain(c2->runQueue), std::vector<QElement*>{b});

    // An armed caller is turned away without the rights, requeued.
    x->armed = 1;
    EXPECT_EQ(WaitForDSRights(x, d.R()), 0);
    EXPECT_EQ(d.R()->owner, a);
    EXPECT_EQ(d.R()->waiters->count, 0);
    EXPECT_EQ(Drain(c2->runQueue), std::vector<QElement*>{x});

    // A waiter armed meanwhile is only requeued at release; the release
    // clears D's marks.
    ASSERT_EQ(WaitForDSRights(w, d.R()), 0);
    w->armed = 1;
    c2->currentQE = d.Callee();
    EXPECT_EQ(ReleaseDSRights(d.R()), a);
    EXPECT_EQ(d.R()->owner, nullptr);
    EXPECT_EQ(d->busy, 0);
    EXPECT_EQ(nw.rec.flags & kNodeWaitsForRights, 0u);
    EXPECT_EQ(Drain(c2->runQueue), std::vector<QElement*>{w});
    EXPECT_EQ(d.Callee()->armed, 0);
    EXPECT_EQ(d.Clump(0)->armed, 0);
    EXPECT_EQ(d.Clump(1)->armed, 0);
    // The aborted callee run is over: D's next start begins afresh.
    EXPECT_EQ(d->running, 0);

    // The purge: an armed QE's panel request goes to the scheduler, a
    // stopped QE is requeued, D leaves the list with its print.
    TestDS e(1);
    QElement* armedReq = e.Clump(0);
    armedReq->armed = 1;
    armedReq->boundContext = c3;
    WEventRec ev = {};
    ev.code = kEvDeferredRequest;
    ev.window = kWDefaultWindow;
    ev.data[0] = 1;
    ev.data[2] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(armedReq));
    ASSERT_EQ(WPostEvent(&ev, 0, kWPostAnyDepth), noErr);
    WEventRec other = ev;  // the same request for a QE not armed stays
    other.data[2] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.Top()));
    ASSERT_EQ(WPostEvent(&other, 0, kWPostAnyDepth), noErr);
    d.Clump(1)->state = 3;
    d.Clump(1)->boundContext = c3;
    d.Top()->state = 2;  // unbound: scheduled by its data space's row (c2's)
    rec.Clear();
    EXPECT_EQ(PurgeRunningList(), 1);
    EXPECT_TRUE(rec.Saw("ResetDSRemove: removing dsh 0x"));
    EXPECT_EQ(RunningListCount(), 0);
    EXPECT_EQ(armedReq->state, 1);
    EXPECT_EQ(d.Clump(1)->state, 0);
    EXPECT_EQ(d.Top()->state, 0);
    std::vector<QElement*> on3 = Drain(c3->runQueue);
    EXPECT_TRUE(Has(on3, armedReq));
    EXPECT_TRUE(Has(on3, d.Clump(1)));
    EXPECT_TRUE(Has(Drain(ExecServingQueue(static_cast<uint32_t>(d->runQueueRow))), d.Top()));
    // The request of the QE not armed is still queued, the other is gone.
    auto forQE = [](WEventRec* e, uint32_t key) -> Bool32 { return e->code == kEvDeferredRequest && e->data[2] == key; };
    EXPECT_EQ(WEventQFlush(forQE, ev.data[2]), 0);
    EXPECT_EQ(WEventQFlush(forQE, other.data[2]), 1);
}

TEST_F(RunningList, ArmedDataSpacesStayListed) {
    ReportRecorder rec;
    TestDS d(1), first(1);
    // A clone: its VI's first data space is another one.
    (*d.VI())->dataSpace = first.H();
    EXPECT_EQ(DSStartRun(nullptr, d.R()), 1);
    EXPECT_EQ(d->startedWithoutQE, 1);
    EXPECT_EQ(gResumed.held, 0);
    EXPECT_EQ(PurgeRunningList(), 0);  // its QEs are armed
    EXPECT_TRUE(RunningListContains(d.H()));
    // Finished but still listed: a new start prints the double insert.
    d->running = 0;
    EXPECT_EQ(DSStartRun(nullptr, d.R()), 1);
    EXPECT_TRUE(rec.Saw("Insert of existing dsh"));
    EXPECT_EQ(RunningListCount(), 1);
    // Running but missing from the list: the non-fatal check.
    ResetDSRemove(d.H());
    EXPECT_EQ(DSStartRun(nullptr, d.R()), 0);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 1075"));
    EXPECT_EQ(rec.Reports(), 0);
    // A top-level QE of a data space another QE owns is armed and listed.
    TestDS owner(1);
    owner.Top()->boundContext = c2;
    ASSERT_EQ(WaitForDSRights(owner.Top(), d.R()), 1);
    d.Top()->state = 8;
    EXPECT_EQ(DSStartRun(d.Top(), d.R()), 0);
    EXPECT_EQ(d.Top()->armed, 1);
    EXPECT_TRUE(RunningListContains(d.H()));
    c2->currentQE = d.Callee();
    EXPECT_EQ(ReleaseDSRights(d.R()), owner.Top());
    ClearList();
}

TEST_F(RunningList, RandomAgainstAModel) {
    ReportRecorder rec;
    constexpr int kSpaces = 6;
    std::vector<std::unique_ptr<TestDS>> ds;
    for (int i = 0; i < kSpaces; ++i) ds.push_back(std::make_unique<TestDS>(i % 3));
    std::deque<DSHandle> model;
    std::mt19937 rng(512);
    auto listed = [&](DSHandle h) { return std::find(model.begin(), model.end(), h) != model.end(); };
    for (int step = 0; step < 3000; ++step) {
        TestDS& d = *ds[rng() % kSpaces];
        switch (rng() % 3) {
            case 0: {
                bool fresh = !d->running;
                EXPECT_EQ(DSStartRun(nullptr, d.R()), fresh ? 1 : 0);
                if (fresh && !listed(d.H())) model.push_front(d.H());
                break;
            }
            case 1:
                d->running = 0;  // the run finished
                break;
            default:
                ResetDSRemove(d.H());
                model.erase(std::remove(model.begin(), model.end(), d.H()), model.end());
        }
        ASSERT_EQ(RunningListCount(), static_cast<int32_t>(model.size())) << step;
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(RunningListAt(static_cast<int32_t>(i)), model[i]);
    }
    EXPECT_EQ(rec.Reports(), 0);
    ClearList();
}

}  // namespace
