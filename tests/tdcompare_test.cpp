// Whole-TD operations: the comparison's masks under its options, the copy
// without labels, the size of large type maps, the older string form and
// its conversion, chart TDs and class refnums.
#include "qvsource/data/tdcompare.h"

#include <gtest/gtest.h>

#include <functional>

#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"
#include "qvsource/loader/objmgr.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// Sets the top bit, which marks a length or dimension as a bound: Bd(5) is 0x80000005, negative as
// an int32_t and distinct from -1 for variable.
int32_t Bd(uint32_t n) { return static_cast<int32_t>(0x80000000u | n); }

// The order of the two TDs matters: with option 0x2000 a variant against a cluster gives 0x0010,
// and the cluster against the variant gives 0x0100.
struct CmpCase {
    const char* what;
    B a, b;
    int32_t options;
    int32_t mask;
};

TEST(TDCompare, MasksUnderTheOptions) {
    // Masks of nested differences are combined: I32 against U32 gives 0x0001 and I16 against I32
    // gives 0x0010, so the cluster holding both pairs gives 0x0011. An option may hide only part
    // of a difference: 0x0010 ignores variable against fixed length but still reports two
    // different bounds, and 0x0020 ignores terminal flag 0x0001 but not 0x1000.
    const CmpCase cases[] = {
        {"equal copies", Clu({I32(), Str()}), Clu({I32(), Str()}), 0, 0},
        {"I32 against U32", I32(), U32(), 0, 0x0001},
        {"I32 against I16", I32(), I16(), 0, 0x0010},
        {"DBL against SGL", DBL(), SGL(), 0, 0x0010},
        {"EB against U8", Enum(tc::EB, {"a", "b"}), U8(), 0, 0x0010},
        {"enum names differ", Enum(tc::EB, {"a", "b"}), Enum(tc::EB, {"a", "c"}), 0, 0x0080},
        {"enum counts differ", Enum(tc::EB, {"a"}), Enum(tc::EB, {"a", "b"}), 0, 0x0010},
        {"enum sizes differ", Enum(tc::EW, {"a"}), Enum(tc::EB, {"a"}), 0, 0x0010},
        {"empty unit list", Unit(tc::SGLUnit, {}), SGL(), 0, 0},
        {"unit against plain", Unit(tc::SGLUnit, {{2, 1}}), SGL(), 0, 0x0800},
        {"unit lists differ", Unit(tc::DBLUnit, {{2, 1}}), Unit(tc::DBLUnit, {{2, 2}}), 0, 0x0800},
        {"String lengths", Str(-1), Str(5), 0, 0x0008},
        {"String lengths, ignored", Str(-1), Str(5), 0x0010, 0},
        {"bounded Strings", Str(Bd(5)), Str(Bd(6)), 0x0010, 0x0008},
        {"String against StrSlice", Str(), Str(-1, {}, tc::StrSlice), 0, 0x0008},
        {"String against StrSlice, ignored", Str(), Str(-1, {}, tc::StrSlice), 0x0010, 0},
        {"String against DAQChannel", Str(), DAQ(1), 0, 0x0002},
        {"DAQChannel against StrSlice", DAQ(1), Str(-1, {}, tc::StrSlice), 0, 0x000A},
        {"String against an instrument refnum", Str(), RefStr(14, "Instr"), 0x0010, 0x0010},
        {"String against a number", Str(), I32(), 0, 0x0100},
        {"Path lengths", Str(-1, {}, tc::Path), Str(3, {}, tc::Path), 0x0010, 0x0008},
        {"array dimensions", Arr(I32(), {-1}), Arr(I32(), {-1, -1}), 0, 0x0200},
        {"array elements", Arr(I32()), Arr(I16()), 0, 0x0010},
        {"array against slice", Arr(I32()), Arr(I32(), {-1}, {}, tc::ArraySlice), 0, 0x0008},
        {"array against slice, ignored", Arr(I32()), Arr(I32(), {-1}, {}, tc::ArraySlice), 0x0010, 0},
        {"cluster counts", Clu({I32()}), Clu({I32(), I32()}), 0, 0x1000},
        {"cluster elements", Clu({I32(), I16()}), Clu({U32(), I32()}), 0, 0x0011},
        {"cluster against union", Clu({I32()}), Clu({I32()}, {}, tc::Union), 0, 0x0100},
        {"variant against cluster", Variant(), Clu({I32()}), 0, 0x0100},
        {"variant against cluster, variant OK", Variant(), Clu({I32()}), 0x2000, 0x0010},
        {"cluster against variant", Clu({I32()}), Variant(), 0x2000, 0x0100},
        {"cluster against OleVariant", Clu({I32()}), Ole(1), 0, 0x0100},
        {"cluster against OleVariant, variant OK", Clu({I32()}), Ole(1), 0x2000, 0x0010},
        {"Boolean against U8", Bool(), U8(), 0, 0x0100},
        {"Boolean as U8", Bool(), U8(), 0x1000, 0},
        {"labels", I32("a"), I32("b"), 0, 0},
        {"labels count", I32("a"), I32("b"), 0x0001, 0x8000},
        {"labels below the top only", I32("a"), I32("b"), 0x0002, 0},
        {"nested labels", Clu({I32("a")}), Clu({I32("b")}), 0x0002, 0x8000},
        {"empty label against none", I32(""), I32(), 0x0001, 0x8000},
        {"named against plain", Named("x", I32()), I32(), 0, 0x0001},
        {"named ignored", Named("x", I32()), I32(), 0x0008, 0},
        {"named incompatible", Named("x", I32()), I32(), 0x000C, 0x0100},
        {"named names", Named("x", I32()), Named("y", I32()), 0, 0x0001},
        {"named words", Named("x", I32(), {}, 1), Named("x", I32(), {}, 2), 0, 0x0001},
        {"named words ignored", Named("x", I32(), {}, 1), Named("x", I32(), {}, 2), 0x4000, 0},
        {"refnum kind 0 against 5", Ref(0), Ref(5), 0, 0x0001},
        {"refnum kinds differ", Ref(5), Ref(3), 0, 0x4000},
        {"refnum kind 0 against kind 1 of Void", Ref(0), RefOf(1, Void()), 0, 0x4000},
        {"refnum kind 0 against kind 1 of I32", Ref(0), RefOf(1, I32()), 0, 0x0001},
        {"queue element types", RefOf(18, Str()), RefOf(18, I32()), 0, 0x4000},
        {"queue element names", RefOf(18, Named("a", I32())), RefOf(18, I32()), 0x0004, 0},
        {"refnum against U32", Ref(5), U32(), 0x0100, 0},
        {"U32 against refnum", U32(), Ref(5), 0x0100, 0},
        {"notifier against String", RefOf(17, Str()), Str(), 0x0100, 0},
        {"instrument against String", RefStr(14, "Instr"), Str(), 0, 0x0010},
        {"kind-7 classes, one a class refnum", RefStr(7, "\x10"), RefStr(7, "\x0F"), 0, 0x0002},
        {"kind-7 classes, neither", RefStr(7, "\x10"), RefStr(7, "\x20"), 0, 0x0040},
        {"kind-8 classes", Ref8(3), Ref8(4), 0, 0x0040},
        {"kind-8 same class", Ref8(3), Ref8(3), 0x2000, 0},
        {"fixed blocks", Fixed(4), Fixed(5), 0, 0x0100},
        {"opaque alignments", Opaque(4, 1), Opaque(4, 2), 0, 0x0100},
        {"wrappers", Wrap(tc::Wrap61, I32()), Wrap(tc::Wrap61, U32()), 0, 0x0001},
        {"CodeF2 words", F2(1), F2(2), 0, 0x0001},
        {"OleVariant kinds", Ole(1), Ole(3), 0, 0x0100},
        {"pane code words", ConPane({0}, {I32()}), Make(tc::ConPane, Cat({W16(1), W16(0), W16(0), I32()}), {}, 0x20), 0, 0x2000},
        {"pane code words, loose", ConPane({0}, {I32()}), Make(tc::ConPane, Cat({W16(1), W16(0), W16(0), I32()}), {}, 0x20), 0x0020, 0},
        {"pane words", ConPane({0}, {I32()}, 1), ConPane({0}, {I32()}, 2), 0x0020, 0x2000},
        {"terminal flags", ConPane({0x0001}, {I32()}), ConPane({0}, {I32()}), 0, 0x2000},
        {"terminal flags, loose", ConPane({0x0001}, {I32()}), ConPane({0}, {I32()}), 0x0020, 0},
        {"terminal flags 0x1000, loose", ConPane({0x1000}, {I32()}), ConPane({0}, {I32()}), 0x0020, 0x2000},
        {"terminal counts", ConPane({0}, {I32()}), ConPane({}, {}), 0, 0x1000},
        {"terminals", ConPane({0}, {I32()}), ConPane({0}, {I16()}), 0, 0x0010},
        {"same waveforms", WDT(1, WaveformCluster(1)), WDT(1, WaveformCluster(1)), 0, 0},
        {"waveform kinds", WDT(2, WaveformCluster(2)), WDT(1, WaveformCluster(1)), 0, 0x0010},
        {"array against waveform", Arr(DBL()), WDT(1, WaveformCluster(1)), 0, 0x0100},
        {"array against waveform, variant OK", Arr(DBL()), WDT(1, WaveformCluster(1)), 0x2000, 0x0010},
        {"I32 array against waveform", Arr(I32()), WDT(1, WaveformCluster(1)), 0x2000, 0x0010},
        {"waveform against array", WDT(1, WaveformCluster(1)), Arr(DBL()), 0x2000, 0x0010},
        {"waveform against 2-D array", WDT(1, WaveformCluster(1)), Arr(DBL(), {-1, -1}), 0x2000, 0x0100},
        {"variant against waveform", Variant(), WDT(1, WaveformCluster(1)), 0x2000, 0x0010},
        {"digital against 2-D U8", Arr(U8(), {-1, -1}), WDT(3, WaveformCluster(3)), 0x2000, 0x0010},
        {"digital against 1-D U8", Arr(U8()), WDT(3, WaveformCluster(3)), 0x2000, 0x0100},
        {"digital against I16", Arr(I16(), {-1, -1}), WDT(3, WaveformCluster(3)), 0x2000, 0x0010},
    };
    for (const auto& c : cases) EXPECT_EQ(TDCompareEx(P(c.a), P(c.b), c.options), c.mask) << c.what;
    // One TD against itself is not looked at.
    B x = Leaf(0x99);
    EXPECT_EQ(TDCompare(P(x), P(x)), 0);
    B a = Clu({Str()}), b = Clu({Str(5)});
    // Ignoring names doesn't ignore string lengths: variable against 5 still gives 0x0008.
    EXPECT_EQ(TDCompareNoNames(P(a), P(b)), 0x0008);
    // The pair differs in the named wrapper and in terminal flag 0x0001, and the loose form must
    // overlook both. Flag 0x1000 is set on both sides because the loose comparison still counts
    // it.
    B p1 = Named("n", ConPane({0x1001}, {I32()})), p2 = ConPane({0x1000}, {I32()});
    EXPECT_EQ(TDCompareNoNamesLoose(P(p1), P(p2)), 0);
    EXPECT_EQ(TDCompareVariantOK(Variant().data(), P(a)), 0x0010);
    EXPECT_EQ(TDLabelCmp(I32("a").data(), I32("a").data()), 0);
    // The result tells the cases apart: 0 for equal labels, 1 when only one side has a label, 2
    // when both have one and the texts differ.
    EXPECT_EQ(TDLabelCmp(I32("a").data(), I32().data()), 1);
    EXPECT_EQ(TDLabelCmp(I32("a").data(), I32("b").data()), 2);
}

