// The application's handler, its quit procedure, the idle step and the
// data-space statistics, in this process on a temporary board: every event
// and deferred request reaches the stand-in it names (they record their
// calls), the flush filters, the open-document event, the auto-launch VIs,
// the quit with its notifications, refusals, a host that keeps the engine
// up and a nested loop, a chunk run by the idle step from a main-loop pass,
// and the handle counts of nested data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/devtick.h"
#include "mgsource/eventq.h"
#include "mgsource/fileinfo.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/mgstring.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/host/hostlink_seam.h"
#include "qvsource/host/hostproto_seam.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/dsstats.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/openvi.h"
#include "qvsource/loader/openvi_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "qvsource/exec/rtmenu.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/standincalls.h"
#include "qvsource/standincalls_seam.h"
#include "tests/kernelfixture.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

int32_t ToTheApplication(WEventRec* e, uint32_t) { return AppEventHandler(e); }

// The managers the handler posts through (the default window's events go to
// the application, as the manager start-up arranges), and the execution
// engine whose main-thread context the idle step runs.
class Managers : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(StartEventManagers(ToTheApplication), noErr);
        ASSERT_EQ(InitExec(), noErr);
    }
    void TearDown() override { FinishExec(); }
};
const auto* const kManagers = testing::AddGlobalTestEnvironment(new Managers);

WEventRec Deferred(int32_t code, int32_t sub, std::vector<uint32_t> args) {
    WEventRec e = {};
    e.code = code;
    e.window = kWDefaultWindow;
    e.data[0] = static_cast<uint32_t>(sub);
    for (size_t i = 0; i < args.size() && i < 7; ++i) e.data[1 + i] = args[i];
    return e;
}

struct Call {
    std::string name;
    std::vector<uint32_t> args;  // the leading words that matter
};

std::vector<Call> Calls() {
    std::vector<Call> out;
    for (const StandInRecord& r : StandInCalls()) out.push_back({r.name, std::vector<uint32_t>(r.args, r.args + 7)});
    return out;
}

// Pumps the main loop until pred holds; false after 30 s.
template <class P>
bool PumpUntil(P pred) {
    uint32_t start = MilliSecs();
    while (!pred()) {
        if (MillisecCmp(MilliSecs(), start + 30000) > 0) return false;
        WSleep(1);
        WMainLoop(0, 1);
    }
    return true;
}

// Every open by path is noted in the stand-in record, its path and flags
// printed, so that the order of the handler's calls can be followed.
void NoteOpen(Path path, int32_t flags, int32_t templateMode) {
    StandInCall("OpenVIByPath", StandInWord(path), static_cast<uint32_t>(flags), static_cast<uint32_t>(templateMode));
    if (path) DBPrintf("OpenVIByPath: %z flags %ld", path, static_cast<long>(flags));
}

// The board, the engine resource file and the folders: InitQV's folder and
// configuration steps.
class App : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        RQVInitTempDir();
        PutEngineFile();
        PutPrefs(prefs_);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        InstallExtensionTables();
        ASSERT_EQ(QVInitFolderSteps(), noErr);
        ReadConfiguration();
        StandInClear();
        OpenVISetObserver(NoteOpen);
    }
    void TearDown() override {
        OpenVISetObserver(nullptr);
        HostSetTwoButtonAnswer(0);
        HostProtoStayUp(0);
        SetEngineRunFlag(0);
        LoaderHooksSetLoadedVIs(nullptr);
        // A quit leaves the loop quitting: the windows start afresh.
        if (WQuitting()) {
            WShutdown();
            ASSERT_EQ(WInit(), noErr);
            WSetEventHandler(WDefaultRef(), ToTheApplication);
        }
        WEventRec e;
        while (WEventQTakeAny(&e)) MgReleaseEvent(&e);
        // What the exit event takes down of the quit procedure's.
        DisposeQuitState();
        DisposeConfigValues();
        DisposeFolderCaches();
        DisposeStandardFolders();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    std::string prefs_;
};

// ---- every event and deferred request ----

