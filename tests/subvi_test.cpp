// Calls of subroutine VIs on the engine's contexts: a busy VI makes a
// second caller wait in state 6 until the first returns; with skip-if-busy
// the call is skipped and the VI's current outputs go to the caller's call
// record; a failed copy of the outputs marks the caller (or the chain's
// first QE) and reaches the caller's node-error procedure.
#include "qvsource/exec/subvi.h"

#include <gtest/gtest.h>

#include "qvsource/exec/dsprocs.h"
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

MgErr CountingCopy(VIDataSpace*, DCO*, void* src, void* dst) {
    ++gSeen.copies;
    if (gSeen.copyResult == noErr) memcpy(dst, src, 4);
    return gSeen.copyResult;
}
MgErr RecordNodeError(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi) {
    ++gSeen.cproc32;
    gSeen.ds = ds;
    gSeen.node = node;
    gSeen.err = err;
    gSeen.vi = vi;
    return noErr;
}

// What set-up lays out in a subroutine VI's data space for one output: the
// procedure header at 312 with one connector and list 4 naming dco 0, the
// dco of connector 0, copied by CountingCopy (copy kind 15), its copy 1
// holding 0x5EED.
constexpr uint32_t kList = 0x300, kDco = 0x310, kCopy0 = 0x360;
void GiveOutput(TestDS& t) {
    VIDataSpace* d = t.D();
    auto* h = reinterpret_cast<DSProcHeader*>(DSBytes(d) + kDataSpaceHeaderSize);
    h->connectorCount = 1;
    h->dcoCount = 1;
    h->list4Count = 1;
    h->list4 = kList;
    t.Word(kList) = 0;
    DCO* dco = reinterpret_cast<DCO*>(DSBytes(d) + kDco);
    dco->conNum = 0;
    dco->copyKind = 15;
    dco->copy0 = kCopy0;
    dco->valueSize = 4;
    static uint8_t code[4];
    d->codeBase = code;
    dco->ownCopyProc = static_cast<int32_t>(reinterpret_cast<uintptr_t>(CountingCopy) - reinterpret_cast<uintptr_t>(code));
    t.Word(kCopy0 + 4) = 0x5EED;
    d->dcoCount = 1;
    d->dcoOffset = kDco;
    d->procHeaderOffset = kDataSpaceHeaderSize;
    d->setUp = 1;
}

// A caller's call record: the node record, then the connector's entry.
struct CallRecord {
    NodeRecord rec{};
    ParamEntry entries[1]{};
    uint32_t out = 0;
    CallRecord(QElement* qe, uint32_t flags, int32_t index) {
        rec.flags = flags;
        rec.nodeIndex = index;
        entries[0].address = &out;
        qe->nodeRecord = &rec;
    }
};

class SubroutineVI : public ::testing::Test {
  protected:
    void SetUp() override {
        gSeen = Seen();
        GiveOutput(sub);
        table.nodeError = reinterpret_cast<void*>(RecordNodeError);
        a->cprocs = b->cprocs = &table;
        c2 = ContextOfRow(2);
        c3 = ContextOfRow(3);
        ASSERT_TRUE(c2 && c3);
        a.Top()->boundContext = c2;
        b.Top()->boundContext = c3;
        a.Top()->resume = reinterpret_cast<void*>(0xA0);
        b.Top()->resume = reinterpret_cast<void*>(0xB0);
    }
    void TearDown() override {
        c2->currentQE = c3->currentQE = nullptr;
        c2->subroutineCaller = c3->subroutineCaller = nullptr;
    }
    uint16_t Busy() const { return *sub.R()->busyWord; }
    ExecContext* c2 = nullptr;
    ExecContext* c3 = nullptr;
    CProcs table{};
    TestDS sub{0, true};
    TestDS a{1}, b{1};
    Node na{a.Top(), 0, 11};
    CallRecord nb{b.Top(), 0, 12};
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
    EXPECT_EQ(nb.out, 0x5EEDu);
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
    EXPECT_EQ(nb.out, 0u);

    // Inside a chain (a subroutine VI calling one that is busy): the
    // chain's first QE gets state 5, the call -1, and the return at the
    // chain's end hands back no caller.
    b.Top()->state = 0;
    TestDS outer{0, true};
    ASSERT_EQ(CallSubroutineVI(b.Top(), outer.R()), kSubVIEnter);
    QElement* inner = outer.Callee();
    CallRecord ni(inner, kNodeSkipIfBusy, 13);
    inner->dataSpace = outer.D();
    outer->cprocs = &table;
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
