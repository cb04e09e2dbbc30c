// Links to external functions and libraries on a board folder: the name
// and extension rules, two functions sharing one library until the last
// goes, a missing function, where a library is sought (the VI's folder,
// the engine's, a dependency there, 8.3 names), the type letters, the
// folder search with subfolders and shortcuts, and memory failures.
#include "qvsource/loader/extfunc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/libtable.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/loader.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "tests/linkfixture.h"
#include "tests/testsupport.h"

using namespace linktest;

namespace {

std::string LibBytes(const char* name) { return ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/" + name); }

Path P(const std::string& text) {
    Path p = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
    return p;
}

std::string PStrText(ConstPStr p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

TEST(ExtFuncNames, SplitAndMap) {
    struct Case {
        std::string name;
        int answer;
        std::string lib, fn;
        char type;
    } cases[] = {
        {"xcall.dll:x_four0E", 1, "xcall.dll", "x_four", 'C'},
        {"xcall:x_four0F", 1, "xcall.dll", "x_four", 'D'},
        {"lib.SO:f0E", 1, "lib.dll", "f", 'C'},
        {"lib.shlb:f0E", 1, "lib.dll", "f", 'C'},
        {"lib.*:f0E", 1, "lib.dll", "f", 'C'},
        {"lib.xyz:f0E", 1, "lib.xyz", "f", 'C'},
        {"xcall:x_four0G", 0, "xcall", "x_four", 'G'},  // other letters: unmapped
        {"a:b0E", 1, "a.dll", "b", 'C'},
        {"a:0E", 0, "", "", 0},                          // the colon too late
        {"nocolon0E", 0, "", "", 0},
        {"", 0, "", "", 0},
    };
    for (const Case& c : cases) {
        B name = PS(c.name);
        uint8_t lib[kExtNameBufSize], fn[kExtNameBufSize], type = 0xFF;
        EXPECT_EQ(ParseExtFuncName(name.data(), lib, fn, &type), c.answer) << c.name;
        EXPECT_EQ(PStrText(lib), c.lib) << c.name;
        EXPECT_EQ(PStrText(fn), c.fn) << c.name;
        EXPECT_EQ(lib[lib[0] + 1], 0) << c.name;  // also C strings
        EXPECT_EQ(fn[fn[0] + 1], 0) << c.name;
        EXPECT_EQ(type, static_cast<uint8_t>(c.type)) << c.name;
    }
    struct Map {
        std::string in, out;
    } maps[] = {{"lib", "lib.dll"}, {"lib.DLL", "lib.dll"}, {"lib.so", "lib.dll"},   {"lib.Sl", "lib.dll"},
                {"lib.SHLB", "lib.dll"}, {"lib.*", "lib.dll"}, {"lib.txt", "lib.txt"}, {"a.b.so", "a.b.dll"},
                {"lib.s", "lib.s"}, {std::string(253, 'x'), std::string(253, 'x')}};
    for (const Map& m : maps) {
        uint8_t buf[kExtNameBufSize] = {};
        buf[0] = static_cast<uint8_t>(m.in.size());
        memcpy(buf + 1, m.in.data(), m.in.size());
        MapLibExtension(buf);
        EXPECT_EQ(PStrText(buf), m.out) << m.in;
    }
}

// A linker and a board folder per test, with VIs whose data spaces hold
// the call slots.
class ExtFunc : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        gLinkBadLink = 0;
        std::filesystem::create_directories(root_ + "/tb-rt/system");
        std::filesystem::create_directories(root_ + "/vis");
    }
    void TearDown() override {
        while (!vis_.empty()) {
            DisposeVI(vis_.back());
            vis_.pop_back();
        }
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(Publics(), 0);
        LinkerExit();
        LinkerPreAlloc(0);
        LoaderHooksSetLoadedVIs(nullptr);
        BoardFolderTest::TearDown();
    }
    static int32_t Publics() {
        int32_t n = 0;
        for (int32_t i = 1; i < reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity; ++i)
            n += LinkRecIsPublic(LinkRec(i));
        return n;
    }
    FixtureVI* VI(const std::string& name, int32_t slots = 8) {
        vis_.push_back(MakeVI(name, slots, false));
        AddDataSpace(vis_.back());
        return vis_.back();
    }
    static std::string NameOf(FixtureVI* f) { return Text(static_cast<LinkName*>((*f->vi)->linkName)->name); }
    // The caller's call slot k gets a link to the function; refPath (when
    // given) is the library's path as the VI recorded it.
    static int32_t Link(FixtureVI* f, int32_t k, const std::string& fn, const std::string& refPath = "") {
        ObjListHead one{1, {f->Slot(k)}};
        B owner = PS(NameOf(f)), target = PS(fn);
        Path ref = refPath.empty() ? nullptr : P(refPath);
        int32_t r = LinkRuntimeRef(reinterpret_cast<uint32_t>(f->ds()), &one, owner.data(), Code("VIDS"), target.data(),
                                   nullptr, Code("XFun"), nullptr, ref);
        if (ref) FDisposePath(ref);
        return r;
    }
    static int32_t Unlink(FixtureVI* f, int32_t k, const std::string& fn) {
        B owner = PS(NameOf(f)), target = PS(fn);
        return LinkUnref(reinterpret_cast<uint32_t>(f->ds()), static_cast<int32_t>(f->Slot(k)), owner.data(),
                         Code("VIDS"), target.data(), Code("XFun"));
    }
    static uint32_t Word(FixtureVI* f, int32_t k) {
        uint32_t w;
        memcpy(&w, reinterpret_cast<uint8_t*>(*f->ds()) + f->Slot(k), 4);
        return w;
    }
    static uint32_t Address(const char* lib, const char* fn) {
        HMODULE m = GetModuleHandleA(lib);
        return m ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(m, fn))) : 0;
    }
    std::vector<FixtureVI*> vis_;
    ReportRecorder rec_;
};

