// Type standardisation: for a TD of every code, the standard-order bytes
// the conversion makes equal the bytes written here in that order, and
// convert back; the built-in TDs round-trip; older string TDs convert only
// their header.
#include "qvsource/data/standard.h"

#include <gtest/gtest.h>

#include <functional>

#include "qvsource/data/builtintd.h"
#include "qvsource/data/typemutation.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// One TD of every code, written by the same expression in each byte order.
std::vector<std::pair<const char*, std::function<B()>>> EveryCode() {
    // Each entry holds a function and not finished bytes, because the byte order has to be chosen
    // at the moment the descriptor is built. The caller runs the same function once outside and
    // once inside the life of a Big object. The text beside it names the failing group in the test
    // output.
    return {
        {"numerics", [] { return Clu({Leaf(tc::I8, "a"), I16(), I32(), Leaf(tc::I64), U8(), U16(), U32(), Leaf(tc::U64),
                                      SGL(), DBL(), EXT(), Leaf(tc::CSG), Leaf(tc::CDB), Leaf(tc::CXT)}); }},
        {"enums", [] { return Clu({Enum(tc::EB, {"x", "yz"}), Enum(tc::EW, {"a"}, "w"), Enum(tc::EL, {})}); }},
        {"unit lists", [] { return Clu({Unit(tc::SGLUnit, {}), Unit(tc::DBLUnit, {{2, -1}, {3, 2}}, "u"),
                                        Unit(tc::EXTUnit, {{4, 1}}), Unit(tc::CSGUnit, {{5, 1}}),
                                        Unit(tc::CDBUnit, {{6, -1}}), Unit(tc::CXTUnit, {{7, 3}})}); }},
        {"Booleans and plain codes", [] { return Clu({Leaf(tc::OldBoolean), Bool("b"), Leaf(tc::Code34), Leaf(tc::Code35),
                                                      Variant(), Leaf(tc::Code80), Leaf(tc::Code71), Leaf(tc::Code72),
                                                      Leaf(tc::Code81), Void()}); }},
        {"string-like codes", [] { return Clu({Str(5, "s"), Str(-1, {}, tc::Path), Str(static_cast<int32_t>(0x80000010u), {}, tc::String33),
                                               DAQ(2, "d"), Str(7, {}, tc::StrSlice), AZH(0x1234, "h")}); }},
        {"blocks", [] { return Clu({Fixed(0x01020304, "f"), Opaque(312, 4), F2(0x0A0B0C0D)}); }},
        {"arrays and dimension words", [] { return Clu({Arr(DBL(), {-1, 5}), Arr(Str(3), {static_cast<int32_t>(0x80000002u)}, "a", tc::Array41),
                                                        Arr(Clu({I16(), U32()}), {1, 2, 3}, {}, tc::ArraySlice)}); }},
        {"nested clusters and unions", [] { return Clu({Clu({Clu({I32("deep")}), U16()}, "c"), Clu({U8(), DBL()}, {}, tc::Union)}); }},
        {"waveform", [] { return WDT(3, WaveformCluster(3)); }},
        {"wrappers", [] { return Clu({Wrap(tc::Wrap61, I32()), Wrap(tc::Wrap62, Str(), "w"), Wrap(tc::Wrap83, U16())}); }},
        {"connector pane", [] { return ConPane({0x1100, 0x0400}, {I32("t"), Str(2)}, 0x0305, "pane"); }},
        {"named wrappers", [] { return Named("qveventtype.ctl", Named("inner", Enum(tc::EL, {"Null"})), "Event Type", 0x11223344); }},
        {"every refnum kind", [] {
             // The refnums are gathered in a vector, grouped by the builder they need, and
             // returned as the elements of one cluster, so a single conversion has to step over
             // every one of them correctly to reach the next.
             std::vector<B> r;
             for (uint32_t k : {0u, 2u, 3u, 4u, 5u, 9u, 12u, 13u, 16u, 19u}) r.push_back(Ref(k));
             r.push_back(RefOf(1, Clu({U32(), U16()})));
             r.push_back(RefOf(17, Str(), "Notifier Refnum"));
             r.push_back(RefOf(18, DBL()));
             for (uint32_t k : {6u, 10u, 11u, 14u}) r.push_back(RefStr(k, "Instr"));
             r.push_back(RefStr(7, "\x0F"));
             // The length 5 is given because the text ends in a NUL of its own; built from the
             // bare literal, the string would stop after 4 bytes.
             r.push_back(RefStr(15, std::string("\x03IVI\0", 5), "ivi"));
             r.push_back(Ref8(1, {}, "one"));
             r.push_back(Ref8(0x4045));
             r.push_back(Ref8(2, ConPane({0x0400}, {I32()})));
             // The bytes in Raw are listed one by one and so are equal in both byte orders. The
             // conversion is therefore expected to leave them alone and to swap only the word
             // before them.
             r.push_back(Ref8(3, Cat({W16(6), Raw({0x99, 0x88, 1, 2})}), "raw block"));
             return Clu(r);
         }},
        {"OleVariant kinds", [] { return Clu({Ole(1), Ole(2, "o"), Ole(3)}); }},
    };
}

