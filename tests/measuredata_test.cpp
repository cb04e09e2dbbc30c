// Waveform data: the built-in waveform TDs, the 0x54 hooks as the data
// operations reach them, the kind conversions against a plain model of
// the wrap rule, and the start-up layout check.
#include "qvsource/data/measuredata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/datagen.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

// A failed lookup is recorded and a null TD returned: a function with a result cannot use ASSERT
// to stop the test.
const TD* Wdt(int16_t kind) {
    const TD* td = nullptr;
    EXPECT_EQ(WaveformTD(&td, kind), noErr);
    return td;
}

// A MeasureData at an odd address, as the second element of a packed
// array of waveforms lies, so every field is misaligned.
struct Record {
    // Eight aligned words give 64 bytes, and the 49-byte waveform takes bytes 1 to 49 of them. The
    // offsets used below are packed: doubles at 0 and 8, the samples handle at 16, a byte at 20,
    // an int32 at 21, the string handle at 25, doubles at 29 and 37 and a pointer at 45. They hold
    // for four-byte pointers.
    std::vector<uint64_t> words = std::vector<uint64_t>(8, 0);
    uint8_t* at() { return reinterpret_cast<uint8_t*>(words.data()) + 1; }
    template <class T>
    T get(size_t off) {
        T v;
        memcpy(&v, at() + off, sizeof v);
        return v;
    }
    template <class T>
    void set(size_t off, T v) {
        // The argument's type decides how many bytes are written. The byte at 20 therefore needs
        // set<uint8_t>: a plain 1 is an int and would run on into the int32 at 21.
        memcpy(at() + off, &v, sizeof v);
    }
};

// Builds an array handle with the elements straight after the int32 count, doubles unpadded: three
// of them take 4 + 3 * 8 = 28 bytes. Once stored in a record, the handle is freed with it by
// Dispose.
template <class E>
UHandle Samples(const std::vector<E>& v, int32_t header = 4) {
    int32_t n = static_cast<int32_t>(v.size());
    UHandle h = DSNewHClr(header + n * static_cast<int32_t>(sizeof(E)));
    memcpy(*h, &n, 4);
    if (header == 8) memcpy(*h + 4, &n, 4);  // n x 1 for the digital pair below
    if (n) memcpy(*h + header, v.data(), v.size() * sizeof(E));
    return h;
}
// A null handle and one with count 0 both give an empty vector, so a test that cares which it got
// compares the handle as well.
template <class E>
std::vector<E> Values(UHandle h) {
    if (!h) return {};
    int32_t n;
    memcpy(&n, *h, 4);
    std::vector<E> v(static_cast<size_t>(n));
    if (n) memcpy(v.data(), *h + 4, v.size() * sizeof(E));
    return v;
}

LStrHandle Text(const char* s) {
    int32_t n = static_cast<int32_t>(strlen(s));
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(4 + n));
    (*h)->cnt = n;
    memcpy((*h)->str, s, static_cast<size_t>(n));
    return h;
}

// The wrap rule stated another way: the truncated value modulo 65536,
// taken into the I16 range; no 64-bit value gives 0.
int16_t WrapModel(double v) {
    // The negative end, -2^63, does fit in 64 bits, but as a multiple of 65536 it would wrap to 0
    // anyway.
    if (std::isnan(v) || std::fabs(v) >= 9223372036854775808.0) return 0;
    // fmod keeps the sign of its first argument, hence the two corrections. -65537.5 is cut to
    // -65537, leaves -1, becomes 65535 and ends as -1; 70000 leaves 4464 and needs neither.
    double r = std::fmod(std::trunc(v), 65536.0);
    if (r < 0) r += 65536.0;
    if (r >= 32768.0) r -= 65536.0;
    return static_cast<int16_t>(r);
}

void Dispose(int16_t kind, Record& r) { FreeData(TDSkipNamedAndWDT(Wdt(kind)).Get(), r.at()); }

}  // namespace

