// The VI file search on a board tree, over the search path of the test's
// configuration file and the files of the test-file writer (tools/vifile):
// the places in their order and the folders tried, the found-folder cache,
// the tree walks with their link loops, the file-dialog filter's verdicts,
// names no file can have, the control-file search, the built-application
// check over the writer's trailers, and the search under every allocation
// failure.
#include "qvsource/loader/vifind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/host/hostlink_seam.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvmain_seam.h"
#include "qvsource/loader/vifind_seam.h"
#include "tests/configfixture.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

Path MakePath(const std::string& text, bool mayFail = false) {
    Path p = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
    if (!mayFail) {
        EXPECT_EQ(err, noErr) << text;
    }
    return p;
}

// A resource file of the type (empty), written once by the test-file writer.
std::string TypedFile(const std::string& type) {
    static TempDir dir;
    static std::map<std::string, std::string> made;
    auto it = made.find(type);
    if (it != made.end()) return it->second;
    std::string desc = dir.Path() + "/" + type + ".json";
    std::ofstream(desc) << R"({"type": ")" + type + R"(", "creator": "QUEN", "resources": []})";
    std::string out = dir.Path() + "/" + type + ".rsrc";
    EXPECT_TRUE(RunVifile("rsrc", desc, out)) << type;
    return made[type] = out;
}

std::vector<std::string> gTried;
void RecordTry(Path folder) { gTried.push_back(TestPathText(folder)); }

// The filter's answers, in order; 1 (go on) once they run out.
std::vector<int32_t> gAnswers;
int gAsked = 0;
int32_t ScriptedFilter() {
    int k = gAsked++;
    return k < static_cast<int>(gAnswers.size()) ? gAnswers[static_cast<size_t>(k)] : 1;
}

class Search : public ConfiguredBoardTest {
  protected:
    Search()
        : ConfiguredBoardTest("viSearchPath=\"C:\\nothere;<foundvi>:\\;C:\\apps\\sub;C:\\deep\\*;<vilib>:\\*\"\n") {
    }
    void SetUp() override {
        ConfiguredBoardTest::SetUp();
        ASSERT_EQ(FoundVIPosition(), 1);
        EmptyFoundVIFolders();
        gTried.clear();
        gAnswers.clear();
        gAsked = 0;
        VIFindSetTryHook(RecordTry);
    }
    void TearDown() override {
        VIFindSetTryHook(nullptr);
        QvMainSetFDFilter2(nullptr);
        VIFindForgetBuiltApplication();
        RQVDownloadLogClear();
        ConfiguredBoardTest::TearDown();
    }
    // A file of the type at C:\<rel>, its folders made.
    void PutTyped(const std::string& rel, const std::string& type) {
        fs::path to = fs::path(root_) / rel;
        fs::create_directories(to.parent_path());
        fs::copy_file(TypedFile(type), to, fs::copy_options::overwrite_existing);
    }
    struct Found {
        int32_t verdict;
        std::string path;  // the caller's path afterwards
        int32_t fromArchive;
    };
    Found Find(const std::string& ref, const std::string& name, const char* type = "VI* ") {
        Path p = MakePath(ref);
        std::vector<uint8_t> n = PStr(name);
        RsrcRefnum file = 77;
        int32_t fromArchive = 9;
        Found f;
        f.verdict = FindVIFile(p, n.data(), FourCC(type), kRsrcReadOnly, &file, &fromArchive);
        f.path = TestPathText(p);
        f.fromArchive = fromArchive;
        if (f.verdict == kFileFound || f.verdict == kFileFoundAtPath) {
            EXPECT_NE(file, 0u);
            EXPECT_EQ(RCloseFile(file), noErr);
        } else {
            EXPECT_EQ(file, 0u);
        }
        FDisposePath(p);
        return f;
    }
    std::vector<std::string> Cache() {
        std::vector<std::string> out;
        UHandle h = FoundVIFolders();
        for (int32_t i = 0; h && i < *reinterpret_cast<int32_t*>(*h); ++i) {
            uint32_t item;
            memcpy(&item, *h + 4 + 4 * i, 4);
            out.push_back(TestPathText(reinterpret_cast<Path>(static_cast<uintptr_t>(item))));
        }
        return out;
    }
};

