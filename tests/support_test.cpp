// The support library: start-up constants and their clean-up (also after
// running out of memory), byte order, geometry, the version text and the
// random generator against its recurrence, also under contention.
#include <gtest/gtest.h>
#include <emmintrin.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/support.h"
#include "tests/testsupport.h"
#include "mgsource/support_seam.h"

// Found by argument lookup, so beside the records' own namespace.
bool operator==(const Rect& a, const Rect& b) { return DEqualRect(&a, &b); }
// Records have no built-in equality, so gtest's EXPECT_EQ needs these operators, and the two
// stream operators below let a failure print the fields by name or order instead of raw bytes.
bool operator==(const Point& a, const Point& b) { return a.v == b.v && a.h == b.h; }
std::ostream& operator<<(std::ostream& o, const Rect& r) {
    return o << "(" << r.top << "," << r.left << "," << r.bottom << "," << r.right << ")";
}
std::ostream& operator<<(std::ostream& o, const Point& p) { return o << "(v " << p.v << ", h " << p.h << ")"; }

namespace {

// The library is started once before the first test of this fixture and shut down after the last,
// not around each test. A test that calls SupportExit must therefore leave the library started
// again, or the tests after it find null constants.
class Support : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(SupportInit(), noErr); }
    static void TearDownTestSuite() { SupportExit(); }
};

// The length comes from the count field, not from a terminator, so embedded zero bytes would
// survive. The handle must not be null, because it is dereferenced twice.
std::string LStrText(LStrHandle h) { return std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt); }

// Reads a 16-bit field at a byte offset into the handle's block. The copy avoids assumptions about
// alignment or the block's type.
int16_t PathField(UHandle p, int at) {
    int16_t x;
    memcpy(&x, *p + at, 2);
    return x;
}

// Gives the bit pattern, so that a NaN can be checked: a NaN never compares equal to itself as a
// double.
uint64_t Bits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

// ---- set-up ----

TEST_F(Support, InitMakesTheConstants) {
    // Each expected size is the 4-byte count plus the text, with no terminator: "\r\n" takes 4 + 2
    // = 6 and the empty string 4.
    const struct {
        LStrHandle h;
        const char* text;
        int32_t size;
    } strings[] = {{gCRLStr, "\r", 5}, {gLFLStr, "\n", 5}, {gCRLFLStr, "\r\n", 6}, {gTabLStr, "\t", 5},
                   {gEmptyLStr, "", 4}};
    for (auto& s : strings) {
        // This has to be an ASSERT, since the next line dereferences the handle.
        ASSERT_NE(s.h, nullptr);
        EXPECT_EQ(LStrText(s.h), s.text);
        EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(s.h)), s.size);
    }
    ASSERT_NE(gEmptyPath, nullptr);
    ASSERT_NE(gNotAPath, nullptr);
    EXPECT_EQ(PathField(gEmptyPath, 0), 0);  // absolute, no names
    EXPECT_EQ(PathField(gEmptyPath, 2), 0);
    EXPECT_EQ(PathField(gNotAPath, 0), 2);
    EXPECT_EQ(PathField(gNotAPath, 2), 0);

    EXPECT_EQ(Bits(gNaNDbl), ~uint64_t{0});
    EXPECT_TRUE(std::isinf(gPlusInfDbl) && gPlusInfDbl > 0);
    EXPECT_TRUE(std::isinf(gMinusInfDbl) && gMinusInfDbl < 0);
    EXPECT_TRUE(std::isinf(gPlusInfSgl) && gPlusInfSgl > 0);
    EXPECT_TRUE(std::isinf(gMinusInfSgl) && gMinusInfSgl < 0);
    EXPECT_EQ(gDecimalPoint, '.');

    // The C library's numbers are left alone for the rest of the process.
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
    char text[16];
    snprintf(text, sizeof text, "%.2f", 1.5);
    EXPECT_STREQ(text, "1.50");
}

TEST_F(Support, ExitClearsAndInitRunsAgain) {
    SupportExit();
    for (LStrHandle h : {gCRLStr, gLFLStr, gCRLFLStr, gTabLStr, gEmptyLStr}) EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gEmptyPath, nullptr);
    EXPECT_EQ(gNotAPath, nullptr);
    double r;
    RandomGen(&r);  // without its mutex it still answers
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
    // Besides being checked here, the second start-up restores the constants that the remaining
    // tests and the suite's shutdown rely on.
    ASSERT_EQ(SupportInit(), noErr);
    EXPECT_EQ(LStrText(gCRLFLStr), "\r\n");
}

