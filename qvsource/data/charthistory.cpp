// Chart history rings (see charthistory.h).
#include "qvsource/data/charthistory.h"

#include <algorithm>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"

namespace {

constexpr char kSrc[] = "datasupp";
// The ring's size is computed in 64 bits and handed on as int32_t, so a ring past this limit is
// refused before the cast.
constexpr int64_t kMaxBlock = 0x7FFFFFFF;

// The fixed, packed waveform record: t0, dt, then the samples' handle.
constexpr int32_t kWaveT0 = 0;
constexpr int32_t kWaveDt = 8;
constexpr int32_t kWaveY = 16;
// Records packed to this size can start at odd addresses, so their fields are read with memcpy. It
// is also the least e that ChartHistoryAppendWaveforms takes, and the fixed stride of
// ChartHistoryCheckTime.
constexpr int32_t kWaveRecordSize = 49;

double F64(const uint8_t* p) {
    double v;
    memcpy(&v, p, 8);
    return v;
}
int32_t WavePoints(const uint8_t* rec) {
    ArrayHandle y;
    memcpy(&y, rec + kWaveY, 4);
    return y ? (*y)->dimSize[0] : 0;
}
// The time of the last sample, not one dt past it: t0 = 10, dt = 0.5 and 5 points give 10 + 4 x
// 0.5 = 12. CheckTime tests for points first, since a waveform of none would give t0 - dt.
double WaveEnd(const uint8_t* rec) { return F64(rec + kWaveT0) + (WavePoints(rec) - 1) * F64(rec + kWaveDt); }

int32_t Capacity(const ChartHistory* st) {
    // A block too short for the capacity word counts as capacity 0, as does a negative capacity,
    // so the callers' C <= 0 test covers each of these cases.
    if (!st->buffer || !*st->buffer || DSGetHandleSize(st->buffer) < 4) return 0;
    return std::max(0, reinterpret_cast<const int32_t*>(*st->buffer)[0]);
}
int32_t RingPlots(const ChartHistory* st) {
    return DSGetHandleSize(st->buffer) >= 8 ? reinterpret_cast<const int32_t*>(*st->buffer)[1] : 0;
}
// Whether the buffer holds C slots of `slot` bytes from o.
bool RingHolds(const ChartHistory* st, int32_t o, int32_t C, int64_t slot) {
    // o must lie past the capacity word. The sum is 64-bit, so a large C or slot cannot wrap round
    // and pass the test.
    return o >= 4 && slot >= 0 && static_cast<int64_t>(o) + C * slot <= DSGetHandleSize(st->buffer);
}
uint8_t* Ring(const ChartHistory* st, int32_t o) { return *st->buffer + o; }

// A write index outside the ring counts modulo C.
int32_t IndexIn(const ChartHistory* st, int32_t C) { return ((st->writeIndex % C) + C) % C; }

// Only the counters are reset; the slots keep their old contents. CheckTime therefore looks at
// pointsAdded before it reads a stored waveform.
void Empty(ChartHistory* st) {
    st->pointsAdded = 0;
    st->validPoints = 0;
    st->writeIndex = 0;
}

// Counts m points that have just been written. With C = 8, write index 6 and 7 valid points, m = 3
// moves the index to 9 % 8 = 1 and leaves validPoints at 8.
void Advance(ChartHistory* st, int32_t m, int32_t C) {
    st->pointsAdded += m;
    st->writeIndex = static_cast<int32_t>((static_cast<int64_t>(IndexIn(st, C)) + m) % C);
    st->validPoints = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(st->validPoints) + m, C));
}

// Passes over the oldest points that the ring cannot keep.
void PassOver(ChartHistory* st, int32_t skip, int32_t C) {
    // Skipped points still count as added, and the index moves as if they had been written. With C
    // = 4, index 1 and 6 new points, 2 are skipped (index 3) and 4 stored (index 3 again), the
    // same as (1 + 6) % 4. validPoints can wait, because the Advance by C that follows fills it.
    st->pointsAdded += skip;
    st->writeIndex = static_cast<int32_t>((static_cast<int64_t>(IndexIn(st, C)) + skip) % C);
}

// Copies m slots of `slot` bytes, back to back in src, into the ring from
// the write index on: at most two block moves.
void CopyRuns(uint8_t* ring, int32_t index, int32_t m, int32_t C, int64_t slot, const uint8_t* src) {
    // Needs m <= C and index below C. With C = 8, index 6 and m = 5, slots 6 and 7 are filled
    // first, then 0 to 2. Without a wrap the second move has length 0.
    int32_t first = std::min(m, C - index);
    memcpy(ring + index * slot, src, static_cast<size_t>(first * slot));
    memcpy(ring, src + first * slot, static_cast<size_t>((m - first) * slot));
}

