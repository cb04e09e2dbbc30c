// Data-space links and reentrant clones on VIs whose data spaces come from
// real type maps: slots patched with the callee's data space or a clone,
// clones of clones, unlinking, fixed data spaces, places refused, cycles,
// foreign handles, switching reentrancy, cloning under memory failures and
// while the data space is held, disposing a clone that still runs, and the
// activation of a hierarchy through the data spaces its links placed.
#include "qvsource/loader/linksup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "mgsource/threads.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "tests/linkfixture.h"

using namespace linktest;

namespace {

class Clones : public LinkerTest {
  protected:
    void SetUp() override {
        LinkerTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
    }
    void TearDown() override {
        while (!vis_.empty()) {
            DisposeVI(vis_.back());
            vis_.pop_back();
        }
        LinkerTest::TearDown();
    }
    FixtureVI* VI(const std::string& name, int32_t slots, bool reentrant, bool code = true) {
        vis_.push_back(MakeVI(name, slots, reentrant, code));
        return vis_.back();
    }
    // The caller's data-space links: one entry per callee with its slots.
    static B Links(const std::string& caller, const std::vector<std::pair<std::string, std::vector<int32_t>>>& callees) {
        std::string d = R"({"owners": [{"class": "VIDS", "name": ")" + caller + R"(", "entries": [)";
        for (size_t i = 0; i < callees.size(); ++i) {
            d += (i ? ", " : "") + std::string(R"({"class": "VIDS", "name": ")") + callees[i].first + R"(", "places": [)";
            for (size_t k = 0; k < callees[i].second.size(); ++k)
                d += (k ? ", " : "") + std::to_string(kDataSpaceHeaderSize + 4 * callees[i].second[k]);
            d += "]}";
        }
        d += "]}]}";
        auto s = WriteStreams({{"s", d, ""}});
        return s["s"].bytes;
    }
    // Loads the caller's links against its first data space.
    static int32_t Link(FixtureVI* caller, const B& links) {
        int32_t why = -1;
        Load(reinterpret_cast<uint32_t>(caller->ds()), links, &why);
        EXPECT_EQ(why, kLinkInfoOk);
        return Pub(Text(static_cast<LinkName*>((*caller->vi)->linkName)->name), "VIDS");
    }
    std::vector<FixtureVI*> vis_;
};

TEST_F(Clones, TwoCallersOfAReentrantSubVIGetACloneEach) {
    FixtureVI* sub = VI("sub.vi", 0, true);
    sub->SetValue(41);
    int32_t subPub = AddDataSpace(sub);
    FixtureVI* a = VI("a.vi", 1, false);
    FixtureVI* b = VI("b.vi", 2, false);
    Link(a, Links("a.vi", {{"sub.vi", {0}}}));
    sub->SetValue(42);
    Link(b, Links("b.vi", {{"sub.vi", {1}}}));
    ASSERT_EQ(CloneCount(subPub), 2);
    DSHandle ca = a->SlotOf(a->ds(), 0), cb = b->SlotOf(b->ds(), 1);
    EXPECT_EQ(ca, CloneAt(subPub, 0));
    EXPECT_EQ(cb, CloneAt(subPub, 1));
    EXPECT_EQ((*ca)->caller, a->ds());
    EXPECT_EQ((*cb)->caller, b->ds());
    EXPECT_EQ((*ca)->vi, sub->vi);
    // Each starts with the values the first data space held when it was made.
    EXPECT_EQ(sub->Value(ca), 41);
    EXPECT_EQ(sub->Value(cb), 42);
    // Chained after the first data space.
    EXPECT_EQ((*sub->ds())->chain, cb);
    EXPECT_EQ((*cb)->chain, ca);
    Check("two callers");

    // Unlinking the subVI's public unpatches every slot and disposes every clone.
    LinkRemovePublic(PS("sub.vi").data(), Code("VIDS"));
    EXPECT_EQ(a->SlotOf(a->ds(), 0), nullptr);
    EXPECT_EQ(b->SlotOf(b->ds(), 1), nullptr);
    EXPECT_EQ((*sub->ds())->chain, nullptr);
    EXPECT_TRUE(Waiting(RefOf(Pub("a.vi", "VIDS"), "sub.vi")));
    Check("after the unlink");
    // Back: the waiting links bind and clone again.
    AddDataSpace(sub);
    EXPECT_EQ(CloneCount(Pub("sub.vi", "VIDS")), 2);
    EXPECT_NE(a->SlotOf(a->ds(), 0), nullptr);
}

TEST_F(Clones, AClonedCallerGetsItsOwnClonesOfReentrantSubVIs) {
    FixtureVI* leaf = VI("leaf.vi", 0, true);
    int32_t leafPub = AddDataSpace(leaf);
    FixtureVI* mid = VI("mid.vi", 1, true);
    int32_t midPub = Link(mid, Links("mid.vi", {{"leaf.vi", {0}}}));
    FixtureVI* top1 = VI("top1.vi", 1, false);
    FixtureVI* top2 = VI("top2.vi", 1, false);
    Link(top1, Links("top1.vi", {{"mid.vi", {0}}}));
    Link(top2, Links("top2.vi", {{"mid.vi", {0}}}));
    // One leaf clone for mid's own data space and one per clone of mid.
    ASSERT_EQ(CloneCount(midPub), 2);
    ASSERT_EQ(CloneCount(leafPub), 3);
    std::set<DSHandle> leaves;
    for (DSHandle m : {mid->ds(), CloneAt(midPub, 0), CloneAt(midPub, 1)}) {
        DSHandle l = mid->SlotOf(m, 0);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ((*l)->caller, m);
        leaves.insert(l);
    }
    EXPECT_EQ(leaves.size(), 3u);
    Check("a cloned caller");
    // Disposing top1's links releases its mid clone, and that clone's leaf.
    LinkRemovePublic(PS("top1.vi").data(), Code("VIDS"));
    EXPECT_EQ(CloneCount(midPub), 1);
    EXPECT_EQ(CloneCount(leafPub), 2);
    Check("after top1");
}

TEST_F(Clones, ANonReentrantSubVIIsShared) {
    FixtureVI* sub = VI("sub.vi", 0, false);
    int32_t subPub = AddDataSpace(sub);
    FixtureVI* a = VI("a.vi", 2, false);
    Link(a, Links("a.vi", {{"sub.vi", {0, 1}}}));
    EXPECT_EQ(a->SlotOf(a->ds(), 0), sub->ds());
    EXPECT_EQ(a->SlotOf(a->ds(), 1), sub->ds());
    EXPECT_EQ(CloneCount(subPub), 0);
    EXPECT_EQ((*sub->ds())->caller, nullptr);
    // The shared data space is never disposed as a clone.
    DisposeClonedDataSpace(sub->ds(), 0);
    EXPECT_EQ(a->SlotOf(a->ds(), 0), sub->ds());
    // Nor does a reentrant VI without code get clones.
    FixtureVI* nocode = VI("nocode.vi", 0, true, false);
    int32_t ncPub = AddDataSpace(nocode);
    FixtureVI* c = VI("c.vi", 1, false);
    Link(c, Links("c.vi", {{"nocode.vi", {0}}}));
    EXPECT_EQ(c->SlotOf(c->ds(), 0), nocode->ds());
    EXPECT_EQ(CloneCount(ncPub), 0);
}

TEST_F(Clones, FixedCallersAndRefusedPlaces) {
    FixtureVI* sub = VI("sub.vi", 0, true);
    int32_t subPub = AddDataSpace(sub);
    FixtureVI* fixed = VI("fixed.vi", 1, false);
    (*fixed->ds())->fixed = 1;
    Link(fixed, Links("fixed.vi", {{"sub.vi", {0}}}));
    EXPECT_EQ(fixed->SlotOf(fixed->ds(), 0), nullptr);
    EXPECT_EQ(CloneCount(subPub), 0);
    // A place below the header, inside it, or past the data: reported,
    // nothing written, no clone made; 204 is the proxy caller's slot.
    FixtureVI* a = VI("a.vi", 1, false);
    {
        ReportRecorder rec;
        B links = Links("a.vi", {{"sub.vi", {-1, 0, 3, -27}}});  // 308, 312, 324 (past size - 4), 204
        Link(a, links);
        EXPECT_TRUE(rec.Saw("DSPatchMethod: a place outside the data space"));
        EXPECT_EQ(rec.Reports(), 0);
    }
    EXPECT_EQ(CloneCount(subPub), 2);  // 312 and 204
    EXPECT_NE(a->SlotOf(a->ds(), 0), nullptr);
    EXPECT_NE(*reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*a->ds()) + kProxyCalleeSlot), nullptr);
    Check("after the refused places");
}