// Allocations fail from the n-th on: start-up answers 2 until enough
// succeed, and shutdown takes down whatever was made.
int32_t gAllocsLeft = 0;
// The budget is shared with CountedRealloc and keeps falling below zero once spent. With
// gAllocsLeft = 2 the first two calls succeed and every later one fails until the counter is set
// again.
void* CountedAlloc(size_t n) { return gAllocsLeft-- > 0 ? malloc(n) : nullptr; }
void* CountedRealloc(void* p, size_t n) { return gAllocsLeft-- > 0 ? realloc(p, n) : nullptr; }

TEST_F(Support, InitOutOfMemoryFailsCleanly) {
    ReportRecorder rec;  // the memory manager may report running out
    SupportExit();
    // Release is the plain free, so the budget limits getting memory but not giving it back.
    MemAllocator counted = {CountedAlloc, CountedRealloc, free};
    // Starting from a failure code gets the loop entered the first time.
    MgErr err = mFullErr;
    int32_t allowed = 0;
    // Each round allows one allocation more than the last, so start-up is made to fail at each
    // successive allocation. The bound of 64 ends the test if start-up never succeeds.
    for (; allowed < 64 && err != noErr; ++allowed) {
        gAllocsLeft = allowed;
        MemSetAllocator(&counted);
        err = SupportInit();
        // The counting allocator is taken out before the checks and the shutdown, so a spent
        // budget cannot make anything but SupportInit fail.
        MemSetAllocator(nullptr);
        if (err != noErr) {
            EXPECT_EQ(err, mFullErr) << "with " << allowed << " allocations";
            // Shutdown runs here on a half-made state, in which some constants exist and others do
            // not. It must also leave the library ready for the next round's start-up.
            SupportExit();
            EXPECT_EQ(gCRLStr, nullptr);
            EXPECT_EQ(gNotAPath, nullptr);
        }
    }
    MemClearFull();
    EXPECT_EQ(err, noErr);
    // The loop increments once more after the successful round, so allowed is that round's budget
    // plus one. Success with exactly 5 allocations leaves 6, which passes.
    EXPECT_GT(allowed, 5);  // at least the five strings had to be made
    EXPECT_EQ(LStrText(gTabLStr), "\t");
}

TEST_F(Support, PlatformHooks) {
    PlatformInitHook();
    PreEventHook();
    PostEventHook();
    CodePatchedHook(nullptr, 0);
    PlatformExitHook();
    // This result is the one value checked; the other hooks merely have to return when called.
    EXPECT_EQ(VINotExecHook(), 0);
}

// ---- byte order ----

TEST(ByteOrder, SwapsInPlaceAtAnyAddress) {
    // The buffer is 8-aligned so that buf + 1 is certain to be misaligned for the 2, 4 and 8 byte
    // operations.
    alignas(8) uint8_t buf[16];
    auto at = [&](uint64_t value, int width, void (*op)(void*)) {
        memcpy(buf + 1, &value, static_cast<size_t>(width));
        op(buf + 1);
        // Zeroed first because the copy fills just the low width bytes, and the rest take part in
        // the comparison.
        uint64_t out = 0;
        memcpy(&out, buf + 1, static_cast<size_t>(width));
        return out;
    };
    EXPECT_EQ(at(0x11223344, 4, RevBL), 0x44332211u);
    // The two 16-bit halves change places but keep their own byte order, unlike RevBL, which
    // reverses all four bytes.
    EXPECT_EQ(at(0x11223344, 4, SwapWL), 0x33441122u);
    EXPECT_EQ(at(0x1122, 2, SwapBW), 0x2211u);
    EXPECT_EQ(at(0x0102030405060708ull, 8, RevBQ), 0x0807060504030201ull);
}

TEST(HexChar, LowNibble) {
    // The other bits are ignored, also for negative input: 26 is 0x1A and gives 'A', -1 has all
    // bits set and gives 'F', and 16 gives '0'.
    const std::pair<int32_t, char> cases[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {26, 'A'}, {15, 'F'}, {-1, 'F'}, {16, '0'}};
    for (auto [n, c] : cases) EXPECT_EQ(HexChar(n), c) << n;
}

