// The procedure table's procedures: the slots FillServerCProcs stores or
// keeps; the panel transfer of one dco in each of its forms and through
// the panel hooks; the entry QEs, prepareTopQE and the run starts of both
// tables; the node-error procedure at top level and under a caller.
#include "qvsource/exec/dsprocs.h"

#include <gtest/gtest.h>

#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsstep.h"
#include "qvsource/exec/runrequests.h"
#include "tests/dsfixture.h"
#include "tests/panelfake.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::DcoSpec;
using dsfix::Spec;
using dsfix::W;
using panelfake::P;
using namespace tdb;

template <typename F>
void* Slot(F f) {
    return reinterpret_cast<void*>(f);
}

void* const kMark = reinterpret_cast<void*>(0x1234);

TEST(FillServerCProcs, StoresTheAlwaysSlotsAndFillsTheEmptyOnes) {
    CProcs full;
    void** w = reinterpret_cast<void**>(&full);
    for (int i = 0; i < 20; ++i) w[i] = kMark;
    CProcs* t = &full;
    FillServerCProcs(&t);
    EXPECT_EQ(full.step, Slot(DSStepProc));
    EXPECT_EQ(full.entryQE, Slot(CompiledEntryQE));
    EXPECT_EQ(full.altEntryQE, Slot(CompiledAltEntryQE));
    EXPECT_EQ(full.nodeError, Slot(ReportNodeError));
    EXPECT_EQ(full.syncDCO, Slot(SyncDCO));
    EXPECT_EQ(full.syncAllDCOs, Slot(SyncAllDCOs));
    EXPECT_EQ(full.copyDCO, Slot(CopyDCOData));
    EXPECT_EQ(full.writeDCO, Slot(WriteDCO));
    EXPECT_EQ(full.readDCO, Slot(ReadDCO));
    EXPECT_EQ(full.prepareTopQE, Slot(PrepareTopQE));
    for (void* CProcs::*kept : {&CProcs::startRun, &CProcs::teardown, &CProcs::setup, &CProcs::afterLoad,
                                &CProcs::spare28, &CProcs::afterClone, &CProcs::spare40, &CProcs::codeStart,
                                &CProcs::initEntry, &CProcs::activate})
        EXPECT_EQ(full.*kept, kMark);

    CProcs empty{};
    t = &empty;
    FillServerCProcs(&t);
    EXPECT_EQ(empty.startRun, Slot(CompiledStartRun));
    EXPECT_EQ(empty.teardown, Slot(TeardownCodeDataSpace));
    EXPECT_EQ(empty.setup, Slot(SetupCodeDataSpace));
    EXPECT_EQ(empty.afterLoad, Slot(InitPanelCopies));
    for (void* CProcs::*filled : {&CProcs::spare28, &CProcs::afterClone, &CProcs::spare40, &CProcs::activate})
        EXPECT_NE(empty.*filled, nullptr);
    EXPECT_EQ(empty.codeStart, nullptr);
    EXPECT_EQ(empty.initEntry, nullptr);
    // The spare slots answer 0.
    EXPECT_EQ(reinterpret_cast<CProcOfDS>(empty.spare28)(nullptr), noErr);
    FillServerCProcs(nullptr);
}

// A set-up data space with a compiled table: four I32 dcos on the
// connector pane, each with its slot; dco 1's hooks at +52 and +56.
struct Transfer : ::testing::Test {
    static Spec MakeSpec() {
        Spec s;
        for (int i = 0; i < 4; ++i) {
            DcoSpec d;
            d.conNum = static_cast<int8_t>(i);
            d.slot = true;
            s.dcos.push_back(d);
        }
        s.dcos[2].writeMode3 = 1;
        s.terminals = {I32(), I32(), I32(), I32()};
        return s;
    }
    void SetUp() override {
        hooks.clear();
        f.Dco(1)->beforePanel = f.Stub(reinterpret_cast<const void*>(BeforePanel));
        f.Dco(1)->afterPanel = f.Stub(reinterpret_cast<const void*>(AfterPanel));
        ASSERT_EQ(SetupCodeDataSpace(d), noErr);
        CProcs* p = &table;
        FillServerCProcs(&p);
        f.UseTable(&table);
        rec.Clear();
    }
    void* Copy(int i, int k) { return DCOCopyAt(d, f.Dco(i), k); }
    static void BeforePanel(VIDataSpace* ds, void* value) { hooks.push_back("before " + P(ds) + " " + P(value)); }
    static void AfterPanel(VIDataSpace* ds, void* value) { hooks.push_back("after " + P(ds) + " " + P(value)); }
    static inline std::vector<std::string> hooks;
    CodeDS f{MakeSpec()};
    VIDataSpace* d = f.D();
    CProcs table{};
    panelfake::Recorder rec;
};

