// SubVIDebugEnter, SubVIDebugExit and NodeCheck against the independent
// model of tests/dsdebug_model.py: every upper half of the caller's flag
// word with the low halves, options and node bytes around it, the exits'
// conditions, and node checks in every mode over node tables, paused lists
// and queues. Each case runs in real data spaces; what the hook leaves,
// returns and posts (requests, notices, updates and checks in the order
// they come) is written as the model writes its answer, and the two texts
// must be equal.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "mgsource/diag.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/host/panelhooks_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/dsfixture.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::Spec;

// ---- JSON as the model writes it: keys sorted, no spaces ----
using Obj = std::map<std::string, std::string>;
// The 64-bit parameter lets a uint32_t flag word print as an unsigned number, while an int32_t
// such as -1 keeps its sign.
std::string Num(int64_t v) { return std::to_string(v); }
// Nothing is escaped, so the text must not contain quotes or backslashes.
std::string Str(const std::string& s) { return "\"" + s + "\""; }
// The values are already JSON text, which lets objects and lists nest. std::map walks its keys in
// sorted order, so the order in which fields are added does not matter.
std::string Dump(const Obj& o) {
    std::string s = "{";
    for (const auto& [k, v] : o) {
        if (s.size() > 1) s += ',';
        s += '"';
        s += k;
        s += "\":";
        s += v;
    }
    s += '}';
    return s;
}
std::string List(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ',';
        s += items[i];
    }
    s += ']';
    return s;
}
// A null pointer gives "null" and an empty vector gives "[]", which keeps "no node table" apart
// from "a table with no nodes".
std::string Bytes(const std::vector<int>* v) {
    if (!v) return "null";
    std::vector<std::string> items;
    for (int x : *v) items.push_back(Num(x));
    return List(items);
}

// ---- the events the hooks make, in order ----
std::vector<std::string> gEvents;

// Requests wait in the fixture until they are fetched, while notices, updates and checks arrive as
// calls. Each hook below therefore calls this before adding its own entry: a request posted before
// a notice is then listed before it.
void TakeRequests() {
    for (const dsfix::Request& r : dsfix::TakeRequests()) {
        Obj e = {{"event", Str("request")}, {"code", Num(r.sub)}};
        // The argument is turned back into a signed number, so that node -1 prints as -1 and not
        // as 4294967295.
        if (r.sub == kRequestSubVIEntered) e["node"] = Num(static_cast<int32_t>(r.a[3]));
        if (r.sub == kRequestBreakpointHit) {
            e["reason"] = Num(r.a[1]);
            e["node"] = Num(static_cast<int32_t>(r.a[2]));
            e["flag"] = Num(r.a[3]);
        }
        gEvents.push_back(Dump(e));
    }
}
void PausedAtNode(DSHandle, uint32_t a, uint32_t b, QElement*, uint32_t bp, uint32_t) {
    TakeRequests();
    gEvents.push_back(Dump({{"event", Str("notice")}, {"a", Num(a)}, {"b", Num(b)}, {"bits", Num(bp)}}));
}
MgErr Enqueue(VIDataSpace*, uint32_t, int32_t, int32_t kind) {
    TakeRequests();
    gEvents.push_back(Dump({{"event", Str("update")}, {"kind", Num(kind)}}));
    return noErr;
}
// Other debug lines are ignored. For the one that matters, the entry is built from constants, so
// the rest of the printed line does not affect the comparison.
void OnLine(const char* line) {
    if (!strstr(line, "already on hilitelist?")) return;
    TakeRequests();
    gEvents.push_back(
        Dump({{"event", Str("check")}, {"line", Num(1772)}, {"text", Str("already on hilitelist?")}}));
}
bool gFault = false;
void OnFatal(const char* report) {
    if (strstr(report, "\"kernel\" line 1499")) gFault = true;
}

// Fetches the requests made after the last hook call, then empties the list so that the next case
// starts with no events.
std::string Events() {
    TakeRequests();
    std::string s = List(gEvents);
    gEvents.clear();
    return s;
}

