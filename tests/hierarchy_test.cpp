// The links between VIs against files of the independent VI-file writer:
// the caller, subVI and QVPR-caller lists, the callers' marks and run
// states, the host's not-executable notices and the linker's tables after
// hierarchies with and without cycles, mismatched and missing subVIs,
// control-file type definitions, QVPR links, several places and later
// loads; the hierarchy-changed request; the load methods' owner classes;
// every allocation failure during a hierarchy's load; and the list
// operations against a model.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <set>

#include "qvsource/data/builtintd.h"
#include "qvsource/exec/profvi.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/loader/hierarchy.h"
#include "qvsource/loader/linkmethods.h"
#include "tests/kernelfixture.h"
#include "tests/vihier.h"

namespace {

using namespace vihier;
using Vs = std::vector<std::string>;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

constexpr uint32_t kBad = 0x4, kBadControl = 0x400000;

class Links : public Hierarchy {
  protected:
    // Writes a VI of these links and (unless it is to be missing) returns
    // true when the writer took it.
    bool Put(const std::string& name, const std::vector<Link>& links, const std::string& extra = "", int kind = 2) {
        return Write(name, VIFile(name, links, extra, kind));
    }
    static MgErr Run(VIHandle vi) {
        // A run that waits for the VI it deadlocked on must not hold the test.
        auto f = std::async(std::launch::async, [vi] { return DoRunCommand(*(*vi)->dataSpace, 0, 0); });
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not answer";
            abort();
        }
        return f.get();
    }
};

TEST_F(Links, AThreeLevelHierarchyIsListedInOrderAndRunnable) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"C.vi"}}));
    ASSERT_TRUE(Put("C.vi", {}));
    VIHandle a = nullptr;
    // Once, for what the first load makes to keep.
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    CloseAll();
    CountedMemory counted;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    ASSERT_NE(a, nullptr);
    VIHandle b = Find("B.vi"), c = Find("C.vi");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Names((*a)->subVIs), Vs{"B.vi"});
    EXPECT_EQ(Names((*a)->callers), Vs{});
    EXPECT_EQ(Names((*b)->subVIs), Vs{"C.vi"});
    EXPECT_EQ(Names((*b)->callers), Vs{"A.vi"});
    EXPECT_EQ(Names((*c)->callers), Vs{"B.vi"});
    EXPECT_EQ(Names((*c)->subVIs), Vs{});
    EXPECT_EQ((*a)->qvprCallers, nullptr);
    // Each VI after its subVIs.
    EXPECT_EQ(Loaded(), (Vs{"C.vi", "B.vi", "A.vi"}));
    for (VIHandle v : {a, b, c}) {
        EXPECT_EQ((*v)->flags & (kBad | kVISubVIBroken | kBadControl), 0u) << NameOf(v);
        EXPECT_EQ(EState(v), 1u) << NameOf(v);
        EXPECT_EQ(Broken(v), 0) << NameOf(v);
    }
    EXPECT_TRUE(LinkVIHasCallers(c));
    EXPECT_FALSE(LinkVIHasCallers(a));
    EXPECT_TRUE(FindVIInHierarchy(c, P("a.VI").data()));
    EXPECT_FALSE(FindVIInHierarchy(a, P("C.vi").data()));
    const char* why = nullptr;
    EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
    // Closing the top lets the rest go.
    CloseAll();
    EXPECT_EQ(LoadedVIListHead(), nullptr);
    EXPECT_EQ(counted.Live(), 0);
}