TEST_F(Transfer, WriteDCO) {
    // Without a value: the slot's value, mode 0 (3 with +41).
    EXPECT_EQ(WriteDCO(d, 0, nullptr), noErr);
    EXPECT_EQ(WriteDCO(d, 2, nullptr), noErr);
    // An explicit value: mode 2; the +52 hook first unless it is copy 1.
    uint32_t v = 5;
    EXPECT_EQ(WriteDCO(d, 1, &v), noErr);
    EXPECT_EQ(WriteDCO(d, 1, Copy(1, 1)), noErr);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"write 0 " + P(Copy(0, 4)) + " 0", "write 2 " + P(Copy(2, 4)) + " 3",
                                                     "write 1 " + P(&v) + " 2", "write 1 " + P(Copy(1, 1)) + " 2"}));
    EXPECT_EQ(hooks, (std::vector<std::string>{"before " + P(d) + " " + P(&v)}));
    // Outside the table, and without a slot: nothing, 0.
    rec.Clear();
    EXPECT_EQ(WriteDCO(d, 4, nullptr), noErr);
    EXPECT_EQ(WriteDCO(d, -1, &v), noErr);
    f.Dco(3)->slot = 0;
    EXPECT_EQ(WriteDCO(d, 3, nullptr), noErr);
    EXPECT_TRUE(rec.Log().empty());
    // The panel's error comes back.
    rec.Set().writeResult = 6;
    EXPECT_EQ(WriteDCO(d, 0, &v), 6);
}

TEST_F(Transfer, ReadDCO) {
    // Without a value the slot is reset to copy 4 first (for a dco on the
    // connector pane that neither +22 nor +40 keeps), then read in mode 0;
    // the +56 hook after a read that succeeded.
    f.Word(f.SlotAt(1)) = W(Copy(1, 0));
    EXPECT_EQ(ReadDCO(d, 1, nullptr), noErr);
    EXPECT_EQ(DCOSlotValue(d, f.Dco(1)), Copy(1, 4));
    f.Dco(0)->keepsPointer = 1;
    f.Word(f.SlotAt(0)) = W(Copy(0, 0));
    EXPECT_EQ(ReadDCO(d, 0, nullptr), noErr);
    EXPECT_EQ(DCOSlotValue(d, f.Dco(0)), Copy(0, 0));
    uint32_t v = 0;
    EXPECT_EQ(ReadDCO(d, 1, &v), noErr);
    rec.Set().readResult = 6;
    EXPECT_EQ(ReadDCO(d, 1, nullptr), 6);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"read 1 " + P(Copy(1, 4)) + " 0", "read 0 " + P(Copy(0, 0)) + " 0",
                                                     "read 1 " + P(&v) + " 2", "read 1 " + P(Copy(1, 4)) + " 0"}));
    EXPECT_EQ(hooks, (std::vector<std::string>{"after " + P(d) + " " + P(Copy(1, 4))}));
    rec.Clear();
    EXPECT_EQ(ReadDCO(d, 9, nullptr), noErr);
    EXPECT_TRUE(rec.Log().empty());
}

