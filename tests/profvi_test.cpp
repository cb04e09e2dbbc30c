// VI profiling on data spaces laid out as compiled code lays them out, on
// a clock the test sets: merging times, the end of a run (code and
// transfer timers, static calls, calls by reference under several keys,
// timed control accesses, the caller's call record), switching profiling
// on and off with failing allocations, and the snapshot, read back by an
// independent reader of its buffer.
#include "qvsource/exec/profvi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/dsrights.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/profvi_seam.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/kernelfixture.h"
#include "tests/probefixture.h"
#include "tests/testsupport.h"

namespace {

// GoogleTest takes ownership of the environment. Registering it from a static initialiser puts it
// in place before main runs the tests, so the engine is set up ahead of the first one.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The test clock's time in ticks. It moves forward only where a test adds to it, so the expected
// times below are exact.
uint64_t gNow = 0;
// The high word goes first: gNow = 1000 is given out as {0, 1000}.
void TestClock(uint32_t out[2]) {
    out[0] = static_cast<uint32_t>(gNow >> 32);
    out[1] = static_cast<uint32_t>(gNow);
}

// Times as if the whole total were the VI's own code: VI total and tree total agree, and the
// shortest and longest run equal the total even when runs is above 1. The other time fields stay
// zero.
ProfTimes Times(uint64_t total, uint32_t runs, uint32_t memAvg = 0) {
    ProfTimes t = {};
    ProfSet(t, kProfVICode, total);
    ProfSet(t, kProfVITotal, total);
    ProfSet(t, kProfTreeTotal, total);
    ProfSet(t, kMinVITotRun, total);
    ProfSet(t, kMaxVITotRun, total);
    t.memAvg = t.memMin = t.memMax = memAvg;
    t.nRuns = runs;
    return t;
}

TEST(ProfMerge, Table) {
    // No source runs: nothing changes.
    ProfTimes d = Times(5, 2, 7), s = Times(9, 0, 1);
    ProfMergeTimes(&s, &d, 1, 0);
    EXPECT_EQ(ProfGet(d, kProfVICode), 5u);
    EXPECT_EQ(d.nRuns, 2u);
    // An empty destination takes the source whole.
    ProfTimes empty = {};
    s = Times(9, 3, 11);
    s.handlesMax = 4;
    // The destination has no runs, so its zero minimum must not take part in a merge, or it would
    // stay the minimum for good. The memcmp also covers fields that Times leaves alone, such as
    // handlesMax.
    ProfMergeTimes(&s, &empty, 0, 0);
    EXPECT_EQ(memcmp(&empty, &s, sizeof s), 0);
    // Sums, minimum and maximum, added memory.
    d = Times(10, 1, 100);
    s = Times(30, 2, 50);
    ProfMergeTimes(&s, &d, 1, 1);
    EXPECT_EQ(ProfGet(d, kProfVITotal), 40u);
    EXPECT_EQ(ProfGet(d, kMinVITotRun), 10u);
    EXPECT_EQ(ProfGet(d, kMaxVITotRun), 30u);
    // With a last argument of 1 the averages are added, 100 + 50. Weighting them by runs would
    // give (100 x 1 + 50 x 2) / 3 = 66.
    EXPECT_EQ(d.memAvg, 150u);
    EXPECT_EQ(d.nRuns, 3u);
    // Run-weighted averages in 64 bits.
    d = Times(1, 3000, 2097152);
    s = Times(1, 5000, 1048576);
    ProfMergeTimes(&s, &d, 1, 0);
    // 2097152 x 3000 and 1048576 x 5000 each exceed 32 bits. Their sum, 11534336000, over 8000
    // runs gives 1441792; products cut to 32 bits would give something else.
    EXPECT_EQ(d.memAvg, 1441792u);
    EXPECT_EQ(d.memMin, 1048576u);
    EXPECT_EQ(d.memMax, 2097152u);
    EXPECT_EQ(d.nRuns, 8000u);
}

// A profiled VI in a FakeHandle: a parameter table heading call records,
// two clump QEs, timed control accesses, a link name.
class ProfVI : public pfix::Space {
  public:
    // Offsets in the 0x800-byte data space. Eight call records of 28 bytes end at 0x520. Access
    // records are 68 bytes apart, so three end at 0x6CC and a fourth would run into the clump QEs.
    static constexpr int32_t kParams = 0x400, kCalls = 0x440, kAccesses = 0x600, kClumpQEs = 0x700;
    explicit ProfVI(const std::string& name, int16_t kind = kProfStandardVI) {
        // A Pascal string: a length byte, the characters, then two zero bytes. The single length
        // byte limits a name to 255 characters.
        pstr_.assign(name.size() + 3, 0);
        pstr_[0] = static_cast<uint8_t>(name.size());
        memcpy(pstr_.data() + 1, name.data(), name.size());
        // link_ points into the buffer of pstr_, so the vector must not be resized after this, and
        // a ProfVI must stay where it was built.
        link_.name = pstr_.data();
        Rec().linkName = &link_;
        Rec().kind = kind;
        Rec().flags2 = kProfSelected;
        auto* p = reinterpret_cast<ParamTable*>(At(kParams));
        p->tag = kParamTableTag;
        D()->paramTable = p;
        D()->clumpCount = 2;
        D()->clumps = reinterpret_cast<QElement*>(At(kClumpQEs));
        for (uint32_t i = 1; i <= 4; ++i) {
            // QEs 1 and 2 live inside the data space itself, 3 and 4 are clumps[0] and clumps[1].
            // The index stored here must match what DSGetQE takes, since the timers are found by
            // it too.
            QElement* q = i == 1 ? &D()->topQE : i == 2 ? &D()->rights.calleeQE : &D()->clumps[i - 3];
            q->dataSpace = D();
            q->index = i;
        }
    }
    QElement* Q(uint32_t i) { return DSGetQE(D(), i); }
    // Call record n (0..7), chained after the others.
    ProfCallRecord* Call(int32_t n, VIHandle callee, uint32_t key = 0) {
        // The record's next field is not written here, so its memory must still be zero. Use each
        // n once per VI: adding a record that is already chained would close the list into a loop.
        auto* r = reinterpret_cast<ProfCallRecord*>(At(kCalls + 28 * n));
        r->callee = callee;
        r->key = key;
        // A null callee makes this a call by reference, where the key and not a VI tells which
        // timer the call belongs to.
        r->byReference = callee ? 0 : 1;
        // Walking the address of each link lets the first record and later ones be appended by the
        // same code. The order of the calls to Call is the order of the chain.
        ProfCallRecord** link = reinterpret_cast<ProfCallRecord**>(&static_cast<ParamTable*>(D()->paramTable)->firstCall);
        while (*link) link = &(*link)->next;
        *link = r;
        return r;
    }
    // Chains a timed access to the given control of vi, in the same way as Call: fresh zeroed
    // memory and a new n for each record.
    ProfTimedAccess* Access(int32_t n, VIHandle vi, int32_t control) {
        auto* r = reinterpret_cast<ProfTimedAccess*>(At(kAccesses + 68 * n));
        r->vi = vi;
        r->control = control;
        ProfTimedAccess** link = reinterpret_cast<ProfTimedAccess**>(&D()->timedAccesses);
        while (*link) link = &(*link)->next;
        *link = r;
        return r;
    }
    // Null until statistics are allocated and again once they are disposed of, so tests must fetch
    // it after ProfAllocStats.
    ProfStats* Stats() { return static_cast<ProfStats*>(D()->profStats); }

