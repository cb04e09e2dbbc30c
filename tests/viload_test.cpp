// The VI loader and the VI records against the files of the independent
// writer of VI files (tools/vifile): a VI loaded, linked, bound, run on its
// execution system and closed with nothing left; every malformed form the
// writer makes refused with its load error and nothing left; loads of the
// forms that load; a load under every allocation failure; the loaded-VI
// list's order against a model on random hierarchies, and purging; the
// purge counter from many threads; tags; and the TD-offset conversion
// against the writer's offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/initlink_seam.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/tag.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

// Registered during static initialisation, before main runs the tests; gtest takes ownership of
// the environment and deletes it itself.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// The macro must expand to a string literal, since it is joined to the rest of the path by literal
// concatenation.
const std::string kSumC = RTCORE_TESTS_DIR "/vis/sum.c";

// sum.vi as tests/vis/sum.json describes it, with changes to the VI.
std::string SumVI(const std::string& name = "sum.vi", const std::string& extra = "") {
    // `extra` is spliced in after the links object, so it must begin with a comma. It may repeat a
    // key already written above: tests that pass "kind" or "exec_system" this way count on the
    // later value winning.
    return R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": ")" + name +
           R"(", "kind": 2, "exec_system": 1, "code": {"c": ")" + kSumC + R"("},
      "dataspace": {"elements": [{"name": "a", "td": "I32", "default": 40}, {"name": "b", "td": "I32", "default": 2},
                                 {"name": "sum", "td": "I32"}]},
      "links": {"vi": {"entries": []}, "ds": {"entries": []}})" +
           extra + "}]}";
}

// Builds a length byte followed by the characters, with no terminator: "sum.vi" gives 7 bytes, the
// first of them 6. Names must stay within 255 characters, the most the length byte can hold.
std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) b[i + 1] = static_cast<uint8_t>(s[i]);
    return b;
}

int32_t UserWord(VIHandle vi, int i) {
    int32_t v;
    memcpy(&v, reinterpret_cast<uint8_t*>(*(*vi)->dataSpace) + 0x200 + 4 * i, 4);
    return v;
}

// Gives each test a freshly started resource manager, variant store, linker and event queue, and
// checks after each one that the test left no VI listed and the linker's records consistent.
class ViLoad : public BoardFolderTest {
  protected:
    // The order matters: LinkerPreAlloc comes before LinkerInit, and TearDown undoes the steps in
    // reverse. An ASSERT that fails here ends SetUp, and gtest then skips the test body but still
    // runs TearDown.
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        InitQvVariants();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        ASSERT_EQ(WEventQInit(1), noErr);
    }
    // The checks come first because they read the linker's records and the loaded list, which the
    // calls below take down. They are EXPECTs so that a failure does not skip the shutdown.
    void TearDown() override {
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        // Empties the list after it has been checked, so that a VI left behind by one failed test
        // is not met again by the next.
        LoaderHooksSetLoadedVIs(nullptr);
        WEventQInit(0);
        LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        RExit();
        BoardFolderTest::TearDown();
    }
    // Writes the description's VI file at C:\<file>; false when the writer refused.
    bool Write(const std::string& desc, const std::string& file, const std::string& sw = "") {
        std::string d = tmp_.Path() + "/desc.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the description before the writer reads it.
        std::ofstream(d) << desc;
        return RunVifile("vi", d, root_ + "/" + file, sw);
    }
    // Returns a new path that the caller hands on to LoadInstrument. The tests never dispose of it
    // after a load, and their allocation counts still come back to 0.
    Path CPath(const std::string& file) {
        std::string text = "C:\\" + file;
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        return p;
    }
    // LoadInstrument of the VI `name` in C:\<file>; the load error printed
    // (0 when none) in *err.
    int32_t Load(const std::string& file, const std::string& name, VIHandle* vi, uint32_t flags = 0,
                 int32_t* err = nullptr) {
        Path p = CPath(file);
        RsrcRefnum r = 0;
        ResType t, c;
        EXPECT_EQ(ROpenFile(p, kRsrcReadOnly, &r, &t, &c), noErr);
        std::vector<uint8_t> n = PStr(name);
        ReportRecorder rec;
        // An arbitrary value put in place beforehand shows that LoadInstrument restores the word
        // whether it succeeds or fails. As the word is restored, the error has to be taken from
        // the printed report instead.
        gQvLoadErrorCode = 77;
        int32_t v = LoadInstrument(p, flags, n.data(), r, vi, 0);
        EXPECT_EQ(gQvLoadErrorCode, 77);  // restored
        gQvLoadErrorCode = 0;
        if (err) {
            *err = 0;
            for (const std::string& l : rec.Lines()) {
                // The text searched for is 21 characters long, so the hexadecimal digits start at
                // at + 21: a report ending in 0x15 gives 21. When several lines match, the last
                // one decides.
                size_t at = l.find("gQvLoadErrorCode = 0x");
                if (at != std::string::npos) *err = static_cast<int32_t>(std::stol(l.substr(at + 21), nullptr, 16));
            }
        }
        return v;
    }
    // True when the linker holds a public of this name in the four-letter class; the record number
    // it finds is dropped.
    static bool HasPublic(const std::string& name, const char* cls) {
        std::vector<uint8_t> n = PStr(name);
        int32_t rec = 0;
        return LinkFindPublic(n.data(), FourCC(cls), &rec) != 0;
    }
};

