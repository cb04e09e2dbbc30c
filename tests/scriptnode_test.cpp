// Script nodes over the stand-in server "qvsnecho" and its variants,
// installed in the board's script folder and called through slots 593-595
// from generated code: sessions, the order of server calls, each failing
// step with its code and message, records that do not fit (never shown to
// the server), a missing server, binding and the entry-point check, and
// the error cluster with the call chain.
#include "qvsource/loader/scriptnode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/extcode.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/resource.h"
#include "qvsource/exec/callchain.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/qvinit.h"
#include "tests/kernelfixture.h"
#include "tests/slotchunk.h"
#include "tests/srtbwriter.h"
#include "tests/testsupport.h"

namespace {

// Registered while the program's globals are initialised, before the tests run, as GoogleTest
// requires. GoogleTest takes ownership and deletes the environment itself.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The main server's path comes from its own build setting, while the variants lie together in the
// script folder of the test libraries.
std::string ServerBytes(const std::string& name) {
    if (name == "qvsnecho.dll") return ReadHostFile(RTCORE_QVSNECHO);
    return ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/script/" + name);
}

// A data space in its own handle, a FakeHandle as the loader makes them,
// with a type list: the terminals' values from kData on, the script text
// at kScript.
constexpr int32_t kData = kDataSpaceHeaderSize;
// The data space is laid out as header, 256 bytes for the terminals' values, 256 bytes for the
// script. The script area ends exactly at kDSSize, which the tests of records that do not fit use
// to step over the edge.
constexpr int32_t kScript = kData + 256;
constexpr int32_t kDSSize = kScript + 256;
// The type list: an I32 at 0, a 12-byte type at 4.
constexpr int32_t kTypesSize = 16;

// Owns both handles for the length of a test. D and At follow the handle anew on each call, so no
// stored address can go stale. Offsets are not checked, and tests write only where they know the
// room is.
struct DataSpace {
    UHandle h = DSHNewHandle(kDSSize);
    UHandle types = DSNewHClr(kTypesSize);
    VIDataSpace* D() { return reinterpret_cast<VIDataSpace*>(*h); }
    uint8_t* At(int32_t off) { return *h + off; }
    int32_t I32(int32_t off) {
        int32_t v;
        memcpy(&v, At(off), 4);
        return v;
    }
    void SetI32(int32_t off, int32_t v) { memcpy(At(off), &v, 4); }
    // Copies the terminating zero as well. A three-letter name such as "in0" therefore fills
    // exactly one 4-byte value.
    void SetText(int32_t off, const char* s) { memcpy(At(off), s, strlen(s) + 1); }
    DataSpace() {
        // The node measures a data space through its own handle, so without this line each run
        // would be refused like the loose block in RecordsThatDoNotFitNeverReachTheServer.
        D()->ownHandle = reinterpret_cast<DSHandle>(h);
        D()->typeDesc = types;
        D()->tag = kDataSpaceTag;
        // Each entry starts with its length in two bytes, low byte first. The first takes 4 bytes
        // from 0, the second 12 bytes from 4, which ends at 16, exactly the list's size. Raising
        // that 12 by one makes the entry too long, as a later test does.
        const uint8_t td[kTypesSize] = {4, 0, 3, 0, 12, 0, 0x50, 0};
        memcpy(*types, td, sizeof td);
    }
    ~DataSpace() {
        DSDisposeHandle(types);
        DSHDisposeHandle(h);
    }
};

// A node record with its terminals.
struct Node {
    // Backing store in 32-bit words, so the record is aligned. It starts all zero, which leaves
    // server and session null until a test sets them.
    std::vector<uint32_t> words;
    explicit Node(std::vector<ScriptTerminal> terminals, int32_t script = kScript) {
        // Five words come before the terminals and each terminal takes four: four terminals need 5
        // + 16 = 21 words. An empty list still gets room for one terminal, so that the record is
        // no smaller than with one.
        words.resize(5 + 4 * (terminals.empty() ? 1 : terminals.size()));
        ScriptNode* n = N();
        n->tag = kScriptNodeTag;
        n->scriptOffset = script;
        n->terminalCount = static_cast<int32_t>(terminals.size());
        for (size_t i = 0; i < terminals.size(); ++i) n->terminals[i] = terminals[i];
    }
    ScriptNode* N() { return reinterpret_cast<ScriptNode*>(words.data()); }
};

// The fields are the data offset, the type offset, a number handed to the server, and the flags.
// Type offset 0 picks the I32 entry. The server logs the third field in hex, so In(kData, 0x11)
// shows up as "set 11" and proves which terminal a call was for.
ScriptTerminal In(int32_t a, uint32_t c = 1) { return {a, 0, c, 0}; }
ScriptTerminal Out(int32_t a, uint32_t c = 2) { return {a, 0, c, kScriptTerminalOutput}; }

// Sets up a board folder with an engine resource file and three servers, and keeps track of each
// server a test binds. Tests reach the node through InitNew, Execute and Cleanup, which call the
// slots, and read the server's side of the story from its log.
class ScriptNodeTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        // The resource manager has to be running before the engine file is opened, and that file
        // must have been put in place first.
        ASSERT_EQ(RInit(), noErr);
        PutPrefs("");
        PutEngineFile();
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        // Beside the engine too: the library loader looks in the engine's
        // folder for a name whose own folder does not have it.
        for (const char* s : {"qvsnecho.dll", "qvsnbare.dll", "qvsnlack.dll"}) {
            Put(std::string("tb-rt/system/script/") + s, ServerBytes(s));
            Put(std::string("tb-rt/system/") + s, ServerBytes(s));
        }
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp. The library is unloaded before its record is
        // deleted, because the record holds the module handle.
        for (ScriptServer* s : servers_) {
            UnloadExternalLib(s->module);
            delete s;
        }
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    // A bound server of that name in the script folder.
    ScriptServer* Server(const char* name) {
        // The loader takes a length byte followed by the name, without a terminating zero. The
        // buffer holds names of up to 63 characters.
        uint8_t p[64];
        p[0] = static_cast<uint8_t>(strlen(name));
        memcpy(p + 1, name, p[0]);
        HMODULE m = nullptr;
        EXPECT_EQ(LoadScriptServer(p, &m), noErr);
        // The check above does not stop the test, so a failed load returns null here and the
        // caller's own ASSERT ends the test.
        if (!m) return nullptr;
        auto* s = new ScriptServer();
        // Listed before binding, so that TearDown frees the record whatever the binding answers.
        servers_.push_back(s);
        EXPECT_EQ(BindScriptServer(m, s), noErr);
        // Starts the test with an empty log, so what it reads later comes from its own calls.
        ProcAs<void (*)()>(GetProcAddress(m, "qvsnEchoLogClear"))();
        return s;
    }
    // The log is kept inside the server's library and read through an export found by name. It is
    // copied into a string at once, so later server calls cannot change a text being compared.
    static std::string Log(ScriptServer* s) {
        return ProcAs<const char* (*)()>(GetProcAddress(s->module, "qvsnEchoLog"))();
    }
    static void ClearLog(ScriptServer* s) { ProcAs<void (*)()>(GetProcAddress(s->module, "qvsnEchoLogClear"))(); }