// A subVI disposed while its caller stays loaded leaves the caller's call
// waiting: the caller is marked and cannot run, the rest is unchanged.
TEST_F(Links, ASubVIDisposedUnderItsCallerStopsTheCaller) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"C.vi"}}));
    ASSERT_TRUE(Put("C.vi", {}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle b = Find("B.vi"), c = Find("C.vi");
    ASSERT_TRUE(a && b && c);
    DisposeInstrument(b, 1);
    EXPECT_NE((*a)->flags & kBad, 0u);
    EXPECT_EQ(EState(a), 0u);
    EXPECT_EQ(Names((*a)->subVIs), Vs{});
    EXPECT_EQ(Names((*c)->callers), Vs{});
    EXPECT_EQ(EState(c), 1u);
    EXPECT_EQ(Run(a), kRunNotExecutable);
    // Loaded again, it is linked again.
    VIHandle again = nullptr;
    ASSERT_EQ(Open("B.vi", &again), kFileFoundAtPath);
    EXPECT_EQ(Names((*a)->subVIs), Vs{"B.vi"});
}

TEST_F(Links, AVIThatCallsItselfIsMarkedWithoutEntries) {
    ASSERT_TRUE(Put("A.vi", {{"A.vi"}}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    ASSERT_NE(a, nullptr);
    EXPECT_NE((*a)->flags & kBad, 0u);
    EXPECT_EQ(EState(a), 0u);
    EXPECT_GE(Broken(a), 1);
    EXPECT_EQ(Names((*a)->subVIs), Vs{});
    EXPECT_EQ(Names((*a)->callers), Vs{});
    EXPECT_FALSE(LinkVIHasCallers(a));
}

// A calls B and B calls A: B linked A while A loaded, so B must not run
// (its call of A would wait for itself).
TEST_F(Links, TwoVIsCallingEachOtherAreBothNotExecutable) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"A.vi"}}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle b = Find("B.vi");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE((*a)->flags & kBad, 0u);
    EXPECT_EQ((*b)->flags & kBad, 0u);
    EXPECT_NE((*b)->flags & kVISubVIBroken, 0u);
    EXPECT_EQ(EState(a), 0u);
    EXPECT_EQ(EState(b), 0u);
    EXPECT_GE(Broken(a), 1);
    EXPECT_GE(Broken(b), 1);
    // B's link to A was made; A's to B was refused.
    EXPECT_EQ(Names((*b)->subVIs), Vs{"A.vi"});
    EXPECT_EQ(Names((*a)->callers), Vs{"B.vi"});
    EXPECT_EQ(Names((*a)->subVIs), Vs{});
    EXPECT_EQ(Run(b), kRunNotExecutable);
    EXPECT_EQ(Run(a), kRunNotExecutable);
}