TEST(MeasureData, BuiltinTDsAndKindTests) {
    for (int16_t kind = 1; kind <= 4; ++kind) {
        const TD* array = nullptr;
        ASSERT_EQ(WaveformArrayTD(&array, kind), noErr);
        EXPECT_EQ(array, BuiltinWaveformArrayTDs[static_cast<size_t>(kind - 1)]);
        const TD* wdt = Wdt(kind);
        EXPECT_EQ(TDCode(wdt), tc::WDT);
        EXPECT_EQ(WDTKind(wdt), kind);
        // 8 + 8 + 4 + 1 + 4 + 4 + 16 + 4, with no padding after the one-byte field.
        EXPECT_EQ(DataSize(wdt), 49);
        EXPECT_EQ(IsDBLWaveformTD(wdt), kind == 1);
        EXPECT_EQ(IsI16WaveformTD(wdt), kind == 2);
        EXPECT_EQ(IsAnalogWaveformTD(wdt), kind == 1 || kind == 2);
    }
    // This address is compared but not read: it marks the output, to show that a refused kind, 0
    // or 5, leaves it alone.
    const TD* out = reinterpret_cast<const TD*>(8);
    EXPECT_EQ(WaveformArrayTD(&out, 0), mgArgErr);
    EXPECT_EQ(WaveformTD(&out, 5), mgArgErr);
    EXPECT_EQ(out, reinterpret_cast<const TD*>(8));
    tdb::B named = tdb::Named("w", tdb::WDT(2, tdb::WaveformCluster(2)));
    const TD* n = named.data();
    EXPECT_TRUE(IsI16WaveformTD(n) && IsAnalogWaveformTD(n) && !IsDBLWaveformTD(n));
    EXPECT_FALSE(IsAnalogWaveformTD(BuiltinTDs[tc::DBL]) || IsAnalogWaveformTD(nullptr));
    EXPECT_EQ(gGenCodeCallbacks[516], reinterpret_cast<const void*>(ConvertMeasureData));
    EXPECT_EQ(kMeasureDataSlots[0].slot, 516);
}

TEST(MeasureData, FreshWaveformIsDefaultAndEachFieldCounts) {
    for (int32_t mode : {kDataInitMode, kDataInflateMode}) {
        Record r;
        ASSERT_EQ(InitWaveformData(Wdt(1), r.at(), mode), noErr);
        EXPECT_EQ(r.get<double>(0), 0.0);
        EXPECT_EQ(r.get<double>(8), 1.0);
        // Inflating makes the empty handles.
        UHandle samples = r.get<UHandle>(16);
        if (mode == kDataInitMode) EXPECT_EQ(samples, nullptr);
        else ASSERT_TRUE(samples && reinterpret_cast<int32_t*>(*samples)[0] == 0);
        EXPECT_EQ(r.get<uint8_t>(20), 0);
        EXPECT_EQ(r.get<int32_t>(21), 0);
        EXPECT_EQ(r.get<void*>(45), nullptr);
        EXPECT_TRUE(IsDefaultWaveformData(Wdt(1), r.at()));
        Dispose(1, r);
    }
    // Through the generic operations, and one change at a time.
    DataBuffer b(BuiltinWaveformArrayTDs[0]);
    const TD* wdt = Wdt(1);
    // Each change starts from a fresh record, so a field that the default test overlooks cannot
    // hide behind another one.
    struct Change {
        const char* what;
        void (*apply)(Record&);
    } changes[] = {
        {"t0", [](Record& r) { r.set(0, 3.0); }},
        {"dt", [](Record& r) { r.set(8, 2.0); }},
        {"samples", [](Record& r) { r.set(16, Samples<double>({1.0})); }},
        {"status", [](Record& r) { r.set<uint8_t>(20, 1); }},
        {"code", [](Record& r) { r.set<int32_t>(21, 7); }},
        {"source", [](Record& r) { r.set(25, Text("x")); }},
    };
    for (auto& c : changes) {
        Record r;
        ASSERT_EQ(InitData(wdt, r.at()), noErr);
        EXPECT_EQ(IsDefaultData(wdt, r.at()), 1);
        c.apply(r);
        EXPECT_FALSE(IsDefaultWaveformData(wdt, r.at())) << c.what;
        Dispose(1, r);
    }
    Record empty;  // an empty samples array and source still count as default
    ASSERT_EQ(InitData(wdt, empty.at()), noErr);
    empty.set(16, Samples<double>({}));
    empty.set(25, Text(""));
    EXPECT_TRUE(IsDefaultWaveformData(wdt, empty.at()));
    Dispose(1, empty);
}

