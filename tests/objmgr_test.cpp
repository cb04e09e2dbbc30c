// The object manager: class ids compared, copied and converted, the class
// registry with its parent links, the class-info table against a second
// transcription, and the embedded object lists.
#include "qvsource/loader/objmgr.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/loader/objlist.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// Class ids as their bytes, in the order the builders write.
B Id7(const std::string& cls) { return Cat({W16(7), Raw({static_cast<int>(cls.size())}), B(cls.begin(), cls.end())}); }
// The block follows the kind with no count byte of its own; a type descriptor such as I32() begins
// with its own size word. Id8(1) is therefore 4 bytes and Id8(3, I32()) is 8.
B Id8(uint32_t kind, const B& block = {}) { return Cat({W16(8), W16(kind), block}); }
// The name is a length byte and its characters, with neither terminator nor padding: IdName(11,
// "abc") takes 2 + 1 + 3 = 6 bytes.
B IdName(uint32_t cls, const std::string& name) {
    return Cat({W16(cls), Raw({static_cast<int>(name.size())}), B(name.begin(), name.end())});
}
// A class-15 id: name, count and {word, member} entries.
B Id15(const std::string& name, const std::vector<B>& members) {
    B b = Cat({IdName(15, name), Raw({static_cast<int>(members.size())})});
    // The two bytes of 0x0102 differ, so a swap of this word would show in the byte order test.
    for (const B& m : members) b = Cat({b, W16(0x0102), m});
    return b;
}

// The class registry is shared by the whole process, so it is emptied after each test. The tests
// rely on that when they check absolute values of OMClassCount.
class ObjMgrTest : public ::testing::Test {
  protected:
    void TearDown() override { OMDisposeAllClasses(); }
};

// ---- comparison ----

TEST_F(ObjMgrTest, CompareEveryMask) {
    // pane and pane16 differ in the type of their single parameter, which gives the kind 2 rows a
    // pair with equal type codes and unequal contents.
    B i32 = I32(), i16 = I16(), pane = ConPane({0}, {I32()}), pane16 = ConPane({0}, {I16()});
    // A mask of 0 means the ids match; other values say how they differ. print is the text
    // expected in the report, or null where no output is checked. The automation literals are
    // split after \x10 because A and b are hex digits and would otherwise be read as part of the
    // escape.
    struct Case {
        const char* what;
        B a, b;
        int32_t flags;
        int32_t mask;
        const char* print;
    } cases[] = {
        {"class words differ", Id8(3, Void()), IdName(14, "x"), 0, 0x4000, nullptr},
        {"automation blocks equal", Id7("\x10" "Ab"), Id7("\x10" "Ab"), 0, 0, nullptr},
        {"automation blocks differ", Id7("\x10" "Ab"), Id7("\x10" "AB"), 0, 0x40, nullptr},
        {"class 8 kinds differ", Id8(3, Void()), Id8(4, Void()), 3, 0x40, nullptr},
        {"class 8 generic", Id8(1), Id8(1), 0, 0, nullptr},
        {"kind 2, code bytes differ", Id8(2, pane), Id8(2, i32), 0, 0x40, nullptr},
        {"kind 2, types loosely equal", Id8(2, pane), Id8(2, ConPane({0}, {I32("label")})), 0, 0, nullptr},
        {"kind 2, types differ", Id8(2, pane), Id8(2, pane16), 0, 0x2000, nullptr},
        {"row kind, neither typed", Id8(3, Void()), Id8(3, Void()), 0, 0, nullptr},
        {"row kind, only b typed", Id8(3, Void()), Id8(3, i32), 0, 0x10, nullptr},
        {"row kind, only a typed", Id8(3, i32), Id8(3, Void()), 0, 0x40, nullptr},
        {"row kind, both typed alike", Id8(3, i32), Id8(3, i32), 0, 0, nullptr},
        {"row kind, both typed", Id8(3, i32), Id8(3, i16), 0, 0x10, nullptr},
        {"row kind without the flag", Id8(52, i32), Id8(52, Void()), 0, 0, nullptr},
        {"unknown kind", Id8(45, i32), Id8(45, i32), 0, 0x40, "OMIdCmp: unrecognized OMIdType 0x2D"},
        {"names ignoring case", IdName(14, "Instr"), IdName(14, "iNSTR"), 0, 0, nullptr},
        {"names differ", IdName(11, "abc"), IdName(11, "abd"), 0, 0x40, nullptr},
        {"name lengths differ", IdName(15, "ab"), IdName(15, "abc"), 0, 0x40, nullptr},
        {"class 15, members aside", Id15("q", {Id8(1)}), Id15("Q", {}), 0, 0, nullptr},
        {"unknown class", IdName(9, "a"), IdName(9, "a"), 0, 0x40, "OMIdCmp: unrecognized OMIdQVClass 0x9"},
    };
    for (const Case& c : cases) {
        ReportRecorder rec;
        EXPECT_EQ(OMIdCmp(c.a.data(), c.b.data(), c.flags), c.mask) << c.what;
        if (c.print) {
            EXPECT_TRUE(rec.Saw(c.print)) << c.what;
        }
    }
    // OMIdCmpExact takes no flags and gives the same 0x10 as OMIdCmp with flags 0 for two typed
    // rows of different types.
    EXPECT_EQ(OMIdCmpExact(Id8(3, i32).data(), Id8(3, i16).data()), 0x10);
}