TEST_F(Links, AThreeVICycleLeavesNoneExecutable) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"C.vi"}}));
    ASSERT_TRUE(Put("C.vi", {{"A.vi"}}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle b = Find("B.vi"), c = Find("C.vi");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE((*a)->flags & kBad, 0u);
    for (VIHandle v : {b, c}) EXPECT_NE((*v)->flags & kVISubVIBroken, 0u) << NameOf(v);
    for (VIHandle v : {a, b, c}) {
        EXPECT_EQ(EState(v), 0u) << NameOf(v);
        EXPECT_EQ(Run(v), kRunNotExecutable) << NameOf(v);
    }
    EXPECT_EQ(Names((*c)->subVIs), Vs{"A.vi"});
    EXPECT_EQ(Names((*b)->subVIs), Vs{"C.vi"});
    EXPECT_EQ(Names((*a)->subVIs), Vs{});
}

// A caller of a VI in a cycle cannot run either: T calls B, B and A call
// each other.
TEST_F(Links, ACallerOfACycleIsNotExecutable) {
    ASSERT_TRUE(Put("T.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"A.vi"}}));
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    VIHandle t = nullptr;
    ASSERT_EQ(Open("T.vi", &t), kFileFoundAtPath);
    VIHandle a = Find("A.vi"), b = Find("B.vi");
    ASSERT_TRUE(t && a && b);
    EXPECT_NE((*b)->flags & kBad, 0u);
    for (VIHandle v : {t, a}) EXPECT_NE((*v)->flags & kVISubVIBroken, 0u) << NameOf(v);
    for (VIHandle v : {t, a, b}) {
        EXPECT_EQ(EState(v), 0u) << NameOf(v);
        EXPECT_GE(Broken(v), 1) << NameOf(v);
    }
    EXPECT_EQ(Run(t), kRunNotExecutable);
    Vs callers = Names((*b)->callers);
    EXPECT_EQ(std::set<std::string>(callers.begin(), callers.end()), (std::set<std::string>{"A.vi", "T.vi"}));
}

// Each linked VI loads inside its caller's load: a chain nested deeper
// than the engine's bound (40 loads) stops there, its last VI waiting for
// the rest and no caller executable, rather than running out of stack.
TEST_F(Links, AHierarchyNestedTooDeepStopsLoadingAtTheBound) {
    constexpr int kChain = 42, kBound = 40;
    auto name = [](int i) {
        char b[16];
        snprintf(b, sizeof b, "V%d.vi", i);
        return std::string(b);
    };
    for (int i = 0; i < kChain; ++i) {
        std::vector<Link> l;
        if (i + 1 < kChain) l.push_back({name(i + 1)});
        ASSERT_TRUE(Put(name(i), l));
    }
    VIHandle top = nullptr;
    {
        ReportRecorder rec;
        ASSERT_EQ(Open("V0.vi", &top), kFileFoundAtPath);
        EXPECT_TRUE(rec.Saw("nested more than 40 deep"));
    }
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(Loaded().size(), static_cast<size_t>(kBound));
    VIHandle last = Find(name(kBound - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Find(name(kBound)), nullptr);
    EXPECT_NE((*last)->flags & kBad, 0u);
    for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) EXPECT_EQ(EState(v), 0u) << NameOf(v);
    EXPECT_EQ(Run(top), kRunNotExecutable);
}

// A missing subVI marks its caller; the subVI loaded later binds the
// link and enters both lists, with a mismatched pane marking the caller.
TEST_F(Links, ASubVILoadedLaterIsListedAndCheckedAgainstTheLink) {
    for (bool matching : {true, false}) {
        SCOPED_TRACE(matching);
        ASSERT_TRUE(Put("A.vi", {{"S.vi"}}));
        std::remove((root_ + "/S.vi").c_str());
        VIHandle a = nullptr;
        ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
        ASSERT_NE(a, nullptr);
        EXPECT_NE((*a)->flags & kBad, 0u);
        EXPECT_EQ(EState(a), 0u);
        EXPECT_EQ(Names((*a)->subVIs), Vs{});
        std::string pane = matching ? "" : R"(, "conpane": {"code": "ConPane", "terms": ["I32"]})";
        ASSERT_TRUE(Put("S.vi", {}, pane));
        (*a)->flags &= ~kBad;
        VIHandle s = nullptr;
        ASSERT_EQ(Open("S.vi", &s), kFileFoundAtPath);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Names((*a)->subVIs), Vs{"S.vi"});
        EXPECT_EQ(Names((*s)->callers), Vs{"A.vi"});
        EXPECT_EQ(((*a)->flags & kBad) != 0, !matching);
        EXPECT_EQ(Loaded(), (Vs{"S.vi", "A.vi"}));
        CloseAll();
    }
}

TEST_F(Links, AWrongPaneTypeInTheLinkMarksTheCaller) {
    Link typed{"S.vi"};
    typed.td = R"({"code": "ConPane", "terms": ["DBL"]})";
    ASSERT_TRUE(Put("A.vi", {typed}));
    ASSERT_TRUE(Put("S.vi", {}, R"(, "conpane": {"code": "ConPane", "terms": ["I32"]})"));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle s = Find("S.vi");
    ASSERT_TRUE(a && s);
    EXPECT_NE((*a)->flags & kBad, 0u);
    EXPECT_EQ((*a)->flags2 & 0x100, 0u);
    EXPECT_EQ(EState(a), 0u);
    EXPECT_EQ(EState(s), 1u);
    // A mismatched link is still a link.
    EXPECT_EQ(Names((*s)->callers), Vs{"A.vi"});
}

// The reference type cell of the owner's link to name, as bytes.
std::vector<uint8_t> RefType(VIHandle owner, const std::string& target) {
    for (int32_t i = 1; i < reinterpret_cast<const LinkTableHeader*>(LinkRec(0))->capacity; ++i) {
        const LinkRecord* r = LinkRec(i);
        if (!LinkRecIsRef(r) || Text(r->name->name) != target) continue;
        int32_t o = static_cast<int32_t>(r->object);
        if (o <= 0 || LinkRec(o)->object != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner))) continue;
        const TD* t = LinkRecType(r);
        return t ? std::vector<uint8_t>(t, t + TDSize(t)) : std::vector<uint8_t>{};
    }
    return {};
}

