// Run control as its callers see it: the run command over the states,
// kinds and marks of a VI; a generated top-level VI calling a
// non-reentrant subVI run by DoRunCommand on the exec threads, its
// requests handled by the application as the main loop hands them over;
// a VI that runs continuously, restarted at each end and stopped by the
// toggle; the abort of a VI looping for ever; and requests that name an
// ended run or a data space that is gone. Runs are bounded by a deadline.
#include "qvsource/exec/runctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/host/panelhooks_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/qvmain.h"
#include "tests/codegen/idioms.h"
#include "tests/genvi.h"
#include "tests/kernelfixture.h"
#include "tests/syncpair.h"
#include "tests/testsupport.h"

namespace {

using namespace codegen;

int32_t ToTheApplication(WEventRec* e, uint32_t) { return AppEventHandler(e); }

// The managers the requests pass through (the default window's events go
// to the application) and the execution engine.
class Managers : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(StartEventManagers(ToTheApplication), noErr);
        ASSERT_EQ(InitExec(), noErr);
        ASSERT_EQ(InitRunningList(kRunningListRoom), noErr);
    }
    void TearDown() override { FinishExec(); }
};
const auto* const kManagers = testing::AddGlobalTestEnvironment(new Managers);

// The notices, as "VI:token", and the names of the VIs.
std::map<const void*, std::string> gNames;  // VI handles and data spaces
std::vector<std::string> gLog;
std::mutex gLogLock;
void* gRef = nullptr;  // what FindVIRefForDS answers
int32_t gObserverState = 0;

std::string NameOf(const void* p) {
    auto it = gNames.find(p);
    return it == gNames.end() ? "?" : it->second;
}
void Note(const void* who, const std::string& t) {
    std::lock_guard<std::mutex> g(gLogLock);
    gLog.push_back(NameOf(who) + ":" + t);
}
void OnState(VIDataSpace* ds, int32_t) { Note(ds, "27(" + std::to_string(ds ? EStateOf(ds->vi) : 99) + ")"); }
void OnNotice(int32_t op, VIDataSpace* ds, uint32_t a, uint32_t) {
    Note(ds, op == 1165 ? "1165(" + std::to_string(a) + ")" : std::to_string(op));
}
void OnPanel(int32_t msg, VIHandle vi, uint32_t) { Note(vi, "panel" + std::to_string(msg)); }
void* OnFindRef(VIDataSpace*) { return gRef; }
void* OnObserver(VIHandle vi) { return vi; }
int32_t OnObserverState(void*) { return gObserverState; }

std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(gLogLock);
    return gLog;
}
size_t IndexOf(const std::vector<std::string>& log, const std::string& t) {
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i] == t) return i;
    return log.size();
}