TEST_F(ObjMgrTest, DerivedClassesMatchTheirBaseWhenAllowed) {
    // The three kinds differ and their blocks are untyped, so a match between them can come from
    // the registered parent links alone. Unregistered kinds 3 and 4 give 0x40 even with flags 3.
    B base = Id8(3, Void()), mid = Id8(4, Void()), leaf = Id8(5, Void());
    ASSERT_EQ(OMNewClass(base.data(), "base", nullptr, 0), noErr);
    ASSERT_EQ(OMNewClass(mid.data(), "mid", nullptr, 0), noErr);
    ASSERT_EQ(OMNewClass(leaf.data(), "leaf", "second", 0), noErr);
    // OMAddParent takes the child first and the parent second. The two links make the chain leaf,
    // mid, base, with no direct link from leaf to base.
    ASSERT_EQ(OMAddParent(mid.data(), base.data(), 0), noErr);
    ASSERT_EQ(OMAddParent(leaf.data(), mid.data(), 0), noErr);
    // OMIsSubclass takes its arguments the other way round from OMAddParent: the ancestor comes
    // first, the descendant second.
    EXPECT_EQ(OMIsSubclass(base.data(), leaf.data()), 1);
    EXPECT_EQ(OMIsSubclass(leaf.data(), base.data()), 0);
    // The parent chain is followed when both flag bits are set. With 1 or 2 alone the differing
    // kinds count as a plain mismatch, 0x40.
    EXPECT_EQ(OMIdCmp(leaf.data(), base.data(), 3), 0x10);
    EXPECT_EQ(OMIdCmp(leaf.data(), base.data(), 1), 0x40);
    EXPECT_EQ(OMIdCmp(leaf.data(), base.data(), 2), 0x40);
    // The compat form reaches the same 0x10 with the single argument 1. It is directional: the
    // derived id has to come first, and the swapped call gives 0x40.
    EXPECT_EQ(OMIdCmpCompat(leaf.data(), base.data(), 1), 0x10);
    EXPECT_EQ(OMIdCmpCompat(base.data(), leaf.data(), 1), 0x40);
    EXPECT_STREQ(OMClassCName(OMFindClass(leaf.data())), "leaf");
    // name2 is a length byte followed by a terminated string, so + 1 skips the length. OMClassName
    // returns the same layout, where element 0 is the length, 4 for "leaf".
    EXPECT_STREQ(reinterpret_cast<const char*>(OMFindClass(leaf.data())->name2 + 1), "second");
    EXPECT_EQ(OMClassName(OMFindClass(leaf.data()))[0], 4);
    // A parent that already is an ancestor adds nothing.
    EXPECT_EQ(OMAddParent(leaf.data(), base.data(), 1), noErr);
    // parents is a handle to an object list, hence the extra dereference. The count stays 1
    // because base is already reached through mid, and the call still answers noErr.
    EXPECT_EQ(reinterpret_cast<ObjListHead*>(*OMFindClass(leaf.data())->parents)->count, 1);
}