// A control file used as a type: its named type's identity word (at byte
// 4) does not take part; any other difference marks the caller 0x400000.
TEST_F(Links, AControlFileTypeComparesWithoutItsIdentityWord) {
    Link typed{"T.ctl", "QVCC"};
    typed.td = R"({"code": "Named", "word": 286331153, "name": "t", "inner": "I32"})";
    ASSERT_TRUE(Put("A.vi", {typed}));
    ASSERT_TRUE(Put("T.ctl", {}, "", 6));
    VIHandle t = nullptr;
    ASSERT_EQ(Open("T.ctl", &t, MemTag("QVCC")), kFileFoundAtPath);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)->kind, 6);
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    ASSERT_NE(a, nullptr);
    // The file's plain pane differs from the link's named type.
    EXPECT_NE((*a)->flags & kBadControl, 0u);
    EXPECT_EQ((*a)->flags & kBad, 0u);
    std::vector<uint8_t> ref = RefType(a, "T.ctl");
    ASSERT_GE(ref.size(), 8u);
    ASSERT_EQ(ref[2], 0xF1);
    (*a)->execState = ((*a)->execState & ~15u) | 1;
    CloseInstrument(a, 0);
    ASSERT_EQ(Names((*t)->callers), Vs{});
    const struct {
        int at;  // the byte of the control file's type that differs
        bool bad;
    } kCases[] = {{4, false}, {7, false}, {8, true}, {-1, false}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.at);
        std::vector<uint8_t> own = ref;
        if (k.at >= 0) own[static_cast<size_t>(k.at)] ^= 0x5A;
        UHandle pane = AZNewHandle(static_cast<int32_t>(own.size()));
        ASSERT_NE(pane, nullptr);
        memcpy(*pane, own.data(), own.size());
        AZDisposeHandle((*t)->conPaneTypes);
        (*t)->conPaneTypes = pane;
        ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(((*a)->flags & kBadControl) != 0, k.bad);
        EXPECT_EQ(Names((*t)->callers), Vs{"A.vi"});
        // Neither type was changed by the comparison.
        EXPECT_EQ(RefType(a, "T.ctl"), ref);
        EXPECT_EQ(0, memcmp(*(*t)->conPaneTypes, own.data(), own.size()));
        (*a)->execState = ((*a)->execState & ~15u) | 1;
        CloseInstrument(a, 0);
    }
}

// A QVPR link's type is a cluster of the subVI's record type and its pane.
TEST_F(Links, AQVPRLinkIsCheckedAgainstTheRecordTypeAndThePane) {
    const struct {
        const char* td;
        bool record;
        bool bad;
    } kCases[] = {
        {R"({"code": "Cluster", "elems": ["I32", {"code": "ConPane"}]})", true, false},
        {R"({"code": "Cluster", "elems": ["I32", {"code": "ConPane"}]})", false, true},
        {R"({"code": "Cluster", "elems": ["I16", {"code": "ConPane"}]})", true, true},
        {R"({"code": "Cluster", "elems": ["I32", {"code": "ConPane", "terms": ["I32"]}]})", true, true},
        {R"({"code": "Cluster", "elems": ["I32", {"code": "ConPane"}, "I32"]})", true, true},
        {R"({"code": "ConPane"})", true, true},
    };
    ASSERT_TRUE(Put("S.vi", {}));
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.td) + (k.record ? " with a record" : " without one"));
        Link qvpr{"S.vi", "QVPR"};
        qvpr.td = k.td;
        ASSERT_TRUE(Put("A.vi", {qvpr}));
        VIHandle s = nullptr;
        ASSERT_EQ(Open("S.vi", &s), kFileFoundAtPath);
        ASSERT_NE(s, nullptr);
        UHandle td = nullptr, rec = nullptr;
        if (k.record) {
            const TD* i32 = BuiltinTDs[3];
            td = AZNewHandle(TDSize(i32));
            rec = AZNewHClr(12);
            ASSERT_TRUE(td && rec);
            memcpy(*td, i32, static_cast<size_t>(TDSize(i32)));
            memcpy(*rec + 8, &td, 4);
            (*s)->typeRecord = rec;
        }
        VIHandle a = nullptr;
        ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(((*a)->flags & kBad) != 0, k.bad);
        EXPECT_EQ(Names((*s)->qvprCallers), Vs{"A.vi"});
        EXPECT_EQ(Names((*s)->callers), Vs{"A.vi"});
        CloseAll();
        if (td) AZDisposeHandle(td);
    }
}