TEST_F(App, EveryDeferredRequestReachesItsHandler) {
    const std::vector<uint32_t> a = {11, 12, 13, 14, 15, 16, 17};
    const struct {
        int32_t sub;
        std::vector<Call> want;
    } kTable[] = {
        {3, {}},  // no request is named
        {4, {}},
        {5, {}},
        {6, {}},  // no live data space is named
        {7, {}},
        {8, {}},
        {9, {}},  // no loaded VI is named
        {10, {}},  // no loaded VI is named
        {11, {}},
        {12, {{"FPDrainUpdateQueue", {11, 12, 1}}}},
        {14, {}},
        {15, {{"RQVDisconnect", {1}}}},  // no host: the read fails
        {16, {{"RQVHandlePostedSend", {11, 12, 13, 14, 15, 16, 17}}}},
        {17, {{"RQVPayloadReadDone", {11, 12}}}},
        {18, {}},
        {19, {{"RQVHandleHostEcho", {11, 12, 13, 14, 15, 16, 17}}}},
        {20, {}},
        {21, {{"RQVSendStepSuspended", {11}}}},
        {22, {{"ReleaseThisVIRef", {11}}}},
        {24, {}},
        {26, {}},
        {27, {}},
        {28, {}},
        {29, {}},  // the profile purge, no stand-in any more (profvi_test)
        {30, {}},
        {31, {}},
        {32, {}},
        {33, {}},
        {34, {{"ResolveConnID", {11}}}},  // no connection of that id
        {35, {{"ResolveConnID", {11}}}},
        {36, {{"HandleRemoteVIEvent", {11, 12, 13, 14, 15, 16, 17}}}},
        {0, {}},
        {37, {}},
        {-3, {}},
    };
    for (int32_t code : {kEvDeferredRequest, kEvHostRequest}) {
        for (auto& row : kTable) {
            SCOPED_TRACE("code " + std::to_string(code) + " sub-code " + std::to_string(row.sub));
            StandInClear();
            WEventRec e = Deferred(code, row.sub, a);
            EXPECT_EQ(AppEventHandler(&e), noErr);
            std::vector<Call> got = Calls();
            ASSERT_EQ(got.size(), row.want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].name, row.want[i].name);
                for (size_t k = 0; k < row.want[i].args.size(); ++k) EXPECT_EQ(got[i].args[k], row.want[i].args[k]);
            }
        }
    }
}

TEST_F(App, OtherEventsAndTimers) {
    auto send = [](int32_t code, std::vector<uint32_t> data) {
        StandInClear();
        WEventRec e = {};
        e.code = code;
        e.window = kWDefaultWindow;
        for (size_t i = 0; i < data.size(); ++i) e.data[i] = data[i];
        EXPECT_EQ(AppEventHandler(&e), noErr);
        std::vector<std::string> names = StandInNames();
        return names;
    };
    EXPECT_EQ(send(kEvTimer, {17}), std::vector<std::string>{"FPRunDeferredQueues"});
    EXPECT_EQ(send(kEvTimer, {18}), std::vector<std::string>{"FPCheckChannelTimeouts"});
    EXPECT_TRUE(send(kEvTimer, {200}).empty());
    {
        ReportRecorder rec;
        EXPECT_TRUE(send(kEvTimer, {5}).empty());
        EXPECT_TRUE(rec.Saw("DevAssert \"qvmain\""));
        EXPECT_TRUE(rec.Saw("unknown timer value 5"));
    }
    for (int32_t code : {6, 28, 29, -106, 77, -500}) EXPECT_TRUE(send(code, {}).empty()) << code;
    // Menus: 10 and 15 item 5 purge, item 4 the active window, 21 the hooks.
    EXPECT_TRUE(send(kEvMenu, {10, 0, 5}).empty());
    EXPECT_TRUE(send(kEvMenu, {15, 0, 5}).empty());
    EXPECT_TRUE(send(kEvMenu, {12, 0, 5}).empty());
    EXPECT_TRUE(send(kEvMenu, {21, 0, 20}).empty());
    EXPECT_EQ(AppMenuCommand(10, 0, 4, 1), 1);
    // Item 3: the built-in VI, which the board cannot call, then the
    // default VI opened in template mode 1.
    SetTemplateMode(3);
    std::vector<std::string> item3 = send(kEvMenu, {10, 0, 3});
    ASSERT_FALSE(item3.empty());
    EXPECT_EQ(item3.back(), "OpenVIByPath");
    EXPECT_EQ(StandInCalls().back().args[2], 1u);
    EXPECT_EQ(TemplateMode(), 3);
    // The end of start-up opens the default VI and says so.
    testing::internal::CaptureStdout();
    std::vector<std::string> end = send(kEvLaunchDone, {});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Welcome to Embedded Quenvo"), std::string::npos);
    EXPECT_EQ(end, (std::vector<std::string>{"OpenVIByPath"}));
}

