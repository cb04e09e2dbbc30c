// The linker's tables: link names and their buckets, the class table, the
// record table with its free records and growth, start-up and shutdown.
#include "qvsource/loader/LinkerName.h"

#include <gtest/gtest.h>

#include "mgsource/diag.h"
#include "mgsource/mgstring.h"
#include "qvsource/loader/loaderhooks.h"
#include "tests/linkfixture.h"

using namespace linktest;

namespace {

// The tests call the linker's table functions directly and compare the returned indices, error
// codes and table headers with exact expected values. Each LinkNames test runs on the fresh linker
// that LinkerTest::SetUp builds, and gives back the names, records and publics it took before
// TearDown runs LinkCheck. LinkerStartUp stands outside the fixture because it must see LinkerInit
// fail, so it pairs LinkerPreAlloc, LinkerInit and LinkerExit itself.
class LinkNames : public LinkerTest {};

TEST_F(LinkNames, NamesEqualIgnoringCaseShareOneObject) {
    // Every pair of byte values that compare equal ignoring case, and each
    // byte against itself, gives one name in one bucket.
    int32_t shared = 0;
    for (int a = 0; a < 256; ++a) {
        // Starting b at a visits each pair once, so 'A' (65) with 'a' (97) counts but the reverse
        // does not.
        for (int b = a; b < 256; ++b) {
            B na = PS(std::string("x") + static_cast<char>(a)), nb = PS(std::string("x") + static_cast<char>(b));
            if (PStrCaseCmp(na.data(), nb.data()) != 0) continue;
            LinkName *x = nullptr, *y = nullptr;
            int16_t bx = LinkNameLookup(na.data(), &x), by = LinkNameLookup(nb.data(), &y);
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(x, y) << a << " " << b;
            EXPECT_EQ(bx, by);
            EXPECT_EQ(bx, static_cast<int16_t>(PStrHash(na.data(), 1) % 751));
            if (a != b) ++shared;
            // One release is enough after two lookups: a lookup takes no hold, and x and y are the
            // same object.
            LinkNameRelease(x);
        }
    }
    // One pair for each letter A to Z with its small form; a folding rule that matched more bytes
    // would raise the count.
    EXPECT_EQ(shared, 26);
    EXPECT_EQ(Names(), 0);
}

TEST_F(LinkNames, ChainsSortedWhateverTheOrderOfCreation) {
    // Names of one bucket: find three that collide.
    std::vector<std::string> same;
    int16_t want = LinkNameHash(PS("n0").data());
    // The search starts at 0, so "n0" itself is the first of the three. It only hashes, so no
    // names are created yet.
    for (int i = 0; same.size() < 3; ++i) {
        std::string s = "n";
        s += std::to_string(i);
        if (LinkNameHash(PS(s).data()) == want) same.push_back(s);
    }
    LinkName* n[3];
    // "n0" sorts first but is created second, so neither appending (2, 0, 1) nor prepending (1, 0,
    // 2) could give the sorted chain by accident.
    for (int i : {2, 0, 1}) LinkNameLookup(PS(same[i]).data(), &n[i]);
    std::vector<std::string> chain;
    for (LinkName* x = LinkNameHeads()[want]; x; x = x->next) chain.push_back(Text(x->name));
    std::vector<std::string> sorted = same;
    // Sorted with the chain's own comparison, since the order of the numbers is not the order of
    // the text.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return PStrCaseCmp(PS(a).data(), PS(b).data()) < 0;
    });
    EXPECT_EQ(chain, sorted);
    for (LinkName* x : n) LinkNameRelease(x);
}

TEST_F(LinkNames, SetNameTakesOnlyACaseChange) {
    LinkName* n = nullptr;
    LinkNameLookup(PS("Main.vi").data(), &n);
    LinkNameHold(n);
    EXPECT_EQ(n->SetName(PS("MAIN.VI").data()), noErr);
    EXPECT_EQ(Text(n->name), "MAIN.VI");
    // The hash ignores case, so the renamed object is still in the right bucket and any spelling
    // finds it.
    EXPECT_EQ(LinkNameFind(PS("main.vi").data()), n);
    // A changed letter and an added trailing space are both refused, and the stored text stays as
    // it was.
    EXPECT_EQ(n->SetName(PS("main.vj").data()), mgArgErr);
    EXPECT_EQ(n->SetName(PS("MAIN.VI ").data()), mgArgErr);
    EXPECT_EQ(Text(n->name), "MAIN.VI");
    // A held name stays; a release while held is refused.
    {
        ReportRecorder rec;
        LinkNameRelease(n);
        EXPECT_EQ(rec.Reports(), 1);
    }
    // Dropping the last hold also frees the name, so no release follows.
    LinkNameDrop(n);
    EXPECT_EQ(LinkNameFind(PS("main.vi").data()), nullptr);
}

