// Internal commands as the VI server runs them: Help against golden texts
// written apart from the engine, unknown and missing names, the memory
// counters, the mirror of debug printing (also while other threads print),
// commands that raise exceptions, allocation failures and the report of a
// registry left at exit.
#include "qvsource/exec/intcmds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/outputs.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/intcmds_seam.h"
#include "qvsource/net/viserver.h"
#include "tests/testsupport.h"

namespace {

// The indexes here and in I32TD must match the entries of BuiltinTDs: the tests pass an LStrHandle
// with entry 15 and an int32_t with entry 3, and SetData and GetData get nothing but the address
// and this descriptor to go by.
const TD* StringTD() { return BuiltinTDs[15]; }
const TD* I32TD() { return BuiltinTDs[3]; }

std::string Golden(const std::string& name) { return ReadHostFile(std::string(RTCORE_TESTS_DIR) + "/" + name); }

// A variant holding a string (or a null string handle when null).
struct Param {
    // Made before either constructor body runs, so both constructors can fill it. Param owns this
    // raw pointer and has the default copy, so copying a Param would destroy one variant twice.
    QvVariant* v = NewQvVariant();
    explicit Param(const char* text) {
        LStrHandle h = text ? NewTestLStr(text) : nullptr;
        // EXPECT, because ASSERT returns from the function and gtest does not allow that in a
        // constructor. The handle is disposed on the next line, so the tests rely on the variant
        // needing it no longer.
        EXPECT_EQ(v->SetData(&h, StringTD(), 0), noErr);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    explicit Param(int32_t n) { EXPECT_EQ(v->SetData(&n, I32TD(), 0), noErr); }
    ~Param() { DestroyQvVariant(v, kQvVariantFreeFlag); }
};

// Receives a command's result. Run passes the address of v, so an Out that already holds a result
// would lose it if reused; the tests take a fresh one for each result they expect.
struct Out {
    QvVariant* v = nullptr;
    ~Out() {
        if (v) DestroyQvVariant(v, kQvVariantFreeFlag);
    }
    std::string Text() {
        LStrHandle h = nullptr;
        // The marker keeps a missing or non-string result apart from an empty string, which some
        // mirror tests expect.
        if (!v || v->GetData(&h, StringTD()) != noErr) return "<no string>";
        std::string s = TestLStrText(h);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return s;
    }
};

class IntCmdsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DBInit();  // the mirror
        ASSERT_EQ(holder.Initialize(), noErr);
    }
    // One test has already called Uninitialize when this runs, so a second call has to be
    // harmless.
    void TearDown() override { holder.Uninitialize(); }
    MgErr Run(const char* name, QvVariant* params, Out* out) {
        // A null out becomes a null result address, which is how the tests reach the
        // missing-result errors. An Out whose v is still null is a different case: there is a
        // place for the result.
        return ExecuteInternalCommand(&holder, name, params, out ? &out->v : nullptr);
    }
    IntCmdsHolder holder;
};

TEST_F(IntCmdsTest, HelpMatchesTheGoldenTexts) {
    const std::string list = Golden("intcmds_help.golden");
    const std::string own = Golden("intcmds_help_help.golden");
    const std::string notFound = Golden("intcmds_help_notfound.golden");
    ASSERT_FALSE(list.empty());
    // 4 + 296 = 300 characters that begin with a real command name. Expecting the not-found text
    // shows that a matching start is not enough. The string must outlive cases, which keeps its
    // c_str().
    std::string longName = "Help" + std::string(296, 'x');
    std::string longHelp(300, 'p');
    longHelp.replace(0, 4, "Help");
    struct Case {
        const char* command;
        const char* param;  // null: a null string; "<none>": no variant
        const std::string* want;
    } cases[] = {
        {"Help", "<none>", &list}, {"?", nullptr, &list},         {"hElP", "<none>", &list},
        {"HELP", "?", &own},       {"Help", "hElP", &own},        {"?", "NoSuchCommand", &notFound},
        {"Help", longName.c_str(), &notFound},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.command) + " / " + (k.param ? k.param : "null"));
        Out out;
        if (k.param && std::string(k.param) == "<none>") {
            ASSERT_EQ(Run(k.command, nullptr, &out), noErr);
        } else {
            Param p(k.param);
            ASSERT_EQ(Run(k.command, p.v, &out), noErr);
        }
        EXPECT_EQ(out.Text(), *k.want);
    }
    // Every name's own help, in the list's order.
    std::istringstream rows(Golden("intcmds_help_each.golden"));
    std::string row;
    int n = 0;
    while (std::getline(rows, row)) {
        // A row is a command name, a tab and the expected help, so a help text has to fit on one
        // line of the golden file.
        size_t tab = row.find('\t');
        ASSERT_NE(tab, std::string::npos);
        Param p(row.substr(0, tab).c_str());
        Out out;
        ASSERT_EQ(Run("Help", p.v, &out), noErr);
        EXPECT_EQ(out.Text(), row.substr(tab + 1)) << row.substr(0, tab);
        ++n;
    }
    // Without this count an empty golden file would pass, since the loop would check nothing.
    EXPECT_EQ(n, 19);
}

