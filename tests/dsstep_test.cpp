// The step procedure, one step at a time with C++ chunks as the VI's code:
// the run start and its ends (with and without the armed mark, with a
// linked data space, for a probe VI), the entry QE's panel transfers and
// panel requests, the node pauses and errors, the steps that are no steps
// and a QE of another data space; and the transfer of a subVI's outputs.
#include "qvsource/exec/dsstep.h"

#include <gtest/gtest.h>

#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/execwords.h"
#include "qvsource/exec/kernelhooks_seam.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/exec/runrequests.h"
#include "tests/dsfixture.h"
#include "tests/kernelfixture.h"
#include "tests/panelfake.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::DcoSpec;
using dsfix::Request;
using dsfix::Spec;
using dsfix::TakeRequests;
using dsfix::W;
using panelfake::P;
using namespace tdb;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The VI's code: records where it was entered and returns gCodeResult.
struct Entered {
    int n = 0;
    QElement* qe = nullptr;
    VIDataSpace* ds = nullptr;
} gEntered;
uint32_t gCodeResult = 0xC0DE;
uint32_t Code(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    ++gEntered.n;
    gEntered.qe = qe;
    gEntered.ds = ds;
    return gCodeResult;
}
MgErr gOwnCopy = noErr;
MgErr OwnCopy(VIDataSpace*, DCO*, void* src, void* dst) {
    if (gOwnCopy == noErr) memcpy(dst, src, 4);
    return gOwnCopy;
}

int gProbeRuns = 0, gProbePoints = 0;
int32_t gProbesStarted = 0;
int32_t ProbesAtNode(int32_t, int32_t, DSHandle, QElement*) {
    ++gProbeRuns;
    return gProbesStarted;
}
int32_t PointProbe(VIDataSpace*, int32_t k) {
    ++gProbePoints;
    return k;
}

// A subVI with four dcos (connectors 0 and 1, an alias of 0, one copied by
// its own procedure), the seven lists, four nodes, two clumps and a
// parameter table; its table is the compiled default with Code as its code.
Spec StepSpec() {
    Spec s;
    s.nodes = 4;
    s.clumps = 2;
    for (int i = 0; i < 4; ++i) {
        DcoSpec d;
        d.slot = true;
        s.dcos.push_back(d);
    }
    s.dcos[0].conNum = 0;
    s.dcos[1].conNum = 1;
    s.dcos[2].terminal = kDCOAliases | 0;
    s.dcos[3].kind = 15;
    s.terminals = {I32(), I32(), I32()};
    s.params = true;
    s.lists[1] = {0};
    s.lists[2] = {1};
    s.lists[3] = {0 | kListEntryFlag, 3};
    s.lists[4] = {0 | kListEntryFlag, 2, 1 | kListEntryFlag};
    s.list4Refreshed = 2;
    s.lists[5] = {1};
    s.lists[6] = {0, 1};
    s.lists[7] = {1};
    s.altEntry = 0x60;
    return s;
}

class Steps : public ::testing::Test {
  protected:
    void SetUp() override {
        gEntered = Entered();
        gCodeResult = 0xC0DE;
        gOwnCopy = noErr;
        gProbeRuns = gProbePoints = 0;
        gProbesStarted = 0;
        KernelHooksSetProbesAtNode(ProbesAtNode);
        KernelHooksSetPointProbe(PointProbe);
        f.Dco(3)->ownCopyProc = f.Stub(reinterpret_cast<const void*>(OwnCopy));
        ASSERT_EQ(SetupCodeDataSpace(d), noErr);
        CProcs* p = &table;
        FillServerCProcs(&p);
        table.codeStart = reinterpret_cast<void*>(Code);
        f.UseTable(&table);
        c = kfix::ContextOfRow(2);
        ASSERT_NE(c, nullptr);
        for (QElement* qe : {&d->topQE, &d->rights.calleeQE, &d->clumps[0]}) {
            qe->boundContext = c;
        }
        c->currentQE = &d->topQE;
        pr = reinterpret_cast<PauseRecord*>(f.At(f.User()));
        rec.Clear();
    }
    void TearDown() override {
        KernelHooksSetProbesAtNode(nullptr);
        KernelHooksSetPointProbe(nullptr);
        LoaderHooksSetLoadedVIs(nullptr);
        kfix::Drain(c->runQueue);
        c->currentQE = nullptr;
        c->syncTopQE = nullptr;
        c->subroutineCaller = nullptr;
        c->errorWord = 0;
        ExecStore(c->keepRunning, 1);
    }
    uint32_t Step(QElement* qe, uint8_t step) {
        qe->step = step;
        c->currentQE = qe;
        return DSStepProc(d, qe);
    }
    QElement* Top() { return &d->topQE; }
    QElement* Entry() { return &d->rights.calleeQE; }
    DCOTransferRecord* Record(int i) { return DCORecord(d, f.Dco(i)); }
    void* Copy(int i, int k) { return DCOCopyAt(d, f.Dco(i), k); }
    void PointSlot(int i, void* at) { memcpy(f.At(f.SlotAt(i)), &at, 4); }
    ParamTable* PT() { return static_cast<ParamTable*>(d->paramTable); }
    uint32_t At(int32_t codeOffset) { return W(*f.Code() + codeOffset); }