TEST_F(App, AWakeQuitsNothing) {
    WEventRec wake = {};
    wake.code = kEvWake;
    wake.window = kWDefaultWindow;
    AppEventHandler(&wake);
    EXPECT_TRUE(StandInNames().empty());
    EXPECT_FALSE(WQuitting());
    // Asked to quit: the same event runs the quit.
    RequestQuit();
    EXPECT_EQ(IdleModeWord(), 0);
    EXPECT_TRUE(QuitRequestedFlag());
    ASSERT_TRUE(PumpUntil([] { return WQuitting(); }));
    EXPECT_FALSE(QuitRequestedFlag());
}

// ---- the flush filters ----

TEST_F(App, EachFilterRowNeutralisesJustItsRequests) {
    const uint32_t vi = 0x1000, other = 0x2000;
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(0x3000);
    VIDataSpace* dsPtr = ds;
    DSHandle h = &dsPtr;
    const uint32_t dsw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ds));
    const uint32_t hw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    struct Row {
        int32_t sub;
        int slot;       // the argument that names it (0 = a1)
        bool printed;
    };
    const Row kVI[] = {{1, 0, false},  {2, 0, false},  {9, 0, false},  {10, 0, false}, {13, 0, false},
                       {14, 0, false}, {21, 0, false}, {23, 0, false}, {25, 0, false}, {8, 1, true},
                       {12, 1, true}};
    for (const Row& r : kVI) {
        for (int slot = 0; slot < 7; ++slot) {
            std::vector<uint32_t> args(7, other);
            args[static_cast<size_t>(slot)] = vi;
            WEventRec e = Deferred(kEvDeferredRequest, r.sub, args);
            testing::internal::CaptureStdout();
            Bool32 hit = FilterInstrHandleEvents(&e, vi);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(hit != 0, slot == r.slot) << r.sub << " " << slot;
            EXPECT_EQ(!out.empty(), hit && r.printed) << r.sub << " " << slot;
            if (hit && r.printed) {
                EXPECT_EQ(out, "FilterInstrHandleEvents: Got rid of user event " + std::to_string(r.sub) + "\n");
            }
        }
    }
    // Sub-codes no row names, and events that are no requests.
    for (int32_t sub : {3, 6, 7, 11, 15, 22, 29, 36}) {
        WEventRec e = Deferred(kEvDeferredRequest, sub, std::vector<uint32_t>(7, vi));
        EXPECT_FALSE(FilterInstrHandleEvents(&e, vi)) << sub;
    }
    WEventRec timer = Deferred(kEvTimer, 1, std::vector<uint32_t>(7, vi));
    EXPECT_FALSE(FilterInstrHandleEvents(&timer, vi));

    // The data-space filter: the word is the data space or its handle.
    struct DSRow {
        int32_t sub;
        std::vector<int> slots;
        bool handle;
        bool printed;
    };
    const DSRow kDS[] = {{1, {2}, false, true},  {2, {2}, false, true},     {6, {0}, true, true},
                         {8, {0}, true, true},   {18, {0}, true, true},     {7, {0}, false, true},
                         {11, {0}, false, true}, {10, {1, 2}, false, true}, {12, {0, 1}, false, false}};
    for (const DSRow& r : kDS) {
        for (int slot = 0; slot < 7; ++slot) {
            std::vector<uint32_t> args(7, other);
            args[static_cast<size_t>(slot)] = r.handle ? hw : dsw;
            WEventRec e = Deferred(kEvHostRequest, r.sub, args);
            testing::internal::CaptureStdout();
            Bool32 hit = FilterDSHeaderEvents(&e, hw);
            std::string out = testing::internal::GetCapturedStdout();
            bool want = std::find(r.slots.begin(), r.slots.end(), slot) != r.slots.end();
            EXPECT_EQ(hit != 0, want) << r.sub << " " << slot;
            EXPECT_EQ(!out.empty(), want && r.printed) << r.sub << " " << slot;
        }
    }
    // The queue's flush with the filter: only the VI's requests go.
    WEventRec mine = Deferred(kEvDeferredRequest, 21, {vi});
    WEventRec theirs = Deferred(kEvDeferredRequest, 21, {other});
    WPostEvent(&mine, 0, kWPostAnyDepth);
    WPostEvent(&theirs, 0, kWPostAnyDepth);
    EXPECT_EQ(WEventQFlush(FilterInstrHandleEvents, vi), 1);
    StandInClear();
    ASSERT_TRUE(PumpUntil([] { return WEventQCount() == 0; }));
    std::vector<Call> ran;
    for (const Call& c : Calls())
        if (c.name == "RQVSendStepSuspended") ran.push_back(c);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].args[0], other);
}

