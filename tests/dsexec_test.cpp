// The procedure table put in place by kind, the execution fields and the
// table's set-up, the no-shrink fix of the versions that need it, and the
// dispatchers: a slot's result, 1 for an empty slot or no table, 2 for a VI
// that is not executable, and the internal faults where such a call may
// not happen.
#include "qvsource/exec/dsexec.h"

#include <gtest/gtest.h>

#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/dsstep.h"
#include "qvsource/exec/execsys.h"
#include "tests/dsfixture.h"
#include "tests/panelfake.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::DcoSpec;
using dsfix::Spec;
using namespace tdb;

// The init entry of the fixtures' code: records its data space, stores a
// code start and completes the table.
VIDataSpace* gInitDS = nullptr;
// A marker value that the tests compare for equality; it does not point at real code.
void* const kCodeStart = reinterpret_cast<void*>(0x4321);
// InstallDSProcs must have put the table in ds->cprocs before it enters this function, because the
// code start is written through that pointer. The data space's own address is then passed as the
// address of its table pointer, which works only while cprocs is the first field of VIDataSpace.
void FixtureInit(VIDataSpace* ds) {
    gInitDS = ds;
    ds->cprocs->codeStart = kCodeStart;
    FillServerCProcs(reinterpret_cast<CProcs**>(ds));
}

// Two dcos, so index 2 is the first one out of range. Index 0 keeps the default compare kind and
// index 1 gets kind 1, which lets the no-shrink test tell a dco that is fixed from one that is
// left alone.
Spec OneDcoSpec() {
    Spec s;
    s.dcos.resize(2);
    s.dcos[1].compareKind = 1;
    return s;
}

TEST(InstallDSProcs, ACompiledVIGetsATableOfItsOwnFilledByItsInitEntry) {
    for (int16_t kind : {1, 2, 4, 6, 7}) {
        SCOPED_TRACE(kind);
        Spec s;
        s.kind = kind;
        CodeDS f(s);
        f.SetInit(reinterpret_cast<const void*>(FixtureInit));
        // Cleared in each round, so that a match below shows that this round's install ran the
        // init entry and is not left over from the kind before.
        gInitDS = nullptr;
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        EXPECT_EQ(gInitDS, f.D());
        CProcs* t = f.D()->cprocs;
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(DSOwnsProcTable(f.D()));
        // The table holds an absolute address: the start of the code block plus the offset of the
        // stub. FixtureInit's own address does not appear here, although it is what runs in the
        // end.
        EXPECT_EQ(t->initEntry, *f.Code() + dsfix::kFirstStub);
        EXPECT_EQ(t->codeStart, kCodeStart);
        EXPECT_EQ(t->step, reinterpret_cast<void*>(DSStepProc));
        EXPECT_EQ(t->setup, reinterpret_cast<void*>(SetupCodeDataSpace));
        // Installed again: the same table, zeroed and filled again.
        t->spare28 = nullptr;
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        EXPECT_EQ(f.D()->cprocs, t);
        // The slot was cleared by hand before the second install, so a value here can only come
        // from filling the table again.
        EXPECT_NE(t->spare28, nullptr);
    }
}

// Which table a data space shares depends on the VI's kind: a proxy caller points at the global
// DefaultCProcs, a proxy callee is handed to the panel side, and kinds 0, 3 and 5 succeed with no
// table.
TEST(InstallDSProcs, SharedTablesByKind) {
    panelfake::Recorder rec;
    {
        Spec s;
        s.kind = kVIKindProxyCaller;
        CodeDS f(s);
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        EXPECT_EQ(f.D()->cprocs, &DefaultCProcs);
    }
    {
        Spec s;
        s.kind = kVIKindProxyCallee;
        CodeDS f(s);
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        EXPECT_EQ(f.D()->cprocs, nullptr);
        // The recorder logs the hand-over as "px" with the data space and puts no table in place,
        // which is why cprocs is still null after a successful install.
        EXPECT_EQ(rec.Log(), (std::vector<std::string>{"px " + panelfake::P(f.D())}));
    }
    for (int16_t kind : {0, 3, 5}) {
        Spec s;
        s.kind = kind;
        CodeDS f(s);
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        EXPECT_EQ(f.D()->cprocs, nullptr) << kind;
    }
}