TEST_F(ExtFunc, TwoFunctionsShareOneLibraryUntilTheSecondGoes) {
    Put("tb-rt/system/xcall.dll", LibBytes("xcall.dll"));
    FixtureVI* a = VI("a.vi");
    ASSERT_EQ(Link(a, 0, "xcall.dll:x_four0E"), 1);
    ASSERT_EQ(Link(a, 2, "xcall:x_four_s0F"), 1);
    EXPECT_EQ(gLinkBadLink, 0);
    ASSERT_NE(GetModuleHandleA("xcall.dll"), nullptr);
    EXPECT_EQ(Word(a, 0), Address("xcall.dll", "x_four"));
    EXPECT_EQ(Word(a, 2), Address("xcall.dll", "x_four_s"));
    EXPECT_NE(Word(a, 0), 0u);
    int32_t lib = Pub("xcall.dll", "XLib");
    ASSERT_NE(lib, 0);
    // Each function public holds a copy of the library's path.
    int32_t f = Pub("xcall.dll:x_four0E", "XFun");
    ASSERT_NE(f, 0);
    EXPECT_EQ(FPathCmp(reinterpret_cast<Path>(LinkRec(f)->extra), reinterpret_cast<Path>(LinkRec(lib)->extra)), 0);
    // The call through the slot reaches the function.
    auto four = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t, int32_t)>(static_cast<uintptr_t>(Word(a, 0)));
    EXPECT_EQ(four(1, 2, 3, 4), 10);

    EXPECT_EQ(Unlink(a, 0, "xcall.dll:x_four0E"), 1);
    EXPECT_EQ(Word(a, 0), 0u);
    EXPECT_NE(GetModuleHandleA("xcall.dll"), nullptr);
    EXPECT_EQ(Pub("xcall.dll", "XLib"), lib);
    EXPECT_EQ(Unlink(a, 2, "xcall:x_four_s0F"), 1);
    EXPECT_EQ(GetModuleHandleA("xcall.dll"), nullptr);
    EXPECT_EQ(Pub("xcall.dll", "XLib"), 0);
}