  private:
    std::vector<uint8_t> pstr_;
    LinkName link_ = {};
};

VIHandle gSubOfT = nullptr;
VIHandle gT = nullptr;
// Stands in for the lister of static subVIs. While gT is null, whichever VI asks is told it calls
// gSubOfT; once gT is set, only that VI is. Returns the number of entries written to out.
int32_t SubVIsOfT(VIHandle vi, VIHandle* out, int32_t max) {
    if (!gSubOfT || max < 1 || (gT && vi != gT)) return 0;
    out[0] = gSubOfT;
    return 1;
}

class Profiling : public ::testing::Test {
  protected:
    void SetUp() override {
        ProfSetClock(TestClock);
        gNow = 1000;
    }
    // Tests free the statistics of their own VIs (the loaded list may
    // name VIs gone already).
    void TearDown() override {
        // Profiling goes off first: a snapshot built while it is off is empty and takes the place
        // of the last one, so no records outlive the test's VIs. The clock and hooks are put back
        // after that.
        SetProfiling(0);
        BuildProfileSnapshot();
        ProfSetClock(nullptr);
        ProfSetSubVIs(nullptr);
        LoaderHooksSetLoadedVIs(nullptr);
        gSubOfT = gT = nullptr;
    }
    // Runs QE q of vi for ticks of code time.
    void RunFor(ProfVI& vi, uint32_t q, uint64_t ticks) {
        // The first switch starts the timer of q and the second stops it, so the ticks in between
        // are charged to q as code time and nothing is left running.
        ProfSwitchQE(nullptr, vi.Q(q));
        gNow += ticks;
        ProfSwitchQE(vi.Q(q), nullptr);
    }
    // The entry QE runs until the run ends: the exit stops its timer.
    void EndRunAfter(ProfVI& vi, uint64_t ticks) {
        ProfSwitchQE(nullptr, vi.Q(kCalleeQEIndex));
        gNow += ticks;
        ProfileVIExit(vi.D());
    }
};

TEST_F(Profiling, ARunEndChargesCodeCallsAndAccesses) {
    ProfVI t("T"), s("S"), g("G", kProfGlobalVI);
    // gT stays null here, so the lister gives S as a subVI to whichever VI asks.
    gSubOfT = s.VI();
    ProfSetSubVIs(SubVIsOfT);
    ProfCallRecord* toS = t.Call(0, s.VI());
    // Five calls by reference under three keys.
    ProfCallRecord* byRef[5];
    const uint32_t keys[5] = {7, 9, 7, 11, 9};
    for (int i = 0; i < 5; ++i) byRef[i] = t.Call(1 + i, nullptr, keys[i]);
    ProfTimedAccess* acc = t.Access(0, g.VI(), 0);
    ASSERT_EQ(ProfAllocStats(t.D()), noErr);
    ProfStats* st = t.Stats();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->subCount, 1);
    EXPECT_EQ(st->subs[0].who, reinterpret_cast<uint32_t>(s.VI()));
    // Timers are indexed by QE number, so QEs 1 to 4 need five slots and slot 0 goes unused.
    EXPECT_EQ(st->qeTimers, 5);
    EXPECT_EQ(st->nodeTimers, 7);  // the parameter table and six records
    ASSERT_NE(toS->times, nullptr);
    // Code on the callee QE and a clump, a transfer, the panel's
    // accumulators, the calls' own tree times.
    RunFor(t, 3, 50);
    ProfSwitchQE(nullptr, t.Q(3));
    // ProfXferBegin times a transfer only when the context bound to the QE has profiling set, so
    // both are needed before the call.
    t.Q(3)->boundContext = kfix::MainContext();
    kfix::MainContext()->profiling = 1;
    ASSERT_TRUE(ProfXferBegin(t.Q(3), nullptr));
    gNow += 30;
    ProfXferEnd(t.Q(3), nullptr);
    kfix::MainContext()->profiling = 0;
    gNow += 5;
    ProfSwitchQE(t.Q(3), nullptr);
    HlSet(st->dcoDisp, 3);
    HlSet(st->draw, 4);
    HlSet(st->track, 5);
    *toS->times = Times(200, 1);
    for (int i = 0; i < 5; ++i) *byRef[i]->times = Times(10 * (i + 1), 1);
    HlSet(acc->run, 8);
    EndRunAfter(t, 100);
    const ProfTimes& tot = st->totals;
    // 50 ticks from RunFor, 5 after the transfer and 100 on the entry QE. The 30 ticks of transfer
    // are held apart as local time.
    EXPECT_EQ(ProfGet(tot, kProfVICode), 155u);
    EXPECT_EQ(ProfGet(tot, kProfLocal), 30u);
    EXPECT_EQ(ProfGet(tot, kProfDCODisp), 3u);
    EXPECT_EQ(ProfGet(tot, kProfVITotal), 155u + 30 + 3 + 4 + 5);
    // The static call's 200, the calls by reference 10 + 20 + 30 + 40 + 50 = 150, and 8 for the
    // access to G. Added to the VI's own 197 this makes the tree total of 555.
    EXPECT_EQ(ProfGet(tot, kProfSubVI), 200u + 150 + 8);
    EXPECT_EQ(ProfGet(tot, kProfTreeTotal), 197u + 358);
    EXPECT_EQ(tot.nRuns, 1u);
    // The accumulators are emptied when the run is charged; otherwise the next run would count the
    // same ticks again.
    EXPECT_EQ(HlGet(st->dcoDisp), 0u);
    EXPECT_EQ(ProfGet(st->subs[0].times, kProfVITotal), 200u);
    // Room was made for every record that found no timer; the keys took
    // three of the slots.
    ASSERT_EQ(st->refCount, 5);
    std::map<uint32_t, uint64_t> byKey;
    for (int i = 0; i < st->refCount; ++i)
        if (st->refs[i].who) byKey[st->refs[i].who] = ProfGet(st->refs[i].times, kProfVITotal);
    // Records with the same key share a timer: key 7 gets 10 + 30, key 9 gets 20 + 50 and key 11
    // gets 40. The two slots left over have a zero who, which the loop skips.
    EXPECT_EQ(byKey, (std::map<uint32_t, uint64_t>{{7, 40}, {9, 70}, {11, 40}}));
    // The end of the run moves the access time from run to total, so run starts the next one at
    // zero.
    EXPECT_EQ(HlGet(acc->total), 8u);
    EXPECT_EQ(HlGet(acc->run), 0u);
    EXPECT_EQ(toS->times->nRuns, 0u);
    // A second run adds; the keys keep their timers.
    *byRef[0]->times = Times(1, 1);
    EndRunAfter(t, 10);
    EXPECT_EQ(st->totals.nRuns, 2u);
    EXPECT_EQ(st->refCount, 5);
    // The second run's own time is its 10 ticks of code, against 197 for the first. The 1 tick of
    // byRef[0] is subVI time and has no part in this minimum.
    EXPECT_EQ(ProfGet(st->totals, kMinVITotRun), 10u);
    ProfDisposeDSStats(t.D());
    EXPECT_EQ(t.D()->profStats, nullptr);
    // The records point at timers owned by the statistics, so disposing of the statistics has to
    // clear those pointers as well.
    EXPECT_EQ(toS->times, nullptr);
}

