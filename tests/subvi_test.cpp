// Calls of subroutine VIs on the engine's contexts: a busy VI makes a
// second caller wait in state 6 until the first returns; with skip-if-busy
// the call is skipped; a failed copy of the outputs marks the caller (or
// the chain's first QE) and reaches the node-error procedure.
#include "qvsource/exec/subvi.h"

#include <gtest/gtest.h>

#include "qvsource/exec/kernelhooks_seam.h"
#include "tests/kernelfixture.h"

namespace {

using kfix::ContextOfRow;
using kfix::Node;
using kfix::TestDS;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

struct Seen {
    int copies = 0;
    MgErr copyResult = noErr;
    int cproc32 = 0;
    VIDataSpace* ds = nullptr;
    int32_t node = 0;
    MgErr err = 0;
    VIHandle vi = nullptr;
} gSeen;

MgErr RecordCopy(VIDataSpace*, QElement*) {
    ++gSeen.copies;
    return gSeen.copyResult;
}
void RecordCProc32(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi) {
    ++gSeen.cproc32;
    gSeen.ds = ds;
    gSeen.node = node;
    gSeen.err = err;
    gSeen.vi = vi;
}

class SubroutineVI : public ::testing::Test {
  protected:
    void SetUp() override {
        gSeen = Seen();
        KernelHooksSetCopyOutputs(RecordCopy);
        KernelHooksSetCProc32(RecordCProc32);
        c2 = ContextOfRow(2);
        c3 = ContextOfRow(3);
        ASSERT_TRUE(c2 && c3);
        a.Top()->boundContext = c2;
        b.Top()->boundContext = c3;
        a.Top()->resume = reinterpret_cast<void*>(0xA0);
        b.Top()->resume = reinterpret_cast<void*>(0xB0);
    }
    void TearDown() override {
        KernelHooksSetCopyOutputs(nullptr);
        KernelHooksSetCProc32(nullptr);
        c2->currentQE = c3->currentQE = nullptr;
        c2->subroutineCaller = c3->subroutineCaller = nullptr;
    }
    uint16_t Busy() const { return *sub.R()->busyWord; }
    ExecContext* c2 = nullptr;
    ExecContext* c3 = nullptr;
    TestDS sub{0, true};
    TestDS a{1}, b{1};
    Node na{a.Top(), 0, 11}, nb{b.Top(), 0, 12};
};

TEST_F(SubroutineVI, SecondCallerWaitsUntilTheFirstReturns) {
    ASSERT_EQ(CallSubroutineVI(a.Top(), sub.R()), kSubVIEnter);
    EXPECT_EQ(c2->currentQE, sub.Callee());
    EXPECT_EQ(c2->subroutineCaller, a.Top());
    EXPECT_EQ(sub.Callee()->boundContext, c2);
    EXPECT_EQ(sub.R()->owner, a.Top());
    EXPECT_EQ(na.rec.calleeVI, sub.VI());
    EXPECT_EQ(Busy() & 1, 1);

    EXPECT_EQ(CallSubroutineVI(b.Top(), sub.R()), kSubVIRetry);
    EXPECT_EQ(b.Top()->state, kQEBusyWaiting);
    EXPECT_EQ(b.Top()->savedResume, b.Top()->resume);
    EXPECT_EQ(b.Top()->calleeDS, sub.D());
    EXPECT_EQ(gSeen.copies, 0);

    EXPECT_EQ(ReturnFromSubroutineVI(sub.R()), a.Top());
    EXPECT_EQ(c2->currentQE, a.Top());
    EXPECT_EQ(c2->subroutineCaller, nullptr);
    EXPECT_EQ(sub.R()->owner, nullptr);
    EXPECT_EQ(Busy(), 0);

    EXPECT_EQ(CallSubroutineVI(b.Top(), sub.R()), kSubVIEnter);
    EXPECT_EQ(c3->currentQE, sub.Callee());
    EXPECT_EQ(ReturnFromSubroutineVI(sub.R()), b.Top());
    EXPECT_EQ(Busy(), 0);
}

TEST_F(SubroutineVI, SkipIfBusyCopiesTheOutputsInstead) {
    nb.rec.flags = kNodeSkipIfBusy;
    ASSERT_EQ(CallSubroutineVI(a.Top(), sub.R()), kSubVIEnter);
    EXPECT_EQ(CallSubroutineVI(b.Top(), sub.R()), kSubVISkipped);
    EXPECT_EQ(gSeen.copies, 1);
    EXPECT_EQ(gSeen.cproc32, 0);
    EXPECT_EQ(b.Top()->state, 0);
    EXPECT_EQ(c3->currentQE, nullptr);  // never entered
    EXPECT_EQ(sub.R()->owner, a.Top());
    EXPECT_EQ(Busy() & 1, 1);  // still the first caller's
    EXPECT_EQ(ReturnFromSubroutineVI(sub.R()), a.Top());
}

TEST_F(SubroutineVI, AFailedCopyMarksTheCallerOrTheChain) {
    nb.rec.flags = kNodeSkipIfBusy;
    gSeen.copyResult = 6;
    ASSERT_EQ(CallSubroutineVI(a.Top(), sub.R()), kSubVIEnter);
    // Outside a chain: the caller gets state 2 and the result 0.
    EXPECT_EQ(CallSubroutineVI(b.Top(), sub.R()), kSubVIRetry);
    EXPECT_EQ(b.Top()->state, kQESkipFailed);
    EXPECT_EQ(gSeen.cproc32, 1);
    EXPECT_EQ(gSeen.ds, b.D());
    EXPECT_EQ(gSeen.node, 12);
    EXPECT_EQ(gSeen.err, 6);
    EXPECT_EQ(gSeen.vi, b.VI());

    // Inside a chain (a subroutine VI calling one that is busy): the
    // chain's first QE gets state 5, the call -1, and the return at the
    // chain's end hands back no caller.
    b.Top()->state = 0;
    TestDS outer{0, true};
    ASSERT_EQ(CallSubroutineVI(b.Top(), outer.R()), kSubVIEnter);
    QElement* inner = outer.Callee();
    Node ni(inner, kNodeSkipIfBusy, 13);
    inner->dataSpace = outer.D();
    EXPECT_EQ(CallSubroutineVI(inner, sub.R()), kSubVISkipped);
    EXPECT_EQ(b.Top()->state, kQEChainSkipFailed);
    EXPECT_EQ(gSeen.cproc32, 2);
    EXPECT_EQ(gSeen.node, 13);
    EXPECT_EQ(ReturnFromSubroutineVI(outer.R()), nullptr);
    EXPECT_EQ(b.Top()->state, kQESkipFailed);
    EXPECT_EQ(c3->currentQE, b.Top());
    EXPECT_EQ(c3->subroutineCaller, nullptr);
    EXPECT_EQ(ReturnFromSubroutineVI(sub.R()), a.Top());
}

}  // namespace
