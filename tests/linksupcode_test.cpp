// Links to code resources, generic resources and script servers on a board
// folder: code resource files written by the test-file writer (tools/vifile)
// with "PLAT", "QVSB" and a library-form code interface node; the query's
// answer and the unit-access object; one CIN shared by two VIs (one init,
// one dispose at the last close); a code resource that is not a CIN refused
// for a data space; places inside a code object; generic resources by id
// and by name; script servers by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/lowregion.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/scriptnode.h"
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

class CodeLinks : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
        ASSERT_EQ(RInit(), noErr);
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        gLinkBadLink = 0;
        std::filesystem::create_directories(root_ + "/vis");
    }
    void TearDown() override {
        while (!vis_.empty()) {
            DisposeVI(vis_.back());
            vis_.pop_back();
        }
        if (LinkRecordTable()) {
            const char* why = nullptr;
            EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
            LinkerExit();
            LinkerPreAlloc(0);
        }
        LoaderHooksSetLoadedVIs(nullptr);
        RExit();
        BoardFolderTest::TearDown();
    }
    // A code resource file of the board, by the writer: "PLAT" and "QVSB"
    // resources of the name (the library's bytes), and more when given.
    void PutCodeFile(const std::string& rel, const std::string& name, const char* lib, const std::string& platform = "69333836",
                     const std::string& more = "") {
        PutCodeBytes(rel, name, LibBytes(lib), platform, more);
    }
    void PutCodeBytes(const std::string& rel, const std::string& name, const std::string& bytes,
                      const std::string& platform = "69333836", const std::string& more = "") {
        std::string dir = tmp_.Path() + "/w";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/code.bin", std::ios::binary) << bytes;
        std::string desc = R"({"version": 3, "type": "QVSB", "creator": "QUEN", "resources": [)"
                           R"({"type": "PLAT", "id": 1, "name": ")" + name + R"(", "hex": ")" + platform + R"("},)"
                           R"({"type": "QVSB", "id": 128, "name": ")" + name + R"(", "file": "code.bin"})" + more + "]}";
        std::ofstream(dir + "/desc.json") << desc;
        int status = 0;
        RunCommand("python3 " RTCORE_VIFILE " rsrc " + dir + "/desc.json " + root_ + "/" + rel + " 2>&1", &status);
        ASSERT_EQ(status, 0) << desc;
    }
    FixtureVI* VI(const std::string& name, int32_t slots = 8) {
        vis_.push_back(MakeVI(name, slots, false));
        AddDataSpace(vis_.back());
        return vis_.back();
    }
    static std::string NameOf(FixtureVI* f) { return Text(static_cast<LinkName*>((*f->vi)->linkName)->name); }
    static int32_t Link(FixtureVI* f, int32_t k, const std::string& target, const char* cls, const std::string& refPath,
                        const TD* td = nullptr) {
        ObjListHead one{1, {f->Slot(k)}};
        B owner = PS(NameOf(f)), t = PS(target);
        Path ref = refPath.empty() ? nullptr : P(refPath);
        int32_t r = LinkRuntimeRef(reinterpret_cast<uint32_t>(f->ds()), &one, owner.data(), Code("VIDS"), t.data(), td,
                                   Code(cls), nullptr, ref);
        if (ref) FDisposePath(ref);
        return r;
    }
    static uint32_t Word(FixtureVI* f, int32_t k) {
        uint32_t w;
        memcpy(&w, reinterpret_cast<uint8_t*>(*f->ds()) + f->Slot(k), 4);
        return w;
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : rec_.Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<FixtureVI*> vis_;
    ReportRecorder rec_;
};

