// Chart history rings: scalar, waveform and array appends, the re-size
// and the waveform time check, against the ring a reader of the chart
// expects.
#include "qvsource/data/charthistory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

constexpr int32_t kO = 8;  // header of the ring: capacity, plots

// A ring of capacity C and P plots of e-byte values, zeroed.
ChartHistory Ring(int32_t C, int32_t P, int32_t e) {
    ChartHistory st{};
    st.buffer = DSNewHClr(kO + C * P * e);
    reinterpret_cast<int32_t*>(*st.buffer)[0] = C;
    reinterpret_cast<int32_t*>(*st.buffer)[1] = P;
    return st;
}
double Slot(const ChartHistory& st, int32_t k, int32_t P = 1, int32_t p = 0) {
    double v;
    memcpy(&v, *st.buffer + kO + (k * P + p) * 8, 8);
    return v;
}
std::vector<double> Slots(const ChartHistory& st, int32_t C, int32_t P) {
    std::vector<double> v;
    for (int32_t k = 0; k < C; ++k)
        for (int32_t p = 0; p < P; ++p) v.push_back(Slot(st, k, P, p));
    return v;
}
void ExpectState(const ChartHistory& st, int32_t added, int32_t valid, int32_t index) {
    EXPECT_EQ(st.pointsAdded, added);
    EXPECT_EQ(st.validPoints, valid);
    EXPECT_EQ(st.writeIndex, index);
}

// A 2-D DBL array {r, c} in row order.
ArrayHandle Dbl2D(int32_t r, int32_t c, std::vector<double> v) {
    UHandle h = DSNewHandle(8 + 8 * r * c);
    reinterpret_cast<int32_t*>(*h)[0] = r;
    reinterpret_cast<int32_t*>(*h)[1] = c;
    memcpy(*h + 8, v.data(), 8 * v.size());
    return reinterpret_cast<ArrayHandle>(h);
}

// A kind-1 waveform: t0, dt and n samples; the rest of the record empty.
constexpr int32_t kWave = 49;
void MakeWave(uint8_t* rec, double t0, double dt, int32_t n) {
    memset(rec, 0, kWave);
    memcpy(rec, &t0, 8);
    memcpy(rec + 8, &dt, 8);
    if (n <= 0) return;
    UHandle y = DSNewHClr(4 + 8 * n);
    reinterpret_cast<int32_t*>(*y)[0] = n;
    for (int32_t i = 0; i < n; ++i) {
        double v = t0 + i;
        memcpy(*y + 4 + 8 * i, &v, 8);
    }
    memcpy(rec + 16, &y, 4);
}
double T0(const uint8_t* rec) {
    double v;
    memcpy(&v, rec, 8);
    return v;
}

class ChartHistoryTest : public ::testing::Test {
  protected:
    B wdt_ = WDT(1, WaveformCluster(1));
    B ring_ = Arr(WDT(1, WaveformCluster(1)), {-1, -1});  // the ring of waveforms as an array TD
    const TD* block_ = P(wdt_);
    void SetUp() override { ASSERT_EQ(DataSize(P(wdt_)), kWave); }
    void FreeRing(ChartHistory& st) { FreeData(P(ring_), &st.buffer); }
    const uint8_t* WaveSlot(const ChartHistory& st, int32_t k, int32_t P = 1, int32_t p = 0) {
        return *st.buffer + kO + (k * P + p) * kWave;
    }
};

}  // namespace

