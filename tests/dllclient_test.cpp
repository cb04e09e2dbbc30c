// Library clients as a built library uses them (tests/libs/vilib.c, loaded
// the way the system loads it): many threads calling one VI through its
// slots, the checks of clients, lists and reservations, load errors that
// stick, a VI without a call data space, failing allocations, the copy
// of a control's default and InitQVClient in a child process. The VI
// server stands behind a fake whose refnums each get their own call data
// space (as the clones of a reentrant VI), whose run gives three times its input plus one.
#include "qvsource/loader/dllclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "platform/loader.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/loader/vifind_seam.h"
#include "qvsource/net/viserver_seam.h"
#include "qvsource/standincalls_seam.h"
#include "tests/dsfixture.h"
#include "tests/syncpair.h"
#include "tests/testsupport.h"

namespace {

class Managers : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(StartEventManagers(), noErr);
        ASSERT_EQ(InitExec(), noErr);
        ASSERT_EQ(InitRunningList(kRunningListRoom), noErr);
    }
    void TearDown() override { FinishExec(); }
};
const auto* const kManagers = testing::AddGlobalTestEnvironment(new Managers);

// The VI's run: output = 3 * input + 1, through the call data space's
// parameter table.
extern "C" uint32_t TripleChunk(QElement* qe, int32_t, int32_t, VIDataSpace* linked) {
    syncpair::Pair* p = syncpair::PairOf(linked);
    ParamTable* t = static_cast<ParamTable*>(p->d->paramTable);
    int32_t in;
    memcpy(&in, t->entries[0].address, 4);
    int32_t out = in * 3 + 1;
    memcpy(t->entries[1].address, &out, 4);
    ++p->Runs();
    VIDataSpace* d = qe->dataSpace;
    reinterpret_cast<CProcStep>(d->cprocs->step)(d, qe);
    return 0;
}

// One call data space with its parameter table: two I32 connectors.
struct CallSpace {
    syncpair::Pair pair;
    alignas(8) uint8_t table[kParamTableHeader + 2 * sizeof(ParamEntry)] = {};
    int32_t values[2] = {};
    CallSpace() {
        pair.linkedTable.codeStart = reinterpret_cast<void*>(&TripleChunk);
        ParamTable* t = reinterpret_cast<ParamTable*>(table);
        t->tag = kParamTableTag;
        t->vi = pair.d->vi;
        t->entries[0] = {&values[0], 4};
        t->entries[1] = {&values[1], 4};
        pair.d->paramTable = t;
    }
};

// The fake VI server: refnum n is entry n - 1.
struct Server {
    std::mutex lock;
    std::vector<std::unique_ptr<CallSpace>> spaces;  // one per refnum that finished a call
    std::vector<std::string> opened;                 // "path:NAME" or "name:NAME"
    int32_t refs = 0;
    int32_t released = 0;
    bool noDataSpace = false;
    int32_t openFailsAfter = -1;  // opens by name that succeed; -1: all
} gServer;

std::string LastName(Path p) {
    uint8_t name[256] = {0};
    FNamePtr(p, name);
    return std::string(reinterpret_cast<char*>(name + 1), name[0]);
}