TEST_F(Profiling, TheCallersRecordSeesTheCalleesTime) {
    ProfVI caller("Caller"), callee("Callee");
    ProfCallRecord* rec = caller.Call(0, callee.VI());
    ASSERT_EQ(ProfAllocStats(caller.D()), noErr);
    ASSERT_EQ(ProfAllocStats(callee.D()), noErr);
    QElement* q = caller.Q(3);
    q->nodeRecord = rec;
    // The exit finds the record to charge through this chain: the callee's rights name the owning
    // QE, and that QE's nodeRecord names the call being made.
    callee.D()->rights.owner = q;
    EndRunAfter(callee, 40);
    EXPECT_EQ(ProfGet(*rec->times, kProfTreeTotal), 40u);
    EXPECT_EQ(rec->times->nRuns, 1u);
    // A word that is not one of the caller's node timers is left alone.
    ProfTimes stray = {};
    // An address inside the caller's real timers but 8 bytes past the start of one. A check on the
    // address range alone would accept it, while stray lies outside the block altogether.
    ProfTimes* fake = reinterpret_cast<ProfTimes*>(reinterpret_cast<uint8_t*>(rec->times) + 8);
    for (ProfTimes* bad : {&stray, fake}) {
        ProfTimes before = *rec->times;
        rec->times = bad;
        EndRunAfter(callee, 40);
        // Taking the 8 bytes off again gives back the real timer, which must be unchanged byte for
        // byte and must be in place for the next pass.
        rec->times = reinterpret_cast<ProfTimes*>(reinterpret_cast<uint8_t*>(fake) - 8);
        EXPECT_EQ(memcmp(rec->times, &before, sizeof before), 0);
    }
    EXPECT_EQ(stray.nRuns, 0u);
    // Without statistics the exit only says so.
    ProfDisposeDSStats(callee.D());
    ReportRecorder r;
    ProfileVIExit(callee.D());
    EXPECT_TRUE(r.Saw("!!! Called ProfileVIExit on DS with no profStats"));
    ProfDisposeDSStats(caller.D());
}

