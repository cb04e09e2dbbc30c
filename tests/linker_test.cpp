// Linking, resolving and unlinking, with link-information streams written
// by the test-file writer and class methods that record every call: what
// each stream makes and binds, the load answers, duplicate entries, VIs
// that call each other, class matching, renames, run-time references and
// their removal, and the malformed streams that must make nothing.
#include "qvsource/loader/linker.h"

#include <gtest/gtest.h>
#include <time.h>

#include "mgsource/mgstring.h"
#include "tests/linkfixture.h"

using namespace linktest;

namespace {

using Log = std::vector<std::string>;

// The writer's example: a VI owner with a subVI (a typed link with a
// relative path) and an external function, and a data-space owner with an
// external library.
const char* kExample = R"({"owners": [
  {"class": "QVIN", "name": "top.vi", "words": [1, 2], "entries": [
    {"class": "QVIN", "name": "sub.vi", "places": [312, 316], "td": {"code": "ConPane", "terms": ["I32"]},
     "path": {"type": 1, "names": ["sub.vi"]}, "identity": [1, 2, 3]},
    {"class": "XFun", "name": "f", "places": [400], "path": null}]},
  {"class": "VIDS", "name": "top.vi", "entries": [
    {"class": "XLib", "name": "lib.dll", "places": [], "path": {"type": 0, "names": ["C", "lib.dll"]}}]}]})";

// One QVIN owner with entries given as [class, name, place] triples.
std::string Owner(const std::string& cls, const std::string& name,
                  const std::vector<std::array<std::string, 3>>& entries, bool paths = false) {
    std::string s = R"({"class": ")" + cls + R"(", "name": ")" + name + R"(", "entries": [)";
    for (size_t i = 0; i < entries.size(); ++i) {
        s += (i ? ", " : "") + std::string(R"({"class": ")") + entries[i][0] + R"(", "name": ")" + entries[i][1] +
             R"(", "places": [)" + entries[i][2] + "]";
        if (paths) s += R"(, "path": {"type": 1, "names": [")" + entries[i][1] + R"("]})";
        s += "}";
    }
    return s + "]}";
}
std::string StreamOf(const std::vector<std::string>& owners) {
    std::string s = R"({"owners": [)";
    for (size_t i = 0; i < owners.size(); ++i) s += (i ? ", " : "") + owners[i];
    return s + "]}";
}

class LinkerStreams : public LinkerTest {
  protected:
    void SetUp() override {
        LinkerTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
        InstallRecorders(true);
    }
    static int32_t AddPublic(const std::string& name, const char* cls, uint32_t object = 0x5000) {
        return LinkAddRef(object, PS(name).data(), nullptr, Code(cls), 0);
    }
};

TEST_F(LinkerStreams, TheExampleStreamMakesItsRecordsAndWaits) {
    auto s = WriteStreams({{"ex", kExample, ""}});
    int32_t why = -1;
    EXPECT_EQ(Load(0x100, s["ex"].bytes, &why), 0);  // the last load answer
    EXPECT_EQ(why, kLinkInfoOk);
    Log log = TakeLog();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].rfind("load sub.vi by QVIN td", 0), 0u) << log[0];
    EXPECT_EQ(log[0].substr(log[0].size() - 5), " path");
    EXPECT_EQ(log[1], "unpatch sub.vi.QVIN <- top.vi.QVIN -1");
    EXPECT_EQ(log[2], "load f by QVIN");
    EXPECT_EQ(log[3], "unpatch f.XFun <- top.vi.QVIN -1");
    EXPECT_EQ(log[4], "load lib.dll by VIDS path");
    EXPECT_EQ(log[5], "unpatch lib.dll.XLib <- top.vi.VIDS -1");
    Check("after the stream");

    int32_t vi = Pub("top.vi", "QVIN");
    ASSERT_NE(vi, 0);
    int32_t sub = RefOf(vi, "sub.vi");
    EXPECT_TRUE(Waiting(sub));
    EXPECT_EQ(PlacesOf(sub), (std::vector<uint32_t>{312, 316}));
    // The type in native form, as the TD builders lay it out.
    tdb::B pane = tdb::ConPane({0}, {tdb::I32()});
    ASSERT_NE(LinkRecType(LinkRec(sub)), nullptr);
    EXPECT_EQ(tdb::B(LinkRecType(LinkRec(sub)), LinkRecType(LinkRec(sub)) + TDSize(LinkRecType(LinkRec(sub)))), pane);
    EXPECT_NE(LinkRec(sub)->extra, 0u);
    EXPECT_EQ(LinkRec(RefOf(vi, "f"))->extra, 0u);  // a null path is none

    // The subVI comes: bound and patched, with the public's identity.
    EXPECT_EQ(AddPublic("SUB.VI", "QVIN"), 0);
    EXPECT_EQ(TakeLog(), (Log{"patch sub.vi.QVIN <- top.vi.QVIN -1"}));
    EXPECT_FALSE(Waiting(sub));
    Check("after the subVI");
    RemoveAll();
    EXPECT_EQ(Records(), 0);
    EXPECT_EQ(Names(), 0);
}

