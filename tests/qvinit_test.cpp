// Engine initialisation and shutdown. The orders run for real in child
// processes (mgstart_child with the engine's own handler): the step log
// against this test's own tables of InitQV's 41 and ExitQV's 29 steps, with
// and without the engine resource file, each step failed in turn, and every
// allocation of the initialisation failed in turn. The engine resource file
// and its variants come from the test-file writer (tools/vifile), an
// independent writer of the format; they are read here in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "tests/childproc.h"
#include "tests/testsupport.h"

namespace {

using childproc::Child;
using childproc::Find;
using childproc::Lines;

// The steps as the initialisation and shutdown Parts list them.
const std::vector<std::string> kInitTable = {
    "1 CopyDefaultSettings",   "2 SetUpStandardFolders",      "3 OpenEngineResourceFile", "4 SetRezExtTables",
    "5 ReadEngineVersion",     "6 ReadVersionText",           "7 LoadReleaseStageText",   "8 ReadVersionNumbers",
    "9 ReadRegionRsrc",        "10 GiveAppFolderItsCopy",     "11 InitFolderSettings",    "12 TempFolderHook",
    "13 HiddenWindow",         "14 FPServerStart",            "15 ReadConfiguration",     "16 FPPSupportInit",
    "17 InitLinker",           "18 InitExec",                 "19 AutoMgrInit",           "20 InitFileIO",
    "21 InitQvVariants",       "22 QVUserSessionManagerInit", "23 gCachedArc.extreme",    "24 InitEngineGlobals",
    "25 i386_CacheAlign",      "26 InitUnits",                "27 UIInitHook",            "28 InitGenCodeCallbacks",
    "29 TransactInit",         "30 InitVIServer(1)",          "31 VisaInit",              "32 TCPServerStartup",
    "33 RQVNewConnJar",        "34 FPProtoSrvrStart",         "35 InitMeasureData",       "36 FlowpostRefInit",
    "37 InitCookieJar",        "38 RQVLoadStartupDLLs",       "39 EmptyInitHook",         "40 MechFactoryInit",
    "41 FreeTempFolderPath"};
const std::vector<std::string> kExitTable = {
    "1 ExitProbes",         "2 DisposeClassOperators", "3 InitVIServer(0)",     "4 TSDisposeServer",
    "5 FinishExec",         "6 GPIBResetAllBoards",    "7 VisaExit",            "8 DisposeKpzTagList",
    "9 RefObjListDispose",  "10 DisposeCookieJar",     "11 FlowpostRefExit",    "12 RQVDisposeConnJar",
    "13 QVUserSessionManagerUninit", "14 DisposeVIServerOMClasses", "15 DisposeOMClasses", "16 ExitQvVariants",
    "17 ExitFileIO",        "18 ExitUnits",            "19 DestroyHiddenWindow", "20 CleanUpArchive",
    "21 CloseTempResFiles", "22 RTMenuExit",           "23 ShutdownLinker",     "24 DisposeConfigValues",
    "25 RQVShutdown",       "26 CloseEngineResourceFiles", "27 DisposeFolderCaches", "28 DisposeStandardFolders",
    "29 DismantleFactories"};
// Without the engine resource file steps 4-9 do not run.
std::vector<std::string> WithoutTheFile() {
    std::vector<std::string> t;
    for (const std::string& s : kInitTable) {
        int n = std::stoi(s);
        if (n < 4 || n > 9) t.push_back(s);
    }
    return t;
}
// The steps whose failure ends the initialisation.
const std::vector<int> kEnding = {12, 18, 29, 30, 34, 40};

// The "qvstep: PHASE N NAME" lines of a phase, as "N NAME".
std::vector<std::string> QVSteps(const Lines& lines, int phase) {
    std::vector<std::string> out;
    std::string head = "qvstep: " + std::to_string(phase) + " ";
    for (const std::string& l : lines)
        if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
    return out;
}

std::vector<std::string> Prefix(const std::vector<std::string>& t, size_t n) {
    return std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(std::min(n, t.size())));
}