TEST_F(Search, AHierarchysFilesAreFoundAtTheirPlacesInOrder) {
    PutTyped("apps/a.vi", "QVIN");
    PutTyped("apps/sub/b.vi", "QVIN");
    PutTyped("deep/x/y/c.vi", "QVIN");
    PutTyped("deep/x/y/d.vi", "QVIN");
    PutTyped("vi.lib/d.vi", "QVIN");     // also under <vilib>: the cache comes first
    PutTyped("vi.lib/e/e.ctl", "QVCC");  // "VI* " takes a control file
    PutTyped("apps/code.lsb", "QVSB");   // ... and no code resource
    PutTyped("apps/sub/w.vi", "QVSB");   // a VI's name on another type
    PutTyped("vi.lib/w.vi", "QVIN");
    const struct {
        std::string ref, name;
        int32_t verdict;
        std::string path;
        std::vector<std::string> tried;
        std::vector<std::string> cache;  // after the row
    } kRows[] = {
        // A, at its path.
        {"C:\\apps\\a.vi", "a.vi", kFileFoundAtPath, "C:\\apps\\a.vi", {"C:\\apps"}, {}},
        // A's subVI B, in a folder of the search path.
        {"C:\\apps\\b.vi",
         "b.vi",
         kFileFound,
         "C:\\apps\\sub\\b.vi",
         {"C:\\apps", "C:\\apps.qvar", "C:\\nothere", "C:\\apps\\sub"},
         {"C:\\apps\\sub"}},
        // B's subVI C, deep in a "*" tree; the cache is tried before the tree.
        {"C:\\apps\\sub\\c.vi",
         "c.vi",
         kFileFound,
         "C:\\deep\\x\\y\\c.vi",
         {"C:\\apps\\sub", "C:\\apps\\sub.qvar", "C:\\nothere", "C:\\apps\\sub", "C:\\apps\\sub", "C:\\deep",
          "C:\\deep\\x", "C:\\deep\\x\\y"},
         {"C:\\apps\\sub", "C:\\deep\\x\\y"}},
        // C's subVI D: found in C's folder through the cache, before <vilib>.
        {"C:\\deep\\x\\y\\other\\d.vi",
         "d.vi",
         kFileFound,
         "C:\\deep\\x\\y\\d.vi",
         {"C:\\deep\\x\\y\\other", "C:\\deep\\x\\y\\other.qvar", "C:\\nothere", "C:\\apps\\sub", "C:\\deep\\x\\y"},
         {"C:\\apps\\sub", "C:\\deep\\x\\y"}},
        {"C:\\apps\\e.ctl",
         "e.ctl",
         kFileFound,
         "C:\\vi.lib\\e\\e.ctl",
         {"C:\\apps", "C:\\apps.qvar", "C:\\nothere", "C:\\apps\\sub", "C:\\deep\\x\\y", "C:\\apps\\sub", "C:\\deep",
          "C:\\deep\\x", "C:\\deep\\x\\y", "C:\\vi.lib", "C:\\vi.lib\\e"},
         {"C:\\apps\\sub", "C:\\deep\\x\\y", "C:\\vi.lib\\e"}},
        // The wrong type is passed over (and closed): the next place has it.
        {"C:\\apps\\sub\\w.vi",
         "w.vi",
         kFileFound,
         "C:\\vi.lib\\w.vi",
         {"C:\\apps\\sub", "C:\\apps\\sub.qvar", "C:\\nothere", "C:\\apps\\sub", "C:\\deep\\x\\y", "C:\\vi.lib\\e",
          "C:\\apps\\sub", "C:\\deep", "C:\\deep\\x", "C:\\deep\\x\\y", "C:\\vi.lib"},
         {"C:\\apps\\sub", "C:\\deep\\x\\y", "C:\\vi.lib\\e", "C:\\vi.lib"}},
    };
    int before = OpenDescriptors();
    for (const auto& r : kRows) {
        gTried.clear();
        Found f = Find(r.ref, r.name);
        EXPECT_EQ(f.verdict, r.verdict) << r.name;
        EXPECT_EQ(f.path, r.path) << r.name;
        EXPECT_EQ(f.fromArchive, 0) << r.name;
        EXPECT_EQ(gTried, r.tried) << r.name;
        EXPECT_EQ(Cache(), r.cache) << r.name;
    }
    // Not found: the path as it was, nothing opened, nothing cached.
    Found code = Find("C:\\apps\\code.lsb", "code.lsb");
    EXPECT_EQ(code.verdict, kFileNotFound);
    EXPECT_EQ(code.path, "C:\\apps\\code.lsb");
    EXPECT_EQ(Find("C:\\apps\\code.lsb", "code.lsb", "QVSB").verdict, kFileFoundAtPath);
    EXPECT_EQ(Cache().size(), 4u);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Search, TheCacheKeepsTreesWhenItsEntryIsOne) {
    Reconfigure("viSearchPath=\"<foundvi>:\\*;C:\\lib\\*\"\n");
    ASSERT_EQ(FoundVIPosition(), 0);
    ASSERT_TRUE(FoundVIRecursive());
    PutTyped("lib/p/a.vi", "QVIN");
    PutTyped("lib/p/q/b.vi", "QVIN");
    EXPECT_EQ(Find("C:\\x\\a.vi", "a.vi").verdict, kFileFound);
    EXPECT_EQ(Cache(), std::vector<std::string>{"C:\\lib\\p\\*"});
    gTried.clear();
    EXPECT_EQ(Find("C:\\x\\b.vi", "b.vi").path, "C:\\lib\\p\\q\\b.vi");
    // Through the cache's tree: the folder of a file found there is already in it.
    EXPECT_EQ(gTried, (std::vector<std::string>{"C:\\x", "C:\\x.qvar", "C:\\lib\\p", "C:\\lib\\p\\q"}));
    EXPECT_EQ(Cache(), std::vector<std::string>{"C:\\lib\\p\\*"});
    EmptyFoundVIFolders();
    EXPECT_TRUE(Cache().empty());
}

