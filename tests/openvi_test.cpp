// Opening VIs by path, with VI files of the independent writer (tools/vifile):
// LoadVIByPath of single VIs (at their path, through the search path, already
// loaded), the top-VI folder, templates, OpenVIFromPath's run flags and their
// clean-ups, the type and template checks of paths, a VI file's
// connector-pane types, and a load under every allocation failure.
#include "qvsource/loader/openvi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/qvmain_seam.h"
#include "qvsource/loader/vifind.h"
#include "qvsource/loader/vifind_seam.h"
#include "tests/configfixture.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialization, before any test starts.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The macro has to expand to a string literal, because it is joined to the rest of the path by
// literal concatenation.
const std::string kSumC = RTCORE_TESTS_DIR "/vis/sum.c";

// sum.vi as tests/vis/sum.json describes it, with the VI's flag words.
std::string SumVI(const std::string& name, uint32_t flags = 0, uint32_t flags2 = 0) {
    // The name goes into the JSON unescaped, so it must hold no quote or backslash. The defaults
    // give 40 + 2 = 42 once the VI has run, while sum has no default and reads 0 until then. The
    // tests tell a run from no run by these two values.
    return R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": ")" + name +
           R"(", "kind": 2, "exec_system": 1, "flags": )" + std::to_string(flags) + R"(, "flags2": )" +
           std::to_string(flags2) + R"(, "code": {"c": ")" + kSumC + R"("},
      "dataspace": {"elements": [{"name": "a", "td": "I32", "default": 40}, {"name": "b", "td": "I32", "default": 2},
                                 {"name": "sum", "td": "I32"}]},
      "links": {"vi": {"entries": []}, "ds": {"entries": []}}}]})";
}

// Builds a length byte followed by the characters with no terminator: "sum.vi" becomes 7 bytes,
// the first of them 6. The length has to fit in one byte, so names stay at 255 characters or
// fewer.
std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

// The caller owns the result. It is disposed after LoadVIByPath, VIPathHasType, IsVITemplatePath
// and ReadVIConPaneTypes, but handed over for good to OpenVIFromPath and OpenVIByPath.
Path MakePath(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p), noErr)
        << text;
    return p;
}

// Reads the i-th 32-bit word from offset 0x200 of the VI's data space. With i = 2 that is offset
// 0x208, where the tests find sum. The handles are dereferenced afresh on each call, so polling
// sees the current block.
int32_t UserWord(VIHandle vi, int i) {
    int32_t v;
    memcpy(&v, reinterpret_cast<uint8_t*>(*(*vi)->dataSpace) + 0x200 + 4 * i, 4);
    return v;
}