class EngineChild : public ::testing::Test {
  protected:
    // The board with the engine resource file (or without), a start of the
    // engine in a child, its lines.
    Lines Run(bool withFile, const std::string& failStep = "", const std::string& scenario = "engine",
              int limitMs = 60000, const std::string& ini = "") {
        if (!ini.empty()) {
            FILE* f = fopen((board_.Path() + "/tb-rt.ini").c_str(), "w");
            fprintf(f, "[qvrt]\n%s", ini.c_str());
            fclose(f);
        }
        if (withFile) {
            std::filesystem::create_directories(board_.Path() + "/tb-rt/system");
            std::filesystem::copy_file(BuiltEngineFile(), board_.Path() + "/tb-rt/system/qvapp.rsc",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::vector<std::string> env = {"RTCORE_ROOT=" + board_.Path(), "RTCORE_TEST_SCENARIO=" + scenario};
        if (!failStep.empty()) env.push_back("RTCORE_TEST_FAIL_STEP=" + failStep);
        Child child(MGSTART_CHILD, {}, env);
        EXPECT_TRUE(child.Started());
        EXPECT_TRUE(child.Finish(limitMs)) << child.Output();
        exitedZero_ = child.ExitedWith(0);
        exitedOne_ = child.ExitedWith(1);
        output_ = child.Output();
        return child.OutputLines();
    }
    TempDir board_;
    bool exitedZero_ = false, exitedOne_ = false;
    std::string output_;
};

TEST_F(EngineChild, StepsFollowTheTablesWithAndWithoutTheFile) {
    for (bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "with qvapp.rsc" : "without qvapp.rsc");
        Lines lines = Run(withFile);
        EXPECT_EQ(QVSteps(lines, 0), withFile ? kInitTable : WithoutTheFile());
        EXPECT_EQ(QVSteps(lines, 1), kExitTable);
        EXPECT_TRUE(exitedZero_) << output_;
        int exitAt = Find(lines, "qvstep: 1 1 ");
        EXPECT_GT(Find(lines, "Recovered 0 AZ Hdls for 0 bytes.", exitAt), exitAt);
        EXPECT_GT(Find(lines, "Recovered 0 DS Hdls for 0 bytes.", exitAt), exitAt);
        EXPECT_EQ(Find(lines, "fatal:"), -1) << output_;
        EXPECT_EQ(Find(lines, "cannot be opened") >= 0, !withFile);
        std::filesystem::remove_all(board_.Path() + "/tb-rt");
    }
}

TEST_F(EngineChild, OnlyTheStartUpStepsThatMustEndItDo) {
    for (int step = 1; step <= 41; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        Lines lines = Run(true, "0:" + std::to_string(step));
        bool ends = std::find(kEnding.begin(), kEnding.end(), step) != kEnding.end();
        std::vector<std::string> init = QVSteps(lines, 0);
        if (ends && step != 40) {
            EXPECT_EQ(init, Prefix(kInitTable, static_cast<size_t>(step)));
        } else if (step == 3) {
            EXPECT_EQ(init, WithoutTheFile());  // an error of the open goes on at step 10
        } else {
            EXPECT_EQ(init, kInitTable);
        }
        EXPECT_EQ(QVSteps(lines, 1), kExitTable);
        EXPECT_EQ(Find(lines, "trace: initialised err=99") >= 0, ends) << output_;
        EXPECT_EQ(Find(lines, "rtcore: main loop running") >= 0, !ends);
        EXPECT_TRUE(ends ? exitedOne_ : exitedZero_) << output_;
        // A failure that goes on says which step failed.
        if (!ends && step != 3) {
            EXPECT_GE(Find(lines, "InitQV: "), 0) << output_;
        }
        int exitAt = Find(lines, "qvstep: 1 1 ");
        EXPECT_GT(Find(lines, "Recovered 0 AZ Hdls for 0 bytes.", exitAt), exitAt) << output_;
    }
}

TEST_F(EngineChild, EveryShutdownStepRunsWhenOneFails) {
    Lines lines = Run(true, "1:5");
    EXPECT_EQ(QVSteps(lines, 1), kExitTable);
    EXPECT_GE(Find(lines, "ExitQV: FinishExec failed with error 99"), 0);
    EXPECT_TRUE(exitedZero_);
}

// The code alignment: 0 or a power of two up to 4096; any other value keeps
// 32 and says so.
TEST_F(EngineChild, TheCodeAlignmentIsCheckedAtStartUp) {
    for (auto [value, refused] : std::vector<std::pair<std::string, bool>>{
             {"48", true}, {"8192", true}, {"-16", true}, {"64", false}, {"0", false}, {"4096", false}}) {
        Lines lines = Run(true, "", "engine", 60000, "i386_CacheAlign=" + value + "\n");
        EXPECT_EQ(Find(lines, "i386_CacheAlign: " + value + " is not 0 or a power of two up to 4096; 32 is kept") >= 0,
                  refused)
            << value;
        EXPECT_TRUE(exitedZero_) << value;
    }
}

// Every allocation of the initialise event failed in turn, each in a run of
// its own: the start-up reports an error or goes on, a failed check is
// redirected, and every run ends with nothing left allocated.
TEST_F(EngineChild, EachFailingAllocationGivesAnErrorOrGoesOnAndLeavesNothing) {
    Lines lines = Run(true, "", "allocfail", 280000);
    EXPECT_TRUE(exitedZero_) << output_.substr(0, 4000);
    int runs = 0, failed = 0, checks = 0;
    for (int at = Find(lines, "trace: run 1"); at >= 0;) {
        int end = Find(lines, "trace: run ", at + 1);  // the run's "ended" line
        ASSERT_GE(end, 0);
        bool error = false, ran = false;
        int az = -1, ds = -1;
        for (int i = at; i < end; ++i) {
            const std::string& l = lines[static_cast<size_t>(i)];
            if (l.rfind("trace: initialised err=", 0) == 0) error = l != "trace: initialised err=0";
            if (l == "rtcore: main loop running") ran = true;
            if (l == "Recovered 0 AZ Hdls for 0 bytes.") az = i;
            if (l == "Recovered 0 DS Hdls for 0 bytes.") ds = i;
            if (l.rfind("fatal: ", 0) == 0) ++checks;
        }
        EXPECT_TRUE(error != ran) << lines[static_cast<size_t>(at)];
        EXPECT_GE(az, 0) << lines[static_cast<size_t>(at)];
        EXPECT_GE(ds, 0) << lines[static_cast<size_t>(at)];
        failed += error;
        ++runs;
        at = Find(lines, "trace: run ", end + 1);
    }
    // Hundreds of allocations: most of them stop the start-up.
    EXPECT_GT(runs, 100);
    EXPECT_GT(failed, runs / 2);
    EXPECT_GT(checks, 0);
}

// ---- the engine resource file and its variants, read in this process ----

class EngineFile : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        PutPrefs("");
    }
    void TearDown() override {
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    // The file the writer makes from a description (the engine's own by
    // default) with a switch, installed on the board.
    void Install(const std::string& sw, const std::string& description = "") {
        std::string desc = description.empty() ? SourceDir() + "/qvsource/loader/qvapp.json" : description;
        std::string out = tmp_.Path() + "/variant.rsc";
        ASSERT_TRUE(RunVifile("qvapp", desc, out, sw)) << sw;
        PutEngineFile(out);
    }
    // The engine's own description with one text replaced.
    std::string Edited(const std::string& from, const std::string& to) {
        std::string json = ReadHostFile(SourceDir() + "/qvsource/loader/qvapp.json");
        size_t at = json.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) json.replace(at, from.size(), to);
        std::string path = tmp_.Path() + "/edited.json";
        FILE* f = fopen(path.c_str(), "w");
        fputs(json.c_str(), f);
        fclose(f);
        return path;
    }
    MgErr Open() {
        RsrcRefnum file = 0;
        int32_t opened = 0;
        return OpenEngineResourceFile(&file, &opened);
    }
    // Steps 4-9 as InitQV runs them.
    MgErr ReadAll() {
        InstallExtensionTables();
        MgErr err = ReadEngineVersion();
        if (err) return err;
        ReadVersionText();
        LoadReleaseStageText();
        ReadVersionNumbers();
        ReadRegionRsrc();
        return noErr;
    }
    static std::string Text(ConstPStr s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }
    int16_t Region() {
        UHandle h = EngineVersionRsrc();
        if (!h) return -1;
        int16_t r;
        memcpy(&r, *h + 4, sizeof r);
        return r;
    }
};