// Passes of the main loop (which hands the requests to the application)
// and of the time-slice tick until the condition holds; 30 s at most.
template <typename P>
bool PumpUntil(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        ExecTimeSliceTick();
        WMainLoop(0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

UHandle ListOf(std::initializer_list<VIHandle> vis) {
    UHandle h = DSNewHClr(static_cast<int32_t>(4 + 4 * vis.size()));
    int32_t n = static_cast<int32_t>(vis.size());
    memcpy(*h, &n, 4);
    int32_t i = 0;
    for (VIHandle v : vis) memcpy(*h + 4 + 4 * i++, &v, 4);
    return h;
}

class RunControl : public ::testing::Test {
  protected:
    void SetUp() override {
        row = GetQueueRow(1, 1);
        ASSERT_EQ(StartRowThreads(row), noErr);
        gLog.clear();
        gNames.clear();
        gRef = nullptr;
        gObserverState = 0;
        fake.sendVIStateChanged = OnState;
        fake.hostNotice = OnNotice;
        fake.panelMessage = OnPanel;
        fake.findVIRef = OnFindRef;
        fake.viObserver = OnObserver;
        fake.observerState = OnObserverState;
        PanelHooksSetFake(&fake);
        DBSetDebugPrinting(1);
    }
    void TearDown() override {
        RunCleanupProcs(nullptr);
        PanelHooksSetFake(nullptr);
        LoaderHooksSetLoadedVIs(nullptr);
        SetEngineRunFlag(0);
        for (UHandle h : lists) DSDisposeHandle(h);
        WEventRec e;
        while (WEventQTakeAny(&e)) MgReleaseEvent(&e);
    }
    void Name(genvi::VI& v, const std::string& n) {
        gNames[v.Handle()] = n;
        gNames[v.D()] = n;
    }
    int32_t row = 0;
    PanelHooksFake fake{};
    std::vector<UHandle> lists;
};

// ---- the run command over states and marks, without a run ----

TEST_F(RunControl, TheRunCommandOverStatesKindsAndMarks) {
    kfix::TestDS d;
    VIHandle vi = d.VI();
    LoaderHooksSetLoadedVIs(vi);
    struct Row {
        uint32_t eState, instrState, flags, flags2;
        int16_t kind;
        Bool32 restart;
        int32_t mode;
        MgErr want;
        const char* printed;  // a text DBPrintf shows, or null
    } rows[] = {
        {0, 0, 0, 0, 2, 1, 0, 1003, nullptr},
        {1, 0, 0, 0, 2, 1, 1, 1003, nullptr},
        {5, 0, 0, 0, 2, 1, 1, 1003, nullptr},
        {13, 0, 0, 0, 2, 1, 1, 1003, nullptr},
        {2, 0, 0, 0, 2, 1, 0, 1000, "can not be run. eState=0x2"},
        {4, 0, 0, 0, 2, 1, 0, 1000, "eState=0x4"},
        {6, 0, 0, 0, 2, 1, 0, 1000, "eState=0x6"},
        {8, 0, 0, 0, 2, 1, 0, 1000, "eState=0x8"},
        {9, 0, 0, 0, 2, 1, 0, 1000, "eState=0x9"},
        {14, 0, 0, 0, 2, 1, 0, 1000, "eState=0xE"},
        {3, 0, 0, 0, 2, 1, 0, 1000, "unknown eState=0x3"},
        {10, 0, 0, 0, 2, 1, 0, 1000, "unknown eState=0xA"},
        {12, 0, 0, 0, 2, 1, 0, 1000, "unknown eState=0xC"},
        {15, 0, 0, 0, 2, 1, 0, 1000, "unknown eState=0xF"},
        {7, 0, 0, 0, 2, 0, 0, 1000, nullptr},  // restart not allowed
        {1, 0x400, 0, 0, 2, 1, 1, 1003, nullptr},  // run continuously alone refuses nothing
        {1, 0x800, 0, 0, 2, 1, 0, 1000, nullptr},
        {1, 0x400000, 0, 0, 2, 1, 0, 1000, nullptr},
        {1, 0, 0x20000, 0, 2, 1, 0, 1035, nullptr},  // a subroutine VI
        {0, 0, 0x20000, 0, 2, 1, 0, 1003, nullptr},
        {1, 0, 0, 0, 8, 1, 0, 0, nullptr},  // not kind 2: nothing started
        {1, 0, 0, 0x40000000, 2, 1, 1, 0, nullptr},  // remote-panel: sent, mode ignored
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.eState);
        (*vi)->execState = r.eState;
        (*vi)->instrState = r.instrState;
        (*vi)->flags = r.flags;
        (*vi)->flags2 = r.flags2;
        (*vi)->kind = r.kind;
        ReportRecorder rec;
        EXPECT_EQ(DoRunCommand(d.D(), r.restart, r.mode), r.want);
        if (r.printed) {
            EXPECT_TRUE(rec.Saw(r.printed));
        }
        EXPECT_EQ(EStateOf(vi), r.eState);  // nothing ran
        EXPECT_EQ(d->topQE.state, 0);
    }
    // A remote-panel VI's run command goes to its server only while the
    // observer takes commands.
    gNames[vi] = "V";
    (*vi)->execState = 1;
    (*vi)->kind = 2;
    (*vi)->flags2 = 0x40000000;
    gLog.clear();
    gObserverState = 1;
    EXPECT_EQ(DoRunCommand(d.D(), 1, 0), noErr);
    EXPECT_TRUE(Log().empty());
    gObserverState = 3;
    EXPECT_EQ(DoRunCommand(d.D(), 1, 0), noErr);
    EXPECT_EQ(Log(), std::vector<std::string>{"V:panel4"});
    (*vi)->flags2 = 0;
    // A VI reference holds the data space: active, it is refused; else it
    // becomes active, and a target that is no plain VI gets 1035.
    uint32_t ref = 0x1000000;
    gRef = &ref;
    ReportRecorder rec;
    EXPECT_EQ(DoRunCommand(d.D(), 1, 0), 1000);
    EXPECT_TRUE(rec.Saw("This target VI is already active"));
    ref = 0;
    (*vi)->kind = 8;
    EXPECT_EQ(DoRunCommand(d.D(), 1, 0), 1035);
    EXPECT_EQ(ref, 0x1000000u);
    gRef = nullptr;
    // Abort is refused outside the running states without an active
    // reference; a reset of an idle VI does nothing, one in a state no run
    // is in reports and does nothing.
    (*vi)->kind = 2;
    for (uint32_t s : {0u, 1u, 4u, 5u, 7u, 13u}) {
        (*vi)->execState = s;
        EXPECT_EQ(AbortDS(d.D(), 1), 1000) << s;
    }
    (*vi)->execState = 5;
    ReportRecorder resets;
    EXPECT_EQ(Reset(d.D(), 1), noErr);
    EXPECT_TRUE(resets.Saw("Reset: unexpected eState 0x5"));
    EXPECT_EQ(d->finishing, 0);
    (*vi)->execState = 2;
    EXPECT_EQ(Reset(d.D(), 1), noErr);  // not run active: nothing to reset
    EXPECT_EQ(d->finishing, 0);
}

TEST_F(RunControl, TheToggleOverStates) {
    kfix::TestDS d;
    VIHandle vi = d.VI();
    LoaderHooksSetLoadedVIs(vi);
    for (uint32_t s : {0u, 4u}) {
        (*vi)->execState = s;
        (*vi)->instrState = 0;
        ToggleRunContinuously(vi);
        EXPECT_EQ((*vi)->instrState, 0u) << s;
    }
    for (uint32_t s : {2u, 6u, 14u}) {
        (*vi)->execState = s;
        (*vi)->instrState = 0;
        ToggleRunContinuously(vi);
        EXPECT_EQ((*vi)->instrState, kVIRunContinuously) << s;
        ToggleRunContinuously(vi);
        EXPECT_EQ((*vi)->instrState, 0u) << s;
    }
    for (uint32_t s : {3u, 8u, 10u, 12u, 15u}) {
        (*vi)->execState = s;
        (*vi)->instrState = kVIRunContinuously;
        ToggleRunContinuously(vi);
        EXPECT_EQ((*vi)->instrState, 0u) << s;
        EXPECT_EQ(EStateOf(vi), s);
    }
}

// A background subVI of a normal caller runs at normal; when a high caller
// starts, at high: its row follows.
TEST_F(RunControl, ASubVITakesTheHighestPriorityOfItsCallers) {
    kfix::TestDS t(1, false, 1), h(1, false, 1), s(1, false, 0);
    (*h.VI())->priority = 3;  // its data space still at normal until it starts
    UHandle callers = ListOf({t.VI(), h.VI()}), none = ListOf({}), tSubs = ListOf({s.VI()}), hSubs = ListOf({s.VI()});
    lists = {callers, none, tSubs, hSubs};
    (*s.VI())->callers = callers;
    (*s.VI())->subVIs = none;
    (*t.VI())->subVIs = tSubs;
    (*h.VI())->subVIs = hSubs;
    (*t.VI())->callers = (*h.VI())->callers = none;
    UpdateDSExecSystem(s.VI());  // as the linker does once S is linked
    EXPECT_EQ(s->priority, 0);
    EXPECT_EQ(s->effectivePriority, 1);
    EXPECT_EQ(s->runQueueRow, GetQueueRow(1, 1));
    UpdateDSExecSystem(h.VI());  // H starts
    EXPECT_EQ(h->effectivePriority, 3);
    EXPECT_EQ(h->runQueueRow, GetQueueRow(3, 1));
    EXPECT_EQ(s->effectivePriority, 3);
    EXPECT_EQ(s->runQueueRow, GetQueueRow(3, 1));
    EXPECT_GT(ExecRowThreadCount(GetQueueRow(3, 1)), 0);
    // A VI without callers keeps its own priority; subroutine priority is
    // never an effective one.
    (*s.VI())->callers = none;
    s->effectivePriority = 2;
    UpdateDSExecSystem(s.VI());
    EXPECT_EQ(s->effectivePriority, 0);
    (*s.VI())->priority = 5;
    s->effectivePriority = 1;
    UpdateDSExecSystem(s.VI());
    EXPECT_EQ(s->effectivePriority, 1);
}

// Request 9: a subVI whose caller runs is marked running under it; once
// the call is over, its reservation is looked at again.
TEST_F(RunControl, TheSubVIRunStateFollowsItsCaller) {
    kfix::TestDS t, s;
    UHandle none = ListOf({});
    lists = {none};
    for (VIHandle v : {t.VI(), s.VI()}) (*v)->callers = (*v)->subVIs = none;
    (*t.VI())->nextLoaded = s.VI();
    LoaderHooksSetLoadedVIs(t.VI());
    gNames[s.VI()] = gNames[s.D()] = "S";
    (*t.VI())->execState = 2;
    (*s.VI())->execState = 4;
    s->busy = 1;
    s->rights.owner = t.Top();
    s->runningAsSubVI = 1;
    const uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.VI()));
    UpdateSubVIRunState(word);
    EXPECT_EQ(EStateOf(s.VI()), 12u);
    s->busy = 0;
    s->rights.owner = nullptr;
    s->runningAsSubVI = 0;
    UpdateSubVIRunState(word);
    EXPECT_EQ(EStateOf(s.VI()), 4u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"S:27(12)", "S:27(4)", "S:panel22", "S:45", "S:panel34"}));
    // A word that names no loaded VI is left alone.
    UpdateSubVIRunState(word + 4);
    EXPECT_EQ(Log().size(), 5u);
}