TEST_F(Clones, ACycleOfReentrantVIsEndsWithTheAlert) {
    FixtureVI* a = VI("A.vi", 1, true);
    FixtureVI* b = VI("B.vi", 1, true);
    testing::internal::CaptureStdout();
    int32_t aPub = Link(a, Links("A.vi", {{"B.vi", {0}}}));
    int32_t bPub = Link(b, Links("B.vi", {{"A.vi", {0}}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error Message =Reentrant data space could not be Cloned!!"), std::string::npos);
    // A's slot holds a clone of B whose slot holds a clone of A, whose slot
    // holds B's shared data space.
    DSHandle b1 = a->SlotOf(a->ds(), 0);
    ASSERT_NE(b1, nullptr);
    DSHandle a1 = b->SlotOf(b1, 0);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(b->SlotOf(a1, 0), b->ds());
    EXPECT_GE(CloneCount(aPub), 1);
    EXPECT_GE(CloneCount(bPub), 1);
    Check("after the cycle");
    // A VI calling itself ends the same way.
    FixtureVI* self = VI("self.vi", 1, true);
    testing::internal::CaptureStdout();
    Link(self, Links("self.vi", {{"self.vi", {0}}}));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("could not be Cloned!!"), std::string::npos);
    Check("after the self call");
}

TEST_F(Clones, AForeignHandleInASlotStays) {
    FixtureVI* sub = VI("sub.vi", 0, true);
    AddDataSpace(sub);
    FixtureVI* other = VI("other.vi", 0, false);
    FixtureVI* a = VI("a.vi", 1, false);
    int32_t aPub = Link(a, Links("a.vi", {{"sub.vi", {0}}}));
    DSHandle clone = a->SlotOf(a->ds(), 0);
    // Something put another VI's data space in the slot.
    *reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*a->ds()) + a->Slot(0)) = other->ds();
    (*other->ds())->caller = a->ds();
    {
        ReportRecorder rec;
        LinkRemovePublic(PS("a.vi").data(), Code("VIDS"));
        EXPECT_TRUE(rec.Saw("the slot holds a data space that is not the callee's"));
    }
    (void)aPub;
    EXPECT_EQ(a->SlotOf(a->ds(), 0), nullptr);
    EXPECT_EQ((*other->ds())->caller, a->ds());  // untouched
    EXPECT_EQ(CloneCount(Pub("sub.vi", "VIDS")), 1);  // the clone the slot lost stays listed
    DisposeClonedDataSpace(clone, 0);
    EXPECT_EQ(CloneCount(Pub("sub.vi", "VIDS")), 0);
}