// Polls on the calling thread and keeps the execution system's time slices ticking meanwhile. The
// predicate is tested before the deadline, and it may have side effects: some tests pump events in
// it. Returns false after about 30 seconds, so a run that never ends fails the test instead of
// hanging it.
template <class P>
bool WaitFor(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ExecTimeSliceTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Hands the queued events to the application's handler, as the main loop
// does (the end of a top-level run is one of them).
void Pump() {
    // Each event is released once its handler returns. Events that a handler queues are taken in
    // the same call, since the loop ends only on an empty queue.
    WEventRec e;
    while (WEventQTakeAny(&e)) {
        AppEventHandler(&e);
        MgReleaseEvent(&e);
    }
}

class OpenVI : public ConfiguredBoardTest {
  protected:
    // Two search path entries separated by a semicolon: the folders of VIs already found, then
    // C:\apps. Tests that ask for a VI in C:\else depend on the second one.
    OpenVI() : ConfiguredBoardTest("viSearchPath=\"<foundvi>:\\;C:\\apps\"\n") {}
    // The base fixture comes first because the rest builds on its configuration. The template mode
    // is reset so that every test starts from mode 0.
    void SetUp() override {
        ConfiguredBoardTest::SetUp();
        InitQvVariants();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        ASSERT_EQ(WEventQInit(1), noErr);
        SetTemplateMode(0);
    }
    // The link check and the loaded-VI check come first, while the linker still exists. The list
    // is then cleared, so a VI left by a failed test does not reach the next one, and the
    // subsystems go down before the base fixture.
    void TearDown() override {
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        SetTemplateMode(0);
        LoaderHooksSetLoadedVIs(nullptr);
        WEventQInit(0);
        LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        VIFindForgetBuiltApplication();
        ConfiguredBoardTest::TearDown();
    }
    // Writes the VI file at C:\<rel>; false when the writer refused.
    bool Write(const std::string& desc, const std::string& rel, const std::string& sw = "") {
        fs::create_directories((fs::path(root_) / rel).parent_path());
        std::string d = tmp_.Path() + "/desc.json";
        // The stream is a temporary destroyed at the end of this statement, so the description is
        // flushed and closed before the writer reads it. Each call overwrites the same file.
        std::ofstream(d) << desc;
        return RunVifile("vi", d, root_ + "/" + rel, sw);
    }
    // Accepts null, so a test can call it after a failed load. It waits for the data space to stop
    // executing, then sets the low four bits of execState to 1, the value an opened but unstarted
    // VI has, and keeps the higher bits: 0x25 becomes 0x21.
    static void Close(VIHandle vi) {
        if (!vi) return;
        WaitDSNotExecuting(*(*vi)->dataSpace);
        (*vi)->execState = ((*vi)->execState & ~15u) | 1;
        CloseInstrument(vi, 0);
        // Drops deferred requests still queued, so none is left over once the VI has been closed.
        WEventQFlushCode(kEvDeferredRequest);
    }
    // LoadVIByPath of name from C:\<ref>.
    VIHandle Load(const std::string& ref, const std::string& name, int32_t* already = nullptr, int32_t flags = 0) {
        Path p = MakePath(ref);
        std::vector<uint8_t> n = PStr(name);
        // Starts as a non-null dummy, so a failed load passes the check below only if LoadVIByPath
        // itself stored null.
        VIHandle vi = reinterpret_cast<VIHandle>(1);
        Bool32 found = LoadVIByPath(n.data(), p, &vi, flags, already);
        EXPECT_EQ(found != 0, vi != nullptr);
        FDisposePath(p);
        return vi;
    }
};

TEST_F(OpenVI, AVILoadsByItsPathOrTheSearchAndOnlyOnce) {
    ASSERT_TRUE(Write(SumVI("sum.vi"), "apps/sum.vi"));
    // Neither 0 nor 1, so the check for 0 proves that the load wrote it.
    int32_t already = 7;
    VIHandle vi = Load("C:\\apps\\sum.vi", "sum.vi", &already);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(already, 0);
    EXPECT_EQ(TestPathText((*vi)->path), "C:\\apps\\sum.vi");
    Path top = FEmptyPath(nullptr);
    ASSERT_EQ(GetStandardDir(kStdDirTopVI, top), noErr);
    EXPECT_EQ(TestPathText(top), "C:\\apps");
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*FoundVIFolders()), 0);  // the cache empty after the load
    // Loaded: the VI of that name, from wherever it is asked for.
    EXPECT_EQ(Load("C:\\else\\sum.vi", "sum.vi", &already), vi);
    EXPECT_EQ(already, 1);
    // The top-VI folder follows the path asked for, even though the VI in memory came from
    // C:\apps.
    ASSERT_EQ(GetStandardDir(kStdDirTopVI, top), noErr);
    EXPECT_EQ(TestPathText(top), "C:\\else");
    EXPECT_EQ(Load("C:\\apps\\none.vi", "none.vi", &already), nullptr);
    // Must come before the next load, which would otherwise be answered by name from memory and
    // never reach the search path.
    Close(vi);
    // Not at its path: the search path's folder has it.
    vi = Load("C:\\else\\sum.vi", "sum.vi", &already);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(TestPathText((*vi)->path), "C:\\apps\\sum.vi");
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*FoundVIFolders()), 0);
    Close(vi);
    FDisposePath(top);
}

std::vector<int32_t> gAnswers;
int gAsked = 0;
// The filter takes no arguments, so its script and call count live in globals. Call k gets answer
// k, and calls past the end of the script get 1.
int32_t ScriptedFilter() {
    int k = gAsked++;
    return k < static_cast<int>(gAnswers.size()) ? gAnswers[static_cast<size_t>(k)] : 1;
}