MgErr FakeOpenByPath(int32_t, Path path, int32_t options, uint32_t* ref) {
    std::lock_guard<std::mutex> g(gServer.lock);
    std::string name = LastName(path);
    gServer.opened.push_back("path:" + name);
    if (options != kVIRefForCalls || name == "missing.vi") return fNotFound;
    *ref = static_cast<uint32_t>(++gServer.refs);
    return noErr;
}
MgErr FakeOpenByName(int32_t, ConstPStr name, int32_t options, uint32_t* ref) {
    std::lock_guard<std::mutex> g(gServer.lock);
    gServer.opened.push_back("name:" + std::string(reinterpret_cast<const char*>(name + 1), name[0]));
    if (options != kVIRefForCalls || gServer.openFailsAfter == 0) return fNotFound;
    if (gServer.openFailsAfter > 0) --gServer.openFailsAfter;
    *ref = static_cast<uint32_t>(++gServer.refs);
    return noErr;
}
MgErr FakeFinishCall(uint32_t, uint32_t* callRecord, VIDataSpace** ds, int32_t) {
    std::lock_guard<std::mutex> g(gServer.lock);
    *callRecord = 0;
    if (gServer.noDataSpace) return kDllNoDataSpace;
    gServer.spaces.push_back(std::make_unique<CallSpace>());
    *ds = gServer.spaces.back()->pair.d;
    return noErr;
}
MgErr FakeRelease(uint32_t) {
    std::lock_guard<std::mutex> g(gServer.lock);
    ++gServer.released;
    return noErr;
}
const VIRefFake kFake = {FakeOpenByName, FakeOpenByPath, FakeFinishCall, FakeRelease};

// Main-loop passes until the condition holds; 30 s at most.
template <typename P>
bool PumpUntil(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        WMainLoop(0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class DllClientTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        gServer.spaces.clear();
        gServer.opened.clear();
        gServer.refs = gServer.released = 0;
        gServer.noDataSpace = false;
        gServer.openFailsAfter = -1;
        VIRefSetFake(&kFake);
        StandInClear();
    }
    void TearDown() override {
        if (client_) client_->base.ops->destroy(&client_->base);
        VIRefSetFake(nullptr);
        BoardFolderTest::TearDown();
    }
    // A client of the list, run on the main loop.
    DllClientTask* Load(std::vector<const char*> entries) {
        entries_ = entries;
        list_ = {static_cast<uint32_t>(entries_.size()), entries_.data()};
        client_ = DllClientNew(&list_);
        EXPECT_NE(client_, nullptr);
        EXPECT_EQ(ClientTaskPost(&client_->base), noErr);
        EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&client_->base.done, __ATOMIC_ACQUIRE) != 0; }));
        return client_;
    }
    std::vector<const char*> entries_;
    DllVIList list_{};
    DllClientTask* client_ = nullptr;
};