// Requests a library posts are checked against the loaded VIs first.
TEST_F(App, RequestsNamingANonVIAreRefused) {
    kfix::TestDS d;
    VIHandle vi = d.VI();
    LoaderHooksSetLoadedVIs(vi);
    const uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vi));
    WEventRec e = Deferred(kEvDeferredRequest, 13, {word});
    AppEventHandler(&e);
    EXPECT_EQ(StandInNames(), std::vector<std::string>{"RefreshVIWindowTitle"});
    StandInClear();
    ReportRecorder rec;
    for (uint32_t bogus : {0u, 0x1234u, word + 4}) {
        WEventRec b = Deferred(kEvDeferredRequest, 13, {bogus});
        AppEventHandler(&b);
        WEventRec m = Deferred(kEvDeferredRequest, 25, {bogus});
        AppEventHandler(&m);
    }
    EXPECT_TRUE(StandInNames().empty());
    EXPECT_TRUE(rec.Saw("of request 13 no longer exists"));
    EXPECT_TRUE(rec.Saw("request 25 names 0x1234"));
    // A loaded VI with a run-time menu whose state bit is set.
    RTMenuRecord menu{7, nullptr, nullptr, 0};
    (*vi)->runTimeMenu = &menu;
    (*vi)->menuOptions = 1u << 16;
    WEventRec m = Deferred(kEvDeferredRequest, 25, {word});
    AppEventHandler(&m);
    EXPECT_EQ(menu.menuData, 0u);
    (*vi)->runTimeMenu = nullptr;
}

// ---- subVI panels ----

TEST_F(App, SubVIPanelsOpenAndCloseForTheRunTheyBelongTo) {
    kfix::TestDS d(1);
    QElement* qe = d.Clump(0);
    const uint32_t vi = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.VI()));
    const uint32_t q = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(qe));
    const uint32_t ds = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.D()));
    d->runCounter = 5;
    // Another run, or another state: nothing.
    qe->state = 3;
    WEventRec stale = Deferred(kEvDeferredRequest, 1, {vi, q, ds, 4});
    AppEventHandler(&stale);
    EXPECT_EQ(qe->state, 3);
    // Open: the panel is shown and the host told, which reschedules.
    WEventRec open = Deferred(kEvDeferredRequest, 1, {vi, q, ds, 5});
    AppEventHandler(&open);
    EXPECT_EQ(qe->state, 1);
    EXPECT_EQ(d->subVIPanelShown, 1);
    EXPECT_EQ(StandInNames(),
              (std::vector<std::string>{"FPFindWatchedCaller", "RQVPanelsOnHost", "RQVSendOpenSubVIPanel"}));
    EXPECT_EQ(StandInCalls().back().args[3], 1u);  // no remote client was told
    // Close.
    StandInClear();
    qe->state = 4;
    WEventRec close = Deferred(kEvDeferredRequest, 2, {vi, q, ds, 5});
    AppEventHandler(&close);
    EXPECT_EQ(qe->state, 1);
    EXPECT_EQ(d->subVIPanelShown, 0);
    EXPECT_EQ(StandInNames(), (std::vector<std::string>{"FPFindWatchedCaller", "RQVPanelsOnHost",
                                                        "RQVSendCloseSubVIPanel"}));
    // The top-level element is scheduled again at once.
    StandInClear();
    QElement* top = d.Top();
    top->state = 3;
    top->resume = reinterpret_cast<void*>(1);
    top->boundContext = kfix::MainContext();
    WEventRec topOpen = Deferred(kEvDeferredRequest, 1, {vi, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(top)),
                                                         ds, 5});
    AppEventHandler(&topOpen);
    EXPECT_TRUE(StandInNames().empty());
    EXPECT_EQ(top->state, 1);
    std::vector<QElement*> queued = kfix::Drain(kfix::MainContext()->runQueue);
    EXPECT_EQ(queued, std::vector<QElement*>{top});
}

// ---- the open-document event ----