TEST_F(OpenVI, AFiltersEndOfTheLoadLeavesNoVI) {
    ASSERT_TRUE(Write(SumVI("sum.vi"), "apps/sum.vi"));
    // Asked before the load (5 or 6), then before each try of the search
    // path: <foundvi>'s cache is empty, so C:\apps is the first.
    for (std::vector<int32_t> answers : {std::vector<int32_t>{5}, {6}, {1, 5}}) {
        gAnswers = answers;
        gAsked = 0;
        QvMainSetFDFilter2(ScriptedFilter);
        EXPECT_EQ(Load("C:\\else\\sum.vi", "sum.vi"), nullptr) << answers.size();
        QvMainSetFDFilter2(nullptr);
        // The count shows that the load stopped at the ending answer: {5} and {6} end it at the
        // first question, {1, 5} at the second.
        EXPECT_EQ(gAsked, static_cast<int>(answers.size()));
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        EXPECT_EQ(*reinterpret_cast<int32_t*>(*FoundVIFolders()), 0);
    }
    // Answers that let it go on: the VI.
    gAnswers = {2, 4};
    gAsked = 0;
    QvMainSetFDFilter2(ScriptedFilter);
    VIHandle vi = Load("C:\\apps\\sum.vi", "sum.vi");
    QvMainSetFDFilter2(nullptr);
    ASSERT_NE(vi, nullptr);
    Close(vi);
}

TEST_F(OpenVI, RunFlagsDecideWhetherTheOpenedVIRuns) {
    ASSERT_TRUE(Write(SumVI("plain.vi"), "plain.vi"));
    ASSERT_TRUE(Write(SumVI("auto.vi", kVIRunWhenOpened), "auto.vi"));
    ASSERT_EQ(StartRowThreads(GetQueueRow(1, 1)), noErr);
    // An open without flags follows the VI's own run-when-opened flag. kOpenNoRunWhenOpened mutes
    // just that flag, so kOpenRun still starts plain.vi, whereas kOpenNoRun wins over kOpenRun.
    const struct {
        const char* file;
        int32_t flags;
        bool runs;
    } kRows[] = {
        {"auto.vi", 0, true},
        {"auto.vi", kOpenNoRunWhenOpened, false},
        {"auto.vi", kOpenRun | kOpenNoRun, false},
        {"plain.vi", 0, false},
        {"plain.vi", kOpenRun | kOpenNoRunWhenOpened, true},
        {"plain.vi", kOpenRun | kOpenRunRestart, true},
    };
    for (const auto& r : kRows) {
        ReportRecorder rec;
        VIHandle vi = nullptr;
        ASSERT_EQ(OpenVIFromPath(MakePath(std::string("C:\\") + r.file), &vi, r.flags), noErr) << r.file;
        ASSERT_NE(vi, nullptr);
        if (r.runs) {
            EXPECT_TRUE(WaitFor([&] { return UserWord(vi, 2) == 42; })) << r.file << " " << r.flags;
        } else {
            // Nothing was started, so nothing can change it later.
            EXPECT_EQ((*vi)->execState & 15, 1u) << r.file << " " << r.flags;
            EXPECT_EQ(UserWord(vi, 2), 0) << r.file << " " << r.flags;
        }
        // Closing in each round makes the next one load from the file again with sum at 0, so a 42
        // left by an earlier row cannot satisfy the wait.
        Close(vi);
    }
    // Not a VI file, or none: 7, nothing loaded, the path freed.
    Put("text.vi", "no resource file");
    VIHandle vi = reinterpret_cast<VIHandle>(1);
    EXPECT_EQ(OpenVIFromPath(MakePath("C:\\text.vi"), &vi, kOpenRun), fNotFound);
    EXPECT_EQ(vi, nullptr);
    EXPECT_EQ(OpenVIFromPath(MakePath("C:\\none.vi"), &vi, kOpenRun), fNotFound);
    EXPECT_EQ(OpenVIFromPath(nullptr, &vi, kOpenRun), fNotFound);
    EXPECT_EQ(OpenVIByPath(MakePath("C:\\none.vi"), 0), fNotFound);
}