TEST_F(Search, ALibraryPathFallsBackToItsFolderForm) {
    PutTyped("x/lib/b.vi", "QVIN");
    Found f = Find("C:\\x\\lib.qvar\\b.vi", "b.vi");
    EXPECT_EQ(f.verdict, kFileFound);
    EXPECT_EQ(f.path, "C:\\x\\lib\\b.vi");
    EXPECT_EQ(gTried.at(1), "C:\\x\\lib");
}

TEST_F(Search, NamesNoFileCanHaveFindNothing) {
    PutTyped("apps/a.vi", "QVIN");
    for (std::string name : {"", ".", "..", "a\\b", "a:b", "..\\apps\\a.vi", "a.vi."}) {
        gTried.clear();
        Found f = Find("C:\\apps\\a.vi", name);
        EXPECT_EQ(f.verdict, kFileNotFound) << name;
        EXPECT_TRUE(gTried.empty()) << name;
    }
    // A search without a path is an internal error, reported, and finds nothing.
    ReportRecorder rec;
    std::vector<uint8_t> n = PStr("a.vi");
    RsrcRefnum file = 1;
    EXPECT_EQ(FindVIFile(nullptr, n.data(), FourCC("VI* "), kRsrcReadOnly, &file, nullptr), kFileNotFound);
    EXPECT_EQ(file, 0u);
    EXPECT_TRUE(rec.Saw("no path to search from"));
}

TEST_F(Search, TheFiltersVerdictsDecideEachTry) {
    PutTyped("apps/sub/b.vi", "QVIN");
    PutTyped("deep/b.vi", "QVIN");
    QvMainSetFDFilter2(ScriptedFilter);
    // The search path's first try is the filter's first question.
    const struct {
        std::vector<int32_t> answers;
        int32_t verdict;
        std::string path;
    } kRows[] = {
        {{3}, kFileCancelled, "C:\\apps\\b.vi"},
        {{5}, kFileFilterAbort, "C:\\apps\\b.vi"},
        {{1, 6}, kFileFilterStop, "C:\\apps\\b.vi"},
        {{1, 4}, kFileFound, "C:\\deep\\b.vi"},  // C:\apps\sub skipped
        {{1, 2}, kFileFound, "C:\\apps\\sub\\b.vi"},  // other answers go on
    };
    for (const auto& r : kRows) {
        gAnswers = r.answers;
        gAsked = 0;
        Found f = Find("C:\\apps\\b.vi", "b.vi");
        EXPECT_EQ(f.verdict, r.verdict) << r.answers.size();
        EXPECT_EQ(f.path, r.path);
        EmptyFoundVIFolders();
    }
    // Missing everywhere: after the user's cancel the filter is polled until
    // it answers other than 1; 5 and 6 are passed up, anything else is 0.
    // The places asked: C:\nothere, C:\apps\sub and the tree C:\deep (the
    // cache is empty, <vilib> missing).
    gAnswers = {1, 1, 1, 1, 1, 5};
    gAsked = 0;
    gTried.clear();
    EXPECT_EQ(Find("C:\\apps\\none.vi", "none.vi").verdict, kFileFilterAbort);
    EXPECT_EQ(gTried, (std::vector<std::string>{"C:\\apps", "C:\\apps.qvar", "C:\\nothere", "C:\\apps\\sub",
                                                "C:\\deep"}));
    EXPECT_EQ(gAsked, 6);
    gAnswers = {1, 1, 1, 3};
    gAsked = 0;
    EXPECT_EQ(Find("C:\\apps\\none.vi", "none.vi").verdict, kFileNotFound);
    EXPECT_EQ(gAsked, 4);
    // Without a filter (as on the board) the search ends at once, unasked.
    QvMainSetFDFilter2(nullptr);
    EXPECT_EQ(Find("C:\\apps\\none.vi", "none.vi").verdict, kFileNotFound);
}