TEST_F(ExtFunc, AMissingFunctionLeavesZeroAndTheBadLinkFlag) {
    Put("tb-rt/system/xcall.dll", LibBytes("xcall.dll"));
    FixtureVI* a = VI("a.vi");
    FixtureVI* b = VI("b.vi");
    Link(a, 0, "xcall.dll:no_such0E");
    EXPECT_EQ(Word(a, 0), 0u);
    EXPECT_EQ(gLinkBadLink, 1);
    gLinkBadLink = 0;
    // A second caller of the same missing function: the same.
    Link(b, 1, "xcall.dll:no_such0E");
    EXPECT_EQ(Word(b, 1), 0u);
    EXPECT_EQ(gLinkBadLink, 1);
    // A library that is nowhere: no public, the flag.
    gLinkBadLink = 0;
    Link(a, 2, "nowhere.dll:f0E");
    EXPECT_EQ(Pub("nowhere.dll", "XLib"), 0);
    EXPECT_EQ(gLinkBadLink, 1);
}

TEST_F(ExtFunc, WhereALibraryIsSought) {
    // helper.dll and xcall.dll under one name tell the folders apart.
    Put("vis/xc.dll", LibBytes("xcall.dll"));
    Put("tb-rt/system/xc.dll", LibBytes("helper.dll"));
    FixtureVI* a = VI("a.vi");
    // In the VI's folder and the engine's: the VI's loads.
    Link(a, 0, "xc.dll:x_four0E", "C:\\vis\\xc.dll");
    EXPECT_NE(Word(a, 0), 0u);
    EXPECT_EQ(Word(a, 0), Address("xc.dll", "x_four"));
    Unlink(a, 0, "xc.dll:x_four0E");
    ASSERT_EQ(GetModuleHandleA("xc.dll"), nullptr);

    // Only in the engine folder: it loads from there, without the host.
    Put("tb-rt/system/only.dll", LibBytes("helper.dll"));
    rec_.Clear();
    Link(a, 1, "only.dll:helper_value0E", "C:\\vis\\only.dll");
    EXPECT_NE(Word(a, 1), 0u);
    EXPECT_FALSE(rec_.Saw("Get it from Host"));
    Unlink(a, 1, "only.dll:helper_value0E");

    // A library in the VI's folder that needs one only in the engine's.
    Put("vis/needer.dll", LibBytes("needer.dll"));
    Put("tb-rt/system/helper.dll", LibBytes("helper.dll"));
    Link(a, 2, "needer.dll:needer_value0E", "C:\\vis\\needer.dll");
    ASSERT_NE(Word(a, 2), 0u);
    EXPECT_EQ(reinterpret_cast<int (*)()>(static_cast<uintptr_t>(Word(a, 2)))(), 1235);
    Unlink(a, 2, "needer.dll:needer_value0E");

    // Names are 8.3 on the board: a long name is not found (and no host
    // answers), so no library and the flag.
    Put("vis/averylongname.dll", LibBytes("xcall.dll"));
    gLinkBadLink = 0;
    Link(a, 3, "averylongname.dll:x_four0E", "C:\\vis\\averylongname.dll");
    EXPECT_EQ(Pub("averylongname.dll", "XLib"), 0);
    EXPECT_EQ(gLinkBadLink, 1);
}

TEST_F(ExtFunc, OnlyTheLettersEAndFTakeTheFolderAndTheMapping) {
    Put("vis/xcall.dll", LibBytes("xcall.dll"));
    FixtureVI* a = VI("a.vi");
    // G: the recorded path as it is (the library itself), no mapping.
    Link(a, 0, "xcall.dll:x_four0G", "C:\\vis\\xcall.dll");
    EXPECT_NE(Word(a, 0), 0u);
    Unlink(a, 0, "xcall.dll:x_four0G");
    // G without its extension: "xcall" is not "xcall.dll".
    gLinkBadLink = 0;
    Link(a, 1, "xcall:x_four0G", "C:\\vis\\xcall");
    EXPECT_EQ(Word(a, 1), 0u);
    EXPECT_EQ(gLinkBadLink, 1);
    // E maps the name and takes the recorded path's folder.
    Link(a, 2, "xcall:x_four0E", "C:\\vis\\elsewhere.so");
    EXPECT_NE(Word(a, 2), 0u);
    Unlink(a, 2, "xcall:x_four0E");
}