// A caller linking one subVI through QVIN and QVPR keeps the main entries
// until the last of the two links goes; several places make one entry.
TEST_F(Links, EntriesGoWithTheLastLinkBetweenTwoVIs) {
    Link qvin{"S.vi"}, qvpr{"S.vi", "QVPR"};
    qvin.places = "[312, 316]";
    qvpr.td = "null";
    qvpr.places = "[320]";
    ASSERT_TRUE(Put("A.vi", {qvin, qvpr}));
    ASSERT_TRUE(Put("S.vi", {}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle s = Find("S.vi");
    ASSERT_TRUE(a && s);
    EXPECT_EQ(Names((*a)->subVIs), Vs{"S.vi"});
    EXPECT_EQ(Names((*s)->callers), Vs{"A.vi"});
    EXPECT_EQ(Names((*s)->qvprCallers), Vs{"A.vi"});
    HierarchyRequests();
    std::vector<uint8_t> an = P("A.vi"), sn = P("S.vi");
    uint32_t owner = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a));
    // The QVPR link goes: only the QVPR entry with it.
    EXPECT_EQ(LinkUnref(owner, kLinkAllPlaces, an.data(), MemTag("QVIN"), sn.data(), MemTag("QVPR")), 1);
    EXPECT_EQ(Names((*s)->qvprCallers), Vs{});
    EXPECT_EQ(Names((*s)->callers), Vs{"A.vi"});
    EXPECT_EQ(HierarchyRequests(), 0);
    // One of two places goes: the link stays.
    EXPECT_EQ(LinkUnref(owner, 312, an.data(), MemTag("QVIN"), sn.data(), MemTag("QVIN")), 0);
    EXPECT_EQ(Names((*a)->subVIs), Vs{"S.vi"});
    EXPECT_EQ(HierarchyRequests(), 0);
    // The last: both entries, one request.
    EXPECT_EQ(LinkUnref(owner, 316, an.data(), MemTag("QVIN"), sn.data(), MemTag("QVIN")), 1);
    EXPECT_EQ(Names((*a)->subVIs), Vs{});
    EXPECT_EQ(Names((*s)->callers), Vs{});
    EXPECT_EQ(HierarchyRequests(), 1);
    const char* why = nullptr;
    EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
}

// However many links a load makes, one request 5 waits in the queue; each
// later change posts one again.
TEST_F(Links, OneHierarchyRequestWaitsPerChange) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}, {"C.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"C.vi"}}));
    ASSERT_TRUE(Put("C.vi", {}));
    WEventQFlushCode(kEvDeferredRequest);
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    EXPECT_EQ(HierarchyRequests(), 1);
    EXPECT_EQ(HierarchyRequests(), 0);
    (*a)->execState = ((*a)->execState & ~15u) | 1;
    CloseInstrument(a, 0);
    EXPECT_EQ(HierarchyRequests(), 1);
    CloseAll();
}

// A profiled VI times each subVI of its list, and forgets one whose link
// goes.
TEST_F(Links, AProfiledVITimesTheSubVIsOfItsList) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}, {"C.vi"}}));
    ASSERT_TRUE(Put("B.vi", {}));
    ASSERT_TRUE(Put("C.vi", {}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle b = Find("B.vi"), c = Find("C.vi");
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(SetProfiling(1), noErr);
    const ProfStats* st = static_cast<const ProfStats*>((*(*a)->dataSpace)->profStats);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->subCount, 2);
    auto who = [&](int i) { return reinterpret_cast<VIHandle>(static_cast<uintptr_t>(st->subs[i].who)); };
    EXPECT_EQ(std::set<VIHandle>({who(0), who(1)}), std::set<VIHandle>({b, c}));
    std::vector<uint8_t> an = P("A.vi"), bn = P("B.vi");
    EXPECT_EQ(LinkUnref(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)), kLinkAllPlaces, an.data(),
                        MemTag("QVIN"), bn.data(), MemTag("QVIN")),
              1);
    EXPECT_EQ(std::set<VIHandle>({who(0), who(1)}), std::set<VIHandle>({nullptr, c}));
    SetProfiling(0);
}