TEST_F(EngineFile, TheBuiltFileGivesItsVersionsTablesAndKeys) {
    PutEngineFile();
    ASSERT_EQ(Open(), noErr);
    ReportRecorder rec;
    ASSERT_EQ(ReadAll(), noErr);
    EXPECT_EQ(EngineVersion(), kEngineVersion);
    EXPECT_EQ(Text(EngineVersionText()), "6.1f4");
    EXPECT_EQ(Text(ReleaseStageText()), "");  // final: string 1
    EXPECT_EQ(ThirdVersionNumber(), kEngineVersion);
    EXPECT_EQ(OldestLoadableVersion(), kOldestLoadableVersion);
    EXPECT_EQ(Region(), 0);
    // 'EXTL' 0 and 1: the file types of the extensions.
    const struct {
        const char* name;
        const char* type;
    } kExts[] = {{"\x04" "a.vi", "QVIN"}, {"\x05" "a.ctl", "QVCC"}, {"\x05" "a.lsb", "QVSB"},
                 {"\x06" "a.qvar", "QVAR"}, {"\x05" "a.svi", "sVIN"}, {"\x06" "a.sctl", "sVCC"}};
    for (auto& e : kExts)
        EXPECT_EQ(PStrHasRezExt(reinterpret_cast<ConstPStr>(e.name)), FourCC(e.type)) << e.type;
    // Keys named by the list, among them those the Parts fix.
    EXPECT_EQ(Text(GetCfgKeyName(178)), "server.tcp.enabled");
    EXPECT_EQ(Text(GetCfgKeyName(179)), "server.tcp.port");
    EXPECT_EQ(Text(GetCfgKeyName(180)), "server.tcp.paranoid");
    EXPECT_EQ(Text(GetCfgKeyName(181)), "server.tcp.access");
    EXPECT_EQ(Text(GetCfgKeyName(242)), "RTTarget.ApplicationPath");
    EXPECT_EQ(Text(GetCfgKeyName(139)), "ESysThreads");
    EXPECT_EQ(rec.Reports(), 0);
    CloseEngineResourceFiles();
    EXPECT_EQ(PStrHasRezExt(reinterpret_cast<ConstPStr>("\x04" "a.vi")), 0u);
    EXPECT_EQ(EngineVersionRsrc(), nullptr);
    EXPECT_EQ(Text(GetCfgKeyName(178)), "");
}

