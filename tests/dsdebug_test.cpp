// Activation and debugging of data spaces: DSActivate and DSSetNodeFlags
// in random walks against plain models; the debug settings and summary
// bytes; the caller chain; detaching the host's debugging; clump flags;
// the subVI run-state notice from the main thread and another; and the
// main-thread handlers, which act only on live data spaces of loaded VIs.
#include "qvsource/exec/dsdebug.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "mgsource/threads.h"
#include "qvsource/exec/kernelhooks_seam.h"
#include "qvsource/exec/pausedqe.h"
#include "tests/dsfixture.h"
#include "tests/kernelfixture.h"
#include "tests/panelfake.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::Request;
using dsfix::Spec;
using dsfix::TakeRequests;
using dsfix::W;
using panelfake::P;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

std::vector<VIDataSpace*> gActivated;
void RecordActivate(VIDataSpace* ds) { gActivated.push_back(ds); }

// A VI of a kind with its data space set up, a table whose activation
// hook records, and a subVI list.
struct Node {
    std::unique_ptr<CodeDS> f;
    CProcs table{};
    UHandle subs = nullptr;
    Node(int16_t kind, int32_t nodes = 0) {
        Spec s;
        s.kind = kind;
        s.nodes = nodes;
        s.clumps = 2;
        f = std::make_unique<CodeDS>(s);
        EXPECT_EQ(SetupCodeDataSpace(f->D()), noErr);
        table.activate = reinterpret_cast<void*>(RecordActivate);
        f->UseTable(&table);
    }
    ~Node() {
        if (subs) DSDisposeHandle(subs);
    }
    void SetSubVIs(const std::vector<Node*>& list) {
        if (subs) DSDisposeHandle(subs);
        subs = DSNewHClr(static_cast<int32_t>(4 + 4 * list.size()));
        int32_t n = static_cast<int32_t>(list.size());
        memcpy(*subs, &n, 4);
        for (size_t i = 0; i < list.size(); ++i) {
            VIHandle vi = list[i]->f->VI();
            memcpy(*subs + 4 + 4 * i, &vi, 4);
        }
        f->V()->subVIs = subs;
    }
    VIDataSpace* D() { return f->D(); }
};

TEST(DSActivate, ARandomWalkAgainstAModel) {
    // A top VI over two subVIs, one shared by both paths and one calling
    // back up (a loop), a proxy caller over its target, and a kind-1 VI
    // that is never activated.
    std::vector<std::unique_ptr<Node>> v;
    for (int16_t kind : {2, 2, 2, 2, 8, 2, 1}) v.push_back(std::make_unique<Node>(kind));
    v[0]->SetSubVIs({v[1].get(), v[2].get(), v[6].get()});
    v[1]->SetSubVIs({v[3].get()});
    v[2]->SetSubVIs({v[3].get(), v[0].get()});
    v[4]->D()->linkedDS = v[5]->f->H();
    v[5]->f->V()->flags |= kVINotExecutable;  // counted, its hook never called

    std::map<VIDataSpace*, int> count;
    std::map<VIDataSpace*, std::vector<VIDataSpace*>> next;
    for (auto& n : v) {
        VIDataSpace* d = n->D();
        int16_t kind = n->f->V()->kind;
        if (kind == 8) next[d] = {*d->linkedDS};
        if (kind == 2 && n->subs) {
            int32_t c;
            memcpy(&c, *n->subs, 4);
            for (int32_t i = 0; i < c; ++i) {
                VIHandle vi;
                memcpy(&vi, *n->subs + 4 + 4 * i, 4);
                next[d].push_back(*(*vi)->dataSpace);
            }
        }
    }
    auto kindOf = [&](VIDataSpace* d) { return (*d->vi)->kind; };
    std::mt19937 rng(33);
    for (int step = 0; step < 2000; ++step) {
        VIDataSpace* start = v[rng() % v.size()]->D();
        bool on = rng() % 2;
        // The model: each data space once, the hook and the descent only on
        // a change between 0 and 1.
        std::set<VIDataSpace*> seen;
        std::vector<VIDataSpace*> hooks;
        std::function<void(VIDataSpace*)> visit = [&](VIDataSpace* d) {
            if (!seen.insert(d).second || (kindOf(d) != 2 && kindOf(d) != 8)) return;
            if (on) {
                if (++count[d] != 1) return;
            } else {
                if (count[d] == 0 || --count[d] != 0) return;
            }
            if (!((*d->vi)->flags & kVINotExecutable)) hooks.push_back(d);
            for (VIDataSpace* s : next[d]) visit(s);
        };
        visit(start);
        gActivated.clear();
        DSActivate(start, on);
        std::multiset<VIDataSpace*> got(gActivated.begin(), gActivated.end()), want(hooks.begin(), hooks.end());
        ASSERT_EQ(got, want) << "step " << step;
        for (auto& n : v) ASSERT_EQ(n->D()->activationCount, count[n->D()]) << "step " << step;
    }
}

