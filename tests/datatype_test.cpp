// Type descriptors: walkers, data size and alignment under the data
// alignment and the cluster switch, the content tests, the refnum tests and
// labels, on TDs the tests write byte by byte.
#include "qvsource/data/datatype.h"

#include <gtest/gtest.h>

#include "mgsource/mgstring.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// Sets the data alignment and the cluster switch for one test.
struct Alignment {
    // The member initialisers run before the constructor body, so the old values are captured
    // before the globals change. The destructor puts them back even when a fatal assertion leaves
    // the test early, which keeps one test's alignment from leaking into the next.
    int16_t savedA = gDataAlignment;
    int32_t savedS = gClusterAlignSwitch;
    Alignment(int16_t a, int32_t sw = 0) {
        gDataAlignment = a;
        gClusterAlignSwitch = sw;
    }
    ~Alignment() {
        gDataAlignment = savedA;
        gClusterAlignSwitch = savedS;
    }
};

B TwoNamedI32() { return Named("outer", Named("inner", I32())); }

TEST(DataType, NamedWrappersAreSkippedByTheWalkers) {
    B td = TwoNamedI32();
    // TDSkipNamed goes through both wrappers in one call, while TDNamedInner below removes just
    // the outer one.
    const TD* inner = TDSkipNamed(P(td)).Get();
    EXPECT_EQ(TDCode(inner), tc::I32);
    EXPECT_EQ(TDNamedInner(P(td)).Get(), P(td) + 8 + 6);  // "outer" padded to 6
    EXPECT_EQ(TDNext(P(td)).Get(), P(td) + td.size());
    EXPECT_EQ(*TDCodeWordPtr(P(td)), 0x00F1);  // no skipping
    B c = Named("n", Clu({I32(), Str(), DBL()}));
    EXPECT_EQ(TDNumElts(P(c)), 3);
    EXPECT_EQ(*TDNumEltsPtr(P(c)), 3);
    EXPECT_EQ(TDCode(TDFirstElem(P(c)).Get()), tc::I32);
    B w = WDT(1, WaveformCluster(1));
    EXPECT_EQ(TDCode(TDSkipNamedAndWDT(P(w)).Get()), tc::Cluster);
    // The cluster begins after the 4-byte header and the 16-bit word that a waveform TD carries.
    EXPECT_EQ(TDSkipNamedAndWDT(P(w)).Get(), P(w) + 6);
}

TEST(DataType, NthElementAndElementOffsets) {
    B c = Clu({I32(), Str(), DBL()}, "c");
    // A cluster's elements start at 6: a 4-byte header, then the 16-bit element count.
    const TD* first = P(c) + 6;
    EXPECT_EQ(NthTDPtr(P(c), 0), first);
    EXPECT_EQ(NthTDPtr(P(c), 1), first + 4);
    // An index equal to the element count is accepted and gives the end of the list: 4 bytes of
    // I32, 8 of String and 4 of DBL make 16. With the 6 bytes before them, that is the label
    // offset of 22.
    EXPECT_EQ(NthTDPtr(P(c), 3), first + 16);  // where the label starts
    EXPECT_EQ(TDLabelOffset(P(c)), 22);
    B pane = ConPane({0, 0x400}, {I32(), Str()});
    EXPECT_EQ(NthTDPtr(P(pane), 1), P(pane) + 12 + 4);
    EXPECT_EQ(TDConPaneFirstTD(P(pane)).Get(), P(pane) + 12);
    {
        // Three calls fail with one report each: an index past the end position, a negative index,
        // and a TD that has no elements.
        ReportRecorder rec;
        EXPECT_EQ(NthTDPtr(P(c), 4), nullptr);
        EXPECT_EQ(NthTDPtr(P(c), -1), nullptr);
        B s = Str();
        EXPECT_EQ(NthTDPtr(P(s), 0), nullptr);
        EXPECT_EQ(rec.Reports(), 3);
        EXPECT_TRUE(rec.Saw("\"datatype\""));
    }
    // The offset is read through the block pointer on every call.
    B block = Cat({I32(), c});
    const TD* base = P(block);
    // The cluster sits at 4, behind the I32. Its element 2 is 6 bytes of cluster header and 12
    // bytes of I32 and String further on.
    EXPECT_EQ(TDElemOffset(&base, 4, 2), 4 + 6 + 12);
    B moved = block;
    base = P(moved);
    EXPECT_EQ(TDElemOffset(&base, 4, 1), 4 + 10);
    ReportRecorder rec;
    // A bad index gives back the container's own offset, along with a report.
    EXPECT_EQ(TDElemOffset(&base, 4, -1), 4);
    EXPECT_EQ(rec.Reports(), 1);
}

