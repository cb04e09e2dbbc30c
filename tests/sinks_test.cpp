// Call-stack capture, item lists, output sinks, the file names of the file
// sinks, the manager exception's stack, and operator new's out-of-memory rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "mgsource/diag.h"
#include "mgsource/outputs.h"
#include "mgsource/sinks.h"
#include "mgsource/stackcap.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "tests/testsupport.h"

#ifdef RTCORE_SANITIZED
// A failed allocation must reach operator new instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace fs = std::filesystem;

namespace {

// ---- call-stack capture ----

__attribute__((noinline)) void CaptureTwice(FailureLogText& all, FailureLogText& skipOne) {
    all.Capture(0);
    skipOne.Capture(1);
    asm volatile("" ::: "memory");  // keeps the calls out of tail position
}

__attribute__((noinline)) void Nest(int depth, FailureLogText& out) {
    if (depth == 0)
        out.Capture(0);
    else
        Nest(depth - 1, out);
    asm volatile("" ::: "memory");
}

TEST(StackCaptureTest, WalksTheCallersFramesAndSkips) {
    FailureLogText fresh;
    EXPECT_EQ(fresh.Count(), 0);

    FailureLogText all, skipOne;
    CaptureTwice(all, skipOne);
    ASSERT_GE(all.Count(), 3);
    ASSERT_EQ(skipOne.Count(), all.Count() - 1);
    for (int32_t i = 0; i < skipOne.Count(); ++i) EXPECT_EQ(skipOne.Frames()[i], all.Frames()[i + 1]) << i;

    FailureLogText deep;
    Nest(30, deep);
    EXPECT_EQ(deep.Count(), FailureLogText::kFrames);
    // Every recursion level returns to the same place in Nest.
    for (int32_t i = 2; i < deep.Count(); ++i) EXPECT_EQ(deep.Frames()[i], deep.Frames()[1]);
}

TEST(StackCaptureTest, ABrokenChainEndsTheWalk) {
    // Two frames of a made-up chain on this stack; the second leads off it.
    struct {
        uint32_t first[2];
        uint32_t second[2];
    } chain;
    static uint32_t offStack[2] = {0, 0x3333};
    chain.first[0] = reinterpret_cast<uint32_t>(chain.second);
    chain.first[1] = 0x1111;
    chain.second[0] = reinterpret_cast<uint32_t>(offStack);
    chain.second[1] = 0x2222;
    FailureLogText t;
    t.CaptureFrom(reinterpret_cast<uint32_t>(chain.first), 0x9999, 0);
    ASSERT_EQ(t.Count(), 3);
    EXPECT_EQ(t.Frames()[0], 0x9999u);
    EXPECT_EQ(t.Frames()[1], 0x1111u);
    EXPECT_EQ(t.Frames()[2], 0x2222u);
    t.CaptureFrom(reinterpret_cast<uint32_t>(chain.first), 0x9999, 2);
    ASSERT_EQ(t.Count(), 1);
    EXPECT_EQ(t.Frames()[0], 0x2222u);

    // Frame pointers that do not lie on the stack are never read.
    for (uint32_t fp : {0u, 0x10u, 0x255u, reinterpret_cast<uint32_t>(offStack), 0xFFFFFFF8u}) {
        t.CaptureFrom(fp, 0, 0);
        EXPECT_EQ(t.Count(), 0) << fp;
        t.CaptureFrom(fp, 0x4444, 0);
        EXPECT_EQ(t.Count(), 1) << fp;
    }
}

// Names only even addresses; the name is longer than an entry holds.
class EvenItemList : public ItemList {
  public:
    EvenItemList(const uint32_t* a, int32_t n, int32_t cap) : ItemList(a, n, cap) {}
    void SetMode(uint32_t mode) override { mode_ = mode; }
    bool Resolve(uint32_t address, char* name, int32_t size, uint32_t* offset) override {
        if (address & 1) return false;
        std::string text(60, 'n');
        snprintf(name, static_cast<size_t>(size), "%s", text.c_str());
        *offset = address / 2;
        return true;
    }
};

TEST(ItemListTest, EntriesForTheAddressesThatResolve) {
    FailureLogText t;
    t.CaptureFrom(0, 0x1234, 0);
    ItemList* list = nullptr;
    t.MakeItemList(&list);
    ASSERT_NE(list, nullptr);
    ItemEntries* items = nullptr;
    list->GetItems(&items);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->count, 1);
    ItemEntry e = items->entries[0];  // entries are packed: read them by copy
    EXPECT_EQ(e.address + 0, 0x1234u);
    EXPECT_STREQ(e.name, "<unknown>");
    EXPECT_EQ(e.offset + 0, 0u);
    delete items;
    delete list;

    const uint32_t addresses[] = {10, 11, 12, 13, 14};
    EvenItemList even(addresses, 5, 4);  // keeps only the first 4
    EXPECT_EQ(even.Count(), 4);
    even.GetItems(&items);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->count, 2);
    ItemEntry e0 = items->entries[0], e1 = items->entries[1];
    EXPECT_EQ(e0.address + 0, 10u);
    EXPECT_EQ(e1.address + 0, 12u);
    EXPECT_EQ(e1.offset + 0, 6u);
    EXPECT_EQ(std::string(e1.name), std::string(kItemNameSize - 1, 'n'));
    delete items;
}