// Which owners' links load a missing VI or control file.
TEST_F(Links, EachLoadMethodLoadsOnlyForItsOwnerClasses) {
    ASSERT_TRUE(Put("S.vi", {}));
    ASSERT_TRUE(Put("T.ctl", {}, "", 6));
    const struct {
        LinkLoadProc load;
        const char* file;
        const char* owner;
        bool loads;
    } kCases[] = {
        {InstLoadMethod, "S.vi", "QVIN", true},  {InstLoadMethod, "S.vi", "NONE", true},
        {InstLoadMethod, "S.vi", "QVCC", false}, {InstLoadMethod, "S.vi", "QVSB", false},
        {InstLoadMethod, "S.vi", "VIDS", false}, {InstLoadMethod, "T.ctl", "QVIN", false},
        {CCLoadMethod, "T.ctl", "QVCC", true},   {CCLoadMethod, "T.ctl", "QVIN", true},
        {CCLoadMethod, "T.ctl", "NONE", true},   {CCLoadMethod, "T.ctl", "FPHP", false},
        {CCLoadMethod, "S.vi", "QVIN", false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.file) + " from " + k.owner);
        std::vector<uint8_t> n = P(k.file);
        Path ref = CPath(k.file);
        int32_t r = k.load(n.data(), nullptr, ref, FourCC(k.owner), nullptr, 0);
        FDisposePath(ref);
        EXPECT_EQ(r, k.loads ? kFileFoundAtPath : 0);
        EXPECT_EQ(LinkFindVI(n.data()) != nullptr, k.loads);
        CloseAll();
    }
}

// Under every allocation failure a hierarchy's load leaves a VI or none,
// and closing it leaves the zones and the tables as before.
TEST_F(Links, EveryAllocationFailureDuringAHierarchyLoadLeavesNothingBehind) {
    ASSERT_TRUE(Put("A.vi", {{"B.vi"}}));
    ASSERT_TRUE(Put("B.vi", {{"C.vi"}}));
    ASSERT_TRUE(Put("C.vi", {}));
    bool whole = false;
    for (int n = 0; n < 20000 && !whole; ++n) {
        SCOPED_TRACE("allocations " + std::to_string(n));
        {
            CountedMemory counted(n);
            VIHandle a = nullptr;
            int32_t r;
            {
                ReportRecorder rec;
                r = Open("A.vi", &a);
            }
            EXPECT_TRUE(r == 0 || r == kFileFoundAtPath) << r;
            EXPECT_EQ(a != nullptr, r == kFileFoundAtPath);
            if (a) {
                VIHandle b = Find("B.vi"), c = Find("C.vi");
                whole = b && c && EState(a) == 1 && Names((*a)->subVIs) == Vs{"B.vi"} &&
                        Names((*b)->subVIs) == Vs{"C.vi"};
                // The lists name only VIs that are loaded.
                for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded)
                    for (UHandle l : {(*v)->subVIs, (*v)->callers}) {
                        int32_t k = VIListCount(l);
                        for (int32_t i = 0; i < k; ++i) EXPECT_TRUE(IsLoadedVI(VIListAt(l, i)));
                    }
            }
            const char* why = nullptr;
            EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
            CloseAll();
            EXPECT_EQ(LoadedVIListHead(), nullptr);
            EXPECT_EQ(counted.Live(), 0);
        }
        if (HasFailure()) break;
    }
    EXPECT_TRUE(whole);
}

// A front panel's link to a VI: no panel heap is known yet, so the link
// is refused and the panel's VI made not executable; nothing is written
// into the heap.
TEST_F(Links, APanelLinkToAVIIsRefusedUntilPanelsExist) {
    ASSERT_TRUE(Put("P.vi", {}));
    ASSERT_TRUE(Put("S.vi", {}));
    VIHandle p = nullptr, s = nullptr;
    ASSERT_EQ(Open("P.vi", &p), kFileFoundAtPath);
    ASSERT_EQ(Open("S.vi", &s), kFileFoundAtPath);
    std::string d = tmp_.Path() + "/fp.json", out = tmp_.Path() + "/fp.bin";
    std::ofstream(d) << R"({"owners": [{"class": "FPHP", "name": "P.vi", "entries": [
        {"class": "QVIN", "name": "S.vi", "places": [8], "td": {"code": "ConPane"}, "path": null}]}]})";
    ASSERT_TRUE(RunVifile("link", d, out));
    std::string bytes = ReadHostFile(out);
    ASSERT_FALSE(bytes.empty());
    UHandle stream = AZNewHandle(static_cast<int32_t>(bytes.size()));
    UHandle heap = AZNewHClr(64);
    ASSERT_TRUE(stream && heap);
    memcpy(*stream, bytes.data(), bytes.size());
    int32_t why = -1;
    {
        ReportRecorder rec;
        EXPECT_EQ(LinkLoadInfo(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap)), stream, nullptr, &why), 1);
    }
    EXPECT_EQ(why, kLinkInfoOk);
    EXPECT_EQ(EState(p), 0u);
    EXPECT_GE(Broken(p), 1);
    EXPECT_EQ(EState(s), 1u);
    EXPECT_EQ(Vs(Names((*s)->callers)), Vs{});
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*heap)[i], 0) << i;
    {
        ReportRecorder rec;
        LinkRemovePublic(P("P.vi").data(), MemTag("FPHP"));
    }
    AZDisposeHandle(stream);
    AZDisposeHandle(heap);
}

