// Standard folders and symbolic paths on a temporary board, with the
// engine resource file that names the folder keys: the folders start-up
// builds, every kind of GetStandardDir, the symbolic names, temporary file
// paths, the path lists and the folder-link test over symbolic links.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "mgsource/support.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "tests/testsupport.h"

namespace {

std::string Text(Path p) {
    if (!p) return "<null>";
    return FIsAPath(p) ? TestPathText(p) : "<not a path>";
}

Path P(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p), noErr);
    return p;
}

class Folders : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        PutEngineFile();
        PutPrefs("");
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
    }
    void TearDown() override {
        Stop();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    // InitQV's folder steps (2, 10, 11) over the INI lines.
    void Start(const std::string& ini = "") {
        RQVInitTempDir();  // the engine's entry makes C:\temp, the system's temporary folder
        PutPrefs(ini);
        ASSERT_EQ(QVInitFolderSteps(), noErr);
        started_ = true;
    }
    void Stop() {
        if (!started_) return;
        DisposeFolderCaches();
        DisposeStandardFolders();
        started_ = false;
    }
    std::string Kind(int32_t kind, MgErr* err = nullptr) {
        Path out = FEmptyPath(nullptr);
        MgErr e = GetStandardDir(kind, out);
        if (err) *err = e;
        std::string t = e ? "error " + std::to_string(e) : Text(out);
        FDisposePath(out);
        return t;
    }
    std::string Resolved(const std::string& text, int32_t* answer = nullptr) {
        Path p = P(text);
        int32_t a = ResolveSymbolicPath(p);
        if (answer) *answer = a;
        std::string t = Text(p);
        FDisposePath(p);
        return t;
    }
    bool started_ = false;
};

TEST_F(Folders, StartUpBuildsTheFoldersAndLeavesNothingAtExit) {
    {
        CountedMemory counted;
        Start();
        for (int32_t kind = 0; kind <= 15; ++kind) Kind(kind);
        Path t = MakeTempFilePath("uarc%ld.vi", nullptr);
        FDisposePath(t);
        Stop();
        EXPECT_EQ(counted.Live(), 0);
    }
    Start();
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetAppFolder)), "C:\\");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetData)), "C:\\data");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetDataFolder)), "C:\\");
    EXPECT_EQ(Text(SettingsPath(gDefaultBlock, kSetTemplates)), "C:\\templates");
    EXPECT_TRUE(FIsEmptyPath(SettingsPath(gSettingsBlock, kSetShared)));
    EXPECT_TRUE(FIsEmptyPath(SettingsPath(gSettingsBlock, kSetEmptyPath)));
    EXPECT_TRUE(TempDirPathSet());
    Path temp = FEmptyPath(nullptr);
    ASSERT_EQ(GetTempDirPath(temp), noErr);
    Path system = nullptr;
    ASSERT_EQ(FTempDirPath(&system), noErr);
    EXPECT_EQ(Text(temp), Text(system));
    FDisposePath(temp);
    FDisposePath(system);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&gSettingsBlock[kSetMenuSetup]) + 1,
                          reinterpret_cast<const uint8_t*>(&gSettingsBlock[kSetMenuSetup])[0]),
              "default");
}

TEST_F(Folders, EveryKindOfStandardFolder) {
    Put("shared.txt", "");
    Start();
    const std::map<int32_t, std::string> kWant = {
        {0, "C:\\menus"},     {1, "C:\\vi.lib"},   {2, "C:\\control.lib"}, {3, "C:\\help"},
        {4, "C:\\project"},   {5, "C:\\"},         {6, "error 7"},         {7, "C:\\instr.lib"},
        {8, "C:\\user.lib"},  {9, "error 53"},     {10, "error 53"},       {11, "C:\\rtmenus"},
        {12, "C:\\tools"},    {13, "error 53"},    {14, ""},               {15, "error 53"},
    };
    for (auto& [kind, want] : kWant) EXPECT_EQ(Kind(kind), want) << kind;
    EXPECT_EQ(Kind(-1), "error 53");
    // The top-level VI's folder once the loader names one.
    Path top = P("C:\\apps\\main");
    ASSERT_EQ(SetTopVIFolder(top), noErr);
    FDisposePath(top);
    EXPECT_EQ(Kind(6), "C:\\apps\\main");
    // A cache follows the application folder on every request.
    Path lib = P("C:\\lib");
    FPathCpy(SettingsPath(gSettingsBlock, kSetAppFolder), lib);
    FDisposePath(lib);
    EXPECT_EQ(Kind(1), "C:\\lib\\vi.lib");
    EXPECT_EQ(Kind(8), "C:\\lib\\user.lib");
    // Null out: 1, nothing made.
    EXPECT_EQ(GetStandardDir(1, nullptr), mgArgErr);
}