// A subVI's rights are released holding its counted mutex: the charge
// there must not take it again (a counter mutex taken twice never returns).
TEST_F(Profiling, ARightsReleaseChargesUnderTheHeldMutex) {
    ProfVI caller("Caller"), callee("Callee");
    ExecSetMultithreaded(1);
    // The Space constructor has already set up these rights. They are disposed of and made again
    // with multithreading on so that they get the counted mutex this test needs; the assertion
    // below checks that they did.
    DSRightsDispose(&callee.D()->rights);
    ASSERT_EQ(DSRightsInit(&callee.D()->rights, 0, 0), noErr);
    ExecSetMultithreaded(0);
    ASSERT_NE(callee.D()->rights.rights, nullptr);
    // The callee QE is part of the rights, so what the ProfVI constructor put in it has to be set
    // again after the rights are made anew.
    callee.D()->rights.calleeQE.dataSpace = callee.D();
    callee.D()->rights.calleeQE.index = kCalleeQEIndex;
    ASSERT_EQ(ProfAllocStats(callee.D()), noErr);
    ExecContext* c = kfix::ContextOfRow(GetQueueRow(1, 1));
    QElement* q = caller.Q(3);
    q->boundContext = q->homeContext = c;
    callee.D()->rights.owner = q;
    callee.D()->busy = 1;
    QElement* entry = callee.Q(kCalleeQEIndex);
    entry->boundContext = c;
    // The entry QE must be the one running on a profiling context with its timer started, so that
    // releasing the rights is also what ends and charges the run.
    c->currentQE = entry;
    ProfSwitchQE(nullptr, entry);
    gNow += 25;
    c->profiling = 1;
    auto release = [&] { ReleaseDSRights(&callee.D()->rights); };
    // The release is tried in a child first, because a deadlock in this process would hang the
    // whole test program. What the child does is not seen here, so the second release is the one
    // that counts and nRuns ends at 1.
    ASSERT_TRUE(EndsInChild(release, 30));
    release();
    c->profiling = 0;
    c->currentQE = nullptr;
    // Empties the queue before the test ends, since a QE left on it would point into the data
    // space of a VI that is about to be destroyed.
    kfix::Drain(c->runQueue);
    EXPECT_EQ(callee.Stats()->totals.nRuns, 1u);
    EXPECT_EQ(ProfGet(callee.Stats()->totals, kProfVICode), 25u);
    ProfDisposeDSStats(callee.D());
}