TEST_F(EngineFile, VariantsOfTheVersionResources) {
    const struct {
        const char* sw;
        MgErr read;          // ReadAll
        bool reported;       // a manager error was logged
        const char* text;    // the version text
        uint32_t third;
        bool region;         // 'vers' 5 kept
    } kCases[] = {
        {"no_vers1", 1, true, "", 0, false},
        {"short_vers1", 1, false, "", 0, false},
        {"vers1_other", 1, false, "", 0, false},
        {"no_vers2", noErr, false, "", kEngineVersion, true},
        {"short_vers2", noErr, false, "", kEngineVersion, true},
        {"no_vers3", noErr, false, "6.1f4", 0, true},
        {"short_vers3", noErr, false, "6.1f4", 0, true},
        {"no_vers4", noErr, false, "6.1f4", kEngineVersion, true},
        {"short_vers4", noErr, false, "6.1f4", kEngineVersion, true},
        {"no_vers5", noErr, false, "6.1f4", kEngineVersion, false},
        {"short_vers5", noErr, false, "6.1f4", kEngineVersion, false},
    };
    for (auto& c : kCases) {
        SCOPED_TRACE(c.sw);
        CloseEngineResourceFiles();
        Install(c.sw);
        ReportRecorder rec;
        CountedMemory counted;
        ASSERT_EQ(Open(), noErr);
        EXPECT_EQ(ReadAll(), c.read);
        EXPECT_EQ(rec.Reports() > 0, c.reported);
        if (c.read == 1) {
            EXPECT_TRUE(rec.Saw("doesn't match resource file"));
        } else {
            EXPECT_EQ(Text(EngineVersionText()), c.text);
            EXPECT_EQ(ThirdVersionNumber(), c.third);
            EXPECT_EQ(OldestLoadableVersion(), kOldestLoadableVersion);
            EXPECT_EQ(EngineVersionRsrc() != nullptr, c.region);
        }
        // Whatever was read, the close leaves nothing.
        CloseEngineResourceFiles();
        EXPECT_EQ(counted.Live(), 0);
    }
}

TEST_F(EngineFile, RegionAndReleaseStage) {
    Install("", Edited("\"5\": {\"version\": \"0x06108004\", \"region\": 0",
                       "\"5\": {\"version\": \"0x06108004\", \"region\": 3"));
    ASSERT_EQ(Open(), noErr);
    ASSERT_EQ(ReadAll(), noErr);
    EXPECT_EQ(Region(), 3);

    // The stage byte of 'vers' 2, and 'FLAG' 1000 when its byte is not 0.
    const struct {
        const char* version;
        const char* flag;  // the FLAG 1000 entry ("" none)
        const char* text;
    } kStages[] = {
        {"0x06108004", "", ""},          {"0x06106004", "", "beta"},        {"0x06104004", "", "alpha"},
        {"0x06102004", "", "development"}, {"0x06100004", "", ""},          {"0x06106004", "0", "beta"},
        {"0x06106004", "4", "alpha"},    {"0x06108004", "5", "development"}, {"0x06102004", "3", "beta"},
    };
    for (auto& s : kStages) {
        SCOPED_TRACE(std::string(s.version) + " FLAG " + s.flag);
        CloseEngineResourceFiles();
        std::string desc = Edited("\"2\": {\"version\": \"0x06108004\"",
                                  std::string("\"2\": {\"version\": \"") + s.version + "\"");
        std::string json = ReadHostFile(desc);
        size_t flag = json.find("\"1000\": 0");
        ASSERT_NE(flag, std::string::npos);
        json.replace(flag, 9, s.flag[0] ? std::string("\"1000\": ") + s.flag : std::string("\"1001\": 0"));
        FILE* f = fopen(desc.c_str(), "w");
        fputs(json.c_str(), f);
        fclose(f);
        Install("", desc);
        ASSERT_EQ(Open(), noErr);
        ASSERT_EQ(ReadAll(), noErr);
        EXPECT_EQ(Text(ReleaseStageText()), s.text);
    }
}

