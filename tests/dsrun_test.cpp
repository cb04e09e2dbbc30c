// Generated VIs run end to end on the exec threads, their data spaces laid
// out by the tests' generator, set up and stepped by the engine: a
// top-level run with its run start, yields, a panel write and its end; an
// activation of a VI with its subVI; a non-reentrant subVI call through the
// callee's steps; a node error; a breakpoint that pauses and resumes,
// armed or not; and a busy subroutine VI whose skipped call takes its
// outputs. Each run is bounded by a deadline; the main-thread requests it
// posts are taken as the main loop would take them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsstep.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/runrequests.h"
#include "qvsource/exec/subvi.h"
#include "tests/codegen/idioms.h"
#include "tests/dsfixture.h"
#include "tests/genvi.h"
#include "tests/kernelfixture.h"
#include "tests/panelfake.h"

namespace {

using namespace codegen;
using dsfix::Request;
using dsfix::W;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

constexpr uint32_t kLoops = 4000000;

// Takes the requests the run posts until one of the sub-code comes (30 s
// at most), ticking the time slices meanwhile as the device tick does.
class Requests {
  public:
    std::vector<Request> seen;
    bool WaitFor(int32_t sub) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (const Request& r : dsfix::TakeRequests()) seen.push_back(r);
            for (const Request& r : seen)
                if (r.sub == sub) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            ExecTimeSliceTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const Request* Find(int32_t sub) const {
        for (const Request& r : seen)
            if (r.sub == sub) return &r;
        return nullptr;
    }
};

// A top-level run as run control prepares it.
void StartTopLevelRun(VIDataSpace* d) {
    CallCProc76(d);
    QElement* top = &d->topQE;
    top->state = 8;
    top->armed = 0;
    top->nodeRecord = d->firstClumpRecord;
    top->inputCount = 0;
    ScheduleQE(top);
}

// Waits until no exec thread runs a QE of the data space.
void Quiet(VIDataSpace* d) { WaitDSNotExecuting(d); }

class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        row = GetQueueRow(1, 1);
        ASSERT_EQ(StartRowThreads(row), noErr);
    }
    int32_t row = 0;
    dsfix::EventQueue queue;
    panelfake::Recorder panel;
};

// The top-level VI: two clumps, three nodes, two connectors (a number and a
// string), dcos on lists 1, 3 and 4, a string among them.
SetupSpec TopSpec() {
    SetupSpec s;
    s.clumps = 2;
    s.nodes = 3;
    s.paramTable = true;
    s.connectors = 2;
    s.pane = {{0, Value::i32}, {0, Value::string}};
    DcoSpec num, str, out;
    num.conNum = 0;
    num.slot = true;
    str.kind = 7;
    str.value = Value::string;
    str.conNum = 1;
    str.slot = true;
    out.slot = true;
    s.dcos = {num, str, out};
    s.lists[1] = {0};
    s.lists[3] = {1 | ph::kListFlag};
    s.lists[4] = {0 | ph::kListFlag, 2};
    return s;
}

// A QE that keeps another on its thread waiting, so that the tick ends the
// loop's slices: it yields until the loop is done (counted to kLoops and
// yielded at least once, however long that takes on a loaded machine).
const uint32_t* gLoopCount = nullptr;
const uint32_t* gLoopYields = nullptr;
bool LoopDone() {
    return __atomic_load_n(gLoopCount, __ATOMIC_RELAXED) >= kLoops && __atomic_load_n(gLoopYields, __ATOMIC_RELAXED) > 0;
}
extern "C" uint32_t Neighbour(QElement*, int32_t, int32_t, VIDataSpace*) {
    return LoopDone() ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Neighbour));
}

uint32_t gActivations = 0;
void CountActivation(VIDataSpace*) { ++gActivations; }