TEST_F(LinkNames, ClassIndices) {
    // The position in this array is the expected class index, so the order matters.
    const char* codes[] = {"QVIN", "VIDS", "FPHP", "QVSB", "GENH", "QVCC", "XFun", "QVPR", "SFTB", "XLib", "POLY"};
    for (uint16_t i = 0; i < 11; ++i) {
        EXPECT_EQ(LinkClassIndex(Code(codes[i])), i);
        EXPECT_EQ(LinkClassAt(i)->flags, i == kLinkVIDS ? kLinkKeepsClones : 0u);
    }
    // "NONE" has the index just past the eleven rows, while an unknown code gives 0xFFFF; codes
    // are matched with case.
    EXPECT_EQ(LinkClassIndex(Code("NONE")), 11);
    EXPECT_EQ(LinkClassIndex(Code("xfun")), 0xFFFF);
    EXPECT_EQ(LinkClassIndex(0), 0xFFFF);
}

TEST_F(LinkNames, RecordsTakenFreedAndGrown) {
    const LinkTableHeader* h = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    EXPECT_EQ(h->flags, kLinkHeaderFlags);
    EXPECT_EQ(std::string(h->mark, 8), " LINKER ");
    EXPECT_EQ(h->capacity, 1000);
    // Record 0 is never handed out, so a capacity of 1000 leaves 999 free and the first index is
    // 1.
    EXPECT_EQ(h->freeCount, 999);
    int32_t first = LinkRecNew();
    EXPECT_EQ(first, 1);
    LinkRecFree(first);
    EXPECT_EQ(LinkRecNew(), 1);
    for (int32_t i = 2; i < 1000; ++i) ASSERT_EQ(LinkRecNew(), i);
    // Taking records can move the table's block, so the header pointer is read again from the
    // handle after each run of calls.
    h = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    EXPECT_EQ(h->freeCount, 0);
    EXPECT_EQ(h->hint, 0);
    EXPECT_EQ(LinkRecNew(), 1000);
    h = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    // The table was full, with hint 0; taking one more grew it by 40, and the hint now names the
    // next free record, 1001.
    EXPECT_EQ(h->capacity, 1040);
    EXPECT_EQ(h->hint, 1001);
    // A freed record in the middle is the next one handed out.
    LinkRecFree(500);
    EXPECT_EQ(LinkRecNew(), 500);
    for (int32_t i = 1; i <= 1000; ++i) LinkRecFree(i);
    // Out of memory: records are taken while the table's handle has room,
    // then none, with nothing changed.
    std::vector<int32_t> taken;
    {
        NoMemory nomem;
        for (int32_t r; (r = LinkRecNew()) != 0;) {
            taken.push_back(r);
            // Stops the loop if the allocator never refuses.
            ASSERT_LT(taken.size(), 100000u);
        }
    }
    h = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    EXPECT_EQ(h->freeCount, 0);
    // The one extra is record 0. Growth goes in steps of 40, so even the last capacity reached is
    // a multiple of 40.
    EXPECT_EQ(h->capacity, static_cast<int32_t>(taken.size()) + 1);
    EXPECT_EQ(h->capacity % 40, 0);
    for (int32_t r : taken) LinkRecFree(r);
}