// Class refnums compare through the object manager's registry: a class-8
// class derived from another matches it when derived classes are allowed,
// a kind-15 class with a flagged parent link coerces to that parent, and a
// kind-15 class id lists its members.
TEST(TDCompare, DerivedClassesAndFlaggedParents) {
    B base = Ref8(3), derived = Ref8(4), other = Ref8(5);
    B vi = RefStr(15, "VI"), ctl = RefStr(15, "Control");
    // Registers four of the five classes. other stays out, so that its comparison below shows what
    // an unknown class gives.
    for (const B* td : {&base, &derived, &vi, &ctl})
        ASSERT_EQ(OMNewClass(TDGetOMId(P(*td)), "class", nullptr, 0, OMIdLimitOf(P(*td))), noErr);
    ASSERT_EQ(OMAddParent(TDGetOMId(P(derived)), TDGetOMId(P(base)), 0), noErr);
    ASSERT_EQ(OMAddParent(TDGetOMId(P(vi)), TDGetOMId(P(ctl)), kOMLinkFlagged), noErr);
    // Derivation counts in one direction and only with the option: the derived class matches its
    // base with 0x0010, while the base against the derived class, or the same pair without the
    // option, gives 0x0040.
    EXPECT_EQ(TDCompareEx(P(derived), P(base), kTDCmpVariantOK), 0x0010);
    EXPECT_EQ(TDCompareEx(P(derived), P(base), 0), 0x0040);
    EXPECT_EQ(TDCompareEx(P(base), P(derived), kTDCmpVariantOK), 0x0040);
    EXPECT_EQ(TDCompareEx(P(other), P(base), kTDCmpVariantOK), 0x0040);
    EXPECT_EQ(TDCompareEx(P(vi), P(ctl), 0), 0x0010);
    // The flagged link works from both sides and needs no option, unlike the derivation above.
    EXPECT_EQ(TDCompareEx(P(ctl), P(vi), 0), 0x0010);
    // The names differ only in case and the TDs still compare as equal.
    EXPECT_EQ(TDCompareEx(P(vi), P(RefStr(15, "vi")), 0), 0);

    // {15, "ab", 1 member: word 0, a class-1 id} inside its refnum TD.
    B listed = Make(tc::Refnum, Cat({W16(15), Raw({2, 'a', 'b', 1}), W16(0), W16(1)}));
    EXPECT_TRUE(TDIsKind15Type1Refnum(P(listed)));
    EXPECT_FALSE(TDIsKind15Type1Refnum(P(vi)));
    // The registry outlives the test, so it has to be emptied here. The comparison after it gives
    // 0x0040 for a pair that matched before, which proves that the match came from the registry
    // and not from the TDs.
    OMDisposeAllClasses();
    EXPECT_EQ(TDCompareEx(P(derived), P(base), kTDCmpVariantOK), 0x0040);
}