TEST_F(IntCmdsTest, UnknownNamesAndMissingArguments) {
    // One Out serves the whole test because no call here may produce a result; v is checked to be
    // null after the first call and again at the end.
    Out out;
    EXPECT_EQ(Run("No Such Command", nullptr, &out), mgNotSupported);
    EXPECT_EQ(out.v, nullptr);
    EXPECT_EQ(Run(nullptr, nullptr, &out), mgArgErr);
    EXPECT_EQ(Run("Help", nullptr, nullptr), mgArgErr);
    EXPECT_EQ(Run("Dump Mem Counters", nullptr, nullptr), mgArgErr);
    EXPECT_EQ(Run("GetDPrintfMirror", nullptr, nullptr), mgArgErr);
    InternalCommand base;
    EXPECT_STREQ(base.HelpText(), "No help available for this command");
    // Key commands hand their keys to the handler, which does nothing.
    static std::vector<int32_t> keys;
    // Being static, keys can be used by a lambda without captures, but it also survives a repeated
    // run of the test in one process, hence the clear.
    keys.clear();
    IntCmdsSetDebugKeyRecorder([](int32_t k) { keys.push_back(k); });
    for (const char* name : {"Toggle HeapPeek", "Toggle Sanity Checking", "Print OLE Variants", "Toggle Window Monitor",
                             "Toggle File Debugging", "Print VIServer Info", "Toggle Memory Debugging", "AZ Heap Check",
                             "Print DS Stats", "Toggle NConnInfo", "Toggle DPrintfs", "Toggle Mem Shadowing",
                             "DoHeapCheckAction"})
        EXPECT_EQ(Run(name, nullptr, &out), noErr) << name;
    IntCmdsSetDebugKeyRecorder(nullptr);
    // Thirteen names ran but ten keys are expected, in the order of the calls: three of the
    // commands succeed without handing a key to the recorder.
    EXPECT_EQ(keys, (std::vector<int32_t>{'H', 'U', 'V', 'W', 'X', 'R', 'M', 'A', 'D', 'S'}));
    EXPECT_EQ(out.v, nullptr);
}

TEST_F(IntCmdsTest, MemoryCountersAfterKnownAllocations) {
    // The counters carry on from whatever ran before, so they are cleared first and the exact
    // numbers below hold.
    ASSERT_EQ(Run("Clear Mem Counters", nullptr, nullptr), noErr);
    UHandle h[3];
    for (UHandle& x : h) x = DSNewHandle(16);
    UPtr p = DSNewPtr(8);
    UHandle a = AZNewHandle(8);
    // Grows one of the three handles from 16 to 4000 bytes, so the dump has a resize to count.
    ASSERT_EQ(DSSetHandleSize(h[0], 4000), noErr);
    Out out;
    ASSERT_EQ(Run("Dump Mem Counters", nullptr, &out), noErr);
    int32_t c[8] = {};
    static const uint8_t kCluster[] = {38, 0, 0x50, 0, 8, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0,
                                       3,  0, 4,    0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0};
    // GetData writes into c as kCluster lays it out, so the array and the descriptor must change
    // together.
    ASSERT_EQ(out.v->GetData(c, kCluster), noErr);
    // The data-space zone's pointers are the application zone's.
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[4], 3);
    EXPECT_EQ(c[5], 0);
    EXPECT_EQ(c[6], 1);
    // Freed after the dump, so that the disposals cannot affect the numbers checked.
    for (UHandle x : h) DSDisposeHandle(x);
    DSDisposePtr(p);
    AZDisposeHandle(a);
}