TEST_F(ViLoad, AVIFromItsFileLoadsRunsOnItsSystemAndClosesLeavingNothing) {
    ASSERT_TRUE(Write(SumVI(), "sum.vi"));
    // The VI runs on execution system 1, so that row needs threads before the run command is
    // given. They are started ahead of the counter, which keeps their own allocations out of the
    // count.
    ASSERT_EQ(StartRowThreads(GetQueueRow(1, 1)), noErr);
    CountedMemory counted;
    VIHandle vi = nullptr;
    ASSERT_EQ(Load("sum.vi", "sum.vi", &vi), kFileFoundAtPath);
    ASSERT_NE(vi, nullptr);
    EXPECT_TRUE(IsLoadedVI(vi));
    EXPECT_TRUE(HasPublic("sum.vi", "QVIN"));
    EXPECT_TRUE(HasPublic("sum.vi", "VIDS"));
    Instrument* v = *vi;
    EXPECT_EQ(v->kind, 2);
    EXPECT_EQ(v->execSystem, 1);
    // A loaded VI that has not run has 1 in the low four bits; the same value is put back by hand
    // before the close further down.
    EXPECT_EQ(v->execState & 15, 1u);
    EXPECT_EQ(v->flags & kVINotExecutable, 0u);
    EXPECT_EQ(v->instrState & 0x200000, 0u);
    EXPECT_EQ(v->rsrcFile, 0u);  // the file closed
    ASSERT_NE(v->code, nullptr);
    // Binding writes the code block's own address into its word at byte 12, so comparing the two
    // shows that this copy in memory was bound, not merely read in.
    uint32_t self;
    memcpy(&self, *v->code + 12, 4);
    EXPECT_EQ(self, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*v->code)));  // bound
    EXPECT_EQ(UserWord(vi, 0), 40);
    EXPECT_EQ(UserWord(vi, 1), 2);

    ReportRecorder rec;
    ASSERT_EQ(DoRunCommand(*(*vi)->dataSpace, 0, 0), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The run goes on in another thread, so this thread drives the time slices and polls until sum
    // holds 40 + 2, giving up after 30 seconds.
    while (UserWord(vi, 2) != 42 && std::chrono::steady_clock::now() < end) {
        ExecTimeSliceTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(UserWord(vi, 2), 42);
    // The report can arrive later than the stored sum, so it gets a wait of its own against the
    // same deadline.
    while (!rec.Saw("sum.vi: 42") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(rec.Saw("sum.vi: 42"));
    // The sum and the report can both be there while the run is still finishing. Closing frees the
    // data space, so the run must have left it first.
    WaitDSNotExecuting(*(*vi)->dataSpace);

    (*vi)->execState = ((*vi)->execState & ~15u) | 1;
    EXPECT_EQ(CloseInstrument(vi, 0), noErr);
    EXPECT_EQ(LoadedVIListHead(), nullptr);
    EXPECT_FALSE(HasPublic("sum.vi", "QVIN"));
    EXPECT_FALSE(HasPublic("sum.vi", "VIDS"));
    // Requests still waiting in the event queue are flushed first, so that nothing they hold is
    // counted as left behind.
    WEventQFlushCode(kEvDeferredRequest);
    EXPECT_EQ(counted.Live(), 0);
}

TEST_F(ViLoad, AFileSavedUnderAnotherNameAndAMemoryImageLoad) {
    // The switch makes the writer save a different name inside the file. The name handed to
    // LoadInstrument is the one that becomes public, and the saved one must not appear.
    ASSERT_TRUE(Write(SumVI(), "sum.vi", "livi_other_name"));
    VIHandle vi = nullptr;
    ASSERT_EQ(Load("sum.vi", "sum.vi", &vi), kFileFoundAtPath);
    EXPECT_TRUE(HasPublic("sum.vi", "QVIN"));
    EXPECT_FALSE(HasPublic("other name", "QVIN"));
    CloseInstrument(vi, 0);

    // From the file's bytes in memory, with an empty path: no date.
    std::string bytes = Get("sum.vi");
    UHandle image = AZNewHandle(static_cast<int32_t>(bytes.size()));
    ASSERT_NE(image, nullptr);
    memcpy(*image, bytes.data(), bytes.size());
    RsrcRefnum r = 0;
    ResType t, c;
    // With an image handle the resource file is opened on memory and needs no path; the load below
    // is then given an empty path and learns the VI's name from its argument alone.
    ASSERT_EQ(ROpenFileEx(nullptr, kRsrcReadOnly, &r, &t, &c, image, kRsrcImageResource), noErr);
    std::vector<uint8_t> n = PStr("sum.vi");
    ASSERT_EQ(LoadInstrument(FEmptyPath(nullptr), 0, n.data(), r, &vi, 0), kFileFoundAtPath);
    EXPECT_EQ((*vi)->fileDate, 0u);
    CloseInstrument(vi, 0);
}

// A VI taken from a VI library: its date is its entry's in the library's
// directory, and it is read-only as the library file is.
TEST_F(ViLoad, AVIFromALibraryTakesItsEntrysDate) {
    std::string d = tmp_.Path() + "/lib.json";
    // The two dates differ so that the check below can tell which of them was taken.
    std::ofstream(d) << R"({"entries": [{"name": "sum.vi", "id": 1, "modified": 3000000000, "created": 2900000000,
        "vi": )" + SumVI() + "}]}";
    ASSERT_TRUE(RunVifile("archive", d, root_ + "/lib.qvar"));
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        // The permissions are replaced outright on each pass, so the same library is read first as
        // a writable file and then as a read-only one.
        std::filesystem::permissions(root_ + "/lib.qvar",
                                     readOnly ? std::filesystem::perms::owner_read : std::filesystem::perms::owner_all);
        Path p = CPath("lib.qvar\\sum.vi");
        RsrcRefnum r = 0;
        ASSERT_EQ(OpenArchivedVIFile(p, nullptr, &r, nullptr, nullptr), noErr);
        VIHandle vi = nullptr;
        std::vector<uint8_t> n = PStr("sum.vi");
        ASSERT_EQ(LoadInstrument(p, 0, n.data(), r, &vi, 1), kFileFoundAtPath);
        // 3000000000 is above 2147483647, the largest signed 32-bit value, so this also shows that
        // the date is kept unsigned.
        EXPECT_EQ((*vi)->fileDate, 3000000000u);
        EXPECT_EQ(((*vi)->flags2 & 0x2000) != 0, readOnly);
        CloseInstrument(vi, 0);
    }
    CleanUpArchive();
}