    dsfix::EventQueue queue;
    CodeDS f{StepSpec()};
    VIDataSpace* d = f.D();
    CProcs table{};
    ExecContext* c = nullptr;
    PauseRecord* pr = nullptr;
    panelfake::Recorder rec;
};

// ---- the top-level QE ----

TEST_F(Steps, RunStartPreparesTheRunAndEntersTheCode) {
    PointSlot(1, Copy(1, 0));
    PointSlot(2, Copy(2, 0));
    Record(0)->readThisRun = 1;
    d->panelFlags = d->entryRun = d->callOptions = 1;
    PT()->runWord = 7;
    EXPECT_EQ(Step(Top(), 0), 0xC0DEu);
    EXPECT_EQ(gEntered.n, 1);
    EXPECT_EQ(gEntered.qe, Top());
    EXPECT_EQ(gEntered.ds, d);
    // Lists 5 and 4 point their slots at copy 4, except the alias.
    EXPECT_EQ(DCOSlotValue(d, f.Dco(1)), Copy(1, 4));
    EXPECT_EQ(DCOSlotValue(d, f.Dco(2)), Copy(2, 0));
    EXPECT_EQ(Record(0)->readThisRun, 0);
    EXPECT_EQ(d->panelLive, 1);
    EXPECT_EQ(d->panelFlags + d->entryRun + d->callOptions, 0);
    EXPECT_EQ(Top()->state, 1);
    EXPECT_EQ(Top()->step, 5);
    EXPECT_EQ(Top()->homeContext, c);
    EXPECT_EQ(PT()->runWord, 0u);
    EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(Steps, RunEndAndAnArmedRunStart) {
    // Armed at step 0: the run ends without the code; step 5 clears the
    // armed mark and the state before request 6.
    Top()->armed = 1;
    Top()->state = 8;
    EXPECT_EQ(Step(Top(), 0), 0u);
    EXPECT_EQ(gEntered.n, 0);
    EXPECT_EQ(Top()->armed, 0);
    EXPECT_EQ(Top()->state, 0);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestTopLevelRunEnd);
    EXPECT_EQ(r[0].a[0], W(f.H()));
    // Code at 0 is never entered: the run ends at once.
    table.codeStart = nullptr;
    EXPECT_EQ(Step(Top(), 0), 0u);
    EXPECT_EQ(Top()->step, 5);
    EXPECT_EQ(TakeRequests().size(), 1u);
    EXPECT_EQ(gEntered.n, 0);
}