TEST(TDCompare, CopyStripNameInPlace) {
    B td = Clu({I32("first"), Named("n", Str(-1, "in"), "own"), Arr(DBL("e"))}, "c");
    // Only two labels go: the top one, "c", and "in" on the TD inside the named wrapper. The
    // cluster's elements keep theirs, the wrapper's "own" included, and so does the array's
    // element.
    B expected = Clu({I32("first"), Named("n", Str(-1), "own"), Arr(DBL("e"))});
    // A null destination only measures. This has to come first, because the next call overwrites
    // the source.
    EXPECT_EQ(TDCopyStripName(P(td), nullptr, 1), expected.size());
    // Source and destination are the same buffer. Stripping never lengthens a TD, so the result
    // fits, but the vector keeps its old size and only the first size bytes are meaningful.
    uint16_t size = TDCopyStripName(P(td), P(td), 1);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(B(td.begin(), td.begin() + size), expected);
    // Without strip the top label stays; a named wrapper's inner TD still loses its own.
    B kept = Named("n", I32("in"), "own");
    // The source's size is enough room, as the copy can only be shorter.
    B out(kept.size());
    size = TDCopyStripName(P(kept), P(out), 0);
    out.resize(size);
    EXPECT_EQ(out, Named("n", I32(), "own"));
    B stripped = Named("n", I32("in"), "own");
    size = TDCopyStripName(P(stripped), P(stripped), 1);
    // With strip set the wrapper loses its own label as well as the inner one, while its name "n"
    // stays.
    EXPECT_EQ(B(stripped.begin(), stripped.begin() + size), Named("n", I32()));
    // Empty labels strip as well.
    B star = Clu({U32(""), U32("")}, "");
    size = TDCopyStripName(P(star), P(star), 1);
    // Only the top TD loses its empty label; those of the two elements stay, as nonempty ones do.
    EXPECT_EQ(B(star.begin(), star.begin() + size), Clu({U32(""), U32("")}));
}