// ---- version text ----

TEST(VersionToPStr, Texts) {
    // Read as hex digits, 0x01014012 is major 01, minor 0, fix 1, stage 4 and build 012, giving
    // "1.0.1a12". A zero fix is left out, and so is a zero build after a stage letter. Stages 2, 4
    // and 6 print d, a and b; with 0, 8 or B neither letter nor build appears, so 0x06108004 is
    // just "6.1".
    const std::pair<uint32_t, const char*> cases[] = {
        {0x08202005, "8.2d5"},  {0x08500000, "8.5"},     {0x12346000, "12.3.4b"}, {0x12348000, "12.3.4"},
        {0x06108004, "6.1"},    {0x01014012, "1.0.1a12"}, {0x0230B007, "2.3"},     {0x02302010, "2.3d10"},
    };
    for (auto [version, text] : cases) {
        uint8_t out[256];
        // The filler makes sure the length byte and the text both come from the call and not from
        // a buffer that happened to hold zeros.
        memset(out, 0xEE, sizeof out);
        VersionToPStr(version, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), text) << std::hex << version;
    }
}

// ---- geometry ----

Rect R(int t, int l, int b, int r) {
    Rect x;
    x.top = static_cast<int16_t>(t);
    x.left = static_cast<int16_t>(l);
    x.bottom = static_cast<int16_t>(b);
    x.right = static_cast<int16_t>(r);
    return x;
}
Point P(int v, int h) {
    Point p;
    p.v = static_cast<int16_t>(v);
    p.h = static_cast<int16_t>(h);
    return p;
}

TEST(Geometry, PointTravelsAsOneWordWithVInTheLowHalf) {
    // The rectangle spans different ranges in v (0 to 10) and h (100 to 200), so a point with its
    // halves exchanged falls outside and the test can tell the two layouts apart.
    Rect r = R(0, 100, 10, 200);
    // As compiled code calls it: the point pushed as a plain word.
    auto asWord = reinterpret_cast<Bool32 (*)(uint32_t, const Rect*)>(reinterpret_cast<void (*)(void)>(DPtInRect));
    EXPECT_TRUE(asWord(150u << 16 | 5u, &r));   // h 150, v 5
    EXPECT_FALSE(asWord(5u << 16 | 150u, &r));  // h 5, v 150
}

TEST(Geometry, Intersection) {
    const struct {
        Rect a, b, out;
        Bool32 nonEmpty;
    } cases[] = {
        {R(0, 0, 10, 10), R(5, 5, 20, 20), R(5, 5, 10, 10), 1},
        {R(0, 0, 10, 10), R(20, 20, 30, 30), R(20, 20, 20, 20), 0},
        {R(0, 0, 10, 10), R(0, 10, 10, 20), R(0, 10, 10, 10), 0},  // edges touch
        {R(0, 0, 10, 10), R(2, 3, 4, 5), R(2, 3, 4, 5), 1},
    };
    for (auto& c : cases) {
        // A preset that matches no expected result shows up a call that leaves the output
        // unwritten.
        Rect out = R(9, 9, 9, 9);
        EXPECT_EQ(DSectRect(&c.a, &c.b, &out), c.nonEmpty) << c.a << c.b;
        EXPECT_EQ(out, c.out) << c.a << c.b;
        Rect a = c.a;  // the result may go into an argument
        EXPECT_EQ(DSectRect(&a, &c.b, &a), c.nonEmpty);
        EXPECT_EQ(a, c.out);
        // The output is optional: with null the call still answers whether the intersection is
        // non-empty.
        EXPECT_EQ(DSectRect(&c.a, &c.b, nullptr), c.nonEmpty);
    }
}