TEST_F(Steps, ALinkedRunAndItsEnd) {
    // This data space runs a linked one's code on its behalf: the
    // connectors of the linked list 6 that this table flags as unaliased
    // inputs take the linked address plus size.
    CodeDS linked(StepSpec());
    linked.Dco(3)->ownCopyProc = linked.Stub(reinterpret_cast<const void*>(OwnCopy));
    ASSERT_EQ(SetupCodeDataSpace(linked.D()), noErr);
    CProcs lt = table;
    linked.UseTable(&lt);
    d->linkedDS = linked.H();
    auto* mine = PT();
    auto* theirs = static_cast<ParamTable*>(linked.D()->paramTable);
    mine->entries[0].size = kParamUnaliasedIn;
    mine->entries[1].size = 0;
    mine->entries[1].address = nullptr;
    EXPECT_EQ(Step(Top(), 2), 0xC0DEu);
    EXPECT_EQ(gEntered.ds, linked.D());
    EXPECT_EQ(gEntered.qe, Top());
    EXPECT_EQ(mine->entries[0].address, static_cast<uint8_t*>(theirs->entries[0].address) + 4);
    EXPECT_EQ(mine->entries[1].address, nullptr);
    EXPECT_EQ(mine->runWord & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(Top()->step, 6);
    EXPECT_EQ(Top()->state, 1);

    // Step 6 without a waiting call record ends as step 5.
    EXPECT_EQ(Step(Top(), 6), 0u);
    EXPECT_EQ(TakeRequests().size(), 1u);
    // With one that waits: 2, or 4 when armed (the entry QE's marks too);
    // the synchronous run it ends stops its context.
    uint8_t call[48] = {};
    uint32_t waits = 1;
    memcpy(call + 44, &waits, 4);
    d->waitingCallRecord = call;
    c->syncTopQE = Top();
    Top()->state = 1;
    EXPECT_EQ(Step(Top(), 6), 0u);
    EXPECT_EQ(call[40], 2);
    EXPECT_EQ(Top()->state, 0);
    EXPECT_EQ(ExecLoad(c->keepRunning), 0);
    Top()->armed = Entry()->armed = 1;
    Entry()->state = 3;
    EXPECT_EQ(Step(Top(), 6), 0u);
    EXPECT_EQ(call[40], 4);
    EXPECT_EQ(Top()->armed + Entry()->armed + Entry()->state, 0);
    EXPECT_TRUE(TakeRequests().empty());
    // Armed at step 2: straight to step 6.
    Top()->armed = 1;
    EXPECT_EQ(Step(Top(), 2), 0u);
    EXPECT_EQ(call[40], 4);
    d->waitingCallRecord = nullptr;
    d->linkedDS = nullptr;
}

TEST_F(Steps, AProbeVIsRunAndItsEnd) {
    EXPECT_EQ(Step(Top(), 23), 0xC0DEu);
    EXPECT_EQ(PT()->runWord, 0xFFFFu);
    EXPECT_EQ(Top()->step, 24);
    EXPECT_EQ(Top()->state, 1);
    EXPECT_EQ(Top()->nodeRecord, PT());
    // Done: the waiting QE, told of a pause through connector 2, released
    // when its last probe ends.
    QElement* waiter = &d->clumps[1];
    waiter->boundContext = c;
    waiter->probeWaitCount = 2;
    d->probeWaiter = waiter;
    uint8_t pause = 1;
    PT()->entries[2].address = &pause;
    Top()->armed = 1;
    EXPECT_EQ(Step(Top(), 24), 0u);
    EXPECT_EQ(Top()->armed, 0);
    EXPECT_EQ(Top()->state, 0);
    EXPECT_EQ(d->probeWaiter, nullptr);
    EXPECT_EQ(waiter->state, 7);
    EXPECT_EQ(gProbePoints, 1);
    EXPECT_EQ(waiter->probeWaitCount, 1);
    EXPECT_TRUE(kfix::Drain(c->runQueue).empty());
    d->probeWaiter = waiter;
    EXPECT_EQ(Step(Top(), 24), 0u);
    EXPECT_EQ(kfix::Drain(c->runQueue), (std::vector<QElement*>{waiter}));
    // No waiting QE: nothing more.
    EXPECT_EQ(Step(Top(), 24), 0u);
    // Armed at step 23: straight to 24.
    Top()->armed = 1;
    EXPECT_EQ(Step(Top(), 23), 0u);
    EXPECT_EQ(gEntered.n, 1);
}

// ---- the entry QE ----

TEST_F(Steps, EntryWaitsForAPendingPanelValue) {
    d->callOptions = 1;
    Record(1)->newForPanel = 1;  // list 7
    rec.Set().rescheduleKind3 = false;
    EXPECT_EQ(Step(Entry(), 7), 0u);
    EXPECT_EQ(Entry()->step, 8);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"update " + P(d) + " " + std::to_string(W(Entry())) + " 0 3"}));
    // Without: on as steps 8 and 9, which has nothing to open.
    Record(1)->newForPanel = 0;
    rec.Clear();
    EXPECT_EQ(Step(Entry(), 7), 1u);
    auto log = rec.Log();
    ASSERT_EQ(log.size(), 1u);  // list 1's write; list 2's dco is only unmarked
    EXPECT_EQ(log[0], "write 0 " + P(Copy(0, 4)) + " 0");
}

