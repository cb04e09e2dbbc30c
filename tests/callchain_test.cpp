// The call chain and error clusters: a chain of three VIs and its text, a
// custom probe's chain, a chain longer than the data spaces, allocation
// failures, the clusters' sources with and without a chain over engine
// resource files written apart from the engine, the primitives' names and
// the slot that takes a word that may not be a data space.
#include "qvsource/exec/callchain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/qvinit.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::TestDS;

// Builds small sets of linked VIs and checks the call chain read from them, its text form, and the
// error clusters that put that text after an error source. The first fixture links the VIs through
// their owners and makes one clump current on the main context, which is where a chain starts. The
// second adds a board folder and engine resource files, from which the cluster format and
// primitive names are read. The loaded list, current element, in-kernel flag and remembered format
// outlive a single test, so each teardown resets them. This environment is registered during
// static initialization, before any test runs.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// A VI with a data space and a link name.
struct NamedVI {
    // Owns the bytes that link.name points to, so it must not be resized once the constructor is
    // done.
    std::vector<uint8_t> pstr;
    LinkName link = {};
    TestDS ds;
    explicit NamedVI(const std::string& name) : ds(1) {
        // The length goes in one byte, so a name may have at most 255 characters. "A" becomes 1,
        // 'A' and two zero bytes.
        pstr.push_back(static_cast<uint8_t>(name.size()));
        pstr.insert(pstr.end(), name.begin(), name.end());
        pstr.resize(pstr.size() + 2);
        // Taken only after the last resize, because growing the vector may move its buffer.
        link.name = pstr.data();
        (*ds.VI())->linkName = &link;
    }
};

std::vector<std::string> Names(UHandle h) {
    std::vector<std::string> out;
    auto* a = reinterpret_cast<CallChainArray*>(*h);
    for (int32_t i = 0; i < a->count; ++i) out.push_back(TestLStrText(a->names[i]));
    return out;
}

std::string ClusterText(const ErrCluster& c) {
    LStrHandle h;
    // The source handle sits at offset 5, after one status byte and a 4-byte code. Copying it by
    // bytes avoids an unaligned pointer read.
    memcpy(&h, reinterpret_cast<const uint8_t*>(&c) + 5, 4);
    return TestLStrText(h);
}
// The packed fields are read by bytes.
int32_t CodeOf(const ErrCluster& c) {
    int32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(&c) + 1, 4);
    return v;
}

// C is called by B, which A calls; C's clump runs on the main context.
class Chain : public ::testing::Test {
  protected:
    // The list of loaded VIs holds four entries, the probe included, though the chain itself is
    // only C, B and A. The cycle test relies on that count.
    void SetUp() override {
        Calls(b, a);
        Calls(c, b);
        (*a.ds.VI())->nextLoaded = b.ds.VI();
        (*b.ds.VI())->nextLoaded = c.ds.VI();
        (*c.ds.VI())->nextLoaded = probe.ds.VI();
        LoaderHooksSetLoadedVIs(a.ds.VI());
        main = kfix::MainContext();
        Run(c);
    }
    void TearDown() override {
        // The main context outlives the fixture, and the VIs are destroyed after this method.
        // Clearing the pointer and the loaded list keeps either from referring to freed VIs.
        main->currentQE = nullptr;
        ExecSetUIInKernel(0);
        LoaderHooksSetLoadedVIs(nullptr);
    }
    static void Calls(NamedVI& callee, NamedVI& caller) {
        callee.ds->busy = 1;
        // The owner link is what the chain walk follows from a callee to its caller.
        callee.ds->rights.owner = caller.ds.Clump(0);
    }
    void Run(NamedVI& v) {
        // Both steps are needed: GetCallChain refuses a thread that is not in the kernel and a
        // data space that is not the current element's.
        ExecSetUIInKernel(1);
        main->currentQE = v.ds.Clump(0);
    }
    NamedVI a{"A"}, b{"B"}, c{"C"}, probe{"Probe.vi"};
    ExecContext* main = nullptr;
};