TEST(InstallDSProcs, ARemotePanelVIGetsTheRemotePanelTable) {
    // Without a panel server the table is completed here, once; its code
    // start stays 0, so its runs end at once.
    Spec s;
    s.flags2 = kVI2RemotePanel;
    CodeDS f(s), g(s);
    ASSERT_EQ(InstallDSProcs(f.D()), noErr);
    EXPECT_EQ(f.D()->cprocs, &RemotePanelCProcs);
    EXPECT_EQ(RemotePanelCProcs.step, reinterpret_cast<void*>(DSStepProc));
    EXPECT_EQ(RemotePanelCProcs.codeStart, nullptr);
    EXPECT_EQ(RemotePanelCProcs.initEntry, nullptr);
    RemotePanelCProcs.spare28 = nullptr;
    // The second data space shares the table that is already complete. Had this install filled it
    // again, the slot cleared just before would no longer be null.
    ASSERT_EQ(InstallDSProcs(g.D()), noErr);
    EXPECT_EQ(RemotePanelCProcs.spare28, nullptr);
    // The table is global and outlives this test, so the cleared slot gets a value again, copied
    // from spare40.
    RemotePanelCProcs.spare28 = RemotePanelCProcs.spare40;
}

TEST(InstallDSProcs, NotExecutable) {
    // Its own table is zeroed; a shared one is left and let go.
    CodeDS f(Spec{});
    f.SetInit(reinterpret_cast<const void*>(FixtureInit));
    ASSERT_EQ(InstallDSProcs(f.D()), noErr);
    CProcs* own = f.D()->cprocs;
    f.V()->flags |= kVINotExecutable;
    ASSERT_EQ(InstallDSProcs(f.D()), noErr);
    // The data space keeps the same table block, now with null slots, so a pointer to it taken
    // earlier stays valid.
    EXPECT_EQ(f.D()->cprocs, own);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reinterpret_cast<void**>(own)[i], nullptr) << i;
    EXPECT_EQ(InitDSExec(f.D()), 2);

    Spec s;
    s.kind = kVIKindProxyCaller;
    CodeDS p(s);
    ASSERT_EQ(InstallDSProcs(p.D()), noErr);
    // Copied before the flag is set, so the comparison at the end shows that the table other proxy
    // callers use was not zeroed along with this one.
    CProcs saved = DefaultCProcs;
    p.V()->flags |= kVINotExecutable;
    // InstallDSProcs is not called again after the flag is set: this call both answers 2 and drops
    // the pointer to the shared table.
    EXPECT_EQ(InitDSExec(p.D()), 2);
    EXPECT_EQ(p.D()->cprocs, nullptr);
    EXPECT_EQ(memcmp(&saved, &DefaultCProcs, sizeof saved), 0);
}

TEST(InstallDSProcs, CodeItCannotEnter) {
    // No code block: an internal fault.
    {
        CodeDS f(Spec{});
        // Kept so that the fixture gets its own code block back before it is destroyed.
        UHandle code = f.V()->code;
        f.V()->code = nullptr;
        ReportRecorder rec;
        EXPECT_NE(InstallDSProcs(f.D()), noErr);
        EXPECT_TRUE(rec.Saw("\"exec\" line 3054"));
        f.V()->code = code;
    }
    // An init entry outside the block: the VI is broken.
    for (uint32_t at : {0u, 31u, static_cast<uint32_t>(dsfix::kCodeBytes)}) {
        CodeDS f(Spec{});
        reinterpret_cast<CodeEntry*>(*f.Code())->initEntry = at;
        EXPECT_EQ(InstallDSProcs(f.D()), kDSRefused) << at;
        // The install sets this flag itself, so the refusal lasts: later calls for the VI see it
        // as not executable.
        EXPECT_TRUE(f.V()->flags & kVINotExecutable);
        EXPECT_EQ(f.D()->cprocs, nullptr);
    }
}

TEST(InstallDSProcs, OutOfMemory) {
    CodeDS f(Spec{});
    f.SetInit(reinterpret_cast<const void*>(FixtureInit));
    int live;
    MgErr err;
    {
        CountedMemory mem(0);
        err = InstallDSProcs(f.D());
        // Read while the counter still exists. A count of 0 means the failed install left no block
        // behind.
        live = mem.Live();
    }
    EXPECT_EQ(err, mFullErr);
    EXPECT_EQ(live, 0);
    EXPECT_EQ(f.D()->cprocs, nullptr);
}

