// Entering compiled code: CallChunk of a chunk that returns at once, against
// an indirect call of an empty cdecl function with the same four arguments.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/kernel.h"

namespace {

extern "C" __attribute__((noinline)) uint32_t EmptyChunkFunction(QElement* qe, int32_t one, int32_t zero,
                                                                  VIDataSpace* ds) {
    benchmark::DoNotOptimize(qe);
    (void)one;
    (void)zero;
    (void)ds;
    return 0;
}

void BM_CallChunkEmpty(benchmark::State& state) {
    UHandle h = DSHNewHandle(16);
    const uint8_t code[] = {0x31, 0xC0, 0xC2, 0x10, 0x00};  // xor eax,eax ; ret 16
    memcpy(*h, code, sizeof code);
    QElement qe = {};
    VIDataSpace ds = {};
    for (auto _ : state) benchmark::DoNotOptimize(CallChunk(*h, &qe, &ds));
    DSHDisposeHandle(h);
}

void BM_IndirectCdeclCall(benchmark::State& state) {
    uint32_t (*volatile fn)(QElement*, int32_t, int32_t, VIDataSpace*) = EmptyChunkFunction;
    QElement qe = {};
    VIDataSpace ds = {};
    for (auto _ : state) benchmark::DoNotOptimize(fn(&qe, 1, 0, &ds));
}

BENCHMARK(BM_CallChunkEmpty);
BENCHMARK(BM_IndirectCdeclCall);

}  // namespace