TEST_F(LinkerStreams, ADuplicateEntryJoinsItsPlacesAndPatchesThem) {
    // The duplicate's places are the first entry's + 4; once bound, a
    // second stream of the same owner name is refused, so the duplicate is
    // shown both on a waiting and on a bound reference.
    std::string one = StreamOf({Owner("QVIN", "a.vi", {{{"QVIN", "s.vi", "400, 404"}}})});
    auto s = WriteStreams({{"dup", one, "duplicate"}});
    {
        ReportRecorder rec;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Load(0x100, s["dup"].bytes), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error Message =Purging redundant reference"), std::string::npos);
    }
    int32_t ref = RefOf(Pub("a.vi", "QVIN"), "s.vi");
    EXPECT_EQ(PlacesOf(ref), (std::vector<uint32_t>{400, 404, 408}));
    TakeLog();
    EXPECT_EQ(AddPublic("s.vi", "QVIN"), 0);
    EXPECT_EQ(TakeLog(), (Log{"patch s.vi.QVIN <- a.vi.QVIN -1"}));
    LinkRemovePublic(PS("a.vi").data(), Code("QVIN"));
    TakeLog();
    // Bound before the duplicate: its new place is patched at once.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Load(0x100, s["dup"].bytes), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TakeLog(), (Log{"patch s.vi.QVIN <- a.vi.QVIN -1", "patch s.vi.QVIN <- a.vi.QVIN 2"}));
    EXPECT_EQ(PlacesOf(RefOf(Pub("a.vi", "QVIN"), "s.vi")), (std::vector<uint32_t>{400, 404, 408}));
    Check("after the duplicates");
}