// Each malformed form: no VI, its error, the error word restored, nothing
// left allocated, listed or linked.
TEST_F(ViLoad, EveryMalformedFormIsRefusedWithItsErrorLeavingNothing) {
    // `sw` is the writer's switch for the damage, `extra` holds further keys for the VI's
    // description, and `err` is the load error expected, in decimal.
    struct Case {
        const char* sw;
        std::string extra;
        int32_t err;
    };
    // Most switches are named after the error they provoke. The last row uses no switch: its
    // header is 403 bytes long, one short of the 404 that loads in the test of forms that load.
    const std::vector<Case> cases = {
        {"8", "", 8},           {"qvsr67", "", 8},      {"9", "", 9},       {"9_vers4", "", 9},
        {"10", "", 10},         {"12", "", 12},         {"cptm_bad", "", 12}, {"14", "", 14},
        {"14_first_0x41", "", 14}, {"dstm_bad", "", 14}, {"15", "", 15},    {"15_short", "", 15},
        {"16", "", 16},         {"17", "", 17},         {"18", "", 18},     {"19", "", 19},
        {"20", "", 20},         {"22", "", 22},         {"22_old_form", "", 22}, {"32", "", 32},
        {"", R"(, "header": "QVIN", "qvin_length": 403)", 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("switch ") + k.sw + k.extra);
        ASSERT_TRUE(Write(SumVI("sum.vi", k.extra), "bad.vi", k.sw));
        // Counting starts after the file is written, so that only what the load allocates has to
        // be gone at the end.
        CountedMemory counted;
        // Starts as a non-null value so that the check for null proves the failed load cleared the
        // caller's variable.
        VIHandle vi = reinterpret_cast<VIHandle>(1);
        int32_t err = -1;
        EXPECT_EQ(Load("bad.vi", "sum.vi", &vi, 0, &err), 0);
        EXPECT_EQ(vi, nullptr);
        // Either of two errors is accepted for this form; each other form must give exactly the
        // one listed. Building a std::string makes this a comparison of text, not of pointers.
        if (k.sw == std::string("dstm_bad"))
            EXPECT_TRUE(err == 14 || err == 15) << err;
        else
            EXPECT_EQ(err, k.err);
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        EXPECT_FALSE(HasPublic("sum.vi", "VIDS"));
        EXPECT_FALSE(HasPublic("sum.vi", "QVIN"));
        EXPECT_EQ(counted.Live(), 0);
    }
}

TEST_F(ViLoad, ASecondVIOfANameAlreadyPublicFailsAndTheFirstStays) {
    ASSERT_TRUE(Write(SumVI(), "sum.vi"));
    VIHandle first = nullptr, second = nullptr;
    ASSERT_EQ(Load("sum.vi", "sum.vi", &first), kFileFoundAtPath);
    int32_t err = 0;
    // The second load fails with 21 when it comes to publish a name already taken. Undoing it must
    // not remove the first VI's publics, which carry the very same names, and the checks below
    // look for that.
    EXPECT_EQ(Load("sum.vi", "sum.vi", &second, 0, &err), 0);
    EXPECT_EQ(err, 21);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(IsLoadedVI(first));
    EXPECT_TRUE(HasPublic("sum.vi", "VIDS"));
    EXPECT_EQ(UserWord(first, 0), 40);
    CloseInstrument(first, 0);
}

TEST_F(ViLoad, FormsThatLoadAndWhatTheyLoadAs) {
    struct Case {
        const char* sw;
        std::string extra;
        uint32_t flags;
        // Called while the VI is still loaded; the reference points into the record itself and is
        // dead once the VI is closed.
        std::function<void(const Instrument&)> check;
    };
    // The rows show how values out of range are brought back: priority 7 becomes 4 and -3 becomes
    // 0, while execution system 9 becomes -1. The same VI also loads under different load flags,
    // which change what is kept of it.
    const std::vector<Case> cases = {
        {"newer_ok", "", 0, [](const Instrument& v) { EXPECT_EQ(v.flags & kVINotExecutable, 0u); }},
        {"first_0x60_200", "", 0,
         [](const Instrument& v) {
             EXPECT_NE(v.instrState & 0x200000, 0u);  // fixed: cannot run
             EXPECT_EQ(v.code, nullptr);
         }},
        {"", R"(, "priority": 7)", 0, [](const Instrument& v) { EXPECT_EQ(v.priority, 4); }},
        {"", R"(, "priority": -3)", 0, [](const Instrument& v) { EXPECT_EQ(v.priority, 0); }},
        {"", R"(, "flags": 131072, "instr_state": 512)", 0,
         [](const Instrument& v) {
             // 131072 is 0x20000 in the flags and 512 is 0x200 in the instrument state. Together
             // they give priority 5, above the 4 that ordinary priorities are held to, and the
             // state bit is cleared by the load.
             EXPECT_EQ(v.priority, 5);
             EXPECT_EQ(v.execSystem, -1);
             EXPECT_EQ(v.instrState & 0x200, 0u);
         }},
        {"", R"(, "exec_system": 9)", 0, [](const Instrument& v) { EXPECT_EQ(v.execSystem, -1); }},
        {"", R"(, "rsid": false)", 0, [](const Instrument& v) { EXPECT_EQ(v.rsrcId, 0); }},
        {"", "", kLoadWithoutCode,
         [](const Instrument& v) {
             EXPECT_EQ(v.code, nullptr);
             // The same bit is set here as for the form above that cannot run: a VI without its
             // code is marked in the same way.
             EXPECT_NE(v.instrState & 0x200000, 0u);
         }},
        {"", "", kLoadRemotePanel,
         [](const Instrument& v) {
             EXPECT_NE(v.flags2 & 0x40000000u, 0u);
             EXPECT_EQ(v.code, nullptr);
         }},
        {"", R"(, "flags": 32)", 0, [](const Instrument& v) { EXPECT_NE(v.flags & kVIReentrant, 0u); }},
        {"", R"(, "header": "QVIN", "qvin_length": 476)", 0,
         [](const Instrument& v) { EXPECT_EQ(v.flags & kVINotExecutable, 0u); }},
        {"", R"(, "header": "QVIN", "qvin_length": 404)", 0,
         [](const Instrument& v) {
             EXPECT_EQ(v.execSystem, 1);  // the defaults of a short header
             EXPECT_EQ(v.execState & 15, 1u);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("switch ") + k.sw + k.extra);
        ASSERT_TRUE(Write(SumVI("sum.vi", k.extra), "ok.vi", k.sw));
        CountedMemory counted;
        VIHandle vi = nullptr;
        ASSERT_EQ(Load("ok.vi", "sum.vi", &vi, k.flags), kFileFoundAtPath);
        ASSERT_NE(vi, nullptr);
        k.check(**vi);
        EXPECT_TRUE(IsLoadedVI(vi));
        CloseInstrument(vi, 0);
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        EXPECT_EQ(counted.Live(), 0);
    }
    // Without links and code: kind 0, not listed, nothing linked.
    VIHandle vi = nullptr;
    // Uses the file left by the last row of the table, the one with the 404-byte header.
    ASSERT_EQ(Load("ok.vi", "sum.vi", &vi, kLoadWithoutLinks), kFileFoundAtPath);
    EXPECT_EQ((*vi)->kind, 0);
    EXPECT_EQ((*vi)->flags2, 4u);
    EXPECT_FALSE(IsLoadedVI(vi));
    EXPECT_FALSE(HasPublic("sum.vi", "VIDS"));
    // The record was never listed or linked, so it is disposed of directly instead of going
    // through a close.
    DisposeInstrument(vi, 1);
}

// Two VIs of one file, the second linking the first: the first stays
// while its caller is loaded, and both go once nothing holds the caller.
TEST_F(ViLoad, ALinkedSubVIStaysWhileItsCallerIsLoaded) {
    // The shared start of both VIs, with its object left open: each use below adds a name, an id
    // and links and then closes the brace.
    std::string vi = R"({"kind": 2, "exec_system": 1, "code": {"c": ")" + kSumC + R"("},
      "dataspace": {"elements": [{"name": "a", "td": "I32", "default": 1}]})";
    std::string desc = R"({"type": "QVIN", "creator": "QUEN", "vis": [)" + vi + R"(, "name": "sub.vi", "id": 0,
        "links": {"vi": {"entries": []}, "ds": {"entries": []}}},)" +
                       vi + R"(, "name": "caller.vi", "id": 1, "links": {"vi": {"entries": [{"class": "QVIN",
        "name": "sub.vi", "places": [312], "path": {"type": 1, "names": ["sub.vi"]}}]}, "ds": {"entries": []}}}]})";
    ASSERT_TRUE(Write(desc, "two.vi"));
    CountedMemory counted;
    VIHandle sub = nullptr, caller = nullptr;
    // The subVI is loaded first, so when the caller comes its link to sub.vi finds a VI already
    // loaded.
    ASSERT_EQ(Load("two.vi", "sub.vi", &sub), kFileFoundAtPath);
    ASSERT_EQ(Load("two.vi", "caller.vi", &caller), kFileFoundAtPath);
    EXPECT_EQ((*caller)->rsrcId, 1);
    EXPECT_TRUE(LinkVIHasCallers(sub));
    EXPECT_FALSE(LinkVIHasCallers(caller));
    EXPECT_FALSE(CanDisposeVI(sub));
    // A close of the called VI leaves it loaded, marked.
    EXPECT_EQ(CloseInstrument(sub, 0), noErr);
    EXPECT_TRUE(IsLoadedVI(sub));
    EXPECT_NE((*sub)->instrState & kVIStateDeferredClose, 0u);
    // Passing 0 puts a hold on the caller and 1 takes it off. While it is held, the purge must
    // leave the caller because of the hold, and the subVI because of the caller.
    SetPurgeability(caller, 0);
    PurgeUnusedVIs(0);
    EXPECT_TRUE(IsLoadedVI(sub));
    EXPECT_TRUE(IsLoadedVI(caller));
    SetPurgeability(caller, 1);
    // With the hold gone nothing keeps the caller, and once the caller has gone nothing keeps the
    // subVI. Two passes are made, so the test does not depend on both going in one.
    PurgeUnusedVIs(0);
    PurgeUnusedVIs(0);
    EXPECT_EQ(LoadedVIListHead(), nullptr);
    EXPECT_EQ(counted.Live(), 0);
}