TEST_F(CodeLinks, ACINIsStartedOnceSharedAndStoppedWithItsLastUser) {
    PutCodeFile("vis/mycin.lsb", "mycin", "cin4.dll");
    FixtureVI* a = VI("a.vi");
    FixtureVI* b = VI("b.vi");
    EXPECT_EQ(Link(a, 0, "mycin", "QVSB", "C:\\vis\\mycin.lsb"), 1);
    EXPECT_EQ(gLinkBadLink, 0);
    auto* code = reinterpret_cast<ExtCodeHeader*>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->word8, kCINKind);
    EXPECT_NE(code->word0, 0u);  // the query answered 0: a unit-access object
    EXPECT_EQ(Count("cin query"), 1);
    EXPECT_EQ(Count("cin init"), 1);
    int32_t pub = Pub("mycin", "QVSB");
    ASSERT_NE(pub, 0);
    EXPECT_NE(LinkRec(pub)->extra, 0u);  // the file's path
    // A second VI shares the code: no second start.
    EXPECT_EQ(Link(b, 2, "mycin", "QVSB", "C:\\vis\\mycin.lsb"), 1);
    EXPECT_EQ(Word(b, 2), Word(a, 0));
    EXPECT_EQ(Count("cin init"), 1);
    DisposeVI(vis_.back());
    vis_.pop_back();
    EXPECT_EQ(Count("cin dispose"), 0);
    EXPECT_NE(Pub("mycin", "QVSB"), 0);
    DisposeVI(vis_.back());
    vis_.pop_back();
    EXPECT_EQ(Count("cin dispose"), 1);
    EXPECT_EQ(Pub("mycin", "QVSB"), 0);
}

TEST_F(CodeLinks, AQueryAnsweringOneGivesNoUnitAccessObject) {
    PutCodeFile("vis/q.lsb", "q", "cin4q.dll");
    FixtureVI* a = VI("a.vi");
    Link(a, 0, "q", "QVSB", "C:\\vis\\q.lsb");
    auto* code = reinterpret_cast<ExtCodeHeader*>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->word0, 0u);
    EXPECT_EQ(Count("cin init"), 1);
}

TEST_F(CodeLinks, ADataSpaceTakesOnlyACIN) {
    PutCodeFile("vis/other.lsb", "other", "notcin.dll");
    PutCodeFile("vis/amd.lsb", "amd", "cin4.dll", "31323334");  // not "i386"
    FixtureVI* a = VI("a.vi");
    Link(a, 0, "other", "QVSB", "C:\\vis\\other.lsb");
    EXPECT_EQ(Word(a, 0), 0u);
    EXPECT_EQ(Pub("other", "QVSB"), 0);
    EXPECT_EQ(gLinkBadLink, 1);
    gLinkBadLink = 0;
    Link(a, 1, "amd", "QVSB", "C:\\vis\\amd.lsb");
    EXPECT_EQ(Word(a, 1), 0u);
    EXPECT_EQ(gLinkBadLink, 1);
    gLinkBadLink = 0;
    Link(a, 2, "absent", "QVSB", "C:\\vis\\absent.lsb");
    EXPECT_EQ(gLinkBadLink, 1);
    EXPECT_EQ(Count("cin init"), 0);
}

// A code object owned by a QVSB public that is a relocated block (its own
// size known) takes places from 56 to its size minus 4.
TEST_F(CodeLinks, PlacesInsideACodeObject) {
    PutCodeFile("vis/mycin.lsb", "mycin", "cin4.dll");
    FixtureVI* a = VI("a.vi");
    Link(a, 0, "mycin", "QVSB", "C:\\vis\\mycin.lsb");
    ASSERT_NE(Pub("mycin", "QVSB"), 0);
    auto* owner = static_cast<uint8_t*>(LowRegionAlloc(4096, kLowData));
    ASSERT_NE(owner, nullptr);
    int32_t size = static_cast<int32_t>(LowRegionBlockSize(owner));
    B ownerName = PS("owner"), target = PS("mycin");
    ASSERT_EQ(LinkAddRef(reinterpret_cast<uint32_t>(owner), ownerName.data(), nullptr, Code("QVSB"), 0), 0);
    struct Case {
        int32_t place;
        bool written;
    } cases[] = {{0, false}, {-3, false}, {55, false}, {56, true}, {size - 4, true}, {size - 3, false}};
    for (const Case& c : cases) {
        rec_.Clear();
        memset(owner, 0, static_cast<size_t>(size));
        EXPECT_EQ(LinkRelinkRef(reinterpret_cast<uint32_t>(owner), c.place, ownerName.data(), Code("QVSB"), target.data(),
                                nullptr, Code("QVSB"), nullptr, nullptr),
                  1)
            << c.place;
        bool any = false;
        for (int32_t i = 0; i < size; ++i) any |= owner[i] != 0;
        EXPECT_EQ(any, c.written) << c.place;
        EXPECT_EQ(rec_.Saw("a place inside the code object's own words"), c.place != 0 && !c.written) << c.place;
        LinkUnref(reinterpret_cast<uint32_t>(owner), c.place, ownerName.data(), Code("QVSB"), target.data(), Code("QVSB"));
        for (int32_t i = 0; i < size; ++i) ASSERT_EQ(owner[i], 0) << c.place;
    }
    int32_t op = Pub("owner", "QVSB");
    LinkRec(op)->object = 0;  // the test's own block
    LinkUnlinkPublic(op, LinkNameBucket(LinkRec(op)->name));
    LowRegionFree(owner);
}