TEST(Geometry, PointsAndRectangles) {
    Rect r = R(0, 0, 10, 10);
    EXPECT_TRUE(DPtInRect(P(5, 0), &r));    // left edge
    EXPECT_FALSE(DPtInRect(P(5, 10), &r));  // right edge
    EXPECT_TRUE(DPtInRect(P(0, 5), &r));
    EXPECT_FALSE(DPtInRect(P(10, 5), &r));

    Point out;
    // The pinned point must lie inside by DPtInRect's rule, where bottom and right are excluded,
    // so the largest coordinate is 9 and not 10.
    DPinRect(P(50, 50), &r, &out);
    EXPECT_EQ(out, P(9, 9));
    DPinRect(P(-3, 4), &r, &out);
    EXPECT_EQ(out, P(0, 4));

    Point p = P(1, 2);
    DAddPt(P(10, 20), &p);
    EXPECT_EQ(p, P(11, 22));
    DSubPt(P(1, 2), &p);
    EXPECT_EQ(p, P(10, 20));

    Rect q;
    // Any two opposite corners will do, since the smaller v and h become top and left.
    DPt2Rect(P(7, 1), P(2, 9), &q);
    EXPECT_EQ(q, R(2, 1, 7, 9));
    // The edges move to the point itself and not one past it: bottom becomes 20, so DPtInRect
    // would still count v 20 as outside.
    DPtAndRect(P(20, -4), &q);
    EXPECT_EQ(q, R(2, -4, 20, 9));
    DPtAndRect(P(5, 5), &q);
    EXPECT_EQ(q, R(2, -4, 20, 9));

    RectCentroid(&q, &out);
    EXPECT_EQ(out, P(11, 2));
    Rect neg = R(-5, -5, 0, 0);
    RectCentroid(&neg, &out);
    EXPECT_EQ(out, P(-3, -3));  // halves toward minus infinity

    EXPECT_TRUE(DEmptyRect(&neg) == 0);
    // No height is enough to be empty, even with a width of 10.
    Rect flat = R(3, 0, 3, 10);
    EXPECT_TRUE(DEmptyRect(&flat));
    EXPECT_TRUE(DRectInRect(&r, &r));
    Rect inner = R(1, 1, 10, 9);
    EXPECT_TRUE(DRectInRect(&inner, &r));
    EXPECT_FALSE(DRectInRect(&r, &inner));
    EXPECT_EQ(RectHeight(&q), 18);
    EXPECT_EQ(RectWidth(&q), 13);
}

TEST(Geometry, SettingMovingAndCentring) {
    Rect r;
    // The library takes horizontal before vertical here (left, top, right, bottom), the reverse of
    // R.
    DSetRect(&r, 1, 2, 3, 4);
    EXPECT_EQ(r, R(2, 1, 4, 3));
    // Centre h 10, v 20, width 5, height 7: left is 10 - 5 / 2 = 8 and top is 20 - 7 / 2 = 17, and
    // the full size is then added, so an odd size is kept exactly.
    DSetRectCtr(&r, 10, 20, 5, 7);
    EXPECT_EQ(r, R(17, 8, 24, 13));
    DSetRectCtr(&r, 0, 0, -3, -3);  // -3 / 2 rounds down to -2
    EXPECT_EQ(r, R(2, 2, -1, -1));

    r = R(10000, 10000, 10010, 10010);
    // The sums leave the 16-bit range and are pinned, not wrapped: 10000 + 30000 becomes 32767 and
    // 10000 - 50000 becomes -32768. The rectangle loses its size this way.
    DOffsetRect(&r, 30000, -50000);
    EXPECT_EQ(r, R(-32768, 32767, -32768, 32767));

    r = R(0, 0, 10, 10);
    DInsetRect(&r, 2, 3);
    EXPECT_EQ(r, R(3, 2, 7, 8));

    r = R(0, 0, 10, 20);
    CenterRect(&r);
    EXPECT_EQ(r, R(-5, -10, 5, 10));
    r = R(1, 1, 4, 4);
    CenterRect(&r);
    EXPECT_EQ(r, R(-1, -1, 2, 2));

    Rect from = R(0, 0, 10, 10);
    Rect to = R(5, -5, 20, 10);
    r = R(1, 1, 2, 2);
    // The expected edges are not proportional: each one shifts by the distance between the same
    // edges of from and to. Top moves by 5, left by -5, bottom by 10 and right by 0, so 1, 1, 2, 2
    // becomes 6, -4, 12, 2.
    ScaleRect(&from, &to, &r);
    EXPECT_EQ(r, R(6, -4, 12, 2));

    Rect bounds = R(0, 0, 100, 100);
    r = R(90, 95, 110, 120);
    // The rectangle is moved, not clipped: its 20 by 25 size is kept while bottom and right are
    // brought back to 100.
    PinRectInRect(&bounds, &r);
    EXPECT_EQ(r, R(80, 75, 100, 100));
    r = R(-10, -10, 150, 20);  // taller than the bounds: the top edge wins
    PinRectInRect(&bounds, &r);
    EXPECT_EQ(r, R(0, 0, 160, 30));
}