TEST(TDCompare, MapSizeOfALargeCluster) {
    // Writes a block by hand with just its size and code set and zeros for the rest, so that large
    // elements need no real contents. The size has to fit in 16 bits.
    auto block = [](uint32_t size) {
        B e(size, 0);
        e[0] = static_cast<uint8_t>(size);
        e[1] = static_cast<uint8_t>(size >> 8);
        e[2] = tc::FixedBlock;
        return e;
    };
    // The total doesn't fit the 16-bit size word, which holds FFFF here. The real size has to come
    // from adding up the elements: 4 header bytes, 2 for the count, then 30000 + 30000 + 10000,
    // which makes 70006.
    B map = Cat({Raw({0xFF, 0xFF, tc::Cluster, 0, 3, 0}), block(30000), block(30000), block(10000)});
    UHandle h = AZNewHandle(static_cast<int32_t>(map.size()));
    memcpy(*h, map.data(), map.size());
    int32_t size = 0;
    EXPECT_EQ(TDMapSize(h, &size), noErr);
    EXPECT_EQ(size, 70006);
    (*h)[4] = 4;  // a fourth element would lie past the handle
    EXPECT_EQ(TDMapSize(h, &size), mgArgErr);
    AZDisposeHandle(h);
    B small = Clu({I32()});
    // An ordinary cluster for contrast: 4 + 2 + 4 = 10 bytes, which its size word can state
    // directly.
    h = AZNewHandle(10);
    memcpy(*h, small.data(), 10);
    EXPECT_EQ(TDMapSize(h, &size), noErr);
    EXPECT_EQ(size, 10);
    AZDisposeHandle(h);
}