// ---- the data spaces the cases run in ----
struct World {
    // The sizes cover what the cases draw: at most five nodes in the callee, and a caller node
    // index from 0 to 7.
    CodeDS callee{MakeSpec(6, 6)};
    CodeDS caller{MakeSpec(8, 0)};
    NodeRecord call{};
    static Spec MakeSpec(int nodes, int clumps) {
        Spec s;
        s.nodes = nodes;
        s.clumps = clumps;
        return s;
    }
    // Sets the callee up as if it were being called: its owner is the caller's top queue element,
    // whose node record is "call". That is how the flag word in call.flags belongs to this call.
    // The caller holds a pointer into this object, so a World must not be copied or moved once
    // built.
    World() {
        EXPECT_EQ(SetupCodeDataSpace(callee.D()), noErr);
        EXPECT_EQ(SetupCodeDataSpace(caller.D()), noErr);
        caller.D()->topQE.nodeRecord = &call;
        callee.D()->rights.owner = &caller.D()->topQE;
        callee.D()->busy = 1;
    }
    VIDataSpace* D() { return callee.D(); }
    // D's node table as the case gives it (null: none).
    void SetNodes(const std::vector<int>* nodes) {
        VIDataSpace* d = D();
        d->nodeTable = nodes ? callee.At(callee.NodeTable()) : nullptr;
        d->nodeCount = nodes ? static_cast<int32_t>(nodes->size()) : 0;
        // Only byte 3 of a node varies between cases; the "nodes" lists in the input and the
        // answer hold that byte and nothing else of the record.
        for (size_t i = 0; nodes && i < nodes->size(); ++i) DSNode(d, static_cast<int32_t>(i))[3] = static_cast<uint8_t>((*nodes)[i]);
    }
    // Without a table nodeCount is 0 and the result is empty, so the callers pass null to Bytes
    // instead to get "null".
    std::vector<int> Nodes() {
        std::vector<int> v;
        for (int32_t i = 0; i < D()->nodeCount; ++i) v.push_back(DSNode(D(), i)[3]);
        return v;
    }
    // Null flags take the caller's node table away, but the index is still stored in the call's
    // node record.
    void SetCallerNode(const int* flags, int32_t index) {
        VIDataSpace* c = caller.D();
        c->nodeTable = flags ? caller.At(caller.NodeTable()) : nullptr;
        c->nodeCount = flags ? 8 : 0;
        if (flags) DSNode(c, index)[3] = static_cast<uint8_t>(*flags);
        call.nodeIndex = index;
    }
};

// The fixed seed repeats the same draws on each run, so a reported case can be found again.
// Adding, removing or reordering a draw changes the cases after it.
std::mt19937 gRng(0x5EED1E);
// Gives zero about two times in three and otherwise random bits within the mask, so that many
// cases have just a few fields set and single conditions show up.
int Sparse(int bits = 0xFF) { return gRng() % 3 == 0 ? static_cast<int>(gRng() & bits) : 0; }

struct Case {
    std::string input;  // the model's input line
    std::string mine;   // what the engine did, as the model answers
};

std::string NodesField(const std::vector<int>* v) { return Bytes(v); }