TEST(ChartHistory, ScalarsWrapTheRingAndKeepTheNewest) {
    static_assert(sizeof(ChartHistory) == 16);
    ChartHistory st = Ring(4, 1, 8);
    double first[2] = {1, 2}, more[3] = {3, 4, 5};
    ASSERT_EQ(ChartHistoryAppendScalars(8, kO, first, 2, &st), 0);
    ExpectState(st, 2, 2, 2);
    ASSERT_EQ(ChartHistoryAppendScalars(8, kO, more, 3, &st), 0);
    EXPECT_EQ(Slots(st, 4, 1), (std::vector<double>{5, 2, 3, 4}));
    ExpectState(st, 5, 4, 1);
    DSDisposeHandle(st.buffer);

    st = Ring(4, 1, 8);
    double ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(ChartHistoryAppendScalars(8, kO, ten, 10, &st), 0);
    EXPECT_EQ(Slots(st, 4, 1), (std::vector<double>{9, 10, 7, 8}));
    ExpectState(st, 10, 4, 2);
    // Fewer than one point, a null buffer or capacity 0 change nothing.
    EXPECT_EQ(ChartHistoryAppendScalars(8, kO, ten, 0, &st), 0);
    ExpectState(st, 10, 4, 2);
    reinterpret_cast<int32_t*>(*st.buffer)[0] = 0;
    EXPECT_EQ(ChartHistoryAppendScalars(8, kO, ten, 3, &st), 0);
    ExpectState(st, 10, 4, 2);
    DSDisposeHandle(st.buffer);
    ChartHistory none{};
    EXPECT_EQ(ChartHistoryAppendScalars(8, kO, ten, 3, &none), 0);
    ExpectState(none, 0, 0, 0);
}

TEST(ChartHistory, ArraysInRowOrderAndTransposedGiveTheSameRing) {
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed);
        ChartHistory st = Ring(4, 2, 8);
        int32_t options = transposed ? kChartTransposed : 0;
        ArrayHandle src = transposed ? Dbl2D(2, 3, {1, 3, 5, 2, 4, 6}) : Dbl2D(3, 2, {1, 2, 3, 4, 5, 6});
        ASSERT_EQ(ChartHistoryAppendArrays(8, kO, src, &st, &options, nullptr, 0), 0);
        EXPECT_EQ(Slots(st, 3, 2), (std::vector<double>{1, 2, 3, 4, 5, 6}));
        ExpectState(st, 3, 3, 3);
        DSDisposeHandle(reinterpret_cast<UHandle>(src));
        // From write index 3 with 4 valid points two points wrap to slot 0.
        st.validPoints = 4;
        src = Dbl2D(2, 2, {7, 8, 9, 10});
        ASSERT_EQ(ChartHistoryAppendArrays(8, kO, src, &st, nullptr, nullptr, 0), 0);
        EXPECT_EQ(Slots(st, 4, 2), (std::vector<double>{9, 10, 3, 4, 5, 6, 7, 8}));
        ExpectState(st, 5, 4, 1);
        DSDisposeHandle(reinterpret_cast<UHandle>(src));
        DSDisposeHandle(st.buffer);
    }
}

