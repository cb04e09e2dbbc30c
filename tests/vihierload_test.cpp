// Hierarchies opened by path through the search: A calls B (in a folder of
// the search path) calls C (deep in a "*" tree), from folders and from a VI
// library, the library's folder form both ways; a library is opened once
// for the whole hierarchy; and a load under every allocation failure, with
// entries expanded into memory and into temporary files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archive_seam.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/openvi.h"
#include "qvsource/loader/vifind.h"
#include "qvsource/loader/vifind_seam.h"
#include "tests/configfixture.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"
#include "tests/vihier.h"

namespace fs = std::filesystem;

namespace {

// Writes small VI files and libraries into a board folder, opens them by path, and checks the
// loaded VIs, their links, the archive cache and what stays open or on disk. VIDesc makes a
// description, Write or Library turns it into a file, Load opens it and ExpectABC checks an A, B,
// C hierarchy. The fixture starts the variants, linker and event queue in that order and ends them
// in reverse. A test must call CloseAll before it ends, since TearDown expects no VI to be loaded.
// The engine environment is registered during static initialization, so it is in place before the
// first test runs.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The caller owns the path and frees it with FDisposePath. A text that does not convert is
// recorded as a failure, but the test goes on.
Path MakePath(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p), noErr)
        << text;
    return p;
}