TEST(MeasureData, DBLToI16WrapsAndBackIsExact) {
    Record src, dst;
    ASSERT_EQ(InitWaveformData(Wdt(1), src.at(), kDataInitMode), noErr);
    ASSERT_EQ(InitWaveformData(Wdt(2), dst.at(), kDataInitMode), noErr);
    // In order: two truncations toward zero, 70000 - 65536 = 4464, the first value past the I16
    // range, which wraps to -32768, NaN and 1e30, which give 0, and -65537.5, which truncates and
    // wraps to -1.
    src.set(16, Samples<double>({1.9, -1.9, 70000.0, 32768.0, NAN, 1e30, -65537.5}));
    ASSERT_EQ(ConvertMeasureData(src.at(), dst.at(), 1, 2), noErr);
    EXPECT_EQ(Values<int16_t>(dst.get<UHandle>(16)), (std::vector<int16_t>{1, -1, 4464, -32768, 0, 0, -1}));
    dst.set(16, Samples<int16_t>({-32768, 32767, 0, 5}));
    ASSERT_EQ(ConvertMeasureData(dst.at(), src.at(), 2, 1), noErr);
    EXPECT_EQ(Values<double>(src.get<UHandle>(16)), (std::vector<double>{-32768.0, 32767.0, 0.0, 5.0}));
    Dispose(1, src);
    Dispose(2, dst);
}

TEST(MeasureData, RandomConversionsAgainstModel) {
    std::mt19937 rng(21);
    // Magnitudes run from 0.01 to 10^20: fractions that truncate to 0, values in the I16 range,
    // values that wrap and, above about 9.2 * 10^18, values no 64-bit integer holds.
    std::uniform_real_distribution<double> exponent(-2, 20);
    Record src, dst;
    ASSERT_EQ(InitWaveformData(Wdt(1), src.at(), kDataInitMode), noErr);
    ASSERT_EQ(InitWaveformData(Wdt(2), dst.at(), kDataInitMode), noErr);
    for (int round = 0; round < 50; ++round) {
        std::vector<double> in(rng() % 40);
        for (double& v : in) {
            v = std::pow(10.0, exponent(rng)) * ((rng() & 1) ? -1 : 1);
            if (rng() % 16 == 0) v = NAN;
        }
        UHandle old = src.get<UHandle>(16);
        if (old) DSDisposeHandle(old);
        // Empty input goes in either as a null handle or as one with count 0; the result must be a
        // null handle for both.
        src.set(16, in.empty() && (rng() & 1) ? UHandle(nullptr) : Samples(in));
        ASSERT_EQ(ConvertMeasureData(src.at(), dst.at(), 1, 2), noErr);
        std::vector<int16_t> want;
        for (double v : in) want.push_back(WrapModel(v));
        EXPECT_EQ(Values<int16_t>(dst.get<UHandle>(16)), want) << round;
        if (in.empty()) {
            EXPECT_EQ(dst.get<UHandle>(16), nullptr);
        }
    }
    Dispose(1, src);
    Dispose(2, dst);
}

TEST(MeasureData, SameKindCopiesAndFields) {
    std::mt19937 rng(5);
    // Kinds 4 and 1 convert into each other as a plain copy, so the result can be compared under
    // the source's own TD.
    for (auto [sk, dk] : {std::pair{1, 1}, {2, 2}, {3, 3}, {4, 1}, {1, 4}}) {
        const TD* wdt = Wdt(static_cast<int16_t>(sk));
        DataBuffer a(wdt), b(wdt);
        ASSERT_EQ(RandomData(wdt, a.data(), rng), noErr);
        ASSERT_EQ(InitData(wdt, b.data()), noErr);
        ASSERT_EQ(ConvertMeasureData(a.data(), b.data(), static_cast<int16_t>(sk), static_cast<int16_t>(dk)), noErr);
        EXPECT_TRUE(DataEqual(wdt, a.data(), b.data())) << sk << "->" << dk;
        FreeData(wdt, a.data());
        FreeData(wdt, b.data());
    }
    // An empty source leaves the destination's samples empty and still
    // copies every other field.
    Record src, dst;
    ASSERT_EQ(InitWaveformData(Wdt(1), src.at(), kDataInitMode), noErr);
    ASSERT_EQ(InitWaveformData(Wdt(2), dst.at(), kDataInitMode), noErr);
    src.set(0, 5.5);
    src.set(8, 0.25);
    src.set<uint8_t>(20, 1);
    src.set<int32_t>(21, -7);
    src.set(25, Text("overrun"));
    src.set(29, 1.5);
    src.set(37, 2.5);
    // The destination starts with two samples, so a null handle afterwards shows that the
    // conversion removed them.
    dst.set(16, Samples<int16_t>({1, 2}));
    ASSERT_EQ(ConvertMeasureData(src.at(), dst.at(), 1, 2), noErr);
    EXPECT_EQ(dst.get<UHandle>(16), nullptr);
    // The byte comparisons step around the two handles, at 16 to 19 and 25 to 28, which differ
    // even where their contents are equal.
    EXPECT_EQ(memcmp(dst.at(), src.at(), 16), 0);
    EXPECT_EQ(memcmp(dst.at() + 20, src.at() + 20, 5), 0);
    EXPECT_EQ(memcmp(dst.at() + 29, src.at() + 29, 16), 0);
    LStrHandle s = dst.get<LStrHandle>(25);
    ASSERT_NE(s, nullptr);
    // Each record must own its string: with one shared handle, the Dispose calls at the end would
    // free it twice.
    EXPECT_NE(s, src.get<LStrHandle>(25));
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*s)->str), static_cast<size_t>((*s)->cnt)), "overrun");
    // A failed string copy is the answer.
    Record third;
    ASSERT_EQ(InitWaveformData(Wdt(1), third.at(), kDataInitMode), noErr);
    {
        NoMemory none;
        EXPECT_EQ(CopyWaveformFields(src.at(), third.at()), mFullErr);
    }
    Dispose(1, src);
    Dispose(2, dst);
    Dispose(1, third);
}