TEST_F(Chain, ThreeVIsAndTheirText) {
    // Four zero bytes make an empty chain, with a count of 0 and no names.
    UHandle h = DSNewHClr(4);
    int32_t n = -1, total = -1;
    ASSERT_EQ(GetCallChain(c.ds.D(), &h, &n, &total), noErr);
    // The running VI comes first and its outermost caller last, and the text keeps that order.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(total, 3);
    LStrHandle text = nullptr;
    ASSERT_EQ(CallChainText(n, reinterpret_cast<CallChainArray*>(*h)->names, &text), noErr);
    EXPECT_EQ(TestLStrText(text), "C->B->A");
    // The export fills the handle in place, shrinking a longer chain.
    UHandle longer = DSNewHClr(4);
    // The probe is called by C here and has not been made a custom probe, so it counts as an
    // ordinary fourth VI.
    Run(probe);
    probe.ds->busy = 1;
    probe.ds->rights.owner = c.ds.Clump(0);
    ASSERT_EQ(GetCallChain(probe.ds.D(), &longer, nullptr, nullptr), noErr);
    EXPECT_EQ(Names(longer).size(), 4u);
    // Takes the probe out of the chain again before C becomes the current one.
    probe.ds->busy = 0;
    probe.ds->rights.owner = nullptr;
    Run(c);
    UHandle same = longer;
    ASSERT_EQ(CallChain(longer), noErr);
    EXPECT_EQ(longer, same);
    EXPECT_EQ(Names(longer), (std::vector<std::string>{"C", "B", "A"}));
    // A data space that is not the current QE's, a null handle, and a
    // thread that runs no kernel.
    EXPECT_EQ(GetCallChain(b.ds.D(), &h, &n, &total), mgArgErr);
    // A refused call still resets the count, so n does not keep the 3 from before.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(CallChain(nullptr), mgArgErr);
    ExecSetUIInKernel(0);
    EXPECT_EQ(CallChain(h), mgArgErr);
    // The failed calls left the earlier names in place, so the handle is still valid to dispose
    // of.
    EXPECT_EQ(Names(h).size(), 3u);
    DisposeCallChain(h);
    DisposeCallChain(longer);
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
}

TEST_F(Chain, ACustomProbeGoesOnWithTheQEItRunsFor) {
    Instrument* p = *probe.ds.VI();
    // Kind 2 makes this a custom probe. The first word holds the probed VI's handle, the third the
    // signal number shown in the text, and the waiter is the clump where the walk goes on. No
    // owner is set, so only the waiter can lead to C.
    p->kind = 2;
    p->probeWord[0] = reinterpret_cast<uint32_t>(c.ds.H());
    p->probeWord[2] = 2;
    probe.ds->probeWaiter = c.ds.Clump(0);
    Run(probe);
    UHandle h = DSNewHClr(4);
    ASSERT_EQ(GetCallChain(probe.ds.D(), &h, nullptr, nullptr), noErr);
    EXPECT_EQ(Names(h), (std::vector<std::string>{"Probe.vi", "*** PROBE of signal #2", "C", "B", "A"}));
    // A locked VI is no probe.
    p->flags2 |= 0x80000;
    ASSERT_EQ(GetCallChain(probe.ds.D(), &h, nullptr, nullptr), noErr);
    // With the lock bit set the waiter is ignored, and with no owner the walk ends after the first
    // name. The handle is reused, so the four older names must go.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"Probe.vi"}));
    DisposeCallChain(h);
}

TEST_F(Chain, ACycleStopsAtTheNumberOfDataSpaces) {
    // A now appears to be called by C, which closes the loop. The walk gives C, B, A and C again,
    // then stops at the limit of four and reports it.
    Calls(a, c);
    UHandle h = DSNewHClr(4);
    ReportRecorder rec;
    int32_t n = 0;
    ASSERT_EQ(GetCallChain(c.ds.D(), &h, &n, nullptr), noErr);
    EXPECT_EQ(n, 4);  // the four data spaces loaded
    EXPECT_TRUE(rec.Saw("longer than the data spaces"));
    DisposeCallChain(h);
}