TEST_F(Profiling, TransfersWithASaveAreaAndUnlinkedSubVIs) {
    ProfVI t("T"), s("S");
    gSubOfT = s.VI();
    ProfSetSubVIs(SubVIsOfT);
    ASSERT_EQ(ProfAllocStats(t.D()), noErr);
    QElement* q = t.Q(3);
    q->boundContext = kfix::MainContext();
    // Without a profiling context nothing is timed.
    EXPECT_FALSE(ProfXferBegin(q, nullptr));
    kfix::MainContext()->profiling = 1;
    ProfSwitchQE(nullptr, q);
    gNow += 10;
    ProfXferSave save = {};
    ASSERT_TRUE(ProfXferBegin(q, &save));
    gNow += 7;
    ProfXferEnd(q, &save);
    gNow += 3;
    ProfSwitchQE(q, nullptr);
    kfix::MainContext()->profiling = 0;
    // With a save area the 7 ticks of transfer go there and the QE timer's own xfer stays zero.
    // The code time stops for the transfer and resumes after it: 10 + 3 = 13.
    EXPECT_EQ(HlGet(save.accumulated), 7u);
    EXPECT_EQ(save.count, 1u);
    // The timer block is an array indexed by QE number, so element 3 belongs to Q(3).
    auto* timer = reinterpret_cast<ProfQETimer*>(t.Stats()->timerBlock) + 3;
    EXPECT_EQ(HlGet(timer->code), 13u);
    EXPECT_EQ(HlGet(timer->xfer), 0u);
    // An unlinked subVI leaves the timers while profiling is on.
    (*t.VI())->dataSpace = t.H();
    LoaderHooksSetLoadedVIs(t.VI());
    ASSERT_EQ(SetProfiling(1), noErr);
    ProfUnlinkUpdate(t.VI(), s.VI());
    // Clearing who means that the slot no longer names a VI that may be gone. The slot itself
    // stays in the array.
    EXPECT_EQ(t.Stats()->subs[0].who, 0u);
    ProfDisposeDSStats(t.D());
    ReportRecorder rec;
    // Profiling is still on but T's statistics are gone, so the same call now reports the caller
    // by name.
    ProfUnlinkUpdate(t.VI(), s.VI());
    EXPECT_TRUE(rec.Saw("ProfUnlinkUpdate: callerVI=0x"));
    EXPECT_TRUE(rec.Saw("(\"T\") has no profStats!"));
}