TEST_F(OpenVI, AVIKeptLoadedForItsRunBecomesPurgeableWhenItStops) {
    ASSERT_TRUE(Write(SumVI("keep.vi"), "keep.vi"));
    ASSERT_EQ(StartRowThreads(GetQueueRow(1, 1)), noErr);
    VIHandle vi = nullptr;
    ASSERT_EQ(OpenVIFromPath(MakePath("C:\\keep.vi"), &vi, kOpenRun | kOpenKeepLoaded), noErr);
    ASSERT_NE(vi, nullptr);
    // The end of the run is handled through an event, and this test pumps none before the wait
    // below. The check therefore holds even if the run has already finished.
    EXPECT_FALSE(IsVIPurgeable(vi));
    EXPECT_TRUE(WaitFor([&] {
        Pump();
        return IsVIPurgeable(vi) != 0;
    }));
    EXPECT_EQ(UserWord(vi, 2), 42);
    Close(vi);
}

TEST_F(OpenVI, AVIOpenedToCloseWhenDoneIsClosedWhenItStops) {
    ASSERT_TRUE(Write(SumVI("once.vi"), "once.vi"));
    ASSERT_EQ(StartRowThreads(GetQueueRow(1, 1)), noErr);
    VIHandle vi = nullptr;
    ASSERT_EQ(OpenVIFromPath(MakePath("C:\\once.vi"), &vi, kOpenRun | kOpenCloseWhenDone), noErr);
    ASSERT_NE(vi, nullptr);
    // There is no Close here: handling the end of the run closes the VI, so its handle is stale
    // afterwards. The wait watches the list of loaded VIs and never touches the handle.
    EXPECT_TRUE(WaitFor([&] {
        Pump();
        return LoadedVIListHead() == nullptr;
    }));
}

TEST_F(OpenVI, TemplatesOpenAsThemselvesOrAsUntitledInstances) {
    ASSERT_TRUE(Write(SumVI("t.svi"), "t.svi"));
    // Template-open mode 0: the template itself, with its path.
    VIHandle vi = nullptr;
    ASSERT_EQ(OpenVIFromPath(MakePath("C:\\t.svi"), &vi, kOpenNoRun), noErr);
    EXPECT_TRUE(VIIsTemplate(vi));
    EXPECT_EQ(TestPathText((*vi)->path), "C:\\t.svi");
    EXPECT_EQ(TemplateMode(), 0);
    Close(vi);
    // Mode 3: a new instance, without a path; the mode is spent.
    SetTemplateMode(3);
    ASSERT_EQ(OpenVIFromPath(MakePath("C:\\t.svi"), &vi, kOpenNoRun), noErr);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ((*vi)->path, nullptr);
    EXPECT_EQ(TemplateMode(), 0);
    Close(vi);
}

TEST_F(OpenVI, PathsAreCheckedForTheirTypeAndTemplateKind) {
    ASSERT_TRUE(Write(SumVI("sum.vi"), "apps/sum.vi"));
    Put("apps/text.vi", "plain");
    // The written files have type QVIN, which "VI* " matches as well, trailing space included. A
    // file without resources, a missing file and a missing folder all answer 0 rather than an
    // error.
    const struct {
        const char* path;
        const char* type;
        Bool32 has;
    } kTypes[] = {
        {"C:\\apps\\sum.vi", "QVIN", 1}, {"C:\\apps\\sum.vi", "VI* ", 1},   {"C:\\apps\\sum.vi", "QVCC", 0},
        {"C:\\apps\\text.vi", "QVIN", 0}, {"C:\\apps\\none.vi", "QVIN", 0}, {"C:\\none\\sum.vi", "QVIN", 0},
    };
    for (const auto& r : kTypes) {
        Path p = MakePath(r.path);
        EXPECT_EQ(VIPathHasType(p, FourCC(r.type)), r.has) << r.path << " " << r.type;
        FDisposePath(p);
    }
    EXPECT_EQ(VIPathHasType(nullptr, FourCC("QVIN")), 0);
    // None of these files exists, so the answer comes from the path text alone. The last row shows
    // that a file merely named svi, without a dot, is no template.
    for (auto [name, is] : std::vector<std::pair<const char*, Bool32>>{
             {"C:\\a.svi", 1}, {"C:\\a.sctl", 1}, {"C:\\a.vi", 0}, {"C:\\a.ctl", 0}, {"C:\\svi", 0}}) {
        Path p = MakePath(name);
        EXPECT_EQ(IsVITemplatePath(p), is) << name;
        FDisposePath(p);
    }
}