TEST_F(Run, ATopLevelRunAndTheActivationOfItsHierarchy) {
    // The code: a loop counting U0 to kLoops, and on until it has yielded
    // at its back-edge (U1 counts the returns), a mode-2 write of U4 to dco
    // 0, the end.
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel(), again = e.NewLabel(), loop = e.NewLabel(), done = e.NewLabel(),
          abortTop = e.NewLabel(), poll = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top, true);
    e.Bind(again);
    e.IncMem(Mem::At(Reg::ebp, ds::U(1)));
    e.Bind(top);
    e.Bind(loop);
    e.IncMem(Mem::At(Reg::ebp, ds::U(0)));
    e.AluMI(Alu::cmp, Mem::At(Reg::ebp, ds::U(0)), static_cast<int32_t>(kLoops));
    e.Jcc(Cond::b, poll);
    e.AluMI(Alu::cmp, Mem::At(Reg::ebp, ds::U(1)), 0);
    e.Jcc(Cond::ne, done);
    e.Bind(poll);
    PollBackEdge(e, QERef::TopLevel(), again, abortTop, ChunkReturn::ret);
    e.Jmp(loop);
    e.Bind(done);
    WriteDCO(e, 0, static_cast<int32_t>(ds::U(4)));
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(abortTop);
    FinishByStep(e, ChunkReturn::ret);

    Emitter se;
    Label sinit = se.NewLabel(), sstart = se.NewLabel();
    se.Bind(sinit);
    InitEntry(se, sstart, true);
    se.Bind(sstart);
    ReturnZero(se, ChunkReturn::ret);

    genvi::VI vi(TopSpec(), e, init, {});
    genvi::VI sub(setupfix::Empty(), se, sinit, {});
    ASSERT_EQ(vi.Load(), noErr);
    ASSERT_EQ(sub.Load(), noErr);
    VIDataSpace* d = vi.D();
    EXPECT_EQ(d->cprocs->codeStart, vi.Code(top));
    EXPECT_EQ(d->firstClumpRecord, d->paramTable);

    // The activation reaches the subVI's data space, each hook once.
    UHandle subs = DSNewHClr(8);
    int32_t one = 1;
    VIHandle sh = sub.Handle();
    memcpy(*subs, &one, 4);
    memcpy(*subs + 4, &sh, 4);
    vi.Record().subVIs = subs;
    d->cprocs->activate = reinterpret_cast<void*>(CountActivation);
    sub.D()->cprocs->activate = reinterpret_cast<void*>(CountActivation);
    gActivations = 0;
    DSActivate(d, 1);
    DSActivate(d, 1);
    EXPECT_EQ(gActivations, 2u);
    DSActivate(d, 0);
    DSActivate(d, 0);
    EXPECT_EQ(gActivations, 4u);
    EXPECT_EQ(d->activationCount + sub.D()->activationCount, 0);
    vi.Record().subVIs = nullptr;
    DSDisposeHandle(subs);

    vi.U(4) = 0x77;
    kfix::TestDS other(0);
    gLoopCount = &vi.U(0);
    gLoopYields = &vi.U(1);
    other.Top()->resume = reinterpret_cast<void*>(&Neighbour);
    other->runQueueRow = d->runQueueRow;
    Requests r;
    StartTopLevelRun(d);
    ScheduleQE(other.Top());
    ASSERT_TRUE(r.WaitFor(kRequestTopLevelRunEnd));
    Quiet(d);
    Quiet(other.D());
    EXPECT_EQ(r.Find(kRequestTopLevelRunEnd)->a[0], W(vi.H()));
    EXPECT_GE(vi.U(0), kLoops);
    EXPECT_GT(vi.U(1), 0u);
    // The run start pointed list 4's slots at copy 4 and made the panel live.
    for (int i : {0, 2}) {
        DCO* dco = DSGetDCO(d, i);
        EXPECT_EQ(DCOSlotValue(d, dco), DCOCopyAt(d, dco, 4)) << i;
    }
    EXPECT_EQ(d->panelLive, 1);
    std::vector<std::string> writes;
    for (const std::string& l : panel.Log())
        if (l.rfind("write", 0) == 0) writes.push_back(l);
    EXPECT_EQ(writes, (std::vector<std::string>{"write 0 " + panelfake::P(vi.At(ds::U(4))) + " 2"}));
    EXPECT_EQ(d->topQE.armed + d->topQE.state, 0);
}

// A callee of a non-reentrant call: list 3's dco gets 77 in copy 1 from the
// body and back through its slot (to copy 4) at step 14.
SetupSpec CalleeSpec() {
    SetupSpec s;
    DcoSpec out;
    out.slot = true;
    s.dcos = {out};
    s.lists[3] = {0};
    return s;
}