TEST_F(LinkerStreams, LoadAnswers) {
    std::string desc = StreamOf(
        {Owner("QVIN", "o.vi", {{{"QVIN", "x1", "312"}}, {{"QVIN", "x2", "316"}}, {{"QVIN", "x3", "320"}}}, true)});
    auto s = WriteStreams({{"s", desc, ""}});
    const B& stream = s["s"].bytes;
    struct Case {
        const char* what;
        int32_t answer;       // of x1's load
        bool makes;           // the load makes x1's public
        int32_t result;
        std::vector<bool> waits;  // x1, x2, x3 (x2 is present before)
        int32_t loads;
    } cases[] = {
        {"1, made", 1, true, 1, {false, false, true}, 2},
        {"2, made", 2, true, 1, {false, false, true}, 2},
        {"1, nothing made", 1, false, 1, {true, false, true}, 2},
        {"6: no further loads", 6, true, 6, {false, false, true}, 1},
        {"5: cancelled", 5, false, 5, {true}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec().answers = {{"x1", c.answer}, {"x3", 1}};
        Rec().actions.clear();
        if (c.makes) Rec().actions["x1"] = [] { AddPublic("x1", "QVIN", 0x71); };
        AddPublic("x2", "QVIN", 0x72);
        TakeLog();
        EXPECT_EQ(Load(0x100, stream), c.result);
        int32_t loads = 0;
        for (const std::string& l : TakeLog()) loads += l.rfind("load", 0) == 0;
        EXPECT_EQ(loads, c.loads);
        int32_t o = Pub("o.vi", "QVIN");
        ASSERT_NE(o, 0);
        for (size_t k = 0; k < 3; ++k) {
            int32_t ref = RefOf(o, "x" + std::to_string(k + 1));
            if (k < c.waits.size())
                EXPECT_EQ(Waiting(ref), c.waits[k]) << k;
            else
                EXPECT_EQ(ref, 0) << k;  // not read after the cancel
        }
        Check(c.what);
        RemoveAll();
        EXPECT_EQ(Records(), 0);
    }
    // A present target and a path set 1 after a failed load; LinkFromLinkInfo
    // tells that one reference waits.
    Rec().answers = {};
    Rec().actions.clear();
    AddPublic("x2", "QVIN", 0x72);
    AddPublic("x3", "QVIN", 0x73);
    EXPECT_EQ(Load(0x100, stream), 1);
    EXPECT_TRUE(Waiting(RefOf(Pub("o.vi", "QVIN"), "x1")));
    RemoveAll();
    AddPublic("x2", "QVIN", 0x72);
    AddPublic("x3", "QVIN", 0x73);
    UHandle h = HandleOf(stream);
    int32_t why = -1;
    EXPECT_EQ(LinkFromLinkInfo(0x100, h, nullptr, &why), 0);
    EXPECT_EQ(why, kLinkInfoOk);
    RemoveAll();
    for (const char* n : {"x1", "x2", "x3"}) AddPublic(n, "QVIN");
    EXPECT_EQ(LinkFromLinkInfo(0x100, h, nullptr, &why), 1);
    // The owner is public already: 0, reported, nothing read.
    {
        ReportRecorder rec;
        EXPECT_EQ(LinkFromLinkInfo(0x100, h, nullptr, &why), 0);
        EXPECT_EQ(why, kLinkInfoOwnerPublic);
        EXPECT_TRUE(rec.Saw("DevAssert \"linker\""));
    }
    AZDisposeHandle(h);
}

TEST_F(LinkerStreams, VIsCallingEachOtherThroughALoadMethod) {
    auto s = WriteStreams({{"a", StreamOf({Owner("QVIN", "A.vi", {{{"QVIN", "B.vi", "312"}}})}), ""},
                           {"b", StreamOf({Owner("QVIN", "B.vi", {{{"QVIN", "A.vi", "312"}}})}), ""}});
    B b = s["b"].bytes;
    Rec().answers = {{"B.vi", 1}};
    Rec().actions["B.vi"] = [b] { EXPECT_EQ(Load(0x200, b), 1); };
    EXPECT_EQ(Load(0x100, s["a"].bytes), 1);
    EXPECT_EQ(TakeLog(), (Log{"load B.vi by QVIN", "patch A.vi.QVIN <- B.vi.QVIN -1", "patch B.vi.QVIN <- A.vi.QVIN -1"}));
    EXPECT_FALSE(Waiting(RefOf(Pub("A.vi", "QVIN"), "B.vi")));
    EXPECT_FALSE(Waiting(RefOf(Pub("B.vi", "QVIN"), "A.vi")));
    Check("after both");
    // Unlinking one sends the other's reference back to waiting; loading
    // it again binds the references in their former order.
    for (const char* c : {"C1", "C2"}) {
        std::string d = StreamOf({Owner("QVIN", c, {{{"QVIN", "A.vi", "320"}}})});
        auto cs = WriteStreams({{"c", d, ""}});
        Load(0x300, cs["c"].bytes);
    }
    TakeLog();
    LinkRemovePublic(PS("A.vi").data(), Code("QVIN"));
    Log unlinked = TakeLog();
    EXPECT_EQ(unlinked.size(), 4u);  // B's, C1's and C2's reference, then A's own
    EXPECT_EQ(unlinked[0], "unpatch A.vi.QVIN <- B.vi.QVIN -1");
    EXPECT_TRUE(Waiting(RefOf(Pub("B.vi", "QVIN"), "A.vi")));
    Check("after the unlink");
    Rec().answers = {{"B.vi", 1}};
    Rec().actions.clear();
    Load(0x100, s["a"].bytes);
    EXPECT_EQ(TakeLog(), (Log{"patch B.vi.QVIN <- A.vi.QVIN -1", "patch A.vi.QVIN <- B.vi.QVIN -1",
                              "patch A.vi.QVIN <- C1.QVIN -1", "patch A.vi.QVIN <- C2.QVIN -1"}));
}

TEST_F(LinkerStreams, ProxyAndPolymorphicClassesBindToVIs) {
    auto s = WriteStreams({{"s", StreamOf({Owner("QVIN", "o.vi",
                                                 {{{"QVPR", "p1", "312"}}, {{"POLY", "p2", "316"}},
                                                  {{"QVIN", "q1", "320"}}, {{"QVIN", "q2", "324"}}})}),
                            ""}});
    AddPublic("p1", "QVIN");
    AddPublic("q1", "QVPR");
    Load(0x100, s["s"].bytes);
    int32_t o = Pub("o.vi", "QVIN");
    EXPECT_FALSE(Waiting(RefOf(o, "p1")));  // a QVPR reference, a QVIN public before
    EXPECT_FALSE(Waiting(RefOf(o, "q1")));  // a QVIN reference, a QVPR public before
    EXPECT_TRUE(Waiting(RefOf(o, "p2")));
    EXPECT_TRUE(Waiting(RefOf(o, "q2")));
    AddPublic("p2", "QVIN");  // POLY reference, QVIN public after
    AddPublic("q2", "POLY");  // QVIN reference, POLY public after
    EXPECT_FALSE(Waiting(RefOf(o, "p2")));
    EXPECT_FALSE(Waiting(RefOf(o, "q2")));
    // A second QVPR public of one name is made only once.
    EXPECT_EQ(AddPublic("q1", "QVPR"), 1);
    Check("after the classes");
}

TEST_F(LinkerStreams, RenamingTheFirstOwner) {
    std::string entries = R"(, "entries": [{"class": "XFun", "name": "f", "places": [8], "path": null}]}]})";
    auto named = [&](const std::string& n) { return R"({"owners": [{"class": "QVSB", "name": ")" + n + "\"" + entries; };
    auto s = WriteStreams({{"old", named("top.vi"), ""}, {"long", named("a far longer name.vi"), ""},
                           {"short", named("t"), ""}, {"even", named("ab"), ""}});
    for (const char* to : {"long", "short", "even"}) {
        SCOPED_TRACE(to);
        UHandle h = HandleOf(s["old"].bytes);
        std::string n = std::string(to) == "long" ? "a far longer name.vi" : std::string(to) == "short" ? "t" : "ab";
        ASSERT_EQ(LinkInfoSetName(h, PS(n).data()), noErr);
        EXPECT_EQ(B(*h, *h + AZGetHandleSize(h)), s[to].bytes);
        AZDisposeHandle(h);
    }
    UHandle empty = AZNewHandle(0);
    EXPECT_EQ(LinkInfoSetName(empty, PS("x").data()), mgArgErr);
    AZDisposeHandle(empty);
}