class Documents : public App {
  protected:
    // The event for a path text with option bits; the handler owns the path.
    WEventRec Doc(const std::string& text, uint16_t options = 0, int32_t progress = -2) {
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        WEventRec e = {};
        e.code = kEvOpenDocument;
        e.window = kWDefaultWindow;
        uint32_t w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
        memcpy(e.data, &w, 4);
        memcpy(reinterpret_cast<uint8_t*>(e.data) + 4, &options, 2);
        memcpy(reinterpret_cast<uint8_t*>(e.data) + 6, &progress, 4);
        return e;
    }
    // The path and flags the loader was asked to open.
    std::string Opened(WEventRec e) {
        ReportRecorder rec;
        StandInClear();
        EXPECT_EQ(AppEventHandler(&e), noErr);
        EXPECT_EQ(e.data[0], 0u);  // the handler took the path
        for (const std::string& l : rec.Lines())
            if (l.rfind("OpenVIByPath: ", 0) == 0) return l.substr(14);
        return "";
    }
};

TEST_F(Documents, PathsAreMadeWholeAndFreedOnce) {
    Put("here.vi", "");
    Put("apps/there.vi", "");
    Path apps = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\apps"), 7, &apps), noErr);
    FPathCpy(SettingsPath(gSettingsBlock, kSetAppFolder), apps);
    FDisposePath(apps);
    CountedMemory counted;
    // Relative: under the current folder (the root), else the application
    // folder; an absolute path as it is. Flags 1 | options 0-1 << 1 | 2 << 6.
    EXPECT_EQ(Opened(Doc("here.vi")), "C:\\here.vi flags 1");
    EXPECT_EQ(Opened(Doc("there.vi", 1)), "C:\\apps\\there.vi flags 3");
    EXPECT_EQ(Opened(Doc("missing.vi", 2)), "C:\\apps\\missing.vi flags 5");
    EXPECT_EQ(Opened(Doc("C:\\abs.vi", 4)), "C:\\abs.vi flags 257");
    EXPECT_EQ(Opened(Doc("C:\\abs.vi", 7, 12)), "C:\\abs.vi flags 263");
    EXPECT_EQ(counted.Live(), 0);
}

TEST_F(Documents, TemplatesAndArchives) {
    Put("t.svi", "");
    SetTemplateMode(0);
    EXPECT_EQ(Opened(Doc("C:\\t.svi")), "C:\\t.svi flags 1");
    EXPECT_EQ(StandInCalls().back().args[2], 1u);  // template mode 1
    EXPECT_EQ(Opened(Doc("C:\\t.svi", kOpenDocTemplateAsIs)), "C:\\t.svi flags 1");
    EXPECT_EQ(StandInCalls().back().args[2], 3u);
    // An archive without a top-level entry opens nothing, and a file that
    // is no VI is not opened.
    std::string desc = tmp_.Path() + "/lib.json";
    FILE* f = fopen(desc.c_str(), "w");
    fputs(R"({"type": "QVAR", "creator": "QUEN", "entries": [{"name": "a.vi", "id": 1, "data": {"hex": "00"}}]})",
          f);
    fclose(f);
    ASSERT_TRUE(RunVifile("archive", desc, root_ + "/lib.qvar"));
    CountedMemory counted;
    EXPECT_EQ(Opened(Doc("C:\\lib.qvar")), "");
    EXPECT_TRUE(StandInNames().empty());
    EXPECT_EQ(counted.Live(), 0);
    EXPECT_EQ(OpenArchiveTopVIs(nullptr, 1), mgArgErr);
}

TEST_F(Documents, AutoLaunchRunsTheListLastToFirst) {
    PutPrefs("AutoLaunchVIs=C:\\a.vi;C:\\b.vi;rel.vi;C:\\c.vi\n");
    ReportRecorder rec;
    testing::internal::CaptureStdout();
    CountedMemory counted;
    EXPECT_EQ(RunAutoLaunchVIs(), noErr);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> opened;
    for (const std::string& l : rec.Lines())
        if (l.rfind("OpenVIByPath: ", 0) == 0) opened.push_back(l.substr(14));
    EXPECT_EQ(opened, (std::vector<std::string>{"C:\\c.vi flags 12", "C:\\b.vi flags 12", "C:\\a.vi flags 12"}));
    EXPECT_NE(out.find("AutoLaunch VI rel.vi has a bad path type"), std::string::npos) << out;
    EXPECT_EQ(counted.Live(), 0);
    // The event runs them again.
    WEventRec again = {};
    again.code = kEvAutoLaunch;
    again.window = kWDefaultWindow;
    rec.Clear();
    testing::internal::CaptureStdout();
    AppEventHandler(&again);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rec.Saw("OpenVIByPath: C:\\c.vi flags 12"));
}

// ---- the quit ----

std::atomic<int> gFired{0};
void CountFired(uint32_t) { ++gFired; }