TEST_F(EngineFile, ExtensionTablesWithBadCountsAreNotInstalled) {
    for (const char* sw : {"extl0_count+1", "extl0_count_negative", "extl1_count+1"}) {
        SCOPED_TRACE(sw);
        CloseEngineResourceFiles();
        Install(sw);
        CountedMemory counted;
        ASSERT_EQ(Open(), noErr);
        InstallExtensionTables();
        bool first = std::string(sw).find("extl0") == 0;
        EXPECT_EQ(PStrHasRezExt(reinterpret_cast<ConstPStr>("\x04" "a.vi")), first ? 0u : FourCC("QVIN"));
        EXPECT_EQ(PStrHasRezExt(reinterpret_cast<ConstPStr>("\x06" "a.qvar")), first ? FourCC("QVAR") : 0u);
        CloseEngineResourceFiles();
        EXPECT_EQ(counted.Live(), 0);
    }
}

TEST_F(EngineFile, TheApplicationFileOfKey242) {
    // Key 242 naming an existing resource file: it is the application file.
    PutEngineFile();
    Put("app.rsc", ReadHostFile(BuiltEngineFile()));
    PutPrefs("RTTarget.ApplicationPath=C:\\app.rsc\n");
    ASSERT_EQ(Open(), noErr);
    EXPECT_NE(AppRsrcFile(), 0u);
    EXPECT_NE(AppRsrcFile(), EngineRsrcFile());
    CloseEngineResourceFiles();
    EXPECT_EQ(AppRsrcFile(), 0u);
    // A missing file, or one that is no resource file (13), is no error.
    for (const char* file : {"C:\\missing.rsc", "C:\\plain.txt"}) {
        Put("plain.txt", "not a resource file");
        PutPrefs(std::string("RTTarget.ApplicationPath=") + file + "\n");
        EXPECT_EQ(Open(), noErr) << file;
        EXPECT_EQ(AppRsrcFile(), 0u) << file;
        EXPECT_NE(EngineRsrcFile(), 0u);
        CloseEngineResourceFiles();
    }
    // Key 242 naming nothing: not read at all. The file is written here
    // from the resource format ('STR#' 11400 with an empty string 242),
    // which the engine's own description cannot hold.
    std::string keys = "00f2";  // 242 strings, big-endian
    for (int i = 1; i <= 242; ++i) keys += "00";
    std::string desc = tmp_.Path() + "/nokey.json";
    FILE* f = fopen(desc.c_str(), "w");
    fprintf(f, "{\"type\": \"QVAP\", \"creator\": \"QUEN\", \"resources\": [{\"type\": \"STR#\", \"id\": 11400, "
               "\"hex\": \"%s\"}]}\n", keys.c_str());
    fclose(f);
    ASSERT_TRUE(RunVifile("rsrc", desc, tmp_.Path() + "/nokey.rsc"));
    PutEngineFile(tmp_.Path() + "/nokey.rsc");
    PutPrefs("RTTarget.ApplicationPath=C:\\app.rsc\n");
    EXPECT_EQ(Open(), noErr);
    EXPECT_EQ(GetCfgKeyName(242)[0], 0);
    EXPECT_EQ(AppRsrcFile(), 0u);
}

TEST_F(EngineFile, AMissingOrForeignEngineFile) {
    EXPECT_EQ(Open(), fNotFound);
    EXPECT_EQ(EngineRsrcFile(), 0u);
    Put("tb-rt/system/qvapp.rsc", "not a resource file at all");
    EXPECT_EQ(Open(), rFNotFound);
    EXPECT_EQ(EngineRsrcFile(), 0u);
    // Without the file every numbered key is nameless.
    EXPECT_EQ(GetCfgKeyName(178)[0], 0);
}

}  // namespace
