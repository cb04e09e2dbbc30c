// Probes on data spaces laid out as compiled code lays them out: hooking
// and unhooking in each state, values sent to generic probes (a number, a
// string slice, queue refnums), custom probe runs the QE waits for, the
// data space's run start ending a probe's wait, and signal entries that do
// not fit the data space.
#include "qvsource/exec/probe.h"

#include <gtest/gtest.h>

#include <climits>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/probehooks_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/kernelfixture.h"
#include "tests/probefixture.h"
#include "tests/testsupport.h"

namespace {

using pfix::kI32TD;
using pfix::kQueueTD;
using pfix::kSliceTD;
using pfix::kStringTD;
using pfix::Probed;
using pfix::ProbeVI;
using pfix::WrittenLog;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

std::vector<VIHandle> gStarted;
std::vector<VIHandle> gPurgeHold;
MgErr RecordStart(VIHandle vi) {
    gStarted.push_back(vi);
    return noErr;
}
void RecordPurgeable(VIHandle vi, Bool32 purgeable) {
    if (purgeable)
        std::erase(gPurgeHold, vi);
    else
        gPurgeHold.push_back(vi);
}
// Queue 0x1234 is "Q1", 0x5678 has no name, others are no queues.
MgErr QueueNames(int32_t kind, uint32_t refnum, LStrHandle* name) {
    if (kind != 18) return mgArgErr;
    if (refnum == 0x1234) return LStrHSet(name, 2, "Q1");
    if (refnum == 0x5678) return LStrHSet(name, 0, nullptr);
    return mgArgErr;
}

class Probes : public ::testing::Test {
  protected:
    void SetUp() override {
        WrittenLog().clear();
        gStarted.clear();
        gPurgeHold.clear();
        ProbeHooksSet({RecordStart, nullptr, nullptr, nullptr, RecordPurgeable, QueueNames});
        // Signals: 1 an I32 of 42, 2 a string slice, 3 a queue refnum, 4 an
        // I32 through a pointer.
        int32_t i32 = vi.AddTD(kI32TD), slice = vi.AddTD(kSliceTD), queue = vi.AddTD(kQueueTD);
        vi.Put(Probed::kData, int32_t{42});
        static const char kText[] = "hello";
        vi.Put(Probed::kData + 16, reinterpret_cast<uint32_t>(kText));
        vi.Put(Probed::kData + 20, int32_t{5});
        vi.Put(Probed::kData + 24, int32_t{1});
        vi.Put(Probed::kData + 32, uint32_t{0x1234});
        vi.Put(Probed::kData + 40, reinterpret_cast<uint32_t>(vi.At(Probed::kData)));
        vi.Signal(1, Probed::kData, i32);
        vi.Signal(2, Probed::kData + 16, slice);
        vi.Signal(3, Probed::kData + 32, queue);
        vi.Signal(4, kSignalPointer | (Probed::kData + 40), i32);
        LoaderHooksSetLoadedVIs(vi.VI());
        c = kfix::ContextOfRow(GetQueueRow(1, 1));
        qe = &vi.D()->rights.calleeQE;
        qe->dataSpace = vi.D();
        qe->index = kCalleeQEIndex;
        qe->boundContext = c;
    }
    void TearDown() override {
        ProbeHooksSet({});
        LoaderHooksSetLoadedVIs(nullptr);
        kfix::Drain(c->runQueue);
    }
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (auto& w : WrittenLog()) out.push_back(w.text);
        WrittenLog().clear();
        return out;
    }
    Probed vi;
    ExecContext* c = nullptr;
    QElement* qe = nullptr;
};