// The older-form routines see a TD as 16-bit words in host order: the bytes
// of its strings swapped in pairs.
B AsWords(B flat, size_t from) {
    // Swapping starts at from, because the header and any length word are in host order already. A
    // label 02 61 62 00 becomes 61 02 00 62, and an odd last byte stays where it is.
    for (size_t i = from; i + 1 < flat.size(); i += 2) std::swap(flat[i], flat[i + 1]);
    return flat;
}

TEST(TDCompare, StringFormOf) {
    B olderLabelled = AsWords(OldStr("ab"), 4);
    // The label starts at byte 8 here, after the header and the 4-byte length word; in the older
    // form above it starts at byte 4.
    B newerLabelled = AsWords(Str(-1, "ab"), 8);
    B undecided = Make(tc::String, Raw({9, 9, 9, 9, 9, 9, 9, 9}), {});
    // Make sets the label flag only for a label it writes itself, so it is set by hand over a body
    // that reads as a label in neither form.
    undecided[3] = kTDLabelFlag;
    B shortLabelled = Make(tc::Path, Raw({1, 'a'}), {});
    shortLabelled[3] = kTDLabelFlag;
    // Forms expected here are 0 for nothing to tell, 1 for older, 2 for current and 3 for
    // undecided. The checks after the table add 4 for malformed input.
    struct Case {
        const char* what;
        B td;
        int32_t form;
    } cases[] = {
        {"older String", Clu({I32(), OldStr()}), 1},
        {"OldBoolean", Clu({Leaf(tc::OldBoolean)}), 1},
        {"current String", Clu({Str()}), 2},
        {"Boolean", Bool(), 2},
        {"labelled older String", olderLabelled, 1},
        {"labelled current String", newerLabelled, 2},
        {"labelled, neither", undecided, 3},
        {"labelled, shorter than 10", shortLabelled, 1},
        {"nothing to tell", Clu({I32(), Ref(5)}), 0},
        {"refnum kind 15", Clu({RefStr(15, "x")}), 2},
        {"in an array", Arr(Wrap(tc::Wrap61, OldStr())), 1},
        {"undecided in a cluster", Clu({I32(), undecided}), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(TDStringFormOf(c.td.data(), static_cast<int32_t>(c.td.size())), c.form) << c.what;
    B s = Clu({Str()});
    // Three bytes are less than a header, and the next check cuts a single byte off the end. Both
    // have to be refused by the given length, not by the TD's own size word.
    EXPECT_EQ(TDStringFormOf(s.data(), 3), 4);
    EXPECT_EQ(TDStringFormOf(s.data(), static_cast<int32_t>(s.size()) - 1), 4);
    // An element that claims more than its cluster holds is malformed.
    B over = Clu({Clu({I32()}), I32()});
    // Byte 6 is the low byte of the inner cluster's size, after the outer header and count.
    // Raising it from 10 to 14 makes it end at byte 20, the end of the outer TD, so the second
    // element has no room left.
    over[6] = 14;
    EXPECT_EQ(TDStringFormOf(over.data(), static_cast<int32_t>(over.size())), 4);
    // Nesting deeper than 128 levels is malformed.
    B deep = OldStr();
    // Each round adds only 6 bytes, 784 in all, so it is the depth that gets refused and not the
    // size.
    for (int i = 0; i < 130; ++i) deep = Clu({deep});
    EXPECT_EQ(TDStringFormOf(deep.data(), static_cast<int32_t>(deep.size())), 4);
}

// The handle starts with the length in 16-bit words: a 10-byte TD gives count 5 in a 14-byte
// handle. The TD's size has to be even, or the count would leave out its last byte.
UHandle WordArray(const B& td) {
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + td.size()));
    TDPutI32(*h, 0, static_cast<int32_t>(td.size() / 2));
    memcpy(*h + 4, td.data(), td.size());
    return h;
}
B WordArrayTD(UHandle h) {
    int32_t words = TDGetI32(*h, 0);
    // The conversion has to resize the handle to match its new count exactly. EXPECT is used
    // because ASSERT can't appear in a function that returns a value.
    EXPECT_EQ(DSGetHandleSize(h), 4 + 2 * words);
    return B(*h + 4, *h + 4 + 2 * words);
}