    // The slots as compiled code calls them.
    static void* InitNew(ScriptNode* n) {
        // Starts false, so the check passes only if the chunk itself has set it. The other two
        // slot helpers do the same.
        bool kept = false;
        void* r = reinterpret_cast<void*>(CallSlotFromChunk(595, {Word(n)}, &kept));
        EXPECT_TRUE(kept);
        return r;
    }
    static void Cleanup(ScriptNode* n) {
        bool kept = false;
        CallSlotFromChunk(594, {Word(n)}, &kept);
        EXPECT_TRUE(kept);
    }
    // The cluster may be null when a test cares only for the code. A failing run puts a text
    // handle into the cluster that the caller must dispose of.
    static int32_t Execute(VIDataSpace* ds, ScriptNode* n, ErrCluster* cl) {
        bool kept = false;
        int32_t r = static_cast<int32_t>(CallSlotFromChunk(593, {Word(ds), Word(n), Word(cl)}, &kept));
        EXPECT_TRUE(kept);
        return r;
    }

    std::vector<ScriptServer*> servers_;
};

// The whole life of a session on a complete server: bind, start, two runs, end. Each phase is
// checked both by its results and by the exact order of calls in the server's log.
TEST_F(ScriptNodeTest, EchoAndSumThroughTheSlots) {
    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, 0u);
    EXPECT_EQ(s->supportA, 1);
    EXPECT_EQ(s->supportB, 2);
    for (uint8_t b : s->supportTypes) ASSERT_EQ(b, 0x5A);  // the whole 256-byte block
    for (int i = 0; i < kScriptEntryCount; ++i) EXPECT_NE(s->entries[i], nullptr) << kScriptEntryNames[i];

    DataSpace ds;
    // Two inputs at the first two 4-byte values and two outputs behind them. The four numbers
    // differ, so the log shows that inputs and outputs are handed over in record order.
    Node node({In(kData, 0x11), In(kData + 4, 0x12), Out(kData + 8, 0x21), Out(kData + 12, 0x22)});
    node.N()->server = s;
    void* session = InitNew(node.N());
    ASSERT_NE(session, nullptr);
    // The session is returned and also stored in the node, where the runs and the cleanup find it.
    EXPECT_EQ(node.N()->session, session);
    EXPECT_EQ(Log(s), "init 1;");

    struct Case {
        const char* script;
        int32_t out0, out1;
    } cases[] = {{"echo", 5, -9}, {"sum", -4, -4}};
    // "echo" gives each output the input of the same position, 5 and -9; "sum" gives both outputs
    // 5 + (-9) = -4. Both runs use the one session, and there is no second init in the log.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        ClearLog(s);
        ds.SetI32(kData, 5);
        ds.SetI32(kData + 4, -9);
        ds.SetText(kScript, k.script);
        ErrCluster cl = {};
        EXPECT_EQ(Execute(ds.D(), node.N(), &cl), noErr);
        EXPECT_EQ(ds.I32(kData + 8), k.out0);
        EXPECT_EQ(ds.I32(kData + 12), k.out1);
        EXPECT_EQ(cl.status, 0);
        // A successful run leaves the cluster without a text, so there is nothing to dispose of
        // here, unlike in the failing tests.
        EXPECT_EQ(LStrHandle{cl.source}, nullptr);
        // Line and column are preset to 1 (the server logs 10 * line + column).
        EXPECT_EQ(Log(s), "begin;set 11;set 12;script;exec 11;get 21;get 22;end;");
    }
    ClearLog(s);
    Cleanup(node.N());
    // Cleanup clears the field, which is what makes a second cleanup harmless: it finds no session
    // and does not call the server.
    EXPECT_EQ(node.N()->session, nullptr);
    EXPECT_EQ(Log(s), "cleanup;");
    Cleanup(node.N());  // no session: no call
    EXPECT_EQ(Log(s), "cleanup;");
}