TEST_F(Clones, SwitchingReentrancy) {
    FixtureVI* sub = VI("sub.vi", 0, false);
    int32_t subPub = AddDataSpace(sub);
    FixtureVI* a = VI("a.vi", 1, false);
    FixtureVI* b = VI("b.vi", 1, false);
    Link(a, Links("a.vi", {{"sub.vi", {0}}}));
    Link(b, Links("b.vi", {{"sub.vi", {0}}}));
    LinkSetReentrant(sub->vi, 1);
    EXPECT_TRUE((*sub->vi)->flags & kVIReentrant);
    DSHandle ca = a->SlotOf(a->ds(), 0), cb = b->SlotOf(b->ds(), 0);
    EXPECT_NE(ca, sub->ds());
    EXPECT_NE(cb, sub->ds());
    EXPECT_NE(ca, cb);
    EXPECT_EQ(CloneCount(subPub), 2);
    Check("reentrant");
    {
        ReportRecorder rec;
        LinkSetReentrant(sub->vi, 1);  // clones chained: refused
        EXPECT_TRUE(rec.Saw("the VI has clones"));
    }
    RelinkReferrers(sub->vi, 0);
    EXPECT_FALSE((*sub->vi)->flags & kVIReentrant);
    EXPECT_EQ(a->SlotOf(a->ds(), 0), sub->ds());
    EXPECT_EQ(b->SlotOf(b->ds(), 0), sub->ds());
    EXPECT_EQ(CloneCount(subPub), 0);
    EXPECT_EQ((*sub->ds())->chain, nullptr);
    // Without callers or without a public only the bit changes.
    FixtureVI* lone = VI("lone.vi", 0, false);
    LinkSetReentrant(lone->vi, 1);
    EXPECT_TRUE((*lone->vi)->flags & kVIReentrant);
    AddDataSpace(lone);
    LinkSetReentrant(lone->vi, 0);
    EXPECT_FALSE((*lone->vi)->flags & kVIReentrant);
    Check("shared again");
}