TEST_F(Steps, PanelWritesAndTheirFailure) {
    d->callOptions = 1;
    Record(1)->newForDiagram = 1;
    Record(0)->readThisRun = Record(3)->readThisRun = 1;
    // Step 20: lists 1 and 3 only; 1.
    EXPECT_EQ(Step(Entry(), 20), 1u);
    EXPECT_EQ(rec.Log().size(), 1u);
    EXPECT_EQ(Record(1)->newForDiagram, 1);
    EXPECT_EQ(Record(0)->readThisRun + Record(3)->readThisRun, 0);
    // Step 8 with the panel live: list 2 written too; then as step 9.
    d->panelLive = 1;
    rec.Clear();
    EXPECT_EQ(Step(Entry(), 8), 1u);
    EXPECT_EQ(rec.Log().size(), 2u);
    // A failing write: step 16, the error at minus the dco index (here at
    // top level, so request 8), the list stopped.
    rec.Set().writeResult = 6;
    rec.Clear();
    EXPECT_EQ(Step(Entry(), 20), 1u);
    EXPECT_EQ(Entry()->step, 16);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestStopVI);
    EXPECT_EQ(static_cast<int32_t>(r[0].a[2]), 0);  // minus dco 0
    EXPECT_EQ(r[0].a[3], 6u);
    // The call-options invariant is checked, not trusted.
    d->callOptions = 0;
    rec.Set().writeResult = noErr;
    ReportRecorder reports;
    Step(Entry(), 20);
    EXPECT_TRUE(reports.Saw("call options"));
}

TEST_F(Steps, PanelOpenOnCall) {
    // Armed without a QE-less start: 2; nothing asked: 1.
    Entry()->armed = 1;
    EXPECT_EQ(Step(Entry(), 9), 2u);
    EXPECT_EQ(Step(Entry(), 10), 2u);
    d->startedWithoutQE = 1;
    EXPECT_EQ(Step(Entry(), 9), 1u);
    Entry()->armed = d->startedWithoutQE = 0;
    // Asked: request 1 with the panel flags' bit 3, bit 1 kept; the QE
    // waits in state 3 at step 10.
    d->panelFlags = 0x0A;
    d->summaryFlags = 0x02;
    d->runCounter = 5;
    EXPECT_EQ(Step(Entry(), 9), 0u);
    EXPECT_EQ(Entry()->state, 3);
    EXPECT_EQ(Entry()->step, 10);
    EXPECT_EQ(d->panelFlags, 0x02);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestOpenSubVIPanel);
    EXPECT_EQ(r[0].a[0], W(f.VI()));
    EXPECT_EQ(r[0].a[1], W(Entry()));
    EXPECT_EQ(r[0].a[2], W(d));
    EXPECT_EQ(r[0].a[3], 5u);
    EXPECT_EQ(r[0].a[4], 1u);
    // From step 8, for a VI that opens its panel on call: nothing posted,
    // on as step 10, which finishes the run through the second entry.
    Entry()->state = 0;
    d->callOptions = 1;
    d->subVIPanelShown = 1;
    d->entryRun = 1;
    EXPECT_EQ(Step(Entry(), 8), 0u);
    EXPECT_EQ(Entry()->state, 0);
    EXPECT_EQ(Entry()->resume, *f.Code() + 0x60);
    r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestDSFinish);
    EXPECT_EQ(r[0].a[0], W(d));
    // Step 10 without the entry-run flag: 1.
    d->entryRun = 0;
    EXPECT_EQ(Step(Entry(), 10), 1u);
}

TEST_F(Steps, PanelCloseAndTheCompletions) {
    Entry()->armed = 1;
    EXPECT_EQ(Step(Entry(), 11), 2u);
    Entry()->armed = 0;
    Entry()->state = 1;
    EXPECT_EQ(Step(Entry(), 11), 3u);  // nothing to close
    EXPECT_EQ(Entry()->state, 1);
    EXPECT_EQ(Entry()->step, 12);
    d->panelOpened = 1;
    EXPECT_EQ(Step(Entry(), 11), 0u);
    EXPECT_EQ(Entry()->state, 4);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestCloseSubVIPanel);
    EXPECT_EQ(Step(Entry(), 12), 3u);
    EXPECT_EQ(Step(Entry(), 15), 4u);
    EXPECT_EQ(Step(Entry(), 16), 2u);
    EXPECT_EQ(Step(Entry(), 13), 4u);
    // Step 14: with the notice byte set, the debugged exit may make the
    // callee QE wait for the main thread (request 11).
    EXPECT_EQ(Step(Entry(), 14), 4u);
    d->notice = 1;
    EXPECT_EQ(Step(Entry(), 14), 4u);
    EXPECT_EQ(Entry()->step, 15);
    d->deallocate = 1;
    EXPECT_EQ(Step(Entry(), 14), 0u);
    r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestDebugDisplay);
    EXPECT_EQ(r[0].a[1], W(Entry()));
}