TEST_F(Folders, KeysNameTheFolders) {
    Put("apps/lib/x", "");
    Put("mytemp/x", "");
    Put("mydata/x", "");
    Put("mymenus/x", "");
    Put("TB-RT/SYSTEM/SHARED/x", "");
    std::map<int, std::string> keys = {{1, "tempDir"}, {2, "defaultDataDir"}, {176, "menusDir"}};
    Start("libdir=C:\\apps\\lib\n" + keys[1] + "=C:\\mytemp\n" + keys[2] + "=C:\\mydata\n" + keys[176] +
          "=C:\\mymenus\n");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetAppFolder)), "C:\\apps\\lib");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetTempFolder)), "C:\\mytemp");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetDataFolder)), "C:\\mydata");
    EXPECT_EQ(Kind(0), "C:\\mymenus");
    EXPECT_EQ(Kind(1), "C:\\apps\\lib\\vi.lib");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetShared)), "C:\\TB-RT\\SYSTEM\\SHARED");
    Stop();
    // Keys naming no folder keep the defaults.
    Start("libdir=C:\\nothing\n" + keys[1] + "=C:\\nothing\n" + keys[176] + "=C:\\nothing\n");
    EXPECT_EQ(Text(SettingsPath(gSettingsBlock, kSetAppFolder)), "C:\\");
    EXPECT_NE(Text(SettingsPath(gSettingsBlock, kSetTempFolder)), "C:\\nothing");
    EXPECT_EQ(Kind(0), "C:\\menus");
}