TEST_F(ObjMgrTest, CyclesAreRefusedAndDisposedParentsUnlinked) {
    B a = IdName(14, "a"), b = IdName(14, "b"), c = IdName(14, "c");
    for (const B* id : {&a, &b, &c}) ASSERT_EQ(OMNewClass(id->data(), "n", nullptr, 0), noErr);
    // The flag belongs to this one link, from b to its parent a. The link from c to b is left
    // plain.
    ASSERT_EQ(OMAddParent(b.data(), a.data(), kOMLinkFlagged), noErr);
    ASSERT_EQ(OMAddParent(c.data(), b.data(), 0), noErr);
    {
        // Refused links show up as a DevAssert line in the recorder's text, but do not add to its
        // count of reports.
        ReportRecorder rec;
        EXPECT_EQ(OMAddParent(a.data(), a.data(), 0), mgArgErr);
        // This link would close the ring a, c, b, a, so the check has to look through all
        // ancestors of c and not just its direct parents.
        EXPECT_EQ(OMAddParent(a.data(), c.data(), 0), mgArgErr);
        EXPECT_EQ(rec.Reports(), 0);
        EXPECT_TRUE(rec.Saw("DevAssert \"objmgr\""));
    }
    EXPECT_EQ(OMAddParent(IdName(14, "unknown").data(), a.data(), 0), mgArgErr);
    EXPECT_EQ(OMIsSubclass(a.data(), c.data()), 1);

    // These are refnum type descriptors that carry a class id, not bare ids. "B" still finds the
    // class registered as "b" because names are compared ignoring case.
    B refA = Make(tc::Refnum, Cat({W16(14), PStrPadded("a")}));
    B refB = Make(tc::Refnum, Cat({W16(14), PStrPadded("B")}));
    // The child comes first here and the parent second, the reverse of OMIsSubclass.
    EXPECT_EQ(OMIsFlaggedParentOf(refB.data(), refA.data()), 1);
    EXPECT_EQ(OMIsFlaggedParentOf(refA.data(), refB.data()), 0);
    EXPECT_EQ(OMHasFlaggedParent(refB.data()), 1);
    EXPECT_EQ(OMHasFlaggedParent(refA.data()), 0);

    // Disposing b unlinks it from c; the given block is freed with the record.
    OMId given = OMIdDup(b.data());
    // Disposal frees the block it is given, so it gets a copy from OMIdDup; the bytes of b belong
    // to a vector and must not be freed that way.
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(OMDisposeClass(given), 0);
    EXPECT_EQ(OMClassCount(), 2);
    // c is not handed on to b's parent: its list becomes empty, and a stops being its ancestor.
    EXPECT_EQ(reinterpret_cast<ObjListHead*>(*OMFindClass(c.data())->parents)->count, 0);
    EXPECT_EQ(OMIsSubclass(a.data(), c.data()), 0);
    // The class is already gone, so the answer is 1 and the vector's bytes are left alone.
    EXPECT_EQ(OMDisposeClass(b.data()), 1);
    // The record's own id as the given block is freed once.
    EXPECT_EQ(OMDisposeClass(OMFindClass(c.data())->id), 0);
    EXPECT_EQ(OMClassCount(), 1);
}