// Builds one entry case for the upper half u of the caller's flag word. The low half comes from a
// few chosen values or is random: u = 3 with low half 0x0100 gives 0x00030100.
Case Enter(World& w, uint32_t u) {
    static const uint32_t kLow[] = {0, 1, 0x0100, 0xFFFF, 0x8001};
    uint32_t f = (u << 16) | (gRng() % 2 ? kLow[gRng() % 5] : (gRng() & 0xFFFF));
    std::map<std::string, int> b;
    for (const char* k : {"display", "panelOptions", "viOption", "nodeOptions", "summaryDebug", "summaryFlags",
                          "debugByte", "stepByte", "highlight", "dataFreed"})
        b[k] = Sparse();
    std::vector<int> nodes;
    bool haveNodes = gRng() % 4 != 0;
    // The length is drawn even when there is no table, because the loop's first part always runs.
    // A length of 0 with haveNodes set gives an empty table, which is a case of its own.
    for (uint32_t i = 0, n = gRng() % 4; haveNodes && i < n; ++i) nodes.push_back(Sparse(0x1F));
    int callerNode = Sparse(0x07);
    bool haveCaller = gRng() % 4 != 0;
    int32_t callerIndex = static_cast<int32_t>(gRng() % 8);

    Obj in = {{"op", Str("enter")}, {"F", Num(f)}, {"nodes", NodesField(haveNodes ? &nodes : nullptr)},
              {"callerNode", haveCaller ? Num(callerNode) : "null"}, {"callerNodeIndex", Num(callerIndex)}};
    for (auto& [k, v] : b) in[k] = Num(v);

    // The same World serves case after case, so each field that the answer prints is set here
    // first; otherwise a value left by the previous call would leak in and the model could not
    // know of it.
    VIDataSpace* d = w.D();
    w.call.flags = f;
    w.SetCallerNode(haveCaller ? &callerNode : nullptr, callerIndex);
    w.SetNodes(haveNodes ? &nodes : nullptr);
    d->displayByte = static_cast<uint8_t>(b["display"]);
    d->panelOptions = static_cast<uint8_t>(b["panelOptions"]);
    d->viOption = static_cast<uint8_t>(b["viOption"]);
    d->nodeOptions = static_cast<uint8_t>(b["nodeOptions"]);
    d->summaryDebug = static_cast<uint8_t>(b["summaryDebug"]);
    d->summaryFlags = static_cast<uint8_t>(b["summaryFlags"]);
    d->debugByte = static_cast<uint8_t>(b["debugByte"]);
    d->debugStep = static_cast<uint8_t>(b["stepByte"]);
    d->highlight = static_cast<uint8_t>(b["highlight"]);
    d->dataFreed = static_cast<uint8_t>(b["dataFreed"]);
    int32_t result = SubVIDebugEnter(d);
    // Read back after the call, since the hook may change the node bytes as well as the fields of
    // the data space.
    std::vector<int> after = w.Nodes();
    Obj out = {{"op", Str("enter")},
               {"result", Num(result)},
               {"F", Num(w.call.flags)},
               {"display", Num(d->displayByte)},
               {"panelOptions", Num(d->panelOptions)},
               {"viOption", Num(d->viOption)},
               {"nodeOptions", Num(d->nodeOptions)},
               {"summaryDebug", Num(d->summaryDebug)},
               {"summaryFlags", Num(d->summaryFlags)},
               {"debugByte", Num(d->debugByte)},
               {"stepByte", Num(d->debugStep)},
               {"highlight", Num(d->highlight)},
               {"dataFreed", Num(d->dataFreed)},
               {"nodes", Bytes(haveNodes ? &after : nullptr)},
               {"events", Events()}};
    return {Dump(in), Dump(out)};
}

// Builds one exit case. The conditions are drawn independently, with "running" set in about one
// case in four and the debug switch in one in six, so that they meet in many combinations.
Case Exit(World& w) {
    int running = gRng() % 4 == 0, callOptions = gRng() % 2, displayOptions = Sparse(0x03), deallocate = Sparse(1);
    int sw = gRng() % 6 == 0, summaryFlags = Sparse();
    uint32_t attachment = gRng() % 2 ? 0x1000 : 0;
    std::vector<int> nodes;
    bool haveNodes = gRng() % 4 != 0;
    for (uint32_t i = 0, n = gRng() % 4; haveNodes && i < n; ++i) nodes.push_back(Sparse(0x03));
    int callerNode = Sparse(0x03);
    bool haveCaller = gRng() % 4 != 0;
    int32_t callerIndex = static_cast<int32_t>(gRng() % 8);
    Obj in = {{"op", Str("exit")},
              {"running", Num(running)},
              {"callOptions", Num(callOptions)},
              {"displayOptions", Num(displayOptions)},
              {"debugAttachment", Num(attachment)},
              {"deallocate", Num(deallocate)},
              {"debugSwitch", Num(sw)},
              {"summaryFlags", Num(summaryFlags)},
              {"nodes", NodesField(haveNodes ? &nodes : nullptr)},
              {"callerNode", haveCaller ? Num(callerNode) : "null"},
              {"callerNodeIndex", Num(callerIndex)}};
    VIDataSpace* d = w.D();
    w.SetCallerNode(haveCaller ? &callerNode : nullptr, callerIndex);
    w.SetNodes(haveNodes ? &nodes : nullptr);
    d->running = static_cast<uint8_t>(running);
    d->callOptions = static_cast<uint8_t>(callOptions);
    d->displayOptions = static_cast<uint8_t>(displayOptions);
    d->debugAttachment = attachment;
    d->deallocate = static_cast<uint8_t>(deallocate);
    d->summaryFlags = static_cast<uint8_t>(summaryFlags);
    // The switch is held by the loader hooks, outside the data space, so it is put back to 0 right
    // after the call.
    LoaderHooksSetDebugSwitch(sw);
    int32_t result = SubVIDebugExit(d);
    LoaderHooksSetDebugSwitch(0);
    // Check uses this data space later and does not set "running" itself, so the flag must not
    // stay on.
    d->running = 0;
    Obj out = {{"op", Str("exit")},
               {"result", Num(result)},
               {"summaryFlags", Num(d->summaryFlags)},
               {"events", Events()}};
    return {Dump(in), Dump(out)};
}