TEST_F(Chain, FailedAllocationsLeaveNothing) {
    for (int k = 0; k < 20; ++k) {
        // A new k each round changes the allocation count given to the recorder, so the calls are
        // tried under 20 different conditions.
        CountedMemory mem(k);
        UHandle h = DSNewHClr(4);
        // When even the empty handle cannot be made there is nothing to test in this round.
        if (!h) continue;
        MgErr err = GetCallChain(c.ds.D(), &h, nullptr, nullptr);
        EXPECT_TRUE(err == noErr || err == mFullErr) << k;
        ErrCluster cl = {};
        err = BuildErrorCluster(&cl, 1, 5, kErrSourceCStr, "x", c.ds.D());
        EXPECT_TRUE(err == noErr || err == mFullErr) << k;
        DisposeCallChain(h);
        // The cluster may hold a source even after an error, and it belongs to the caller. Without
        // this the live count below could not reach 0.
        if (cl.source) DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
        EXPECT_EQ(mem.Live(), 0) << k;
    }
}

// An engine resource file with the given string lists, as hex of the
// resource format ('STR#': a big-endian count and short strings).
std::string ListHex(const std::vector<std::string>& items) {
    std::string bytes;
    // The count takes two bytes, high byte first, so 242 items give 00 F2. Each string then has a
    // one-byte length, which limits it to 255 characters.
    bytes += static_cast<char>(items.size() >> 8);
    bytes += static_cast<char>(items.size() & 0xFF);
    for (const auto& s : items) {
        bytes += static_cast<char>(s.size());
        bytes += s;
    }
    return HexText(bytes);
}

class Clusters : public Chain {
  protected:
    // The resource manager has to be up before a test opens an engine file. TearDown undoes the
    // steps in reverse, closing the files before RExit.
    void SetUp() override {
        Chain::SetUp();
        board = std::make_unique<Board>();
        board->SetUp();
        ASSERT_EQ(RInit(), noErr);
        board->Prefs();
    }
    void TearDown() override {
        CloseEngineResourceFiles();
        CallChainForgetFormat();
        RExit();
        board->TearDown();
        Chain::TearDown();
    }
    // Writes and opens an engine resource file with these resources
    // {type, id, strings}.
    struct Res {
        const char* type;
        int id;
        std::vector<std::string> strings;
    };
    // May be called several times in a test. It first closes the earlier file and drops the
    // remembered format, otherwise the next cluster could still use the old one. The ASSERT macros
    // leave only this helper on failure.
    void UseEngineFile(const std::vector<Res>& resources) {
        CloseEngineResourceFiles();
        CallChainForgetFormat();
        std::string desc = board->Dir() + "/engine.json";
        FILE* f = fopen(desc.c_str(), "w");
        // The settings' key names (list 11400) must be there; empty ones do.
        fprintf(f, "{\"type\": \"QVAP\", \"creator\": \"QUEN\", \"resources\": [");
        fprintf(f, "{\"type\": \"STR#\", \"id\": 11400, \"hex\": \"%s\"}",
                ListHex(std::vector<std::string>(242)).c_str());
        for (const Res& r : resources)
            fprintf(f, ", {\"type\": \"%s\", \"id\": %d, \"hex\": \"%s\"}", r.type, r.id,
                    ListHex(r.strings).c_str());
        fprintf(f, "]}\n");
        // Closing writes out the buffered text, so the tool that runs next reads a complete
        // description.
        fclose(f);
        ASSERT_TRUE(RunVifile("rsrc", desc, board->Dir() + "/engine.rsc"));
        board->Install(board->Dir() + "/engine.rsc");
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
    }
    // Lets this fixture hold a board folder as a member beside its Chain base, instead of
    // inheriting from two test classes. The wrappers make the helpers callable from outside, and
    // TestBody is defined only because the base leaves it abstract.
    struct Board : BoardFolderTest {
        void TestBody() override {}
        void SetUp() override { BoardFolderTest::SetUp(); }
        void TearDown() override { BoardFolderTest::TearDown(); }
        void Prefs() { PutPrefs(""); }
        void Install(const std::string& path) { PutEngineFile(path); }
        std::string Dir() { return tmp_.Path(); }
    };
    std::unique_ptr<Board> board;
};