TEST(TDLinkCompare, ComparesLengthsThenBytes) {
    // Native order: the size word first.
    const uint8_t i32[] = {4, 0, 0, 3}, i16[] = {4, 0, 0, 2};
    const uint8_t longer[] = {6, 0, 0, 3, 0, 0};
    const uint8_t same[] = {4, 0, 0, 3};
    EXPECT_EQ(TDLinkCompare(nullptr, nullptr), 0);
    EXPECT_EQ(TDLinkCompare(i32, nullptr), 1);
    EXPECT_EQ(TDLinkCompare(nullptr, i32), 1);
    EXPECT_EQ(TDLinkCompare(i32, same), 0);
    EXPECT_EQ(TDLinkCompare(i32, i16), 1);
    // A prefix is not equal, either way round.
    EXPECT_EQ(TDLinkCompare(i32, longer), 1);
    EXPECT_EQ(TDLinkCompare(longer, i32), 1);
}

// What a link to a subVI in each state does to its caller, and what
// taking the link out again gives back.
TEST(HierarchyVerdicts, TheSubVIsStateMarksTheCallerUntilTheLinkGoes) {
    ASSERT_EQ(WEventQInit(1), noErr);
    const struct {
        const char* what;
        uint32_t subState, subFlags, subInstr, subFlags2, callerFlags;
        uint32_t mark;    // the caller's new mark
        uint32_t after;   // the caller's eState once the link is gone
    } kCases[] = {
        {"runnable", 1, 0, 0, 0, 0, 0, 1},
        {"not executable", 0, 0, 0, 0, 0, kVISubVIBroken, 1},
        {"running", 2, 0, 0, 0, 0, kVISubVIRunning, 1},
        {"busy below", 1, kVISubVIRunning, 0, 0, 0, kVISubVIRunning, 1},
        {"busy at a panel", 1, 0, 0x400000, 0, 0, kVISubVIRunning, 1},
        {"not subroutine under a subroutine", 1, 0, 0, 0, kVISubroutine, kBad, 0},
        {"locked under a subroutine", 1, 0, 0, kVI2Locked, kVISubroutine, 0, 1},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        VIHandle vi[2];
        for (VIHandle& v : vi) {
            v = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
            ASSERT_NE(v, nullptr);
            (*v)->kind = 2;
            (*v)->execState = 1;
            (*v)->callers = AZNewHClr(8);
            (*v)->subVIs = AZNewHClr(8);
        }
        VIHandle sub = vi[0], caller = vi[1];
        (*sub)->execState = k.subState;
        (*sub)->flags = k.subFlags;
        (*sub)->instrState = k.subInstr;
        (*sub)->flags2 = k.subFlags2;
        (*caller)->flags = k.callerFlags;
        InstLinkCaller(sub, caller, nullptr, nullptr, 0);
        EXPECT_EQ((*caller)->flags & ~k.callerFlags, k.mark);
        EXPECT_EQ((*caller)->execState & 15, k.mark ? 0u : 1u);
        EXPECT_EQ(VIListCount((*caller)->subVIs), 1);
        // The subVI is stopped and let go: what it caused is undone.
        (*sub)->execState = 1;
        (*sub)->flags = 0;
        (*sub)->instrState = 0;
        InstDetachCaller(sub, caller, 0, 0);
        EXPECT_EQ(VIListCount((*caller)->subVIs), 0);
        EXPECT_EQ((*caller)->flags & (kVISubVIBroken | kVISubVIRunning), 0u);
        EXPECT_EQ((*caller)->execState & 15, k.after);
        for (VIHandle v : vi) {
            AZDisposeHandle((*v)->callers);
            AZDisposeHandle((*v)->subVIs);
            AZDisposeHandle(reinterpret_cast<UHandle>(v));
        }
    }
    WEventQFlushCode(kEvDeferredRequest);
    WEventQInit(0);
}

