// The check of TDs from outside: malformed TDs are refused before any
// walker reads them, the forms the engine tolerates pass, in both byte
// orders and in the layouts of older writers.
#include "qvsource/data/tdvalidate.h"

#include <gtest/gtest.h>

#include "qvsource/data/typemutation.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

constexpr uint32_t kOld = 0x04502004;  // strings without a length word
// At this version a DAQChannel carries one 32-bit word before its label; the layout test passes
// that form here and sees it refused at 0x06108004.
constexpr uint32_t kBeforeChannel = 0x06006011;

MgErr Check(const B& td, uint32_t version = 0x06108004, bool data = false, int32_t order = kTDNativeOrder) {
    return TDValidate(td.data(), static_cast<int64_t>(td.size()), order, version, data);
}

// Only the two size bytes change, low byte first, so this suits TDs built in native order; the
// contents and the real length stay as they were.
B WithSize(B td, uint32_t size) {
    td[0] = static_cast<uint8_t>(size);
    td[1] = static_cast<uint8_t>(size >> 8);
    return td;
}

// The innermost I32 counts as a level: Nest(1) is a bare I32 and Nest(128) is 127 clusters around
// one.
B Nest(int levels) {
    B td = I32();
    for (int i = 1; i < levels; ++i) td = Clu({td});
    return td;
}

TEST(TDValidate, RefusesMalformedTDs) {
    B cluster = Clu({I32(), DBL()});
    // The TDs whose names end in Past each start well-formed and get one byte changed, so that the
    // refusal is due to that byte. Here the count says 3 while two elements are there.
    B countPast = cluster;
    countPast[4] = 3;
    B elementPast = Clu({Clu({I32()})});
    elementPast[6] = 8;  // the inner cluster says 8 of its 10 bytes... and its I32 runs past it
    B labelPast = I32("x");
    labelPast[4] = 9;
    B enumPast = Enum(tc::EW, {"ab", "c"});
    // The first item "ab" takes three bytes from offset 6, its length byte and two characters, so
    // offset 9 is the length byte of "c".
    enumPast[6 + 3] = 40;
    B unitsPast = Unit(tc::DBLUnit, {{2, 1}});
    unitsPast[4] = 2;
    B dimsPast = Arr(I32(), {-1});
    dimsPast[4] = 3;
    B namePast = Named("n", I32());
    namePast[8] = 30;
    B unknown = Leaf(0x99);
    // Each block count fits a signed 32-bit integer alone, but 0x7FFFFFFF + 1 is 2^31: only the
    // total is too large.
    B huge = Clu({Fixed(0x7FFFFFFF), Fixed(1)});
    B wideString = WithSize(Str(), 0xFFFF);
    B nestedWide = Clu({WithSize(Clu({I32()}), 0xFFFF)});
    struct Case {
        const char* what;
        B td;
        // The length handed to the check is kept apart from td.size() so that a case can cut the
        // buffer short, as with the 3 bytes given for an I32. Check could not do that, since it
        // passes the whole size.
        size_t length;
    } cases[] = {
        {"size past the buffer", cluster, cluster.size() - 2},
        {"odd size", WithSize(Cat({cluster, Raw({0})}), static_cast<uint32_t>(cluster.size() + 1)), cluster.size() + 1},
        {"size below 4", WithSize(I32(), 2), 4},
        {"buffer below 4", I32(), 3},
        {"element past its cluster", elementPast, elementPast.size()},
        {"count past the bytes", countPast, countPast.size()},
        {"unknown code", unknown, unknown.size()},
        {"label past the end", labelPast, labelPast.size()},
        {"item list past the end", enumPast, enumPast.size()},
        {"unit list past the end", unitsPast, unitsPast.size()},
        {"dimension words past the end", dimsPast, dimsPast.size()},
        {"name past the end", namePast, namePast.size()},
        {"negative block count", Fixed(-1), 8},
        {"opaque alignment 0", Opaque(4, 0), 10},
        {"data size past 2^31", huge, huge.size()},
        {"129 levels", Nest(129), Nest(129).size()},
        {"refnum kind 20", Ref(20), 6},
        {"OleVariant kind 4", Ole(4), 6},
        {"waveform kind 5", WDT(5, WaveformCluster(1)), WDT(5, WaveformCluster(1)).size()},
        {"waveform of another inner cluster", WDT(1, WaveformCluster(2)), WDT(1, WaveformCluster(2)).size()},
        {"0xFFFF on a string", wideString, wideString.size()},
        {"0xFFFF below the top", nestedWide, nestedWide.size()},
        {"class block of 2 bytes", Ref8(3, Raw({2, 0})), 10},
        {"class block that is a bad TD", Ref8(3, Clu({Leaf(0x99)})), 18},
        {"label on a code that places none", Leaf(tc::Code71, "x"), 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDValidate(c.td.data(), static_cast<int64_t>(c.length), kTDNativeOrder, 0x06108004, 0), mgArgErr)
            << c.what;
    }
    // These are the accepted neighbours of two refused cases: 128 levels against 129, and an inner
    // cluster that matches its waveform kind against the same cluster under kind 1.
    EXPECT_EQ(Check(Nest(128)), noErr);
    EXPECT_EQ(Check(WDT(2, WaveformCluster(2))), noErr);
}