// Disposing a VI of any kind a file may hold leaves none of its publics;
// the proxy kinds, made in memory only, do not load.
TEST_F(ViLoad, AVIOfEveryKindLeavesNoPublicWhenDisposed) {
    for (int kind = 0; kind <= 9; ++kind) {
        SCOPED_TRACE(kind);
        std::ostringstream extra;
        extra << ", \"kind\": " << kind;
        ASSERT_TRUE(Write(SumVI("k.vi", extra.str()), "k.vi"));
        CountedMemory counted;
        VIHandle vi = nullptr;
        int32_t err = 0;
        // Kinds 8 and 9 are refused with the error for a bad header, 8, before anything is kept.
        if (kind >= 8) {
            EXPECT_EQ(Load("k.vi", "k.vi", &vi, 0, &err), 0);
            EXPECT_EQ(err, 8);
            EXPECT_EQ(counted.Live(), 0);
            continue;
        }
        ASSERT_EQ(Load("k.vi", "k.vi", &vi), kFileFoundAtPath);
        // Kind 1 loads like the others but is not put on the loaded list.
        EXPECT_EQ(IsLoadedVI(vi), kind != 1);
        DisposeInstrument(vi, 1);
        // All three classes are looked up for each kind, so the test need not know which of them a
        // kind publishes under.
        for (const char* cls : {"QVIN", "QVCC", "VIDS"}) EXPECT_FALSE(HasPublic("k.vi", cls)) << cls;
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        EXPECT_EQ(counted.Live(), 0);
    }
}

// The description resources come once, from the file found again by the
// VI's path; a file that went away gives 7.
TEST_F(ViLoad, TheDescriptionResourcesAreReadOnceFromTheFileAgain) {
    ASSERT_TRUE(Write(SumVI("sum.vi", R"(, "strings": {"TITL": "Sum", "STRG": "adds", "HLPT": "sum"})"), "sum.vi"));
    VIHandle vi = nullptr;
    ASSERT_EQ(Load("sum.vi", "sum.vi", &vi), kFileFoundAtPath);
    // Loading the VI does not bring the descriptions in; they wait for the first call of
    // LoadVIStrings.
    EXPECT_EQ((*vi)->description, nullptr);
    ASSERT_EQ(LoadVIStrings(vi), noErr);
    ASSERT_NE((*vi)->description, nullptr);
    ASSERT_NE((*vi)->title, nullptr);
    // The title is held with its length in byte 0, so the text starts one byte in.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(*(*vi)->title) + 1, (*(*vi)->title)[0]), "Sum");
    int32_t len;
    // The description starts with a 32-bit length, 4 for "adds". Had its bytes been left in
    // big-endian order, a little-endian machine would read 67108864 here.
    memcpy(&len, *(*vi)->description, 4);
    EXPECT_EQ(len, 4);  // in host order
    UHandle before = (*vi)->description;
    // With the file gone, a second call can succeed only from what the VI already holds, and the
    // unchanged handle confirms it.
    std::remove((root_ + "/sum.vi").c_str());
    EXPECT_EQ(LoadVIStrings(vi), noErr);  // held: not read again
    EXPECT_EQ((*vi)->description, before);
    CloseInstrument(vi, 0);
    ASSERT_TRUE(Write(SumVI(), "sum.vi"));
    ASSERT_EQ(Load("sum.vi", "sum.vi", &vi), kFileFoundAtPath);
    // This VI has not read its strings yet, so the call has to look for the file and fails.
    std::remove((root_ + "/sum.vi").c_str());
    EXPECT_EQ(LoadVIStrings(vi), fNotFound);
    CloseInstrument(vi, 0);
}