TEST_F(LinkerStreams, MalformedStreamsMakeNothing) {
    std::string base = StreamOf(
        {R"({"class": "QVIN", "name": "top.v", "words": [7], "entries": [
            {"class": "QVIN", "name": "sub.v", "places": [312, 316], "td": "I32",
             "path": {"type": 1, "names": ["sub.v"]}}]})",
         Owner("QVSB", "cr1", {{{"XFun", "fn", "8"}}})});
    auto s = WriteStreams({{"base", base, ""},
                           {"no_first_tag1", base, "no_first_tag1"},
                           {"wrong_count", base, "wrong_count"},
                           {"no_tag3", base, "no_tag3"},
                           {"skipped_words", base, "skipped_words"}});
    const Stream& good = s["base"];
    ASSERT_FALSE(good.bytes.empty());
    struct Case {
        std::string what;
        B bytes;
        int32_t out;
    };
    std::vector<Case> cases;
    // Every truncation: those at an owner's start are whole streams of the
    // owners before.
    for (const auto& [off, what] : good.fields) {
        bool whole = what == "owner_1_tag" || what == "closing_word" || what == "owner_0_tag";
        cases.push_back({"cut before " + what, B(good.bytes.begin(), good.bytes.begin() + off),
                         whole ? kLinkInfoOk : kLinkInfoMalformed});
    }
    cases.push_back({"one stray byte at the end", good.bytes, kLinkInfoOk});
    cases.back().bytes.push_back(0);  // behind the closing word, where no owner is read
    auto patched = [&](const std::string& what, const std::function<void(B&, uint32_t)>& edit) {
        B b = good.bytes;
        edit(b, good.Field(what));
        cases.push_back({what + " one too long", b, kLinkInfoMalformed});
    };
    auto plusOne = [](int width) {
        return [width](B& b, uint32_t at) {
            uint32_t pos = at + width - 1;
            while (++b[pos] == 0) --pos;
        };
    };
    for (const char* f : {"owner_0_name", "owner_0_entry_0_name", "owner_1_name"}) patched(f, plusOne(1));
    patched("owner_0_words", plusOne(2));
    patched("owner_0_entry_0_places", plusOne(4));
    patched("owner_0_entry_0_td", plusOne(2));
    patched("owner_0_count", plusOne(4));
    for (const char* f : {"owner_0_class", "owner_0_entry_0_class", "owner_1_entry_0_class"}) {
        cases.push_back({std::string("unknown class at ") + f, good.bytes, kLinkInfoMalformed});
        memcpy(cases.back().bytes.data() + good.Field(f), "ABCD", 4);
    }
    // The path's body length one too long (the path ends even, so no pad
    // byte takes it up), and a path type of 9.
    cases.push_back({"path length", good.bytes, kLinkInfoMalformed});
    plusOne(4)(cases.back().bytes, good.Field("owner_0_entry_0_path") + 4);
    cases.push_back({"path type", good.bytes, kLinkInfoMalformed});
    cases.back().bytes[good.Field("owner_0_entry_0_path") + 9] = 9;
    // The TD's code byte (standard order: size, flags, code) unknown.
    cases.push_back({"a TD that does not hold together", good.bytes, kLinkInfoMalformed});
    cases.back().bytes[good.Field("owner_0_entry_0_td") + 2 + 1] = 0x99;  // m, then the flags and code bytes
    // m = 32767 with all its words there.
    {
        B b = good.bytes;
        uint32_t at = good.Field("owner_0_entry_0_td");
        uint32_t m = b[at] << 8 | b[at + 1];
        b.insert(b.begin() + at + 2 + 2 * m, 2 * (32767 - m), 0);
        b[at] = 0x7F;
        b[at + 1] = 0xFF;
        cases.push_back({"m = 32767", b, kLinkInfoMalformed});
    }
    for (const char* sw : {"no_first_tag1", "wrong_count", "no_tag3", "skipped_words"})
        cases.push_back({sw, s[sw].bytes, kLinkInfoMalformed});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder rec;
        int32_t why = -1;
        int32_t r = Load(0x100, c.bytes, &why);
        EXPECT_EQ(why, c.out);
        if (c.out == kLinkInfoMalformed) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Records(), 0);
            EXPECT_EQ(Names(), 0);
            EXPECT_TRUE(rec.Saw("DevAssert \"linker\""));
            EXPECT_EQ(rec.Reports(), 0);
        }
        Check(c.what);
        RemoveAll();
    }
    int32_t why = -1;
    EXPECT_EQ(LinkLoadInfo(0x100, nullptr, nullptr, &why), 0);
    EXPECT_EQ(why, kLinkInfoMalformed);
}

