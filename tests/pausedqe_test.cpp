// The paused-QE list of a data space against a plain model (a list of QE
// indices, most recent first), its non-fatal check for a QE pushed twice,
// and a table it cannot allocate.
#include "qvsource/exec/pausedqe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::TestDS;

// Each round builds a fresh data space with 0 to 5 clumps and makes 400 random calls, comparing
// the whole chain with the model after each one. The seed is fixed, so a failing step number can
// be reached again.
TEST(PausedQE, RandomAgainstAList) {
    ReportRecorder rec;
    std::mt19937 rng(1772);
    for (int round = 0; round < 20; ++round) {
        const int32_t clumps = static_cast<int32_t>(rng() % 6);
        TestDS d(clumps);
        std::vector<QElement*> qes;
        // The modulo in the step loop needs at least one QE here, even in a round with zero
        // clumps.
        d.ForEachQE([&](QElement* qe) { qes.push_back(qe); });
        std::list<uint32_t> model;
        EXPECT_EQ(DSNoQEPaused(d.D()), 1);
        for (int step = 0; step < 400; ++step) {
            QElement* qe = qes[rng() % qes.size()];
            // Taken before the switch, because the cases change the model.
            bool listed = std::find(model.begin(), model.end(), qe->index) != model.end();
            switch (rng() % 4) {
                case 0: {
                    size_t before = rec.Lines().size();
                    uint32_t* entry = PushPausedQE(d.D(), qe);
                    ASSERT_EQ(entry, GetQEPauseRec(qe));
                    // The node word belongs to the caller. A value derived from the index, such as
                    // 30 for QE 3, lets the remove case prove that the list code left it alone.
                    entry[kPauseNode] = qe->index * 10;
                    EXPECT_EQ(rec.Lines().size() > before, listed);
                    // A repeated push leaves the model as it is, so the QE must keep its old place
                    // and not move to the front.
                    if (!listed) model.push_front(qe->index);
                    break;
                }
                case 1: {
                    uint32_t got = PopPausedQE(d.D());
                    // Index 0 means an empty list, so it can never name a listed QE.
                    uint32_t want = model.empty() ? 0 : model.front();
                    if (!model.empty()) model.pop_front();
                    EXPECT_EQ(got, want);
                    break;
                }
                case 2: {
                    uint32_t* entry = RemovePausedQE(d.D(), qe);
                    EXPECT_EQ(entry != nullptr, listed);
                    if (entry) {
                        EXPECT_EQ(entry[kPauseNode], qe->index * 10);  // the caller's words stay
                        model.remove(qe->index);
                    }
                    break;
                }
                default:
                    EXPECT_EQ(DSNoQEPaused(d.D()), model.empty() ? 1 : 0);
            }
            // The whole chain, walked from entry 0.
            std::vector<uint32_t> chain;
            // Entry 0 is the list head and index 0 ends the chain; a missing table counts as an
            // empty list. The size bound stops a walk round a cycle, which then fails the
            // comparison instead of hanging.
            for (uint32_t i = d->pausedTable ? d->pausedTable[0] : 0; i && chain.size() <= qes.size();
                 i = d->pausedTable[i * kPauseEntryWords + kPauseNext])
                chain.push_back(i);
            ASSERT_EQ(chain, std::vector<uint32_t>(model.begin(), model.end())) << "step " << step;
        }
        // QEs may still be listed here, yet after disposal the data space must answer as if none
        // were paused.
        DisposePausedTable(d.D());
        EXPECT_EQ(d->pausedTable, nullptr);
        EXPECT_EQ(DSNoQEPaused(d.D()), 1);
    }
}

TEST(PausedQE, PushedTwiceStaysOnceAndIsReported) {
    ReportRecorder rec;
    TestDS d(3);
    uint32_t* first = PushPausedQE(d.D(), d.Clump(1));
    ASSERT_NE(first, nullptr);
    PushPausedQE(d.D(), d.Top());
    EXPECT_EQ(rec.Reports(), 0);
    EXPECT_EQ(PushPausedQE(d.D(), d.Clump(1)), first);
    EXPECT_TRUE(rec.Saw("already on hilitelist?"));
    EXPECT_TRUE(rec.Saw("1772"));
    // The top level was pushed after clump 1, so it comes off first: the second push of clump 1
    // did not reorder the list.
    EXPECT_EQ(PopPausedQE(d.D()), kTopLevelQEIndex);
    EXPECT_EQ(PopPausedQE(d.D()), kFirstClumpQEIndex + 1);
    EXPECT_EQ(PopPausedQE(d.D()), 0u);
    DisposePausedTable(d.D());
}

TEST(PausedQE, WithoutMemoryNothingIsListed) {
    TestDS d(2);
    {
        NoMemory none;
        EXPECT_EQ(GetQEPauseRec(d.Clump(0)), nullptr);
        EXPECT_EQ(PushPausedQE(d.D(), d.Clump(0)), nullptr);
    }
    // The failed allocation leaves no table, and the queries below must cope with that without
    // making one.
    EXPECT_EQ(d->pausedTable, nullptr);
    EXPECT_EQ(DSNoQEPaused(d.D()), 1);
    EXPECT_EQ(PopPausedQE(d.D()), 0u);
    // No QE, or an index its data space does not have: no entry either.
    EXPECT_EQ(GetQEPauseRec(nullptr), nullptr);
    // The copy keeps the fields of a real QE, so the index alone makes it invalid: 5 is out of
    // range with two clumps. The refusal must not leave a table behind.
    QElement stray = *d.Clump(1);
    stray.index = 5;
    EXPECT_EQ(GetQEPauseRec(&stray), nullptr);
    EXPECT_EQ(d->pausedTable, nullptr);
}

}  // namespace