// Request 7: a data space started with a QE and still running finishes
// (state 12); otherwise the finished path (state 7) with its run counter
// raised and its running byte cleared. Its QEs from index 2 are disarmed.
TEST_F(RunControl, TheFinishRequestOfASecondEntryRun) {
    kfix::TestDS d(1);
    LoaderHooksSetLoadedVIs(d.VI());
    const uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.D()));
    (*d.VI())->execState = 9;
    d->running = 1;
    d.Callee()->armed = d.Clump(0)->armed = 1;
    HandleDSFinishRequest(word);
    EXPECT_EQ(EStateOf(d.VI()), 12u);
    EXPECT_EQ(d->finishState, 2);
    EXPECT_EQ(d->running, 1);
    EXPECT_EQ(d.Callee()->armed + d.Clump(0)->armed, 0);
    uint32_t counter = d->runCounter;
    d->startedWithoutQE = 1;
    HandleDSFinishRequest(word);
    EXPECT_EQ(EStateOf(d.VI()), 7u);
    EXPECT_EQ(d->finishState, 0);
    EXPECT_EQ(d->finishPending, 1);
    EXPECT_EQ(d->running, 0);
    EXPECT_EQ(d->runCounter, counter + 1);
}

std::atomic<int> gResumedRuns{0};
extern "C" uint32_t ResumedChunk(QElement*, int32_t, int32_t, VIDataSpace*) {
    ++gResumedRuns;
    return 0;
}