// What a subVI's load answers comes up: 5 fails the load (23), 6 loads
// it and is the verdict.
int32_t gSubVIAnswer = 0;
// Stands in for the loader of subVIs and answers whatever the test has set, without looking at its
// arguments.
int32_t AnswerLoad(ConstPStr, Path, Path, uint32_t, const TD*, int32_t) { return gSubVIAnswer; }

TEST_F(ViLoad, TheVerdictOfASubVIsLoadComesUp) {
    std::string desc = R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": "caller.vi", "code": {"c": ")" + kSumC +
                       R"("}, "dataspace": {"elements": [{"name": "a", "td": "I32"}]},
        "links": {"vi": {"entries": [{"class": "QVIN", "name": "missing.vi", "places": [312],
                                      "path": {"type": 1, "names": ["missing.vi"]}}]}, "ds": {"entries": []}}}]})";
    ASSERT_TRUE(Write(desc, "caller.vi"));
    // Put in place before the first load, because the link to missing.vi is followed while its
    // caller is loading.
    LinkSetClassMethods(kLinkQVIN, nullptr, AnswerLoad, nullptr);
    CountedMemory counted;
    VIHandle vi = nullptr;
    int32_t err = 0;
    gSubVIAnswer = 5;
    // The subVI's answer comes back as the result itself, while the printed error, 23, says that a
    // subVI was the cause.
    EXPECT_EQ(Load("caller.vi", "caller.vi", &vi, 0, &err), 5);
    EXPECT_EQ(vi, nullptr);
    EXPECT_EQ(err, 23);
    EXPECT_EQ(counted.Live(), 0);
    gSubVIAnswer = 6;
    EXPECT_EQ(Load("caller.vi", "caller.vi", &vi, 0, &err), 6);
    ASSERT_NE(vi, nullptr);
    EXPECT_TRUE(IsLoadedVI(vi));
    CloseInstrument(vi, 0);
    // Not found: the VI loads and its link waits.
    gSubVIAnswer = 0;
    // A 0 from the subVI is not handed up as 5 and 6 are: from LoadInstrument it would mean that
    // the caller had failed, and the caller does load.
    EXPECT_EQ(Load("caller.vi", "caller.vi", &vi, 0, &err), kFileFoundAtPath);
    ASSERT_NE(vi, nullptr);
    CloseInstrument(vi, 0);
    EXPECT_EQ(counted.Live(), 0);
}

// Under every allocation failure the load either succeeds with a whole VI
// or fails leaving nothing.
TEST_F(ViLoad, EveryAllocationFailureLeavesAWholeVIOrNothing) {
    ASSERT_TRUE(Write(SumVI(), "sum.vi"));
    bool loaded = false;
    // Each round lets the load get one allocation further before memory fails, so every point of
    // failure is passed in turn until a load comes out whole. The limit of 4000 only stops a loop
    // that would never get there, and the last check then fails.
    for (int n = 0; n < 4000 && !loaded; ++n) {
        SCOPED_TRACE("allocations " + std::to_string(n));
        std::vector<uint8_t> name = PStr("sum.vi");
        {
            CountedMemory counted(n);
            ReportRecorder rec;
            std::string text = "C:\\sum.vi";
            Path p = nullptr;
            RsrcRefnum r = 0;
            ResType t, c;
            if (FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p) !=
                    noErr ||
                ROpenFile(p, kRsrcReadOnly, &r, &t, &c) != noErr) {
                // Nothing has taken the path over when the open fails, so it is disposed of here;
                // it is null when making the path was what failed. After a successful open it goes
                // to LoadInstrument.
                if (p) FDisposePath(p);
                EXPECT_EQ(counted.Live(), 0);
                continue;
            }
            VIHandle vi = nullptr;
            int32_t result = LoadInstrument(p, 0, name.data(), r, &vi, 0);
            int32_t err = 0;
            for (const std::string& l : rec.Lines()) {
                size_t at = l.find("gQvLoadErrorCode = 0x");
                if (at != std::string::npos) err = static_cast<int32_t>(std::stol(l.substr(at + 21), nullptr, 16));
            }
            if (result != kFileFoundAtPath) {
                EXPECT_TRUE(err == 8 || err == 15 || err == 23) << err;
            }
            if (result == kFileFoundAtPath) {
                ASSERT_NE(vi, nullptr);
                // A load short of memory can still succeed with its code missing or the VI marked
                // not executable. Only a VI with runnable code ends the loop; a partial one is
                // closed and the next round goes on.
                loaded = (*vi)->code != nullptr && !((*vi)->flags & kVINotExecutable);
                EXPECT_TRUE(IsLoadedVI(vi));
                CloseInstrument(vi, 0);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(vi, nullptr);
            }
            EXPECT_EQ(LoadedVIListHead(), nullptr);
            WEventQFlushCode(kEvDeferredRequest);
            EXPECT_EQ(counted.Live(), 0);
        }
        // The linker's records are checked after each round, outside the counted scope, so that
        // damage is pinned to the allocation that caused it.
        const char* why = nullptr;
        ASSERT_EQ(LinkCheck(&why), 0) << (why ? why : "");
    }
    EXPECT_TRUE(loaded);
}

// ---- the loaded-VI list ----

struct Graph {
    std::vector<VIHandle> vis;
    // subs[i] holds the indices into vis of the VIs that number i calls; being a set, it drops
    // repeated draws.
    std::vector<std::set<int>> subs;
};