TEST(ProfMemory, ATransferFoldsIntoTheBlock) {
    uint8_t block[68] = {};
    uint32_t runs = 3;
    // The layout is addressed by hand: the run count at byte 24, and from byte 32 six words, the
    // average, minimum and maximum of bytes and then of handles.
    memcpy(block + 24, &runs, 4);
    const uint32_t before[6] = {100, 90, 120, 1, 1, 1};
    memcpy(block + 32, before, sizeof before);
    static const uint8_t kI32[] = {4, 0, 3, 0};
    int32_t value = 0;
    UpdateXferTimeStats(&value, 4, kI32, 0, block);
    uint32_t after[6];
    memcpy(after, block + 32, sizeof after);
    EXPECT_EQ(memcmp(after, before, sizeof after), 0);  // the memory switch is off
    ProfSetMemoryStats(1);
    UpdateXferTimeStats(&value, 4, kI32, 0, block);
    ProfSetMemoryStats(0);
    memcpy(after, block + 32, sizeof after);
    // The new transfer is weighed as one more run on top of three: (100 x 3 + 4) / 4 = 76. An I32
    // is 4 bytes and holds no handles, so it lowers both minimums and leaves both maximums.
    EXPECT_EQ(after[0], (100u * 3 + 4) / 4);
    EXPECT_EQ(after[1], 4u);
    EXPECT_EQ(after[2], 120u);
    EXPECT_EQ(after[3], 0u);  // (1 x 3 + 0) / 4
    EXPECT_EQ(after[4], 0u);
    EXPECT_EQ(after[5], 1u);
}

