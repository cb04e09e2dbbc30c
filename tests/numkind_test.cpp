// Numeric kinds: the kind table, conversion between every pair of kinds
// (wrapping between integers, rounding and saturating out of floating
// values), the store results, and the rounding helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mgsource/numkind.h"
#include "tests/testsupport.h"

namespace {

// Table-driven tests feed hand-built byte images to the numeric kind routines and compare the
// bytes or values that come back with literal expectations. Long double is the common carrier: its
// 64-bit significand holds each signed or unsigned 64-bit integer exactly, so no expectation is
// blurred by the test's own arithmetic. Put and Get encode and decode on either side of
// ConvertNum, and Same judges the outcome. Destinations that must not be overrun are prefilled
// with a marker byte, and a ReportRecorder observes the diagnostics where those matter. The tests
// share only constants, so they can run in any order.
const long double kN = std::numeric_limits<long double>::quiet_NaN();
const long double kI = std::numeric_limits<long double>::infinity();
// 2^63 is the first value past the signed 64-bit range. Its bit pattern, 0x8000000000000000, is
// what both 64-bit kinds hold after a floating value they cannot represent, so it is expected as
// -k63 in a signed destination and as k63 in an unsigned one.
constexpr long double k63 = 0x1p63L;
constexpr long double k64 = 0x1p64L;

// Rounds to single precision and widens again, giving the value a single can really hold. F(D(v))
// in the table rounds twice on purpose, because there the source was already stored as a double.
constexpr long double F(long double v) { return static_cast<float>(v); }
constexpr long double D(long double v) { return static_cast<double>(v); }

// Writes a value into a kind's bytes, independently of the code under test.
void Put(int32_t kind, long double re, long double im, uint8_t* p) {
    // The type of v sets how many bytes are written, so the cast at each call picks the width.
    // Copying with memcpy also allows offsets that are not aligned for the type.
    auto put = [p](auto v, int32_t at) { std::memcpy(p + at, &v, sizeof v); };
    switch (kind) {
        // The integer casts need a value within the target type's range, since an out-of-range
        // floating to integer cast is undefined in C++. Integer rows added to the table must
        // respect that.
        case kNumI8: put(static_cast<int8_t>(re), 0); break;
        case kNumI16: put(static_cast<int16_t>(re), 0); break;
        case kNumI32: put(static_cast<int32_t>(re), 0); break;
        case kNumI64: put(static_cast<int64_t>(re), 0); break;
        case kNumU8: put(static_cast<uint8_t>(re), 0); break;
        case kNumU16: put(static_cast<uint16_t>(re), 0); break;
        case kNumU32: put(static_cast<uint32_t>(re), 0); break;
        case kNumU64: put(static_cast<uint64_t>(re), 0); break;
        case kNumSgl: put(static_cast<float>(re), 0); break;
        case kNumDbl: put(static_cast<double>(re), 0); break;
        // Only ten bytes of a long double carry its value, and the kind is exactly that long.
        // Copying sizeof re would run past it.
        case kNumExt: std::memcpy(p, &re, 10); break;
        case kNumCSgl: put(static_cast<float>(re), 0); put(static_cast<float>(im), 4); break;
        case kNumCDbl: put(static_cast<double>(re), 0); put(static_cast<double>(im), 8); break;
        // The imaginary part follows at offset 10 without padding, which makes the 20 bytes of the
        // size table.
        case kNumCExt: std::memcpy(p, &re, 10); std::memcpy(p + 10, &im, 10); break;
    }
}

// Reads a kind's bytes back as values.
void Get(int32_t kind, const uint8_t* p, long double* re, long double* im) {
    // The argument serves only to name the type, as its value is overwritten at once. Widening to
    // long double is exact for each type used here.
    auto get = [p](auto v, int32_t at) {
        std::memcpy(&v, p + at, sizeof v);
        return static_cast<long double>(v);
    };
    *im = 0;
    // A kind outside 1..14 matches no case and leaves *re unset, so callers must stay within that
    // range.
    switch (kind) {
        case kNumI8: *re = get(int8_t{}, 0); break;
        case kNumI16: *re = get(int16_t{}, 0); break;
        case kNumI32: *re = get(int32_t{}, 0); break;
        case kNumI64: *re = get(int64_t{}, 0); break;
        case kNumU8: *re = get(uint8_t{}, 0); break;
        case kNumU16: *re = get(uint16_t{}, 0); break;
        case kNumU32: *re = get(uint32_t{}, 0); break;
        case kNumU64: *re = get(uint64_t{}, 0); break;
        case kNumSgl: *re = get(float{}, 0); break;
        case kNumDbl: *re = get(double{}, 0); break;
        case kNumExt: *re = 0; std::memcpy(re, p, 10); break;
        case kNumCSgl: *re = get(float{}, 0); *im = get(float{}, 4); break;
        case kNumCDbl: *re = get(double{}, 0); *im = get(double{}, 8); break;
        case kNumCExt: *re = *im = 0; std::memcpy(re, p, 10); std::memcpy(im, p + 10, 10); break;
    }
}

// NaN compares unequal even to itself, so it is matched by class, ignoring sign and payload. The
// sign bit is compared as well because == treats -0.0 and 0.0 as equal, while the -0.0 row wants
// the sign kept in floating destinations and gone in integer ones.
bool Same(long double got, long double want) {
    if (std::isnan(want)) return std::isnan(got);
    return got == want && std::signbit(got) == std::signbit(want);
}

TEST(NumKind, SizeAndClassTable) {
    // Both arrays are indexed by kind. Entries 0 and 15 have no representation, hence size 0 and
    // class 64; 1..4 are signed, 5..8 unsigned, 9..11 floating and 12..14 complex.
    const int32_t size[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0};
    const int32_t cls[16] = {64, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 64};
    for (int32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(NumKindSize(k), size[k]) << k;
        EXPECT_EQ(NumKindClass(k), cls[k]) << k;
        // Only the low 4 bits count.
        EXPECT_EQ(NumKindSize(k | 0x340), size[k]) << k;
        // The bits added here lie above the low four, so k keeps its own index: 0x7F3 must still
        // classify as 3.
        EXPECT_EQ(NumKindClass(k | 0x7F0), cls[k]) << k;
    }
    // The low four bits of 0x4C are 12, the complex single, which takes two 4-byte floats.
    EXPECT_EQ(NumKindSize(0x4C), 8);
}

// One source value against every destination kind. want[] lists what each
// destination 1..14 holds afterwards (a complex destination's real part);
// a complex destination's imaginary part is wantIm in its precision.
struct MatrixRow {
    int32_t kind;
    // For a real source kind im has no effect, because Put writes only re.
    long double re, im;
    long double want[14];
    long double wantIm;
};

// clang-format off
const MatrixRow kMatrix[] = {
    // Floating sources round to nearest (ties to even) and saturate.
    //            i8    i16     i32          i64        u8   u16    u32          u64                  fS         fD        fX           cS         cD        cX
    {kNumDbl, 300.7L, 0, {127, 301, 301, 301, 255, 301, 301, 301, F(300.7), D(300.7), D(300.7), F(300.7), D(300.7), D(300.7)}, 0},
    {kNumDbl, -3.5L, 0, {-4, -4, -4, -4, 0, 0, 0, 18446744073709551612.0L, -3.5L, -3.5L, -3.5L, -3.5L, -3.5L, -3.5L}, 0},
    {kNumDbl, 2.5L, 0, {2, 2, 2, 2, 2, 2, 2, 2, 2.5L, 2.5L, 2.5L, 2.5L, 2.5L, 2.5L}, 0},
    {kNumDbl, kN, 0, {-128, -32768, -2147483648.0L, -k63, 0, 0, 0, k63, kN, kN, kN, kN, kN, kN}, 0},
    {kNumDbl, kI, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, k63, kI, kI, kI, kI, kI, kI}, 0},
    {kNumDbl, -kI, 0, {-128, -32768, -2147483648.0L, -k63, 0, 0, 0, k63, -kI, -kI, -kI, -kI, -kI, -kI}, 0},
    {kNumDbl, 1E+20L, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, k63, F(D(1E+20L)), D(1E+20L), D(1E+20L), F(D(1E+20L)), D(1E+20L), D(1E+20L)}, 0},
    {kNumDbl, 1.8E+19L, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, 18000000000000000000.0L, F(1.8E+19L), 1.8E+19L, 1.8E+19L, F(1.8E+19L), 1.8E+19L, 1.8E+19L}, 0},
    {kNumDbl, 2147483647.5L, 0, {127, 32767, 2147483647, 2147483648.0L, 255, 65535, 2147483648.0L, 2147483648.0L, 2147483648.0L, 2147483647.5L, 2147483647.5L, 2147483648.0L, 2147483647.5L, 2147483647.5L}, 0},
    {kNumDbl, -2147483648.5L, 0, {-128, -32768, -2147483648.0L, -2147483648.0L, 0, 0, 0, 18446744071562067968.0L, -2147483648.0L, -2147483648.5L, -2147483648.5L, -2147483648.0L, -2147483648.5L, -2147483648.5L}, 0},
    {kNumDbl, 4294967295.5L, 0, {127, 32767, 2147483647, 4294967296.0L, 255, 65535, 4294967295.0L, 4294967296.0L, 4294967296.0L, 4294967295.5L, 4294967295.5L, 4294967296.0L, 4294967295.5L, 4294967295.5L}, 0},
    {kNumDbl, 255.5L, 0, {127, 256, 256, 256, 255, 256, 256, 256, 255.5L, 255.5L, 255.5L, 255.5L, 255.5L, 255.5L}, 0},
    {kNumDbl, 65535.5L, 0, {127, 32767, 65536, 65536, 255, 65535, 65536, 65536, 65535.5L, 65535.5L, 65535.5L, 65535.5L, 65535.5L, 65535.5L}, 0},
    {kNumDbl, -0.5L, 0, {0, 0, 0, 0, 0, 0, 0, 0, -0.5L, -0.5L, -0.5L, -0.5L, -0.5L, -0.5L}, 0},
    {kNumDbl, -0.0L, 0, {0, 0, 0, 0, 0, 0, 0, 0, -0.0L, -0.0L, -0.0L, -0.0L, -0.0L, -0.0L}, 0},
    {kNumSgl, 1.5L, 0, {2, 2, 2, 2, 2, 2, 2, 2, 1.5L, 1.5L, 1.5L, 1.5L, 1.5L, 1.5L}, 0},
    // Extended sources: more range and precision than a double.
    {kNumExt, k64 - 1, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, k64 - 1, k64, k64, k64 - 1, k64, k64, k64 - 1}, 0},
    {kNumExt, k63 + 1024, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, k63 + 1024, k63, k63, k63 + 1024, k63, k63, k63 + 1024}, 0},
    {kNumExt, 0x1p62L + 1, 0, {127, 32767, 2147483647, 0x1p62L + 1, 255, 65535, 4294967295.0L, 0x1p62L + 1, 0x1p62L, 0x1p62L, 0x1p62L + 1, 0x1p62L, 0x1p62L, 0x1p62L + 1}, 0},
    {kNumExt, -k63, 0, {-128, -32768, -2147483648.0L, -k63, 0, 0, 0, k63, -k63, -k63, -k63, -k63, -k63, -k63}, 0},
    {kNumExt, 1E+4000L, 0, {127, 32767, 2147483647, -k63, 255, 65535, 4294967295.0L, k63, kI, kI, 1E+4000L, kI, kI, 1E+4000L}, 0},
    // Integer sources: integer destinations take the low bytes.
    {kNumI32, 300, 0, {44, 300, 300, 300, 44, 300, 300, 300, 300, 300, 300, 300, 300, 300}, 0},
    {kNumI16, -1, 0, {-1, -1, -1, -1, 255, 65535, 4294967295.0L, k64 - 1, -1, -1, -1, -1, -1, -1}, 0},
    {kNumI8, -128, 0, {-128, -128, -128, -128, 128, 65408, 4294967168.0L, k64 - 128, -128, -128, -128, -128, -128, -128}, 0},
    {kNumI64, -k63, 0, {0, 0, 0, -k63, 0, 0, 0, k63, -k63, -k63, -k63, -k63, -k63, -k63}, 0},
    {kNumU8, 200, 0, {-56, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200}, 0},
    {kNumU16, 65535, 0, {-1, -1, 65535, 65535, 255, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}, 0},
    {kNumU32, 4294967295.0L, 0, {-1, -1, -1, 4294967295.0L, 255, 65535, 4294967295.0L, 4294967295.0L, 4294967296.0L, 4294967295.0L, 4294967295.0L, 4294967296.0L, 4294967295.0L, 4294967295.0L}, 0},
    {kNumU64, k64 - 1, 0, {-1, -1, -1, -1, 255, 65535, 4294967295.0L, k64 - 1, k64, 1.8446744073709552E+19, k64 - 1, k64, 1.8446744073709552E+19, k64 - 1}, 0},
    // Complex sources keep their real part for a real destination.
    {kNumCDbl, 3, 4, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 4},
    {kNumCExt, -2.5L, kN, {-2, -2, -2, -2, 0, 0, 0, k64 - 2, -2.5L, -2.5L, -2.5L, -2.5L, -2.5L, -2.5L}, kN},
    {kNumCSgl, -1E+10L, 0.1L, {-128, -32768, -2147483648.0L, -1E+10L, 0, 0, 0, k64 - 1E+10L, -1E+10L, -1E+10L, -1E+10L, -1E+10L, -1E+10L, -1E+10L}, F(0.1L)},
};
// clang-format on