TEST(TDCompare, ConvertStringFormThereAndBack) {
    B current = Clu({Str(-1, "ab"), Arr(Str(5)), DAQ(1), Named("n", Str(-1, {}, tc::Path)), I32(), Str(-1, {}, tc::StrSlice)});
    // Strings and paths lose their length word at each depth, and the DAQ channel keeps only its
    // class word. The StrSlice isn't converted and keeps its length.
    B older = Clu({OldStr("ab"), Arr(OldStr()), Make(tc::DAQChannel, Raw({1, 0})), Named("n", OldStr({}, tc::Path)), I32(),
                   Str(-1, {}, tc::StrSlice)});
    UHandle h = WordArray(current);
    EXPECT_EQ(TDConvertStringForm(h, 1), noErr);
    EXPECT_EQ(WordArrayTD(h), older);
    EXPECT_EQ(TDConvertStringForm(h, 0), noErr);
    // The way back isn't an exact inverse: the older form has no place for a length, so the
    // array's Str(5) returns as variable.
    EXPECT_EQ(WordArrayTD(h), Clu({Str(-1, "ab"), Arr(Str(-1)), DAQ(1), Named("n", Str(-1, {}, tc::Path)), I32(),
                                   Str(-1, {}, tc::StrSlice)}));
    DSDisposeHandle(h);
    B none = Clu({I32()});
    h = WordArray(none);
    // With nothing to convert, the call succeeds and leaves the bytes as they were.
    EXPECT_EQ(TDConvertStringForm(h, 0), noErr);
    EXPECT_EQ(WordArrayTD(h), none);
    DSDisposeHandle(h);
    // A handle that cannot grow keeps what it had.
    B old = Clu({OldStr()});
    h = WordArray(old);
    {
        NoMemory nomem;
        // The current form needs 4 more bytes for the string's length word, so the handle has to
        // grow and can't. The check below makes sure that no enclosing size or count was changed
        // before the failure.
        EXPECT_EQ(TDConvertStringForm(h, 0), mFullErr);
    }
    EXPECT_EQ(WordArrayTD(h), old);
    DSDisposeHandle(h);
}

