// The clean-up table against a model (a std::map of the registrations and
// a count of kept VIs): a random walk of registrations and removals from a
// top-level QE and from a subVI's QE, with and without the external-call
// flag, and runs of the procedures that change the table while they run;
// its growth, its behaviour when memory runs out, calls from a thread
// without a context, and the array form.
#include "qvsource/exec/cleantbl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

struct Call {
    int proc;
    uint32_t data;
};
std::vector<Call> gCalls;
// What procedure 2 removes when it runs: (procedure 0, its data + 1).
bool gProcRemoves = false;

MgErr Proc0(uint32_t data) {
    gCalls.push_back({0, data});
    return noErr;
}
MgErr Proc1(uint32_t data) {
    gCalls.push_back({1, data});
    return noErr;
}
MgErr Proc2(uint32_t data) {
    gCalls.push_back({2, data});
    if (gProcRemoves) RTSetCleanupProc(Proc0, data + 1, 0);
    return noErr;
}
const CleanupProcPtr kProcs[] = {Proc0, Proc1, Proc2};

int ProcIndex(CleanupProcPtr p) {
    for (int i = 0; i < 3; ++i)
        if (kProcs[i] == p) return i;
    return -1;
}

// A top-level VI T and its subVI S, both loaded; the test thread's context
// runs one of their QEs.
class Table : public ::testing::Test {
  protected:
    void SetUp() override {
        RunCleanupProcs(nullptr);  // an empty table, freed
        gCalls.clear();
        gProcRemoves = false;
        (*t.VI())->nextLoaded = s.VI();
        LoaderHooksSetLoadedVIs(t.VI());
        t->runActive = 1;
        s->busy = 1;
        s->rights.owner = t.Top();
        c = GetCurrentEC();
        ASSERT_NE(c, nullptr);
        c->currentQE = t.Top();
    }
    void TearDown() override {
        c->currentQE = nullptr;
        c->externalCall = 0;
        s->rights.owner = nullptr;
        RunCleanupProcs(nullptr);
        LoaderHooksSetLoadedVIs(nullptr);
    }
    kfix::TestDS t, s;
    ExecContext* c = nullptr;
};

using Key = std::tuple<VIHandle, DSHandle, int, uint32_t>;
struct Value {
    int32_t mode;
    VIHandle kept;
};

std::set<Key> TableKeys() {
    std::vector<CleanTblEntry> used(64);
    int32_t n = CleanTblUsed(used.data(), 64);
    std::set<Key> keys;
    for (int32_t i = 0; i < n && i < 64; ++i)
        keys.insert(Key{used[i].vi, used[i].dataSpace, ProcIndex(used[i].proc), used[i].data});
    return keys;
}