// Host opcode 48: the paused QEs go back to their contexts' queues in
// order, their nodes marked resumed, the host told of each.
TEST_F(RunControl, PausedQEsAreQueuedAgain) {
    kfix::TestDS d(2);
    gNames[d.D()] = "D";
    uint8_t nodes[4 * 8] = {};
    d->nodeTable = nodes;
    d->nodeCount = 8;
    ASSERT_EQ(NewExeQ(&d->pausedQueue, 1), noErr);
    PauseRecord pr{};
    pr.node = 5;
    PauseRecord outside{};
    outside.node = 8;  // no such node: nothing is marked
    ExecContext* c = kfix::ContextOfRow(row);
    QElement* a = d.Clump(0);
    QElement* b = d.Clump(1);
    a->savedResume = &pr;
    b->savedResume = &outside;
    a->boundContext = b->boundContext = c;
    a->level = b->level = 0;
    a->resume = b->resume = reinterpret_cast<void*>(&ResumedChunk);
    gResumedRuns = 0;
    ExeQEnqueue(d->pausedQueue, a);
    ExeQEnqueue(d->pausedQueue, b);
    ResumePausedQEsOf(d.VI(), 0);
    EXPECT_EQ(nodes[4 * 5], 2);
    EXPECT_EQ(nodes[4 * 8 - 4], 0);
    EXPECT_EQ(d->pausedQueue->count, 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{"?:47", "?:47"}));
    EXPECT_TRUE(kfix::WaitFor([] { return gResumedRuns.load() == 2; }));
    WaitDSNotExecuting(d.D());
    DisposeExeQ(d->pausedQueue);
    d->pausedQueue = nullptr;
}

// ---- runs of generated VIs ----