TEST(DSSetNodeFlags, ARandomWalkAgainstAModel) {
    Node n(2, 6);
    VIDataSpace* d = n.D();
    std::vector<uint8_t> model(6, 0);
    std::mt19937 rng(28);
    for (int step = 0; step < 3000; ++step) {
        int32_t first = static_cast<int32_t>(rng() % 9) - 2;  // -2 .. 6
        uint32_t bits = rng() & 0x1FF;
        int32_t set = rng() % 2;
        int32_t lo = first == -1 ? 1 : first, hi = first == -1 ? 5 : first;
        if (lo >= 1 && hi <= 5)
            for (int32_t i = lo; i <= hi; ++i) model[i] = set ? (model[i] | (bits & 0xFF)) : (model[i] & ~bits);
        d->summaryFlags = 0xFE;
        DSSetNodeFlags(d, first, bits, set);
        for (int32_t i = 0; i < 6; ++i) ASSERT_EQ(DSNode(d, i)[3], model[i]) << step << " " << i;
        // From node 1 the summary bytes are refreshed: bit 0 follows node 1.
        if (lo == 1 && hi <= 5) ASSERT_EQ(d->summaryFlags & 1, model[1] ? 1 : 0) << step;
        else
            ASSERT_EQ(d->summaryFlags, 0xFE) << step;
    }
    // Without a table nothing happens.
    d->nodeTable = nullptr;
    DSSetNodeFlags(d, -1, 2, 1);
}

TEST(DSSetDebugging, TheDisplayAndDebugBytesAndTheSummary) {
    panelfake::Recorder rec;
    Node n(2, 3);
    VIDataSpace* d = n.D();
    Instrument* v = n.f->V();
    DSSetDebugging(d, 0x77, 0);
    EXPECT_EQ(d->debugAttachment, 0x77u);
    EXPECT_EQ(d->displayByte, 1);
    EXPECT_EQ(d->debugByte, 1);
    EXPECT_EQ(d->summaryDebug, 1);
    // The VI's first data space keeps debugging while the VI asks for it.
    struct Keep {
        const char* what;
        std::function<void()> set, reset;
    } keeps[] = {
        {"flags bit 18", [&] { v->flags |= 1u << 18; }, [&] { v->flags &= ~(1u << 18); }},
        {"flags2 bit 16", [&] { v->flags2 |= 1u << 16; }, [&] { v->flags2 &= ~(1u << 16); }},
        {"bindings", [&] { v->fpBindings = d; }, [&] { v->fpBindings = nullptr; }},
        {"live channel", [&] { rec.Set().liveChannel = 1; }, [&] { rec.Set().liveChannel = 0; }},
    };
    DSSetDebugging(d, 0, 1);
    EXPECT_EQ(d->displayByte, 0);
    EXPECT_EQ(d->summaryDebug, 0);
    for (const Keep& k : keeps) {
        k.set();
        DSSetDebugging(d, 0, 0);
        EXPECT_EQ(d->displayByte, 1) << k.what;
        k.reset();
    }
    // Another data space takes the flag.
    v->dataSpace = nullptr;
    DSSetDebugging(d, 0, 1);
    EXPECT_EQ(d->debugByte, 1);
    DSSetDebugging(d, 0, 0);
    EXPECT_EQ(d->debugByte, 0);
    v->dataSpace = n.f->H();

    // The summary debug byte: any of the display byte, panel options, VI
    // option, node options with a node table, extra debug byte.
    for (uint8_t VIDataSpace::*field : {&VIDataSpace::panelOptions, &VIDataSpace::viOption, &VIDataSpace::nodeOptions,
                                        &VIDataSpace::extraDebug}) {
        d->*field = 4;
        DSUpdateDebugFlags(d);
        EXPECT_EQ(d->summaryDebug, 1);
        d->*field = 0;
    }
    d->nodeOptions = 4;
    d->nodeTable = nullptr;
    DSUpdateDebugFlags(d);
    EXPECT_EQ(d->summaryDebug, 0);
    d->nodeOptions = 0;
    // Bit 0 of the summary flags: display options, deallocate byte, debug
    // switch or node 1's flags; its other bits stay.
    d->summaryFlags = 0x80;
    DSUpdateDebugFlags(d);
    EXPECT_EQ(d->summaryFlags, 0x80);
    LoaderHooksSetDebugSwitch(1);
    DSUpdateDebugFlags(d);
    EXPECT_EQ(d->summaryFlags, 0x81);
    LoaderHooksSetDebugSwitch(0);
    d->deallocate = 1;
    DSUpdateDebugFlags(d);
    EXPECT_EQ(d->summaryFlags, 0x81);
    d->deallocate = 0;
    d->nodeTable = n.f->At(n.f->NodeTable());
    DSNode(d, 1)[3] = 2;
    DSUpdateDebugFlags(d);
    EXPECT_EQ(d->summaryFlags, 0x81);

    // MoveDebugAttachment: on for the new data space with the VI, off for
    // the old.
    Node other(2);
    MoveDebugAttachment(n.f->VI(), d, other.D());
    EXPECT_EQ(other.D()->debugAttachment, W(n.f->VI()));
    EXPECT_EQ(other.D()->displayByte, 1);
    EXPECT_EQ(d->debugAttachment, 0u);
}