TEST_F(Table, ARandomWalkAgainstTheModel) {
    std::map<Key, Value> model;
    std::mt19937 rng(1234);
    auto keptCount = [&](VIHandle vi) {
        int32_t n = 0;
        for (auto& [k, v] : model) n += v.kept == vi;
        return n;
    };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        bool fromSub = rng() % 2;
        c->currentQE = fromSub ? s.Callee() : t.Top();
        c->externalCall = rng() % 3 == 0;
        int proc = static_cast<int>(rng() % 3);
        uint32_t data = rng() % 6;
        int32_t mode = static_cast<int32_t>(rng() % 7);  // 6: a mode the table does not know
        if (rng() % 40 == 0) {
            // The end of T's run: modes 2 and 4 of T, a procedure removing
            // another entry meanwhile.
            gProcRemoves = rng() % 2;
            gCalls.clear();
            bool final = rng() % 2;
            if (final) {
                RunFinalCleanupProcs(t.H());
            } else {
                RunCleanupProcs(t.H());
            }
            for (const Call& call : gCalls) {
                auto it = std::find_if(model.begin(), model.end(), [&](auto& e) {
                    return std::get<2>(e.first) == call.proc && std::get<3>(e.first) == call.data &&
                           std::get<0>(e.first) == t.VI();
                });
                ASSERT_NE(it, model.end()) << call.proc << " " << call.data;
                int32_t m = it->second.mode;
                EXPECT_TRUE(final ? (m == 3 || m == 5) : (m == 2 || m == 4));
                model.erase(it);
            }
            // What procedure 2 removed: one entry of procedure 0 with its
            // data + 1 each time, whichever the table held first.
            std::set<Key> inTable = TableKeys();
            for (auto e = model.begin(); e != model.end();) {
                if (inTable.count(e->first)) {
                    ++e;
                    continue;
                }
                bool removedByRun = gProcRemoves && std::get<2>(e->first) == 0 &&
                                    std::any_of(gCalls.begin(), gCalls.end(), [&](const Call& c2) {
                                        return c2.proc == 2 && c2.data + 1 == std::get<3>(e->first);
                                    });
                EXPECT_TRUE(removedByRun);
                e = model.erase(e);
            }
            for (auto& [k, v] : model) {
                if (std::get<0>(k) == t.VI()) {
                    EXPECT_FALSE(final ? (v.mode == 3 || v.mode == 5) : (v.mode == 2 || v.mode == 4));
                }
            }
            gProcRemoves = false;
        } else {
            int32_t why = -1;
            int32_t got = RTSetCleanupProcEx(kProcs[proc], data, mode, &why);
            int32_t want = 0, wantWhy = 2;
            VIDataSpace* ds = c->currentQE->dataSpace;
            VIHandle kept = c->externalCall ? ds->vi : nullptr;
            if (mode == 0) {
                // The table removes the first it holds of this procedure and
                // data: which one, the table tells.
                std::set<Key> inTable = TableKeys();
                int candidates = 0;
                for (auto it = model.begin(); it != model.end();) {
                    bool match = std::get<2>(it->first) == proc && std::get<3>(it->first) == data;
                    candidates += match;
                    if (match && !inTable.count(it->first)) {
                        it = model.erase(it);
                        ++want;
                    } else {
                        ++it;
                    }
                }
                EXPECT_EQ(want, candidates ? 1 : 0);
            } else if (mode <= 5 && !((mode == 4 || mode == 5) && !fromSub)) {
                Key k = mode == 1 ? Key{nullptr, ds->ownHandle, proc, data} : Key{t.VI(), t.H(), proc, data};
                auto it = model.find(k);
                if (it == model.end()) {
                    model[k] = {mode, kept};
                    want = 1;
                } else if (!it->second.kept) {
                    it->second.kept = kept;
                }
            }
            EXPECT_EQ(got, want) << "mode " << mode << " proc " << proc << " data " << data;
            if (!want) {
                EXPECT_EQ(why, wantWhy);
            }
        }
        // The table holds what the model holds; kept VIs stay loaded.
        std::vector<CleanTblEntry> used(64);
        int32_t n = CleanTblUsed(used.data(), 64);
        ASSERT_EQ(static_cast<size_t>(n), model.size());
        for (int32_t i = 0; i < n; ++i) {
            auto it = model.find(Key{used[i].vi, used[i].dataSpace, ProcIndex(used[i].proc), used[i].data});
            ASSERT_NE(it, model.end());
            EXPECT_EQ(used[i].mode, it->second.mode);
            EXPECT_EQ(used[i].keptVI, it->second.kept);
        }
        EXPECT_EQ((*t.VI())->purgeCount, keptCount(t.VI()));
        EXPECT_EQ((*s.VI())->purgeCount, keptCount(s.VI()));
    }
    // Engine exit runs everything left, mode 1 included, and frees the table.
    gCalls.clear();
    size_t left = model.size();
    RunCleanupProcs(nullptr);
    EXPECT_EQ(gCalls.size(), left);
    EXPECT_EQ(CleanTblCapacity(), 0);
    EXPECT_EQ((*t.VI())->purgeCount, 0);
    EXPECT_EQ((*s.VI())->purgeCount, 0);
}