TEST_F(ObjMgrTest, OutOfMemoryLeavesTheRegistry) {
    B a = IdName(11, "a"), b = IdName(11, "b");
    ASSERT_EQ(OMNewClass(a.data(), "a", nullptr, 0), noErr);
    // n is raised until the call succeeds, so the failure falls on a later allocation in each
    // round. Every failed round must leave the registry as it was.
    for (int n = 0;; ++n) {
        MgErr err;
        {
            CountedMemory mem(n);
            err = OMNewClass(b.data(), "b", "bee", 0);
            // Live memory is checked on failure alone, since a successful call rightly keeps its
            // new record. The check has to run while mem is still in scope.
            if (err != noErr) {
                EXPECT_EQ(mem.Live(), 0) << n;
            }
        }
        if (err == noErr) break;
        EXPECT_EQ(err, mFullErr) << n;
        EXPECT_EQ(OMClassCount(), 1) << n;
        // Bounds the loop: a call that kept failing would otherwise never let it end.
        ASSERT_LT(n, 20);
    }
    EXPECT_EQ(OMClassCount(), 2);
    for (int n = 0;; ++n) {
        MgErr err;
        {
            NoMemory nomem(n);
            err = OMAddParent(b.data(), a.data(), 0);
        }
        if (err == noErr) break;
        EXPECT_EQ(err, mFullErr) << n;
        // A failed link must not be left half made, or the next round would start from a changed
        // registry.
        EXPECT_EQ(OMIsSubclass(a.data(), b.data()), 0) << n;
        ASSERT_LT(n, 20);
    }
    EXPECT_EQ(OMIsSubclass(a.data(), b.data()), 1);
    // A first class with no registry yet.
    OMDisposeAllClasses();
    {
        // With the registry disposed, this call has to set up the registry as well as the class,
        // and the very first allocation fails.
        CountedMemory mem(0);
        EXPECT_EQ(OMNewClass(a.data(), "a", nullptr, 0), mFullErr);
        EXPECT_EQ(mem.Live(), 0);
    }
    EXPECT_EQ(OMClassCount(), 0);
}

TEST_F(ObjMgrTest, VIServerClassesMadeOnDemand) {
    B cached = Id8(2, ConPane({0}, {I32()}));
    OMClassRec* r = OMGetClass(cached.data());
    ASSERT_NE(r, nullptr);
    // rfind with start position 0 can match at the beginning alone, so this tests for a prefix.
    EXPECT_EQ(std::string(OMClassCName(r)).rfind("cached class ", 0), 0u);
    EXPECT_EQ(OMGetClass(cached.data()), r);
    B other = Id8(2, ConPane({0}, {I16()}));
    OMClassRec* r2 = OMGetClass(other.data());
    ASSERT_NE(r2, nullptr);
    // Two panes of different types must get separate records with distinct names, although both
    // names begin with the same prefix.
    EXPECT_NE(std::string(OMClassCName(r)), std::string(OMClassCName(r2)));
    // A control class of a typed row: registered by the VI server, which
    // has no classes yet; untyped or other classes are not made.
    EXPECT_EQ(OMGetClass(Id8(3, I32()).data()), nullptr);
    EXPECT_EQ(OMGetClass(Id8(3, Void()).data()), nullptr);
    EXPECT_EQ(OMGetClass(IdName(14, "x").data()), nullptr);
    // The two kind 2 classes are counted; the three lookups that returned null registered nothing.
    EXPECT_EQ(OMClassCount(), 2);

    // The library path is the record's own copy.
    Path p = nullptr;
    // 10 is the length of the text C:\lib.dll, in which the escaped backslash is one character.
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\lib.dll"), 10, &p), noErr);
    EXPECT_EQ(OMClassLibPath(r), nullptr);
    ASSERT_EQ(OMSetClassLibPath(r, p), noErr);
    EXPECT_NE(OMClassLibPath(r), p);
    EXPECT_EQ(FPathCmp(OMClassLibPath(r), p), 0);
    // The caller still owns p and disposes of it. The record keeps its copy until a null path
    // clears it.
    FDisposePath(p);
    EXPECT_EQ(OMSetClassLibPath(r, nullptr), noErr);
    EXPECT_EQ(OMClassLibPath(r), nullptr);
}

// ---- copies, lengths and members ----