TEST(NumKind, ConvertEveryPair) {
    // Between them the rows use all fourteen kinds as a source, so with the inner loop each source
    // and destination pair is met at least once.
    for (const MatrixRow& row : kMatrix) {
        // Twenty bytes fit the largest kind, the complex extended.
        uint8_t src[20] = {};
        Put(row.kind, row.re, row.im, src);
        for (int32_t to = 1; to <= 14; ++to) {
            uint8_t dst[32];
            std::memset(dst, 0xA5, sizeof dst);
            // Integer sources keep low bytes: 300 is 0x12C, so an 8-bit destination gets 0x2C, or
            // 44. Floating sources saturate in the narrower kinds, so 300.7 becomes 127 in a
            // signed byte but 301 in 16 bits. An unsigned 64-bit destination differs for small
            // negatives: -3.5 rounds to -4 and wraps to 2^64 - 4, where the narrower unsigned
            // kinds give 0.
            ConvertNum(row.kind, src, to, dst);
            long double re, im;
            Get(to, dst, &re, &im);
            // Kinds start at 1 and the array at 0. Changing the numbering of kinds would shift
            // each column of the table.
            long double want = row.want[to - 1];
            EXPECT_TRUE(Same(re, want)) << "from kind " << row.kind << " value " << row.re << " to kind " << to
                                        << ": got " << re << ", want " << want;
            if (NumKindClass(to) == kNumClassComplex) {
                // The expected imaginary part is narrowed to the destination's precision before
                // comparing. A real source must leave +0 here, and a NaN must survive the
                // narrowing.
                long double wantIm = to == kNumCSgl ? F(row.wantIm) : to == kNumCDbl ? D(row.wantIm) : row.wantIm;
                EXPECT_TRUE(Same(im, wantIm)) << "imaginary part, from kind " << row.kind << " to kind " << to;
            }
            // The largest kind is 20 bytes, so at least 12 marker bytes remain to reveal a write
            // past the end.
            for (int32_t i = NumKindSize(to); i < 32; ++i)
                ASSERT_EQ(dst[i], 0xA5) << "byte " << i << " written past kind " << to;
        }
    }
}