TEST_F(Table, GrowsByEightAndFailsCleanlyWithoutMemory) {
    {
        NoMemory none;
        int32_t why = 0;
        EXPECT_EQ(RTSetCleanupProcEx(Proc0, 1, 2, &why), 0);
        EXPECT_EQ(why, 3);
        EXPECT_EQ(CleanTblCapacity(), 0);
    }
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(RTSetCleanupProc(Proc0, i, 2), 1);
    EXPECT_EQ(CleanTblCapacity(), 8);
    {
        NoMemory none;
        int32_t why = 0;
        EXPECT_EQ(RTSetCleanupProcEx(Proc0, 8, 2, &why), 0);
        EXPECT_EQ(why, 3);
    }
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 8);
    EXPECT_EQ(RTSetCleanupProc(Proc0, 8, 2), 1);
    EXPECT_EQ(CleanTblCapacity(), 16);
    // The same registration twice: one entry, 0 the second time.
    EXPECT_EQ(RTSetCleanupProc(Proc0, 8, 2), 0);
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 9);
    // Removing what is not there changes nothing.
    EXPECT_EQ(RTSetCleanupProc(Proc1, 8, 0), 0);
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 9);
}

TEST_F(Table, FinalProceduresRunBeforeTheOthersAndOnlyForTheirVI) {
    EXPECT_EQ(RTSetCleanupProc(Proc0, 1, 2), 1);
    EXPECT_EQ(RTSetCleanupProc(Proc0, 2, 3), 1);
    c->currentQE = s.Callee();
    EXPECT_EQ(RTSetCleanupProc(Proc1, 3, 5), 1);
    EXPECT_EQ(RTSetCleanupProc(Proc1, 4, 1), 1);  // S's data space, at exit only
    EXPECT_EQ(SetCleanupProcByName(nullptr, Proc2, 9, 2), 0);
    RunFinalCleanupProcs(s.H());  // S is not T: nothing
    EXPECT_TRUE(gCalls.empty());
    RunFinalCleanupProcs(t.H());
    RunCleanupProcs(t.H());
    ASSERT_EQ(gCalls.size(), 3u);
    EXPECT_EQ(gCalls[0].data, 2u);
    EXPECT_EQ(gCalls[1].data, 3u);
    EXPECT_EQ(gCalls[2].data, 1u);
    gCalls.clear();
    RunCleanupProcs(nullptr);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].data, 4u);
}

TEST_F(Table, WithoutACurrentQENothingIsRegistered) {
    ReportRecorder reports;
    int32_t got = -1, why = -1;
    std::thread([&] { got = RTSetCleanupProcEx(Proc0, 1, 2, &why); }).join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(why, 1);
    c->currentQE = nullptr;
    EXPECT_EQ(RTSetCleanupProc(Proc0, 1, 1), 0);
    EXPECT_TRUE(reports.Saw("no current QE"));
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 0);
}

// A library's own thread has no context: reported, nothing registered.
TEST_F(Table, FromALibrarysOwnThread) {
    void* lib = dlopen(RTCORE_TEST_LIBS "/cleanupcaller.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "RegisterFromOwnThread"));
    ASSERT_NE(reg, nullptr);
    ReportRecorder reports;
    EXPECT_EQ(reg(5), 0);
    EXPECT_TRUE(reports.Saw("no current QE"));
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 0);
    dlclose(lib);
}

TEST_F(Table, TheArrayFormChecksItsCount) {
    UHandle words = AZNewHClr(4 + 3 * 4);
    int32_t count = 3;
    uint32_t data[3] = {7, 8, 9};
    memcpy(*words, &count, 4);
    memcpy(*words + 4, data, sizeof data);
    EXPECT_EQ(RTSetCleanupProcForArray(Proc1, words, 2), 0);
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 3);
    count = 4;
    memcpy(*words, &count, 4);
    EXPECT_EQ(RTSetCleanupProcForArray(Proc2, words, 2), 1);
    count = -1;
    memcpy(*words, &count, 4);
    EXPECT_EQ(RTSetCleanupProcForArray(Proc2, words, 2), 1);
    EXPECT_EQ(RTSetCleanupProcForArray(Proc2, nullptr, 2), 1);
    EXPECT_EQ(CleanTblUsed(nullptr, 0), 3);
    AZDisposeHandle(words);
}

}  // namespace