// One row of the table: DataSize must give size, and AlignDatum must move offset up to aligned,
// under the row's two globals.
struct SizeCase {
    const char* what;
    B td;
    int16_t alignment;
    int32_t clusterSwitch;
    int32_t size;
    int32_t offset;
    int32_t aligned;
};

TEST(DataType, DataSizeAndAlignmentFollowTheGlobals) {
    B u8dbl = Clu({U8(), DBL()});
    B opaque = Opaque(6, 2);
    // The {U8, DBL} rows show the cap. Packed, the DBL follows at 1 and the size is 9; at 8 it
    // moves to 8 and the size is 16; at 4 it moves to 4 and the size is 12. Setting the switch
    // takes {U8, U8} at 4 from size 2 to 4, and its start from 3 to 4.
    const SizeCase cases[] = {
        {"named I32 packed", TwoNamedI32(), 1, 0, 4, 5, 5},
        {"named I32 at 4", TwoNamedI32(), 4, 0, 4, 5, 8},
        {"cluster {U8, DBL} packed", u8dbl, 1, 0, 9, 3, 3},
        {"cluster {U8, DBL} at 8", u8dbl, 8, 0, 16, 3, 8},
        {"cluster {U8, DBL} at 4", u8dbl, 4, 0, 12, 3, 4},
        {"cluster {U8, U8} at 4", Clu({U8(), U8()}), 4, 0, 2, 3, 3},
        {"cluster {U8, U8} at 4, switch set", Clu({U8(), U8()}), 4, 1, 4, 3, 4},
        {"empty cluster", Clu({}), 8, 0, 0, 3, 3},
        {"union {U8, DBL}", Clu({U8(), DBL()}, {}, tc::Union), 8, 0, 8, 3, 8},
        {"union {U8, DBL} packed", Clu({U8(), DBL()}, {}, tc::Union), 1, 0, 8, 3, 3},
        {"array slice of 3 dims", Arr(I32(), {-1, -1, -1}, {}, tc::ArraySlice), 1, 0, 28, 1, 1},
        {"EXT", EXT(), 8, 0, 10, 3, 4},
        {"CXT", Leaf(tc::CXT), 8, 0, 20, 3, 4},
        {"CDB", Leaf(tc::CDB), 8, 0, 16, 3, 8},
        {"CSG unit", Unit(tc::CSGUnit, {{2, 1}}), 8, 0, 8, 3, 4},
        {"DBL capped at 4", DBL(), 4, 0, 8, 5, 8},
        {"OldBoolean", Leaf(tc::OldBoolean), 8, 0, 2, 3, 4},
        {"Boolean", Bool(), 8, 0, 1, 3, 3},
        {"String", Str(), 8, 0, 4, 3, 4},
        {"StrSlice", Str(-1, {}, tc::StrSlice), 8, 0, 12, 3, 4},
        {"fixed block", Fixed(7), 8, 0, 7, 3, 3},
        {"opaque block of alignment 2", opaque, 8, 0, 6, 3, 4},
        {"Wrap61 of DBL", Wrap(tc::Wrap61, DBL()), 8, 0, 8, 3, 8},
        {"Wrap62", Wrap(tc::Wrap62, DBL()), 8, 0, 0, 3, 3},
        {"OleVariant kind 1", Ole(1), 8, 0, 4, 3, 8},
        {"refnum", Ref(5), 8, 0, 4, 1, 4},
        {"waveform", WDT(1, WaveformCluster(1)), 1, 0, 49, 3, 3},
        {"enum EW", Enum(tc::EW, {"a"}), 8, 0, 2, 3, 4},
    };
    for (const auto& c : cases) {
        // The guard lives for one iteration, so the globals are restored before the next row sets
        // its own.
        Alignment a(c.alignment, c.clusterSwitch);
        EXPECT_EQ(DataSize(P(c.td)), c.size) << c.what;
        EXPECT_EQ(AlignDatum(P(c.td), c.offset), c.aligned) << c.what;
        // The 64-bit measure and the two variants that take an extra argument must agree with the
        // plain calls on every row.
        EXPECT_EQ(DataSize64(P(c.td)), c.size) << c.what;
        EXPECT_EQ(TDAlignOffset(P(c.td), c.offset, 7), c.aligned) << c.what;
        EXPECT_EQ(DataSizeEx(P(c.td), 7), c.size) << c.what;
    }
}