TEST_F(Clusters, SourcesAndChains) {
    // The first %P takes the source and the second the chain. The second string stands in when the
    // source kind is not known.
    UseEngineFile({{"STR#", kErrFormatList, {"%P in %P", "Error"}}});
    LStrHandle lstr = NewTestLStr("long");
    // The hex escape ends before the s, which is no hex digit, so the first byte is the length 5.
    const uint8_t pstr[] = "\x05short";
    struct Case {
        int32_t kind;
        const void* source;
        // Without a data space there is no chain and the format is not applied: the source stands
        // alone, and an unknown kind gives an empty text.
        bool withDS;
        const char* want;
    } cases[] = {
        {kErrSourceLStr, lstr, true, "long in C->B->A"},   {kErrSourceCStr, "plain", true, "plain in C->B->A"},
        {kErrSourcePStr, pstr, true, "short in C->B->A"},  {0x99, "ignored", true, "Error in C->B->A"},
        {kErrSourceLStr, lstr, false, "long"},            {kErrSourceCStr, "plain", false, "plain"},
        {kErrSourcePStr, pstr, false, "short"},           {0x99, "ignored", false, ""},
        {kErrSourceCStr, nullptr, false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.want);
        ErrCluster cl = {};
        // The old text is longer than any result, so leftovers would show if the handle were not
        // cut down to size.
        cl.source = NewTestLStr("an older text that is longer than any here");
        ASSERT_EQ(BuildErrorCluster(&cl, 3, -7, k.kind, k.source, k.withDS ? c.ds.D() : nullptr), noErr);
        // A status of 3 is stored as 1, so any nonzero value becomes a plain true.
        EXPECT_EQ(cl.status, 1);
        EXPECT_EQ(CodeOf(cl), -7);
        EXPECT_EQ(ClusterText(cl), k.want);
        DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
    }
    ErrCluster cl = {};
    // A cluster without an error still gets its source text.
    ASSERT_EQ(BuildErrorCluster(&cl, 0, 0, kErrSourceCStr, "made", nullptr), noErr);
    EXPECT_EQ(cl.status, 0);
    EXPECT_EQ(ClusterText(cl), "made");
    // Slot 633's word is a data space only when it carries the tag.
    ErrCluster slot = {};
    ASSERT_EQ(ErrClusterFromContext(&slot, 1, 1234, 0xDEAD, c.ds.D()), noErr);
    EXPECT_EQ(ClusterText(slot), "Error in C->B->A");
    // All zeros carry no tag, so the word is treated as no data space. The code is still set, and
    // the text from the call before is emptied.
    uint32_t notADataSpace[80] = {};
    ASSERT_EQ(ErrClusterFromContext(&slot, 1, 1234, 0xDEAD, notADataSpace), noErr);
    EXPECT_EQ(CodeOf(slot), 1234);
    EXPECT_EQ(ClusterText(slot), "");
    DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
    DSDisposeHandle(reinterpret_cast<UHandle>(slot.source));
    DSDisposeHandle(reinterpret_cast<UHandle>(lstr));
}