TEST(CallerChain, GetCallerDSAndGetTopLevelDS) {
    // a runs at top level and calls b from its top-level QE; b's clump
    // calls c.
    Node a(2), b(2), c(2);
    b.D()->rights.owner = &a.D()->topQE;
    b.D()->busy = 1;
    c.D()->rights.owner = &b.D()->clumps[0];
    c.D()->busy = 1;
    VIHandle vi = nullptr;
    EXPECT_EQ(GetCallerDS(c.D(), &vi), b.D());
    EXPECT_EQ(vi, b.f->VI());
    EXPECT_EQ(GetCallerDS(b.D(), nullptr), a.D());
    EXPECT_EQ(GetCallerDS(a.D(), &vi), nullptr);
    EXPECT_EQ(vi, nullptr);
    EXPECT_EQ(GetTopLevelDS(c.D(), 0), a.f->H());
    EXPECT_EQ(GetTopLevelDS(b.D(), 0), a.f->H());
    // Stopping at a VI that waits at its entry.
    b.f->V()->execState = 9;
    EXPECT_EQ(GetTopLevelDS(c.D(), 1), b.f->H());
    EXPECT_EQ(GetTopLevelDS(c.D(), 0), a.f->H());
    // Not busy: 0.
    c.D()->busy = 0;
    EXPECT_EQ(GetTopLevelDS(c.D(), 0), nullptr);
    // A data space owned by its own top-level QE is at top level.
    a.D()->rights.owner = &a.D()->topQE;
    EXPECT_EQ(GetCallerDS(a.D(), nullptr), nullptr);
}

int gResumed = 0;
void RecordResume(VIHandle, Bool32) { ++gResumed; }

TEST(DetachVIDebugging, ClearsBreakpointsAndReleasesPausedQEs) {
    panelfake::Recorder rec;
    KernelHooksSetResumePaused(RecordResume);
    Node n(2, 4);
    VIDataSpace* d = n.D();
    for (int i = 1; i < 4; ++i) DSNode(d, i)[3] = 0x03;
    PushPausedQE(d, &d->clumps[0]);
    // Not host-debugged: nothing.
    DetachVIDebugging(n.f->VI());
    EXPECT_EQ(DSNode(d, 1)[3], 0x03);
    n.f->V()->instrState = kVIHostDebugged | kVIHighlighting;
    DetachVIDebugging(n.f->VI());
    EXPECT_EQ(n.f->V()->instrState, kVIHighlighting);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(DSNode(d, i)[3], 0x01) << i;
    EXPECT_FALSE(DSNoQEPaused(d));  // highlighting keeps its paused QEs
    EXPECT_EQ(gResumed, 0);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"27 " + P(d)}));
    n.f->V()->instrState = kVIHostDebugged;
    rec.Clear();
    DetachVIDebugging(n.f->VI());
    EXPECT_EQ(gResumed, 1);
    EXPECT_EQ(d->pausedTable, nullptr);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"27 " + P(d), "40 " + P(d)}));
    KernelHooksSetResumePaused(nullptr);
}