TEST(NumKind, ConvertKeepsWideFlagsOutOfTheWay) {
    ReportRecorder rec;
    int32_t v = 300;
    uint8_t out = 0;
    ConvertNum(0x13, &v, 0x15, &out);  // low bytes 19 and 21: kinds 3 and 5
    EXPECT_EQ(out, 44);
    double d = 2.5;
    int32_t i = 0;
    // 0x1A is 26, inside the accepted 1..30, and its low four bits give 10, the double. The tie at
    // 2.5 goes to the even 2.
    ConvertNum(0x1A, &d, 0x3, &i);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(rec.Reports(), 0);
}

// A kind whose low byte lies outside 1..30 fails the check, through the
// fatal path; one inside that range whose low 4 bits name no representation
// (15, 16) is converted with those bits, and only noted. Either way a
// source without a representation reads as 0 and a destination without
// one receives nothing.
TEST(NumKind, ConvertWithoutARepresentationReportsAndLosesNothing) {
    ReportRecorder rec;
    struct Case {
        int32_t from, to;
        bool fatal;
    } cases[] = {{0, kNumI32, true},     {kNumDbl, 0, true},     {0x23, kNumI32, true},  {0x20, kNumCDbl, true},
                 {15, kNumDbl, false},   {kNumI16, 15, false},   {0x10, kNumI32, false}, {kNumI32, 0x10, false},
                 {0x10, kNumCDbl, false}, {kNumDbl, 0x10, false}, {0x10, 0x10, false}};
    for (const Case& c : cases) {
        // Clearing for each case makes the count and the text below belong to this conversion
        // alone.
        rec.Clear();
        // Nonzero source bytes make the later zero check meaningful: a result of 0 cannot come
        // from copying them. The 24 bytes also cover the largest source kind.
        double src[3] = {7.0, 7.0, 7.0};
        uint8_t dst[24];
        std::memset(dst, 0xA5, sizeof dst);
        ConvertNum(c.from, src, c.to, dst);
        // The count rises only for the fatal path. A report that is merely noted leaves it at 0
        // and has to be found by its text.
        EXPECT_EQ(rec.Reports(), c.fatal ? 1 : 0) << c.from << " -> " << c.to;
        EXPECT_TRUE(rec.Saw(c.fatal ? "support" : "DevAssert \"support\"")) << c.from << " -> " << c.to;
        int32_t to = c.to & 15, from = c.from & 15;
        // This is 0 for a destination without a representation, so the marker check then covers
        // the whole buffer.
        int32_t written = NumKindSize(to);
        for (int32_t b = written; b < 24; ++b) ASSERT_EQ(dst[b], 0xA5) << c.from << " -> " << c.to;
        // The zero check needs a destination that receives bytes and a source without a
        // representation. The 0x23 source is skipped because its low four bits, 3, name a real
        // 32-bit integer.
        if (written == 0 || (from != 0 && from != 15)) continue;
        // A source with no representation reads as zero.
        for (int32_t b = 0; b < written; ++b) EXPECT_EQ(dst[b], 0) << c.from << " -> " << c.to;
    }
    // A genuine source in a flagged word still converts after the report.
    rec.Clear();
    int32_t v = 300, out = 0;
    // 0x23 is 35, beyond 30, so the check fails, yet the call goes on with kind 3 and delivers the
    // full value.
    ConvertNum(0x23, &v, kNumI32, &out);
    EXPECT_EQ(out, 300);
}