TEST(Geometry, Union) {
    Rect empty = R(5, 5, 5, 9);
    Rect b = R(1, 1, 2, 2);
    // The second argument is both input and result. An empty rectangle adds nothing, whichever
    // side it is on, even though its edges (5 to 9 in h) lie outside the other.
    DUnionRect(&empty, &b);
    EXPECT_EQ(b, R(1, 1, 2, 2));
    Rect a = R(0, 0, 5, 5);
    b = empty;
    DUnionRect(&a, &b);
    EXPECT_EQ(b, a);
    b = R(3, -2, 4, 4);
    DUnionRect(&a, &b);
    EXPECT_EQ(b, R(0, -2, 5, 5));
}

TEST(Geometry, Mapping) {
    Rect from = R(0, 0, 10, 10);
    Rect to = R(0, 0, 100, 100);
    Point p = P(5, 3);
    DMapPt(&p, &from, &to);
    EXPECT_EQ(p, P(50, 30));
    p = P(32000, -32000);  // far outside: pinned to +-15000
    DMapPt(&p, &from, &to);
    EXPECT_EQ(p, P(15000, -15000));
    Rect wide = R(-32768, -32768, 32767, 32767);  // 65535 x 65535 needs more than 32 bits
    p = P(32767, -32768);
    // Pinning applies even when source and target are the same rectangle, where the mapping itself
    // would change nothing.
    DMapPt(&p, &wide, &wide);
    EXPECT_EQ(p, P(15000, -15000));
    p = P(7, 7);
    DMapPt(&p, &from, nullptr);
    EXPECT_EQ(p, P(7, 7));
    Rect flat = R(4, 4, 4, 4);  // no extent: everything maps to the target's start
    p = P(9, 1);
    DMapPt(&p, &flat, &to);
    EXPECT_EQ(p, P(0, 0));

    Rect shrink = R(0, 0, 1, 1);
    Rect r = R(2, 2, 4, 3);  // not empty: kept at least 1 wide
    // From 100 units to 1, all four edges map to 0; bottom and right are then pushed out to 1 so
    // that a visible rectangle does not vanish.
    DMapRect(&r, &to, &shrink);
    EXPECT_EQ(r, R(0, 0, 1, 1));
    r = R(50, 50, 40, 70);  // empty in v: stays empty
    // In v, 50 maps to 5 and 40 to 4; the bottom is then raised to the top, so the result has
    // height 0 and not -1.
    DMapRect(&r, &to, &from);
    EXPECT_EQ(r, R(5, 5, 5, 7));
}

// ---- random generator ----

// The Wichmann-Hill value s3 / 30323 + s2 / 30307 + s1 / 30269, minus its
// floor, in IEEE double arithmetic step by step: SSE2 scalar operations,
// whatever the x87 unit would keep.
__attribute__((target("sse2"))) double WichmannHillValue(int32_t s1, int32_t s2, int32_t s3) {
    // The order of the additions, s3 then s2 then s1, is part of the expected result: every step
    // rounds, and another order could differ in the last bit.
    __m128d r = _mm_div_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), s3), _mm_set_sd(30323.0));
    r = _mm_add_sd(r, _mm_div_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), s2), _mm_set_sd(30307.0)));
    r = _mm_add_sd(r, _mm_div_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), s1), _mm_set_sd(30269.0)));
    double v = _mm_cvtsd_f64(r);
    // Each quotient is below 1 for seeds below their moduli, so the sum stays below 3 and its
    // floor can be picked by two comparisons.
    return _mm_cvtsd_f64(_mm_sub_sd(r, _mm_set_sd(v >= 2 ? 2.0 : v >= 1 ? 1.0 : 0.0)));
}

// The reference generator. Next steps the seeds first and then computes, so the fields hold the
// seeds of the value last returned and can be compared with RandomGetSeeds.
struct Recurrence {
    int32_t s1, s2, s3;
    double Next() {
        // With seeds below their moduli the products stay near five million (171 * 30268 =
        // 5175828), far within 32 bits.
        s1 = 171 * s1 % 30269;
        s2 = 172 * s2 % 30307;
        s3 = 170 * s3 % 30323;
        return WichmannHillValue(s1, s2, s3);
    }
};