TEST_F(App, QuitNotificationsLetTheirInstallersDecide) {
    Occurrence mine = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(mine, CountFired, 0);
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    gFired = 0;
    Occurrence quit = 0;
    EXPECT_EQ(InstallQuitNotification(mine, 1, &quit), noErr);
    EXPECT_NE(quit, 0u);
    AppQuit();
    ASSERT_TRUE(PumpUntil([] { return gFired.load() == 1; }));
    EXPECT_FALSE(WQuitting());
    EXPECT_EQ(InstallQuitNotification(mine, 0, nullptr), noErr);
    EXPECT_EQ(InstallQuitNotification(mine, 0, nullptr), mgNotAFolder);  // 42: not in the list
    DeallocOccurHdlr(h);
    DeallocOccur(mine);
    AppQuit();
    EXPECT_TRUE(WQuitting());
}

TEST_F(App, ARefusalKeepsTheEngineRunning) {
    Occurrence quit = 0;
    InstallQuitNotification(0, 0, &quit);  // made, nothing installed
    OccurHdlr h = AllocOccurHdlr(quit, CountFired, 0);
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    gFired = 0;
    // A VI that cannot be closed: a caller-side proxy.
    VIHandle proxy = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    (*proxy)->kind = 8;
    AddToLoadedVIList(proxy);
    AppQuit();
    EXPECT_FALSE(WQuitting());
    ASSERT_TRUE(PumpUntil([] { return gFired.load() == 1; }));
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    EXPECT_TRUE(RemoveFromLoadedVIList(proxy));
    AZDisposeHandle(reinterpret_cast<UHandle>(proxy));
    // A running top-level VI and a user who cancels.
    VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    (*vi)->kind = 2;
    (*vi)->execState = 2;
    ASSERT_EQ(NewVIDataSpace(vi), noErr);
    AddToLoadedVIList(vi);
    VIDataSpace* d = *(*vi)->dataSpace;
    d->runActive = 1;
    SetEngineRunFlag(1);
    HostSetTwoButtonAnswer(2);
    StandInClear();
    AppQuit();
    EXPECT_FALSE(WQuitting());
    ASSERT_TRUE(PumpUntil([] { return gFired.load() == 2; }));
    std::vector<std::string> names = StandInNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "RQVSendTwoButtonAlert"), names.end());
    EXPECT_EQ(d->finishing, 0);  // not aborted
    // Without a host (64) the quit goes on: the VI is aborted first.
    HostSetTwoButtonAnswer(0);
    StandInClear();
    AppQuit();
    EXPECT_TRUE(WQuitting());
    names = StandInNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "TSStopServer"), names.end());
    EXPECT_FALSE(IsLoadedVI(vi));  // closed with the rest
    DeallocOccurHdlr(h);
}