TEST(Standardize, EveryCodeMatchesItsStandardBytesAndComesBack) {
    for (auto& [what, make] : EveryCode()) {
        B native = make();
        B big;
        {
            // The inner block ends Big's life right after this one build, so the next round's
            // native descriptor is made outside it.
            Big order;
            big = make();
        }
        // The conversion works in place, so it gets a copy and native stays intact for the second
        // comparison.
        B td = native;
        TDStandardize(P(td), 1);
        // This check is needed besides the round trip: a field left unswapped in both directions
        // would come back correct and go unnoticed there.
        EXPECT_EQ(td, big) << what;
        // The argument 1 makes standard order and 0 goes back to native order.
        TDStandardize(P(td), 0);
        EXPECT_EQ(td, native) << what;
    }
}

TEST(Standardize, TheCodeWordIsOneField) {
    B x = I32("x");
    // In little-endian order the bytes 3, 0x40 are the single word 0x4003. Were they treated as
    // two one-byte fields, they would keep their places below instead of trading them. The label
    // bytes 1, 'x' do not move.
    EXPECT_EQ(x, Raw({6, 0, 3, 0x40, 1, 'x'}));
    TDStandardize(P(x), 1);
    EXPECT_EQ(x, Raw({0, 6, 0x40, 3, 1, 'x'}));
    // The 8-byte form (a label with trailing bytes) converts the same way.
    B eight = Raw({8, 0, 3, 0x40, 1, 'x', 0, 0});
    TDStandardize(P(eight), 1);
    // Only the size word and the code word change; the label and the zeros after it stay where
    // they are.
    EXPECT_EQ(eight, Raw({0, 8, 0x40, 3, 1, 'x', 0, 0}));
}

TEST(Standardize, AKindEightRefnumSwapsItsKindWordOnce) {
    B td = Ref8(0x4045);
    TDStandardize(P(td), 1);
    // The value 0x4045 must come out as 0x40, 0x45. A second swap would put it back to 0x45, 0x40,
    // which the plain round trip could not reveal.
    EXPECT_EQ(td, Raw({0, 12, 0, 0x70, 0, 8, 0x40, 0x45, 0, 4, 0, 0}));
}

TEST(Standardize, OlderStringsConvertOnlyTheirHeader) {
    B td = Clu({OldStr("ab"), Make(tc::DAQChannel, {}), Make(tc::Path, {})});
    B big;
    {
        Big order;
        big = Clu({OldStr("ab"), Make(tc::DAQChannel, {}), Make(tc::Path, {})});
    }
    // The version is passed explicitly, and the way back below gets the same one, so that both
    // directions take the same view of the older strings.
    TDStandardizeEx(P(td), 1, 0x04502004);
    EXPECT_EQ(td, big);
    TDStandardizeEx(P(td), 0, 0x04502004);
    // Built again after Big's block has closed, hence in native order.
    B again = Clu({OldStr("ab"), Make(tc::DAQChannel, {}), Make(tc::Path, {})});
    EXPECT_EQ(td, again);
}

TEST(Standardize, EveryBuiltinRoundTrips) {
    for (int n = 0; n < kBuiltinTDCount; ++n) {
        const TD* b = BuiltinTDs[n];
        // The table may have null places; they are skipped.
        if (!b) continue;
        // A copy, because the table's own descriptor must not be converted in place.
        B td(b, b + TDSize(b));
        TDStandardize(P(td), 1);
        // The size word is read back in native order after the swap, so a size of 6 shows as
        // 0x0600. The expected size comes from the untouched original, as td's own size word is
        // already swapped here.
        EXPECT_EQ(TDGetU16(td.data(), 0), static_cast<uint16_t>(__builtin_bswap16(TDSize(b)))) << n;
        TDStandardize(P(td), 0);
        EXPECT_EQ(td, B(b, b + TDSize(b))) << n;
    }
}

TEST(Standardize, InvalidOleVariantKindIsReported) {
    // The recorder has to exist before the call whose report it should catch.
    ReportRecorder rec;
    B td = Ole(9);
    TDStandardize(P(td), 1);
    EXPECT_TRUE(rec.Saw("\"standard\""));
    // The report does not stop the conversion: the size, the code word and the bad kind 9 are all
    // swapped.
    EXPECT_EQ(td, Raw({0, 6, 0, 0x84, 0, 9}));
}

TEST(Standardize, MutateWarnsWhenTheCallerDisagreesWithTheVersion) {
    // The version is shared state, so the former value is kept and put back at the end for the
    // tests that follow.
    uint32_t saved = SetMutationVersion(0x04502004);
    B td = Clu({OldStr()});
    ReportRecorder rec;
    // Here the third argument agrees with the version set above, so no line is recorded.
    TDStandardizeMutate(P(td), 1, 1, 1);
    EXPECT_EQ(rec.Lines().size(), 0u);
    // The way back passes 0 as third argument under the same version, which is the disagreement
    // that adds one line.
    TDStandardizeMutate(P(td), 0, 0, 1);
    EXPECT_EQ(rec.Lines().size(), 1u);
    EXPECT_TRUE(rec.Lines()[0].find("error calculating mutation in TDStandardizeMutate") != std::string::npos);
    // The disagreement only warns; the bytes still return to native order.
    EXPECT_EQ(td, Clu({OldStr()}));
    SetMutationVersion(saved);
}

}  // namespace