// T calls the non-reentrant S once and ends; S counts its calls in U0.
struct CallPair {
    Emitter ce, se;
    std::unique_ptr<genvi::VI> caller, callee;
    CallPair() {
        Label cinit = ce.NewLabel(), ctop = ce.NewLabel(), after = ce.NewLabel(), cabort = ce.NewLabel();
        ce.Bind(cinit);
        InitEntry(ce, ctop, true);
        ce.Bind(ctop);
        SubVICall call;
        call.nodeOffset = static_cast<int32_t>(ds::kNode);
        call.linkOffset = static_cast<int32_t>(ds::kLink);
        call.afterCall = after;
        call.abortExit = cabort;
        CallNonReentrantSubVI(ce, call);
        FinishByStep(ce, ChunkReturn::ret);
        ce.Bind(cabort);
        FinishByStep(ce, ChunkReturn::ret);

        Label sinit = se.NewLabel(), sstart = se.NewLabel(), entry = se.NewLabel(), sabort = se.NewLabel();
        se.Bind(sinit);
        InitEntry(se, sstart, true);
        se.Bind(sstart);
        ReturnZero(se, ChunkReturn::ret);
        se.Bind(entry);
        CalleePrologue(se, sabort, ChunkReturn::ret);
        se.IncMem(Mem::At(Reg::ebp, ds::U(0)));
        CalleeEpilogue(se, sabort, ChunkReturn::ret);
        SubVIEpilogue(se, entry, ChunkReturn::ret);
        se.Bind(sabort);
        ReturnZero(se, ChunkReturn::ret);

        SetupSpec callerSpec;
        callerSpec.nodes = 3;
        caller = std::make_unique<genvi::VI>(callerSpec, ce, cinit, Label{});
        callee = std::make_unique<genvi::VI>(setupfix::Empty(), se, sinit, entry);
    }
};

uint32_t gActivations[2];
genvi::VI* gT = nullptr;
void CountActivation(VIDataSpace* ds) { ++gActivations[ds == gT->D() ? 0 : 1]; }
std::vector<uint32_t> gCleanups;
MgErr Cleanup(uint32_t data) {
    gCleanups.push_back(data);
    return noErr;
}

TEST_F(RunControl, ATopLevelRunReservesItsSubVIAndEndsIdle) {
    CallPair p;
    genvi::VI& t = *p.caller;
    genvi::VI& s = *p.callee;
    ASSERT_EQ(t.Load(), noErr);
    ASSERT_EQ(s.Load(), noErr);
    DSHandle link = s.H();
    memcpy(t.At(ds::kLink), &link, 4);
    Name(t, "T");
    Name(s, "S");
    t.Record().subVIs = ListOf({s.Handle()});
    s.Record().callers = ListOf({t.Handle()});
    t.Record().callers = ListOf({});
    s.Record().subVIs = ListOf({});
    lists = {t.Record().subVIs, s.Record().callers, t.Record().callers, s.Record().subVIs};
    t.Record().execState = s.Record().execState = 1;
    t.Record().nextLoaded = s.Handle();
    LoaderHooksSetLoadedVIs(t.Handle());
    gT = &t;
    gActivations[0] = gActivations[1] = 0;
    t.D()->cprocs->activate = reinterpret_cast<void*>(CountActivation);
    s.D()->cprocs->activate = reinterpret_cast<void*>(CountActivation);
    gCleanups.clear();
    ASSERT_EQ(CleanTblSet(t.Handle(), nullptr, Cleanup, 2, 2, nullptr, nullptr), 1);
    ASSERT_EQ(CleanTblSet(t.Handle(), nullptr, Cleanup, 3, 3, nullptr, nullptr), 1);

    ASSERT_EQ(DoRunCommand(t.D(), 1, 0), noErr);
    EXPECT_EQ(EStateOf(t.Handle()), 2u);
    EXPECT_EQ(EStateOf(s.Handle()), 4u);
    EXPECT_TRUE(AnyVIRunning());
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(t.Handle()) == 1 && !t.D()->runActive; }));
    WaitDSNotExecuting(t.D());
    WaitDSNotExecuting(s.D());
    EXPECT_EQ(s.U(0), 1u);
    std::vector<std::string> log = Log();
    size_t start = IndexOf(log, "T:1159"), reserve = IndexOf(log, "S:1165(1)"), end = IndexOf(log, "T:1187"),
           release = IndexOf(log, "S:1166");
    EXPECT_LT(start, reserve);
    EXPECT_LT(reserve, end);
    EXPECT_LT(end, release);
    EXPECT_LT(release, log.size());
    // Each activation hook once on and once off; the final procedure
    // before the other, each once.
    EXPECT_EQ(gActivations[0], 2u);
    EXPECT_EQ(gActivations[1], 2u);
    EXPECT_EQ(gCleanups, (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(EStateOf(s.Handle()), 1u);
    EXPECT_EQ(s.Record().reservations, 0);
    EXPECT_EQ(t.D()->activationCount + s.D()->activationCount, 0);
    EXPECT_EQ(t.D()->running + t.D()->finishing, 0);
    EXPECT_FALSE(RunningListContains(t.H()));
    EXPECT_FALSE(AnyVIRunning());
    // A second run takes the same path.
    ASSERT_EQ(DoRunCommand(t.D(), 1, 0), noErr);
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(t.Handle()) == 1 && !t.D()->runActive; }));
    WaitDSNotExecuting(t.D());
    EXPECT_EQ(s.U(0), 2u);
    EXPECT_EQ(EStateOf(s.Handle()), 1u);
}