// A VI (sum.vi's code) whose one subVI link names its file by the board
// path `at` ("C:\a\b.vi"), where the file need not be.
std::string VIDesc(const std::string& name, const std::string& sub = "", const std::string& at = "",
                   const std::string& extra = "") {
    std::ostringstream o;
    o << R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": ")" << name
      << R"(", "kind": 2, "exec_system": 1, "code": {"c": ")" << RTCORE_TESTS_DIR << R"(/vis/sum.c"},
      "dataspace": {"elements": [{"name": "a", "td": "I32", "default": 40}, {"name": "b", "td": "I32", "default": 2},
                                 {"name": "sum", "td": "I32"}]},
      "links": {"vi": {"entries": [)";
    // Without a subVI name the entries list stays empty, which makes the VI a leaf such as c.vi.
    if (!sub.empty()) {
        o << R"({"class": "QVIN", "name": ")" << sub << R"(", "places": [312], "td": {"code": "ConPane"},
               "path": {"type": 0, "names": [)";
        std::string rest = at;
        bool first = true;
        // Splits the board path into names. "C:\apps\b.vi" is cut at the colon to give "C", then
        // "apps\b.vi" is left, which gives "apps" and "b.vi"; the last name has no separator after
        // it, and that ends the loop.
        for (size_t k; !rest.empty(); rest = k == std::string::npos ? "" : rest.substr(k + 1)) {
            k = rest.find_first_of(":\\");
            std::string part = rest.substr(0, k);
            // Moves on only after the part was cut, so the colon and the backslash behind it are
            // both dropped. A colon must therefore have a further character after it.
            if (k != std::string::npos && rest[k] == ':') ++k;  // "C:\"
            if (part.empty()) continue;
            o << (first ? "" : ", ") << '"' << part << '"';
            first = false;
        }
        o << "]}}";
    }
    // The extra text lands inside the VI's object, right after its links, so it has to begin with
    // a comma.
    o << R"(]}, "ds": {"entries": []}})" << extra << "}]}";
    return o.str();
}

// One "holds:cached" text for each try of the search; "1:0" is one hold with no archive open yet.
// It is global because the hook is a plain function with nowhere else to keep its results.
std::vector<std::string> gArchiveAtTry;
void RecordArchive(Path) {
    int32_t holds = 0;
    RsrcRefnum cached = 0;
    ArchiveCacheState(&holds, &cached);
    gArchiveAtTry.push_back(std::to_string(holds) + ":" + std::to_string(cached));
}

class HierarchyLoad : public ConfiguredBoardTest {
  protected:
    // b.vi is found through C:\apps\sub, and c.vi through the "*" entry, two folders below
    // C:\deep.
    HierarchyLoad() : ConfiguredBoardTest("viSearchPath=\"<foundvi>:\\;C:\\apps\\sub;C:\\deep\\*\"\n") {}
    void SetUp() override {
        ConfiguredBoardTest::SetUp();
        InitQvVariants();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        ASSERT_EQ(WEventQInit(1), noErr);
        // Where a search looks must not depend on folders left by an earlier test's loads.
        EmptyFoundVIFolders();
    }
    void TearDown() override {
        // The hook and the limit are reset here too, because a failed ASSERT leaves a test early
        // and some tests end with a limit of 0.
        VIFindSetTryHook(nullptr);
        ArchiveSetMemoryLimit(kArchiveMemoryLimitDefault);
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        CleanUpArchive();
        WEventQInit(0);
        LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        ConfiguredBoardTest::TearDown();
    }
    bool Write(const std::string& desc, const std::string& rel) {
        fs::create_directories((fs::path(root_) / rel).parent_path());
        std::string d = tmp_.Path() + "/desc.json";
        // The stream is a temporary that closes at the end of this statement, so the description
        // is fully on disk before the writer reads it.
        std::ofstream(d) << desc;
        return RunVifile("vi", d, root_ + "/" + rel);
    }
    // A library at C:\<rel> of a.vi (compressed, top-level) and b.vi (stored).
    bool Library(const std::string& rel, const std::string& a, const std::string& b) {
        fs::create_directories((fs::path(root_) / rel).parent_path());
        std::string d = tmp_.Path() + "/lib.json";
        // Both descriptions are nested whole as JSON objects, under fixed entry names; callers
        // pass descriptions of VIs with those same names.
        std::ofstream(d) << R"({"entries": [{"name": "a.vi", "id": 1, "top_level": true, "vi": )" << a
                         << R"(}, {"name": "b.vi", "id": 2, "stored": true, "vi": )" << b << "}]}";
        return RunVifile("archive", d, root_ + "/" + rel);
    }
    // C deep in the "*" tree, for every hierarchy.
    void PutC() { ASSERT_TRUE(Write(VIDesc("c.vi"), "deep/x/y/c.vi")); }
    static VIHandle LoadAt(Path p, const std::string& name) {
        std::vector<uint8_t> n = vihier::P(name);
        // Starts as a non-null marker, never to be dereferenced: when the load reports nothing
        // found, the check below passes only if it really wrote null here.
        VIHandle vi = reinterpret_cast<VIHandle>(1);
        Bool32 found = LoadVIByPath(n.data(), p, &vi, 0, nullptr);
        EXPECT_EQ(found != 0, vi != nullptr);
        return vi;
    }
    static VIHandle Load(const std::string& ref, const std::string& name) {
        Path p = MakePath(ref);
        VIHandle vi = LoadAt(p, name);
        FDisposePath(p);
        return vi;
    }
    static VIHandle Find(const std::string& name) {
        std::vector<uint8_t> n = vihier::P(name);
        return LinkFindVI(n.data());
    }
    // A set, so the order of the loaded list does not matter and two VIs of one name count once.
    static std::set<std::string> Loaded() {
        std::set<std::string> out;
        for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) out.insert(vihier::NameOf(v));
        return out;
    }
    static void CloseAll() {
        // Closing a caller can free its subVIs for the next round, hence the rounds. The cap of 50
        // turns a VI that never leaves into a failed check instead of a hang.
        for (int rounds = 0; rounds < 50 && LoadedVIListHead(); ++rounds) {
            for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded)
                (*v)->execState = ((*v)->execState & ~15u) | 1;
            // By now each VI's low four state bits are 1, idle, with the higher bits kept: 0x25
            // became 0x21.
            CloseAllVIs();
            PurgeUnusedVIs(0);
        }
        WEventQFlushCode(kEvDeferredRequest);
    }
    // Every file and folder under the board folder.
    std::set<std::string> Tree() const {
        // Compares paths only: a file left over or missing shows up, changed contents do not.
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().string());
        return out;
    }
    // The loaded hierarchy: each VI where it was found, runnable, C linked
    // under B under A.
    void ExpectABC(VIHandle a, const std::string& aPath, const std::string& bPath) {
        // A failed ASSERT returns from this helper before the null handle is used, but the calling
        // test goes on.
        ASSERT_NE(a, nullptr);
        VIHandle b = Find("b.vi"), c = Find("c.vi");
        ASSERT_NE(b, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(Loaded(), (std::set<std::string>{"a.vi", "b.vi", "c.vi"}));
        EXPECT_EQ(TestPathText((*a)->path), aPath);
        EXPECT_EQ(TestPathText((*b)->path), bPath);
        EXPECT_EQ(TestPathText((*c)->path), "C:\\deep\\x\\y\\c.vi");
        for (VIHandle v : {a, b, c}) EXPECT_EQ((*v)->execState & 15, 1u) << vihier::NameOf(v);  // idle: not broken
        // The callers' and subVIs' lists: a count, then the VIs.
        auto one = [](UHandle list) {
            // Gives "" for a missing or empty list, the name for one VI, and the count for more,
            // so that a mismatch reads plainly in the failure. The handle is copied as 4 bytes, so
            // this relies on 32-bit handles.
            int32_t n = 0;
            VIHandle v = nullptr;
            if (list && *list) memcpy(&n, *list, 4);
            if (n == 1) memcpy(&v, *list + 4, 4);
            return n == 1 ? vihier::NameOf(v) : n ? std::to_string(n) : std::string();
        };
        EXPECT_EQ(one((*a)->subVIs), "b.vi");
        EXPECT_EQ(one((*a)->callers), "");
        EXPECT_EQ(one((*b)->subVIs), "c.vi");
        EXPECT_EQ(one((*b)->callers), "a.vi");
        EXPECT_EQ(one((*c)->subVIs), "");
        EXPECT_EQ(one((*c)->callers), "b.vi");
        EXPECT_EQ(LinkVIHasCallers(b), 1);
        EXPECT_EQ(LinkVIHasCallers(c), 1);
        EXPECT_EQ(LinkVIHasCallers(a), 0);
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
    }
};

