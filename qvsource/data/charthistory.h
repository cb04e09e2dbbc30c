// The ring buffers that keep the history of chart indicators. A history
// state is {points added (a running total), valid points (at most the
// capacity), write index, buffer handle}; the buffer's first word is the
// capacity C and the ring's points lie at a data offset o, point k at
// o + k x e. For the array form the buffer is a 2-D array {C, P plots}:
// slot k holds the P values of one point at o + k x P x e, and o is that
// array's header size (the same o locates a 2-D source's elements).
//
// A ring of capacity 0, a null buffer or an append of fewer than one point
// changes nothing (0). Waveform values are deep-copied; a waveform that
// starts before its plot's last one ends empties the history first.
// Failed assertions name "datasupp".
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct ChartHistory {
    int32_t pointsAdded;
    int32_t validPoints;
    int32_t writeIndex;
    UHandle buffer;
};
static_assert(sizeof(ChartHistory) == 16);
static_assert(offsetof(ChartHistory, pointsAdded) == 0 && offsetof(ChartHistory, validPoints) == 4 &&
              offsetof(ChartHistory, writeIndex) == 8 && offsetof(ChartHistory, buffer) == 12);

// Bit 0 of the chart's options: a 2-D source holds one plot per row.
constexpr int32_t kChartTransposed = 0x01;

extern "C" {

MgErr ChartHistoryAppendScalars(int32_t e, int32_t o, const void* src, int32_t n, ChartHistory* st);
// n waveform records e bytes apart, of the waveform TD the reference names.
MgErr ChartHistoryAppendWaveforms(int32_t e, int32_t o, const void* src, int32_t n, ChartHistory* st,
                                  const TD* const* tdBlock, int32_t tdOffset);
// options and elemTD may be null; oneD: src is one point of n plots.
MgErr ChartHistoryAppendArrays(int32_t e, int32_t o, ArrayHandle src, ChartHistory* st, const int32_t* options,
                               const TD* elemTD, int32_t oneD);
// Re-sizes the ring for P plots and empties it; 0 or 2 (state unchanged).
MgErr ChartHistoryResize(ChartHistory* st, int32_t e, int32_t o, int32_t P, const TD* elemTD);
// newPoints: P waveform records back to back, the first new point of each
// plot. 1 (after emptying the history) when one starts before the end of
// its plot's last stored waveform, else 0.
int32_t ChartHistoryCheckTime(ChartHistory* st, int32_t o, const void* newPoints, int32_t P, int32_t C);

}  // extern "C"