// Builds one node check with its own paused list and paused queue, and reads both back afterwards.
Case Check(World& w) {
    VIDataSpace* d = w.D();
    // Modes 0 to 2 share most of the cases; mode 3 is forced in about one of sixteen.
    int32_t mode = gRng() % 16 == 0 ? 3 : static_cast<int32_t>(gRng() % 3);
    std::vector<int> nodes;
    bool haveNodes = gRng() % 6 != 0;
    for (uint32_t i = 0, n = gRng() % 6; haveNodes && i < n; ++i) nodes.push_back(Sparse(0x7F));
    // Both run from -1 to 4 while the table holds zero to five nodes, so some cases name no node
    // or one past the end.
    int32_t node = static_cast<int32_t>(gRng() % 6) - 1, previous = static_cast<int32_t>(gRng() % 6) - 1;
    uint32_t a = gRng() % 100, b = gRng() % 100;
    int32_t qeIndex = 1 + static_cast<int32_t>(gRng() % 8);
    int32_t pauseNode = static_cast<int32_t>(gRng() % 10);
    // The paused list (distinct indices, the case's QE among them now and
    // then) and the paused queue (distinct, never the case's QE).
    std::vector<int> order = {1, 2, 3, 4, 5, 6, 7, 8};
    std::shuffle(order.begin(), order.end(), gRng);
    // Taking the first zero to three entries of a shuffled list gives distinct indices without
    // checking for repeats.
    std::vector<int> listed(order.begin(), order.begin() + gRng() % 4);
    // A second shuffle makes the queue independent of the list, so the same element may be in
    // both.
    std::shuffle(order.begin(), order.end(), gRng);
    std::vector<int> queued;
    // The limit is drawn anew for each candidate and is at most 2, so the queue never holds more
    // than two elements. The case's own index is skipped before the draw and uses up no random
    // number.
    for (int i : order)
        if (i != qeIndex && queued.size() < gRng() % 3) queued.push_back(i);

    Obj in = {{"op", Str("nodecheck")},       {"mode", Num(mode)},
              {"a", Num(a)},                  {"b", Num(b)},
              {"node", Num(node)},            {"previous", Num(previous)},
              {"qe", Num(qeIndex)},           {"pauseNode", Num(pauseNode)},
              {"pausedList", Bytes(&listed)}, {"pausedQueue", Bytes(&queued)},
              {"nodes", NodesField(haveNodes ? &nodes : nullptr)}};

    w.SetNodes(haveNodes ? &nodes : nullptr);
    // Drops the paused list of the previous case before this one is pushed.
    DisposePausedTable(d);
    // Goes from the last entry to the first: for {4, 2} it pushes 2 and then 4.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) PushPausedQE(d, DSGetQE(d, static_cast<uint32_t>(*it)));
    // Empties the queue until it returns null, so that it holds only this case's elements.
    while (ExeQDequeue(d->pausedQueue)) {
    }
    for (int i : queued) ExeQEnqueue(d->pausedQueue, DSGetQE(d, static_cast<uint32_t>(i)));
    QElement* qe = DSGetQE(d, static_cast<uint32_t>(qeIndex));
    // The pause record is placed in the callee's own user area. The queue element points to it
    // only during the call, and savedResume is cleared straight afterwards so that a later case
    // does not find an old record.
    auto* pr = reinterpret_cast<PauseRecord*>(w.callee.At(w.callee.User()));
    pr->node = pauseNode;
    qe->savedResume = pr;
    gFault = false;
    int32_t result = NodeCheck(qe, mode, a, b, node, previous);
    qe->savedResume = nullptr;
    std::vector<int> after = w.Nodes(), pausedList, pausedQueue;
    // Word 0 of the table is the index of the first paused element, and word 3 * i holds the index
    // after element i, with 0 as the end. If word 0 is 4, the next index is in word 12. No table
    // at all reads as an empty list.
    if (d->pausedTable)
        for (uint32_t i = d->pausedTable[0]; i; i = d->pausedTable[3 * i]) pausedList.push_back(static_cast<int>(i));
    while (QElement* q = ExeQDequeue(d->pausedQueue)) pausedQueue.push_back(static_cast<int>(q->index));
    Obj out = {{"op", Str("nodecheck")},
               {"result", Num(result)},
               {"nodes", Bytes(haveNodes ? &after : nullptr)},
               {"pausedList", Bytes(&pausedList)},
               {"pausedQueue", Bytes(&pausedQueue)},
               {"events", Events()},
               {"fault", gFault ? Dump({{"source", Str("kernel")}, {"line", Num(1499)}}) : "null"}};
    return {Dump(in), Dump(out)};
}