// Out of memory anywhere in a patch that clones: the slot gets a clone or,
// with the alert, the shared data space; nothing is lost or left over.
TEST_F(Clones, OutOfMemoryWhileCloning) {
    FixtureVI* sub = VI("sub.vi", 0, true);
    int32_t subPub = AddDataSpace(sub);
    B links = Links("a.vi", {{"sub.vi", {0}}});
    bool cloned = false;
    for (int n = 0; !cloned; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 200);
        FixtureVI* a = VI("a.vi", 1, false);
        testing::internal::CaptureStdout();
        int32_t why = -1;
        {
            NoMemory nomem(n);
            Load(reinterpret_cast<uint32_t>(a->ds()), links, &why);
        }
        std::string out = testing::internal::GetCapturedStdout();
        Check("after the failure");
        int32_t aPub = Pub("a.vi", "VIDS");
        DSHandle slot = a->SlotOf(a->ds(), 0);
        if (why == kLinkInfoOk && aPub && !Waiting(RefOf(aPub, "sub.vi"))) {
            if (slot == sub->ds()) {
                EXPECT_NE(out.find("could not be Cloned!!"), std::string::npos);
                EXPECT_EQ(CloneCount(subPub), 0);
            } else {
                EXPECT_EQ(CloneCount(subPub), 1);
                EXPECT_EQ(slot, CloneAt(subPub, 0));
                cloned = true;
            }
        }
        DisposeVI(a);
        vis_.erase(std::find(vis_.begin(), vis_.end(), a));
        EXPECT_EQ(CloneCount(subPub), 0);
        Check("after the caller went");
    }
}

// The first data space is owned by a caller: the clone waits for it to be
// let go, and gives up after 3 s with the alert.
std::vector<VIDataSpace*> gActivated;
void RecordActivate(VIDataSpace* ds) { gActivated.push_back(ds); }
// The table of every data space of the activation test (a clone takes its
// first data space's): only the activation hook, which records.
CProcs gRecordingTable{};