// Lays out a 32-bit count followed by the handles, 4 bytes each, so two VIs take 12 bytes. This
// relies on handles being 32 bits wide.
UHandle ListOf(const std::vector<VIHandle>& v) {
    UHandle h = AZNewHClr(static_cast<int32_t>(4 + 4 * v.size()));
    int32_t n = static_cast<int32_t>(v.size());
    memcpy(*h, &n, 4);
    for (size_t i = 0; i < v.size(); ++i) memcpy(*h + 4 + 4 * i, &v[i], 4);
    return h;
}

// Builds bare zeroed records instead of loading files, with only the kind and the two lists of
// subVIs and callers filled in, which is what the tests of the list's order need.
Graph MakeGraph(int count, std::mt19937& rng, bool dag = true) {
    Graph g;
    g.subs.resize(count);
    for (int i = 0; i < count; ++i) {
        VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
        (*vi)->kind = 2;
        g.vis.push_back(vi);
    }
    std::vector<std::set<int>> callers(count);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) {
            int j = static_cast<int>(rng() % count);
            // In a dag only a higher index may be called, so no cycle can form: for VI 5 a draw of
            // 3 is dropped and 9 is kept. Otherwise only a call to itself is ruled out.
            if (dag ? j > i : j != i) {
                g.subs[i].insert(j);
                callers[j].insert(i);
            }
        }
    // The lists are made only once all the calls are drawn, since a VI's callers are not complete
    // until every other VI has had its turn.
    for (int i = 0; i < count; ++i) {
        std::vector<VIHandle> s, c;
        for (int j : g.subs[i]) s.push_back(g.vis[j]);
        for (int j : callers[i]) c.push_back(g.vis[j]);
        (*g.vis[i])->subVIs = ListOf(s);
        (*g.vis[i])->callers = ListOf(c);
    }
    return g;
}

std::vector<VIHandle> ListOrder() {
    std::vector<VIHandle> out;
    for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) out.push_back(v);
    return out;
}

TEST_F(ViLoad, TheListKeepsEveryVIAfterItsSubVIsAndAPurgeClosesWhatNothingUses) {
    // A fixed seed makes the graphs the same on every run, so a failing round can be repeated.
    std::mt19937 rng(36);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CountedMemory counted;
        Graph g = MakeGraph(60, rng);
        std::vector<int> order(60);
        for (int i = 0; i < 60; ++i) order[i] = i;
        // Adding in random order lets a VI arrive before some of its subVIs and after others, so
        // the list must be put right in both directions.
        std::shuffle(order.begin(), order.end(), rng);
        std::set<int> in;
        for (int i : order) {
            AddToLoadedVIList(g.vis[i]);
            in.insert(i);
            std::vector<VIHandle> list = ListOrder();
            ASSERT_EQ(list.size(), in.size());
            auto pos = [&](int k) { return std::find(list.begin(), list.end(), g.vis[k]) - list.begin(); };
            for (int a : in)
                for (int b : g.subs[a]) {
                    // A subVI not added yet has no place to compare; the pair is checked from the
                    // moment both are in the list.
                    if (!in.count(b)) continue;
                    ASSERT_LT(pos(b), pos(a)) << a << " calls " << b;
                }
        }
        // A VI another holds stays; then one purge closes all the rest.
        SetPurgeability(g.vis[order[0]], 0);
        PurgeUnusedVIs(0);
        // Even the subVIs of the held VI go: these records list them, but were never linked
        // through the linker.
        EXPECT_EQ(ListOrder(), std::vector<VIHandle>{g.vis[order[0]]});
        SetPurgeability(g.vis[order[0]], 1);
        PurgeUnusedVIs(0);
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        EXPECT_EQ(counted.Live(), 0);
    }
}

TEST_F(ViLoad, ACycleOfCallersEndsAndAProxyCannotBeClosed) {
    // 0 calls 1, 1 calls 2, 2 calls 0: each insertion meets a caller first.
    std::vector<VIHandle> v;
    for (int i = 0; i < 3; ++i) {
        v.push_back(reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize)));
        (*v[i])->kind = 2;
    }
    // VI i calls the next one round the ring and is called by the one before: 0 calls 1 and is
    // called by 2.
    for (int i = 0; i < 3; ++i) {
        (*v[i])->subVIs = ListOf({v[(i + 1) % 3]});
        (*v[i])->callers = ListOf({v[(i + 2) % 3]});
    }
    for (VIHandle x : v) AddToLoadedVIList(x);
    EXPECT_EQ(ListOrder().size(), 3u);
    // The answer is the number of VIs newly marked. The first call goes round the ring and marks
    // all 3, so the second, from another member, finds nothing left to mark.
    EXPECT_EQ(MarkVIHierarchy(v[0]), 3);
    EXPECT_EQ(MarkVIHierarchy(v[1]), 0);
    VIHandle proxy = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    (*proxy)->kind = kVIKindCallerProxy;
    AddToLoadedVIList(proxy);
    // The three ordinary VIs close although they call one another; the proxy is the one VI left.
    // It has to be taken off the list and disposed of by hand.
    EXPECT_EQ(CloseAllVIs(), 1);
    EXPECT_EQ(ListOrder(), std::vector<VIHandle>{proxy});
    RemoveFromLoadedVIList(proxy);
    DisposeInstrument(proxy, 1);
}

TEST_F(ViLoad, ThePurgeCounterStaysWithinItsFloorsFromManyThreads) {
    VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    {
        ReportRecorder rec;
        // Releasing a VI that nobody holds takes the count from 0 to -1. The call answers -1 and
        // reports it, and the count is then put back to 0.
        EXPECT_EQ(SetPurgeability(vi, 1), -1);
        EXPECT_TRUE(rec.Saw("SetPurgeability TRUE became negative -1"));
        EXPECT_EQ((*vi)->purgeCount, 0);
    }
    std::vector<std::thread> ts;
    // Each thread takes its hold before releasing it, so the true count never drops below 0 and
    // 800000 pairs must cancel out. An update lost between threads would leave another number.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([vi] {
            for (int i = 0; i < 100000; ++i) {
                SetPurgeability(vi, 0);
                SetPurgeability(vi, 1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ((*vi)->purgeCount, 0);
    EXPECT_TRUE(IsVIPurgeable(vi));
    ts.clear();
    {
        ReportRecorder rec;
        // Eight releases with no hold at all race to take the count below 0; however they
        // interleave, the corrections must bring it back to exactly 0.
        for (int t = 0; t < 8; ++t) ts.emplace_back([vi] { SetPurgeability(vi, 1); });
        for (auto& t : ts) t.join();
    }
    EXPECT_EQ((*vi)->purgeCount, 0);
    AZDisposeHandle(reinterpret_cast<UHandle>(vi));
}

// ---- tags ----

LStrHandle LStrOf(const std::string& s) {
    // A 32-bit length and then the bytes, with no terminator: "two" takes 7 bytes. It comes from
    // DSNewHandle, so it must be released with DSDisposeHandle.
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + s.size()));
    int32_t n = static_cast<int32_t>(s.size());
    memcpy(*h, &n, 4);
    memcpy(*h + 4, s.data(), s.size());
    return reinterpret_cast<LStrHandle>(h);
}