TEST(InitDSExec, ExecutionFieldsThenTheTablesSetup) {
    Spec s = OneDcoSpec();
    s.priority = 3;
    s.execSystem = -1;
    CodeDS f(s);
    f.SetInit(reinterpret_cast<const void*>(FixtureInit));
    // The install has to come first, since InitDSExec takes the set-up procedure from the table;
    // without one it answers 2, as shown further down.
    ASSERT_EQ(InstallDSProcs(f.D()), noErr);
    ASSERT_EQ(InitDSExec(f.D()), noErr);
    VIDataSpace* d = f.D();
    EXPECT_EQ(d->priority, 3);
    EXPECT_EQ(d->effectivePriority, 3);
    // The VI asks for system -1 and the data space ends up with kSameAsCallerSystem; the queue row
    // is then worked out from that value and priority 3.
    EXPECT_EQ(d->execSystem, kSameAsCallerSystem);
    EXPECT_EQ(d->runQueueRow, GetQueueRow(3, kSameAsCallerSystem));
    // These two fields show that the table's set-up slot ran as well: the set-up byte is on and
    // both dcos of the spec were counted.
    EXPECT_EQ(d->setUp, 1);
    EXPECT_EQ(d->dcoCount, 2);

    // No table, or no set-up in it: 2.
    CodeDS g(Spec{});
    EXPECT_EQ(InitDSExec(g.D()), 2);
    CProcs empty{};
    g.UseTable(&empty);
    EXPECT_EQ(InitDSExec(g.D()), 2);
    // Kinds without procedures: 0, nothing done.
    Spec other;
    other.kind = 3;
    other.priority = 4;
    CodeDS h(other);
    EXPECT_EQ(InitDSExec(h.D()), noErr);
    // The VI's priority 4 was not copied, so noErr from InitDSExec does not by itself mean that
    // the execution fields are filled.
    EXPECT_EQ(h.D()->priority, 0);
}