TEST(NumKind, StoreResults) {
    struct Case {
        int32_t kind;
        long double value;
        uint64_t bits;  // the stored bytes, little-endian
        // The result is not a plain range check. In these cases the signed kinds up to 32 bits and
        // the unsigned 32-bit kind return 1 even when they clamp or take a NaN. The 8- and 16-bit
        // unsigned kinds return 0 for a clamped value, judged after rounding: 255.4 passes, 255.6
        // does not. The unsigned 64-bit kind returns 0 for -0.4, although it stores 0.
        int32_t ok;
    } cases[] = {
        {kNumU8, 300.0L, 255, 0},   {kNumU8, 200.0L, 200, 1},   {kNumU8, 255.4L, 255, 1},
        {kNumU8, 255.6L, 255, 0},   {kNumU8, -1.0L, 0, 0},      {kNumU8, kN, 0, 0},
        {kNumU16, 65535.0L, 65535, 1}, {kNumU16, 70000.0L, 65535, 0}, {kNumU16, 5E+9L, 65535, 0},
        {kNumI8, kN, 0x80, 1},      {kNumI16, -1E+9L, 0x8000, 1}, {kNumI32, 3E+9L, 0x7FFFFFFF, 1},
        {kNumU32, -5.0L, 0, 1},     {kNumU32, kN, 0, 1},        {kNumU32, 5E+9L, 0xFFFFFFFF, 1},
        {kNumI64, -k63, 0x8000000000000000ull, 1}, {kNumI64, k63, 0x8000000000000000ull, 0},
        {kNumI64, kN, 0x8000000000000000ull, 0},   {kNumI64, k63 - 1024, 0x7FFFFFFFFFFFFC00ull, 1},
        {kNumU64, k64 - 1, 0xFFFFFFFFFFFFFFFFull, 1}, {kNumU64, k63, 0x8000000000000000ull, 1},
        {kNumU64, k64, 0x8000000000000000ull, 0},     {kNumU64, kN, 0x8000000000000000ull, 0},
        {kNumU64, -1.0L, 0xFFFFFFFFFFFFFFFFull, 0},  {kNumU64, -0.4L, 0, 0},
        {kNumU64, 0.0L, 0, 1},
    };
    for (const Case& c : cases) {
        // Starting from zero lets one comparison also show that narrow kinds write only their own
        // bytes: -128 in a signed byte must read 0x80, with no sign extension above it.
        uint64_t got = 0;
        EXPECT_EQ(NumKindStoreExt(c.kind, &got, c.value, 0), c.ok) << c.kind << " " << c.value;
        EXPECT_EQ(got, c.bits) << c.kind << " " << c.value;
    }
    uint8_t none = 0x5A;
    // Kinds 0 and 15 return 0 and must leave the destination byte as it was.
    EXPECT_EQ(NumKindStoreExt(0, &none, 1.0L, 0), 0);
    EXPECT_EQ(NumKindStoreExt(15, &none, 1.0L, 0), 0);
    EXPECT_EQ(none, 0x5A);
}