// Adding, detaching and dropping callers at random keep the three lists
// as a model of sets says, each VI at most once.
TEST(HierarchyLists, RandomChangesKeepTheListsAsAModel) {
    ASSERT_EQ(WEventQInit(1), noErr);
    constexpr int kCount = 6;
    std::vector<VIHandle> vis;
    for (int i = 0; i < kCount; ++i) {
        VIHandle v = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
        ASSERT_NE(v, nullptr);
        (*v)->kind = 2;
        (*v)->execState = 1;
        (*v)->callers = AZNewHClr(8);
        (*v)->subVIs = AZNewHClr(8);
        vis.push_back(v);
    }
    std::set<std::pair<int, int>> calls, qvpr;  // (caller, sub)
    std::mt19937 rng(45);
    auto check = [&] {
        for (int i = 0; i < kCount; ++i) {
            std::multiset<int> subs, callers, qv, wantSubs, wantCallers, wantQv;
            auto read = [&](UHandle l, std::multiset<int>& out) {
                for (int32_t k = 0; k < VIListCount(l); ++k)
                    out.insert(static_cast<int>(std::find(vis.begin(), vis.end(), VIListAt(l, k)) - vis.begin()));
            };
            read((*vis[i])->subVIs, subs);
            read((*vis[i])->callers, callers);
            read((*vis[i])->qvprCallers, qv);
            for (auto [c, s] : calls) {
                if (c == i) wantSubs.insert(s);
                if (s == i) wantCallers.insert(c);
            }
            for (auto [c, s] : qvpr)
                if (s == i) wantQv.insert(c);
            ASSERT_EQ(subs, wantSubs) << i;
            ASSERT_EQ(callers, wantCallers) << i;
            ASSERT_EQ(qv, wantQv) << i;
        }
    };
    for (int step = 0; step < 3000; ++step) {
        int c = static_cast<int>(rng() % kCount), s = static_cast<int>(rng() % kCount);
        bool isQVPR = rng() % 2;
        switch (rng() % 3) {
            case 0:
                ASSERT_EQ(InstAddCaller(vis[s], vis[c], isQVPR), noErr);
                calls.insert({c, s});
                if (isQVPR) qvpr.insert({c, s});
                break;
            case 1: {
                bool still = rng() % 2;
                InstDetachCaller(vis[s], vis[c], isQVPR, still);
                if (!still) calls.erase({c, s});
                if (isQVPR) qvpr.erase({c, s});
                break;
            }
            default:
                InstDropCaller(vis[s], vis[c], isQVPR);
                calls.erase({c, s});
                if (isQVPR) qvpr.erase({c, s});
                break;
        }
        check();
        if (HasFatalFailure()) break;
    }
    // Under memory failure an addition enters all or nothing.
    for (int n = 0; n < 8; ++n) {
        InstDropCaller(vis[1], vis[0], 1);
        for (VIHandle v : vis)
            if ((*v)->qvprCallers) {
                AZDisposeHandle((*v)->qvprCallers);
                (*v)->qvprCallers = nullptr;
            }
        calls.erase({0, 1});
        qvpr.clear();
        MgErr err;
        {
            NoMemory none(n);
            err = InstAddCaller(vis[1], vis[0], 1);
        }
        if (err == noErr) {
            calls.insert({0, 1});
            qvpr.insert({0, 1});
        }
        check();
    }
    for (VIHandle v : vis) {
        AZDisposeHandle((*v)->callers);
        AZDisposeHandle((*v)->subVIs);
        if ((*v)->qvprCallers) AZDisposeHandle((*v)->qvprCallers);
        AZDisposeHandle(reinterpret_cast<UHandle>(v));
    }
    WEventQFlushCode(kEvDeferredRequest);
    WEventQInit(0);
}

}  // namespace