TEST_F(App, AHostThatStaysUpDelaysTheQuitASecond) {
    HostProtoStayUp(1);
    testing::internal::CaptureStdout();
    uint32_t start = MilliSecs();
    AppQuit();
    EXPECT_FALSE(WQuitting());
    ASSERT_TRUE(PumpUntil([] { return WQuitting(); }));
    EXPECT_GE(MilliSecs() - start, 900u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Posted Quit Message"), std::string::npos);
}

TEST_F(App, ANestedLoopUnwindsBeforeTheQuit) {
    int32_t depth = 0, track = 0;
    WPushPopLoopState(1, &depth, &track, 0);
    testing::internal::CaptureStdout();
    AppQuit();
    EXPECT_FALSE(WQuitting());
    // The nested loop ends; the quit comes again.
    WPushPopLoopState(0, &depth, &track, 0);
    ASSERT_TRUE(PumpUntil([] { return WQuitting(); }));
    testing::internal::GetCapturedStdout();
}

// ---- exports ----

TEST_F(App, ExportsAnswerAsTheBoardDoes) {
    EXPECT_EQ(InstallFDFilter(1, 2, 3), mgNotSupported);
    EXPECT_EQ(CallFDFilter1(0), 1);
    EXPECT_EQ(CallFDFilter2(0, 0), 1);
    EXPECT_EQ(DbgPrintf("%s", "x"), 0);
    EXPECT_EQ(CreateQVClassInstance(5), nullptr);
    EXPECT_EQ(CreateQVClassInstance(0), nullptr);
    EXPECT_EQ(CreateQVClassInstance(1), nullptr);
    EXPECT_EQ(CreateQVClassInstance(2), nullptr);
    for (int32_t kind : {3, 4}) {
        CountedMemory counted;
        void* o = CreateQVClassInstance(kind);
        ASSERT_NE(o, nullptr) << kind;
        // The object's own release frees it.
        auto release = reinterpret_cast<uint32_t(__attribute__((stdcall)) *)(void*)>((*static_cast<void***>(o))[2]);
        release(o);
        EXPECT_EQ(counted.Live(), 0) << kind;
        NoMemory none;
        EXPECT_EQ(CreateQVClassInstance(kind), nullptr);
    }
    EXPECT_EQ(FindVIByName(reinterpret_cast<ConstPStr>("\x03" "a.vi")), nullptr);
}

// ---- memory ----

// A VI at rest gives up its data spaces' variable-size data; one running,
// or one whose data space is in use, keeps it.
TEST_F(App, IdleVIsGiveUpTheirDataWhenMemoryRunsOut) {
    using namespace tdb;
    B map = Clu({Fixed(kDataSpaceHeaderSize), Str()});
    UHandle mapHandle = AZNewHandle(static_cast<int32_t>(map.size()));
    memcpy(*mapHandle, map.data(), map.size());
    kfix::TestDS idle, running, busy;
    for (kfix::TestDS* d : {&idle, &running, &busy}) {
        (*d->VI())->dsTypeMap = mapHandle;
        LStrHandle s = NewTestLStr(std::string(100, 'x'));
        memcpy(reinterpret_cast<uint8_t*>(d->D()) + kDataSpaceHeaderSize, &s, sizeof s);
    }
    (*idle.VI())->execState = 1;
    (*running.VI())->execState = 2;
    (*busy.VI())->execState = 0;
    busy->busy = 1;
    (*idle.VI())->nextLoaded = running.VI();
    (*running.VI())->nextLoaded = busy.VI();
    LoaderHooksSetLoadedVIs(idle.VI());
    auto str = [](kfix::TestDS& d) {
        LStrHandle s;
        memcpy(&s, reinterpret_cast<uint8_t*>(d.D()) + kDataSpaceHeaderSize, sizeof s);
        return s;
    };
    EXPECT_GT(PurgeIdleVIData(), 0);
    EXPECT_EQ(idle->dataFreed, 1);
    EXPECT_EQ(running->dataFreed, 0);
    EXPECT_EQ(busy->dataFreed, 0);
    EXPECT_EQ(TestLStrText(str(running)), std::string(100, 'x'));
    // Released once: a second purge frees nothing.
    EXPECT_EQ(PurgeIdleVIData(), 0);
    // With nothing freed, the out-of-memory routine says so (string 2 of
    // list 317) and notes the failure.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AppMemFullProc(1000, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error Message =Application memory full."), std::string::npos) << out;
    EXPECT_NE(MemGetFull(nullptr), 0);
    MemClearFull();
    testing::internal::CaptureStdout();
    EXPECT_EQ(AppMemFullProc(1000, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Error Message"), std::string::npos);
    LoaderHooksSetLoadedVIs(nullptr);
    for (kfix::TestDS* d : {&idle, &running, &busy}) DSDisposeHandle(reinterpret_cast<UHandle>(str(*d)));
    AZDisposeHandle(mapHandle);
}

// ---- the idle step ----

std::atomic<uint32_t> gCountdownInChunk{0};
std::atomic<int32_t> gNested{-1};
uint32_t IdleChunk(QElement*, int32_t, int32_t, VIDataSpace*) {
    gCountdownInChunk = __atomic_load_n(DevTickCountdownWord(), __ATOMIC_RELAXED);
    gNested = WBackground(1);
    return 0;
}

TEST_F(App, TheIdleStepRunsQueueZeroFromAMainLoopPass) {
    kfix::TestDS d(0, false, 1, 0);
    d.Top()->resume = kfix::ChunkAddr(IdleChunk);
    d.Top()->boundContext = kfix::MainContext();
    ExecSetEventCheckReload(1);
    gCountdownInChunk = 99;
    gNested = -1;
    ScheduleQE(d.Top());
    EXPECT_EQ(AppIdleLevel(), 0);  // the run flag is clear
    WMainLoop(0, 1);
    EXPECT_EQ(gCountdownInChunk.load(), 1u);
    EXPECT_EQ(gNested.load(), 0);  // re-entered: 0 at once
    EXPECT_EQ(__atomic_load_n(DevTickCountdownWord(), __ATOMIC_RELAXED), 0u);
    // With the run flag: 1 when nothing is left, 2 with queued work.
    SetEngineRunFlag(1);
    EXPECT_EQ(WBackground(1), 1);
    EXPECT_EQ(AppIdleLevel(), 1);
    d.Top()->resume = kfix::ChunkAddr(IdleChunk);
    PrEQEnqueue(kfix::MainContext()->runQueue, d.Top());
    EXPECT_EQ(AppIdleLevel(), 2);
    kfix::Drain(kfix::MainContext()->runQueue);
    SetEngineRunFlag(0);
    EXPECT_EQ(WBackground(1), 0);
    // Once the engine's time-slice tick runs, the idle mode goes off.
    ASSERT_TRUE(kfix::WaitFor([] { return ExecTickRan() != 0; }));
    WBackground(1);
    EXPECT_EQ(IdleModeWord(), 0);
}

// ---- data-space statistics ----

TEST(DSStats, NestedDataCountsEveryHandle) {
    using namespace tdb;
    // {String, Path, [ {String, I32} ], I32, {I16, I16}}
    B td = Clu({Str(), Leaf(tc::Path), Arr(Clu({Str(), I32()})), I32(), Clu({I16(), I16()})});
    struct Data {
        LStrHandle s;
        Path p;
        UHandle a;
        int32_t n;
        int16_t x, y;
    } __attribute__((packed)) data = {};
    data.s = NewTestLStr("hello");
    data.p = FEmptyPath(nullptr);
    struct Elem {
        LStrHandle s;
        int32_t v;
    } __attribute__((packed));
    data.a = DSNewHClr(4 + 3 * static_cast<int32_t>(sizeof(Elem)));
    *reinterpret_cast<int32_t*>(*data.a) = 3;
    Elem* elems = reinterpret_cast<Elem*>(*data.a + 4);
    int32_t want = DSGetHandleSize(reinterpret_cast<UHandle>(data.s)) + AZGetHandleSize(data.p) +
                   DSGetHandleSize(data.a);
    for (int i = 0; i < 3; ++i) {
        elems[i].s = i == 1 ? nullptr : NewTestLStr(std::string(10 * (i + 1), 'x'));
        if (elems[i].s) want += DSGetHandleSize(reinterpret_cast<UHandle>(elems[i].s));
    }
    int32_t handles = -1, total = -1;
    CalcDSStats(reinterpret_cast<uint8_t*>(&data), sizeof data, td.data(), 0, &handles, &total);
    EXPECT_EQ(handles, 6);  // string, path, array, three elements (one null)
    EXPECT_EQ(total, want);
    // Pre- and post-order: the array before or after its elements.
    std::vector<uint8_t> order;
    auto visit = [](UHandle, uint8_t code, void* ctx) { static_cast<std::vector<uint8_t>*>(ctx)->push_back(code); };
    WalkDataHandles(td.data(), visit, 0, &order, reinterpret_cast<uint8_t*>(&data),
                    reinterpret_cast<uint8_t*>(&data) + sizeof data);
    EXPECT_EQ(order, (std::vector<uint8_t>{0x30, 0x32, 0x40, 0x30, 0x30, 0x30}));
    order.clear();
    WalkDataHandles(td.data(), visit, 1, &order, reinterpret_cast<uint8_t*>(&data),
                    reinterpret_cast<uint8_t*>(&data) + sizeof data);
    EXPECT_EQ(order, (std::vector<uint8_t>{0x30, 0x32, 0x30, 0x30, 0x30, 0x40}));
    // Nothing with both outs null, and nothing past the end.
    CalcDSStats(reinterpret_cast<uint8_t*>(&data), sizeof data, td.data(), 0, nullptr, nullptr);
    CalcDSStats(reinterpret_cast<uint8_t*>(&data), 6, td.data(), 0, &handles, nullptr);
    EXPECT_EQ(handles, 1);
    for (int i = 0; i < 3; ++i) DSDisposeHandle(reinterpret_cast<UHandle>(elems[i].s));
    DSDisposeHandle(data.a);
    DSDisposeHandle(reinterpret_cast<UHandle>(data.s));
    FDisposePath(data.p);
    // Types that hold no data are reported.
    ReportRecorder rec;
    B pane = ConPane({0}, {I32()});
    uint8_t none[4] = {};
    EXPECT_EQ(WalkDataHandles(pane.data(), nullptr, 0, nullptr, none, none + 4), 0);
    EXPECT_TRUE(rec.Saw("\"qvmain\""));
}

}  // namespace