TEST_F(Steps, TransferOutputDCOs) {
    // The leading list-4 entries with bit 31 that have a new panel value
    // are read back; list 3's indicators not read this run go to their
    // slots, and to the panel when flagged or the panel is live.
    for (int i = 0; i < 4; ++i) Record(i)->newForDiagram = 1;
    f.Word(f.Dco(0)->copy0 + 4) = 10;
    f.Word(f.Dco(3)->copy0 + 4) = 13;
    uint32_t out0 = 0, out3 = 0;
    PointSlot(0, &out0);
    PointSlot(3, &out3);
    EXPECT_EQ(TransferOutputDCOs(d, Entry()), noErr);
    EXPECT_EQ(Record(0)->readThisRun, 1);
    EXPECT_EQ(Record(2)->readThisRun, 0);  // no bit 31
    EXPECT_EQ(Record(1)->readThisRun, 0);  // past the refreshed ones
    EXPECT_EQ(out0, 0u);                   // read this run: not copied out
    EXPECT_EQ(out3, 13u);
    auto log = rec.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("read 0 ", 0), 0u);
    // With the panel live dco 3 goes to the panel too.
    d->panelLive = 1;
    rec.Clear();
    EXPECT_EQ(TransferOutputDCOs(d, Entry()), noErr);
    EXPECT_EQ(rec.Log().back(), "write 3 " + P(&out3) + " 0");
    // Notice bit 2: every +22 dco with a new panel value is read instead.
    d->notice = 0x04;
    f.Dco(1)->refreshAtAlt = 1;
    Record(0)->readThisRun = 0;
    rec.Clear();
    EXPECT_EQ(TransferOutputDCOs(d, Entry()), noErr);
    EXPECT_EQ(d->notice, 0);
    EXPECT_EQ(Record(1)->readThisRun, 1);
    EXPECT_EQ(rec.Log()[0].rfind("read 1 ", 0), 0u);
    // A failing copy: step 16, reported at minus its index, returned.
    gOwnCopy = 9;
    Record(3)->readThisRun = 0;
    EXPECT_EQ(Step(Entry(), 13), 0u);
    EXPECT_EQ(Entry()->step, 16);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(r[0].a[2]), -3);
    EXPECT_EQ(r[0].a[3], 9u);
}

// ---- QEs stopped at a node ----

TEST_F(Steps, APauseAtANodeThatDoesNotPause) {
    QElement* qe = &d->clumps[0];
    pr->kind = 1;
    pr->resume = 0x80;
    pr->node = 2;
    pr->pauseWord2 = 0x22;
    pr->pauseWord3 = 0x33;
    qe->savedResume = pr;
    // Probes marked at the node: run, and when one started the QE waits.
    DSNode(d, 2)[2] = 1;
    gProbesStarted = 1;
    EXPECT_EQ(Step(qe, 17), 0u);
    EXPECT_EQ(qe->step, 21);
    EXPECT_EQ(gProbeRuns, 1);
    // None started: on as step 22, which resumes at +4.
    gProbesStarted = 0;
    EXPECT_EQ(Step(qe, 17), At(0x80));
    EXPECT_EQ(qe->step, 4);
    EXPECT_EQ(qe->resume, *f.Code() + 0x80);
    EXPECT_EQ(qe->savedResume, nullptr);
    uint32_t* entry = GetQEPauseRec(qe);
    EXPECT_EQ(entry[1], 0x22u);
    EXPECT_EQ(entry[2], 0x33u);
    // Nodes past the table: no probes, no pause.
    pr->node = 9;
    qe->savedResume = pr;
    EXPECT_EQ(Step(qe, 17), At(0x80));
    EXPECT_EQ(gProbeRuns, 2);
}