TEST(NumKind, LoadIsExact) {
    long double re = 0, im = 0;
    uint64_t big = 0xFFFFFFFFFFFFFFFFull;
    // The return value is the number of parts loaded: 1 for a real kind, 2 for a complex one, 0
    // for none. This value needs all 64 significand bits; passing through a double would round it
    // to 2^64.
    EXPECT_EQ(NumKindLoadExt(kNumU64, &big, &re, &im), 1);
    EXPECT_EQ(re, k64 - 1);
    uint32_t u = 0xFFFFFFFFu;
    NumKindLoadExt(kNumU32, &u, &re, &im);
    EXPECT_EQ(re, 4294967295.0L);
    // The magnitude 2^63 - 1 takes 63 bits, so a detour through a double would lose the final 1.
    int64_t small = INT64_MIN + 1;
    NumKindLoadExt(kNumI64, &small, &re, &im);
    EXPECT_EQ(re, -k63 + 1);
    float parts[2] = {1.25f, -3.0f};
    EXPECT_EQ(NumKindLoadExt(kNumCSgl, parts, &re, &im), 2);
    EXPECT_EQ(re, 1.25L);
    EXPECT_EQ(im, -3.0L);
    // The preset 9 shows that a kind without a representation leaves the real output untouched.
    re = im = 9;
    EXPECT_EQ(NumKindLoadExt(15, parts, &re, &im), 0);
    EXPECT_EQ(re, 9);
}