TEST(DataType, DataSizeReportsWhatHasNoData) {
    // Each of the four DataSize calls below adds one report, though three of them still return a
    // nonzero size.
    ReportRecorder rec;
    B pane = ConPane({}, {});
    EXPECT_EQ(DataSize(P(pane)), 4);
    B f2 = F2(1);
    EXPECT_EQ(DataSize(P(f2)), 4);
    B ole = Ole(2);
    EXPECT_EQ(DataSize(P(ole)), 0);
    B unknown = Leaf(0x9A);
    EXPECT_EQ(DataSize(P(unknown)), 8);  // the numeric size of its low four bits
    EXPECT_EQ(rec.Reports(), 4);
    EXPECT_EQ(DataSize64(P(pane)), 4);  // the checker's measure reports nothing
    EXPECT_EQ(rec.Reports(), 4);
}

TEST(DataType, WaveformLayoutIsPackedAtAlignmentOne) {
    B inner = WaveformCluster(1);
    // The element sizes are 8, 8, 4, 9, 16 and 4. The offset 29 comes right after the 9-byte
    // element at 20, so it holds only with packed data. No Alignment guard is set here, so the
    // test relies on the value gDataAlignment already has.
    int32_t expected[] = {0, 8, 16, 20, 29, 45};
    int32_t off = 0;
    const TD* p = P(inner) + 6;
    // Two cursors move together: p by the size of each descriptor, off by the size of the data it
    // describes.
    for (int i = 0; i < 6; ++i, p += TDSize(p)) {
        off = TDAlign(p, off);
        EXPECT_EQ(off, expected[i]);
        off += DataSize(p);
    }
    // The same total as the waveform row in the size table.
    EXPECT_EQ(off, 49);
}

TEST(DataType, HandleClasses) {
    // Both functions answer with 0, 1 or 2, not with a truth value. A string gives 2, even under a
    // name, and a cluster holding one gives 1. The kind 14 refnum is the row where the two differ:
    // 2 for handles, 0 for data handles.
    struct Case {
        B td;
        int32_t handles, dataHandles;
    } cases[] = {
        {Str(), 2, 2},
        {AZH(0), 2, 2},
        {Arr(I32()), 1, 1},
        {Arr(I32(), {-1}, {}, tc::Array41), 0, 0},
        {Clu({I32(), Str()}), 1, 1},
        {Clu({I32(), DBL()}), 0, 0},
        {RefStr(14, "Instr"), 2, 0},
        {Ref(5), 0, 0},
        {Ole(1), 1, 1},
        {Variant(), 1, 1},
        {Named("x", Str()), 2, 2},
        {WDT(1, WaveformCluster(1)), 1, 1},
        {Fixed(8), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDHasHandles(P(c.td)), c.handles);
        EXPECT_EQ(TDHasDataHandles(P(c.td)), c.dataHandles);
    }
}