TEST_F(ExtFunc, TheFolderSearchFollowsSubfoldersButNotShortcutsUp) {
    // C:\lib\a\b\xc.dll; shortcuts back to an ancestor and between siblings.
    Put("lib/a/b/xc.dll", LibBytes("xcall.dll"));
    std::filesystem::create_directories(root_ + "/lib/c");
    std::filesystem::create_directory_symlink(root_ + "/lib", root_ + "/lib/a/up");
    std::filesystem::create_directory_symlink(root_ + "/lib/c", root_ + "/lib/a/toc");
    std::filesystem::create_directory_symlink(root_ + "/lib/a", root_ + "/lib/c/toa");
    B name = PS("xc.dll");
    Path folder = P("C:\\lib");
    EXPECT_EQ(XLibSearchFolder(folder, name.data(), 0), 0);
    Path same = P("C:\\lib");
    EXPECT_EQ(FPathCmp(folder, same), 0);
    EXPECT_EQ(XLibSearchFolder(folder, name.data(), 1), 1);
    uint8_t last[256];
    FNamePtr(folder, last);
    EXPECT_EQ(PStrText(last), "xc.dll");
    EXPECT_EQ(FExists(folder), 1);
    // Not there at all: every folder once, the path as it was.
    B other = PS("none.dll");
    Path again = P("C:\\lib");
    EXPECT_EQ(XLibSearchFolder(again, other.data(), 1), 0);
    EXPECT_EQ(FPathCmp(again, same), 0);
    EXPECT_TRUE(rec_.Saw("not following ancestor dir link C:\\lib\\a\\up"));
    for (Path p : {folder, same, again}) FDisposePath(p);
}

TEST_F(ExtFunc, TheFolderSearchGoesNoDeeperThanItsBound) {
    std::string deep = "deep", shallow = "shallow";
    for (int i = 0; i < kXLibSearchDepth + 2; ++i) deep += "/d";
    for (int i = 0; i < 4; ++i) shallow += "/d";
    Put(deep + "/xc.dll", "x");
    Put(shallow + "/xc.dll", "x");
    B name = PS("xc.dll");
    Path far = P("C:\\deep"), near = P("C:\\shallow");
    EXPECT_EQ(XLibSearchFolder(far, name.data(), 1), 0);
    EXPECT_EQ(XLibSearchFolder(near, name.data(), 1), 1);
    FDisposePath(far);
    FDisposePath(near);
}

TEST_F(ExtFunc, MemoryFailuresLeaveNoPublicAndTheLinkerWhole) {
    Put("tb-rt/system/xcall.dll", LibBytes("xcall.dll"));
    FixtureVI* a = VI("a.vi");
    bool bound = false;
    for (int n = 0; n < 200 && !bound; ++n) {
        {
            NoMemory fail(n);
            Link(a, 0, "xcall.dll:x_four0E");
        }
        const char* why = nullptr;
        ASSERT_EQ(LinkCheck(&why), 0) << n << ": " << (why ? why : "");
        bound = Word(a, 0) != 0;
        Unlink(a, 0, "xcall.dll:x_four0E");
        EXPECT_EQ(Pub("xcall.dll:x_four0E", "XFun"), 0) << n;
        if (Pub("xcall.dll", "XLib")) {
            const char* what = "no XLib public stays";
            ADD_FAILURE() << n << ": " << what;
        }
        EXPECT_EQ(Pub("xcall.dll", "XLib"), 0) << n;
        EXPECT_EQ(GetModuleHandleA("xcall.dll"), nullptr) << n;
    }
    EXPECT_TRUE(bound);
}

}  // namespace