TEST(TDCompare, ChartsAndClassRefnums) {
    B chart = Clu({Clu({I32(), I32(), I32(), Arr(DBL(), {Bd(1024)})}), I32()});
    // The chart lies behind another TD, so it starts at offset 4, the value passed to ChartDataPtr
    // below.
    B block = Cat({I32(), chart});
    int32_t out = -1;
    EXPECT_EQ(ChartDataPtr(nullptr, 0, &out, P(block), 4), noErr);
    // The offset of the array's element TD within the block: 4 to reach the chart, 6 for header
    // and count of each of the two clusters, 12 for three I32s, and 10 for the array's header,
    // count and dimension, which makes 38.
    EXPECT_EQ(out, 4 + 6 + 6 + 12 + 10);
    // The history length is the array's bound without its top bit: 0x80000400 gives 1024.
    EXPECT_EQ(ChartHistoryLength(P(chart)), 1024);
    UHandle ds = DSNewHandle(16);
    EXPECT_EQ(ChartDataPtr(ds, 0, &out, nullptr, 0), mgArgErr);
    DSDisposeHandle(ds);
    {
        ReportRecorder rec;
        // A missing result pointer is a failed check: it is reported once as well as returned as
        // an error.
        EXPECT_EQ(ChartDataPtr(nullptr, 0, nullptr, P(block), 4), mgArgErr);
        EXPECT_EQ(rec.Reports(), 1);
    }

    // Takes a function and not a finished TD, because the builders read the byte order while they
    // write. The TD is built once in each order, both have to give the same count, and the native
    // one's is returned.
    auto both = [](const std::function<B()>& make) {
        B native = make();
        B big;
        {
            Big order;
            big = make();
        }
        int32_t n = TDContainsClassRefnum(P(native), 0);
        EXPECT_EQ(TDContainsClassRefnum(P(big), 1), n);
        return n;
    };
    // The search goes down through clusters and arrays, and below also through named wrappers and
    // the TD inside a kind-1 refnum.
    EXPECT_EQ(both([] { return Clu({I32(), Arr(RefStr(7, "\x10"))}); }), 1);
    EXPECT_EQ(both([] { return Clu({RefStr(7, "\x0F")}); }), 0);
    EXPECT_EQ(both([] { return Named("n", RefOf(1, RefStr(7, "\x20"))); }), 1);
    // A kind-8 refnum is searched for class 2, where the pane's terminal counts. The next check
    // shows that a class-3 block isn't.
    EXPECT_EQ(both([] { return Ref8(2, ConPane({0}, {RefStr(7, "\x20")})); }), 1);
    EXPECT_EQ(both([] { return Ref8(3, Clu({RefStr(7, "\x20")})); }), 0);
    // The string consists of the character 0x20, which is counted above when it stands alone. Here
    // the length byte after the header and kind word is 49, or 0x31, and the refnum isn't counted.
    EXPECT_EQ(both([] { return Clu({RefStr(7, std::string(49, '\x20'))}); }), 0);  // offset 6 holds 0x31
}

}  // namespace