// Begin and end are optional entries: when they are null the run leaves them out and still gives
// its outputs.
TEST_F(ScriptNodeTest, WithoutBeginAndEndOrOutputs) {
    ScriptServer* s = Server("qvsnbare.dll");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->entries[kQvsnBeginExecute], nullptr);
    EXPECT_EQ(s->entries[kQvsnEndExecute], nullptr);
    DataSpace ds;
    ds.SetText(kScript, "echo");
    ds.SetI32(kData, 77);
    Node node({In(kData), Out(kData + 4)});
    node.N()->server = s;
    ASSERT_NE(InitNew(node.N()), nullptr);
    EXPECT_EQ(Execute(ds.D(), node.N(), nullptr), noErr);
    EXPECT_EQ(ds.I32(kData + 4), 77);
    Node inputsOnly({In(kData)});
    inputsOnly.N()->server = s;
    // Borrows the first node's session instead of starting one. Only the first node is cleaned up
    // below, so the server sees the session end once.
    inputsOnly.N()->session = node.N()->session;
    ClearLog(s);
    EXPECT_EQ(Execute(ds.D(), inputsOnly.N(), nullptr), noErr);
    EXPECT_EQ(Log(s), "set 1;script;exec 11;");  // ends right after the run
    Cleanup(node.N());
}