TEST_F(DllClientTest, FortyOneThreadsThroughTheLibrary) {
    DllClientTask* c = Load({"triple.vi", "C:\\lib"});
    char text[64] = "x";
    EXPECT_EQ(WaitQVDLLReady(c, text, sizeof text), noErr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(c->viCount, 1u);
    EXPECT_EQ(c->records[0].slotCount, kDllFirstSlots);
    EXPECT_EQ(gServer.opened, (std::vector<std::string>{"path:triple.vi", "path:triple.vi"}));

    Put("vilib.dll", ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/vilib.dll"));
    HMODULE lib = LoadLibraryA("C:\\vilib.dll");
    ASSERT_NE(lib, nullptr);
    auto call = ProcAs<int32_t (*)(void*, int32_t, int32_t*)>(GetProcAddress(lib, "VilibCall"));
    ASSERT_NE(call, nullptr);
    constexpr int kThreads = 41, kCalls = 200;
    std::atomic<int> finished{0}, wrong{0}, got{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                int32_t x = t * 1000 + i, out = 0;
                if (call(c, x, &out) != noErr || out != 3 * x + 1) ++wrong;
            }
            ReleaseThreadEC();
            ++finished;
            while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    EXPECT_TRUE(PumpUntil([&] { return finished.load() == kThreads; }));
    // While the callers still live, their lent contexts are back in the
    // pool: 60 other threads get one each (one kept would leave only 23).
    constexpr int kOthers = 60;
    for (int i = 0; i < kOthers; ++i)
        threads.emplace_back([&] {
            if (GetThreadEC()) ++got;
            while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ReleaseThreadEC();
        });
    EXPECT_TRUE(PumpUntil([&] { return got.load() == kOthers; }));
    leave = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(c->records[0].slotCount, kDllMaxSlots);
    EXPECT_GT(c->records[0].slotCount, kDllFirstSlots);
    uint32_t runs = 0;
    for (auto& s : gServer.spaces) runs += s->pair.Runs();
    EXPECT_EQ(runs, static_cast<uint32_t>(kThreads * kCalls));
    EXPECT_EQ(static_cast<int32_t>(gServer.spaces.size()), c->records[0].slotCount);
    // Every slot is home again.
    for (int32_t i = 0; i < c->records[0].slotCount; ++i) EXPECT_NE(c->records[0].slots[i].ds, nullptr) << i;
    FreeLibrary(lib);
    c->base.ops->destroy(&c->base);
    client_ = nullptr;
    EXPECT_EQ(gServer.released, gServer.refs);
}

TEST_F(DllClientTest, InvalidClientsListsAndIndices) {
    char text[64] = "x";
    EXPECT_EQ(WaitQVDLLReady(nullptr, text, sizeof text), kDllInvalidClient);
    EXPECT_STREQ(text, "Invalid client");
    EXPECT_EQ(WaitQVDLLReady(nullptr, text, 4), kDllInvalidClient);
    EXPECT_STREQ(text, "Inv");  // size - 1 characters
    // A record that looks like a client but that the engine did not make.
    DllClientTask forged = {};
    forged.base.kind = kClientKindDll;
    forged.base.done = 1;
    DllReservation res = {reinterpret_cast<void*>(1), nullptr, reinterpret_cast<VIDataSpace*>(1)};
    int32_t slot = 5;
    EXPECT_EQ(WaitQVDLLReady(&forged, nullptr, 0), kDllInvalidClient);
    EXPECT_EQ(ReserveEPDS(0, &forged, &res, &slot), kDllInvalidClient);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(res.ds, nullptr);
    EXPECT_EQ(ReleaseEPDS(0, &forged, &res, 0), kDllInvalidClient);
    EXPECT_EQ(CallVIFromDll(0, &forged, &res), kDllInvalidClient);

    // A list of the folder only: nothing to load, no error, no VI index.
    DllClientTask* c = Load({"C:\\lib"});
    EXPECT_EQ(WaitQVDLLReady(c, text, sizeof text), noErr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(ReserveEPDS(0, c, &res, &slot), kDllInvalidClient);
    EXPECT_EQ(slot, -1);
    EXPECT_TRUE(gServer.opened.empty());
    c->base.ops->destroy(&c->base);
    client_ = nullptr;

    std::string longName(kDllMaxNameBytes + 1, 'v');
    std::vector<std::vector<const char*>> bad = {
        {}, {"a.vi", ""}, {"a.vi", nullptr}, {longName.c_str(), "C:\\lib"}};
    std::vector<const char*> many(kDllMaxNames + 1, "a.vi");
    many.back() = "C:\\lib";
    bad.push_back(many);
    for (auto& entries : bad) {
        SCOPED_TRACE(entries.size());
        c = Load(entries);
        EXPECT_EQ(WaitQVDLLReady(c, text, sizeof text), kDllInvalidClient);
        EXPECT_EQ(ReserveEPDS(0, c, &res, &slot), kDllInvalidClient);
        c->base.ops->destroy(&c->base);
        client_ = nullptr;
    }
    EXPECT_TRUE(gServer.opened.empty());
    // No entry array at all.
    DllVIList none = {2, nullptr};
    c = DllClientNew(&none);
    c->base.ops->run(&c->base);
    EXPECT_EQ(WaitQVDLLReady(c, nullptr, 0), kDllInvalidClient);
    c->base.ops->destroy(&c->base);
}

std::atomic<int> gTried{0};

TEST_F(DllClientTest, LoadErrorsStick) {
    VIFindSetTryHook([](Path) { gTried.fetch_add(1); });
    DllClientTask* c = Load({"triple.vi", "missing.vi", "C:\\lib"});
    char text[64];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WaitQVDLLReady(c, text, sizeof text), fNotFound);
        EXPECT_STREQ(text, "missing.vi");
        DllReservation res;
        int32_t slot = 0;
        EXPECT_EQ(ReserveEPDS(0, c, &res, &slot), fNotFound);  // even for the VI that opened
        EXPECT_EQ(slot, -1);
    }
    // The path went to the loader's load by path as well, which sought the
    // VI in the library's folder.
    EXPECT_GE(gTried.load(), 1);
    VIFindSetTryHook(nullptr);
}

TEST_F(DllClientTest, NoDataSpaceAnywhere) {
    gServer.noDataSpace = true;
    DllClientTask* c = Load({"triple.vi", "C:\\lib"});
    char text[64];
    EXPECT_EQ(WaitQVDLLReady(c, text, sizeof text), kDllNoDataSpace);
    EXPECT_STREQ(text, "triple.vi");
    std::atomic<int> result{-1};
    std::thread t([&] {
        DllReservation res;
        int32_t slot;
        result = ReserveEPDS(0, c, &res, &slot);
    });
    EXPECT_TRUE(PumpUntil([&] { return result.load() != -1; }));
    t.join();
    EXPECT_EQ(result.load(), kDllNoDataSpace);
}

// Slots added while a VI's data spaces all fail: the waiters are told, no
// one waits for ever.
TEST_F(DllClientTest, SlotRoundWithoutDataSpaces) {
    DllClientTask* c = Load({"triple.vi", "C:\\lib"});
    ASSERT_EQ(WaitQVDLLReady(c, nullptr, 0), noErr);
    // Both slots' data spaces are taken for good (as by a library that
    // never releases), and the server can make no more.
    DllVIRecord* r = &c->records[0];
    for (int32_t i = 0; i < r->slotCount; ++i) r->shadow[i] = nullptr;
    r->slots[0].ds = r->slots[1].ds = nullptr;
    gServer.noDataSpace = true;
    std::atomic<int> result{-1};
    std::thread t([&] {
        DllReservation res;
        int32_t slot;
        result = ReserveEPDS(0, c, &res, &slot);
    });
    EXPECT_TRUE(PumpUntil([&] { return result.load() != -1; }));
    t.join();
    EXPECT_EQ(result.load(), kDllNoDataSpace);
    EXPECT_EQ(r->slotCount, 4);  // waiters + 2 added, none with a data space
}

TEST_F(DllClientTest, DoubleReleaseAndForgedReservations) {
    DllClientTask* c = Load({"triple.vi", "C:\\lib"});
    DllReservation a, b;
    int32_t sa = -1, sb = -1;
    ASSERT_EQ(ReserveEPDS(0, c, &a, &sa), noErr);
    ASSERT_EQ(ReserveEPDS(0, c, &b, &sb), noErr);
    EXPECT_NE(sa, sb);
    EXPECT_NE(a.ds, b.ds);
    EXPECT_NE(a.params, nullptr);
    DllReservation keep = a;
    // Another slot's index, an index past the slots, -1, a data space of
    // no slot.
    EXPECT_EQ(ReleaseEPDS(0, c, &a, sb), kDllInvalidClient);
    EXPECT_EQ(ReleaseEPDS(0, c, &a, kDllMaxSlots), kDllInvalidClient);
    EXPECT_EQ(ReleaseEPDS(0, c, &a, -1), kDllInvalidClient);
    EXPECT_EQ(ReleaseEPDS(1, c, &a, sa), kDllInvalidClient);
    syncpair::Pair stranger;
    DllReservation forged = {nullptr, a.params, stranger.d};
    EXPECT_EQ(ReleaseEPDS(0, c, &forged, sa), kDllInvalidClient);
    EXPECT_EQ(CallVIFromDll(0, c, &forged), kDllInvalidClient);

    EXPECT_EQ(CallVIFromDll(0, c, &a), noErr);
    EXPECT_EQ(ReleaseEPDS(0, c, &a, sa), noErr);
    EXPECT_EQ(a.ds, nullptr);  // the reservation is spent
    EXPECT_EQ(ReleaseEPDS(0, c, &a, sa), kDllInvalidClient);
    // A copy of it names a data space that is home: no second release, no run.
    EXPECT_EQ(ReleaseEPDS(0, c, &keep, sa), kDllInvalidClient);
    EXPECT_EQ(CallVIFromDll(0, c, &keep), kDllInvalidClient);
    EXPECT_EQ(ReleaseEPDS(0, c, &b, sb), noErr);
    EXPECT_EQ(CopyDefForQVDLL(nullptr, 0), kDllInvalidClient);
    ReleaseThreadEC();
}

TEST_F(DllClientTest, FailingAllocations) {
    std::vector<const char*> entries = {"triple.vi", "other.vi", "C:\\lib"};
    DllVIList list = {3, entries.data()};
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        int live = 0;
        MgErr err = noErr;
        {
            CountedMemory mem(n);
            DllClientTask* c = DllClientNew(&list);
            if (c) {
                c->base.ops->run(&c->base);
                err = c->base.error;
                c->base.ops->destroy(&c->base);
            }
            gServer.spaces.clear();  // the fake's own data spaces
            live = mem.Live();
            if (c && !err) {
                EXPECT_EQ(live, 0);
                break;
            }
        }
        EXPECT_EQ(live, 0);
        EXPECT_TRUE(err == noErr || err == mFullErr || err == kDllInvalidClient) << err;
        ASSERT_LT(n, 200);
    }
}

}  // namespace