TEST_F(Folders, SymbolicNames) {
    Start();
    Path top = P("C:\\apps");
    ASSERT_EQ(SetTopVIFolder(top), noErr);
    FDisposePath(top);
    const struct {
        const char* text;
        const char* want;
        int32_t answer;
    } kCases[] = {
        {"<menus>\\m.mnu", "C:\\menus\\m.mnu", 1},
        {"<vilib>\\Utility\\file.vi", "C:\\vi.lib\\Utility\\file.vi", 1},
        {"<VILIB>\\Utility\\file.vi", "C:\\vi.lib\\Utility\\file.vi", 1},
        {"<userlib>\\u.vi", "C:\\user.lib\\u.vi", 1},
        {"<instrlib>\\i.vi", "C:\\instr.lib\\i.vi", 1},
        {"<helpdir>\\h.txt", "C:\\help\\h.txt", 1},
        {"<libdir>\\l.vi", "C:\\l.vi", 1},
        {"<topvi>\\sub\\t.vi", "C:\\apps\\sub\\t.vi", 1},
        {"<rtmenudir>\\r.rtm", "C:\\rtmenus\\r.rtm", 1},
        {"<vilib>", "C:\\vi.lib", 1},
        {"<unknown>\\x.vi", "<unknown>\\x.vi", 0},
        {"C:\\plain\\x.vi", "C:\\plain\\x.vi", 0},
    };
    // The symbolic names stand as the first name of an absolute path.
    for (auto& c : kCases) {
        std::string text = c.text;
        Path p = nullptr;
        if (text[0] == '<') {
            // Build it from names: the first is the symbolic one.
            std::vector<std::string> names;
            for (size_t at = 0; at <= text.size();) {
                size_t end = text.find('\\', at);
                if (end == std::string::npos) end = text.size();
                names.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            p = FEmptyPath(nullptr);
            FSetPathType(p, kAbsPath);
            for (auto& n : names) {
                uint8_t pn[256];
                pn[0] = static_cast<uint8_t>(n.size());
                memcpy(pn + 1, n.data(), n.size());
                ASSERT_EQ(FAppendName(p, pn), noErr);
            }
        } else {
            p = P(text);
        }
        std::string before = Text(p);
        EXPECT_EQ(ResolveSymbolicPath(p), c.answer) << c.text;
        std::string got = Text(p);
        if (c.answer)
            EXPECT_EQ(got, c.want) << c.text;
        else
            EXPECT_EQ(got, before) << c.text;
        FDisposePath(p);
    }
    // A symbolic folder that cannot be had makes the path not-a-path.
    SetTopVIFolder(nullptr);
    Path p = FMakePath(nullptr, kAbsPath, reinterpret_cast<ConstPStr>("\x07<topvi>"),
                       reinterpret_cast<ConstPStr>("\x03t.vi"), nullptr);
    EXPECT_EQ(ResolveSymbolicPath(p), 1);
    EXPECT_FALSE(FIsAPath(p));
    FDisposePath(p);
    // No names, no symbol.
    Path empty = FEmptyPath(nullptr);
    EXPECT_EQ(ResolveSymbolicPath(empty), 0);
    FDisposePath(empty);
}

TEST_F(Folders, TemporaryFilePaths) {
    Start();
    Path temp = FEmptyPath(nullptr);
    ASSERT_EQ(GetTempDirPath(temp), noErr);
    std::string dir = Text(temp);
    FDisposePath(temp);
    Path p = MakeTempFilePath("uarc%ld.vi", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Text(p), dir + "\\uarc" + std::to_string(gProcessId) + ".vi");
    // Into a given path.
    Path given = FEmptyPath(nullptr);
    EXPECT_EQ(MakeTempFilePath("tmp%ld.log", given), given);
    EXPECT_EQ(Text(given), dir + "\\tmp" + std::to_string(gProcessId) + ".log");
    FDisposePath(given);
    FDisposePath(p);
}

TEST_F(Folders, PathLists) {
    auto list = [](std::vector<std::string> texts) {
        UHandle h = AZNewHClr(4);
        for (auto& t : texts) HObjListInsert(h, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P(t))), 0x7FFFFFFF);
        return h;
    };
    auto dispose = [](UHandle h) {
        for (int32_t i = 0; i < *reinterpret_cast<int32_t*>(*h); ++i) {
            uint32_t item;
            memcpy(&item, *h + 4 + 4 * i, 4);
            FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(item)));
        }
        AZDisposeHandle(h);
    };
    UHandle a = list({"C:\\a", "C:\\b"});
    UHandle b = list({"C:\\a", "C:\\b"});
    UHandle c = list({"C:\\a"});
    UHandle d = list({"C:\\a", "C:\\x", "C:\\y"});
    EXPECT_EQ(PathListsDiffer(a, b), 0);
    EXPECT_EQ(PathListsDiffer(a, c), 1);
    EXPECT_EQ(PathListsDiffer(a, d), 1);
    {
        CountedMemory counted;
        CopyPathList(d, a);  // shrinks
        EXPECT_EQ(PathListsDiffer(d, a), 0);
        CopyPathList(c, a);  // grows
        EXPECT_EQ(PathListsDiffer(c, a), 0);
        EXPECT_EQ(counted.Live(), 0);  // d lost a path, c gained one
    }
    for (UHandle h : {a, b, c, d}) dispose(h);
}

// A folder link leads to the folder that holds it, to one of its
// ancestors, or elsewhere; a recursive search may follow only the last.
TEST_F(Folders, FolderLinksToAncestorsAreNotFollowed) {
    Start();
    Put("a/inner/x", "");
    Put("b/x", "");
    std::filesystem::create_symlink(".", root_ + "/a/self");
    std::filesystem::create_symlink("..", root_ + "/a/up");
    std::filesystem::create_symlink("../b", root_ + "/a/sibling");
    std::filesystem::create_symlink("inner", root_ + "/a/down");
    const struct {
        const char* name;
        int32_t answer;
    } kCases[] = {{"self", 1}, {"up", 1}, {"sibling", 0}, {"down", 0}, {"inner", 0}};
    for (auto& c : kCases) {
        Path p = P(std::string("C:\\a\\") + c.name);
        EXPECT_EQ(IsAncestorFolderLink(p, nullptr), c.answer) << c.name;
        FDisposePath(p);
        // The same link given as a folder and a name.
        Path folder = P("C:\\a");
        uint8_t n[256];
        n[0] = static_cast<uint8_t>(strlen(c.name));
        memcpy(n + 1, c.name, n[0]);
        EXPECT_EQ(IsAncestorFolderLink(folder, n), c.answer) << c.name;
        FDisposePath(folder);
    }
    // What is not a path cannot be told: never followed.
    Path none = FNotAPath(nullptr);
    EXPECT_EQ(IsAncestorFolderLink(none, nullptr), 1);
    FDisposePath(none);
}

}  // namespace