TEST_F(CodeLinks, GenericResourcesOfTheFileBeingLoaded) {
    std::string dir = tmp_.Path() + "/g";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/desc.json") << R"({"version": 3, "type": "QVIN", "creator": "QUEN", "resources": [)"
                                         R"({"type": "BLOB", "id": 7, "name": "seven", "text": "the seventh"}]})";
    int status = 0;
    RunCommand("python3 " RTCORE_VIFILE " rsrc " + dir + "/desc.json " + root_ + "/vis/g.vi 2>&1", &status);
    ASSERT_EQ(status, 0);
    Path path = P("C:\\vis\\g.vi");
    RsrcRefnum file = 0;
    ResType type = 0, creator = 0;
    ASSERT_EQ(ROpenFile(path, kRsrcReadOnly, &file, &type, &creator), noErr);
    FixtureVI* a = VI("a.vi");
    auto desc = [](int32_t id) {
        std::vector<uint8_t> d(10);
        uint16_t size = 10;
        uint32_t t = MemTag("BLOB");
        memcpy(d.data(), &size, 2);
        memcpy(d.data() + 2, &t, 4);
        memcpy(d.data() + 6, &id, 4);
        return d;
    };
    // Without a file being loaded: nothing.
    std::vector<uint8_t> byId = desc(7), byName = desc(0), missing = desc(99);
    Link(a, 5, "seven", "GENH", "", reinterpret_cast<const TD*>(byId.data()));
    EXPECT_EQ(Pub("seven", "GENH"), 0);
    B owner = PS("a.vi"), seven = PS("seven");
    LinkUnref(reinterpret_cast<uint32_t>(a->ds()), static_cast<int32_t>(a->Slot(5)), owner.data(), Code("VIDS"),
              seven.data(), Code("GENH"));
    SetCurrentLoad(file, path);
    Link(a, 0, "seven", "GENH", "", reinterpret_cast<const TD*>(byId.data()));
    UHandle h = reinterpret_cast<UHandle>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), AZGetHandleSize(h)), "the seventh");
    // By name (id 0) in another VI's slot: the same public, the real id.
    FixtureVI* b = VI("b.vi");
    Link(b, 1, "seven", "GENH", "", reinterpret_cast<const TD*>(byName.data()));
    EXPECT_EQ(Word(b, 1), Word(a, 0));
    // Twice by id: the public's handle again. It is the linker's, in the
    // application zone, detached from the file.
    Link(b, 4, "seven", "GENH", "", reinterpret_cast<const TD*>(byId.data()));
    EXPECT_EQ(Word(b, 4), Word(a, 0));
    EXPECT_EQ(AZCheckHandle(h), noErr);
    EXPECT_NE(DSCheckHandle(h), noErr);
    // Missing: a public with no handle; a descriptor of another size: none.
    Link(a, 2, "none", "GENH", "", reinterpret_cast<const TD*>(missing.data()));
    EXPECT_NE(Pub("none", "GENH"), 0);
    EXPECT_EQ(Word(a, 2), 0u);
    std::vector<uint8_t> wrong = desc(7);
    wrong[0] = 12;
    wrong.resize(12);
    Link(a, 3, "odd", "GENH", "", reinterpret_cast<const TD*>(wrong.data()));
    EXPECT_EQ(Pub("odd", "GENH"), 0);
    SetCurrentLoad(0, nullptr);
    RCloseFile(file);
    FDisposePath(path);
    // GENH publics stay; their handles go with the linker.
    EXPECT_NE(Pub("seven", "GENH"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), AZGetHandleSize(h)), "the seventh");
}