// A top-level VI that counts its runs in U0 and ends; or loops for ever,
// watching for its abort.
std::unique_ptr<genvi::VI> CountingVI(Emitter& e, bool forever) {
    Label init = e.NewLabel(), top = e.NewLabel(), abortTop = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top, true);
    e.Bind(top);
    e.IncMem(Mem::At(Reg::ebp, ds::U(0)));
    if (forever) {
        Label again = e.NewLabel(), loop = e.NewLabel();
        e.Bind(again);
        e.Bind(loop);
        e.IncMem(Mem::At(Reg::ebp, ds::U(1)));
        PollBackEdge(e, QERef::TopLevel(), again, abortTop, ChunkReturn::ret);
        e.Jmp(loop);
    }
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(abortTop);
    FinishByStep(e, ChunkReturn::ret);
    auto v = std::make_unique<genvi::VI>(setupfix::Empty(), e, init, Label{});
    v->Record().callers = ListOf({});
    v->Record().subVIs = ListOf({});
    return v;
}

// Generated code calls the menu primitives and the clean-up table: slot
// 599 fills its error cluster (U4) with 88, 600-605 and 607 answer 9 and
// 606 answers 0 (U0 sums them, U1 keeps 606's), and slot 445 registers a
// final procedure for the VI's own run, which its end runs once.
uint32_t gFinalRuns = 0;
MgErr CountFinal(uint32_t data) {
    gFinalRuns += data;
    return noErr;
}

TEST_F(RunControl, GeneratedCodeCallsTheMenuPrimitivesAndTheCleanupTable) {
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top, true);
    e.Bind(top);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, ds::U(4)));
    CallSlotCdecl(e, 599, {Arg::R(Reg::eax), Arg::Imm(1234), Arg::R(Reg::ebp)});
    for (uint32_t slot = 600; slot <= 607; ++slot) {
        CallSlotCdecl(e, slot, {Arg::Imm(1), Arg::Imm(2)});
        if (slot == 606) e.Store(Mem::At(Reg::ebp, ds::U(1)), Reg::eax);
        e.AluMR(Alu::add, Mem::At(Reg::ebp, ds::U(0)), Reg::eax);
    }
    CallSlotCdecl(e, 445, {Arg::Imm(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&CountFinal))), Arg::Imm(1),
                           Arg::Imm(3)});
    e.Store(Mem::At(Reg::ebp, ds::U(2)), Reg::eax);
    FinishByStep(e, ChunkReturn::ret);
    genvi::VI v(setupfix::Empty(), e, init, {});
    ASSERT_EQ(v.Load(), noErr);
    v.Record().callers = ListOf({});
    v.Record().subVIs = ListOf({});
    lists = {v.Record().callers, v.Record().subVIs};
    v.Record().execState = 1;
    LoaderHooksSetLoadedVIs(v.Handle());
    gFinalRuns = 0;
    ASSERT_EQ(DoRunCommand(v.D(), 1, 0), noErr);
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(v.Handle()) == 1 && !v.D()->runActive; }));
    WaitDSNotExecuting(v.D());
    EXPECT_EQ(v.U(0), 7u * 9u);
    EXPECT_EQ(v.U(1), 0u);
    EXPECT_EQ(v.U(2), 1u);  // registered
    uint8_t* cluster = v.At(ds::U(4));
    int32_t code;
    memcpy(&code, cluster + 1, 4);
    EXPECT_EQ(cluster[0], 1);
    EXPECT_EQ(code, 88);
    EXPECT_EQ(gFinalRuns, 1u);
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 0);
}