TEST_F(LinkNames, LookupsOfPublicsAndTheirClasses) {
    int32_t vi = 0;
    EXPECT_EQ(LinkAddRef(0x1000, PS("A.vi").data(), nullptr, Code("QVIN"), 0), 0);
    // Adding a public whose name and class exist answers 1 and makes no second one, even when the
    // object differs, as with 0x2001 below. One removal each therefore empties the table at the
    // end.
    EXPECT_EQ(LinkAddRef(0x1000, PS("a.VI").data(), nullptr, Code("QVIN"), 0), 1);
    EXPECT_EQ(LinkAddRef(0x2000, PS("p").data(), nullptr, Code("QVPR"), 0), 0);
    EXPECT_EQ(LinkAddRef(0x2001, PS("p").data(), nullptr, Code("QVPR"), 0), 1);
    EXPECT_TRUE(LinkFindPublic(PS("A.VI").data(), Code("QVPR"), &vi));
    EXPECT_TRUE(LinkFindPublic(PS("a.vi").data(), Code("POLY"), &vi));
    EXPECT_EQ(LinkRec(vi)->object, 0x1000u);
    EXPECT_FALSE(LinkFindPublic(PS("p").data(), Code("QVIN"), &vi));
    // A failed search clears the index left by the earlier successful one.
    EXPECT_EQ(vi, 0);
    EXPECT_FALSE(LinkFindPublic(PS("p").data(), Code("QVPR"), &vi));  // a QVPR public is never found
    {
        ReportRecorder rec;
        EXPECT_FALSE(LinkFindPublic(PS("a.vi").data(), Code("ABCD"), &vi));
        EXPECT_TRUE(rec.Saw("DevAssert \"linkperm\""));
    }
    // A lookup that found nothing leaves no name behind.
    EXPECT_FALSE(LinkFindPublic(PS("nothing").data(), Code("QVIN"), &vi));
    EXPECT_EQ(LinkNameFind(PS("nothing").data()), nullptr);
    // A chain of only waiting references has no last public.
    B one = PS("w");
    LinkName* w = nullptr;
    int16_t bucket = LinkNameLookup(one.data(), &w);
    int32_t ref = LinkNewRef(kLinkQVIN, w, OHListNew(LinkListHeap(), 0), 0, nullptr);
    LinkBucketInsert(bucket, ref, 0);
    EXPECT_EQ(LinkLastPublic(bucket), 0);
    // The reference leaves its bucket before it is disposed, or the chain would still lead to a
    // freed record. Disposing it also gives up its name.
    LinkBucketRemove(bucket, ref);
    LinkRecDispose(ref);
    EXPECT_EQ(LinkNameFind(one.data()), nullptr);
    LinkRemovePublic(PS("a.vi").data(), Code("QVIN"));
    LinkRemovePublic(PS("p").data(), Code("QVPR"));
    EXPECT_EQ(Publics(), 0);
    EXPECT_EQ(Names(), 0);
}

TEST_F(LinkNames, VIReportNameIsTheLinkName) {
    FixtureVI* f = MakeVI("Report Me.vi", 0, false);
    char out[8];
    VIReportName(f->vi, out, sizeof out);
    // Eight bytes hold seven characters and the terminating zero, so the cut falls after the
    // space.
    EXPECT_STREQ(out, "Report ");
    char whole[64];
    VIReportName(f->vi, whole, sizeof whole);
    EXPECT_STREQ(whole, "Report Me.vi");
    DisposeVI(f);
    EXPECT_EQ(Names(), 0);
}

// Start-up without the pre-allocated tables, or out of memory, is the
// fatal "initlink" report and keeps nothing.
TEST(LinkerStartUp, FailuresReportAndKeepNothing) {
    {
        ReportRecorder rec;
        EXPECT_EQ(LinkerInit(), mFullErr);
        EXPECT_TRUE(rec.Saw("initlink"));
    }
    LinkerPreAlloc(1);
    // Each pass gives LinkerInit a larger memory allowance, so it fails at a later point each time
    // until it succeeds.
    for (int n = 0;; ++n) {
        MgErr err;
        int live;
        {
            ReportRecorder rec;
            CountedMemory mem(n);
            err = LinkerInit();
            if (err) {
                EXPECT_TRUE(rec.Saw("initlink")) << n;
                EXPECT_EQ(LinkRecordTable(), nullptr);
                EXPECT_EQ(LinkListHeap(), nullptr);
                EXPECT_EQ(LinkNameHeap(), nullptr);
            }
            live = mem.Live();
            if (!err) LinkerExit();
            // Checked while the counter is still in place: a failed start has freed what it took,
            // and a successful one is emptied by LinkerExit.
            EXPECT_EQ(mem.Live(), 0) << n;
        }
        (void)live;
        if (!err) break;
        // Start-up must succeed by n = 10 at the latest, which also bounds the loop.
        ASSERT_LT(n, 10);
    }
    LinkerPreAlloc(0);
}

}  // namespace