TEST(DSSetClumpFlags, TheNthClumpRecord) {
    Node n(2);
    VIDataSpace* d = n.D();
    auto* recs = reinterpret_cast<NodeRecord*>(n.f->At(n.f->User()));
    recs[0].nextCall = &recs[1];
    recs[1].nextCall = &recs[2];
    d->firstClumpRecord = &recs[0];
    DSSetClumpFlags(d, 0, 0x10);
    DSSetClumpFlags(d, 2, 0x20);
    DSSetClumpFlags(d, 2, 0x01);
    DSSetClumpFlags(d, 3, 0x40);
    DSSetClumpFlags(d, -1, 0x80);
    EXPECT_EQ(recs[0].flags, 0x10u);
    EXPECT_EQ(recs[1].flags, 0u);
    EXPECT_EQ(recs[2].flags, 0x21u);
    // A loop of records is walked only as far as the data space holds
    // records.
    recs[2].nextCall = &recs[0];
    DSSetClumpFlags(d, 0x7FFFFFFF, 0x100);
}

TEST(PostSubVIRunState, AtOnceOnTheMainThreadElseRequest9) {
    dsfix::EventQueue q;
    Node n(2);
    VIDataSpace* d = n.D();
    ASSERT_TRUE(ThIsRootThread());
    PostSubVIRunState(d, &d->topQE, kSubVIRunStarted);
    EXPECT_EQ(d->runningAsSubVI, 1);
    EXPECT_TRUE(TakeRequests().empty());
    std::thread t([&] {
        PostSubVIRunState(d, &d->topQE, kSubVIRunEnded);
        PostSubVIRunState(d, &d->topQE, kSubVIRunEnded);
    });
    t.join();
    EXPECT_EQ(d->runningAsSubVI, 0);
    std::vector<Request> r = TakeRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sub, kRequestSubVIRunState);
    EXPECT_EQ(r[0].a[0], W(n.f->VI()));
}

TEST(Handlers, ActOnlyOnLiveDataSpacesOfLoadedVIs) {
    panelfake::Recorder rec;
    Node a(2), b(2);
    a.f->V()->nextLoaded = b.f->VI();
    Node dead(2);
    LoaderHooksSetLoadedVIs(a.f->VI());
    HandleSubVIEnterNotify(W(b.D()), W(a.D()), 5);
    HandleSubVIEnterNotify(W(dead.D()), W(a.D()), 5);
    HandleSubVIEnterNotify(W(b.D()), W(dead.D()), 5);
    HandleSubVIEnterNotify(0x1234, 0, 5);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"1163 " + P(a.D()) + " " + P(b.D()) + " 5"}));
    rec.Clear();
    HandleBreakpointHitRequest(W(b.f->VI()), 0x10, 3, 1);
    HandleBreakpointHitRequest(W(dead.f->VI()), 0x10, 3, 1);
    HandleStepSuspendedRequest(W(a.f->VI()));
    HandleStepSuspendedRequest(0xDEAD0);
    EXPECT_EQ(rec.Log(), (std::vector<std::string>{"1151 " + P(b.D()) + " 16 3 1", "1117 " + P(a.f->VI())}));

    // Request 11: a QE of the data space is queued again; with display
    // option bit 0 the controls with a new panel value are read first; with
    // the deallocate byte the data is freed first.
    ExecContext* c = kfix::ContextOfRow(2);
    QElement* qe = &b.D()->rights.calleeQE;
    qe->boundContext = c;
    HandleDebugDisplayRequest(W(b.D()), W(&a.D()->topQE));  // not its QE
    HandleDebugDisplayRequest(W(dead.D()), W(&dead.D()->topQE));
    EXPECT_TRUE(kfix::Drain(c->runQueue).empty());
    b.D()->deallocate = 1;
    HandleDebugDisplayRequest(W(b.D()), W(qe));
    EXPECT_EQ(kfix::Drain(c->runQueue), (std::vector<QElement*>{qe}));
    EXPECT_EQ(b.D()->dataFreed, 1);
    LoaderHooksSetLoadedVIs(nullptr);
}

}  // namespace