TEST_F(Probes, HookingChecksItsArgumentsAndMarksNodes) {
    ProbeVI p(1, kI32TD), q(1, kI32TD);
    Probed other;  // not loaded
    struct Case {
        DSHandle dsh;
        int32_t node, signal, result;
    } cases[] = {
        {other.H(), 1, 1, 1}, {vi.H(), 8, 1, 1}, {vi.H(), -1, 1, 1}, {vi.H(), 1, 0, 1}, {vi.H(), 1, 5, 1},
        {nullptr, 1, 1, 1},
    };
    for (const Case& k : cases) EXPECT_EQ(HookProbe(p.VI(), k.dsh, k.node, k.signal), k.result) << k.node;
    EXPECT_EQ(vi.D()->probeList, nullptr);
    ASSERT_EQ(HookProbe(p.VI(), vi.H(), 3, 1), 0);
    ASSERT_EQ(HookProbe(q.VI(), vi.H(), 3, 4), 0);
    EXPECT_EQ(vi.D()->probeList, q.VI());
    EXPECT_EQ(vi.NodeProbeByte(3), 1);
    EXPECT_TRUE(ProbeIsHooked(p.VI()));
    // Hooking again moves the probe: no cycle, the node keeps its mark
    // while q stays there.
    ASSERT_EQ(HookProbe(p.VI(), vi.H(), 5, 1), 0);
    ASSERT_EQ(HookProbe(p.VI(), vi.H(), 5, 1), 0);
    EXPECT_EQ(vi.D()->probeList, p.VI());
    EXPECT_EQ(p.Rec().probeWord[3], reinterpret_cast<uint32_t>(q.VI()));
    EXPECT_EQ(q.Rec().probeWord[3], 0u);
    EXPECT_EQ(vi.NodeProbeByte(3), 1);
    EXPECT_EQ(vi.NodeProbeByte(5), 1);
    UnhookProbe(q.VI());
    EXPECT_EQ(vi.NodeProbeByte(3), 0);
    EXPECT_FALSE(ProbeIsHooked(q.VI()));
    UnhookProbe(q.VI());  // not hooked: left as it is
    // Node 0 and a VI that asks for no marks get none.
    vi.Rec().instrState = kInstrNoProbeMarks;
    ASSERT_EQ(HookProbe(q.VI(), vi.H(), 6, 1), 0);
    EXPECT_EQ(vi.NodeProbeByte(6), 0);
    vi.Rec().instrState = 0;
    ASSERT_EQ(HookProbe(q.VI(), vi.H(), 0, 1), 0);
    EXPECT_EQ(vi.NodeProbeByte(0), 0);
    // Closing the data space's probes empties the list.
    CloseDSProbes(vi.H());
    EXPECT_EQ(vi.D()->probeList, nullptr);
    EXPECT_EQ(vi.NodeProbeByte(5), 0);
    EXPECT_EQ(p.Rec().probeWord[0], 0u);
}

TEST_F(Probes, UnhookingOddVIsAndBadDataSpaces) {
    ProbeVI p(1, kI32TD), locked(2, kI32TD), custom(2, kI32TD);
    locked.Rec().flags2 = kVILocked;
    ReportRecorder rec;
    UnhookProbe(locked.VI());
    EXPECT_TRUE(rec.Lines().empty());
    locked.Rec().kind = 3;
    UnhookProbe(locked.VI());
    EXPECT_TRUE(rec.Saw("unexpected VI type in UnHookProbe"));
    rec.Clear();
    // A custom probe is kept loaded while hooked, reset when unhooked.
    ASSERT_EQ(HookProbe(custom.VI(), vi.H(), 2, 1), 0);
    EXPECT_EQ(gPurgeHold, std::vector<VIHandle>{custom.VI()});
    UnhookProbe(custom.VI());
    EXPECT_TRUE(gPurgeHold.empty());
    ASSERT_EQ(HookProbe(p.VI(), vi.H(), 2, 1), 0);
    vi.D()->tag = 0;
    UnhookProbe(p.VI());
    EXPECT_TRUE(rec.Saw("bad DS handle in UnhookProbe"));
    EXPECT_EQ(vi.D()->probeList, p.VI());
    vi.D()->tag = kDataSpaceTag;
    UnhookProbe(p.VI());
    EXPECT_EQ(vi.D()->probeList, nullptr);
}