TEST_F(Profiling, SwitchingOnWithFailingAllocationsLeavesNothing) {
    ProfVI a("A"), b("B");
    (*a.VI())->nextLoaded = b.VI();
    LoaderHooksSetLoadedVIs(a.VI());
    a.Call(0, nullptr, 3);
    int failures = 0;
    // Each pass lets one more allocation through than the one before, so the failure moves step by
    // step through SetProfiling until a pass succeeds. The bound of 20 keeps a call that never
    // succeeds from looping for ever.
    for (int n = 0; n < 20; ++n) {
        CountedMemory mem(n);
        MgErr err = SetProfiling(1);
        if (err == noErr) {
            EXPECT_TRUE(ProfilingOn());
            SetProfiling(0);
            ProfPurgeStats();
            // The count is taken after profiling is off and the statistics are purged, so memory
            // still live here would be a leak.
            EXPECT_EQ(mem.Live(), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(err, mFullErr);
        EXPECT_FALSE(ProfilingOn());
        EXPECT_EQ(a.D()->profStats, nullptr);
        // When the failure comes after the first VI has its statistics, those must be taken back
        // too: the switch works for the whole loaded list or not at all.
        EXPECT_EQ(b.D()->profStats, nullptr);
        EXPECT_EQ(mem.Live(), 0) << n;
    }
    EXPECT_GE(failures, 2);
    // Slot 428 makes statistics only while profiling is on.
    EXPECT_EQ(ProfEnsureStats(a.D()), noErr);
    EXPECT_EQ(a.D()->profStats, nullptr);
}

// T calls S twice and by reference, and reads a control of global G.
class Snapshot : public Profiling {
  protected:
    void SetUp() override {
        Profiling::SetUp();
        (*t.VI())->nextLoaded = s.VI();
        (*s.VI())->nextLoaded = g.VI();
        LoaderHooksSetLoadedVIs(t.VI());
        // Two dcos make G show two controls in the snapshot, though T reads just control 1.
        g.D()->dcoCount = 2;
        gSubOfT = s.VI();
        // Restricts the lister to T, so that S and G show no static subVIs of their own.
        gT = t.VI();
        ProfSetSubVIs(SubVIsOfT);
        first = t.Call(0, s.VI());
        second = t.Call(1, s.VI());
        byRef = t.Call(2, nullptr, 77);
        acc = t.Access(0, g.VI(), 1);
        // This call allocates the statistics of the loaded VIs and points the call records at
        // their timers. The loaded list, the subVI lister and the chained records must therefore
        // be ready before it, and the times can be filled in only after it.
        ASSERT_EQ(SetProfiling(1), noErr);
        *first->times = Times(20000, 1);
        *second->times = Times(30000, 1);
        *byRef->times = Times(5000, 1);
        HlSet(acc->run, 10000);
        acc->count = 1;
        // T has 40000 ticks of its own and 20000 + 30000 + 5000 + 10000 = 65000 below it, a tree
        // of 105000. The two calls of S share one timer, which ends at 50000 ticks and 2 runs.
        EndRunAfter(t, 40000);
        EndRunAfter(s, 50000);
    }
    void TearDown() override {
        SetProfiling(0);
        // The purge comes before the base TearDown, which takes the loaded list away, and before
        // the members t, s and g are destroyed.
        ProfPurgeStats();
        Profiling::TearDown();
    }
    ProfVI t{"T"}, s{"S"}, g{"G", kProfGlobalVI};
    ProfCallRecord *first = nullptr, *second = nullptr, *byRef = nullptr;
    ProfTimedAccess* acc = nullptr;
};

TEST_F(Snapshot, TheBufferReadsBackAsTheScenario) {
    ReportRecorder lines;
    ASSERT_EQ(BuildProfileSnapshot(), noErr);
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"------------Snapshot data---------", "[0] T (StandardVI)",
                                                       "[1] S (StandardVI)", "[2] G (GlobalVI)",
                                                       "---------end Snapshot data---------"}));
    int32_t r = 0, sb = 0, n = 0;
    ProfSnapshotSizes(&r, &sb, &n);
    EXPECT_EQ(r, 3 * 136);
    EXPECT_EQ(sb, 5 * 136);  // T: S, the reference, G's control; G: two controls
    // A filled snapshot takes 20 bytes more than the three sizes together. A buffer one byte short
    // of that is refused.
    std::vector<uint8_t> buf(20 + r + sb + n);
    EXPECT_EQ(ProfFillSnapshot(buf.data(), static_cast<int32_t>(buf.size()) - 1), mgArgErr);
    ASSERT_EQ(ProfFillSnapshot(buf.data(), static_cast<int32_t>(buf.size())), noErr);
    if (!HavePython()) GTEST_SKIP() << "no python3";
    TempDir dir;
    std::string file = dir.Path() + "/snap.bin", want = dir.Path() + "/want.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(buf.data()), static_cast<long>(buf.size()));
    // What the scenario must show, as a subset of the reader's JSON.
    std::ofstream(want) << R"({"recordBytes": 408, "subBytes": 680, "records": [
      {"name": "T", "kind": 2, "subCount": 3, "average": 4.0,
       "times": {"kProfVICode": 40000, "kProfVITotal": 40000, "kProfSubVI": 65000, "kProfTreeTotal": 105000,
                 "nRuns": 1},
       "subs": [{"name": "S", "kind": 0, "times": {"kProfVITotal": 50000, "nRuns": 2}},
                {"name": "Call By Ref.#1", "kind": 1, "key": 77, "times": {"kProfVITotal": 5000}},
                {"name": null, "kind": 2, "key": 1, "viName": "G", "times": {"kProfVITotal": 10000, "nRuns": 1}}]},
      {"name": "S", "kind": 2, "subCount": 0, "times": {"kProfVITotal": 50000, "nRuns": 1}},
      {"name": "G", "kind": 4, "subCount": 2, "times": {"kProfVITotal": 10000, "nRuns": 1},
       "subs": [{"kind": 2, "key": 0, "times": {"nRuns": 0}}, {"kind": 2, "key": 1, "viName": null,
                 "times": {"kProfVITotal": 10000}}]}]})";
    int status = 0;
    // The comparison follows the expected JSON: keys it leaves out are not checked, but lists must
    // have the same length. Error output is joined to the result, so a mismatch shows its path and
    // both values in the failure message.
    std::string out = RunCommand("python3 " + SourceDir() + "/tests/profsnap.py " + file + " > " + dir.Path() +
                                     "/got.json && python3 -c \"import json,sys\n"
                                     "def sub(w,g,p):\n"
                                     "  if isinstance(w,dict):\n"
                                     "    [sub(v,g[k],p+'.'+k) for k,v in w.items()]\n"
                                     "  elif isinstance(w,list):\n"
                                     "    assert len(w)==len(g),p; [sub(v,g[i],p+str(i)) for i,v in enumerate(w)]\n"
                                     "  else:\n"
                                     "    assert w==g,(p,w,g)\n"
                                     "sub(json.load(open('" + want + "')),json.load(open('" + dir.Path() +
                                     "/got.json')),'')\nprint('same')\" 2>&1",
                                 &status);
    EXPECT_EQ(out, "same\n");
}