TEST(ChartHistory, ArraysLongerThanTheRingKeepTheirNewestPoints) {
    ChartHistory st = Ring(4, 1, 8);
    ArrayHandle src = Dbl2D(6, 1, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(ChartHistoryAppendArrays(8, kO, src, &st, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Slots(st, 4, 1), (std::vector<double>{5, 6, 3, 4}));
    ExpectState(st, 6, 4, 2);
    DSDisposeHandle(reinterpret_cast<UHandle>(src));
    DSDisposeHandle(st.buffer);

    st = Ring(3, 2, 8);
    int32_t options = kChartTransposed;
    src = Dbl2D(2, 6, {0, 0, 0, 1, 3, 5, 0, 0, 0, 2, 4, 6});
    ASSERT_EQ(ChartHistoryAppendArrays(8, kO, src, &st, &options, nullptr, 0), 0);
    EXPECT_EQ(Slots(st, 3, 2), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    ExpectState(st, 6, 3, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(src));
    DSDisposeHandle(st.buffer);
}

TEST(ChartHistory, ANewPlotCountResizesAndEmptiesTheRing) {
    ChartHistory st = Ring(4, 2, 8);
    st = {2, 2, 2, st.buffer};
    ArrayHandle src = Dbl2D(1, 3, {1, 2, 3});
    ASSERT_EQ(ChartHistoryAppendArrays(8, kO, src, &st, nullptr, nullptr, 0), 0);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[0], 4);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[1], 3);
    EXPECT_EQ(DSGetHandleSize(st.buffer), kO + 4 * 3 * 8);
    EXPECT_EQ(Slots(st, 1, 3), (std::vector<double>{1, 2, 3}));
    ExpectState(st, 1, 1, 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(src));

    // A one-dimensional source is one point of n plots; it needs its element TD.
    B dbl = DBL();
    UHandle one = DSNewHandle(4 + 24);
    reinterpret_cast<int32_t*>(*one)[0] = 3;
    double v[3] = {7, 8, 9};
    memcpy(*one + 4, v, 24);
    ASSERT_EQ(ChartHistoryAppendArrays(8, kO, reinterpret_cast<ArrayHandle>(one), &st, nullptr, P(dbl), 1), 0);
    EXPECT_EQ(Slots(st, 2, 3), (std::vector<double>{1, 2, 3, 7, 8, 9}));
    ExpectState(st, 2, 2, 2);
    {
        ReportRecorder rec;
        EXPECT_EQ(ChartHistoryAppendArrays(8, kO, reinterpret_cast<ArrayHandle>(one), &st, nullptr, nullptr, 1), 1);
        EXPECT_TRUE(rec.Saw("datasupp"));
    }
    ExpectState(st, 2, 2, 2);
    EXPECT_EQ(ChartHistoryAppendArrays(8, kO, nullptr, &st, nullptr, nullptr, 0), 0);
    ExpectState(st, 2, 2, 2);
    DSDisposeHandle(one);
    DSDisposeHandle(st.buffer);
}

TEST_F(ChartHistoryTest, AWaveformStartingBeforeTheLastEndsEmptiesTheHistory) {
    for (double t0 : {9.0, 10.0}) {
        SCOPED_TRACE(t0);
        ChartHistory st = Ring(4, 1, kWave);
        uint8_t w[2][kWave];
        MakeWave(w[0], 0, 1, 11);  // ends at t = 10 s
        MakeWave(w[1], t0, 1, 3);
        ASSERT_EQ(ChartHistoryAppendWaveforms(kWave, kO, w[0], 1, &st, &block_, 0), 0);
        ASSERT_EQ(ChartHistoryAppendWaveforms(kWave, kO, w[1], 1, &st, &block_, 0), 0);
        if (t0 < 10) {
            ExpectState(st, 1, 1, 1);
            EXPECT_EQ(T0(WaveSlot(st, 0)), 9.0);
        } else {
            ExpectState(st, 2, 2, 2);
            EXPECT_EQ(T0(WaveSlot(st, 1)), 10.0);
        }
        // The ring holds copies of its own.
        EXPECT_NE(memcmp(WaveSlot(st, 0) + 16, w[1] + 16, 4), 0);
        FreeData(P(wdt_), w[0]);
        FreeData(P(wdt_), w[1]);
        FreeRing(st);
    }
    // An empty waveform is not stored.
    ChartHistory st = Ring(4, 1, kWave);
    uint8_t empty[kWave];
    MakeWave(empty, 0, 1, 0);
    ASSERT_EQ(ChartHistoryAppendWaveforms(kWave, kO, empty, 1, &st, &block_, 0), 0);
    ExpectState(st, 0, 0, 0);
    FreeRing(st);
}

// Waveform points of two plots in row order: the time check reads each
// plot's first new waveform; transposed sources get the same check at
// their transposed addresses and are deep-copied (the sanitizer sees any
// handle owned twice when both are freed).
TEST_F(ChartHistoryTest, WaveformArraysAreDeepCopiedWithTheTimeCheckInBothForms) {
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed);
        ChartHistory st = Ring(4, 2, kWave);
        int32_t options = transposed ? kChartTransposed : 0;
        // Two points of two plots; plot p's point j starts at 10 j + p.
        auto source = [&](double base) {
            UHandle h = DSNewHClr(kO + 4 * kWave);
            reinterpret_cast<int32_t*>(*h)[0] = 2;
            reinterpret_cast<int32_t*>(*h)[1] = 2;
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t p = 0; p < 2; ++p) {
                    int32_t at = transposed ? p * 2 + j : j * 2 + p;
                    MakeWave(*h + kO + at * kWave, base + 10 * j + p, 1, 3);
                }
            return reinterpret_cast<ArrayHandle>(h);
        };
        ArrayHandle src = source(0);
        ASSERT_EQ(ChartHistoryAppendArrays(kWave, kO, src, &st, &options, P(wdt_), 0), 0);
        ExpectState(st, 2, 2, 2);
        EXPECT_EQ(T0(WaveSlot(st, 1, 2, 1)), 11.0);
        // The last stored point ends at 12 s and 13 s; new ones from 20.5 s keep it,
        ArrayHandle later = source(20.5);
        ASSERT_EQ(ChartHistoryAppendArrays(kWave, kO, later, &st, &options, P(wdt_), 0), 0);
        ExpectState(st, 4, 4, 0);
        // ones from 12 s start before the last stored ones end (32.5 s) and empty it first.
        ArrayHandle back = source(12);
        ASSERT_EQ(ChartHistoryAppendArrays(kWave, kO, back, &st, &options, P(wdt_), 0), 0);
        ExpectState(st, 2, 2, 2);
        EXPECT_EQ(T0(WaveSlot(st, 0, 2, 0)), 12.0);
        EXPECT_EQ(T0(WaveSlot(st, 1, 2, 1)), 23.0);
        for (ArrayHandle h : {src, later, back}) FreeData(P(ring_), &h);
        FreeRing(st);
    }
}