// The list is a 12-byte header followed by 18-byte entries, so the second entry starts at byte 30.
// The rest of each entry stays zero. The names and the list come from different allocators, and
// FreeSource releases each with its own.
UHandle SourceList(const std::vector<std::string>& names) {
    UHandle h = AZNewHClr(static_cast<int32_t>(12 + 18 * names.size()));
    reinterpret_cast<KpzTagListHeader*>(*h)->count = static_cast<uint32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        KpzTagEntry* e = reinterpret_cast<KpzTagEntry*>(*h + 12 + 18 * i);
        e->name = LStrOf(names[i]);
    }
    return h;
}
void FreeSource(UHandle h) {
    // The count in the header decides how many names are freed, so it must be true when this is
    // called.
    uint32_t n = reinterpret_cast<KpzTagListHeader*>(*h)->count;
    for (uint32_t i = 0; i < n; ++i) DSDisposeHandle(reinterpret_cast<UHandle>(reinterpret_cast<KpzTagEntry*>(*h + 12 + 18 * i)->name));
    AZDisposeHandle(h);
}

TEST_F(ViLoad, InstalledTagsAnswerEveryThreadWhileTheyAreReplaced) {
    // Each list has alpha in a different case and a different number of tags, so a lookup must
    // ignore case and cope with a list that changes size beneath it.
    std::vector<std::vector<std::string>> lists = {{"Alpha", "beta", "gamma"}, {"alpha"}, {"ALPHA", "b", "c", "d", "e"}};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    LStrHandle alpha = LStrOf("aLpHa"), none = LStrOf("delta");
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            while (!stop) {
                if (IsKpzTag(none) != 0) ++wrong;
                int a = IsKpzTag(alpha);
                // Both answers are right for alpha, as a thread may ask before the first list is
                // installed. "delta" is in none of the lists, so it must never be found.
                if (a != 0 && a != 1) ++wrong;
            }
        });
    for (int round = 0; round < 300; ++round) {
        UHandle src = SourceList(lists[round % 3]);
        ASSERT_EQ(InstallKpzTagList(src), noErr);
        // The source is freed straight after the install, while other threads are looking tags up,
        // so the installed list must have its own copies of the names.
        FreeSource(src);
        EXPECT_EQ(IsKpzTag(alpha), 1);
    }
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong, 0);
    UHandle bad = SourceList({"x"});
    // Claims five entries in a handle with room for one, which the install must refuse. The true
    // count is put back below so that FreeSource does not run past the end.
    reinterpret_cast<KpzTagListHeader*>(*bad)->count = 5;  // more than it holds
    EXPECT_EQ(InstallKpzTagList(bad), 1);
    reinterpret_cast<KpzTagListHeader*>(*bad)->count = 1;
    FreeSource(bad);
    // Installing a null list is no error; it leaves no tags, so alpha is no longer found.
    EXPECT_EQ(InstallKpzTagList(nullptr), noErr);
    EXPECT_EQ(IsKpzTag(alpha), 0);
    DisposeKpzTagList();
    EXPECT_EQ(IsKpzTag(alpha), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(alpha));
    DSDisposeHandle(reinterpret_cast<UHandle>(none));
}

// Two tags holding an I32 variant, in the saved form: count, then name
// length, name, data length, a flattened variant.
std::string SavedTags() {
    QvVariant* v = nullptr;
    static const uint8_t kI32[4] = {4, 0, 3, 0};
    const TD* td = kI32;
    int32_t value = 7;
    EXPECT_EQ(SetQvVariantFromData(&value, &td, 0, &v), noErr);
    // The first call, without a buffer, only gives the length; the second writes into a string of
    // that size.
    int32_t len = FlattenQvVariant(v, nullptr, 0);
    std::string flat(static_cast<size_t>(len), '\0');
    FlattenQvVariant(v, reinterpret_cast<uint8_t*>(&flat[0]), 0);
    DisposeQvVariant(v);
    // Writes a word with its highest byte first, whatever the machine's own order: 3 becomes 00 00
    // 00 03.
    auto be = [](uint32_t w) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(w >> (24 - 8 * i));
        return s;
    };
    std::string out = be(2);
    // Both names have three letters and share the same data, so the two tags take equally many
    // bytes. The test of cut forms relies on this to find where the first one ends.
    for (const char* n : {"one", "two"}) out += be(3) + n + be(static_cast<uint32_t>(flat.size())) + flat;
    return out;
}

TEST_F(ViLoad, SavedTagsReadWholeAndACutFormKeepsTheTagsBeforeIt) {
    std::string saved = SavedTags();
    VITagList whole;
    const uint8_t* cur = reinterpret_cast<const uint8_t*>(saved.data());
    int32_t left = static_cast<int32_t>(saved.size());
    // Reading moves the cursor on and counts `left` down to 0. The 5 is stored as the flags of
    // each tag and comes back from Get below.
    ASSERT_EQ(whole.ReadSaved(&cur, &left, 5), noErr);
    EXPECT_EQ(whole.Count(), 2);
    EXPECT_EQ(left, 0);
    LStrHandle two = LStrOf("two");
    Bool32 found = 0;
    uint32_t flags = 0;
    EXPECT_EQ(whole.Get(two, &found, &flags, nullptr), noErr);
    EXPECT_TRUE(found);
    EXPECT_EQ(flags, 5u);
    EXPECT_TRUE(whole.Remove(two, nullptr, nullptr));
    EXPECT_EQ(whole.Count(), 1);
    EXPECT_EQ(whole.Clear(), 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(two));
    // After the 4 bytes of the count the two equal tags share the rest, so the first one ends
    // halfway through it.
    size_t firstEnd = 4 + (saved.size() - 4) / 2;
    for (size_t cut = 0; cut < saved.size(); ++cut) {
        CountedMemory counted;
        VITagList l;
        const uint8_t* c = reinterpret_cast<const uint8_t*>(saved.data());
        int32_t n = static_cast<int32_t>(cut);
        // Every length short of the whole is refused with 3, even 0, where the count itself is
        // missing. The first tag is kept from the moment its last byte is present.
        EXPECT_EQ(l.ReadSaved(&c, &n, 0), 3) << cut;
        EXPECT_EQ(l.Count(), cut >= firstEnd ? 1 : 0) << cut;
        l.Clear();
        EXPECT_EQ(counted.Live(), 0);
    }
}

