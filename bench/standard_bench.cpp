// Type standardisation against plain byte swapping in the same run: a type
// map of 4,000 elements (about 34 KB: I32, String, array of DBL, labelled
// Boolean, in turn) converted to standard order and back, next to two
// passes that swap every 16-bit word of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qvsource/data/standard.h"
#include "qvsource/data/typemutation.h"

namespace {

constexpr int kElements = 4000;

std::vector<uint8_t> TypeMap() {
    std::vector<uint8_t> map = {0, 0, tc::Cluster, 0, kElements & 0xFF, kElements >> 8};
    const std::vector<uint8_t> elems[4] = {
        {4, 0, tc::I32, 0},
        {8, 0, tc::String, 0, 0xFF, 0xFF, 0xFF, 0xFF},
        {14, 0, tc::Array, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, tc::DBL, 0},
        {8, 0, tc::Boolean, kTDLabelFlag, 2, 'o', 'k', 0},
    };
    for (int i = 0; i < kElements; ++i) map.insert(map.end(), elems[i % 4].begin(), elems[i % 4].end());
    map[0] = static_cast<uint8_t>(map.size());
    map[1] = static_cast<uint8_t>(map.size() >> 8);
    return map;
}

void BM_TDStandardizeRoundTrip(benchmark::State& st) {
    std::vector<uint8_t> map = TypeMap();
    for (auto _ : st) {
        TDStandardizeEx(map.data(), 1, gQVRTVersion);
        TDStandardizeEx(map.data(), 0, gQVRTVersion);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_TDStandardizeRoundTrip);

void SwapWords(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        w = __builtin_bswap16(w);
        memcpy(p + i, &w, 2);
    }
}

void BM_SwapWordsTwice(benchmark::State& st) {
    std::vector<uint8_t> map = TypeMap();
    for (auto _ : st) {
        SwapWords(map.data(), map.size());
        SwapWords(map.data(), map.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_SwapWordsTwice);

}  // namespace