TEST_F(Transfer, SyncDCOAndSyncAll) {
    // Flag set: copy 0 to copy 1, and with +51 and +5 copy 1 to copy 4.
    f.Word(f.Dco(0)->copy0) = 11;
    EXPECT_EQ(SyncDCO(d, 0, 1), noErr);
    EXPECT_EQ(f.Word(f.Dco(0)->copy0 + 4), 11u);
    EXPECT_EQ(f.Word(f.Dco(0)->copy0 + 16), 0u);
    d->subroutine = 1;
    f.Dco(0)->keepsCopy4 = 1;
    EXPECT_EQ(SyncDCO(d, 0, 1), noErr);
    EXPECT_EQ(f.Word(f.Dco(0)->copy0 + 16), 11u);
    EXPECT_TRUE(rec.Log().empty());
    // Flag clear: copy 1 to the panel.
    EXPECT_EQ(SyncDCO(d, 3, 0), noErr);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"write 3 " + P(Copy(3, 1)) + " 2"}));
    // Every dco visited, the first error returned.
    rec.Clear();
    rec.Set().failWriteIndex = 1;
    rec.Set().writeResult = 7;
    EXPECT_EQ(SyncAllDCOs(d, 0), 7);
    EXPECT_EQ(rec.Log().size(), 4u);
    // InitPanelCopies: copy 1 of each to the panel, then the panel copy
    // into copy 0 (mode 1); 0.
    rec.Clear();
    EXPECT_EQ(InitPanelCopies(d), noErr);
    auto log = rec.Log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[4], "read 0 " + P(Copy(0, 0)) + " 1");
    EXPECT_EQ(log[7], "read 3 " + P(Copy(3, 0)) + " 1");
}

TEST_F(Transfer, EntryQEsOfTheCompiledTable) {
    DSProcHeader* h = f.Header();
    h->mainEntry = 0x60;
    h->altEntry = 0x68;
    d->entryCleared = 1;
    QElement* qe = CompiledEntryQE(d);
    EXPECT_EQ(qe, &d->rights.calleeQE);
    EXPECT_EQ(qe->resume, *f.Code() + 0x60);
    EXPECT_EQ(d->entryCleared, 0);
    EXPECT_EQ(d->entryRun, 1);
    // The second entry refreshes the flagged controls that have a new
    // panel value.
    f.Dco(0)->refreshAtAlt = 1;
    f.Dco(1)->refreshAtAlt = 1;
    f.Dco(2)->refreshAtAlt = 1;
    f.Dco(2)->conNum = -1;
    for (int i = 0; i < 4; ++i) DCORecord(d, f.Dco(i))->newForDiagram = 1;
    d->entryCleared = 1;
    EXPECT_EQ(CompiledAltEntryQE(d), &d->rights.calleeQE);
    EXPECT_EQ(qe->resume, *f.Code() + 0x68);
    EXPECT_EQ(d->entryCleared, 0);
    auto log = rec.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("read 0 ", 0), 0u);
    EXPECT_EQ(log[1].rfind("read 1 ", 0), 0u);
    EXPECT_EQ(DCORecord(d, f.Dco(0))->readThisRun, 1);
    EXPECT_EQ(DCORecord(d, f.Dco(2))->readThisRun, 0);
}

TEST(DefaultCProcs, EntryQEsPrepareAndStartRun) {
    CodeDS f(Spec{});
    VIDataSpace* d = f.D();
    d->cprocs = const_cast<CProcs*>(&DefaultCProcs);
    auto entry = reinterpret_cast<CProcEntryQE>(DefaultCProcs.entryQE);
    auto alt = reinterpret_cast<CProcEntryQE>(DefaultCProcs.altEntryQE);
    d->rights.calleeQE.step = 9;
    EXPECT_EQ(entry(d), &d->rights.calleeQE);
    EXPECT_EQ(d->rights.calleeQE.step, 0);
    EXPECT_EQ(d->rights.calleeQE.resume, reinterpret_cast<void*>(DSStepStub));
    EXPECT_EQ(alt(d)->resume, DefaultCProcs.codeStart);
    EXPECT_EQ(DefaultCProcs.codeStart, reinterpret_cast<void*>(DSStepStub));
    // prepareTopQE: the stub, step 0; 2 with a linked data space; 23 for a
    // probe VI started for a waiting QE.
    auto prepare = reinterpret_cast<CProcVoid>(DefaultCProcs.prepareTopQE);
    d->topQE.step = 7;
    prepare(d);
    EXPECT_EQ(d->topQE.resume, reinterpret_cast<void*>(DSStepStub));
    EXPECT_EQ(d->topQE.step, 0);
    QElement waiter{};
    d->probeWaiter = &waiter;
    prepare(d);
    EXPECT_EQ(d->topQE.step, 23);
    d->linkedDS = f.H();
    prepare(d);
    EXPECT_EQ(d->topQE.step, 2);
    d->linkedDS = nullptr;
    d->probeWaiter = nullptr;
}

int32_t gLinkedStarts = 0;
QElement* gLinkedQE = nullptr;
int32_t LinkedStartRun(VIDataSpace*, QElement* qe) {
    ++gLinkedStarts;
    gLinkedQE = qe;
    return 0;
}