TEST_F(ObjMgrTest, LengthsCopiesAndMembers) {
    B leaf = Id8(1);
    B nested = Id15("in", {IdName(14, "z")});
    // The bytes add up to 33: a 9 byte head (2 + 1 + 5 + 1), then a 2 byte word before each member
    // of 4, 12 and 2 bytes. The last member is a bare class word of 1.
    B id = Id15("outer", {leaf, nested, Raw({1, 0})});
    EXPECT_EQ(OMIdLength(Id7("\x10" "abc").data()), 7);
    EXPECT_EQ(OMIdLength(Id8(1).data()), 4);
    EXPECT_EQ(OMIdLength(Id8(3, I32()).data()), 8);
    EXPECT_EQ(OMIdLength(IdName(11, "abc").data()), 6);
    EXPECT_EQ(OMIdLength(id.data()), static_cast<int32_t>(id.size()));
    // A limit one byte short cuts into the last member, and the whole length is then refused with
    // -1 rather than shortened.
    EXPECT_EQ(OMIdLength(id.data(), static_cast<int32_t>(id.size()) - 1), -1);
    // A count byte outside the limit: no members.
    EXPECT_EQ(OMIdLength(id.data(), 8), 8);
    // The class word, length byte and "outer" fill 8 bytes, so the member count at offset 8 lies
    // just past the limit.
    EXPECT_EQ(OMIdMember(id.data(), 0, 8), nullptr);

    OMId copy = OMIdDup(id.data());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(B(copy, copy + id.size()), id);
    // Member 0 starts behind the 9 byte head and its own 2 byte entry word, hence 11. The pointer
    // leads into the copy and is not a separate block.
    EXPECT_EQ(OMIdMember(copy, 0), copy + 11);
    EXPECT_EQ(B(OMIdMember(copy, 1), OMIdMember(copy, 1) + nested.size()), nested);
    EXPECT_EQ(TDGetU16(OMIdMember(copy, 2), 0), 1);
    EXPECT_EQ(OMIdMember(copy, 3), nullptr);
    // The third member has class 1. The nested id holds just a class 14 member, and an id that is
    // not class 15 has no members to search.
    EXPECT_EQ(OMIdHasClass1Member(copy), 1);
    EXPECT_EQ(OMIdHasClass1Member(nested.data()), 0);
    EXPECT_EQ(OMIdHasClass1Member(IdName(14, "x").data()), 0);
    OMIdDispose(copy);

    // The 4 bytes are the length byte and three characters. This literal needs no split, because x
    // is not a hex digit and ends the escape.
    OMId made = NewOMId("\x03xyz", 4, 14);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(OMIdCmp(made, IdName(14, "XYZ").data(), 0), 0);
    OMIdDispose(made);
}

// ---- byte order ----

// The standard bytes of each class, written by Python's struct module.
TEST_F(ObjMgrTest, StandardizeEveryClass) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    // The native bytes put the low byte first and the packed ones the high byte first. In untyped
    // rows, raw blocks and unknown kinds the block's size word is swapped but its contents stay as
    // they are. In class 15 the entry word and member are not swapped either: native 0x0102 is
    // stored as 02 01, which the packed 0x0201 reproduces.
    struct Case {
        const char* what;
        B native;
        const char* pack;  // a Python expression of the standard bytes
    } cases[] = {
        {"class 7", Id7("\x10" "1ab"), "struct.pack('>HBB3s', 7, 4, 16, b'1ab')"},
        {"class 8 generic", Id8(1), "struct.pack('>HH', 8, 1)"},
        {"class 8 typed row", Id8(3, I32()), "struct.pack('>HHHBB', 8, 3, 4, 0, 3)"},
        {"class 8 untyped row", Id8(52, I32()), "struct.pack('>HHH2B', 8, 52, 4, 3, 0)"},
        {"class 8 kind 2", Id8(2, Arr(I16(), {7})),
         "struct.pack('>HHHBBHiHBB', 8, 2, 14, 0, 0x40, 1, 7, 4, 0, 2)"},
        {"class 8 raw block", Id8(3, Cat({W16(6), Raw({0x99, 0x88, 1, 2})})),
         "struct.pack('>HHH4B', 8, 3, 6, 0x99, 0x88, 1, 2)"},
        {"class 8 unknown kind", Id8(45, I32()), "struct.pack('>HHH2B', 8, 45, 4, 3, 0)"},
        {"class 11", IdName(11, "ab"), "struct.pack('>HB2s', 11, 2, b'ab')"},
        {"class 14", IdName(14, "Instr"), "struct.pack('>HB5s', 14, 5, b'Instr')"},
        {"class 15", Id15("v", {Id8(1)}), "struct.pack('>HB1sBHHH', 15, 1, b'v', 1, 0x0201, 0x0800, 0x0100)"},
    };
    std::string script = "import struct\n";
    // The script prints one hex line for each case in table order, so the results are matched to
    // the cases by position.
    for (const Case& c : cases) script += "print(" + std::string(c.pack) + ".hex())\n";
    TempDir tmp;
    std::string py = tmp.Path() + "/pack.py";
    FILE* f = fopen(py.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    // Closing flushes the script to disk, which must happen before Python reads it.
    fclose(f);
    int status = 0;
    std::istringstream lines(RunCommand("python3 " + py, &status));
    ASSERT_EQ(status, 0);
    for (const Case& c : cases) {
        std::string hex;
        ASSERT_TRUE(std::getline(lines, hex)) << c.what;
        B wire;
        // Two hex digits make one byte: "0b" becomes 11.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) wire.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        // Standardizing works in place, so it runs on a copy and c.native stays intact for the
        // comparison after the way back.
        B id = c.native;
        OMIdStandardize(id.data(), 1, GetMutationVersion());
        EXPECT_EQ(id, wire) << c.what;
        OMIdStandardize(id.data(), 0, GetMutationVersion());
        EXPECT_EQ(id, c.native) << c.what;
    }
}