TEST_F(Probes, GenericProbesGetTheirValues) {
    ProbeVI number(1, kI32TD), text(1, kStringTD), wrongType(1, kStringTD), busy(1, kI32TD);
    ASSERT_EQ(HookProbe(number.VI(), vi.H(), 1, 1), 0);
    ASSERT_EQ(HookProbe(text.VI(), vi.H(), 1, 2), 0);
    ASSERT_EQ(HookProbe(wrongType.VI(), vi.H(), 1, 1), 0);
    ASSERT_EQ(HookProbe(busy.VI(), vi.H(), 1, 4), 0);
    busy.Rec().execState = 2;  // not idle: skipped
    EXPECT_EQ(RunNodeProbes(1, 4, vi.H(), qe), 0);
    auto sent = Sent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"42", "hello"}));
    busy.Rec().execState = 1;
    EXPECT_EQ(RunNodeProbes(4, 1, vi.H(), qe), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"42"});  // through the pointer
    EXPECT_EQ(RunNodeProbes(2, 1, vi.H(), qe), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"hello"});
    // A queue refnum as its name.
    ProbeVI queue(1, kStringTD);
    ASSERT_EQ(HookProbe(queue.VI(), vi.H(), 2, 3), 0);
    for (auto [refnum, want] : {std::pair<uint32_t, const char*>{0x1234, "Q1 - 0x1234"},
                                {0x5678, "Unnamed - 0x5678"}, {0x9999, "Not a Refnum"}}) {
        vi.Put(Probed::kData + 32, refnum);
        EXPECT_EQ(RunNodeProbes(3, 1, vi.H(), qe), 0);
        EXPECT_EQ(Sent(), std::vector<std::string>{want});
    }
    ReportRecorder rec;
    EXPECT_EQ(RunNodeProbes(0, 1, vi.H(), qe), 0);
    EXPECT_EQ(RunNodeProbes(1, 0, vi.H(), qe), 0);
    EXPECT_TRUE(rec.Saw("bad signals"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Probes, CustomProbesRunWhileTheQEWaits) {
    ProbeVI c1(2, kI32TD), c2(2, kI32TD), other(2, kStringTD), busy(2, kI32TD);
    QElement someone = {};
    busy.D()->probeWaiter = &someone;
    for (ProbeVI* p : {&c1, &c2, &other, &busy}) ASSERT_EQ(HookProbe(p->VI(), vi.H(), 1, 1), 0);
    EXPECT_EQ(RunNodeProbes(1, 1, vi.H(), qe), 1);
    EXPECT_EQ(qe->state, 1);
    // The other type and the busy one counted down at once.
    EXPECT_EQ(qe->probeWaitCount, 2);
    std::sort(gStarted.begin(), gStarted.end());
    std::vector<VIHandle> want = {c1.VI(), c2.VI()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gStarted, want);
    for (ProbeVI* p : {&c1, &c2}) {
        EXPECT_EQ(p->D()->probeWaiter, qe);
        int32_t v;
        memcpy(&v, p->Copy(0, 4), 4);
        EXPECT_EQ(v, 42);
        EXPECT_EQ(p->Params()->entries[0].address, p->Copy(0, 4));
        EXPECT_EQ(p->Params()->entries[2].address, p->Copy(1, 4));
    }
    EXPECT_EQ(other.D()->probeWaiter, nullptr);
    EXPECT_EQ(busy.D()->probeWaiter, &someone);
    EXPECT_TRUE(kfix::Drain(c->runQueue).empty());
    // A fresh start of a probe's data space ends its wait: params back at
    // copy 0, the QE released once; the second end schedules it.
    ProbeRunStarted(c1.D());
    EXPECT_EQ(c1.D()->probeWaiter, nullptr);
    EXPECT_EQ(c1.Params()->entries[0].address, c1.Copy(0, 0));
    EXPECT_EQ(qe->probeWaitCount, 1);
    EXPECT_TRUE(kfix::Drain(c->runQueue).empty());
    c2.D()->probeWaiter = nullptr;
    ReleaseProbeWaiter(qe);
    EXPECT_EQ(kfix::Drain(c->runQueue), std::vector<QElement*>{qe});
    // None can start: the QE is queued again at once.
    for (ProbeVI* p : {&c1, &c2}) p->Rec().execState = 2;
    EXPECT_EQ(RunNodeProbes(1, 1, vi.H(), qe), 1);
    EXPECT_EQ(qe->probeWaitCount, 0);
    EXPECT_EQ(kfix::Drain(c->runQueue), std::vector<QElement*>{qe});
}

// The work one node costs is bounded by the probes hooked, not by the
// range the code names; a type nested past the TD depth is refused at
// the hook, without running deep.
TEST_F(Probes, BoundsOfWorkAndDepth) {
    ProbeVI number(1, kI32TD);
    ASSERT_EQ(HookProbe(number.VI(), vi.H(), 1, 1), 0);
    double start = ThreadCpuSeconds();
    EXPECT_EQ(RunNodeProbes(1, INT32_MAX, vi.H(), qe), 0);
    EXPECT_EQ(RunNodeProbes(INT32_MAX, INT32_MAX, vi.H(), qe), 0);
    EXPECT_LT(ThreadCpuSeconds() - start, 1.0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"42"});
    // 200 clusters, each holding the next, around an I32.
    std::vector<uint8_t> deep = kI32TD;
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> outer = {0, 0, 0x50, 0, 1, 0};
        outer.insert(outer.end(), deep.begin(), deep.end());
        uint16_t n = static_cast<uint16_t>(outer.size());
        memcpy(outer.data(), &n, 2);
        deep = outer;
    }
    vi.Signal(4, Probed::kData, vi.AddTD(deep));
    ProbeVI other(1, kI32TD);
    ReportRecorder rec;
    EXPECT_EQ(HookProbe(other.VI(), vi.H(), 1, 4), 1);
    EXPECT_TRUE(rec.Saw("signal type malformed"));
}

MgErr FailingWrite(VIDataSpace*, int32_t, void*) { return 7; }