TEST_F(HierarchyLoad, AHierarchyLoadsFromFoldersThroughTheSearch) {
    PutC();
    // A's link names b.vi beside A, B's names c.vi beside B: neither is.
    ASSERT_TRUE(Write(VIDesc("a.vi", "b.vi", "C:\\apps\\b.vi"), "apps/a.vi"));
    ASSERT_TRUE(Write(VIDesc("b.vi", "c.vi", "C:\\apps\\sub\\c.vi"), "apps/sub/b.vi"));
    int before = OpenDescriptors();
    VIHandle a = Load("C:\\apps\\a.vi", "a.vi");
    ExpectABC(a, "C:\\apps\\a.vi", "C:\\apps\\sub\\b.vi");
    // Measured with the VIs still loaded: a load must not keep their files open.
    EXPECT_EQ(OpenDescriptors(), before);
    CloseAll();
    EXPECT_TRUE(Loaded().empty());
}

TEST_F(HierarchyLoad, AHierarchyLoadsFromALibraryOpenedOnce) {
    PutC();
    // The second pass, with limit 0, runs the same load with entries expanded into temporary
    // files.
    for (int32_t limit : {kArchiveMemoryLimitDefault, 0}) {
        SCOPED_TRACE(limit);
        ArchiveSetMemoryLimit(limit);
        ASSERT_TRUE(Library("apps/lib.qvar", VIDesc("a.vi", "b.vi", "C:\\apps\\lib.qvar\\b.vi"),
                            VIDesc("b.vi", "c.vi", "C:\\apps\\lib.qvar\\c.vi")));
        // Taken after the library is written, so the library itself belongs to the baseline.
        std::set<std::string> tree = Tree();
        int before = OpenDescriptors();
        gArchiveAtTry.clear();
        VIFindSetTryHook(RecordArchive);
        VIHandle a = Load("C:\\apps\\lib.qvar\\a.vi", "a.vi");
        VIFindSetTryHook(nullptr);
        ExpectABC(a, "C:\\apps\\lib.qvar\\a.vi", "C:\\apps\\lib.qvar\\b.vi");
        // Held for the whole load: once opened, every later try saw the
        // same archive.
        ASSERT_FALSE(gArchiveAtTry.empty());
        EXPECT_NE(gArchiveAtTry.back(), "1:0");
        bool opened = false;
        for (const std::string& s : gArchiveAtTry) {
            // Exactly one hold, also while the subVIs load; a count of 10 would give "10" and
            // fail.
            EXPECT_EQ(s.substr(0, 2), "1:");
            opened = opened || s != "1:0";
            // Samples "1:0", "1:5", "1:5" pass; "1:5", "1:0", "1:5" fail, as the archive was let
            // go in between.
            if (opened) {
                EXPECT_EQ(s, gArchiveAtTry.back());
            }
        }
        // Both start at values the checks reject, so the call must really write the zeros.
        int32_t holds = -1;
        RsrcRefnum cached = 1;
        ArchiveCacheState(&holds, &cached);
        EXPECT_EQ(holds, 0);
        EXPECT_EQ(cached, 0u);
        EXPECT_EQ(OpenDescriptors(), before);
        CloseAll();
        EXPECT_TRUE(Loaded().empty());
        CleanUpArchive();
        EXPECT_EQ(Tree(), tree);  // no temporary file left
    }
}

