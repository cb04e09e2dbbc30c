// Diagnostics: debug printing and its mirror, the check reports, the
// failure-log record and the fatal path (returning, and exiting with 1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <algorithm>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/outputs.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Puts the length in byte 0 and the characters after it, so an empty string gives a single zero
// byte. Keep the input to 255 bytes: the cast keeps only the low 8 bits, and 300 characters would
// claim a length of 44.
std::vector<uint8_t> PStrOf(const std::string& s) {
    std::vector<uint8_t> p(s.size() + 1);
    p[0] = static_cast<uint8_t>(s.size());
    memcpy(p.data() + 1, s.data(), s.size());
    return p;
}

// A file that can't be opened gives an empty string, not an error, so a missing log shows up in
// the callers as a failed text comparison.
std::string ReadFile(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- printing ----

TEST(DBPrintfTest, FollowsTheSwitchCountsAndCuts) {
    ReportRecorder rec;
    // With the switch off a call must answer 0 and leave no line; the counts checked below belong
    // to printed texts.
    DBSetDebugPrinting(0);
    EXPECT_EQ(DBPrintf("hidden"), 0);
    EXPECT_TRUE(rec.Lines().empty());

    DBSetDebugPrinting(1);
    // The count goes on from whatever was printed earlier in the process, so the later calls are
    // checked relative to this first value.
    int32_t first = DBPrintf("a");
    EXPECT_GT(first, 0);
    // A length byte of 3, then the characters; the hex escape ends at x because x is no hex digit.
    // %p is expected to print the characters of such a string, not its address.
    const uint8_t ps[] = "\x03xyz";
    EXPECT_EQ(DBPrintf("b %d %s %p", 7, "c", ps), first + 1);
    // Must stay longer than kDBPrintfBufSize - 1: for a shorter text substr would give back the
    // whole string, and the cut would go untested.
    std::string longText(600, 'q');
    EXPECT_EQ(DBPrintf("%s", longText.c_str()), first + 2);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b 7 c xyz");
    EXPECT_EQ(lines[2], longText.substr(0, kDBPrintfBufSize - 1));
}

class DBPrintfPrefsTest : public BoardFolderTest {};

TEST_F(DBPrintfPrefsTest, MirrorCollectsEveryPrintedText) {
    ReportRecorder rec;
    // Cleared first, so that the true answer after DBInit can only come from the preference.
    DBSetDebugPrinting(0);
    PutPrefs("debugging=true\n");
    DBInit();
    EXPECT_TRUE(DBDebugPrinting());
    LStrOutput* mirror = DBMirrorSink();
    ASSERT_NE(mirror, nullptr);
    mirror->Reset();
    int32_t n = DBPrintf("one");
    EXPECT_EQ(DBPrintf("two %d", 2), n + 1);
    EXPECT_EQ(DBPrintf("three"), n + 2);
    LStrHandle text = mirror->Text();
    // The text is built from the count in the handle, without relying on a terminating zero. In
    // the expected string each text ends in two characters, a backslash and an n, not in a
    // newline.
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*text)->str), static_cast<size_t>((*text)->cnt)),
              "one\\ntwo 2\\nthree\\n");
    DBUninit();
    EXPECT_EQ(DBMirrorSink(), nullptr);

    // Switched off by the preference: nothing reaches the console or the mirror.
    PutPrefs("debugging=false\n");
    DBInit();
    EXPECT_FALSE(DBDebugPrinting());
    // The mirror exists even when the preference is false; it just has to stay empty.
    DBMirrorSink()->Reset();
    rec.Clear();
    EXPECT_EQ(DBPrintf("quiet"), 0);
    EXPECT_EQ((*DBMirrorSink()->Text())->cnt, 0);
    EXPECT_TRUE(rec.Lines().empty());
    DBUninit();
}

// Copies the mirror's present text. Call it only between DBInit and DBUninit, since DBMirrorSink
// answers null after DBUninit and is dereferenced here unchecked.
std::string MirrorText() {
    LStrHandle text = DBMirrorSink()->Text();
    return std::string(reinterpret_cast<char*>((*text)->str), static_cast<size_t>((*text)->cnt));
}