TEST_F(OpenVI, ConnectorPaneTypesComeFromTheLoadedVIOrItsFile) {
    ASSERT_TRUE(Write(SumVI("sum.vi"), "apps/sum.vi"));
    ASSERT_TRUE(Write(SumVI("short.vi"), "apps/short.vi", "qvsr67"));
    ASSERT_TRUE(Write(SumVI("locked.vi", 0, 0x80000), "apps/locked.vi"));
    Path p = MakePath("C:\\apps\\sum.vi");
    int before = OpenDescriptors();
    // Read before any load, so the types can only come from the file. The descriptor count then
    // shows that the file was closed again.
    UHandle fromFile = ReadVIConPaneTypes(p);
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
    VIHandle vi = Load("C:\\apps\\sum.vi", "sum.vi");
    ASSERT_NE(vi, nullptr);
    UHandle fromVI = ReadVIConPaneTypes(p);
    ASSERT_NE(fromVI, nullptr);
    // The result is a copy that the caller must dispose of. Were it the VI's own handle, disposing
    // of it below would free memory the loaded VI still uses.
    EXPECT_NE(fromVI, (*vi)->conPaneTypes);
    std::string loaded(reinterpret_cast<char*>(*(*vi)->conPaneTypes), AZGetHandleSize((*vi)->conPaneTypes));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*fromVI), AZGetHandleSize(fromVI)), loaded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*fromFile), AZGetHandleSize(fromFile)), loaded);
    AZDisposeHandle(fromFile);
    AZDisposeHandle(fromVI);
    Close(vi);
    FDisposePath(p);
    for (const char* none : {"C:\\apps\\short.vi", "C:\\apps\\locked.vi", "C:\\apps\\none.vi"}) {
        Path q = MakePath(none);
        EXPECT_EQ(ReadVIConPaneTypes(q), nullptr) << none;
        FDisposePath(q);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(OpenVI, EveryFailedAllocationLeavesAVIOrNone) {
    ASSERT_TRUE(Write(SumVI("sum.vi"), "apps/sum.vi"));
    EXPECT_FALSE(IsBuiltApplication());
    Path p = MakePath("C:\\else\\sum.vi");  // found through the search path
    // The path, the name and the descriptor count are prepared outside the loop, so their
    // allocations are not among those counted or failed.
    std::vector<uint8_t> n = PStr("sum.vi");
    int before = OpenDescriptors();
    bool loaded = false;
    int k = 0;
    // Each round moves the failing allocation one further, until a load gets through and yields a
    // VI. The limit of 5000 keeps a load that never succeeds from looping forever, and the loaded
    // flag tells the two endings apart.
    for (; k < 5000 && !loaded; ++k) {
        CountedMemory counted(k);
        VIHandle vi = nullptr;
        Bool32 found = LoadVIByPath(n.data(), p, &vi, 0, nullptr);
        EXPECT_EQ(found != 0, vi != nullptr) << k;
        if (vi) {
            loaded = true;
            Close(vi);
        }
        EXPECT_EQ(LoadedVIListHead(), nullptr) << k;
        WEventQFlushCode(kEvDeferredRequest);
        // The top-VI folder outlives a load, so it is released here, as are the queued requests
        // above. Otherwise their memory would show up as live in the next check.
        SetTopVIFolder(nullptr);
        EXPECT_EQ(counted.Live(), 0) << k;
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << k << (why ? why : "");
        EXPECT_EQ(OpenDescriptors(), before) << k;
    }
    EXPECT_TRUE(loaded);
    EXPECT_GT(k, 20);  // the load made that many allocations, each failed once
    FDisposePath(p);
}

}  // namespace