// A link naming a library finds its folder form, and a link naming a
// folder finds the library of that name.
TEST_F(HierarchyLoad, ALibraryAndItsFolderFormStandForEachOther) {
    PutC();
    ASSERT_TRUE(Write(VIDesc("b.vi", "c.vi", "C:\\x\\c.vi"), "x/lib/b.vi"));
    ASSERT_TRUE(Write(VIDesc("a.vi", "b.vi", "C:\\x\\lib.qvar\\b.vi"), "x/a.vi"));
    VIHandle a = Load("C:\\x\\a.vi", "a.vi");
    ExpectABC(a, "C:\\x\\a.vi", "C:\\x\\lib\\b.vi");
    CloseAll();
    // Takes away the first half's a.vi and b.vi, so they cannot serve the second.
    fs::remove_all(fs::path(root_) / "x");
    // The library's own a.vi is only there because Library writes two entries; the path check in
    // ExpectABC tells it from the one in C:\top.
    ASSERT_TRUE(Library("y.qvar", VIDesc("a.vi"), VIDesc("b.vi", "c.vi", "C:\\y\\c.vi")));
    ASSERT_TRUE(Write(VIDesc("a.vi", "b.vi", "C:\\y\\b.vi"), "top/a.vi"));
    a = Load("C:\\top\\a.vi", "a.vi");
    ExpectABC(a, "C:\\top\\a.vi", "C:\\y.qvar\\b.vi");
    CloseAll();
}

// A VI's description resources come from its file found again: in a
// library, or moved into a folder of the search path; gone, 7.
TEST_F(HierarchyLoad, DescriptionsComeFromTheFileFoundAgain) {
    const std::string strings = R"(, "strings": {"TITL": "Sum", "STRG": "adds"})";
    auto title = [](VIHandle vi) {
        UHandle t = (*vi)->title;
        return t ? std::string(reinterpret_cast<const char*>(*t) + 1, (*t)[0]) : "";
    };
    ASSERT_TRUE(Library("lib.qvar", VIDesc("a.vi", "", "", strings), VIDesc("b.vi")));
    VIHandle a = Load("C:\\lib.qvar\\a.vi", "a.vi");
    ASSERT_NE(a, nullptr);
    // Loading alone leaves the title null; LoadVIStrings fetches it on demand.
    EXPECT_EQ((*a)->title, nullptr);
    EXPECT_EQ(LoadVIStrings(a), noErr);
    EXPECT_EQ(title(a), "Sum");
    CloseAll();
    ASSERT_TRUE(Write(VIDesc("s.vi", "", "", strings), "apps/s.vi"));
    VIHandle s = Load("C:\\apps\\s.vi", "s.vi");
    ASSERT_NE(s, nullptr);
    fs::create_directories(fs::path(root_) / "apps/sub");
    // The file moves while its VI is loaded, so the VI's path is out of date and only the search
    // through C:\apps\sub can find it.
    fs::rename(fs::path(root_) / "apps/s.vi", fs::path(root_) / "apps/sub/s.vi");
    int before = OpenDescriptors();
    EXPECT_EQ(LoadVIStrings(s), noErr);
    EXPECT_EQ(title(s), "Sum");
    EXPECT_EQ(OpenDescriptors(), before);
    CloseAll();
    s = Load("C:\\apps\\sub\\s.vi", "s.vi");
    ASSERT_NE(s, nullptr);
    fs::remove(fs::path(root_) / "apps/sub/s.vi");
    EXPECT_EQ(LoadVIStrings(s), fNotFound);
    CloseAll();
}