TEST_F(ScriptNodeTest, EachFailingStep) {
    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* script;
        uint32_t inC, outC;
        int32_t code;
        const char* log;
        const char* message;
        int32_t out0;  // the first output after the run
    } cases[] = {
        {"echo", 0xBAD0, 0x22, kScriptSetDataFailed, "begin;set 11;set bad0;end;", "The script server refused the input in1.",
         0},
        {"!no", 0x12, 0x22, kScriptSetScriptFailed, "begin;set 11;set 12;script;end;",
         "The script server refused the script.", 0},
        {"fail 3 14 bad token", 0x12, 0x22, kScriptExecuteFailed, "begin;set 11;set 12;script;exec 11;end;",
         "Script error at line 3, column 14: bad token", 0},
        {"fail 0 14 no line", 0x12, 0x22, kScriptExecuteFailedNoLine, "begin;set 11;set 12;script;exec 11;end;",
         "Script error: no line", 0},
        {"fail 3 0 no column", 0x12, 0x22, kScriptExecuteFailedNoLine, "begin;set 11;set 12;script;exec 11;end;",
         "Script error: no column", 0},
        // The first output was given before the second failed: it stays.
        {"echo", 0x12, 0xBAD0, kScriptGetDataFailed, "begin;set 11;set 12;script;exec 11;get 21;get bad0;end;",
         "The script server did not return the output out2.", 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        DataSpace ds;
        // The terminals hold their own names as text, so the message shows which one failed: "in1"
        // is what stands at kData + 4. The first output starts at 0, so a value found there
        // afterwards came from the run.
        ds.SetText(kData, "in0");
        ds.SetText(kData + 4, "in1");
        ds.SetI32(kData + 8, 0);
        ds.SetText(kData + 12, "out2");
        ds.SetText(kScript, k.script);
        Node node({In(kData, 0x11), In(kData + 4, k.inC), Out(kData + 8, 0x21), Out(kData + 12, k.outC)});
        node.N()->server = s;
        ASSERT_NE(InitNew(node.N()), nullptr);
        ClearLog(s);
        ErrCluster cl = {};
        EXPECT_EQ(Execute(ds.D(), node.N(), &cl), k.code);
        EXPECT_EQ(Log(s), k.log);
        EXPECT_EQ(cl.status, 1);
        EXPECT_EQ(int32_t{cl.code}, k.code);
        // Searched for rather than compared whole, since the cluster's text may carry more than
        // the message.
        EXPECT_NE(TestLStrText(cl.source).find(k.message), std::string::npos) << TestLStrText(cl.source);
        // out0 serves as a yes or no: nonzero means the first output must have arrived. echo has
        // then copied the four bytes of "in0" there, zero included.
        if (k.out0) {
            EXPECT_STREQ(reinterpret_cast<const char*>(ds.At(kData + 8)), "in0");
        }
        // Each round gets a new text handle from the run, which belongs to the test.
        DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
        Cleanup(node.N());
    }
}

// Walks through the checks a run makes before its first server call: the server, then the session,
// then the tag with everything else in order. The log stays empty throughout.
TEST_F(ScriptNodeTest, NoServerNoSessionWrongTag) {
    DataSpace ds;
    ds.SetText(kScript, "echo");
    Node node({In(kData)});
    EXPECT_EQ(InitNew(node.N()), nullptr);  // no server: no session
    ErrCluster cl = {};
    EXPECT_EQ(Execute(ds.D(), node.N(), &cl), kScriptNoServer);
    EXPECT_EQ(int32_t{cl.code}, kScriptNoServer);
    EXPECT_NE(TestLStrText(cl.source).find("script servers belong in C:\\tb-rt\\system\\script."), std::string::npos)
        << TestLStrText(cl.source);
    DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));

    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    node.N()->server = s;
    // The node now has a server but was never started, which gives a code of its own rather than
    // the one for a missing server.
    EXPECT_EQ(Execute(ds.D(), node.N(), nullptr), kScriptNoSession);
    EXPECT_EQ(Log(s), "");

    ReportRecorder rec;
    // With another tag the record is not taken for a script node, even though its server is set.
    // Execute answers mgArgErr, InitNew gives null, and Cleanup has no result to show it.
    node.N()->tag = MemTag("SRTC");
    EXPECT_EQ(Execute(ds.D(), node.N(), nullptr), mgArgErr);
    EXPECT_EQ(InitNew(node.N()), nullptr);
    Cleanup(node.N());
    int reports = 0;
    for (const std::string& line : rec.Lines()) reports += line.find("not a script node") != std::string::npos;
    // One report from each of the three slots: execute, start and cleanup.
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(Log(s), "");
}