TEST_F(Search, TreeWalksEndOverLinkLoopsAndStayOnTheBoard) {
    fs::create_directories(root_ + "/loop/a/b");
    fs::create_directories(root_ + "/loop/s1");
    fs::create_directories(root_ + "/loop/s2");
    fs::create_directory_symlink("..", root_ + "/loop/a/b/up");      // a parent
    fs::create_directory_symlink("../..", root_ + "/loop/a/b/top");  // the tree's own folder
    fs::create_directory_symlink("../s2", root_ + "/loop/s1/to2");   // siblings, each way
    fs::create_directory_symlink("../s1", root_ + "/loop/s2/to1");
    TempDir outside;
    fs::create_directories(outside.Path() + "/o");
    std::ofstream(outside.Path() + "/o/z.vi") << "x";
    fs::create_directory_symlink(outside.Path(), root_ + "/loop/out");
    PutTyped("loop/s2/z.vi", "QVIN");
    Path tree = MakePath("C:\\loop");
    std::vector<uint8_t> missing = PStr("m.vi"), z = PStr("z.vi");
    RsrcRefnum file = 0;
    int32_t fromArchive = 0;
    ReportRecorder rec;
    EXPECT_EQ(FindVIFileInTree(tree, missing.data(), FourCC("QVIN"), kRsrcReadOnly, &file, 0, &fromArchive),
              kFileNotFound);
    EXPECT_EQ(TestPathText(tree), "C:\\loop");
    // Each folder once: loop, a, b, s1, s2 (by one way or another).
    EXPECT_EQ(gTried.size(), 5u) << testing::PrintToString(gTried);
    EXPECT_TRUE(rec.Saw("not following ancestor dir link"));
    for (const std::string& t : gTried) EXPECT_EQ(t.find("out"), std::string::npos) << t;
    EXPECT_EQ(FindVIFileInTree(tree, z.data(), FourCC("QVIN"), kRsrcReadOnly, &file, 0, &fromArchive),
              kFileFoundAtPath);
    EXPECT_EQ(TestPathText(tree).substr(0, 8), "C:\\loop\\");
    EXPECT_NE(TestPathText(tree).find("z.vi"), std::string::npos);
    RCloseFile(file);
    FDisposePath(tree);
}

TEST_F(Search, ControlFilesComeFromTheirFolderOrTheControlLibrary) {
    PutTyped("apps/k.ctl", "QVCC");
    PutTyped("control.lib/deep/er/k2.ctl", "QVCC");
    std::vector<uint8_t> k = PStr("k.ctl"), k2 = PStr("k2.ctl"), none = PStr("none.ctl");
    RsrcRefnum file = 0;
    Path p = MakePath("C:\\apps\\k.ctl");
    EXPECT_TRUE(FindControlFile(p, k.data(), FourCC("QVCC"), kRsrcReadOnly, &file));
    EXPECT_EQ(TestPathText(p), "C:\\apps\\k.ctl");
    RCloseFile(file);
    EXPECT_TRUE(FindControlFile(p, k2.data(), FourCC("QVCC"), kRsrcReadOnly, &file));
    EXPECT_EQ(TestPathText(p), "C:\\control.lib\\deep\\er\\k2.ctl");
    RCloseFile(file);
    EXPECT_FALSE(FindControlFile(p, none.data(), FourCC("QVCC"), kRsrcReadOnly, &file));
    EXPECT_EQ(file, 0u);
    EXPECT_TRUE(FindControlFile(nullptr, k2.data(), FourCC("QVCC"), kRsrcReadOnly, &file));
    RCloseFile(file);
    FDisposePath(p);
}