// Every allocation failing in turn: a whole hierarchy or none, and nothing
// left behind either way.
TEST_F(HierarchyLoad, EveryFailedAllocationLeavesAHierarchyOrNone) {
    PutC();
    ASSERT_TRUE(Write(VIDesc("a.vi", "b.vi", "C:\\apps\\b.vi"), "apps/a.vi"));
    ASSERT_TRUE(Write(VIDesc("b.vi", "c.vi", "C:\\apps\\sub\\c.vi"), "apps/sub/b.vi"));
    ASSERT_TRUE(Library("lib.qvar", VIDesc("a.vi", "b.vi", "C:\\lib.qvar\\b.vi"),
                        VIDesc("b.vi", "c.vi", "C:\\lib.qvar\\c.vi")));
    const struct {
        const char* ref;
        int32_t limit;
    } kRows[] = {{"C:\\apps\\a.vi", kArchiveMemoryLimitDefault},
                 {"C:\\lib.qvar\\a.vi", kArchiveMemoryLimitDefault},
                 {"C:\\lib.qvar\\a.vi", 0}};
    // Loaded once first: the execution threads it starts stay.
    ASSERT_NE(Load("C:\\apps\\a.vi", "a.vi"), nullptr);
    CloseAll();
    EmptyFoundVIFolders();
    SetTopVIFolder(nullptr);
    for (const auto& r : kRows) {
        SCOPED_TRACE(std::string(r.ref) + " " + std::to_string(r.limit));
        ArchiveSetMemoryLimit(r.limit);
        std::set<std::string> tree = Tree();
        // Made outside the counted block, so the path serves every round and is not part of the
        // count.
        Path ref = MakePath(r.ref);
        int before = OpenDescriptors();
        bool loaded = false;
        int k = 0;
        // Each round moves the failure one allocation further, until one load gets through whole.
        // k ends one above that round's number.
        for (; k < 20000 && !loaded; ++k) {
            {
                // The count ends with this block, so the checks after it run with ordinary memory.
                CountedMemory counted(k);
                VIHandle a = LoadAt(ref, "a.vi");
                std::set<std::string> names = Loaded();
                if (a) {
                    // A part that could not be made leaves the VIs it
                    // concerns loaded but not runnable.
                    EXPECT_TRUE(names.count("a.vi")) << k;
                    // A partial hierarchy is accepted but does not end the loop: all three VIs
                    // must be loaded and idle.
                    loaded = names.size() == 3;
                    for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded)
                        loaded = loaded && ((*v)->execState & 15) == 1;
                } else {
                    // No VI: none of the hierarchy stays loaded.
                    EXPECT_TRUE(names.empty()) << k;
                }
                CloseAll();
                // The found folders, the top folder and the archive cache outlast a closed VI, so
                // they are emptied before the live allocations are counted.
                EmptyFoundVIFolders();
                SetTopVIFolder(nullptr);
                CleanUpArchive();
                EXPECT_EQ(counted.Live(), 0) << k;
            }
            int32_t holds = -1;
            RsrcRefnum cached = 1;
            ArchiveCacheState(&holds, &cached);
            EXPECT_EQ(holds, 0) << k;
            EXPECT_EQ(cached, 0u) << k;
            const char* why = nullptr;
            EXPECT_EQ(LinkCheck(&why), 0) << k << (why ? why : "");
            EXPECT_EQ(LoadedVIListHead(), nullptr) << k;
            EXPECT_EQ(OpenDescriptors(), before) << k;
            EXPECT_EQ(Tree(), tree) << k;
            // Stops the same failure from repeating for thousands of rounds. HasFailure covers the
            // whole test, so later rows stop after one round too.
            if (HasFailure()) break;
        }
        FDisposePath(ref);
        EXPECT_TRUE(loaded);
        // Shows that failures were really injected: had none taken effect, the first round would
        // have loaded everything and left k at 1.
        EXPECT_GT(k, 50);
    }
}

}  // namespace