TEST_F(Steps, APauseThatPausesAndItsResumption) {
    LoaderHooksSetLoadedVIs(f.VI());
    QElement* qe = &d->clumps[0];
    pr->kind = 0;
    pr->resume = 0x80;
    pr->alternative = 0x90;
    pr->node = 1;
    pr->flagNode = 1;
    pr->clumpRecord = f.User() + 64;
    qe->savedResume = pr;
    DSNode(d, 1)[3] = kNodeBreakpoint;
    auto* clump = reinterpret_cast<NodeRecord*>(f.At(f.User() + 64));
    EXPECT_EQ(Step(qe, 22), 0u);
    EXPECT_EQ(clump->flags, 0x200000u);
    EXPECT_EQ(qe->step, 18);
    EXPECT_FALSE(DSNoQEPaused(d));
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestStepSuspended);
    // Resumed: +4, or +8 when armed.
    EXPECT_EQ(Step(qe, 18), At(0x80));
    EXPECT_EQ(qe->step, 4);
    EXPECT_EQ(qe->savedResume, nullptr);
    qe->savedResume = pr;
    qe->armed = 1;
    EXPECT_EQ(Step(qe, 18), At(0x90));
    // Armed at step 21: as step 18.
    qe->savedResume = pr;
    EXPECT_EQ(Step(qe, 21), At(0x90));
    qe->armed = 0;
    // A probe asked for the pause (state 7): state 1 and node bit 5, which
    // the node check then pauses at (mode 1) and clears.
    qe->savedResume = pr;
    qe->state = 7;
    DSNode(d, 1)[3] = 0;
    pr->flagNode = 0;
    pr->kind = 1;
    TakeRequests();
    EXPECT_EQ(Step(qe, 21), 0u);
    EXPECT_EQ(qe->state, 1);
    EXPECT_EQ(DSNode(d, 1)[3] & 0x20, 0);
    r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestBreakpointHit);
    EXPECT_EQ(r[0].a[1], 0x20u);
}

TEST_F(Steps, AnErrorAtANode) {
    QElement* qe = &d->clumps[0];
    pr->resume = 0x70;
    pr->alternative = 0;
    pr->kind = 12;  // the node number
    qe->savedResume = pr;
    c->errorWord = 1097;
    EXPECT_EQ(Step(qe, 19), 0u);
    EXPECT_EQ(qe->state, 2);
    EXPECT_EQ(qe->resume, *f.Code() + 0x70);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].a[2], 12u);
    EXPECT_EQ(r[0].a[3], 1097u);
    EXPECT_EQ(r[0].a[4], d->runCounter);
    // At subroutine priority: the chain's first QE gets state 5 and the
    // code goes on at once.
    d->subroutine = 1;
    pr->alternative = 6;
    QElement chainHead{};
    c->subroutineCaller = &chainHead;
    qe->state = 0;
    EXPECT_EQ(Step(qe, 19), At(0x70));
    EXPECT_EQ(chainHead.state, 5);
    EXPECT_EQ(qe->state, 0);
    r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].a[3], 6u);
}

// ---- what is not a step ----

TEST_F(Steps, StepsThatAreNoneAndAForeignQE) {
    ReportRecorder reports;
    for (uint8_t s : {1, 3, 4}) {
        reports.Clear();
        EXPECT_EQ(Step(Top(), s), 0u) << int{s};
        EXPECT_TRUE(reports.Saw("DevAssert")) << int{s};
    }
    reports.Clear();
    EXPECT_EQ(Step(Top(), 25), 0u);
    EXPECT_FALSE(reports.Saw("DevAssert"));
    // Another data space's QE counts as step 1: nothing of either changes.
    CodeDS other(Spec{});
    ASSERT_EQ(SetupCodeDataSpace(other.D()), noErr);
    QElement* foreign = &other.D()->topQE;
    foreign->step = 0;
    reports.Clear();
    EXPECT_EQ(DSStepProc(d, foreign), 0u);
    EXPECT_TRUE(reports.Saw("another data space"));
    EXPECT_EQ(gEntered.n, 0);
    EXPECT_EQ(foreign->step, 0);
    EXPECT_EQ(foreign->state, 0);
}

TEST_F(Steps, TheStubEntersStepWithItsQE) {
    Top()->step = 0;
    EXPECT_EQ(CallChunk(reinterpret_cast<void*>(DSStepStub), Top(), d), 0xC0DEu);
    EXPECT_EQ(gEntered.qe, Top());
    // Without a table there is nothing to step: the QE ends.
    f.UseTable(nullptr);
    EXPECT_EQ(CallChunk(reinterpret_cast<void*>(DSStepStub), Top(), d), 0u);
    f.UseTable(&table);
}

}  // namespace