TEST_F(Probes, AFailingTransferIsReportedAndTheEngineGoesOn) {
    ProbeVI number(1, kI32TD);
    number.D()->cprocs->writeDCO = reinterpret_cast<void*>(FailingWrite);
    ASSERT_EQ(HookProbe(number.VI(), vi.H(), 1, 1), 0);
    ReportRecorder rec;
    EXPECT_EQ(RunNodeProbes(1, 1, vi.H(), qe), 0);
    EXPECT_TRUE(rec.Saw("UpdateProbe: writeDCO error 7"));
    EXPECT_EQ(rec.Reports(), 0);
}

std::vector<std::pair<VIDataSpace*, QElement*>> gRunStarts;
int32_t RecordRunStart(VIDataSpace* ds, QElement* qe) {
    gRunStarts.emplace_back(ds, qe);
    return 1;
}

// A run of the probed data space starts its custom probes' runs.
TEST_F(Probes, ARunStartStartsTheCustomProbesRuns) {
    ProbeVI custom(2, kI32TD), generic(1, kI32TD);
    custom.D()->cprocs->startRun = reinterpret_cast<void*>(RecordRunStart);
    generic.D()->cprocs->startRun = reinterpret_cast<void*>(RecordRunStart);
    ASSERT_EQ(HookProbe(custom.VI(), vi.H(), 1, 1), 0);
    ASSERT_EQ(HookProbe(generic.VI(), vi.H(), 1, 1), 0);
    gRunStarts.clear();
    ProbeRunStarted(vi.D());
    EXPECT_EQ(gRunStarts, (std::vector<std::pair<VIDataSpace*, QElement*>>{{custom.D(), &custom.D()->topQE}}));
}

// Without the test's names, a queue refnum is named by its factory.
TEST_F(Probes, AQueueIsNamedByItsFactory) {
    ProbeHooksSet({RecordStart, nullptr, nullptr, nullptr, RecordPurgeable, nullptr});
    InitQvVariants();
    ASSERT_EQ(MechFactoryInit(), noErr);
    QvVariant type;
    int32_t zero = 0;
    ASSERT_EQ(type.SetData(&zero, BuiltinTDs[3], false), noErr);
    uint32_t refnum = 0;
    {
        ReportRecorder rec;  // obtained outside a VI: the clean-up table says so
        LStrHandle name = NewTestLStr("Samples");
        uint8_t created = 0;
        ASSERT_EQ(ObtainQueue(name, &type, 1, &created, &refnum, -1), noErr);
        DSDisposeHandle(reinterpret_cast<UHandle>(name));
    }
    ProbeVI queue(1, kStringTD);
    ASSERT_EQ(HookProbe(queue.VI(), vi.H(), 2, 3), 0);
    vi.Put(Probed::kData + 32, refnum);
    EXPECT_EQ(RunNodeProbes(3, 1, vi.H(), qe), 0);
    char want[64];
    snprintf(want, sizeof want, "Samples - 0x%x", refnum);
    EXPECT_EQ(Sent(), std::vector<std::string>{want});
    {
        ReportRecorder rec;
        QueueFactoryDismantle(0);
        NotifierFactoryDismantle(0);
    }
    type.Clear();
    ExitQvVariants();
}

// Entries that do not fit: nothing is sent and each is reported, except
// the flag forms that carry no data.
TEST_F(Probes, MalformedSignalEntriesSendNothing) {
    ProbeVI number(1, kI32TD);
    ASSERT_EQ(HookProbe(number.VI(), vi.H(), 1, 1), 0);
    int32_t i32 = 0;
    struct Case {
        const char* name;
        uint32_t location;
        int32_t tdOffset;
        bool reported;
    } cases[] = {
        {"offset past the data space", pfix::Space::kSize - 2, i32, true},
        {"offset far past", 0x3FFFFFF0, i32, true},
        {"pointer word past the data space", kSignalPointer | (pfix::Space::kSize - 2), i32, true},
        {"pointer past the data space", kSignalPointer | (Probed::kData + 48), i32, true},
        {"flags 10", 0x80000000u | Probed::kData, i32, false},
        {"flags 11", 0xC0000000u | Probed::kData, i32, false},
        {"type past the list", Probed::kData, 4000, true},
        {"type inside another", Probed::kData, 1, true},
        {"no data", 0, i32, false},
    };
    vi.Put(Probed::kData + 48, uint32_t{0x7FFFFFF0});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vi.Signal(1, k.location, k.tdOffset);
        ReportRecorder rec;
        EXPECT_EQ(RunNodeProbes(1, 1, vi.H(), qe), 0);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(!rec.Lines().empty(), k.reported);
    }
    // A signal table lying past the data space's end.
    vi.D()->signalTable = vi.At(pfix::Space::kSize - 8);
    ReportRecorder rec;
    EXPECT_EQ(RunNodeProbes(1, 1, vi.H(), qe), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(rec.Saw("signal table outside"));
}

}  // namespace