TEST(DataType, FixedSizeWellFormedAndPrealloc) {
    // The top bit marks a bounded length, here 16. A plain 16 is not fixed, and neither is -1,
    // although its top bit is set too, so testing that bit alone would not do.
    B bounded = Str(static_cast<int32_t>(0x80000010u));
    EXPECT_TRUE(TDIsFixedSize(P(bounded)));
    for (int32_t len : {-1, 16}) {
        B s = Str(len);
        EXPECT_FALSE(TDIsFixedSize(P(s)));
    }
    B fixedArray = Arr(I32(), {static_cast<int32_t>(0x80000003u)});
    EXPECT_TRUE(TDIsFixedSize(P(fixedArray)));
    // A bounded dimension is not enough: the element type must be fixed in size as well.
    B arrayOfStrings = Arr(Str(), {static_cast<int32_t>(0x80000003u)});
    EXPECT_FALSE(TDIsFixedSize(P(arrayOfStrings)));
    B variableArray = Arr(I32());
    EXPECT_FALSE(TDIsFixedSize(P(variableArray)));
    B cluster = Clu({I32(), Bool(), Ref(3)});
    EXPECT_TRUE(TDIsFixedSize(P(cluster)));

    B good = Clu({I32(), RefOf(1, I32())});
    EXPECT_TRUE(TDIsWellFormed(P(good)));
    // An empty cluster or a Void spoils the TD around it too, as the refnum and array cases show.
    for (const B& bad : {Void(), Clu({}), Clu({I32(), Ref(20)}), RefOf(1, Void()), Arr(Clu({}))})
        EXPECT_FALSE(TDIsWellFormed(P(bad)));
    {
        // Codes that only name a header are refused without a report; the
        // older Boolean is a value like any other.
        ReportRecorder rec;
        for (uint8_t code : {0x34, 0x35, 0x71, 0x72, 0x80, 0x81, 0x83}) {
            B header = Clu({I32(), Leaf(code)});
            // The cast makes a failure print the code as a number; a uint8_t would be streamed as
            // a character.
            EXPECT_FALSE(TDIsWellFormed(P(header))) << int(code);
        }
        B old = Clu({Leaf(tc::OldBoolean), Str()});
        EXPECT_TRUE(TDIsWellFormed(P(old)));
        EXPECT_EQ(rec.Reports(), 0);
    }
    {
        ReportRecorder rec;
        B ole = Ole(2);
        EXPECT_FALSE(TDIsWellFormed(P(ole)));
        EXPECT_EQ(rec.Reports(), 1);
    }

    // One variable dimension rules out preallocation, as in {-1, 5}. A sized element does not make
    // up for a variable array, and a Path with length 5 does not count.
    struct Case {
        B td;
        bool prealloc;
    } cases[] = {
        {Str(5), true},
        {Str(-1), false},
        {Str(5, {}, tc::Path), false},
        {Clu({I32(), Str(5, {}, tc::String33)}), true},
        {Arr(I32(), {5}), true},
        {Arr(I32(), {-1, 5}), false},
        {Arr(Str(5)), false},
        {Named("n", DAQ(1)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(TDHasPrealloc(P(c.td)), c.prealloc);
}

TEST(DataType, BooleansAndExtendedValuesInsideATD) {
    // The search looks for the newer Boolean code, so the old one alone does not satisfy it.
    B old = Clu({Leaf(tc::OldBoolean), I32()});
    EXPECT_FALSE(TDContainsBoolean(P(old)));
    B nested = Clu({I32(), Arr(Clu({Bool()}))});
    EXPECT_TRUE(TDContainsBoolean(P(nested)));
    B inRefnum = RefOf(1, Clu({Leaf(tc::OldBoolean), Bool()}));
    EXPECT_TRUE(TDSetBooleanCode(P(inRefnum), tc::OldBoolean));
    // The refnum and the cluster each put 6 bytes before their contents, and the code byte is at 2
    // within a TD. The second element is 4 bytes further on.
    EXPECT_EQ(inRefnum[6 + 6 + 2], tc::OldBoolean);
    EXPECT_EQ(inRefnum[6 + 6 + 4 + 2], tc::OldBoolean);
    B none = Clu({I32()});
    EXPECT_FALSE(TDSetBooleanCode(P(none), tc::Boolean));

    // The search for extended values enters an Array41 but neither a union nor a refnum, whereas
    // TDSetBooleanCode above does enter a refnum.
    B in41 = Arr(EXT(), {-1}, {}, tc::Array41);
    EXPECT_TRUE(TDContainsEXT(P(in41)));
    B inUnion = Clu({Leaf(tc::CXT)}, {}, tc::Union);
    EXPECT_FALSE(TDContainsEXT(P(inUnion)));
    B unit = Clu({Unit(tc::CXTUnit, {})});
    EXPECT_TRUE(TDContainsEXT(P(unit)));
    B refnum = RefOf(1, EXT());
    EXPECT_FALSE(TDContainsEXT(P(refnum)));
}

TEST(DataType, ArrayElementCounts) {
    // Sets the top bit, which marks a dimension as bounded.
    auto b = [](uint32_t n) { return static_cast<int32_t>(0x80000000u | n); };
    // With every dimension bounded, the preallocated count keeps the top bit: 3 by 5 gives
    // 0x8000000F, and the fixed count is 15. One unmarked dimension drops the bit and makes the
    // fixed count 0. 32768 by 32768 gives 0x80000000 in place of a product, and -1 as the fixed
    // count when both are bounded. No dimensions count as one element.
    struct Case {
        std::vector<int32_t> dims;
        int32_t prealloc, fixed;
    } cases[] = {
        {{-1, 5}, -1, 0},
        {{3, 5}, 15, 0},
        {{b(3), b(5)}, static_cast<int32_t>(0x8000000Fu), 15},
        {{b(3), 1}, 3, 0},
        {{b(3), 5}, 15, 0},
        {{32768, 32768}, static_cast<int32_t>(0x80000000u), 0},
        {{b(32768), b(32768)}, static_cast<int32_t>(0x80000000u), -1},
        {{}, static_cast<int32_t>(0x80000001u), 1},
        {{0}, 0, 0},
    };
    for (const auto& c : cases) {
        B a = Arr(I32(), c.dims);
        EXPECT_EQ(TDArrayPreallocElems(P(a)), c.prealloc);
        EXPECT_EQ(TDArrayFixedElems(P(a)), c.fixed);
        EXPECT_EQ(*TDArrayNDimsPtr(P(a)), c.dims.size());
    }
    ReportRecorder rec;
    B s = Str();
    // 0 is also the normal answer for an array that is not fixed, so the report is what tells the
    // wrong type apart.
    EXPECT_EQ(TDArrayFixedElems(P(s)), 0);
    EXPECT_EQ(TDArrayPreallocElems(P(s)), -1);
    EXPECT_EQ(rec.Reports(), 2);
}

TEST(DataType, EnumItems) {
    B e = Enum(tc::EW, {"a", "B", "b", "b"});
    uint8_t b[] = {1, 'b'}, A[] = {1, 'A'}, none[] = {1, 'z'};
    // The match is case-sensitive and takes the first duplicate: "B" at 1 is passed over and the
    // "b" at 2 wins over the one at 3.
    EXPECT_EQ(TDEnumFindItem(b, P(e)), 2);
    EXPECT_EQ(TDEnumFindItem(A, P(e)), -1);
    EXPECT_EQ(TDEnumFindItem(none, P(e)), -1);
    B same = Enum(tc::EB, {"a", "B"});
    B other = Enum(tc::EL, {"a", "C", "x"});
    // Neither the enum's width nor its extra items count as a difference; the items both lists
    // have are compared. The next pair differs at index 1, "B" against "C".
    EXPECT_FALSE(TDEnumItemsDiffer(P(e), P(same)));
    EXPECT_TRUE(TDEnumItemsDiffer(P(e), P(other)));
}

TEST(DataType, RefnumTests) {
    // These two kind 7 refnums differ only in the single byte of their string, and that byte
    // decides the class test.
    B cls = RefStr(7, "\x10");
    B plain7 = RefStr(7, "\x0F");
    EXPECT_TRUE(TDIsRefnumKind7(P(plain7)));
    EXPECT_FALSE(TDIsKind7ClassRefnum(P(plain7)));
    EXPECT_TRUE(TDIsKind7ClassRefnum(P(cls)));
    B named8 = Named("t", Ref8(2, ConPane({}, {})));
    EXPECT_TRUE(TDIsRefnumKind8(P(named8)));
    EXPECT_TRUE(TDIsAutoRefnumWithConPane(P(named8)));
    EXPECT_EQ(IsAutoRefnumTD(P(named8)), 1);
    // The name wrapper takes 10 bytes, 8 plus the length byte and "t", so both pointers are
    // measured from the refnum inside it.
    EXPECT_EQ(TDGetOMId(P(named8)), P(named8) + 10 + 4);
    EXPECT_EQ(AutoRefnumTDClassInfo(P(named8)), P(named8) + 10 + 8);
    B class3 = Ref8(3);
    EXPECT_FALSE(TDIsAutoRefnumWithConPane(P(class3)));
    EXPECT_EQ(IsAutoRefnumTD(P(class3)), 0);
    // The explicit length keeps the trailing zero byte, where a plain C string would stop.
    B k15 = RefStr(15, std::string("\x03IVI\0", 5));
    EXPECT_FALSE(TDIsKind15Type1Refnum(P(k15)));
    EXPECT_TRUE(TDIsStringOrSlice(Str(-1, {}, tc::StrSlice).data()));
    EXPECT_TRUE(TDIsSlice(Arr(I32(), {-1}, {}, tc::ArraySlice).data()));
    EXPECT_TRUE(TDIsArray(Named("a", Arr(I32())).data()));
    EXPECT_FALSE(TDIsArray(Arr(I32(), {-1}, {}, tc::Array41).data()));
}

TEST(DataType, LabelPositionsByCode) {
    // Each label is a length byte and one character, so it needs no pad and starts 2 bytes before
    // the end. The item "ab" takes 3 bytes with its length, so that enum also checks that the pad
    // before the label is skipped.
    struct Case {
        const char* what;
        B td;
    } cases[] = {
        {"I32", I32("x")},
        {"enum with an odd item list", Enum(tc::EW, {"ab"}, "x")},
        {"enum with an even item list", Enum(tc::EW, {"a"}, "x")},
        {"unit list", Unit(tc::DBLUnit, {{2, 1}, {3, -1}}, "x")},
        {"String", Str(-1, "x")},
        {"Path", Str(-1, "x", tc::Path)},
        {"DAQChannel", DAQ(1, "x")},
        {"AZHandle", AZH(0, "x")},
        {"fixed block", Fixed(3, "x")},
        {"opaque block", Opaque(3, 1, "x")},
        {"array", Arr(Str(-1, "e"), {-1}, "x")},
        {"cluster", Clu({I32("a"), DBL("b")}, "x")},
        {"waveform", Make(tc::WDT, Cat({W16(1), WaveformCluster(1)}), "x")},
        {"Wrap61", Wrap(tc::Wrap61, I32("i"), "x")},
        {"refnum kind 5", Ref(5, "x")},
        {"refnum kind 17", RefOf(17, Str(), "x")},
        {"refnum kind 14", RefStr(14, "Instr", "x")},
        {"refnum kind 8 class 1", Ref8(1, {}, "x")},
        {"refnum kind 8 class 3", Ref8(3, Void(), "x")},
        {"OleVariant", Ole(3, "x")},
        {"connector pane", ConPane({0}, {I32("t")}, 0, "x")},
        {"named", Named("n", I32("i"), "x")},
        {"variant", Variant("x")},
        {"Code80", Leaf(tc::Code80, "x")},
    };
    for (const auto& c : cases) {
        ConstPStr name = TDGetName(P(c.td));
        // This one is fatal because the checks below read through the pointer.
        ASSERT_NE(name, nullptr) << c.what;
        EXPECT_EQ(name, P(c.td) + c.td.size() - 2) << c.what;  // the label "x" ends the TD
        EXPECT_EQ(name[0], 1) << c.what;
        EXPECT_EQ(name[1], 'x') << c.what;
    }
    B status = Bool("status");
    // 4 bytes of header, a length byte and 6 characters make 11, padded to 12.
    EXPECT_EQ(status.size(), 12u);
    B unlabelled = I32();
    EXPECT_EQ(TDGetName(P(unlabelled)), nullptr);
    // Created after the unlabelled TD was read, so the count covers just the three cases below. An
    // empty label, an empty class string ahead of the label, and a code with no label position
    // each give null and a report.
    ReportRecorder rec;
    B empty = I32("");
    EXPECT_EQ(TDGetName(P(empty)), nullptr);
    B emptyClass = RefStr(7, "", "x");
    EXPECT_EQ(TDGetName(P(emptyClass)), nullptr);
    B noPlace = Leaf(tc::Code71, "x");
    EXPECT_EQ(TDGetName(P(noPlace)), nullptr);
    EXPECT_EQ(rec.Reports(), 3);
}

TEST(DataType, PadBytesAreClearedWhereTheLabelEndsTheTD) {
    B td = Clu({I32("ab"), Arr(Str(-1, "cd")), Named("n", DBL("ef"), "gh")}, "ij");
    // Dirty every pad byte: after "ab", "cd", "ef", "gh" and "ij".
    const size_t pads[] = {13, 35, 53, 57, 61};
    // Fatal, since the loop below writes at fixed positions that must lie inside the buffer.
    ASSERT_EQ(td.size(), 62u);
    for (size_t p : pads) td[p] = 0xEE;
    EXPECT_TRUE(SetPadBytesToNULL(P(td)));
    for (size_t p : pads) EXPECT_EQ(td[p], 0) << p;
    // The result tells whether a byte was changed, so a second pass returns false.
    EXPECT_FALSE(SetPadBytesToNULL(P(td)));

    // A label that does not end its TD is only reported.
    ReportRecorder rec;
    B tail = Cat({I32("ab"), Raw({0xEE, 0xEE})});
    // Raises the stored size from 8 to 10 to take in the two raw bytes. The label runs from 4 to 7
    // and its pad would end at 8, short of 10, so the byte at 7 must stay as it is.
    tail[0] = static_cast<uint8_t>(tail.size());
    tail[7] = 0xEE;
    EXPECT_FALSE(SetPadBytesToNULL(P(tail)));
    EXPECT_EQ(tail[7], 0xEE);
    auto lines = rec.Lines();
    bool saw = false;
    for (auto& l : lines) saw |= l.find("SetPadBytesToNULL: tdSize = 10, strStart = 4, strSize = 3") != std::string::npos;
    EXPECT_TRUE(saw);
}

TEST(DataType, PStrCopyPaddedClearsThePadOfAnEvenLength) {
    uint8_t dst[8];
    // The fill value makes each byte the copy writes, or leaves alone, visible.
    memset(dst, 0xEE, sizeof dst);
    uint8_t ab[] = {2, 'a', 'b'};
    PStrCopyPadded(dst, ab);
    EXPECT_EQ(dst[0], 2);
    EXPECT_EQ(dst[3], 0);
    memset(dst, 0xEE, sizeof dst);
    uint8_t abc[] = {3, 'a', 'b', 'c'};
    PStrCopyPadded(dst, abc);
    EXPECT_EQ(dst[3], 'c');
    // Length 3 takes 4 bytes with its length byte, which is already even, so nothing may be
    // written past the text.
    EXPECT_EQ(dst[4], 0xEE);
}

}  // namespace