// The time check over P waveform values of e bytes, plot k's new value at
// newPoints + k x plotStride.
int32_t CheckTime(ChartHistory* st, int32_t o, const uint8_t* newPoints, int32_t P, int32_t C, int32_t e,
                  int64_t plotStride) {
    // Before the first point, or just after Empty, no stored waveform counts as the last one, so
    // there is nothing to compare.
    if (st->pointsAdded == 0 || P < 1 || C < 1 || !st->buffer) return 0;
    // The newest slot is the one before the write index; adding C - 1 instead of subtracting 1
    // keeps the result in range, so index 0 leads to slot C - 1.
    const uint8_t* last = Ring(st, o) + static_cast<int64_t>((IndexIn(st, C) + C - 1) % C) * P * e;
    for (int32_t k = 0; k < P; ++k) {
        const uint8_t* rec = newPoints + k * plotStride;
        if (WavePoints(rec) <= 0) continue;
        const uint8_t* prev = last + static_cast<int64_t>(k) * e;
        // The comparison is strict: after a waveform that ends at 12, one that starts at 12
        // continues the history and one that starts at 11.9 empties it. One offending plot empties
        // the history for all plots, as they share the counters.
        if (WavePoints(prev) > 0 && WaveEnd(prev) > F64(rec + kWaveT0)) {
            Empty(st);
            return 1;
        }
    }
    return 0;
}

bool IsWaveform(const TD* td) { return td && TDCode(TDSkipNamed(td).Get()) == tc::WDT; }

// The shape of an array source: m points of P plots, value j of plot p at
// first + j x pointStride + p x plotStride.
struct Source {
    const uint8_t* first;
    int32_t m;
    int32_t P;
    int64_t pointStride;
    int64_t plotStride;
    bool transposed;
};

// False when the source's sizes pass its block.
bool ReadSource(ArrayHandle src, int32_t e, int32_t o, const int32_t* options, const TD* elemTD, bool oneD,
                Source* s) {
    UHandle h = reinterpret_cast<UHandle>(src);
    const int32_t* sizes = src[0]->dimSize;
    int64_t values;
    int32_t start;
    if (oneD) {
        s->m = 1;
        s->P = sizes[0];
        s->transposed = false;
        // A 1-D array has a single length word before its elements, so its data offset is worked
        // out here and not taken from o, which fits a 2-D header.
        start = AlignDatum(elemTD, 4);
        values = sizes[0];
    } else {
        int32_t r = sizes[0], c = sizes[1];
        s->transposed = options && (*options & kChartTransposed);
        s->m = s->transposed ? c : r;
        s->P = s->transposed ? r : c;
        start = o;
        values = static_cast<int64_t>(std::max(r, 0)) * std::max(c, 0);
        // For a 2 x 3 source with e = 8, rows as points give m = 2, P = 3, pointStride 24 and
        // plotStride 8; transposed gives m = 3, P = 2, pointStride 8 and plotStride 24.
        s->pointStride = s->transposed ? e : static_cast<int64_t>(c) * e;
        s->plotStride = s->transposed ? static_cast<int64_t>(c) * e : e;
    }
    if (oneD) {
        s->pointStride = static_cast<int64_t>(s->P) * e;
        s->plotStride = e;
    }
    s->first = *h + start;
    // A source without values passes here, and the caller then returns without a change.
    return s->m < 1 || s->P < 1 || start + values * e <= DSGetHandleSize(h);
}

}  // namespace

extern "C" {

MgErr ChartHistoryAppendScalars(int32_t e, int32_t o, const void* src, int32_t n, ChartHistory* st) {
    if (!st || (!src && n > 0) || e < 0) return mgArgErr;
    int32_t C = Capacity(st);
    if (C <= 0 || n < 1) return noErr;
    if (!RingHolds(st, o, C, e)) return mgArgErr;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // When more points come than the ring holds, only the newest C are copied: src moves on past
    // the first n - C.
    if (n > C) {
        s += static_cast<int64_t>(n - C) * e;
        PassOver(st, n - C, C);
        n = C;
    }
    CopyRuns(Ring(st, o), IndexIn(st, C), n, C, e, s);
    Advance(st, n, C);
    return noErr;
}

MgErr ChartHistoryAppendWaveforms(int32_t e, int32_t o, const void* src, int32_t n, ChartHistory* st,
                                  const TD* const* tdBlock, int32_t tdOffset) {
    if (!st || (!src && n > 0) || !tdBlock || !*tdBlock || e < kWaveRecordSize) return mgArgErr;
    const TD* td = TDFromRef(tdBlock, tdOffset);
    int32_t C = Capacity(st);
    if (C <= 0 || n < 1) return noErr;
    if (!RingHolds(st, o, C, e)) return mgArgErr;
    MgErr result = noErr;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* rec = static_cast<const uint8_t*>(src) + static_cast<int64_t>(i) * e;
        // A waveform without points takes no slot and is not counted.
        if (WavePoints(rec) <= 0) continue;
        // Each waveform is stored and counted before the next is checked
        // against it, so an emptied history restarts at slot 0.
        CheckTime(st, o, rec, 1, C, e, e);
        MgErr err = CopyData(td, rec, Ring(st, o) + static_cast<int64_t>(IndexIn(st, C)) * e);
        // The first copy error is the one returned, but the remaining waveforms are still handled.
        if (result == noErr) result = err;
        Advance(st, 1, C);
    }
    return result;
}

