// Manager start-up and shutdown. The whole start-up runs in child
// processes (mgstart_child with the test's application handler, and rtcore
// itself), each with a time limit; the orders, the fixed texts and the
// launch arguments are also checked in this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/pathmgr.h"
#include "mgsource/threads.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "qvsource/host/hostlink.h"
#include "tests/childproc.h"
#include "tests/testsupport.h"

namespace {

using childproc::Child;
using childproc::Count;
using childproc::Find;
using childproc::Lines;

const std::vector<std::string> kPreInitSteps = {"MgProbeOSVersion", "MemInit", "StringOutputInit", "WEventQInit(1)",
                                                "NCPreInit", "ManagerMutex"};
const std::vector<std::string> kInitSteps = {
    "PrefRecordReset", "CfgSetupPrefFile", "EventLoggingInit", "DBInit",          "ThInit",
    "SupportInit",     "RInit",            "FMInit",           "OccurInit",       "WTimerInit",
    "DevInit",         "WInit",            "WSetWorkPending",  "NCInitPoll",      "GetLaunchArgs",
    "ExtCodeInit",     "CheckHighWaterMarks"};
const std::vector<std::string> kShutdownSteps = {
    "MgStopApp",      "CloseUserWindows", "DrainEvents", "DevShutdown",          "NCShutdown",
    "RExit",          "DevStopTickThread", "WTimerShutdown", "OccurShutdown", "FMExit",            "SupportExit",
    "DBUninit",       "ThShutdown",       "WShutdown",   "WEventQInit(0)",       "EventLoggingShutdown",
    "StringOutputShutdown", "AZPreAlloc(0)", "MemShutdown"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> ChildEnv(const TempDir& root, const std::string& scenario) {
    return {"RTCORE_ROOT=" + root.Path(), "RTCORE_TEST_SCENARIO=" + scenario};
}

// The "step: " lines between two line indices, without the prefix.
std::vector<std::string> Steps(const Lines& lines, int from, int to) {
    std::vector<std::string> steps;
    for (int i = from; i < to && i < static_cast<int>(lines.size()); ++i)
        if (lines[i].rfind("step: ", 0) == 0) steps.push_back(lines[i].substr(6));
    return steps;
}

void ExpectCleanShutdown(const Lines& lines, int after, const char* azRecovered = "Recovered 0 AZ Hdls for 0 bytes.") {
    ASSERT_GE(after, 0);
    int exitAt = Find(lines, "trace: event -144", after);
    ASSERT_GE(exitAt, 0);
    int memAt = Find(lines, "step: MemShutdown", exitAt);
    ASSERT_GE(memAt, 0);
    // The exit event once per start.
    EXPECT_EQ(Find(lines, "trace: event -144", exitAt + 1), Find(lines, "trace: event -144", memAt));
    EXPECT_EQ(Steps(lines, exitAt, memAt + 1), kShutdownSteps);
    EXPECT_GT(Find(lines, azRecovered, memAt), memAt);
    EXPECT_GT(Find(lines, "Recovered 0 DS Hdls for 0 bytes.", memAt), memAt);
    EXPECT_EQ(Find(lines, "EndOccurrences", after), -1);
    EXPECT_GT(Find(lines, "rtcore: stopped", memAt), memAt);
}

// ---- the whole run ----

TEST(MgStartRun, InitialiseHandlerWorkThenOrderedShutdown) {
    TempDir root;
    Child child(MGSTART_CHILD, {"a", "-n", "b", "--", "c"}, ChildEnv(root, "run"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(0)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());

    // Start-up: the drive, the temporary folder, then the managers in order,
    // then the initialise event, sent on the main thread before the loop.
    int initAt = Find(lines, "trace: event -143 main=1");
    ASSERT_GE(initAt, 0);
    EXPECT_GE(Find(lines, "rtcore: drive C: is the folder"), 0);
    EXPECT_LT(Find(lines, "rtcore: drive C: is the folder"), Find(lines, "step: MgProbeOSVersion"));
    EXPECT_EQ(Steps(lines, 0, initAt), Concat(kPreInitSteps, kInitSteps));
    EXPECT_EQ(Find(lines, "trace: ", 0), initAt);

    // A nested MgInit/MgShutdown only counts.
    int nestedAt = Find(lines, "trace: nested begin");
    int nestedEnd = Find(lines, "trace: nested end err=0 count=1");
    ASSERT_GT(nestedEnd, nestedAt);
    EXPECT_TRUE(Steps(lines, nestedAt, nestedEnd).empty());

    // Launch arguments: 'a' plain, 'b' after "-n", nothing after "--"; each
    // becomes an open-document event, ahead of the launch-done event.
    EXPECT_EQ(Count(lines, "couldn't convert arg"), 0);
    EXPECT_EQ(Count(lines, "WPostEvent failed in GetLaunchArgs"), 0);
    EXPECT_EQ(Count(lines, "trace: event -18"), 2);
    EXPECT_LT(Find(lines, "trace: event -18"), Find(lines, "trace: event -2"));

    // What was posted during start-up waits for the main loop, then each
    // item runs once, on the main thread.
    int loopAt = Find(lines, "rtcore: main loop running");
    ASSERT_GT(loopAt, initAt);
    for (const char* item : {"trace: event -2", "trace: callback 1 10 0 0 main=1", "trace: callback 2 20 0 0 main=1",
                             "trace: callback 3 30 0 0 main=1", "trace: request 5 42",
                             "trace: occurrence thread main=1", "trace: occurrence signal main=1", "trace: timer 1",
                             "trace: timer 2", "trace: timer 3", "trace: timer 99"}) {
        EXPECT_EQ(Count(lines, item), 1) << item;
        EXPECT_GT(Find(lines, item), loopAt) << item;
    }
    EXPECT_LT(Find(lines, "trace: callback 1"), Find(lines, "trace: callback 2"));
    EXPECT_LT(Find(lines, "trace: callback 2"), Find(lines, "trace: callback 3"));
    EXPECT_LT(Find(lines, "trace: timer 3"), Find(lines, "trace: timer 1"));
    EXPECT_LT(Find(lines, "trace: timer 1"), Find(lines, "trace: timer 2"));

    // The child's handler disposes of the two documents' paths, so nothing
    // is left at the end.
    ExpectCleanShutdown(lines, Find(lines, "trace: timer 99"));
}

// A start that fails is not a run that ended: after the orderly shutdown
// the process says why in one line and exits with 1, as a service that
// cannot start must. The queued documents go with the shutdown, paths and
// all.
TEST(MgStartRun, InitialiseErrorSkipsTheLoopShutsDownAndExitsWithTheReason) {
    TempDir root;
    Child child(MGSTART_CHILD, {"a", "b"}, ChildEnv(root, "initerr"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(1)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());
    EXPECT_GE(Find(lines, "trace: startup error 7"), 0);  // the first error stays
    EXPECT_EQ(Find(lines, "rtcore: main loop running"), -1);
    EXPECT_EQ(Find(lines, "trace: callback 7"), -1);
    EXPECT_EQ(Find(lines, "trace: event -18"), -1);
    int memAt = Find(lines, "step: MemShutdown");
    ASSERT_GE(memAt, 0);
    EXPECT_GT(Find(lines, "Recovered 0 AZ Hdls for 0 bytes.", memAt), memAt);
    EXPECT_GT(Find(lines, "Recovered 0 DS Hdls for 0 bytes.", memAt), memAt);
    EXPECT_EQ(Steps(lines, Find(lines, "trace: startup error 7"), memAt + 1), kShutdownSteps);
    EXPECT_EQ(lines.back(), "rtcore: start-up failed: the application's initialisation returned error 7");
    EXPECT_EQ(Find(lines, "rtcore: stopped"), -1);
}

TEST(MgStartRun, FailedManagerStartUpShutsDownAndExitsWithTheReason) {
    TempDir root;
    Child child(MGSTART_CHILD, {"a"}, ChildEnv(root, "initfail"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(1)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());
    // Start-up stopped at the timers: no later step, no initialise event.
    int failAt = Find(lines, "step: WTimerInit");
    ASSERT_GE(failAt, 0);
    EXPECT_EQ(Find(lines, "step: DevInit"), -1);
    EXPECT_EQ(Find(lines, "trace: event -143"), -1);
    EXPECT_EQ(Find(lines, "rtcore: main loop running"), -1);
    EXPECT_EQ(Steps(lines, failAt + 1, static_cast<int>(lines.size())), kShutdownSteps);
    EXPECT_GT(Find(lines, "Recovered 0 AZ Hdls for 0 bytes.", failAt), failAt);
    EXPECT_EQ(lines.back(), "rtcore: start-up failed: WTimerInit returned error 2");
}

// A quit signal while the application initialises: the main loop does not
// run (and is not said to), the exit event and the shutdown order still
// run, and the two documents that were never opened leave nothing behind.
TEST(MgStartRun, QuitDuringStartUpSkipsTheLoopAndReleasesTheQueuedDocuments) {
    TempDir root;
    Child child(MGSTART_CHILD, {"a", "b"}, ChildEnv(root, "quitearly"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(0)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());
    int quitAt = Find(lines, "rtcore: quit requested by a signal");
    ASSERT_GT(quitAt, Find(lines, "trace: quit signal raised"));
    EXPECT_EQ(Find(lines, "rtcore: main loop running"), -1);
    EXPECT_EQ(Find(lines, "trace: event -18"), -1);
    ExpectCleanShutdown(lines, quitAt);
}

TEST(MgStartRun, ASecondStartBeginsAgainFromTheBeginning) {
    TempDir root;
    std::vector<std::string> env = ChildEnv(root, "restart");
    // A restarted thread manager leaves its first root-thread record behind.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    Child child(MGSTART_CHILD, {}, env);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(0)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());
    int secondAt = Find(lines, "trace: first run ended with 0");
    ASSERT_GE(secondAt, 0);
    for (int from : {0, secondAt}) {
        int initAt = Find(lines, "trace: event -143 main=1", from);
        ASSERT_GT(initAt, from);
        EXPECT_EQ(Steps(lines, from, initAt), Concat(kPreInitSteps, kInitSteps));
        ExpectCleanShutdown(lines, Find(lines, "trace: quitting", initAt));
    }
}

// ---- quit signals ----

TEST(MgStartSignals, QuitSignalShutsRtcoreDownInOrder) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        TempDir root;
        Child child(RTCORE_BIN, {}, {"RTCORE_ROOT=" + root.Path()});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitFor("rtcore: main loop running")) << child.Output();
        child.Signal(signo);
        ASSERT_TRUE(child.Finish()) << child.Output();
        EXPECT_TRUE(child.ExitedWith(0)) << child.Output();
        Lines lines = child.OutputLines();
        int quitAt = Find(lines, "rtcore: quit requested by a signal");
        ASSERT_GE(quitAt, 0) << child.Output();
        EXPECT_GT(Find(lines, "Recovered 0 AZ Hdls for 0 bytes.", quitAt), quitAt) << child.Output();
        EXPECT_GT(Find(lines, "Recovered 0 DS Hdls for 0 bytes.", quitAt), quitAt) << child.Output();
        EXPECT_GE(Find(lines, "rtcore: stopped", quitAt), 0);
    }
}

TEST(MgStartSignals, QuitSignalRunsTheExitEventAndShutdownOrder) {
    TempDir root;
    Child child(MGSTART_CHILD, {}, ChildEnv(root, "idle"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("rtcore: main loop running")) << child.Output();
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.ExitedWith(0)) << child.Output();
    Lines lines = child.OutputLines();
    SCOPED_TRACE(child.Output());
    ExpectCleanShutdown(lines, Find(lines, "rtcore: quit requested by a signal"));
}

TEST(MgStartSignals, SecondSignalEndsTheProcessAtOnce) {
    TempDir root;
    Child child(MGSTART_CHILD, {}, ChildEnv(root, "slowexit"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("rtcore: main loop running")) << child.Output();
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitFor("trace: event -144")) << child.Output();
    child.Signal(SIGTERM);
    // The exit handler sleeps for 30 s and then returns: only the second
    // signal ends the process by that signal.
    ASSERT_TRUE(child.Finish(60000)) << child.Output();
    EXPECT_TRUE(child.KilledBy(SIGTERM)) << child.Output();
    EXPECT_EQ(child.Output().find("Recovered"), std::string::npos);
}

// ---- an exception or fault reaching the entry ----

constexpr char kHaltedText[] =
    "rtcore: the main thread has halted after an exception and cannot quit in order; a second Ctrl-C ends rtcore";

// After the report the main thread stays halted: nothing is shut down, the
// first Ctrl-C says so and the second one ends the process.
void ExpectHaltedUntilTheSecondSignal(Child& child) {
    EXPECT_FALSE(child.WaitFor("Recovered", 300));
    EXPECT_TRUE(child.Alive());
    child.Signal(SIGINT);
    EXPECT_TRUE(child.WaitFor(kHaltedText)) << child.Output();
    EXPECT_TRUE(child.Alive());
    child.Signal(SIGINT);
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_TRUE(child.KilledBy(SIGINT)) << child.Output();
    EXPECT_EQ(child.Output().find("Recovered"), std::string::npos);
    EXPECT_EQ(child.Output().find("trace: event -144"), std::string::npos);
}

// A fault, an exception, and a fault while another thread holds standard
// output's lock (the report takes no lock, so it still shows the status,
// the failure mark and the text).
TEST(MgStartFaults, MainThreadExceptionReportsAndHalts) {
    for (const char* scenario : {"fault", "throw", "stdiofault"}) {
        SCOPED_TRACE(scenario);
        TempDir root;
        Child child(MGSTART_CHILD, {}, ChildEnv(root, scenario));
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitFor("Exception Occured in RT Engine\n")) << child.Output();
        EXPECT_NE(child.Output().find("rtcore: board status (failure): Exception Occured in RT Engine\n"),
                  std::string::npos);
        ExpectHaltedUntilTheSecondSignal(child);
    }
}

TEST(MgStartFaults, FaultOnAnotherThreadIsNotTheEntrysException) {
    TempDir root;
    Child child(MGSTART_CHILD, {}, ChildEnv(root, "threadfault"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Finish()) << child.Output();
    EXPECT_FALSE(child.ExitedWith(0)) << child.Output();
    EXPECT_EQ(child.Output().find("Exception Occured"), std::string::npos);
}

// ---- in this process ----

std::vector<std::string> gSteps;
void RecordStep(const char* step) { gSteps.emplace_back(step); }

void EarlierNewHandler() {}

TEST(MgStart, NestedInitOnlyCountsAndTheLastShutdownGoesInOrder) {
    MgSetStepHook(RecordStep);
    gSteps.clear();
    std::new_handler outer = std::set_new_handler(EarlierNewHandler);
    ASSERT_EQ(MgInit(0, nullptr), noErr);
    EXPECT_EQ(gSteps, Concat(kPreInitSteps, kInitSteps));
    EXPECT_TRUE(MgPreInitialised());
    // The engine's new-handler is in place from the string-output set-up on.
    EXPECT_NE(std::get_new_handler(), &EarlierNewHandler);
    EXPECT_NE(std::get_new_handler(), nullptr);
    // Posted, not sent: the initialise event waits in the queue, once.
    EXPECT_EQ(MgStartApp(0), noErr);
    EXPECT_EQ(MgStartApp(0), noErr);
    WEventRec init = {};
    init.code = kEvInitialise;
    init.window = kWDefaultWindow;
    int32_t at = WEventQFind(&init);
    EXPECT_GE(at, 0);
    EXPECT_EQ(WEventQFlushCode(kEvInitialise), 1);
    EXPECT_FALSE(MgStartDone());

    gSteps.clear();
    EXPECT_EQ(MgInit(0, nullptr), noErr);
    EXPECT_EQ(MgInitCount(), 2);
    MgShutdown();
    EXPECT_EQ(MgInitCount(), 1);
    EXPECT_TRUE(gSteps.empty());
    EXPECT_TRUE(MemStarted());

    MgShutdown();
    EXPECT_EQ(gSteps, kShutdownSteps);
    EXPECT_EQ(std::get_new_handler(), &EarlierNewHandler);
    std::set_new_handler(outer);
    EXPECT_EQ(MgInitCount(), 0);
    EXPECT_FALSE(MemStarted());
    EXPECT_FALSE(MgPreInitialised());
    EXPECT_FALSE(MgStartDone());

    // A shutdown without its MgInit does nothing.
    gSteps.clear();
    MgShutdown();
    EXPECT_EQ(MgInitCount(), 0);
    EXPECT_TRUE(gSteps.empty());
    MgSetStepHook(nullptr);
    // The zones for the tests that follow (a shut-down thread manager is
    // enough for them).
    MemInit();
}

TEST(MgStart, FixedTexts) {
    EXPECT_STREQ(EngineCommandLine(), "c:\\tb-rt\\system\\rtcore.exe");
    char buf[kLaunchNameMax + 1] = "xxxxxxxx";
    EXPECT_EQ(RQVGetRootDir(buf, 0), 1);
    EXPECT_STREQ(buf, "C:\\");
    EnvClear();
    for (int i = 0; i < 2; ++i) {
        memset(buf, 'x', sizeof buf);
        RQVSetAppPath(buf);
        EXPECT_STREQ(buf, "C:\\tb-rt.ini");
    }
    char path[16] = "";
    EXPECT_EQ(GetEnvironmentVariableA("PATH", path, sizeof path), 3u);
    EXPECT_STREQ(path, "C:\\");
    // Cached: the same text also when PATH has gone.
    EnvClear();
    RQVSetAppPath(buf);
    EXPECT_STREQ(buf, "C:\\tb-rt.ini");

    char cfg[kConfigPathSize] = "";
    EXPECT_EQ(RQVPrepareConfigFile(cfg), noErr);
    EXPECT_STREQ(cfg, "C:\\tb-rt.ini");
    EXPECT_EQ(RQVPrepareConfigFile(nullptr), mgArgErr);

    uint8_t major = 0, minor = 0;
    MgGetOSVersion(&major, &minor);
    DWORD v = GetVersion();
    EXPECT_TRUE(v & 0x80000000u);
    EXPECT_EQ(v & 0xFF, major);
    EXPECT_EQ((v >> 8) & 0xFF, minor);
    EXPECT_EQ(MgProbeOSVersion(), 1);
    EXPECT_EQ(MgNullHook(0, 0), 0);
}

TEST(MgStart, ModuleFileAndLaunchName) {
    char buf[kLaunchNameMax] = "";
    EXPECT_EQ(MgGetModuleFileName(nullptr, buf, kLaunchNameMax), 26);
    EXPECT_STREQ(buf, "C:\\tb-rt\\system\\rtcore.exe");
    // A short buffer gets what fits, terminated.
    EXPECT_EQ(MgGetModuleFileName(nullptr, buf, 8), 7);
    EXPECT_STREQ(buf, "C:\\tb-r");
    EXPECT_EQ(MgGetModuleFileName(nullptr, nullptr, 8), 0);
    MgGetLaunchName(nullptr, buf);
    EXPECT_STREQ(buf, "rtcore.exe");
}

TEST(MgStart, NSwitch) {
    struct Case {
        const char* text;
        Bool32 is;
    } cases[] = {{"/n", 1}, {"-n", 1}, {"-N", 0}, {"n", 0}, {"-nn", 0}, {"", 0}, {nullptr, 0}};
    for (auto& c : cases) EXPECT_EQ(MgIsNSwitch(c.text), c.is) << (c.text ? c.text : "(null)");
}

// Runs fn with standard output going to a file; what it printed.
template <class Fn>
std::string CaptureStdout(Fn fn) {
    TempDir dir;
    std::string file = dir.Path() + "/out";
    fflush(stdout);
    int saved = dup(1);
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    if (FILE* f = fopen(file.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

TEST(MgStart, LaunchArgumentsWalk) {
    ASSERT_EQ(WEventQInit(1), noErr);
    struct Doc {
        const char* text;  // the path's text
        uint16_t flags;
    };
    struct Case {
        std::vector<const char*> args;
        std::vector<Doc> docs;
    } cases[] = {
        {{"prog", "a", "-n", "b", "--", "c"}, {{"a", 0}, {"b", kOpenDocFlagged}}},
        {{"prog", "x", "/n"}, {{"x", 0}, {"/n", 0}}},  // a last "/n" is a document itself
        {{"prog", "/n", "C:\\d\\f", "\\\\srv\\share"}, {{"C:\\d\\f", kOpenDocFlagged}, {"\\\\srv\\share", 0}}},
        {{"prog", "--", "a"}, {}},
        {{"prog"}, {}},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        MgErr err = 1;
        std::string out = CaptureStdout([&] { err = GetLaunchArgs(static_cast<int32_t>(argv.size()), argv.data()); });
        SCOPED_TRACE(out);
        EXPECT_EQ(err, noErr);
        EXPECT_EQ(out.find("couldn't convert arg"), std::string::npos);
        EXPECT_EQ(out.find("WPostEvent failed"), std::string::npos);
        WEventRec ev = {};
        for (const Doc& d : c.docs) {
            SCOPED_TRACE(d.text);
            ASSERT_TRUE(WEventQTakeAny(&ev));
            EXPECT_EQ(ev.code, kEvOpenDocument);
            EXPECT_EQ(ev.window, kWDefaultWindow);
            // {u32 path, u16 flags, i32 window}, packed.
            const uint8_t* data = reinterpret_cast<const uint8_t*>(ev.data);
            uint32_t pathWord;
            uint16_t flags;
            int32_t window;
            memcpy(&pathWord, data, 4);
            memcpy(&flags, data + 4, 2);
            memcpy(&window, data + 6, 4);
            EXPECT_EQ(flags, d.flags);
            EXPECT_EQ(window, kWDefaultWindow);
            Path path = reinterpret_cast<Path>(static_cast<uintptr_t>(pathWord));
            ASSERT_NE(path, nullptr);
            Path want = nullptr;
            ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(d.text), static_cast<int32_t>(strlen(d.text)), &want),
                      noErr);
            EXPECT_EQ(AZGetHandleSize(path), AZGetHandleSize(want));
            EXPECT_EQ(memcmp(*path, *want, static_cast<size_t>(AZGetHandleSize(want))), 0);
            AZDisposeHandle(want);
            AZDisposeHandle(path);
        }
        // Then the launch-done event, for the default window.
        ASSERT_TRUE(WEventQTakeAny(&ev));
        EXPECT_EQ(ev.code, kEvLaunchDone);
        EXPECT_EQ(ev.window, kWDefaultWindow);
        EXPECT_FALSE(WEventQTakeAny(&ev));
    }
    EXPECT_EQ(MgLaunchArg(nullptr, 0), mgArgErr);
    WEventQInit(0);
}

TEST(MgStart, TempFolderAndEnvironment) {
    TempDir root;
    ASSERT_TRUE(DriveSetRoot(root.Path().c_str()));
    const char* hostTmp = getenv("TMPDIR");
    std::string hostTmpBefore = hostTmp ? hostTmp : "(unset)";
    EnvClear();
    for (int i = 0; i < 2; ++i) {  // the second time the folder is there already
        std::string out = CaptureStdout([] { RQVInitTempDir(); });
        EXPECT_EQ(out.find("Failed to Create tmp Directory on RamDisk"), std::string::npos) << out;
        char value[64] = "";
        EXPECT_GT(GetEnvironmentVariableA("OS", value, sizeof value), 0u);
        EXPECT_STREQ(value, "PharLap");
        EXPECT_GT(GetEnvironmentVariableA("TMPDIR", value, sizeof value), 0u);
        EXPECT_STREQ(value, "C:\\temp");
        struct stat st;
        EXPECT_EQ(stat((root.Path() + "/temp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // The process's own environment is left alone.
    hostTmp = getenv("TMPDIR");
    EXPECT_EQ(hostTmp ? std::string(hostTmp) : std::string("(unset)"), hostTmpBefore);
    EnvClear();
}

}  // namespace