// Every allocation failing in turn: 2 with the state and buffer as they
// were, then the re-sized, emptied ring.
TEST_F(ChartHistoryTest, EveryFailedAllocationOfAResizeLeavesTheRing) {
    for (bool withTD : {false, true}) {
        SCOPED_TRACE(withTD);
        for (int n = 0;; ++n) {
            CountedMemory counted(1 + n);
            ChartHistory st = Ring(3, 1, kWave);
            st = {3, 2, 1, st.buffer};
            MgErr r = ChartHistoryResize(&st, kWave, kO, 2, withTD ? P(wdt_) : nullptr);
            if (r) {
                EXPECT_EQ(r, 2);
                ExpectState(st, 3, 2, 1);
                EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[1], 1);
                EXPECT_EQ(DSGetHandleSize(st.buffer), kO + 3 * kWave);
            } else {
                ExpectState(st, 0, 0, 0);
                EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[0], 3);
                EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[1], 2);
                EXPECT_EQ(DSGetHandleSize(st.buffer), kO + 6 * kWave);
            }
            FreeRing(st);
            EXPECT_EQ(counted.Live(), 0);
            if (r == 0) break;
            ASSERT_LT(n, 10);
        }
    }
    ChartHistory st = Ring(0x10000, 1, 8);
    EXPECT_EQ(ChartHistoryResize(&st, 0x1000, kO, 0x800, nullptr), 2);  // past 2^31 bytes
    EXPECT_EQ(reinterpret_cast<int32_t*>(*st.buffer)[1], 1);
    DSDisposeHandle(st.buffer);
}

TEST_F(ChartHistoryTest, CheckTimeComparesEachPlotsLastWaveform) {
    ChartHistory st = Ring(2, 2, kWave);
    uint8_t first[2][kWave], next[2][kWave];
    MakeWave(first[0], 0, 1, 5);   // ends at 4 s
    MakeWave(first[1], 0, 2, 5);   // ends at 8 s
    UHandle src = DSNewHClr(kO + 2 * kWave);
    reinterpret_cast<int32_t*>(*src)[0] = 1;
    reinterpret_cast<int32_t*>(*src)[1] = 2;
    memcpy(*src + kO, first, sizeof first);
    ASSERT_EQ(ChartHistoryAppendArrays(kWave, kO, reinterpret_cast<ArrayHandle>(src), &st, nullptr, P(wdt_), 0), 0);
    MakeWave(next[0], 4, 1, 2);
    MakeWave(next[1], 8, 1, 2);
    EXPECT_EQ(ChartHistoryCheckTime(&st, kO, next, 2, 2), 0);
    ExpectState(st, 1, 1, 1);
    double early = 7.5;
    memcpy(next[1], &early, 8);
    EXPECT_EQ(ChartHistoryCheckTime(&st, kO, next, 2, 2), 1);
    ExpectState(st, 0, 0, 0);
    EXPECT_EQ(ChartHistoryCheckTime(&st, kO, next, 2, 2), 0);  // nothing added: nothing to check
    FreeData(P(ring_), &src);
    FreeData(P(wdt_), next[0]);
    FreeData(P(wdt_), next[1]);
    FreeRing(st);
}