struct CallPair {
    Emitter ce, se;
    Label cinit, ctop, afterCall, cabort, sinit, entry, sabort;
    std::unique_ptr<genvi::VI> caller, callee;
    uint32_t copy1 = 0;
    // Caller: U1 = 1 before the call (after an optional pause), the call
    // as node 2 (its node record at kNode), the end. Callee: the prologue,
    // U0 = 1 and copy 1 = 77, the epilogue, U1 = 1, slot 422.
    explicit CallPair(bool pauseFirst = false, Label* resumed = nullptr, Label* armedResume = nullptr) {
        SetupSpec calleeSpec = CalleeSpec();
        SetupImage probe = BuildSetupImage(calleeSpec);
        copy1 = probe.at.copy0[0] + probe.at.valueSize[0];
        cinit = ce.NewLabel(), ctop = ce.NewLabel(), afterCall = ce.NewLabel(), cabort = ce.NewLabel();
        Label armed = ce.NewLabel(), callIt = ce.NewLabel();
        ce.Bind(cinit);
        InitEntry(ce, ctop, true);
        ce.Bind(ctop);
        if (pauseFirst) {
            PauseSite p;
            p.pauseRecord = static_cast<int32_t>(ds::kPause);
            p.step = 22;
            p.resume = callIt;
            p.altResume = armed;
            p.node = 1;
            p.flagNode = 1;
            p.clumpRecord = ds::kNode;
            PauseAtNode(ce, p);
            if (resumed) *resumed = callIt;
            if (armedResume) *armedResume = armed;
        }
        ce.Bind(callIt);
        ce.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 1);
        SubVICall call;
        call.nodeOffset = static_cast<int32_t>(ds::kNode);
        call.linkOffset = static_cast<int32_t>(ds::kLink);
        call.afterCall = afterCall;
        call.abortExit = cabort;
        CallNonReentrantSubVI(ce, call);
        FinishByStep(ce, ChunkReturn::ret);
        ce.Bind(cabort);
        FinishByStep(ce, ChunkReturn::ret);
        ce.Bind(armed);
        ce.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 2);
        FinishByStep(ce, ChunkReturn::ret);

        sinit = se.NewLabel(), entry = se.NewLabel(), sabort = se.NewLabel();
        Label sstart = se.NewLabel();
        se.Bind(sinit);
        InitEntry(se, sstart, true);
        se.Bind(sstart);
        ReturnZero(se, ChunkReturn::ret);
        se.Bind(entry);
        CalleePrologue(se, sabort, ChunkReturn::ret);
        se.StoreImm(Mem::At(Reg::ebp, ds::U(0)), 1);
        se.StoreImm(Mem::At(Reg::ebp, static_cast<int32_t>(copy1)), 77);
        CalleeEpilogue(se, sabort, ChunkReturn::ret);
        se.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 1);
        SubVIEpilogue(se, entry, ChunkReturn::ret);
        se.Bind(sabort);
        se.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 2);
        ReturnZero(se, ChunkReturn::ret);

        SetupSpec callerSpec;
        callerSpec.nodes = 3;
        caller = std::make_unique<genvi::VI>(callerSpec, ce, cinit, Label{});
        callee = std::make_unique<genvi::VI>(calleeSpec, se, sinit, entry);
    }
    void Load() {
        ASSERT_EQ(caller->Load(), noErr);
        ASSERT_EQ(callee->Load(), noErr);
        VIDataSpace* d = caller->D();
        DSHandle link = callee->H();
        memcpy(caller->At(ds::kLink), &link, 4);
        auto* n = reinterpret_cast<NodeRecord*>(caller->At(ds::kNode));
        n->flags = 0x10001;  // debug options: the callee's step 7 runs and looks at the node
        n->nodeIndex = 2;
        DSNode(d, 2)[kNodeFlagByte] = kNodeStep;  // the calling node asks for a notice
    }
};

TEST_F(Run, ANonReentrantSubVIThroughItsSteps) {
    CallPair p;
    p.Load();
    genvi::VI& caller = *p.caller;
    genvi::VI& callee = *p.callee;
    Requests r;
    StartTopLevelRun(caller.D());
    ASSERT_TRUE(r.WaitFor(kRequestTopLevelRunEnd));
    Quiet(caller.D());
    EXPECT_EQ(callee.U(0), 1u);
    EXPECT_EQ(callee.U(1), 1u);
    EXPECT_EQ(caller.U(1), 1u);
    // Step 7 asked the main thread for the entry notice; step 14 put list
    // 3's value back through the slot, into copy 4.
    const Request* ten = r.Find(kRequestSubVIEntered);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(ten->a[0], W(callee.Handle()));
    EXPECT_EQ(ten->a[1], W(callee.D()));
    EXPECT_EQ(ten->a[2], W(caller.D()));
    EXPECT_EQ(ten->a[3], 2u);
    DCO* out = DSGetDCO(callee.D(), 0);
    EXPECT_EQ(*static_cast<uint32_t*>(DCOCopyAt(callee.D(), out, 4)), 77u);
    EXPECT_EQ(callee.D()->rights.owner, nullptr);
    EXPECT_EQ(callee.D()->busy, 0);
}