namespace {

// InitQVClient starts the managers as a host without its own main does:
// in a child process of its own.
int InitQVClientOutcomes() {
    ClientTask* task = reinterpret_cast<ClientTask*>(1);
    if (InitQVClient(nullptr, kClientKindDll, 0) != noErr) return 10;
    if (InitQVClient(&task, 4, 0) != mgArgErr || task != reinterpret_cast<ClientTask*>(1)) return 11;
    static const char* const entries[] = {"C:\\lib"};
    static const DllVIList list = {1, entries};
    if (InitQVClient(&task, kClientKindDll, reinterpret_cast<uintptr_t>(&list)) != noErr || !task) return 12;
    if (task->kind != kClientKindDll || task->argument != reinterpret_cast<uintptr_t>(&list)) return 13;
    return 0;
}

TEST(InitQVClientDeathTest, KindsAndTheTask) {
    EXPECT_EXIT(exit(InitQVClientOutcomes()), testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The default of the control on a connector goes into that connector's
// parameter buffer; a connector no control carries gets nothing, one past
// the connector count is refused.
TEST(CopyDefForQVDLL, DefaultsIntoTheParameterBuffers) {
    using namespace tdb;
    dsfix::Spec s;
    dsfix::DcoSpec a, b;
    a.conNum = 0;
    b.conNum = 2;
    s.dcos = {a, b};
    s.terminals = {I32(), I32(), I32()};
    s.params = true;
    dsfix::CodeDS f(s);
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    ParamTable* pt = static_cast<ParamTable*>(d->paramTable);
    ASSERT_NE(pt, nullptr);
    int32_t buffers[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) pt->entries[i].address = &buffers[i];
    int32_t defaults[2] = {77, 88};
    for (int i = 0; i < 2; ++i) memcpy(DCOCopyAt(d, f.Dco(i), 0), &defaults[i], 4);
    DllReservation res = {nullptr, pt->entries, d};
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(CopyDefForQVDLL(&res, i), noErr) << i;
    EXPECT_EQ(buffers[0], 77);
    EXPECT_EQ(buffers[1], -1);  // no control carries connector 1
    EXPECT_EQ(buffers[2], 88);
    EXPECT_EQ(CopyDefForQVDLL(&res, 3), kDllInvalidClient);
    EXPECT_EQ(CopyDefForQVDLL(&res, -1), kDllInvalidClient);
}

}  // namespace