TEST(InitDSExec, TheNoShrinkFixOfOlderVersions) {
    // The first four cases mark the bounds, both inclusive: 0x5008009 and 0x5018000 get the fix,
    // while 0x5008008 and 0x5018001, one step outside, do not. The last, 0x5010000, lies inside
    // the range but is not fixed, because the data space is not the VI's first.
    struct Case {
        uint32_t version;
        bool first;
        bool fixed;
    } cases[] = {{0x5008009, true, true},  {0x5018000, true, true},   {0x5008008, true, false},
                 {0x5018001, true, false}, {0x5010000, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Spec s = OneDcoSpec();
        s.version = c.version;
        CodeDS f(s);
        f.SetInit(reinterpret_cast<const void*>(FixtureInit));
        // With this handle null, the fixture's data space no longer counts as the VI's first one.
        if (!c.first) f.V()->dataSpace = nullptr;
        ASSERT_EQ(InstallDSProcs(f.D()), noErr);
        ReportRecorder rec;
        ASSERT_EQ(InitDSExec(f.D()), noErr);
        // dco 0 (compare kind 0) gets the flag; dco 1 never.
        EXPECT_EQ(((*f.TDHandle())[f.RecordTD(0) + 3] & 0x10) != 0, c.fixed);
        EXPECT_EQ((*f.TDHandle())[f.RecordTD(1) + 3] & 0x10, 0);
        // The report and the flag bit have to agree: a message appears exactly in the cases where
        // the bit was set.
        EXPECT_EQ(rec.Saw("SETTING cleared tdNoShrinkMask in dco 0 of"), c.fixed);
        EXPECT_FALSE(rec.Saw("in dco 1"));
    }
}

// ---- the dispatchers ----

struct Calls {
    // One record shared by all the recording functions below: n adds up calls across every slot,
    // while a, b and qe keep the latest arguments. A test that checks n must reset it first.
    int n = 0;
    int32_t a = 0, b = 0;
    QElement* qe = nullptr;
} gCalls;
// The recording functions that return a number return 5, which differs from the dispatchers' own
// answers 0, 1 and 2, so a 5 shows that the slot was reached and its result passed on.
MgErr OfDS(VIDataSpace*) {
    ++gCalls.n;
    return 5;
}
MgErr TwoWords(VIDataSpace*, int32_t a, int32_t b) {
    ++gCalls.n;
    gCalls.a = a;
    gCalls.b = b;
    return 5;
}
MgErr OneWord(VIDataSpace*, int32_t a) {
    ++gCalls.n;
    gCalls.a = a;
    return 5;
}
MgErr Value(VIDataSpace*, int32_t a, void*) {
    ++gCalls.n;
    gCalls.a = a;
    return 5;
}
MgErr NodeErr(VIDataSpace*, int32_t node, MgErr, VIHandle) {
    ++gCalls.n;
    gCalls.a = node;
    return 5;
}
int32_t StartRun(VIDataSpace*, QElement* qe) {
    ++gCalls.n;
    gCalls.qe = qe;
    return 5;
}
QElement* EntryQE(VIDataSpace* ds) {
    ++gCalls.n;
    return &ds->rights.calleeQE;
}
void Activate(VIDataSpace*) { ++gCalls.n; }

// The casts to void* drop the signatures, so each function must match the way its slot is called.
// Slots not named here, such as setup and step, stay null; the tests therefore call
// SetupCodeDataSpace directly.
CProcs RecordingTable() {
    CProcs t{};
    t.entryQE = t.altEntryQE = reinterpret_cast<void*>(EntryQE);
    t.startRun = reinterpret_cast<void*>(StartRun);
    t.teardown = t.afterLoad = t.afterClone = reinterpret_cast<void*>(OfDS);
    t.nodeError = reinterpret_cast<void*>(NodeErr);
    t.syncDCO = reinterpret_cast<void*>(TwoWords);
    t.syncAllDCOs = reinterpret_cast<void*>(OneWord);
    t.writeDCO = t.readDCO = reinterpret_cast<void*>(Value);
    t.activate = t.prepareTopQE = reinterpret_cast<void*>(Activate);
    return t;
}

TEST(Dispatchers, SlotResultsEmptySlotsAndNoTable) {
    CodeDS f(Spec{});
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    CProcs t = RecordingTable();
    f.UseTable(&t);
    gCalls = Calls();
    EXPECT_EQ(CallCProc24(d), 5);
    EXPECT_EQ(CallCProc36(d), 5);
    EXPECT_EQ(CallCProc44(d, 3, 1), 5);
    EXPECT_EQ(gCalls.a, 3);
    EXPECT_EQ(gCalls.b, 1);
    EXPECT_EQ(CallCProc48(d, 9), 5);
    EXPECT_EQ(gCalls.a, 9);
    EXPECT_EQ(CallCProc56(d, 4, nullptr), 5);
    EXPECT_EQ(CallCProc60(d, 6, nullptr), 5);
    EXPECT_EQ(gCalls.a, 6);
    EXPECT_EQ(CallCProc32(d, 17, 1, f.VI()), noErr);  // the slot's result is not passed on
    EXPECT_EQ(gCalls.a, 17);
    // The function in this slot returns nothing, so noErr is the dispatcher's own answer.
    EXPECT_EQ(CallCProc72(d), noErr);
    CallCProc76(d);
    EXPECT_EQ(GetEntryQE(d), &d->rights.calleeQE);
    EXPECT_EQ(GetAltEntryQE(d), &d->rights.calleeQE);
    EXPECT_EQ(CallCProc12(d, &d->topQE), 5);
    EXPECT_EQ(gCalls.qe, &d->topQE);
    // Twelve dispatcher calls so far, each reaching its slot once, including those whose result
    // does not show it.
    EXPECT_EQ(gCalls.n, 12);
    // teardown only while the set-up byte is set, which it clears.
    EXPECT_EQ(CallCProc16(d), 5);
    EXPECT_EQ(d->setUp, 0);
    // The set-up byte is now 0, so the slot is skipped and the count rises by one, from 12 to 13,
    // for the two calls together.
    EXPECT_EQ(CallCProc16(d), noErr);
    EXPECT_EQ(gCalls.n, 13);

    // Empty slots, and no table at all: 1 (72: 0; the QEs: null).
    for (CProcs* table : {static_cast<CProcs*>(nullptr), &t}) {
        CProcs none{};
        // The loop value just selects the case: null stands for no table, and non-null for the
        // empty table, not for t.
        f.UseTable(table ? &none : nullptr);
        // The teardown above cleared this byte. Left at 0, CallCProc16 would answer noErr without
        // looking at the slot, and not 1.
        d->setUp = 1;
        EXPECT_EQ(CallCProc12(d, nullptr), 1);
        EXPECT_EQ(CallCProc16(d), 1);
        EXPECT_EQ(CallCProc24(d), 1);
        EXPECT_EQ(CallCProc32(d, 1, 1, nullptr), 1);
        EXPECT_EQ(CallCProc36(d), 1);
        EXPECT_EQ(CallCProc44(d, 0, 0), 1);
        EXPECT_EQ(CallCProc48(d, 0), 1);
        EXPECT_EQ(CallCProc56(d, 0, nullptr), 1);
        EXPECT_EQ(CallCProc60(d, 0, nullptr), 1);
        EXPECT_EQ(CallCProc72(d), noErr);
        CallCProc76(d);
        EXPECT_EQ(GetEntryQE(d), nullptr);
        EXPECT_EQ(GetAltEntryQE(d), nullptr);
    }
    EXPECT_EQ(gCalls.n, 13);
}

TEST(Dispatchers, StartRunEmptiesThePausedList) {
    Spec s;
    s.clumps = 2;
    CodeDS f(s);
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    CProcs t = RecordingTable();
    f.UseTable(&t);
    ASSERT_NE(PushPausedQE(d, &d->topQE), nullptr);
    ASSERT_NE(PushPausedQE(d, &d->clumps[1]), nullptr);
    EXPECT_FALSE(DSNoQEPaused(d));
    // The StartRun stub does not touch the paused list, so it is the dispatcher that empties it.
    // Both entries go, the top-level QE and the clump.
    EXPECT_EQ(CallCProc12(d, &d->topQE), 5);
    EXPECT_TRUE(DSNoQEPaused(d));
}

TEST(Dispatchers, NotExecutable) {
    CodeDS f(OneDcoSpec());
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    CProcs t = RecordingTable();
    // The slots are filled, so the 2 below comes from the VI's flag; an empty slot would give 1.
    // The count staying at 0 confirms that no slot was entered.
    f.UseTable(&t);
    f.V()->flags |= kVINotExecutable;
    gCalls = Calls();
    EXPECT_EQ(CallCProc24(d), 2);
    EXPECT_EQ(CallCProc32(d, 1, 1, nullptr), 2);
    EXPECT_EQ(CallCProc36(d), 2);
    EXPECT_EQ(CallCProc44(d, 0, 0), 2);
    EXPECT_EQ(CallCProc48(d, 0), 2);
    EXPECT_EQ(CallCProc56(d, 0, nullptr), 2);
    EXPECT_EQ(CallCProc60(d, 0, nullptr), 2);
    EXPECT_EQ(CallCProc72(d), 2);
    EXPECT_EQ(CallDcoProc(d, 0, nullptr, nullptr), 2);
    EXPECT_EQ(gCalls.n, 0);
    // These may not be called for such a VI at all.
    struct Fault {
        int line;
        std::function<void()> call;
    } faults[] = {{3279, [&] { CallCProc12(d, &d->topQE); }},
                  {3291, [&] { CallCProc76(d); }},
                  {3303, [&] { GetEntryQE(d); }},
                  {3315, [&] { GetAltEntryQE(d); }}};
    for (const Fault& x : faults) {
        // A new recorder for each call, so that the count of one report belongs to that call
        // alone.
        ReportRecorder rec;
        x.call();
        EXPECT_TRUE(rec.Saw("\"exec\" line " + std::to_string(x.line))) << x.line;
        EXPECT_EQ(rec.Reports(), 1);
    }
    EXPECT_EQ(gCalls.n, 0);
    // A remote-panel VI with a live channel sends slot +48 to its server.
    panelfake::Recorder panel;
    panel.Set().liveChannel = 1;
    f.V()->flags2 = kVI2RemotePanel;
    // The VI is still marked not executable, and the same dispatcher answered 2 above. The live
    // channel together with the remote-panel flag takes precedence, and the call is logged with
    // its argument 7.
    EXPECT_EQ(CallCProc48(d, 7), noErr);
    EXPECT_EQ(panel.Log(), (std::vector<std::string>{"48 " + panelfake::P(d) + " 7"}));
}

TEST(Dispatchers, CallDcoProc) {
    CodeDS f(OneDcoSpec());
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    uint32_t src = 0xCAFE, dst = 0;
    EXPECT_EQ(CallDcoProc(d, 0, &src, &dst), noErr);
    EXPECT_EQ(dst, 0xCAFEu);
    {
        ReportRecorder rec;
        // The spec has two dcos, so index 2 is the first invalid one. It is reported as an
        // internal fault and answered with 1, and no copy procedure is chosen.
        EXPECT_EQ(CallDcoProc(d, 2, &src, &dst), 1);
        EXPECT_TRUE(rec.Saw("\"exec\" line 3410"));
    }
    {
        ReportRecorder rec;
        // Here the index is valid and the copy kind is what gets refused, with a fault of its own
        // but the same result, 1.
        f.Dco(1)->copyKind = 16;
        EXPECT_EQ(CallDcoProc(d, 1, &src, &dst), 1);
        EXPECT_TRUE(rec.Saw("\"exec\" line 3354"));
    }
}

}  // namespace