TEST(QVExceptTest, MessageFieldsAndStack) {
    QVExcept e(2, nullptr, nullptr, 0);
    EXPECT_STREQ(e.what(), "QVExcept. Err=2, File=, Line=0, Detail=''");
    EXPECT_STREQ(e.Detail(), "");
    EXPECT_STREQ(e.File(), "");

    std::string detail(200, 'd'), file(40, 'f');
    QVExcept big(7, detail.c_str(), file.c_str(), 12);
    EXPECT_EQ(std::string(big.Detail()), detail.substr(0, 127));
    EXPECT_EQ(std::string(big.File()), file.substr(0, 31));
    EXPECT_EQ(big.ErrorCode(), 7);
    EXPECT_EQ(big.Line(), 12);

    ASSERT_GT(big.DetailOutput().Count(), 0);
    EXPECT_LE(big.DetailOutput().Count(), ExceptDetailOutput::kFrames);
    QVExcept copy(big);
    ASSERT_EQ(copy.DetailOutput().Count(), big.DetailOutput().Count());
    for (int32_t i = 0; i < copy.DetailOutput().Count(); ++i)
        EXPECT_EQ(copy.DetailOutput().Frames()[i], big.DetailOutput().Frames()[i]);
}

// What catch-all handlers make of what they caught.
TEST(QVExceptTest, ConvertToQVExceptOfEachKind) {
    struct Case {
        void (*raise)();
        int32_t error;
        const char* detail;
        int reports;
    } cases[] = {
        {[] { throw QVExcept(91, "as raised", "here", 5); }, 91, "as raised", 0},
        {[] { throw std::bad_alloc(); }, 2, "converted from std::bad_alloc", 0},
        {[] { throw 1; }, 42, "caught unknown exception", 1},
        {[] { throw std::string("text"); }, 42, "caught unknown exception", 1},
    };
    for (const Case& c : cases) {
        ReportRecorder rec;
        int32_t error = -1;
        std::string detail;
        try {
            c.raise();
        } catch (...) {
            QVExcept e = ConvertToQVExcept();
            error = e.ErrorCode();
            detail = e.Detail();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(rec.Saw("Caught unknown exception"), c.reports > 0) << c.detail;
    }
}

// ---- sinks ----

// Writes a second line from inside its own WriteV.
class ReentrantOutput : public FormattedOutput {
  public:
    void WriteV(const char* fmt, va_list ap) override {
        (void)ap;
        texts += fmt;
        inner = Printf("inner");
    }
    std::string texts;
    int32_t inner = -1;
};

TEST(SinkTest, FormattedOutputCountsLinesAndIgnoresReentry) {
    ReentrantOutput out;
    EXPECT_EQ(out.Printf("one"), 1);
    EXPECT_EQ(out.inner, 0);  // the count so far; nothing written
    EXPECT_EQ(out.Printf("two"), 2);
    EXPECT_EQ(out.inner, 1);
    EXPECT_EQ(out.texts, "onetwo");
}

TEST(SinkTest, ForwardingOutputDropsTrailingLineEnds) {
    ReportRecorder rec;
    ForwardingOutput out;
    out.Printf("abc %d\r\n", 5);
    out.Printf("x\n\r\n");
    out.Printf("\r\n");
    out.Printf("mid\ndle");
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "abc 5");
    EXPECT_EQ(lines[1], "x");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "mid\ndle");
}

class FileSinkTest : public BoardFolderTest {
  protected:

    // The path, or "throw <code> <detail>".
    static std::string PathOf(int32_t kind, const char* name, bool ext) {
        try {
            FileOutput f(kind, name, ext);
            return f.Path();
        } catch (const QVExcept& e) {
            return "throw " + std::to_string(e.ErrorCode()) + " " + e.Detail();
        }
    }
    std::string Read(const std::string& host) {
        std::ifstream in(host, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

};

TEST_F(FileSinkTest, FileOutputPaths) {
    const std::string too = "throw 7 Path too long";
    std::string n289(289, 'a'), n288(288, 'a'), n285(285, 'a'), n284(284, 'a');
    EXPECT_EQ(PathOf(1, n289.c_str(), false), too);
    EXPECT_EQ(PathOf(1, n288.c_str(), false), n288);
    EXPECT_EQ(PathOf(1, n285.c_str(), true), too);
    EXPECT_EQ(PathOf(1, n284.c_str(), true), n284 + ".txt");
    EXPECT_EQ(PathOf(4, "C:\\x", false), "C:\\x");
    EXPECT_EQ(PathOf(-1, "C:\\x", true), "C:\\x.txt");
    EXPECT_EQ(PathOf(1, nullptr, false), "throw 1 inFilename is NULL");

    EXPECT_EQ(PathOf(0, "log", true), "log.txt");  // no temporary folder yet
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
    EXPECT_EQ(PathOf(0, "log", true), "C:\\temp\\log.txt");
    EXPECT_EQ(PathOf(3, "log", false), "C:\\temp\\log");
    // The folder "C:\temp\" (8) and the name must leave 2 bytes of the 289.
    std::string n279(279, 'b'), n280(280, 'b');
    EXPECT_EQ(PathOf(0, n279.c_str(), false), "C:\\temp\\" + n279);
    EXPECT_EQ(PathOf(0, n280.c_str(), false), too);

    ReportRecorder rec;
    EXPECT_EQ(PathOf(2, "log", true), "C:\\tb-rt\\system\\log.txt");
    EXPECT_TRUE(rec.Saw("You shouldn't be using this option in Quenvo"));
}

TEST_F(FileSinkTest, FailureLogOpensAppendsAndTruncates) {
    ASSERT_TRUE(CreateDirectoryA("C:\\temp", nullptr));
    FileOutput name(1, "C:\\TEMP\\Log.txt", false);
    {
        FailureLog log(&name);
        log.Open(0);
        ASSERT_TRUE(log.IsOpen());
        EXPECT_EQ(log.Printf("first %d\n", 1), 1);
        EXPECT_EQ(log.Printf("%s\n", "second"), 2);
    }
    const std::string host = root_ + "/temp/Log.txt";
    EXPECT_EQ(Read(host), "first 1\nsecond\n");
    {
        FailureLog* log = NewFailureLog(&name);
        ASSERT_NE(log, nullptr);
        log->Open(1);
        log->Printf("third\n");
        delete log;
    }
    EXPECT_EQ(Read(host), "first 1\nsecond\nthird\n");
    {
        FailureLog log(&name);
        log.Open(0);
        log.Printf("fresh\n");
    }
    EXPECT_EQ(Read(host), "fresh\n");
}

TEST_F(FileSinkTest, FailureLogThatCannotOpenDropsWrites) {
    FileOutput name(1, "C:\\no\\folder\\log.txt", false);
    FailureLog log(&name);
    log.Open(1);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(log.Printf("lost\n"), 1);
    EXPECT_EQ(log.Printf("lost\n"), 2);
    EXPECT_FALSE(fs::exists(root_ + "/no"));

    FileOutput outside(1, "D:\\log.txt", false);
    FailureLog other(&outside);
    other.Open(0);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.Printf("lost\n"), 1);
}

// ---- operator new and the engine's new-handler ----

int gPriorCalls = 0;
void CountingPrior() { ++gPriorCalls; }

volatile size_t gHuge = 0xF0000000u;  // more than a 32-bit process can have

// Whether ::operator new(huge) threw the engine's out-of-memory exception.
bool ThrowsBadAllocation() {
    try {
        ::operator delete(::operator new(gHuge));
    } catch (const std::bad_alloc& e) {
        return strcmp(e.what(), "bad allocation") == 0;
    }
    return false;
}

// The string-output set-up of the start-up installs the engine's handler and
// keeps the one it replaces; a failed allocation runs it once (no second
// attempt), and the throwing form still throws; the shutdown puts the kept
// one back.
TEST(OperatorNewTest, EngineHandlerIsInstalledAtStartUpAndRunsTheKeptOneOnce) {
    std::new_handler outer = std::set_new_handler(CountingPrior);
    ASSERT_EQ(StringOutputInit(), noErr);
    std::new_handler engine = std::get_new_handler();
    EXPECT_NE(engine, nullptr);
    EXPECT_NE(engine, &CountingPrior);
    ASSERT_EQ(StringOutputInit(), noErr);  // again: the kept one is not the engine's own
    EXPECT_EQ(std::get_new_handler(), engine);

    gPriorCalls = 0;
    EXPECT_TRUE(ThrowsBadAllocation());
    EXPECT_EQ(gPriorCalls, 1);
    EXPECT_EQ(::operator new(gHuge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](gHuge, std::nothrow), nullptr);
    EXPECT_EQ(gPriorCalls, 3);
    StringOutputShutdown();
    EXPECT_EQ(std::get_new_handler(), &CountingPrior);

    // Without an earlier handler the engine's runs alone and the allocation
    // fails all the same.
    std::set_new_handler(nullptr);
    ASSERT_EQ(StringOutputInit(), noErr);
    EXPECT_NE(std::get_new_handler(), nullptr);
    gPriorCalls = 0;
    EXPECT_TRUE(ThrowsBadAllocation());
    EXPECT_THROW(::operator delete[](::operator new[](gHuge)), std::bad_alloc);
    EXPECT_EQ(gPriorCalls, 0);
    StringOutputShutdown();
    EXPECT_EQ(std::get_new_handler(), nullptr);
    std::set_new_handler(outer);
}

TEST(OperatorNewTest, ZeroBytesGiveDistinctBlocksAndNullDeletesAreIgnored) {
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    ::operator delete(a);
    ::operator delete(b);
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
}

}  // namespace