TEST_F(Search, TheBuiltApplicationCheckReadsTheTrailerOnce) {
    // The writer's files: an embedded resource file with the "APPB" trailer.
    auto write = [&](const std::string& name, const std::string& embed) {
        std::string desc = tmp_.Path() + "/" + name + ".json";
        std::ofstream(desc) << R"({"type": "QVAR", "creator": "QUEN", "resources": [], "embed": )" + embed + "}";
        ASSERT_TRUE(RunVifile("rsrc", desc, root_ + "/" + name));
    };
    write("built.exe", R"({"prefix": {"zeros": 64}, "appb": {"flags": 1}})");
    write("plain.exe", R"({"prefix": {"zeros": 64}, "appb": {"flags": 0}})");
    write("noappb.exe", R"({"prefix": {"zeros": 64}})");
    Put("short.exe", "APPB");
    const struct {
        bool key;
        const char* file;
        Bool32 built;
        int32_t logged;  // the log code, 0 none
    } kRows[] = {
        {false, "built.exe", 0, 0}, {true, "built.exe", 1, 0},    {true, "plain.exe", 0, 1080},
        {true, "noappb.exe", 0, 1080}, {true, "short.exe", 0, 1079}, {true, "missing.exe", 0, 1079},
    };
    Path app = SettingsPath(gSettingsBlock, kSetAppPath);
    for (const auto& r : kRows) {
        VIFindForgetBuiltApplication();
        RQVDownloadLogClear();
        gSettingsBlock[kSetLaunchAppAtBoot] = r.key;
        Path p = MakePath(std::string("C:\\") + r.file);
        ASSERT_EQ(FPathCpy(app, p), noErr);
        FDisposePath(p);
        EXPECT_EQ(IsBuiltApplication(), r.built) << r.file;
        EXPECT_EQ(IsBuiltApplication(), r.built) << r.file;  // remembered, not logged again
        int32_t words[4] = {};
        ASSERT_EQ(RQVDownloadLogCount(), r.logged ? 1 : 0) << r.file;
        if (r.logged) {
            ASSERT_TRUE(RQVDownloadLogEntry(0, words, nullptr, 0));
            EXPECT_EQ(words[2], r.logged) << r.file;
        }
    }
    gSettingsBlock[kSetLaunchAppAtBoot] = 0;
}

TEST_F(Search, EveryFailedAllocationLeavesTheSearchWhole) {
    PutTyped("apps/sub/b.vi", "QVIN");
    PutTyped("deep/x/y/c.vi", "QVIN");
    EXPECT_FALSE(IsBuiltApplication());  // decided before the counting
    Path want = MakePath("C:\\deep\\x\\y\\c.vi");
    bool whole = false;
    for (int n = 0; n < 2000 && !whole; ++n) {
        CountedMemory counted(n);
        Path p = MakePath("C:\\apps\\sub\\c.vi", true);
        Path before = FEmptyPath(nullptr);
        if (p && before && FPathCpy(before, p) != noErr) {
            FDisposePath(before);
            before = nullptr;
        }
        std::vector<uint8_t> name = PStr("c.vi");
        RsrcRefnum file = 0;
        int32_t verdict = kFileNotFound;
        if (p && before) verdict = FindVIFile(p, name.data(), FourCC("QVIN"), kRsrcReadOnly, &file, nullptr);
        if (verdict == kFileFound) {
            EXPECT_EQ(FPathCmp(p, want), 0) << n;
            EXPECT_EQ(RCloseFile(file), noErr);
            whole = Cache().size() == 1;
        } else {
            EXPECT_EQ(verdict, kFileNotFound) << n;
            EXPECT_EQ(file, 0u) << n;
            if (p && before) {
                EXPECT_EQ(FPathCmp(p, before), 0) << n;
            }
        }
        EmptyFoundVIFolders();
        if (p) FDisposePath(p);
        if (before) FDisposePath(before);
        EXPECT_EQ(counted.Live(), 0) << n;
    }
    EXPECT_TRUE(whole);
    FDisposePath(want);
}

}  // namespace
