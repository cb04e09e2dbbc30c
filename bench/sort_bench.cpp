// QSort of a million random 32-bit keys against the C library's qsort, both
// calling the same comparison through a function pointer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mgsource/sort.h"

namespace {

constexpr int32_t kKeys = 1000000;

const std::vector<int32_t>& Keys() {
    static const std::vector<int32_t> keys = [] {
        std::vector<int32_t> v(kKeys);
        std::mt19937 rng(12345);
        for (auto& x : v) x = static_cast<int32_t>(rng());
        return v;
    }();
    return keys;
}

// One body for both sorts, so that neither gets a better-tuned comparison.
inline int CompareBody(const void* a, const void* b) {
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}
__attribute__((noinline)) int32_t CompareForQSort(const void* a, const void* b) { return CompareBody(a, b); }
__attribute__((noinline)) int CompareForLibc(const void* a, const void* b) { return CompareBody(a, b); }

void BM_QSort(benchmark::State& state) {
    std::vector<int32_t> v(kKeys);
    for (auto _ : state) {
        state.PauseTiming();
        v = Keys();
        state.ResumeTiming();
        QSort(v.data(), kKeys, 4, CompareForQSort);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_LibcQsort(benchmark::State& state) {
    std::vector<int32_t> v(kKeys);
    for (auto _ : state) {
        state.PauseTiming();
        v = Keys();
        state.ResumeTiming();
        qsort(v.data(), kKeys, 4, CompareForLibc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_QSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcQsort)->Unit(benchmark::kMillisecond);

}  // namespace