TEST(NumKind, RoundingHelpers) {
    struct {
        // The inputs next to one half catch rounding done by adding 0.5 and truncating:
        // 0.49999999999999994 + 0.5 is already 1.0 in double arithmetic, but the answer must be 0.
        // Values out of range clamp to the 32-bit limits. NaN gives the maximum here, whereas
        // ConvertNum gives the minimum for a 32-bit signed destination.
        double x;
        int32_t want;
    } rnd[] = {{2.5, 2},
               {3.5, 4},
               {-2.5, -2},
               {-3.5, -4},
               {0.49999999999999994, 0},
               {-0.49999999999999994, 0},
               {1.4999999999999998, 1},
               {2147483646.5, 2147483646},
               {2147483647.0, 2147483647},
               {1E+300, 2147483647},
               {-2147483647.5, -2147483648},
               {-1E+300, -2147483648},
               {std::numeric_limits<double>::quiet_NaN(), 2147483647}};
    for (auto& c : rnd) EXPECT_EQ(RndToNearest(c.x), c.want) << c.x;
    // The arguments are value, low bound, high bound. With the bounds crossed the low one wins, as
    // if the high bound were applied first: 5 drops to 3, then rises to 10. Swapping those two
    // steps would return 3.
    EXPECT_EQ(Pin(5, 10, 3), 10);
    EXPECT_EQ(Pin(5, 1, 3), 3);
    EXPECT_EQ(Pin(0, 1, 3), 1);
    EXPECT_EQ(Pin(2, 1, 3), 2);
    EXPECT_EQ(Pin(2, 3, 3), 3);
}

}  // namespace