TEST_F(Clusters, FormatsThatCannotBeUsed) {
    // A missing format, or one without exactly two %P, falls back to the source, a colon, two
    // blanks and the chain. The second string is still used as the default source when only the
    // format is bad, as "Oops" shows, and is empty when the list lacks it.
    struct Case {
        std::vector<Res> file;
        const char* both;
        const char* chainOnly;
    } cases[] = {
        {{}, "src:  C->B->A", ":  C->B->A"},
        {{{"STR#", kErrFormatList, {"%s in %P", "Oops"}}}, "src:  C->B->A", "Oops:  C->B->A"},
        {{{"STR#", kErrFormatList, {"%P %P %P", "Oops"}}}, "src:  C->B->A", "Oops:  C->B->A"},
        {{{"STR#", kErrFormatList, {"[%P] at [%P]"}}}, "[src] at [C->B->A]", "[] at [C->B->A]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.both);
        UseEngineFile(k.file);
        ErrCluster cl = {};
        ASSERT_EQ(BuildErrorCluster(&cl, 1, 1, kErrSourceCStr, "src", c.ds.D()), noErr);
        EXPECT_EQ(ClusterText(cl), k.both);
        // Kind 0 with no source shows the default source on its own, and the same cluster is
        // filled again over its earlier text.
        ASSERT_EQ(BuildErrorCluster(&cl, 1, 1, 0, nullptr, c.ds.D()), noErr);
        EXPECT_EQ(ClusterText(cl), k.chainOnly);
        DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
    }
}

TEST_F(Clusters, AFailedResizeKeepsWhatFitsOfTheSource) {
    ErrCluster cl = {};
    cl.source = NewTestLStr("0123456789");
    {
        // The handle has room for 10 characters and cannot grow to 16, so the first 10 are stored
        // and the error is still returned.
        NoMemory none;
        EXPECT_EQ(BuildErrorCluster(&cl, 1, 9, kErrSourceCStr, "abcdefghijklmnop", nullptr), mFullErr);
    }
    EXPECT_EQ(ClusterText(cl), "abcdefghij");
    {
        NoMemory none;
        // Three characters fit in the old block, so the text is complete although the failed
        // resize is still reported.
        EXPECT_EQ(BuildErrorCluster(&cl, 1, 9, kErrSourceCStr, "xyz", nullptr), mFullErr);
    }
    EXPECT_EQ(ClusterText(cl), "xyz");
    DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
}

TEST_F(Clusters, PrimitiveNames) {
    // The user names come from 'STR#' and the data names from 'DNm#' under the same id. Entry 2 is
    // equal in both, entry 3 has only a user name, and list 8 has only a data name.
    UseEngineFile({{"STR#", kErrFormatList, {"%P in %P", "Error"}},
                   {"STR#", 7, {"Add", "Same", "OnlyUser"}},
                   {"DNm#", 7, {"add", "Same"}},
                   {"DNm#", 8, {"dataOnly"}}});
    RsrcRefnum file = EngineRsrcFile();
    struct Case {
        // Kind 0 asks for the data name and falls back to the user name with a report. Kind 1
        // gives the user name, and kind 2 gives both unless they are equal. Any other kind, such
        // as 5, gives an empty text.
        int32_t id, index, kind;
        // A negative value here means only that some error is expected, not which one.
        MgErr err;
        const char* want;
        const char* report;
    } cases[] = {
        {7, 1, 0, noErr, "add", nullptr},
        {7, 3, 0, noErr, "OnlyUser", "Missing data name 'DNm#'(7)[3]"},
        {7, 1, 1, noErr, "Add", nullptr},
        {7, 1, 2, noErr, "Add\n[add]", nullptr},
        {7, 2, 2, noErr, "Same", nullptr},
        {7, 3, 2, noErr, "OnlyUser", "GetDiagramNameString(7, 3): no data name!"},
        {8, 1, 2, -1, "???", "GetDiagramNameString(8, 1): no user name!"},
        {7, 1, 5, noErr, "", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.id) + "/" + std::to_string(k.index) + " kind " + std::to_string(k.kind));
        ReportRecorder rec;
        // Begins with a length of 9, so a call that returns without writing a name is caught.
        uint8_t out[256] = {9, 'x'};
        MgErr err = GetDiagramNameString(file, k.id, k.index, out, k.kind);
        if (k.err >= 0) {
            EXPECT_EQ(err, k.err);
        } else {
            EXPECT_NE(err, noErr);
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), k.want);
        if (k.report) {
            EXPECT_TRUE(rec.Saw(k.report));
        } else {
            // Cases without an expected message must report nothing at all.
            EXPECT_TRUE(rec.Lines().empty());
        }
    }
    ErrCluster cl = {};
    ASSERT_EQ(SetPrimErrorWithArg(&cl, 1, 88, 7, 2, c.ds.D()), noErr);
    EXPECT_EQ(CodeOf(cl), 88);
    // The argument number is put after the primitive's user name, and the result serves as the
    // source in the usual format.
    EXPECT_EQ(ClusterText(cl), "Add (arg 2) in C->B->A");
    ASSERT_EQ(SetPrimError(&cl, 1, 88, 7, nullptr), noErr);
    EXPECT_EQ(ClusterText(cl), "Add");
    ASSERT_EQ(SetPrimErrorWithArg(&cl, 1, 88, 8, 2, nullptr), noErr);  // no user name: no source
    EXPECT_EQ(ClusterText(cl), "");
    ASSERT_EQ(SetPrimErrorWithArg(&cl, 1, 88, 8, 2, c.ds.D()), noErr);
    // With no user name in list 8, the chain form falls back to "Error", while the call without a
    // data space just above leaves the text empty.
    EXPECT_EQ(ClusterText(cl), "Error in C->B->A");
    DSDisposeHandle(reinterpret_cast<UHandle>(cl.source));
}

}  // namespace