// A subVI list as the VI record holds it: a count, then the VI handles.
UHandle SubVIList(const std::vector<FixtureVI*>& subs) {
    UHandle h = DSNewHClr(static_cast<int32_t>(4 + 4 * subs.size()));
    int32_t n = static_cast<int32_t>(subs.size());
    memcpy(*h, &n, 4);
    for (size_t i = 0; i < subs.size(); ++i) memcpy(*h + 4 + 4 * i, &subs[i]->vi, 4);
    return h;
}

TEST_F(Clones, ActivationReachesTheDataSpacesTheLinksPlaced) {
    // top calls the reentrant mid (a clone of its own) and the shared VI
    // through its links, and lists a VI no link names; mid calls the
    // reentrant leaf, so top's mid clone holds a leaf clone of its own.
    ASSERT_TRUE(ThIsRootThread());
    gRecordingTable.activate = reinterpret_cast<void*>(RecordActivate);
    FixtureVI* leaf = VI("leaf.vi", 0, true);
    FixtureVI* mid = VI("mid.vi", 1, true);
    FixtureVI* shared = VI("shared.vi", 0, false);
    FixtureVI* unlinked = VI("unlinked.vi", 0, false);
    FixtureVI* top = VI("top.vi", 2, false);
    for (FixtureVI* f : {leaf, mid, shared, unlinked, top}) (*f->ds())->cprocs = &gRecordingTable;
    AddDataSpace(leaf);
    AddDataSpace(shared);
    int32_t midPub = Link(mid, Links("mid.vi", {{"leaf.vi", {0}}}));
    Link(top, Links("top.vi", {{"mid.vi", {0}}, {"shared.vi", {1}}}));
    UHandle topSubs = SubVIList({mid, shared, unlinked}), midSubs = SubVIList({leaf});
    (*top->vi)->subVIs = topSubs;
    (*mid->vi)->subVIs = midSubs;
    ASSERT_EQ(CloneCount(midPub), 1);
    DSHandle midClone = top->SlotOf(top->ds(), 0);
    ASSERT_EQ(midClone, CloneAt(midPub, 0));
    DSHandle leafClone = mid->SlotOf(midClone, 0);
    ASSERT_NE(leafClone, nullptr);
    ASSERT_NE(leafClone, mid->SlotOf(mid->ds(), 0)) << "the clone of mid has a leaf clone of its own";

    using Set = std::multiset<VIDataSpace*>;
    const Set linked{*top->ds(), *midClone, *leafClone, *shared->ds(), *unlinked->ds()};
    // The hooks run at the first on and the last off only, once for each
    // data space the calls reach: never mid's or leaf's own.
    struct Step {
        int on, topCount, subCount;
        bool hooks;
    };
    for (Step st : {Step{1, 1, 1, true}, Step{1, 2, 1, false}, Step{0, 1, 1, false}, Step{0, 0, 0, true}}) {
        gActivated.clear();
        DSActivate(*top->ds(), st.on);
        EXPECT_EQ(Set(gActivated.begin(), gActivated.end()), st.hooks ? linked : Set{}) << "on " << st.on;
        for (VIDataSpace* d : linked) EXPECT_EQ(d->activationCount, d == *top->ds() ? st.topCount : st.subCount);
        EXPECT_EQ((*mid->ds())->activationCount, 0);
        EXPECT_EQ((*leaf->ds())->activationCount, 0);
    }

    // A slot that holds what is not the callee's is passed over; the shared
    // VI is still reached through the list.
    UHandle foreign = DSNewHClr(8);
    DSHandle* slot1 = reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*top->ds()) + top->Slot(1));
    DSHandle saved = *slot1;
    *slot1 = reinterpret_cast<DSHandle>(foreign);
    gActivated.clear();
    DSActivate(*top->ds(), 1);
    EXPECT_EQ(Set(gActivated.begin(), gActivated.end()), linked);
    DSActivate(*top->ds(), 0);
    *slot1 = saved;
    DSDisposeHandle(foreign);

    // Off the main thread the linker's tables are not read: the VIs' lists
    // give their first data spaces.
    std::thread([&] {
        gActivated.clear();
        DSActivate(*top->ds(), 1);
    }).join();
    EXPECT_EQ(Set(gActivated.begin(), gActivated.end()),
              (Set{*top->ds(), *mid->ds(), *leaf->ds(), *shared->ds(), *unlinked->ds()}));
    std::thread([&] { DSActivate(*top->ds(), 0); }).join();
    EXPECT_EQ((*mid->ds())->activationCount, 0);

    (*top->vi)->subVIs = (*mid->vi)->subVIs = nullptr;
    DSDisposeHandle(topSubs);
    DSDisposeHandle(midSubs);
    // The recording table is not the data spaces' own to free.
    for (FixtureVI* f : {leaf, mid, shared, unlinked, top}) (*f->ds())->cprocs = nullptr;
}