// Runs all the engine cases first, then gives their inputs to the Python model in one go and
// compares the answers line by line. A single process therefore serves all 77536 cases: 65536
// entries, 4000 exits and 8000 node checks.
TEST(DebugHooks, AgainstTheIndependentModel) {
    if (!HavePython()) GTEST_SKIP() << "python3 is needed for the independent model";
    dsfix::EventQueue queue;
    World w;
    PanelHooksFake fake{};
    fake.postPausedAtNode = PausedAtNode;
    fake.enqueueUpdate = Enqueue;
    // The hooks must be in place before the first case, because notices, updates and checks are
    // recorded only through them.
    PanelHooksSetFake(&fake);
    DBSetDebugPrinting(1);
    DBSetLineHook(OnLine);
    DBSetFatalHook(OnFatal);

    std::vector<Case> cases;
    for (uint32_t u = 0; u < 0x10000; ++u) cases.push_back(Enter(w, u));
    for (int i = 0; i < 4000; ++i) cases.push_back(Exit(w));
    for (int i = 0; i < 8000; ++i) cases.push_back(Check(w));

    DBSetFatalHook(nullptr);
    DBSetLineHook(nullptr);
    DBSetDebugPrinting(0);
    // "fake" is a local variable, so the engine must let go of its address before the test
    // returns.
    PanelHooksSetFake(nullptr);
    DisposePausedTable(w.D());

    TempDir tmp;
    std::string in = tmp.Path() + "/cases.jsonl", out = tmp.Path() + "/answers.jsonl";
    {
        // The inner block closes the file, and so writes it out in full, before the model reads
        // it.
        std::ofstream f(in);
        for (const Case& c : cases) f << c.input << "\n";
    }
    int status = 0;
    RunCommand("python3 " RTCORE_TESTS_DIR "/dsdebug_model.py < " + in + " > " + out, &status);
    // Stops here if the model failed, since comparing a partial answer file would only bury the
    // real cause.
    ASSERT_EQ(status, 0);
    std::ifstream f(out);
    std::string line;
    size_t i = 0, differ = 0;
    while (std::getline(f, line) && i < cases.size()) {
        // Each difference is counted, but only the first ten are printed, so one broken rule does
        // not flood the log.
        if (line != cases[i].mine && ++differ <= 10)
            ADD_FAILURE() << "case " << i << ": " << cases[i].input << "\nmodel:  " << line
                          << "\nengine: " << cases[i].mine;
        ++i;
    }
    // Catches a model that answered fewer lines than it was given; the loop alone would end
    // quietly at the last answer.
    EXPECT_EQ(i, cases.size());
    EXPECT_EQ(differ, 0u);
}

}  // namespace