// The mirror keeps the newest texts within a fixed size: 100,000 lines of
// about 100 characters (10 MB when kept) leave it no bigger than its bound,
// holding the last lines whole and in order.
TEST_F(DBPrintfPrefsTest, MirrorStaysBoundedAndKeepsTheNewestLines) {
    ReportRecorder rec;
    PutPrefs("debugging=true\n");
    DBInit();
    ASSERT_NE(DBMirrorSink(), nullptr);
    DBMirrorSink()->Reset();
    std::string pad(90, 'p');
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100000; ++i) DBPrintf("line %06d %s", i, pad.c_str());
    testing::internal::GetCapturedStdout();
    std::string text = MirrorText();
    EXPECT_LE(text.size(), static_cast<size_t>(kDBMirrorMax));
    // Dropping whole lines can end below kDBMirrorKeep by less than one line, here under 104
    // characters; the 200 leaves room for that.
    EXPECT_GE(text.size(), static_cast<size_t>(kDBMirrorKeep) - 200);
    // Checks the memory block and not just the count, so a mirror that shortens its text but keeps
    // a grown block fails. The 4 is the count in front of the characters.
    EXPECT_LE(DSGetHandleSize(reinterpret_cast<UHandle>(DBMirrorSink()->Text())), kDBMirrorMax + 4);
    std::string last = "line 099999 " + pad + "\\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(text.rfind("line ", 0), 0u) << "starts with a whole line";
    DBUninit();
}

// Texts of random lengths against a model of the bound: whole texts are
// dropped from the front once the mirror passes its bound, down to the
// size it keeps; a reset empties it.
TEST_F(DBPrintfPrefsTest, MirrorMatchesAModelOfItsBound) {
    ReportRecorder rec;
    PutPrefs("debugging=true\n");
    DBInit();
    ASSERT_NE(DBMirrorSink(), nullptr);
    DBMirrorSink()->Reset();
    std::deque<std::string> model;
    size_t modelSize = 0;
    // A fixed seed makes each run repeat the same operations, so a failing op number can be
    // reproduced.
    uint32_t seed = 777;
    // Gives 0 to n - 1 from the upper 16 bits of the state, as the low bits of such a generator
    // repeat after short periods. n must not be 0.
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::string failure;  // reported once standard output is ours again
    testing::internal::CaptureStdout();
    for (int op = 0; op < 6000 && failure.empty(); ++op) {
        // Happens about once in 1000 operations, so some six resets fall among the 6000, at
        // varying fill levels.
        if (rnd(1000) == 0) {
            DBMirrorSink()->Reset();
            model.clear();
            modelSize = 0;
            continue;
        }
        // Lengths run from 0 to 1999. An empty text still adds its two line end characters to the
        // mirror, which the model counts too.
        std::string t(rnd(2000), static_cast<char>('a' + rnd(26)));
        DBPrintf("%s", t.c_str());
        model.push_back(t + "\\n");
        modelSize += t.size() + 2;
        // A mirror of exactly kDBMirrorMax is left alone; one character more drops texts until the
        // size is kDBMirrorKeep or less. The deque can't run empty inside the loop, because
        // modelSize is the sum of its elements.
        if (modelSize > static_cast<size_t>(kDBMirrorMax))
            while (modelSize > static_cast<size_t>(kDBMirrorKeep)) {
                modelSize -= model.front().size();
                model.pop_front();
            }
        std::string want;
        for (auto& e : model) want += e;
        // Comparing the whole text after each print stops the loop at the first operation that
        // differs, rather than at some later effect of it.
        if (MirrorText() != want)
            failure = "op " + std::to_string(op) + ": mirror " + std::to_string(MirrorText().size()) +
                      " bytes, model " + std::to_string(want.size());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "");
    DBUninit();
}

int32_t gInnerResult = -1;
// Runs as the line hook, that is, while the outer DBPrintf is still at work, and keeps what the
// nested call answers.
void PrintFromInside(const char*) { gInnerResult = DBPrintf("inner"); }

TEST(DBPrintfTest, PrintingFromInsidePrintingIsDropped) {
    ReportRecorder rec;
    DBSetLineHook(PrintFromInside);
    // -1 stands for a hook that never ran, so the 0 expected below proves both that the hook was
    // called and that its print was dropped.
    gInnerResult = -1;
    EXPECT_GT(DBPrintf("outer"), 0);
    EXPECT_EQ(gInnerResult, 0);
    // The hook is global to the process; left in place it would also run for the prints of later
    // tests.
    DBSetLineHook(nullptr);
}

// Guards gSeen while the printing threads append through Collect. The test itself touches gSeen
// without the lock, which holds only because it does so before the threads start and after they
// are joined.
std::mutex gSeenLock;
std::vector<std::string> gSeen;
void Collect(const char* line) {
    std::lock_guard<std::mutex> g(gSeenLock);
    gSeen.emplace_back(line);
}