TEST_F(IntCmdsTest, MirrorStates) {
    // Fetches the mirror's text through the command. Reading does not empty it: the same text is
    // expected again after the refused state 3.
    auto log = [&] {
        Out out;
        EXPECT_EQ(Run("GetDPrintfMirror", nullptr, &out), noErr);
        return out.Text();
    };
    Bool32 printing = DBDebugPrinting();
    // Off at first, so the check after state 1 shows that switching the mirror on also switches
    // debug printing on.
    DBSetDebugPrinting(0);
    {
        Param clear(2);
        ASSERT_EQ(Run("SetDPrintfMirrorState", clear.v, nullptr), noErr);
    }
    EXPECT_EQ(log(), "");
    Param on(1), off(0), bad(3), clear(2);
    ASSERT_EQ(Run("SetDPrintfMirrorState", on.v, nullptr), noErr);
    EXPECT_TRUE(DBDebugPrinting());
    DBPrintf("first %ld", 1L);
    // The doubled backslash is meant: the mirror holds a backslash and an n as two characters, not
    // a line break. The notice of switching on is kept as a line of its own.
    EXPECT_EQ(log(), "DPrintf Mirroring On\\nfirst 1\\n");
    EXPECT_EQ(Run("SetDPrintfMirrorState", bad.v, nullptr), mgArgErr);
    EXPECT_EQ(log(), "DPrintf Mirroring On\\nfirst 1\\n");
    ASSERT_EQ(Run("SetDPrintfMirrorState", off.v, nullptr), noErr);
    DBPrintf("not kept");
    EXPECT_EQ(log(), "DPrintf Mirroring On\\nfirst 1\\nDPrintf Mirroring Off\\n");
    // No variant reads as 0: off again, and an off mirror keeps nothing.
    ASSERT_EQ(Run("SetDPrintfMirrorState", nullptr, nullptr), noErr);
    ASSERT_EQ(Run("SetDPrintfMirrorState", clear.v, nullptr), noErr);
    EXPECT_EQ(log(), "");
    ASSERT_EQ(Run("SetDPrintfMirrorState", on.v, nullptr), noErr);
    EXPECT_EQ(log(), "DPrintf Mirroring On\\n");
    // Must come after the last state 1, which turns debug printing on again.
    DBSetDebugPrinting(printing);
}

// Four threads print while a fifth switches, clears and reads the mirror.
TEST_F(IntCmdsTest, MirrorWhileOthersPrint) {
    Bool32 printing = DBDebugPrinting();
    DBSetDebugPrinting(1);
    DBSetLineHook([](const char*) {});
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 4; ++t)
        printers.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) DBPrintf("printer %ld line %ld", static_cast<long>(t), static_cast<long>(i));
        });
    for (int round = 0; round < 300; ++round) {
        // Goes through 0, 1, 2: off, on, clear, a hundred times each.
        Param p(round % 3);
        ASSERT_EQ(Run("SetDPrintfMirrorState", p.v, nullptr), noErr);
        Out out;
        ASSERT_EQ(Run("GetDPrintfMirror", nullptr, &out), noErr);
        std::string text = out.Text();
        // Whole texts only: each ends in backslash-n.
        if (!text.empty()) {
            // A half-written line fails here, and so does the "<no string>" marker, which ends
            // differently.
            EXPECT_EQ(text.substr(text.size() - 2), "\\n");
        }
    }
    // The printers' loops have no other end, so this must precede the joins.
    stop = true;
    for (auto& t : printers) t.join();
    DBSetLineHook(nullptr);
    Param on(1);
    Run("SetDPrintfMirrorState", on.v, nullptr);
    // Restored last, since the state 1 just set turns printing on.
    DBSetDebugPrinting(printing);
}

// A command that raises an exception in the step chosen.
std::atomic<int> gLiveThrowers{0};
// how_ picks the step that throws: 0 Execute, 1 SetParams, 2 GetResult. gLiveThrowers counts the
// objects alive, originals and clones alike.
class ThrowingCmd : public InternalCommand {
  public:
    explicit ThrowingCmd(int how) : how_(how) { ++gLiveThrowers; }
    // Clone copies through this constructor. The implicit one would not count the copy, yet the
    // destructor would still subtract it.
    ThrowingCmd(const ThrowingCmd& o) : InternalCommand(o), how_(o.how_) { ++gLiveThrowers; }
    ~ThrowingCmd() override { --gLiveThrowers; }
    MgErr SetParams(QvVariant*) override {
        if (how_ == 1) throw std::bad_alloc();
        return noErr;
    }
    MgErr Execute() override {
        if (how_ == 0) throw QVExcept(42, "thrown", "test", 1);
        return noErr;
    }
    MgErr GetResult(QvVariant**) override {
        if (how_ == 2) throw 7;
        return noErr;
    }
    InternalCommand* Clone() override { return new ThrowingCmd(*this); }