TEST_F(Snapshot, VerboseOutputAndFailures) {
    ASSERT_EQ(BuildProfileSnapshot(), noErr);
    {
        ReportRecorder lines;
        ProfDumpSnapshot(1);
        std::vector<std::string> l = lines.Lines();
        // An assertion and not an expectation, because the fixed indexes below would read past the
        // end of a shorter list.
        ASSERT_GT(l.size(), 20u);
        EXPECT_EQ(l[1], "[0] T (StandardVI)");
        // Times are printed in units of 10000 ticks, so T's 40000 ticks of code read 4.0000.
        EXPECT_EQ(l[2], "  kProfVICode 4.0000");
        EXPECT_EQ(l[12], "  nRuns 1");
        EXPECT_EQ(l[13], "  average 4.0000");
        EXPECT_EQ(l[14], "......subTimes");
        EXPECT_EQ(l[15], "  [0] S (idx 0)");
        EXPECT_NE(std::find(l.begin(), l.end(), "  [2] CTRL (idx 1)"), l.end());
        EXPECT_NE(std::find(l.begin(), l.end(), "...end subTimes of T"), l.end());
        EXPECT_EQ(l.back(), "---------end Snapshot data---------");
    }
    // A snapshot that cannot be had leaves none; off, it is empty.
    SetProfiling(0);
    BuildProfileSnapshot();  // frees the last one before the count starts
    ASSERT_EQ(SetProfiling(1), noErr);
    int failures = 0;
    for (int k = 0; k < 40; ++k) {
        CountedMemory mem(k);
        MgErr err = BuildProfileSnapshot();
        // Starts at -1 so that a call which leaves count untouched cannot pass for an empty
        // snapshot.
        int32_t count = -1;
        ProfSnapshotRecords(&count);
        if (err == noErr) {
            EXPECT_EQ(count, 3);
            break;
        }
        ++failures;
        EXPECT_EQ(err, mFullErr);
        // A build that fails midway must free what it had already allocated and leave zero
        // records, not a partly filled snapshot.
        EXPECT_EQ(count, 0);
        EXPECT_EQ(mem.Live(), 0) << k;
    }
    EXPECT_GT(failures, 3);
    SetProfiling(0);
    // With profiling off the build still succeeds; it just has no records, so the size is 0.
    ASSERT_EQ(BuildProfileSnapshot(), noErr);
    int32_t r = -1;
    ProfSnapshotSizes(&r, nullptr, nullptr);
    EXPECT_EQ(r, 0);
}

}  // namespace