TEST(MeasureData, DigitalAndOutOfRangeKindsAreRefused) {
    Record src, dst;
    ASSERT_EQ(InitWaveformData(Wdt(1), src.at(), kDataInitMode), noErr);
    ASSERT_EQ(InitWaveformData(Wdt(3), dst.at(), kDataInitMode), noErr);
    src.set(16, Samples<double>({1.0}));
    src.set(0, 9.0);
    // The snapshot covers all 64 bytes, those around the record too, so a stray write shows as
    // well as a changed field.
    std::vector<uint64_t> before = dst.words;
    ReportRecorder rec;
    for (auto [sk, dk] : {std::pair{1, 3}, {3, 2}, {4, 3}, {0, 1}, {1, 5}}) {
        rec.Clear();
        EXPECT_EQ(ConvertMeasureData(src.at(), dst.at(), static_cast<int16_t>(sk), static_cast<int16_t>(dk)), mgArgErr);
        EXPECT_EQ(rec.Reports(), 1) << sk << "->" << dk;
        EXPECT_EQ(dst.words, before);
    }
    Dispose(1, src);
    Dispose(3, dst);
}

TEST(MeasureData, LayoutCheckAtStartUp) {
    {
        ReportRecorder rec;
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitMeasureData(), noErr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(rec.Lines().empty());
    }
    // The alignment is global, so it is put back right after the call, before a check can fail.
    // InitMeasureData answers noErr even here: the mismatch is reported but does not stop the
    // start-up.
    int16_t saved = gDataAlignment;
    gDataAlignment = 4;
    ReportRecorder rec;
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitMeasureData(), noErr);
    std::string out = testing::internal::GetCapturedStdout();
    gDataAlignment = saved;
    EXPECT_NE(out.find("Error Message =MeasureData Alignment check failed.\n"), std::string::npos) << out;
    EXPECT_TRUE(rec.Saw("waveform cluster wrong size"));
    // Under alignment 4 the int32 at 21 moves to 24 and the string from 25 to 28, so the doubles
    // go from 29 (0x1D) to 32 (0x20) and the last pointer from 45 (0x2D) to 48 (0x30). Element 3
    // starts at 20 either way and must not be reported.
    EXPECT_TRUE(rec.Saw("waveform cluster alignment failure i=4, dso=0x20, ofst=0x1D"));
    EXPECT_TRUE(rec.Saw("waveform cluster alignment failure i=5, dso=0x30, ofst=0x2D"));
    EXPECT_FALSE(rec.Saw("i=3,"));
}

TEST(MeasureData, OutsideWaveformMustBeItsKindsCluster) {
    using namespace tdb;
    EXPECT_EQ(TDValidate(WDT(1, WaveformCluster(1)).data(), WDT(1, WaveformCluster(1)).size(), kTDNativeOrder,
                         0x06108004, 1),
              noErr);
    // The kind is valid but the cluster inside holds a single I8 in place of the waveform's
    // fields.
    B bad = WDT(1, Clu({I8()}));
    EXPECT_EQ(TDValidate(bad.data(), static_cast<int64_t>(bad.size()), kTDNativeOrder, 0x06108004, 1), mgArgErr);
}