TEST_F(ViLoad, AnOlderVIsTagCountWrittenTheOtherWayRoundIsPutRight) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    // The count belongs in big-endian order. Read that way, 3 written little-endian is 50331648,
    // which is implausible, while its reverse is small, so the bytes are turned round. 0x12345678
    // is large read either way and is left alone.
    const std::vector<Case> cases = {
        {{3, 0, 0, 0}, {0, 0, 0, 3}},              // little-endian 3
        {{0, 0, 0, 3}, {0, 0, 0, 3}},              // already right
        {{0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},  // neither reads small
        {{0, 0, 1}, {0, 0, 1}},                    // too short to hold a count
    };
    for (const Case& k : cases) {
        // The count is put right in place, so each case works on a copy of its bytes.
        std::vector<uint8_t> b = k.in;
        FixOldTagCount(b.data(), static_cast<int32_t>(b.size()));
        EXPECT_EQ(b, k.out);
    }
}

// Proxy records: listed under their name, the callee side with its
// built-in connector pane; any other kind is refused.
TEST_F(ViLoad, ProxyRecordsAreMadeListedAndDisposed) {
    CountedMemory counted;
    std::vector<uint8_t> n = PStr("proxy.vi");
    VIHandle caller = NewVICore(kVIKindCallerProxy, n.data(), 0);
    ASSERT_NE(caller, nullptr);
    EXPECT_TRUE(IsLoadedVI(caller));
    EXPECT_TRUE(HasPublic("proxy.vi", "QVIN"));
    EXPECT_NE((*caller)->flags & kVIReentrant, 0u);
    // The record may not be disposed of by the ordinary route, yet DisposeInstrument below still
    // takes it away and frees the name.
    EXPECT_FALSE(CanDisposeVI(caller));
    {
        ReportRecorder rec;
        EXPECT_EQ(NewVICore(kVIKindCalleeProxy, n.data(), 0), nullptr);  // the name is taken
        // Kind 2 is an ordinary VI, which has to come from a file, so it is refused here even
        // without a name to clash.
        EXPECT_EQ(NewVICore(2, nullptr, 0), nullptr);
    }
    DisposeInstrument(caller, 1);
    std::vector<uint8_t> m = PStr("callee.vi");
    VIHandle callee = NewVICore(kVIKindCalleeProxy, m.data(), 0);
    ASSERT_NE(callee, nullptr);
    ASSERT_NE((*callee)->conPaneTypes, nullptr);
    EXPECT_EQ((*(*callee)->conPaneTypes)[2], 0xF0);
    EXPECT_EQ((*callee)->execSystem, 0);
    // Unlike the caller side, the callee proxy goes through a plain close.
    EXPECT_EQ(CloseInstrument(callee, 0), noErr);
    EXPECT_EQ(LoadedVIListHead(), nullptr);
    EXPECT_FALSE(HasPublic("callee.vi", "QVIN"));
    EXPECT_EQ(counted.Live(), 0);
}

// ---- TD offsets ----

TEST_F(ViLoad, TDOffsetsConvertToTheWritersDataOffsets) {
    // Small types placed before wider ones, and a cluster inside a cluster, make the data offsets
    // differ from a plain running sum of sizes, so alignment and nesting are both tested.
    std::string extra = R"(, "dataspace": {"elements": [{"name": "a", "td": "I8"},
        {"name": "c", "td": {"code": "Cluster", "elems": ["I8", {"code": "Cluster", "elems": ["I16", "DBL"]}, "I32"]}},
        {"name": "d", "td": "I32"}]})";
    std::string desc = R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": "t.vi", "code": {"c": ")" + kSumC +
                       R"("}, "links": {"vi": {"entries": []}, "ds": {"entries": []}})" + extra + "}]}";
    ASSERT_TRUE(Write(desc, "t.vi"));
    VIHandle vi = nullptr;
    // Only the type map is needed, so the code is left out.
    ASSERT_EQ(Load("t.vi", "t.vi", &vi, kLoadWithoutCode), kFileFoundAtPath);
    std::ifstream m(root_ + "/t.vi.manifest.txt");
    std::string line;
    int rows = 0;
    while (std::getline(m, line)) {
        std::istringstream in(line);
        std::string key, name, elem;
        int32_t tdOff, dataOff;
        // The manifest holds other kinds of lines as well; one that does not parse into these five
        // fields or has another key is passed over.
        if (!(in >> key >> name >> elem >> tdOff >> dataOff) || key != "dselem") continue;
        SCOPED_TRACE(elem);
        if (tdOff <= 0) continue;
        EXPECT_EQ(TDOffsetToDataOffset((*vi)->dsTypeMap, tdOff, 0), dataOff);
        ++rows;
    }
    // Guards against passing on nothing: a missing or empty manifest would leave the loop with no
    // rows compared.
    EXPECT_GE(rows, 6);
    {
        ReportRecorder rec;
        // An offset that fits no element and a missing map both give 0, and at least one of the
        // two calls must leave a report.
        EXPECT_EQ(TDOffsetToDataOffset((*vi)->dsTypeMap, 3, 0), 0);
        EXPECT_EQ(TDOffsetToDataOffset(nullptr, 6, 0), 0);
        EXPECT_EQ(rec.Reports() + static_cast<int>(rec.Lines().size()) > 0, true);
    }
    CloseInstrument(vi, 0);
}

}  // namespace