TEST_F(Run, ANodeErrorStopsTheRunAndItsContinuationEndsIt) {
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel(), errCont = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top, true);
    e.Bind(top);
    e.MovImm(Reg::eax, 1097);
    NodeErrorSite n;
    n.pauseRecord = static_cast<int32_t>(ds::kPause);
    n.node = 7;
    n.errCont = errCont;
    ReportNodeError(e, n);
    e.Bind(errCont);
    ClearPauseRecord(e, QERef::TopLevel());
    e.StoreImm(Mem::At(Reg::ebp, ds::U(0)), 1);
    FinishByStep(e, ChunkReturn::ret);
    genvi::VI vi(setupfix::Empty(), e, init, {});
    ASSERT_EQ(vi.Load(), noErr);
    VIDataSpace* d = vi.D();
    d->runCounter = 41;
    Requests r;
    StartTopLevelRun(d);
    ASSERT_TRUE(r.WaitFor(kRequestStopVI));
    Quiet(d);
    const Request* eight = r.Find(kRequestStopVI);
    EXPECT_EQ(eight->a[0], W(vi.H()));
    EXPECT_EQ(eight->a[1], W(vi.Handle()));
    EXPECT_EQ(eight->a[2], 7u);
    EXPECT_EQ(eight->a[3], 1097u);
    EXPECT_EQ(eight->a[4], 41u);
    EXPECT_EQ(d->topQE.state, 2);
    EXPECT_EQ(d->topQE.resume, vi.Code(errCont));
    EXPECT_EQ(vi.U(0), 0u);
    // The reset that request 8 runs requeues the QE: it goes on at the
    // continuation and ends the run.
    d->topQE.state = 0;
    ScheduleQE(&d->topQE);
    ASSERT_TRUE(r.WaitFor(kRequestTopLevelRunEnd));
    Quiet(d);
    EXPECT_EQ(vi.U(0), 1u);
}

TEST_F(Run, ABreakpointPausesAndResumesArmedOrNot) {
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed);
        Label resumed, armedResume;
        CallPair p(true, &resumed, &armedResume);
        p.Load();
        genvi::VI& caller = *p.caller;
        VIDataSpace* d = caller.D();
        DSSetNodeFlags(d, 1, kNodeBreakpoint, 1);
        auto* node = reinterpret_cast<NodeRecord*>(caller.At(ds::kNode));
        Requests r;
        StartTopLevelRun(d);
        ASSERT_TRUE(r.WaitFor(kRequestStepSuspended));
        Quiet(d);
        // Paused at step 22: the call's node record marked, the QE listed.
        EXPECT_EQ(r.Find(kRequestStepSuspended)->a[0], W(caller.Handle()));
        EXPECT_TRUE(node->flags & kNodeDebugMark);
        EXPECT_EQ(d->topQE.step, 18);
        EXPECT_FALSE(DSNoQEPaused(d));
        // Released as a resumption of paused QEs releases it.
        d->topQE.armed = armed;
        ScheduleQE(&d->topQE);
        ASSERT_TRUE(r.WaitFor(kRequestTopLevelRunEnd));
        Quiet(d);
        EXPECT_EQ(caller.U(1), armed ? 2u : 1u);
        if (!armed) {
            // The callee's entry cleared the mark.
            EXPECT_EQ(p.callee->U(0), 1u);
            EXPECT_FALSE(node->flags & kNodeDebugMark);
        }
        EXPECT_EQ(d->topQE.armed, 0);
    }
}

TEST(SubroutineVI, ASkippedBusyCallTakesTheCurrentOutputs) {
    // A subroutine VI with one output on list 4 (connector 0), set up; busy
    // with another caller.
    SetupSpec s;
    s.flags = vi::kSubroutinePriority;
    s.paramTable = true;
    s.connectors = 1;
    s.pane = {{0, Value::i32}};
    DcoSpec out;
    out.conNum = 0;
    out.slot = true;
    s.dcos = {out};
    s.lists[4] = {0};
    Emitter e;
    Label init = e.NewLabel(), start = e.NewLabel();
    e.Bind(init);
    InitEntry(e, start, true);
    e.Bind(start);
    ReturnZero(e, ChunkReturn::ret);
    genvi::VI sub(s, e, init, {});
    ASSERT_EQ(sub.Load(), noErr);
    VIDataSpace* d = sub.D();
    DCO* dco = DSGetDCO(d, 0);
    *static_cast<uint32_t*>(DCOCopyAt(d, dco, 1)) = 0xFEED;
    kfix::TestDS a(1), b(1);
    a.Top()->boundContext = kfix::ContextOfRow(2);
    b.Top()->boundContext = kfix::ContextOfRow(3);
    kfix::Node na(a.Top());
    struct {
        NodeRecord rec{};
        ParamEntry entry{};
        uint32_t out = 0;
    } call;
    call.rec.flags = kNodeSkipIfBusy;
    call.entry.address = &call.out;
    b.Top()->nodeRecord = &call.rec;
    ASSERT_EQ(CallSubroutineVI(a.Top(), &d->rights), kSubVIEnter);
    EXPECT_EQ(CallSubroutineVI(b.Top(), &d->rights), kSubVISkipped);
    EXPECT_EQ(call.out, 0xFEEDu);
    EXPECT_EQ(ReturnFromSubroutineVI(&d->rights), a.Top());
    kfix::ContextOfRow(2)->currentQE = nullptr;
    kfix::ContextOfRow(2)->subroutineCaller = nullptr;
}

}  // namespace