// Compares the stored bytes, which is stricter than ==: 0.0 and -0.0 differ here.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Support, RandomSeedingRule) {
    const struct {
        uint32_t ms;
        int32_t s1;
    } cases[] = {{0, 1234}, {0x4000, 1234}, {5, 5}, {0x7FFFF, 0x3FFF}};
    // The low 14 bits of ms become the first seed, and 1234 stands in when they are zero: 0x4000
    // gives 1234 and 0x7FFFF gives 0x3FFF.
    for (auto c : cases) {
        RandomSeed(c.ms);
        int32_t s[3];
        RandomGetSeeds(s);
        EXPECT_EQ(s[0], c.s1);
        EXPECT_EQ(s[1], c.s1 * 8191 % 16384);
        EXPECT_EQ(s[2], s[1] * 8191 % 16384);
    }
    RandomSeed(0);
    int32_t s[3];
    RandomGetSeeds(s);
    // 1234 * 8191 is 1234 * 8192 - 1234. The first term is a multiple of 16384, which leaves 16384
    // - 1234 = 15150, and the same step leads back to 1234.
    EXPECT_EQ(s[1], 15150);
    EXPECT_EQ(s[2], 1234);
}

// Each value is the recurrence's in double, to the last bit, from seeds of
// every kind (the start-up rule's, and any the seeds can hold).
TEST_F(Support, RandomSequenceFollowsTheRecurrence) {
    RandomSeed(0);
    Recurrence ref{1234, 15150, 1234};
    double first;
    RandomGen(&first);
    // A literal that does not depend on the reference code. The seeds step to 29400, 29705 and
    // 27842, whose quotients add up to about 2.8696, and dropping the 2 gives this value.
    EXPECT_NEAR(first, 0.8696082804, 1e-10);
    EXPECT_TRUE(SameBits(first, ref.Next()));
    for (int i = 0; i < 10000; ++i) {
        double r;
        RandomGen(&r);
        // The first mismatch ends the test, as later values would differ too. The message counts
        // from i + 2 because value 1 was taken before the loop.
        ASSERT_TRUE(SameBits(r, ref.Next())) << "value " << i + 2 << ": " << r;
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
    // The second row holds each modulus minus one, the largest seeds and so the largest products.
    const int32_t seeds[][3] = {{1, 1, 1}, {30268, 30306, 30322}, {12345, 23456, 7}, {0x3FFF, 0x2AAA, 0x1555}};
    for (const auto& s : seeds) {
        RandomSetSeeds(s);
        Recurrence other{s[0], s[1], s[2]};
        for (int i = 0; i < 10000; ++i) {
            double r;
            RandomGen(&r);
            ASSERT_TRUE(SameBits(r, other.Next())) << "seeds " << s[0] << " value " << i + 1 << ": " << r;
        }
    }
}

// Every value handed out is one step of the sequence, none twice, none
// mixed from two threads' seeds.
TEST_F(Support, RandomUnderContentionHandsOutEachStepOnce) {
    RandomSeed(777);
    int32_t s[3];
    // Taken before any thread starts, so the reference can begin at the same point of the
    // sequence.
    RandomGetSeeds(s);
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    // Sized in full before the threads start, so the outer vector never reallocates under them;
    // each thread then writes to its own element without a lock.
    std::vector<std::vector<double>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            got[t].resize(kEach);
            for (double& r : got[t]) RandomGen(&r);
        });
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    Recurrence ref{s[0], s[1], s[2]};
    std::vector<double> expected(all.size());
    for (double& r : expected) r = ref.Next();
    // The order in which threads got their values is unknown, so both lists are sorted and
    // compared as collections. A step handed out twice, or a value from mixed seeds, would put the
    // lists out of line.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(SameBits(all[i], expected[i])) << i;
    int32_t after[3];
    RandomGetSeeds(after);
    // After 4 * 20000 = 80000 calls the generator must stand exactly where 80000 single steps
    // lead, which also catches a step that was lost or taken without being handed out.
    EXPECT_EQ(after[0], ref.s1);
    EXPECT_EQ(after[1], ref.s2);
    EXPECT_EQ(after[2], ref.s3);
}

}  // namespace