TEST_F(CodeLinks, AScriptServerIsBoundByItsPlainName) {
    FixtureVI* a = VI("a.vi");
    // A name with a folder is refused; a missing library leaves no public.
    Link(a, 0, "..\\evil.dll", "SFTB", "");
    EXPECT_EQ(Word(a, 0), 0u);
    Link(a, 0, "absent.dll", "SFTB", "");
    EXPECT_EQ(Pub("absent.dll", "SFTB"), 0);
    // A library without the entries: bound, marked as lacking them.
    Put("tb-rt/system/script/plain.dll", LibBytes("helper.dll"));
    Link(a, 1, "plain.dll", "SFTB", "");
    auto* server = reinterpret_cast<ScriptServer*>(static_cast<uintptr_t>(Word(a, 1)));
    ASSERT_NE(server, nullptr);
    EXPECT_NE(server->flags & kScriptServerLacksEntries, 0u);
    EXPECT_NE(server->module, nullptr);
    DisposeVI(vis_.back());
    vis_.pop_back();
    EXPECT_EQ(Pub("plain.dll", "SFTB"), 0);
    EXPECT_EQ(GetModuleHandleA("plain.dll"), nullptr);
}

TEST_F(CodeLinks, EveryAllocationFailingInTurnLeavesTheLinkerWhole) {
    PutCodeFile("vis/mycin.lsb", "mycin", "cin4.dll");
    FixtureVI* a = VI("a.vi");
    bool bound = false;
    for (int n = 0; n < 400 && !bound; ++n) {
        rec_.Clear();
        {
            NoMemory fail(n);
            Link(a, 0, "mycin", "QVSB", "C:\\vis\\mycin.lsb");
        }
        const char* why = nullptr;
        ASSERT_EQ(LinkCheck(&why), 0) << n << ": " << (why ? why : "");
        bound = Word(a, 0) != 0;
        // Started at most once, and stopped when its link goes.
        EXPECT_LE(Count("cin init"), 1) << n;
        B owner = PS("a.vi"), target = PS("mycin");
        LinkUnref(reinterpret_cast<uint32_t>(a->ds()), static_cast<int32_t>(a->Slot(0)), owner.data(), Code("VIDS"),
                  target.data(), Code("QVSB"));
        EXPECT_EQ(Pub("mycin", "QVSB"), 0) << n;
        EXPECT_EQ(Count("cin dispose"), Count("cin init")) << n;
        EXPECT_EQ(GetModuleHandleA("mycin.dll"), nullptr) << n;
    }
    EXPECT_TRUE(bound);
}

// Only the protected external call survives a fault: one in a CIN's init
// (which may hold locks of its own) ends the engine.
TEST_F(CodeLinks, AFaultInACINsInitIsFatal) {
    PutCodeFile("vis/bad.lsb", "bad", "cinfault.dll");
    FixtureVI* a = VI("a.vi");
    EXPECT_DEATH(Link(a, 0, "bad", "QVSB", "C:\\vis\\bad.lsb"), "");
}

// What the version-3 node below counts, at fixed addresses.
int32_t gV3Inits, gV3Disposes;
uint32_t gV3File;

// A relocatable ("MQ") code interface node of interface version 3: one
// entry that reads the selector from its call frame (words 11-13 of its
// header) and counts init (16, keeping the file) and dispose (24) calls.
std::string Version3CIN() {
    std::string block(0x80, '\0');
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&block[at], &v, 4); };
    put32(8, kCINKind);
    put32(12, 0x03000000);  // big-endian in the image
    auto addr = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    std::string code = std::string("\xE8\0\0\0\0\x59", 6) +  // call next ; pop ecx (ecx = block + 0x45)
                       std::string("\x8B\x41\xEB", 3) +         // mov eax,[ecx-21]: the selector at +48
                       std::string("\x83\xF8\x10\x75\x10", 5) +  // cmp eax,16 ; jne dispose
                       std::string("\x8B\x44\x24\x04\xA3", 5); // mov eax,[esp+4] ; mov [file],eax
    auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    code += word(addr(&gV3File)) + std::string("\xFF\x05", 2) + word(addr(&gV3Inits)) + "\xC3";
    code += std::string("\xFF\x05", 2) + word(addr(&gV3Disposes)) + "\xC3";
    block.replace(0x40, code.size(), code);
    std::string head(32, '\0');
    uint16_t total = 32 + 0x80;
    int16_t fields[5] = {static_cast<int16_t>(total), 1, 0, 2, 0};  // last-page bytes, pages, fix-ups, paragraphs, extra
    head[0] = 'M';
    head[1] = 'Q';
    memcpy(&head[2], fields, sizeof fields);
    uint32_t entry = 0x40;
    memcpy(&head[20], &entry, 4);
    return head + block;
}