MgErr ChartHistoryAppendArrays(int32_t e, int32_t o, ArrayHandle src, ChartHistory* st, const int32_t* options,
                               const TD* elemTD, int32_t oneD) {
    if (!st || e < 0) return mgArgErr;
    if (!src) return noErr;
    if (oneD && !elemTD) {
        DBAssert(kSrc, __LINE__, "ChartHistoryAppendArrays: a one-dimensional source without its element TD", kEmptyCtx);
        return mgArgErr;
    }
    int32_t C = Capacity(st);
    if (C <= 0) return noErr;
    Source s;
    if (!ReadSource(src, e, o, options, elemTD, oneD != 0, &s)) return mgArgErr;
    // Tested before the plot counts are compared, so an empty source does not resize the ring and
    // lose its history.
    if (s.m < 1 || s.P < 1) return noErr;
    if (s.P != RingPlots(st)) {
        // A changed plot count changes the slot size, so the old points cannot stay; the resize
        // empties the ring and this append starts at slot 0.
        if (MgErr err = ChartHistoryResize(st, e, o, s.P, elemTD)) return err;
    }
    int64_t slot = static_cast<int64_t>(s.P) * e;
    if (!RingHolds(st, o, C, slot)) return mgArgErr;
    int32_t m = s.m;
    if (m > C) {
        s.first += (m - C) * s.pointStride;
        PassOver(st, m - C, C);
        m = C;
    }
    // Values holding handles are deep-copied one at a time (the waveforms'
    // time check first); plain points in row order go in block moves.
    bool wave = IsWaveform(elemTD);
    bool deep = elemTD && (!s.transposed || TDHasDataHandles(elemTD));
    if (wave) CheckTime(st, o, s.first, s.P, C, e, s.plotStride);
    uint8_t* ring = Ring(st, o);
    // Read after CheckTime, which may have emptied the history and put the write index back to 0.
    int32_t index = IndexIn(st, C);
    if (!deep && !s.transposed) {
        CopyRuns(ring, index, m, C, slot, s.first);
    } else {
        for (int32_t j = 0; j < m; ++j) {
            uint8_t* dst = ring + ((index + j) % C) * slot;
            for (int32_t p = 0; p < s.P; ++p) {
                const uint8_t* v = s.first + j * s.pointStride + p * s.plotStride;
                if (deep) CopyData(elemTD, v, dst + static_cast<int64_t>(p) * e);
                else memcpy(dst + static_cast<int64_t>(p) * e, v, static_cast<size_t>(e));
            }
        }
    }
    Advance(st, m, C);
    return noErr;
}

MgErr ChartHistoryResize(ChartHistory* st, int32_t e, int32_t o, int32_t P, const TD* elemTD) {
    // o must clear two header words, as the plot count is written into the second one below.
    if (!st || P < 1 || e < 0 || o < 8) return mgArgErr;
    int32_t C = Capacity(st);
    if (C <= 0) return noErr;
    int64_t bytes = static_cast<int64_t>(C) * e * P + o;
    if (bytes > kMaxBlock) return mFullErr;
    if (elemTD) {
        ArrayHandle h = reinterpret_cast<ArrayHandle>(st->buffer);
        if (ArrayHandleResize(elemTD, 2, &h, static_cast<int32_t>(static_cast<int64_t>(C) * P)) != noErr) return mFullErr;
        // The resize may move the block to another handle, so the state takes the handle back.
        st->buffer = reinterpret_cast<UHandle>(h);
    } else if (DSSetHSzClrOrNew(&st->buffer, static_cast<int32_t>(bytes)) != noErr) {
        return mFullErr;
    }
    // Written only once the block has its new size, so a failed resize leaves the plot count and
    // the counters as they were.
    reinterpret_cast<int32_t*>(*st->buffer)[1] = P;
    Empty(st);
    return noErr;
}

int32_t ChartHistoryCheckTime(ChartHistory* st, int32_t o, const void* newPoints, int32_t P, int32_t C) {
    if (!st || !newPoints) return 0;
    return CheckTime(st, o, static_cast<const uint8_t*>(newPoints), P, C, kWaveRecordSize, kWaveRecordSize);
}

}  // extern "C"