// ---- the class-info table ----

TEST(OMClassInfoTable, AgainstASecondTranscription) {
    std::string script = std::string(RTCORE_TESTS_DIR) + "/omclasses.py";
    if (!HavePython()) GTEST_SKIP() << "no python3";
    if (ReadHostFile(script).empty())
        GTEST_SKIP() << "tests/omclasses.py, the class-info table transcribed by another author, is missing";
    int status = 0;
    std::istringstream lines(RunCommand("python3 " + script, &status));
    ASSERT_EQ(status, 0);
    int32_t row = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        uint32_t key, vs, number, flag, text;
        // A line holds five numbers in this order; a malformed one ends the test at once, before
        // unset values could be compared.
        ASSERT_TRUE(w >> key >> vs >> number >> flag >> text) << line;
        const OMClassInfo& r = OMClassInfoTable[row];
        EXPECT_EQ(r.key, key) << "row " << row;
        EXPECT_EQ(r.viServerClass, vs) << "row " << row;
        EXPECT_EQ(r.classNumber, number) << "row " << row;
        EXPECT_EQ(r.flags, flag) << "row " << row;
        EXPECT_EQ(r.textId, text) << "row " << row;
        ++row;
    }
    EXPECT_EQ(row, 59);
    // The 59 rows are followed by a row with key 0, which marks the end of the table.
    EXPECT_EQ(OMClassInfoTable[row].key, 0);
}

TEST(OMClassInfoTable, FindEveryKey) {
    std::map<uint32_t, int> rows;
    int32_t n = 0;
    for (; OMClassInfoTable[n].key; ++n) {
        // Keys must not decrease, but neighbours may be equal. Row 0 has no predecessor to compare
        // with.
        if (n) {
            EXPECT_LE(OMClassInfoTable[n - 1].key, OMClassInfoTable[n].key);
        }
        ++rows[OMClassInfoTable[n].key];
    }
    EXPECT_EQ(n, 59);
    for (const auto& [key, count] : rows) {
        const OMClassInfo* r = OMFindClassInfo(key);
        ASSERT_NE(r, nullptr) << key;
        EXPECT_EQ(r->key, key);
        // Where several rows share a key, the lookup must give the values of the first one. The
        // fields are compared, not the row addresses.
        const OMClassInfo* first = &OMClassInfoTable[0];
        while (first->key != key) ++first;
        EXPECT_EQ(r->classNumber, first->classNumber);
        EXPECT_EQ(r->flags, first->flags);
        EXPECT_EQ(r->textId, first->textId);
    }
    // 0 is the key of the end row, yet looking it up must give null and not that row.
    for (uint32_t absent : {0u, 45u, 57u, 0xFFFFu}) EXPECT_EQ(OMFindClassInfo(absent), nullptr) << absent;
}

// ---- embedded object lists ----