TEST(TDValidate, OlderLayoutsAreReadAsTheirWriterWroteThem) {
    B current = Clu({Str(-1, "s"), DAQ(1, "d")});
    B older = Clu({OldStr("s"), Make(tc::DAQChannel, {}, "d")});
    B beforeChannel = Clu({Str(-1, "s"), Make(tc::DAQChannel, W32(-1), "d")});
    EXPECT_EQ(Check(current), noErr);
    EXPECT_EQ(Check(older, kOld), noErr);
    EXPECT_EQ(Check(beforeChannel, kBeforeChannel), noErr);
    EXPECT_EQ(Check(older), mgArgErr);
    EXPECT_EQ(Check(current, kOld), mgArgErr);
    EXPECT_EQ(Check(beforeChannel), mgArgErr);
    // A channel class whose low byte reads as too long a label.
    EXPECT_EQ(Check(Clu({DAQ(9, "d")}), kBeforeChannel), mgArgErr);
    // Unlabelled, an older String of 4 bytes is too short for the current layout.
    EXPECT_EQ(Check(OldStr()), mgArgErr);
    EXPECT_EQ(Check(OldStr(), kOld), noErr);
}

TEST(TDValidate, TheDataFlagRefusesWhatHasNoData) {
    B pane = ConPane({0}, {I32()});
    B inCluster = Clu({I32(), pane});
    B ole2 = Clu({Ole(2)});
    B f2 = Arr(F2(1));
    // Behind Wrap62 or in a refnum's class block the same pane passes with the data flag, so the
    // check must not refuse a pane wherever it meets one.
    B besideData = Clu({Wrap(tc::Wrap62, pane), Ref8(2, pane), Arr(Ole(3), {-1}, {}, tc::Array41)});
    // Each passes without the flag first, so the refusal with it comes from the flag and not from
    // a malformed TD.
    for (const B* td : {&pane, &inCluster, &ole2, &f2}) {
        EXPECT_EQ(Check(*td), noErr);
        EXPECT_EQ(Check(*td, 0x06108004, true), mgArgErr);
    }
    EXPECT_EQ(Check(besideData, 0x06108004, true), noErr);
    EXPECT_EQ(Check(Clu({Ole(1)}), 0x06108004, true), noErr);
}

TEST(TDValidate, AcceptsTheToleratedForms) {
    B afterLabel = Cat({I32("ab"), Raw({1, 2})});
    // Rewriting the low size byte is enough while the TD stays below 256 bytes; the size now
    // covers the two bytes after the label.
    afterLabel[0] = static_cast<uint8_t>(afterLabel.size());
    B afterFields = WithSize(Cat({Ref(3), Raw({9, 9})}), 8);
    // 0xFFFF in place of the size passes here because the cluster is the top TD; on a string or an
    // inner cluster it is refused.
    B wide = WithSize(Clu({Fixed(4), Str()}), 0xFFFF);
    for (const B& td : {I32(""), Clu({U32(""), Clu({U32("")}, "")}), afterLabel, afterFields, RefStr(7, "", "x"),
                        RefStr(7, ""), wide, WDT(1, WaveformCluster(1)),
                        Make(tc::WDT, Cat({W16(3), Clu({DBL("a"), DBL("b"), Arr(U8(), {-1, -1}, "c"),
                                                        Clu({Bool("d"), I32("e"), Str(-1, "f")}, "g"),
                                                        Clu({DBL(), DBL()}, "h"), Variant("i")})}))}) {
        EXPECT_EQ(Check(td), noErr);
    }
}