TEST(DBPrintfTest, LinesOfThreadsDoNotMix) {
    ReportRecorder rec;
    DBSetLineHook(Collect);
    gSeen.clear();
    constexpr int kThreads = 4, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) DBPrintf("thread %d line %d of this test", t, i);
        });
    for (auto& th : threads) th.join();
    DBSetLineHook(nullptr);
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " of this test");
    // Threads may interleave in any order, so both lists are sorted. The comparison shows that
    // each of the 4 * 50 = 200 lines arrived whole and exactly once; it says nothing about their
    // order.
    std::sort(expected.begin(), expected.end());
    std::sort(gSeen.begin(), gSeen.end());
    EXPECT_EQ(gSeen, expected);
}

// ---- reports ----

TEST(DiagReportTest, DevAssertOnlyPrints) {
    ReportRecorder rec;
    DevAssertSite site("mgsource\\x.cpp", 12, kEmptyCtx, 0);
    EXPECT_EQ(DevAssert(&site, "bad %d", 5), 0);
    // A null format is allowed and leaves the part after the colon empty.
    EXPECT_EQ(DevAssert(&site, nullptr), 0);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DevAssert \"mgsource\\x.cpp\" line 12: bad 5");
    EXPECT_EQ(lines[1], "DevAssert \"mgsource\\x.cpp\" line 12: ");
    // DevAssert prints a line but does not count as a report, unlike DBAssert and DBMgErr in the
    // next test.
    EXPECT_EQ(rec.Reports(), 0);
}

TEST(DiagReportTest, AssertAndMgErrReportBaseNameAndLine) {
    ReportRecorder rec;
    EXPECT_EQ(DBAssert("sub\\x", 12, "bad", kEmptyCtx), 0);
    EXPECT_EQ(DBMgErr("a\\b\\y.cpp", 3, mFullErr, nullptr, kEmptyCtx), 1);
    // noErr is no failure: the answer is 0 and no report is made, which is why four texts are
    // expected from five calls.
    EXPECT_EQ(DBMgErr("z", 4, noErr, "never", kEmptyCtx), 0);
    EXPECT_EQ(DBAssertNoCtx("kernel", 1182, nullptr), 0);
    std::string huge(400, 'm');
    EXPECT_EQ(DBAssert("w", 1, huge.c_str(), kEmptyCtx), 0);
    auto texts = rec.ReportTexts();
    ASSERT_EQ(texts.size(), 4u);
    // rfind with position 0 is a test for "starts with"; more text follows the blank line.
    EXPECT_EQ(texts[0].rfind("Failure bad: \"x\" line 12\n\n", 0), 0u) << texts[0];
    EXPECT_GT(texts[0].size(), strlen("Failure bad: \"x\" line 12\n\n"));  // and the support sentence
    EXPECT_EQ(texts[1].rfind("Error #2:  \"y.cpp\" line 3\n\n", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("Failure : \"kernel\" line 1182\n\n", 0), 0u) << texts[2];
    // The report is a string with a length byte, so 400 characters of message are cut to fit 255
    // in all.
    EXPECT_EQ(texts[3].size(), 255u);  // a short string
    EXPECT_FALSE(rec.Saw("never"));
}

TEST(DiagReportTest, FileBaseName) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\b\\c.cpp", "c.cpp"}, {"plain", "plain"}, {"a\\", ""}, {"a/b", "a/b"}, {"", ""},
    };
    // The name is shortened in place, hence the writable copy. Only a backslash separates: "a/b"
    // stays whole, and "a\" leaves an empty name.
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        DBFileBaseName(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // Null has to be accepted; there is nothing to compare, the call just has to return.
    DBFileBaseName(nullptr);
}

TEST(DiagReportTest, StopHerePrintsAndAnswersZero) {
    ReportRecorder rec;
    EXPECT_EQ(StopHere("why"), 0);
    EXPECT_EQ(StopHere(nullptr), 0);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "StopHere: why");
    EXPECT_EQ(lines[1], "StopHere: ");
}

// ---- failure log and fatal path ----

bool IsHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Accepts "0x", eight upper-case hex digits and the fixed tail, as in "0x0040A1F0 - <unknown> +
// 0". The length is checked first, so the digit loop and the last compare stay inside the line.
bool IsStackLine(const std::string& line) {
    const std::string tail = " - <unknown> + 0";
    if (line.size() != 10 + tail.size() || line.compare(0, 2, "0x") != 0) return false;
    for (int i = 2; i < 10; ++i)
        if (!IsHexUpper(line[static_cast<size_t>(i)])) return false;
    return line.compare(10, std::string::npos, tail) == 0;
}