TEST_F(LinkerStreams, RuntimeReferencesAndTheirRemoval) {
    AddPublic("owner.vi", "VIDS", 0x900);
    ObjListHead* two = reinterpret_cast<ObjListHead*>(AZNewPClr(12));
    two->count = 2;
    two->items[0] = 320;
    (&two->items[0])[1] = 324;
    B owner = PS("owner.vi"), lib = PS("lib.dll");
    // No target: waiting, after its load was tried.
    EXPECT_EQ(LinkRuntimeRef(0x900, two, owner.data(), Code("VIDS"), lib.data(), nullptr, Code("XLib"), nullptr, nullptr),
              0);
    EXPECT_EQ(TakeLog(), (Log{"load lib.dll by VIDS"}));
    AddPublic("lib.dll", "XLib", 0x77);
    EXPECT_EQ(TakeLog(), (Log{"patch lib.dll.XLib <- owner.vi.VIDS -1"}));
    // A place more, on the bound reference: only it is patched; a place it
    // has already is refused.
    {
        ReportRecorder rec;
        EXPECT_EQ(LinkRelinkRef(0x900, 328, owner.data(), Code("VIDS"), lib.data(), nullptr, Code("XLib"), nullptr,
                                nullptr),
                  1);
        EXPECT_EQ(LinkRelinkRef(0x900, 328, owner.data(), Code("VIDS"), lib.data(), nullptr, Code("XLib"), nullptr,
                                nullptr),
                  1);
        EXPECT_TRUE(rec.Saw("DevAssert \"linker\""));
    }
    EXPECT_EQ(TakeLog(), (Log{"patch lib.dll.XLib <- owner.vi.VIDS 2"}));
    int32_t ref = RefOf(Pub("owner.vi", "VIDS"), "lib.dll");
    EXPECT_EQ(PlacesOf(ref), (std::vector<uint32_t>{320, 324, 328}));
    // LinkUnref of a place, of an unknown owner, then of all places: the
    // reference goes and the idle library is unlinked.
    EXPECT_EQ(LinkUnref(0x900, 324, owner.data(), Code("VIDS"), lib.data(), Code("XLib")), 0);
    EXPECT_EQ(TakeLog(), (Log{"unpatch lib.dll.XLib <- owner.vi.VIDS 1"}));
    EXPECT_EQ(LinkUnref(0x901, 320, owner.data(), Code("VIDS"), lib.data(), Code("XLib")), 0);
    EXPECT_EQ(LinkUnref(0x900, 999, owner.data(), Code("VIDS"), lib.data(), Code("XLib")), 0);
    EXPECT_EQ(TakeLog(), Log{});
    EXPECT_EQ(LinkUnref(0x900, kLinkAllPlaces, owner.data(), Code("VIDS"), lib.data(), Code("XLib")), 1);
    EXPECT_EQ(TakeLog(), (Log{"unpatch lib.dll.XLib <- owner.vi.VIDS -1", "unpatch lib.dll.XLib <- owner.vi.VIDS -1"}));
    EXPECT_EQ(Pub("lib.dll", "XLib"), 0);
    EXPECT_EQ(LinkNameFind(lib.data()), nullptr);
    // A waiting reference loses its last place.
    EXPECT_EQ(LinkRelinkRef(0x900, 400, owner.data(), Code("VIDS"), lib.data(), nullptr, Code("XLib"), nullptr, nullptr),
              0);
    EXPECT_EQ(LinkUnref(0x900, 400, owner.data(), Code("VIDS"), lib.data(), Code("XLib")), 1);
    // Without an owner public: reported, nothing made.
    {
        ReportRecorder rec;
        EXPECT_EQ(LinkRelinkRef(0x900, 400, PS("nobody").data(), Code("VIDS"), lib.data(), nullptr, Code("XLib"),
                                nullptr, nullptr),
                  0);
        EXPECT_TRUE(rec.Saw("DevAssert \"linker\""));
    }
    AZDisposePtr(two);
    Check("after the run-time links");
    RemoveAll();
    EXPECT_EQ(Names(), 0);
}