TEST_F(CodeLinks, AVersion3CINGetsItsCallFrame) {
    PutCodeBytes("vis/v3.lsb", "v3", Version3CIN());
    FixtureVI* a = VI("a.vi");
    gV3Inits = gV3Disposes = 0;
    Link(a, 0, "v3", "QVSB", "C:\\vis\\v3.lsb");
    auto* code = reinterpret_cast<ExtCodeHeader*>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->version, 3u);
    EXPECT_EQ(gV3Inits, 1);
    EXPECT_NE(gV3File, 0u);
    EXPECT_NE(code->word0, 0u);  // no query: a unit-access object
    const uint32_t* w = reinterpret_cast<const uint32_t*>(code);
    EXPECT_EQ(w[kCodeFrame], 0u);
    EXPECT_EQ(w[kCodeFrame + 1], kCINInitSelector);
    EXPECT_EQ(w[kCodeFrame + 2], GetSetQVInfo(4, 0));
    DisposeVI(vis_.back());
    vis_.pop_back();
    EXPECT_EQ(gV3Disposes, 1);
    EXPECT_EQ(gV3Inits, 1);
}

// A relocatable image of the independent writer (tests/mqimage.py), version
// 2, made a CIN: started through its call frame, its entry (which checks
// every fix-up) run by the init.
TEST_F(CodeLinks, AVersion2ImageOfTheIndependentWriterStartsAsACIN) {
    std::string dir = tmp_.Path() + "/mq";
    int status = 0;
    RunCommand("python3 " RTCORE_TESTS_DIR "/mqimage.py " + dir + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    PutCodeBytes("vis/mq2.lsb", "mq2", ReadHostFile(dir + "/ok_cin.mq"));
    FixtureVI* a = VI("a.vi");
    gLinkBadLink = 0;
    Link(a, 0, "mq2", "QVSB", "C:\\vis\\mq2.lsb");
    std::string lines;
    for (const std::string& l : rec_.Lines()) lines += l + "\n";
    EXPECT_EQ(gLinkBadLink, 0) << lines;
    auto* code = reinterpret_cast<ExtCodeHeader*>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->version, 2u);
    EXPECT_NE(code->word0, 0u);  // no query below version 4: a unit-access object
    const uint32_t* w = reinterpret_cast<const uint32_t*>(code);
    EXPECT_EQ(w[kCodeFrame + 1], kCINInitSelector);
    // The entry ran: 42 in the first word of the extra page (block offset 0x90).
    EXPECT_EQ(w[0x90 / 4], 42u);
    DisposeVI(vis_.back());
    vis_.pop_back();
    EXPECT_EQ(Pub("mq2", "QVSB"), 0);
}

TEST_F(CodeLinks, ACINWaitingForItsOwnLinkStartsWhenItBinds) {
    auto streams = WriteStreams({{"outer", R"({"owners": [{"class": "QVSB", "name": "outer", "entries": [)"
                                           R"({"class": "QVSB", "name": "inner", "places": [60]}]}]})", ""}});
    const B& lis = streams["outer"].bytes;
    ASSERT_FALSE(lis.empty());
    std::string hex = HexText(std::string(lis.begin(), lis.end()));
    PutCodeFile("vis/outer.lsb", "outer", "cin4.dll", "69333836",
                R"(, {"type": "LIsb", "id": 128, "name": "outer", "hex": ")" + hex + R"("})");
    FixtureVI* a = VI("a.vi");
    FixtureVI* b = VI("b.vi");
    Link(a, 0, "outer", "QVSB", "C:\\vis\\outer.lsb");
    auto* outer = reinterpret_cast<ExtCodeHeader*>(static_cast<uintptr_t>(Word(a, 0)));
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(Count("cin init"), 0);  // its own link is missing
    EXPECT_EQ(outer->word0, 0u);
    PutCodeFile("vis/inner.lsb", "inner", "cin4q.dll");
    Link(b, 0, "inner", "QVSB", "C:\\vis\\inner.lsb");
    EXPECT_EQ(Count("cin init"), 2);  // inner, then outer
    EXPECT_NE(outer->word0, 0u);
    while (!vis_.empty()) {
        DisposeVI(vis_.back());
        vis_.pop_back();
    }
    EXPECT_EQ(Count("cin dispose"), 2);
}

}  // namespace