// Checks one record of the log at *pos and moves past it. The report text
// is desc (or, when !exact, starts with it); the call stack ends the record.
testing::AssertionResult NextRecord(const std::string& text, size_t* pos, const std::string& desc, bool exact,
                                    const std::string& rcs) {
    // Works on a copy of the position; *pos moves only when the whole record fits. p never passes
    // the end of the text, which compare needs, as it throws for a start beyond it.
    size_t p = *pos;
    // Moves p past the text only when it matches.
    auto expect = [&](const std::string& what) {
        if (text.compare(p, what.size(), what) != 0) return false;
        p += what.size();
        return true;
    };
    // Takes the rest of the current line and its newline; a last line without a newline ends at
    // the end of the text.
    auto line = [&]() {
        size_t end = text.find('\n', p);
        std::string l = text.substr(p, end == std::string::npos ? std::string::npos : end - p);
        p = end == std::string::npos ? text.size() : end + 1;
        return l;
    };
    // The date differs from run to run, so it only has to be there. The order matters: the head is
    // consumed first, then line() takes the rest of that line.
    if (!expect("\n\n####\n#Date: ") || line().empty()) return testing::AssertionFailure() << "head at " << p;
    if (!expect("#Desc: " + desc)) return testing::AssertionFailure() << "desc at " << p;
    // With exact the next field must follow the description at once; without it, whatever the
    // description goes on with is skipped.
    size_t rcsAt = text.find("\n#RCS: ", p);
    if (rcsAt == std::string::npos || (exact && rcsAt != p)) return testing::AssertionFailure() << "#RCS at " << rcsAt;
    p = rcsAt + 1;
    if (!expect("#RCS: " + rcs + "\n#OSName: PharLap\n#OSVers: ")) return testing::AssertionFailure() << "origin at " << p;
    std::string version = line();
    // Digits and dots with at least one dot: "6.2" passes, "62" does not.
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos || version.find('.') == std::string::npos)
        return testing::AssertionFailure() << "version " << version;
    if (!expect(std::string("#AppName: ") + MgLaunchName() + "\n#AppKind: AppLib\n"))
        return testing::AssertionFailure() << "program at " << p;
    int frames = 0;
    // Each stack line takes its own newline with it, so a blank line at p can only be the start of
    // the next record's head. The last record runs to the end of the text.
    while (p < text.size() && text.compare(p, 2, "\n\n") != 0) {
        std::string l = line();
        if (!IsStackLine(l)) return testing::AssertionFailure() << "stack line " << l;
        ++frames;
    }
    if (frames < 1 || frames > 15) return testing::AssertionFailure() << frames << " stack lines";
    *pos = p;
    return testing::AssertionSuccess();
}

class FailureLogTest : public ::testing::Test {
  protected:
    void SetUp() override { UseFolder(tmp_.Path()); }
    // Both switches belong to the process. Without setting them back, a test that clears the stop
    // switch would let a later failure report end the whole test program.
    void TearDown() override {
        EnvClear();
        DBSetStopSwitch(1);
        DBSetAlertSwitch(1);
    }
    // Makes the folder the root of the emulated drive and points TMPDIR into it, which decides
    // where the log is written. It can be called again to move a running test to another folder.
    void UseFolder(const std::string& folder) {
        ASSERT_TRUE(DriveSetRoot(folder.c_str()));
        EnvClear();
        ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
        // The result is ignored because the directory may be there already, as when a test calls
        // UseFolder twice for one folder.
        CreateDirectoryA("C:\\temp", nullptr);
        // The host's view of the same file, for reading it back with ordinary streams. canonical
        // needs the folder to exist.
        log_ = fs::canonical(folder).string() + "/temp/Quenvo_Failure_Log.txt";
    }

    TempDir tmp_;
    std::string log_;
};