TEST_F(RunControl, RunContinuouslyRestartsUntilTheToggleClearsIt) {
    Emitter e;
    auto v = CountingVI(e, false);
    ASSERT_EQ(v->Load(), noErr);
    Name(*v, "V");
    v->Record().execState = 1;
    LoaderHooksSetLoadedVIs(v->Handle());
    ToggleRunContinuously(v->Handle());  // idle: set, and the run starts
    EXPECT_TRUE(v->Record().instrState & kVIRunContinuously);
    ASSERT_TRUE(PumpUntil([&] { return v->U(0) >= 3; }));
    EXPECT_EQ(EStateOf(v->Handle()), 2u);
    ToggleRunContinuously(v->Handle());  // running: cleared, the current run ends
    EXPECT_FALSE(v->Record().instrState & kVIRunContinuously);
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(v->Handle()) == 1 && !v->D()->runActive; }));
    WaitDSNotExecuting(v->D());
    uint32_t runs = v->U(0);
    for (int i = 0; i < 20; ++i) WMainLoop(0, 1);
    EXPECT_EQ(v->U(0), runs);
    EXPECT_FALSE(RunningListContains(v->H()));
}

TEST_F(RunControl, AnAbortEndsALoopingRunForGood) {
    Emitter e;
    auto v = CountingVI(e, true);
    ASSERT_EQ(v->Load(), noErr);
    Name(*v, "V");
    v->Record().execState = 1;
    LoaderHooksSetLoadedVIs(v->Handle());
    ASSERT_EQ(DoRunCommand(v->D(), 1, 0), noErr);
    SetRunContinuously(v->Handle());
    ASSERT_TRUE(PumpUntil([&] { return v->U(1) > 1000; }));
    // The waiting abort keeps the main loop going itself until the data
    // space left the running list.
    EXPECT_EQ(AbortDS(v->D(), 1), noErr);
    EXPECT_FALSE(RunningListContains(v->H()));
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(v->Handle()) == 1 && !v->D()->runActive; }));
    WaitDSNotExecuting(v->D());
    EXPECT_EQ(v->U(0), 1u);  // not restarted
    EXPECT_EQ(v->D()->running, 0);
    EXPECT_EQ(v->D()->topQE.armed, 0);
    EXPECT_FALSE(v->Record().instrState & kVIRunContinuously);
    EXPECT_FALSE(EngineResetting());
    // An abort of the ended run is refused; a stale stop request, one for
    // a data space no loaded VI has, and a second end do nothing.
    EXPECT_EQ(AbortDS(v->D(), 1), 1000);
    uint32_t counter = v->D()->runCounter;
    HandleStopVIRequest(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v->H())), 0, 0, 0, counter - 1);
    HandleStopVIRequest(0x1234, 0, 0, 0, counter);
    HandleTopLevelRunEnd(0x1234);
    HandleDSFinishRequest(0x1234);
    HandleAbortTopLevelRequest(0x1234);
    EXPECT_EQ(v->D()->finishing, 0);
    EXPECT_EQ(EStateOf(v->Handle()), 1u);
}

// A node error stops the VI (request 8): the reset it runs sends the QE on
// to its continuation, which ends the run (request 6); the data space
// leaves the running list there and the VI is idle. A second request 8 of
// the same run, now stale, does nothing.
TEST_F(RunControl, ANodeErrorStopsTheVIThroughItsReset) {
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
    e.IncMem(Mem::At(Reg::ebp, ds::U(0)));
    FinishByStep(e, ChunkReturn::ret);
    genvi::VI v(setupfix::Empty(), e, init, {});
    ASSERT_EQ(v.Load(), noErr);
    v.Record().callers = ListOf({});
    v.Record().subVIs = ListOf({});
    lists = {v.Record().callers, v.Record().subVIs};
    Name(v, "V");
    v.Record().execState = 1;
    LoaderHooksSetLoadedVIs(v.Handle());
    ASSERT_EQ(DoRunCommand(v.D(), 1, 0), noErr);
    uint32_t counter = v.D()->runCounter;
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(v.Handle()) == 1 && !v.D()->runActive; }));
    WaitDSNotExecuting(v.D());
    EXPECT_EQ(v.U(0), 1u);
    EXPECT_FALSE(RunningListContains(v.H()));
    EXPECT_EQ(v.D()->running + v.D()->finishing, 0);
    HandleStopVIRequest(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.H())), 0, 7, 1097, counter);
    EXPECT_EQ(v.D()->finishing, 0);
    EXPECT_EQ(EStateOf(v.Handle()), 1u);
}

// ---- synchronous runs ----

struct Fields {
    QElement* current;
    QElement* syncTop;
    int32_t keepRunning, inKernel;
    QElement* subroutineCaller;
    int32_t externalCall;
    bool operator==(const Fields&) const = default;
};
Fields FieldsOf(const ExecContext* c) {
    return {c->currentQE, c->syncTopQE, c->keepRunning, c->inKernel, c->subroutineCaller, c->externalCall};
}

