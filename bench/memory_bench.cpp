// Memory zones against the C heap they sit on: a DS handle allocated and
// disposed, and an AZ pointer allocated and disposed, next to malloc + free
// of the same size, for 16, 256 and 4096 bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "mgsource/memory.h"

namespace {

void BM_MallocFree(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = malloc(n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);

void BM_DSNewDisposeHandle(benchmark::State& state) {
    int32_t n = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        UHandle h = DSNewHandle(n);
        benchmark::DoNotOptimize(h);
        DSDisposeHandle(h);
    }
}
BENCHMARK(BM_DSNewDisposeHandle)->Arg(16)->Arg(256)->Arg(4096);

void BM_AZNewDisposePtr(benchmark::State& state) {
    int32_t n = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        UPtr p = AZNewPtr(n);
        benchmark::DoNotOptimize(p);
        AZDisposePtr(p);
    }
}
BENCHMARK(BM_AZNewDisposePtr)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