TEST(DefaultCProcs, StartRunStartsTheLinkedDataSpaceToo) {
    CodeDS caller(Spec{}), target(Spec{});
    ASSERT_EQ(SetupCodeDataSpace(caller.D()), noErr);
    ASSERT_EQ(SetupCodeDataSpace(target.D()), noErr);
    caller.D()->cprocs = const_cast<CProcs*>(&DefaultCProcs);
    CProcs t{};
    t.startRun = reinterpret_cast<void*>(LinkedStartRun);
    target.UseTable(&t);
    caller.D()->linkedDS = target.H();
    auto start = reinterpret_cast<CProcStartRun>(DefaultCProcs.startRun);
    EXPECT_EQ(start(caller.D(), nullptr), 1);
    EXPECT_EQ(caller.D()->running, 1);
    EXPECT_EQ(gLinkedStarts, 1);
    EXPECT_EQ(gLinkedQE, &caller.D()->topQE);
    // The compiled startRun does nothing at subroutine priority.
    Spec s;
    s.flags = kVISubroutine;
    CodeDS sub(s);
    ASSERT_EQ(SetupCodeDataSpace(sub.D()), noErr);
    EXPECT_EQ(CompiledStartRun(sub.D(), nullptr), 0);
    EXPECT_EQ(sub.D()->running, 0);
    EXPECT_EQ(CompiledStartRun(target.D(), nullptr), 1);
    EXPECT_EQ(target.D()->running, 1);
}

int32_t gCallerErrors = 0;
int32_t gCallerNode = 0;
MgErr CallerNodeError(VIDataSpace*, int32_t node, MgErr, VIHandle) {
    ++gCallerErrors;
    gCallerNode = node;
    return noErr;
}

TEST(ReportNodeError, AtTopLevelStopsTheVIAndUnderACallerGoesUp) {
    dsfix::EventQueue q;
    CodeDS callee(Spec{}), caller(Spec{});
    VIDataSpace* d = callee.D();
    d->runCounter = 9;
    EXPECT_EQ(ReportNodeError(d, 12, 1097, callee.VI()), noErr);
    auto r = dsfix::TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestStopVI);
    EXPECT_EQ(r[0].a[0], W(callee.H()));
    EXPECT_EQ(r[0].a[1], W(callee.VI()));
    EXPECT_EQ(r[0].a[2], 12u);
    EXPECT_EQ(r[0].a[3], 1097u);
    EXPECT_EQ(r[0].a[4], 9u);
    // Request 8 is posted once while an equal one waits.
    ReportNodeError(d, 12, 1097, callee.VI());
    ReportNodeError(d, 12, 1097, callee.VI());
    EXPECT_EQ(dsfix::TakeRequests().size(), 1u);

    // Owned by its own top-level QE: still the top level.
    d->rights.owner = &d->topQE;
    d->busy = 1;
    ReportNodeError(d, 3, 6, callee.VI());
    EXPECT_EQ(dsfix::TakeRequests().size(), 1u);
    // Owned by a caller's QE: the caller's procedure, nothing posted.
    CProcs t{};
    t.nodeError = reinterpret_cast<void*>(CallerNodeError);
    caller.UseTable(&t);
    d->rights.owner = &caller.D()->topQE;
    ReportNodeError(d, 4, 6, callee.VI());
    EXPECT_EQ(gCallerErrors, 1);
    EXPECT_EQ(gCallerNode, 4);
    EXPECT_TRUE(dsfix::TakeRequests().empty());
    // Not busy while its own top-level run is active: the top level.
    d->busy = 0;
    d->runActive = 1;
    ReportNodeError(d, 5, 6, callee.VI());
    EXPECT_EQ(gCallerErrors, 1);
    EXPECT_EQ(dsfix::TakeRequests().size(), 1u);
    d->rights.owner = nullptr;

    // DefaultCProcs' node error stops the VI with (data space, VI, node, error).
    auto nodeError = reinterpret_cast<CProcNodeError>(DefaultCProcs.nodeError);
    EXPECT_EQ(nodeError(d, 21, 42, callee.VI()), noErr);
    r = dsfix::TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].a[2], 21u);
    EXPECT_EQ(r[0].a[3], 42u);
}

}  // namespace
