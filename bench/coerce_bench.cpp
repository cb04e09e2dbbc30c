// CoerceData of a million-element I32 array into a DBL array against a
// plain conversion loop into a block of the same size. The destination
// array already has its size, as on a wire that runs again and again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/coerce.h"

namespace {

constexpr int32_t kCount = 1000000;

// An array of one dimension of the numeric code.
const uint8_t* ArrayTD(uint8_t code) {
    static uint8_t tds[2][14];
    uint8_t* td = tds[code == 0x0A];
    const uint8_t bytes[14] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, code, 0};
    memcpy(td, bytes, sizeof bytes);
    return td;
}

std::vector<int32_t> Source() {
    std::vector<int32_t> v(kCount);
    for (int32_t i = 0; i < kCount; ++i) v[i] = (i % 100000) * 7919 - 400000000;
    return v;
}

void BM_CoerceI32ArrayToDBL(benchmark::State& state) {
    std::vector<int32_t> values = Source();
    UHandle src = DSNewHandle(4 + 4 * kCount);
    *reinterpret_cast<int32_t*>(*src) = kCount;
    memcpy(*src + 4, values.data(), 4 * static_cast<size_t>(kCount));
    ArrayHandle s = reinterpret_cast<ArrayHandle>(src), d = nullptr;
    const uint8_t* i32 = ArrayTD(0x03);
    const uint8_t* dbl = ArrayTD(0x0A);
    if (CoerceData(i32, dbl, &s, &d) != 0) state.SkipWithError("CoerceData failed");
    for (auto _ : state) {
        benchmark::DoNotOptimize(CoerceData(i32, dbl, &s, &d));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    DSDisposeHandle(src);
    DSDisposeHandle(reinterpret_cast<UHandle>(d));
}

void BM_PlainI32ToDoubleLoop(benchmark::State& state) {
    std::vector<int32_t> values = Source();
    std::vector<double> out(kCount);
    for (auto _ : state) {
        const int32_t* s = values.data();
        double* d = out.data();
        benchmark::DoNotOptimize(s);
        for (int32_t i = 0; i < kCount; ++i) d[i] = s[i];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

BENCHMARK(BM_CoerceI32ArrayToDBL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainI32ToDoubleLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