// A large stream is read in time linear in its size: 30,000 entries of
// distinct names (the writer's one entry, copied with other names), and one
// entry of 16,000 places with its duplicate.
TEST_F(LinkerStreams, LargeStreamsTakeBoundedWork) {
    std::string places;
    for (int i = 0; i < 16000; ++i) places += (i ? ", " : "") + std::to_string(312 + 4 * i);
    std::string many = R"({"owners": [{"class": "QVSB", "name": "p", "entries": [{"class": "XFun", "name": "f", "places": [)" +
                       places + R"(]}, {"class": "XFun", "name": "f", "places": [)" + places + "]}]}]}";
    auto s = WriteStreams({{"one", StreamOf({Owner("QVIN", "w.vi", {{{"XLib", "lib00000", "8"}}})}), ""}, {"many", many, ""}});
    const Stream& one = s["one"];
    uint32_t from = one.Field("owner_0_entry_0_tag"), to = one.Field("owner_0_tag_3"), count = one.Field("owner_0_count");
    uint32_t name = one.Field("owner_0_entry_0_name");
    constexpr int kEntries = 30000;
    B wide(one.bytes.begin(), one.bytes.begin() + from);
    for (int i = 0; i < kEntries; ++i) {
        B entry(one.bytes.begin() + from, one.bytes.begin() + to);
        std::string digits = std::to_string(100000 + i).substr(1);
        memcpy(entry.data() + (name - from) + 4, digits.data(), 5);  // "lib" and then the digits
        wide.insert(wide.end(), entry.begin(), entry.end());
    }
    wide.insert(wide.end(), one.bytes.begin() + to, one.bytes.end());
    for (int k = 0; k < 4; ++k) wide[count + k] = static_cast<uint8_t>(kEntries >> (24 - 8 * k));
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    testing::internal::CaptureStdout();
    int32_t why = -1;
    Load(0x100, wide, &why);
    EXPECT_EQ(why, kLinkInfoOk);
    Load(0x200, s["many"].bytes, &why);
    EXPECT_EQ(why, kLinkInfoOk);
    testing::internal::GetCapturedStdout();
    RemoveAll();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    EXPECT_LT((t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, 10.0);
    EXPECT_EQ(Records(), 0);
    EXPECT_EQ(Names(), 0);
    // Read again to see what it made.
    Load(0x100, wide, &why);
    EXPECT_EQ(Records(), kEntries + 1);
    EXPECT_NE(RefOf(Pub("w.vi", "QVIN"), "lib29999"), 0);
    Load(0x200, s["many"].bytes, &why);
    EXPECT_EQ(PlacesOf(RefOf(Pub("p", "QVSB"), "f")).size(), 16000u);
    Check("after the large streams");
}

// A load method that loads a VI of the owner's own name, which fails and
// unlinks the owner: the run-time reference is given up without touching
// what went.
TEST_F(LinkerStreams, ALoadThatTakesTheOwnerAway) {
    AddPublic("self.vi", "QVIN", 0x900);
    B self = PS("self.vi"), target = PS("gone.vi");
    Rec().actions["gone.vi"] = [] { LinkRemovePublic(PS("self.vi").data(), Code("QVIN")); };
    Rec().answers = {{"gone.vi", 1}};
    EXPECT_EQ(LinkRelinkRef(0x900, 312, self.data(), Code("QVIN"), target.data(), nullptr, Code("QVIN"), nullptr,
                            nullptr),
              0);
    EXPECT_EQ(Records(), 0);
    // The same in a stream: reading ends with the owner.
    auto s = WriteStreams({{"s", StreamOf({Owner("QVIN", "self.vi", {{{"QVIN", "gone.vi", "312"}}, {{"QVIN", "x", "316"}}})}), ""}});
    EXPECT_EQ(Load(0x900, s["s"].bytes), 0);
    EXPECT_EQ(Records(), 0);
    EXPECT_EQ(Names(), 0);
}

TEST_F(LinkerStreams, APublicMovedOntoItsOwnersWaitingReferences) {
    // o.vi holds a bound reference to old.vi and a waiting one to new.vi;
    // old.vi is renamed new.vi: one reference with both places, patched.
    auto s = WriteStreams({{"o", StreamOf({Owner("QVIN", "o.vi", {{{"QVIN", "old.vi", "312"}}, {{"QVIN", "new.vi", "316"}}})}), ""},
                           {"w", StreamOf({Owner("QVIN", "w.vi", {{{"QVIN", "new.vi", "320"}}})}), ""}});
    Path path = FEmptyPath(nullptr);
    EXPECT_EQ(LinkAddRef(0x700, PS("old.vi").data(), nullptr, Code("QVIN"), reinterpret_cast<uint32_t>(path)), 0);
    Load(0x100, s["o"].bytes);
    Load(0x200, s["w"].bytes);
    TakeLog();
    LinkName* oldName = LinkNameFind(PS("old.vi").data());
    LinkName* newName = LinkNameFind(PS("NEW.vi").data());  // held by the waiting references
    ASSERT_NE(newName, nullptr);
    LinkMovePublic(LinkNameBucket(oldName), LinkNameBucket(newName), Code("QVIN"), oldName, newName, path);
    // The name object keeps the spelling it was made with.
    EXPECT_EQ(TakeLog(), (Log{"patch new.vi.QVIN <- o.vi.QVIN 1", "patch new.vi.QVIN <- w.vi.QVIN -1"}));
    int32_t o = Pub("o.vi", "QVIN");
    EXPECT_EQ(RefOf(o, "old.vi"), 0);
    EXPECT_EQ(PlacesOf(RefOf(o, "new.vi")), (std::vector<uint32_t>{312, 316}));
    EXPECT_FALSE(Waiting(RefOf(Pub("w.vi", "QVIN"), "new.vi")));
    EXPECT_EQ(LinkNameFind(PS("old.vi").data()), nullptr);
    Check("after the move");
    // A case change keeps the name and only sets the path.
    Path other = FEmptyPath(nullptr);
    LinkMovePublic(LinkNameBucket(newName), LinkNameBucket(newName), Code("QVIN"), newName, newName, other);
    EXPECT_EQ(LinkRec(Pub("new.vi", "QVIN"))->extra, reinterpret_cast<uint32_t>(other));
    RemoveAll();
    FDisposePath(path);
    FDisposePath(other);
}

}  // namespace