// One synchronous run on the context: it returned after step 6 with the
// run counted once, its six fields as they were, the VI idle.
void RunOnce(ExecContext* c, syncpair::Pair& p, std::string* failure) {
    Fields before = FieldsOf(c);
    RunDSSynchronously(c, p.d);
    if (p.Runs() != 1) *failure += " runs=" + std::to_string(p.Runs());
    if (p.Completion() != 2) *failure += " completion=" + std::to_string(p.Completion());
    if (!(FieldsOf(c) == before)) *failure += " fields changed";
    if (EStateOf(p.d->vi) != 1 || p.d->runActive) *failure += " not idle";
}

TEST_F(RunControl, SynchronousRunsOnTheMainThreadAndOnForeignThreads) {
    syncpair::Pair onMain;
    ASSERT_TRUE(onMain.ok);
    ExecContext* c = GetCurrentEC();
    ASSERT_NE(c, nullptr);
    c->subroutineCaller = onMain.d->clumps;  // kept aside and restored (null here)
    c->externalCall = 1;
    std::string failure;
    RunOnce(c, onMain, &failure);
    EXPECT_EQ(failure, "");
    c->externalCall = 0;
    // Four foreign threads at once, each on the context it is lent.
    std::unique_ptr<syncpair::Pair> pairs[4];
    std::string failures[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) pairs[i] = std::make_unique<syncpair::Pair>();
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            ExecContext* fc = GetThreadEC();
            if (!fc) {
                failures[i] = "no context";
                return;
            }
            RunOnce(fc, *pairs[i], &failures[i]);
            ReleaseForeignThreadEC(1);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(failures[i], "") << i;
    // A run nested in another's chunk: the inner one ends first, then the
    // outer one goes on to its own end.
    syncpair::Pair outer, inner;
    outer.nested = &inner;
    failure.clear();
    RunOnce(c, outer, &failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(inner.Runs(), 1u);
    EXPECT_EQ(inner.Completion(), 2);
    // No call record: an internal fault, reported.
    syncpair::Pair none;
    none.d->waitingCallRecord = nullptr;
    ReportRecorder fatal;
    RunDSSynchronously(c, none.d);
    EXPECT_EQ(fatal.Reports(), 1);
    EXPECT_TRUE(fatal.Saw("no call record"));
    EXPECT_EQ(none.Runs(), 0u);
}

// A reset made while a waiting reset runs (here from the main loop that
// the waiting one keeps going) does not wait itself.
struct Nested {
    kfix::TestDS* e = nullptr;
    bool ran = false, resetting = false, stillListed = false;
};
Nested gNested;
void NestedReset(uint32_t, uint32_t, uint32_t, uint32_t) {
    gNested.resetting = EngineResetting();
    Reset(gNested.e->D(), 1);
    gNested.stillListed = RunningListContains(gNested.e->H());
    gNested.ran = true;
    // Its QEs done: the waiting reset may end.
    gNested.e->Callee()->armed = gNested.e->Clump(0)->armed = 0;
}

TEST_F(RunControl, AResetInsideAResetDoesNotWait) {
    kfix::TestDS e(1);
    (*e.VI())->execState = 2;
    e->runActive = 1;
    ASSERT_EQ(DSStartRun(nullptr, e.R()), 1);  // E listed, its QEs armed: it stays listed
    Emitter em;
    auto v = CountingVI(em, true);
    ASSERT_EQ(v->Load(), noErr);
    v->Record().execState = 1;
    (*e.VI())->nextLoaded = v->Handle();
    LoaderHooksSetLoadedVIs(e.VI());
    ASSERT_EQ(DoRunCommand(v->D(), 1, 0), noErr);
    ASSERT_TRUE(PumpUntil([&] { return v->U(1) > 100; }));
    gNested = Nested{&e};
    ASSERT_EQ(WPostCallback(NestedReset, 0, 0, 0, 0, 0, 0), noErr);
    EXPECT_EQ(AbortDS(v->D(), 1), noErr);
    EXPECT_TRUE(gNested.ran);
    EXPECT_TRUE(gNested.resetting);
    EXPECT_TRUE(gNested.stillListed);
    EXPECT_FALSE(RunningListContains(e.H()));
    EXPECT_FALSE(EngineResetting());
    ASSERT_TRUE(PumpUntil([&] { return EStateOf(v->Handle()) == 1 && !v->D()->runActive; }));
    WaitDSNotExecuting(v->D());
    (*e.VI())->nextLoaded = nullptr;
}

}  // namespace