TEST(TDValidate, StandardOrder) {
    B native = Clu({Str(5, "s"), Arr(DBL(), {3}), WDT(4, WaveformCluster(4)), Ref8(2, ConPane({0x400}, {I32()})),
                    Named("n", Enum(tc::EL, {"a"}), "l"), Opaque(3, 2), Unit(tc::DBLUnit, {{2, -1}})});
    B big;
    {
        // The builders write standard order while a Big lives, so the same expression is built
        // again inside this scope.
        Big order;
        big = Clu({Str(5, "s"), Arr(DBL(), {3}), WDT(4, WaveformCluster(4)), Ref8(2, ConPane({0x400}, {I32()})),
                   Named("n", Enum(tc::EL, {"a"}), "l"), Opaque(3, 2), Unit(tc::DBLUnit, {{2, -1}})});
    }
    EXPECT_EQ(Check(native), noErr);
    EXPECT_EQ(Check(big, 0x06108004, false, kTDStandardOrder), noErr);
    EXPECT_EQ(Check(native, 0x06108004, false, kTDStandardOrder), mgArgErr);
    EXPECT_EQ(Check(big), mgArgErr);
    B bigWaveform;
    {
        Big order;
        bigWaveform = WDT(1, WaveformCluster(2));
    }
    EXPECT_EQ(Check(bigWaveform, 0x06108004, false, kTDStandardOrder), mgArgErr);
}

TEST(TDValidate, LargeAndDeepTDsTakeBoundedTime) {
    // A map of 16,000 elements, and 127 levels of arrays of clusters, each
    // with a row of bytes, checked at the widest data alignment.
    std::vector<B> wide(16000, U8());
    B flat = WithSize(Clu(wide), 0xFFFF);
    B deep = U8();
    // Every round adds a cluster and an array, so 63 rounds around the U8 make 2 * 63 + 1 = 127
    // levels, inside the limit of 128.
    for (int i = 0; i < 63; ++i) {
        std::vector<B> row(100, U8());
        row.push_back(deep);
        deep = Arr(Clu(row));
    }
    // The alignment is global and has to be put back for later tests. The checks in between are
    // EXPECTs, which do not leave the test early and skip that.
    int16_t saved = gDataAlignment;
    gDataAlignment = 8;
    double start = ThreadCpuSeconds();
    EXPECT_EQ(Check(flat, 0x06108004, true), noErr);
    EXPECT_EQ(Check(deep, 0x06108004, true), noErr);
    double seconds = ThreadCpuSeconds() - start;
    gDataAlignment = saved;
    EXPECT_LT(seconds, 2.0);
}

}  // namespace

// What version-3 datalog files stored and cannot be read back: variants
// and refnums, at the top or (deep) anywhere inside.
TEST(TDValidate, Version3RecordTypes) {
    struct Case {
        B td;
        // Expected answers for a second argument of 0 and of 1, compared only as zero or non-zero.
        // A variant directly under a Named already counts at the top, one inside a cluster only
        // when deep.
        int32_t top, deep;
    } cases[] = {
        {Clu({I32(), Str(), Arr(DBL())}), 0, 0},
        {Leaf(tc::QvVariant), 1, 1},
        {Ole(1), 1, 1},
        {Ref(3), 1, 1},
        {Clu({I32(), Arr(Ref(1))}), 0, 1},
        {Named("n", Leaf(tc::QvVariant)), 1, 1},
        {Clu({Bool(), Clu({Str(), Leaf(tc::QvVariant)})}), 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TDVersion3Check(c.td.data(), 0) != 0, c.top != 0) << HexText(std::string(c.td.begin(), c.td.end()));
        EXPECT_EQ(TDVersion3Check(c.td.data(), 1) != 0, c.deep != 0) << HexText(std::string(c.td.begin(), c.td.end()));
    }
}