TEST_F(FailureLogTest, RecordsAreAppendedToTheFile) {
    testing::internal::CaptureStdout();
    auto report = PStrOf("Failure bad: \"x\" line 12");
    DBWriteFailureLog(report.data(), kEmptyCtx, 1);
    auto other = PStrOf("second");
    // A null context is recorded as "unspecified", while kEmptyCtx above leaves the #RCS field
    // empty.
    DBWriteFailureLog(other.data(), nullptr, 1);
    std::string console = testing::internal::GetCapturedStdout();
    std::string text = ReadFile(log_);
    size_t pos = 0;
    EXPECT_TRUE(NextRecord(text, &pos, "Failure bad: \"x\" line 12", true, "")) << text;
    EXPECT_TRUE(NextRecord(text, &pos, "second", true, "unspecified")) << text;
    // The two records must make up the whole file, with nothing after them.
    EXPECT_EQ(pos, text.size());
    // The thread dump goes to the console only.
    EXPECT_NE(console.find(" Internal State for "), std::string::npos) << console;
    EXPECT_NE(console.find(" Stack of size "), std::string::npos) << console;
    EXPECT_EQ(text.find("Internal State"), std::string::npos);
}

TEST_F(FailureLogTest, WithoutTheFileTheLinesGoToDBPrintf) {
    ReportRecorder rec;
    auto report = PStrOf("to the console");
    testing::internal::CaptureStdout();
    DBWriteFailureLog(report.data(), kEmptyCtx, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(log_));
    auto lines = rec.Lines();
    // Four texts of head fields and at least one stack line. The first holds the date and is not
    // compared.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "#Desc: to the console");
    uint8_t version[256];
    WGetOSVersion(version);
    // These three fields come from a single print, so they form one recorded entry with newlines
    // inside. The version has its length in byte 0.
    EXPECT_EQ(lines[2], "#RCS: \n#OSName: PharLap\n#OSVers: " + std::string(reinterpret_cast<char*>(version + 1), version[0]));
    EXPECT_EQ(lines[3], std::string("#AppName: ") + MgLaunchName() + "\n#AppKind: AppLib");
    EXPECT_TRUE(IsStackLine(lines[4])) << lines[4];
}

TEST_F(FailureLogTest, FatalPathWithTheStopSwitchSetReturns) {
    DBSetStopSwitch(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBAssert("sub\\x", 12, "bad", kEmptyCtx), 0);
    // Turns off only the console message; the second error must still reach the log, as the last
    // check shows.
    DBSetAlertSwitch(0);
    EXPECT_EQ(DBMgErr("y", 5, fIOErr, "io", kEmptyCtx), 1);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("\n\n Quenvo RT engine is Shutting down due to internal error: Error Message =Failure bad: "
                           "\"x\" line 12\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("Error Message =Error #6"), std::string::npos);  // alert switched off
    std::string text = ReadFile(log_);
    EXPECT_NE(text.find("#Desc: Failure bad: \"x\" line 12\n\n"), std::string::npos);
    EXPECT_NE(text.find("#Desc: Error #6: io \"y\" line 5\n\n"), std::string::npos);
}

TEST_F(FailureLogTest, FatalPathWithTheStopSwitchClearExitsAfterTheRecord) {
    // The child process runs this test again; it must write where the
    // parent looks.
    const char* inherited = getenv("RTCORE_DIAG_DEATH_DIR");
    std::string folder = inherited ? inherited : tmp_.Path();
    if (!inherited) setenv("RTCORE_DIAG_DEATH_DIR", folder.c_str(), 1);
    // SetUp has already chosen this process's own temporary folder, so the root has to be moved to
    // the shared one before anything is logged.
    UseFolder(folder);
    // If DBAssert came back, the block would exit with 0 and miss the expected code 1. The empty
    // pattern accepts any error output.
    EXPECT_EXIT(
        {
            DBSetStopSwitch(0);
            DBAssert("sub\\x", 12, "bad", kEmptyCtx);
            fprintf(stderr, "returned\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // Otherwise a repeat of this test in the same process would take the folder for an inherited
    // one and use it after its TempDir is gone.
    unsetenv("RTCORE_DIAG_DEATH_DIR");
    std::string text = ReadFile(log_);
    size_t pos = 0;
    // Not exact, because the description goes on after "Please". The record must be complete
    // although the process ended right after writing it.
    EXPECT_TRUE(NextRecord(text, &pos, "Failure bad: \"x\" line 12\n\nPlease", false, "")) << text;
    EXPECT_EQ(pos, text.size());
}

TEST(WAlertTest, PrintsTheMessageAndStops) {
    ReportRecorder rec;
    testing::internal::CaptureStdout();
    auto msg = PStrOf("disk gone");
    WAlert(msg.data(), 0);
    // A null message prints as an empty one.
    WAlert(nullptr, 3);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Error Message =disk gone\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Error Message =\n"), std::string::npos) << console;
    EXPECT_TRUE(rec.Saw("StopHere: disk gone"));
}

}  // namespace
