// The flex writer over a 1000 x 1000 I16 array, first index fastest,
// next to a plain transposing copy loop over the same elements in the
// same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/data/viflexdata.h"

namespace {

// Compares writing a two-dimensional array to a string sink with a bare loop that visits the
// elements in the same order. Both benchmarks build the same fixture, a variant holding a million
// 16-bit integers, and read from the variant's data. Only the writing is timed, and each reports
// 2,000,000 bytes per iteration.
constexpr int32_t kRows = 1000, kCols = 1000;
const uint8_t kI16Array2D[] = {18, 0, 0x40, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x02, 0};

struct Fixture {
    Fixture() {
        InitQvVariants();
        // Two 4-byte dimension sizes come before the elements, which is why they start at offset
        // 8.
        UHandle h = DSNewHClr(8 + 2 * kRows * kCols);
        int32_t dims[2] = {kRows, kCols};
        memcpy(*h, dims, 8);
        int16_t* e = reinterpret_cast<int16_t*>(*h + 8);
        // Values past 32767 wrap round: element 32768 holds -32768.
        for (int32_t i = 0; i < kRows * kCols; ++i) e[i] = static_cast<int16_t>(i);
        v.SetData(&h, kI16Array2D, false);
        DSDisposeHandle(h);
    }
    const int16_t* Elements() const {
        UHandle h;
        // The variant's data is the 4-byte handle of the array; the pointer returned is valid only
        // while the fixture lives.
        memcpy(&h, v.data, 4);
        return reinterpret_cast<const int16_t*>(*h + 8);
    }
    QvVariant v;
};

void BM_FlattenToSinkI16Array(benchmark::State& st) {
    Fixture f;
    TBLStr sink;
    for (auto _ : st) {
        QvVariantFlattenToSink(&f.v, sink.AsStringObject());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kRows * kCols * 2);
}
BENCHMARK(BM_FlattenToSinkI16Array);

void BM_TransposingCopyI16(benchmark::State& st) {
    Fixture f;
    std::vector<int16_t> out(static_cast<size_t>(kRows) * kCols);
    const int16_t* in = f.Elements();
    for (auto _ : st) {
        int16_t* o = out.data();
        // The column is the outer loop, so the source is read at 0, 1000, 2000 and so on, while
        // the output is filled in sequence.
        for (int32_t c = 0; c < kCols; ++c)
            for (int32_t r = 0; r < kRows; ++r) *o++ = in[r * kCols + c];
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kRows * kCols * 2);
}
BENCHMARK(BM_TransposingCopyI16);

}  // namespace