TEST(ObjList, InHandleGrowsAndShrinksInSteps) {
    UHandle h = AZNewHClr(8 + 4);  // 8 bytes of something, then an empty list
    ASSERT_NE(h, nullptr);
    // A position beyond the end appends, so the items stand in the order 1 to 9.
    for (uint32_t i = 1; i <= 9; ++i) ASSERT_EQ(ObjListInsert(h, 8, i, 0x7FFFFFFF), noErr);
    // The nine items need 4 + 9 * 4 = 40 bytes, but the list has grown to 48. That is exactly
    // enough for the two inserts that follow.
    EXPECT_EQ(AZGetHandleSize(h), 8 + 48);
    EXPECT_EQ(ObjListInsert(h, 8, 100, 0), noErr);
    // A negative position counts as the front, so 200 lands before 100.
    EXPECT_EQ(ObjListInsert(h, 8, 200, -5), noErr);
    const ObjListHead* l = reinterpret_cast<ObjListHead*>(*h + 8);
    EXPECT_EQ(l->count, 11);
    EXPECT_EQ(l->items[0], 200u);
    EXPECT_EQ(l->items[1], 100u);
    // The list is now 200, 100, 1 to 9, which puts the value 5 at index 2 + 4 = 6.
    EXPECT_EQ(ObjListFind(h, 8, 5), 6);
    EXPECT_EQ(ObjListFind(h, 8, 77), -1);
    EXPECT_EQ(ObjListDelete(h, 8, 1000), 9u);  // beyond the end: the last
    EXPECT_EQ(ObjListDelete(h, 8, -1), 200u);
    // ObjListRemove looks for a value, whereas ObjListDelete takes a position. The second removal
    // finds nothing and answers 0.
    EXPECT_EQ(ObjListRemove(h, 8, 5), 1);
    EXPECT_EQ(ObjListRemove(h, 8, 5), 0);
    {
        ReportRecorder rec;
        // Removing the value 0 raises a report besides answering 0.
        EXPECT_EQ(ObjListRemove(h, 8, 0), 0);
        EXPECT_EQ(rec.Reports(), 1);
    }
    while (reinterpret_cast<ObjListHead*>(*h + 8)->count) ObjListDelete(h, 8, 0);
    // Deleting from an empty list answers 0, so an item of value 0 could not be told from an empty
    // list.
    EXPECT_EQ(ObjListDelete(h, 8, 0), 0u);
    EXPECT_LE(AZGetHandleSize(h), 8 + 16);
    AZDisposeHandle(h);
}

TEST(ObjList, InHeapObjectsMoveAndShrink) {
    ObjHeap heap = OHNewHeap(64, MemTag("LKHP"), 0, 0);
    ASSERT_NE(heap, nullptr);
    // b is allocated right after a so that a cannot simply grow where it stands.
    uint32_t a = OHListNew(heap, 2), b = OHListNew(heap, 1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(OHObjectSize(heap, a), 16);
    uint32_t at = a;
    // The list is passed by address because growing may move it; the new offset is written back to
    // a, and the old one kept in at is then out of date.
    for (uint32_t i = 1; i <= 20; ++i) ASSERT_EQ(OHListInsert(heap, &a, i * 4, 0x7FFFFFFF), noErr);
    EXPECT_NE(a, at);  // b stood behind it
    EXPECT_EQ(OHListAt(heap, a)->count, 20);
    // The items are 4, 8, up to 80, so 40 is the tenth and has index 9.
    EXPECT_EQ(OHListFind(heap, a, 40), 9);
    EXPECT_EQ(OHListRemove(heap, &a, 40), 1);
    while (OHListAt(heap, a)->count > 1) OHListDelete(heap, &a, 0);
    // Deleting at the front leaves the item appended last, 20 * 4 = 80.
    EXPECT_EQ(OHListAt(heap, a)->items[0], 80u);
    EXPECT_LE(OHObjectSize(heap, a), 16 + 16);
    // Checks that the moves and shrinks have left the heap's own structure consistent.
    EXPECT_EQ(OHCheckHeap(heap), noErr);
    OHDisposeHeap(heap);
}

}  // namespace