// The whole record is checked before the first server call. In several cases the first terminal is
// good and a later part is bad, yet the log stays empty, so not even the good input was handed
// over.
TEST_F(ScriptNodeTest, RecordsThatDoNotFitNeverReachTheServer) {
    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    // The code tells which part was refused: a bad input or terminal count gives the set-data
    // code, a bad output the get-data code, a bad script the set-script code. For example, an
    // output at kDSSize - 3 has 3 bytes left for a 4-byte I32.
    struct Case {
        const char* what;
        std::vector<ScriptTerminal> terminals;
        int32_t script;
        int32_t count;  // -1: the terminals' own
        int32_t code;
    } cases[] = {
        {"A negative", {In(kData), In(-4)}, kScript, -1, kScriptSetDataFailed},
        {"A past the end", {In(kData), Out(kDSSize - 3)}, kScript, -1, kScriptGetDataFailed},
        {"type offset negative", {{kData, -2, 0, 0}}, kScript, -1, kScriptSetDataFailed},
        {"type past the list", {{kData, kTypesSize - 2, 0, 0}}, kScript, -1, kScriptSetDataFailed},
        {"type longer than the list", {{kData, 4, 0, kScriptTerminalOutput}}, kScript, -1, kScriptGetDataFailed},
        {"script past the end", {In(kData)}, kDSSize, -1, kScriptSetScriptFailed},
        {"script negative", {In(kData)}, -1, -1, kScriptSetScriptFailed},
        {"script unterminated", {In(kData)}, kDSSize - 4, -1, kScriptSetScriptFailed},
        {"count negative", {In(kData)}, kScript, -1000, kScriptSetDataFailed},
        {"count huge", {In(kData)}, kScript, 0x7FFFFFFF, kScriptSetDataFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DataSpace ds;
        ds.SetText(kScript, "echo");
        // Fills the last four bytes with letters, so a script starting at kDSSize - 4 runs to the
        // end of the data space without finding its zero.
        memset(ds.At(kDSSize - 4), 'x', 4);
        // The second type claims 12 bytes where 12 remain from offset 4: one more does not fit.
        (*ds.types)[4] = 13;
        Node node(k.terminals, k.script);
        // Overwritten after the record was built: the storage still fits the real terminals while
        // the record claims -1000 or 0x7FFFFFFF of them. A count trusted as it stands would lead
        // far outside the vector.
        if (k.count != -1) node.N()->terminalCount = k.count;
        node.N()->server = s;
        // Any value that is not null gets past the check for a session, so the run reaches the
        // checks of the record.
        node.N()->session = reinterpret_cast<void*>(1);  // never handed over
        ErrCluster cl = {};
        EXPECT_EQ(Execute(ds.D(), node.N(), &cl), k.code);
        EXPECT_EQ(int32_t{cl.code}, k.code);
        EXPECT_EQ(Log(s), "");
        DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
    }
    // A data space the node cannot measure (not in its own handle).
    std::vector<uint8_t> loose(kDSSize);
    Node node({In(kData)});
    node.N()->server = s;
    node.N()->session = reinterpret_cast<void*>(1);
    EXPECT_EQ(Execute(reinterpret_cast<VIDataSpace*>(loose.data()), node.N(), nullptr), kScriptSetDataFailed);
    EXPECT_EQ(Log(s), "");
}

TEST_F(ScriptNodeTest, LoadingBindingAndTheEntryCheck) {
    // Starts as a value that is not null, so the checks below show that a refused name clears it.
    HMODULE m = reinterpret_cast<HMODULE>(1);
    // Names with a length byte that are refused before any file is looked for: an empty one, a
    // path to the parent folder, a path into a subfolder, the parent itself and one with a colon.
    // The last literal is split because in "\x04a" the letter would count as part of the hex
    // number.
    const uint8_t* bad[] = {reinterpret_cast<const uint8_t*>("\0"), reinterpret_cast<const uint8_t*>("\x0c..\\qvapp.rsc"),
                            reinterpret_cast<const uint8_t*>("\x0esub/qvsnecho.dll"),
                            reinterpret_cast<const uint8_t*>("\x02.."), reinterpret_cast<const uint8_t*>("\x04" "a:bc")};
    for (const uint8_t* name : bad) {
        EXPECT_EQ(LoadScriptServer(name, &m), mgArgErr);
        EXPECT_EQ(m, nullptr);
    }
    EXPECT_EQ(LoadScriptServer(nullptr, &m), mgArgErr);
    // A well-formed name of 11 characters that no file has: this gives fNotFound, not the argument
    // error of the names above.
    EXPECT_EQ(LoadScriptServer(reinterpret_cast<const uint8_t*>("\x0bmissing.dll"), &m), fNotFound);
    EXPECT_EQ(m, nullptr);

    // The second argument of the check asks for the optional entries too. qvsnbare lacks begin and
    // end, so it passes the plain check and fails the strict one; qvsnlack lacks qvsnExecute and
    // fails both.
    struct Case {
        const char* name;
        int32_t lacks, lacksStrict;
    } cases[] = {{"qvsnecho.dll", 0, 0}, {"qvsnbare.dll", 0, 1}, {"qvsnlack.dll", 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Server expects binding to succeed for all three, so missing entries are not a binding
        // error; they are found by the separate check.
        ScriptServer* s = Server(k.name);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->module, nullptr);
        EXPECT_EQ(ScriptServerLacksEntries(s, 0, 0), k.lacks);
        EXPECT_EQ(ScriptServerLacksEntries(s, 1, 0), k.lacksStrict);
    }
    EXPECT_EQ(ScriptServerLacksEntries(nullptr, 0, 0), 1);
    EXPECT_EQ(BindScriptServer(nullptr, servers_[0]), mgArgErr);

    // A server without qvsnExecute fails the run there, not by a call to null.
    DataSpace ds;
    ds.SetText(kScript, "echo");
    Node node({In(kData)});
    // The third server bound in the loop above, qvsnlack, so this line depends on the order of the
    // table. Its session can be started, and the fault shows only when the run gets to execute.
    node.N()->server = servers_[2];
    ASSERT_NE(InitNew(node.N()), nullptr);
    EXPECT_EQ(Execute(ds.D(), node.N(), nullptr), kScriptExecuteFailed);
    Cleanup(node.N());
}

// The cluster's text carries the data space's call chain when the node
// runs in a VI's clump.
TEST_F(ScriptNodeTest, ClusterWithTheCallChain) {
    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    DataSpace ds;
    ds.SetText(kScript, "fail 2 3 bad");
    // The VI is a local, and the address of a pointer to it serves as its handle. All places that
    // get this handle must be cleared before the test ends.
    Instrument vi = {};
    Instrument* viPtr = &vi;
    // A length byte of 7, then the seven characters of "Node.vi", the name expected at the end of
    // the message.
    uint8_t name[] = "\x07Node.vi\0\0";
    LinkName link = {};
    link.name = name;
    vi.linkName = &link;
    ds.D()->vi = &viPtr;
    // VI and data space point at each other, as the chain is found from the data space but names
    // the VI.
    vi.dataSpace = ds.D()->ownHandle;
    ASSERT_EQ(DSRightsInit(&ds.D()->rights, 0, 0), noErr);
    LoaderHooksSetLoadedVIs(&viPtr);
    // The clump stands for the caller: it belongs to the data space and is made the main context's
    // current QE, so the run counts as one inside this VI.
    QElement clump = {};
    clump.dataSpace = ds.D();
    ExecContext* main = kfix::MainContext();
    ExecSetUIInKernel(1);
    main->currentQE = &clump;
    Node node({In(kData)});
    node.N()->server = s;
    ASSERT_NE(InitNew(node.N()), nullptr);
    ErrCluster cl = {};
    // Called directly: the chunk that calls a slot runs a QE of its own.
    EXPECT_EQ(ScriptNodeExecute(ds.D(), node.N(), &cl), kScriptExecuteFailed);
    // The context, the loaded list and the rights are put back before the locals they refer to go
    // away, and before TearDown runs.
    main->currentQE = nullptr;
    ExecSetUIInKernel(0);
    LoaderHooksSetLoadedVIs(nullptr);
    DSRightsDispose(&ds.D()->rights);
    // Compared whole this time: the message comes first, then " in " and the VI's name from the
    // chain.
    EXPECT_EQ(TestLStrText(cl.source), "Script error at line 2, column 3: bad in Node.vi");
    DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
    Cleanup(node.N());
}

// Records written from their description by another author: the server
// record's layout, and node records well-formed and malformed.
TEST_F(ScriptNodeTest, RecordsOfTheIndependentWriter) {
    // The entry names must agree in order too, because an entry's place in the record is its index
    // in this list.
    for (int i = 0; i < kScriptEntryCount; ++i) EXPECT_STREQ(srtb::kServerEntryNames[i], kScriptEntryNames[i]);
    srtb::ServerRecord written;
    written.flags = srtb::kServerLacksEntries;
    // A made-up address that is only compared and not called. Together with the second type number
    // and the last byte of the block it would show a field that is shifted anywhere in the record.
    written.Set("qvsnExecute", reinterpret_cast<const void*>(0x1234));
    written.types[1] = 7;
    written.typesBlock[255] = 9;
    srtb::Image server(srtb::WriteServer(written));
    // The sizes must agree before the written bytes may be read as a ScriptServer.
    ASSERT_EQ(server.Size(), sizeof(ScriptServer));
    const ScriptServer* read = static_cast<const ScriptServer*>(server.Data());
    EXPECT_EQ(read->flags, kScriptServerLacksEntries);
    EXPECT_EQ(read->entries[kQvsnExecute], reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(read->supportB, 7);
    EXPECT_EQ(read->supportTypes[255], 9);

    ScriptServer* s = Server("qvsnecho.dll");
    ASSERT_NE(s, nullptr);
    void* session = nullptr;
    {
        // A node without terminals, used just to obtain a real session. The session outlives this
        // record; the written records below borrow it, and the ender node at the end of the test
        // closes it.
        Node starter({});
        starter.N()->server = s;
        session = InitNew(starter.N());
    }
    ASSERT_NE(session, nullptr);
    struct Case {
        const char* what;
        // The edit gets the finished bytes, so it can make records the writer would not produce.
        // It runs after the writing, so a change to the NodeRecord itself would no longer have an
        // effect.
        std::function<void(srtb::NodeRecord&, std::vector<uint8_t>&, DataSpace&)> edit;
        int32_t code;
    } cases[] = {
        {"well-formed", [](srtb::NodeRecord&, std::vector<uint8_t>&, DataSpace&) {}, noErr},
        {"wrong tag", [](srtb::NodeRecord&, std::vector<uint8_t>& b, DataSpace&) { b[3] = 'C'; }, mgArgErr},
        {"script without its end",
         [](srtb::NodeRecord&, std::vector<uint8_t>& b, DataSpace& ds) {
             // The three letters fill the last three bytes of the data space and no zero follows,
             // so the script has no end inside it.
             srtb::PutWord(b, srtb::kScriptOffsetAt, kDSSize - 3);
             srtb::PutScript(ds.At(0), kDSSize, kDSSize - 3, "abc", false);
         },
         kScriptSetScriptFailed},
        {"A past the data space",
         [](srtb::NodeRecord&, std::vector<uint8_t>& b, DataSpace&) {
             // One entry further than the first, so this is the output. Its data would start
             // exactly where the data space ends, which is already too far.
             srtb::PutWord(b, srtb::kEntriesAt + srtb::kEntryBytes + srtb::kEntryDataAt, kDSSize);
         },
         kScriptGetDataFailed},
        {"type past the type list",
         [](srtb::NodeRecord&, std::vector<uint8_t>& b, DataSpace&) {
             // The first entry, the input: its type would start at 16, just behind the 16-byte
             // list.
             srtb::PutWord(b, srtb::kEntriesAt + srtb::kEntryTypeAt, kTypesSize);
         },
         kScriptSetDataFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DataSpace ds;
        ASSERT_TRUE(srtb::PutScript(ds.At(0), kDSSize, kScript, "echo"));
        ds.SetI32(kData, 41);
        srtb::NodeRecord rec;
        // The record stores addresses as 32-bit words, just as the slots receive them.
        rec.session = Word(session);
        rec.server = Word(s);
        rec.scriptOffset = kScript;
        rec.terminals = {srtb::Input(kData, 0, 1), srtb::Output(kData + 4, 0, 2)};
        std::vector<uint8_t> bytes = srtb::WriteNode(rec);
        k.edit(rec, bytes, ds);
        srtb::Image image(bytes);
        ClearLog(s);
        // Keeps the report that the wrong tag causes out of the test's output.
        ReportRecorder quiet;
        EXPECT_EQ(Execute(ds.D(), static_cast<ScriptNode*>(image.Data()), nullptr), k.code);
        if (k.code == noErr) {
            EXPECT_EQ(ds.I32(kData + 4), 41);
        } else {
            EXPECT_EQ(Log(s), "");  // never reached the server
        }
    }
    // Takes over the borrowed session for its cleanup, since the node that started it is gone.
    Node ender({});
    ender.N()->server = s;
    ender.N()->session = session;
    Cleanup(ender.N());
}

// Writes a string list as the resource stores it: a 2-byte count with the high byte first, then
// each string behind its length byte. The one-item list "ab" gives the bytes 00 01 02 61 62. The
// length byte limits a string to 255 characters.
std::string ListHex(const std::vector<std::string>& items) {
    std::string bytes;
    bytes += static_cast<char>(items.size() >> 8);
    bytes += static_cast<char>(items.size() & 0xFF);
    for (const auto& s : items) {
        bytes += static_cast<char>(s.size());
        bytes += s;
    }
    return HexText(bytes);
}

// A format from the resource file is used only if its directives are the ones the message fills,
// in the same order. Otherwise the built-in text is taken, since a wrong directive would make the
// formatting read arguments that are not there.
TEST_F(ScriptNodeTest, FormatsWithOtherDirectivesGiveWay) {
    // SetUp has opened the usual engine file; it must be closed before another is put in its place
    // and opened.
    CloseEngineResourceFiles();
    // A code's text stands at the code less 1000, counted from 0, so 90 strings reach up to 1089.
    // The strings not set below stay empty.
    std::vector<std::string> list(90);
    list[47] = "bad %n then %s";          // 1047: a directive the message does not fill
    list[50] = "only %s";                 // 1050: too few
    list[53] = "%ld %s";                  // 1053: another order
    list[89] = "fine 100%%: %s";          // 1089: as it should be
    std::string desc = tmp_.Path() + "/engine.json";
    FILE* f = fopen(desc.c_str(), "w");
    fprintf(f, "{\"type\": \"QVAP\", \"creator\": \"QUEN\", \"resources\": [");
    fprintf(f, "{\"type\": \"STR#\", \"id\": 11400, \"hex\": \"%s\"},", ListHex(std::vector<std::string>(242)).c_str());
    fprintf(f, "{\"type\": \"STR#\", \"id\": 10002, \"hex\": \"%s\"}]}\n", ListHex(list).c_str());
    fclose(f);
    // Turns the JSON description into a real resource file, so the formats are read the way the
    // engine reads them.
    ASSERT_TRUE(RunVifile("rsrc", desc, tmp_.Path() + "/engine.rsc"));
    PutEngineFile(tmp_.Path() + "/engine.rsc");
    RsrcRefnum file = 0;
    int32_t opened = 0;
    ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
    char text[kScriptErrorTextSize];
    struct Case {
        int32_t code;
        const char* message;
    } cases[] = {
        {kScriptSetDataFailed, "The script server did not take the input T."},
        {kScriptExecuteFailed, "Error in line 2, column 3 of the script: said"},
        {kScriptNoServer, "No script server was found in C:\\tb-rt\\system\\script."},
        {kScriptExecuteFailedNoLine, "fine 100%: said"},
    };
    for (const Case& k : cases) {
        // The buffer serves both ways: it brings the server's text in and takes the finished
        // message out. It has to be filled again for each case.
        snprintf(text, sizeof text, "said");
        EXPECT_EQ(ScriptNodeErrorText(k.code, text, "T", 2, 3), k.code);
        EXPECT_STREQ(text, k.message);
    }
}

// A plain TEST without the fixture, so no engine file is put in place or opened for it.
TEST(ScriptNodeErrorText, BuiltInFormatsWithoutTheFile) {
    // No engine resource file here: the built-in texts, and an empty one
    // for a code that is not the node's.
    CloseEngineResourceFiles();
    char text[kScriptErrorTextSize];
    struct Case {
        int32_t code;
        const char* server;
        int32_t line, column;
        int32_t want;
        const char* message;
    } cases[] = {
        {kScriptExecuteFailed, "oops", 2, 5, kScriptExecuteFailed, "Error in line 2, column 5 of the script: oops"},
        {kScriptExecuteFailed, "oops", 0, 5, kScriptExecuteFailedNoLine, "Error in the script: oops"},
        {kScriptSetDataFailed, "", 1, 1, kScriptSetDataFailed, "The script server did not take the input T%%."},
        {kScriptNoSession, "", 1, 1, kScriptNoSession, "The script node has no session with its script server."},
        {1051, "x", 1, 1, 1051, ""},
    };
    for (const Case& k : cases) {
        snprintf(text, sizeof text, "%s", k.server);
        EXPECT_EQ(ScriptNodeErrorText(k.code, text, "T%%", k.line, k.column), k.want);
        EXPECT_STREQ(text, k.message);
    }
    // A server text that fills the buffer, without its end, is cut and
    // terminated.
    memset(text, 'y', sizeof text);
    // The buffer goes in without a terminating zero, so the length has to be bounded by its size.
    // Afterwards the last byte is the zero, which leaves one character fewer than the buffer's
    // size.
    EXPECT_EQ(ScriptNodeErrorText(kScriptExecuteFailedNoLine, text, "", 0, 0), kScriptExecuteFailedNoLine);
    EXPECT_EQ(strlen(text), sizeof text - 1);
}

}  // namespace