TEST_F(Clones, CloningWaitsForTheDataSpaceToBeLetGo) {
    FixtureVI* sub = VI("sub.vi", 0, true);
    int32_t subPub = AddDataSpace(sub);
    DSRights& rights = (*sub->ds())->rights;
    rights.tag = kDSRightsTag;
    QElement holder = {};
    rights.owner = &holder;
    std::atomic<bool> released{false};
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        __atomic_store_n(&rights.owner, nullptr, __ATOMIC_RELEASE);
    });
    FixtureVI* a = VI("a.vi", 1, false);
    Link(a, Links("a.vi", {{"sub.vi", {0}}}));
    letGo.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(CloneCount(subPub), 1);
    EXPECT_NE(a->SlotOf(a->ds(), 0), sub->ds());

    // Held for good: after the wait, the shared data space.
    rights.owner = &holder;
    FixtureVI* b = VI("b.vi", 1, false);
    testing::internal::CaptureStdout();
    Link(b, Links("b.vi", {{"sub.vi", {0}}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("could not be Cloned!!"), std::string::npos);
    EXPECT_EQ(b->SlotOf(b->ds(), 0), sub->ds());
    rights.owner = nullptr;
    rights.tag = 0;
}

// A clone whose chunk still runs on an exec thread is disposed only once
// the thread has left it.
class RunningClone : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        PutPrefs("");
        ASSERT_EQ(InitExec(), noErr);
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
    }
    void TearDown() override {
        LinkerExit();
        LinkerPreAlloc(0);
        LoaderHooksSetLoadedVIs(nullptr);
        if (ExecInitialised()) FinishExec();
        BoardFolderTest::TearDown();
    }
};

TEST_F(RunningClone, DisposingWaitsForTheExecThread) {
    if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
    FixtureVI* sub = MakeVI("sub.vi", 0, true);
    int32_t subPub = AddDataSpace(sub);
    FixtureVI* a = MakeVI("a.vi", 1, false);
    auto s = WriteStreams({{"s", R"({"owners": [{"class": "VIDS", "name": "a.vi", "entries": [
        {"class": "VIDS", "name": "sub.vi", "places": [312]}]}]})", ""}});
    Load(reinterpret_cast<uint32_t>(a->ds()), s["s"].bytes);
    ASSERT_EQ(CloneCount(subPub), 1);
    DSHandle clone = CloneAt(subPub, 0);
    ExecContext* c = ExecContexts()[1];
    QElement qe = {};
    qe.dataSpace = *clone;
    __atomic_store_n(&c->currentQE, &qe, __ATOMIC_RELEASE);
    std::atomic<bool> left{false};
    std::thread runner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
        __atomic_store_n(&c->currentQE, nullptr, __ATOMIC_RELEASE);
    });
    LinkRemovePublic(PS("a.vi").data(), Code("VIDS"));  // unpatches the slot, disposing the clone
    EXPECT_TRUE(left);
    runner.join();
    EXPECT_EQ(CloneCount(subPub), 0);
    const char* why = nullptr;
    EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
    DisposeVI(a);
    DisposeVI(sub);
}

}  // namespace