  private:
    int how_;
};

TEST_F(IntCmdsTest, ExceptionsBecomeErrorsAndTheCommandIsDeleted) {
    {
        ThrowingCmd a(0), b(1), c(2);
        holder.Register("Throw QV", &a);
        holder.Register("throw alloc", &b);
        holder.Register("Throw Other", &c);
        // A name registered again replaces the old command.
        holder.Register("THROW OTHER", &c);
        ReportRecorder rec;
        holder.Register(nullptr, &a);
        EXPECT_TRUE(rec.Saw("no name"));
    }
    // The three originals died with the block, so these are the registry's clones, one per name. A
    // replaced "Throw Other" that was kept, or a command added for the null name, would make it 4.
    EXPECT_EQ(gLiveThrowers.load(), 3);
    Out out;
    EXPECT_EQ(Run("throw qv", nullptr, &out), 42);
    EXPECT_EQ(Run("Throw Alloc", nullptr, &out), mFullErr);
    {
        ReportRecorder rec;
        // The thrown value is the int 7, yet the result is 42: an exception of another type gets a
        // fixed error, not its own value.
        EXPECT_EQ(Run("Throw Other", nullptr, &out), 42);
    }
    // Still 3, so no copy made for a run outlives it, although each run ended in an exception.
    EXPECT_EQ(gLiveThrowers.load(), 3);
    holder.Uninitialize();
    EXPECT_EQ(gLiveThrowers.load(), 0);
}

// The VI server's start-up makes the registry and its shutdown frees it.
TEST(IntCmdsInit, TheVIServerStartsAndStopsTheRegistry) {
    // 1 starts the server and 0 stops it. This test works on the shared registry from IntCmds(),
    // not on a holder of its own.
    ASSERT_EQ(InitVIServer(1), noErr);
    EXPECT_TRUE(IntCmds().Initialized());
    Out out;
    EXPECT_EQ(ExecuteInternalCommand(&IntCmds(), "?", nullptr, &out.v), noErr);
    EXPECT_EQ(out.Text(), Golden("intcmds_help.golden"));
    EXPECT_EQ(InitVIServer(0), noErr);
    EXPECT_FALSE(IntCmds().Initialized());
}

TEST(IntCmdsInit, FailedAllocationsLeaveNothing) {
    int failures = 0;
    for (int n = 0; n < 200; ++n) {
        IntCmdsHolder h;
        // Declared after h and so destroyed before it, which is why h has to be uninitialized
        // before Live() is checked. n rises by one each round until Initialize succeeds.
        CountedMemory mem(n);
        MgErr err = h.Initialize();
        if (err == noErr) {
            h.Uninitialize();
            EXPECT_EQ(mem.Live(), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(err, mFullErr) << n;
        EXPECT_FALSE(h.Initialized());
        EXPECT_EQ(mem.Live(), 0) << n;
    }
    // Guards against a run in which Initialize succeeds at once and no failure is tested: at least
    // three rounds must have failed.
    EXPECT_GT(failures, 2);
}

TEST(IntCmdsInit, ARegistryLeftAtExitIsReported) {
    TempDir dir;
    // A plain array: it outlives the static holder at the child's exit.
    static char file[512];
    snprintf(file, sizeof file, "%s/lines.txt", dir.Path().c_str());
    ASSERT_TRUE(EndsInChild([] {
        DBSetDebugPrinting(1);
        DBSetLineHook([](const char* line) {
            // The child's memory is lost to the parent, so lines go through a file. It is opened
            // and closed for each line, which leaves every line written out however the child
            // ends.
            FILE* f = fopen(file, "a");
            if (!f) return;
            fprintf(f, "%s\n", line);
            fclose(f);
        });
        if (IntCmds().Initialize() != noErr) _exit(3);
        // exit runs the destructors of static objects, which is when the registry left initialized
        // is reported; _exit on the failure path skips them.
        exit(0);
    }));
    EXPECT_NE(ReadHostFile(file).find("Uninitialize was not called. You leaked!"), std::string::npos);
}

}  // namespace
