// Array initialisation and the type cast against what a plain program does
// for the same bytes: InitializeArray of 1M I32 beside std::fill_n into a
// block of the same size; TypeCastData of a 4 MB U32 array into a U8 array
// beside malloc, a copy with a 32-bit byte swap and free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mgsource/memory.h"
#include "qvsource/data/reshape.h"
#include "qvsource/data/typecast.h"

namespace {

// Sets two engine calls beside plain loops that write the same number of element bytes, 4,194,304
// per iteration, so that the reported byte rates compare directly. Inputs and type descriptors are
// prepared before the timed loop. The engine calls receive the address of an output handle that
// starts null and is carried from one iteration to the next, then disposed after the loop. Of the
// plain versions, the fill keeps one block throughout, while the copy allocates and frees its
// block in each pass.
constexpr int32_t kCount = 1 << 20;

const TD kI32TD[4] = {4, 0, 0x03, 0};
const TD kU32ArrayTD[14] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x07, 0};
const TD kU8ArrayTD[14] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x05, 0};

void BM_InitializeArrayI32(benchmark::State& state) {
    const TD* block = kI32TD;
    ArrayHandle h = nullptr;
    int32_t value = 7, size = kCount;
    for (auto _ : state) {
        MgErr err = InitializeArray(&block, 0, &value, &h, 1, &size);
        benchmark::DoNotOptimize(err);
        // Makes the compiler treat memory as read here, so the writes before it have to be carried
        // out in each pass.
        benchmark::ClobberMemory();
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    state.SetBytesProcessed(state.iterations() * kCount * 4);
}
BENCHMARK(BM_InitializeArrayI32);

void BM_FillNI32(benchmark::State& state) {
    // The extra 4 bytes hold the element count in front of the elements, as in an engine array.
    int32_t* block = static_cast<int32_t*>(malloc(4 + static_cast<size_t>(kCount) * 4));
    for (auto _ : state) {
        block[0] = kCount;
        std::fill_n(block + 1, kCount, 7);
        benchmark::ClobberMemory();
    }
    free(block);
    state.SetBytesProcessed(state.iterations() * kCount * 4);
}
BENCHMARK(BM_FillNI32);

void BM_TypeCastU32ArrayToU8Array(benchmark::State& state) {
    const TD* src = kU32ArrayTD;
    const TD* dst = kU8ArrayTD;
    UHandle in = DSNewHClr(4 + kCount * 4);
    reinterpret_cast<int32_t*>(*in)[0] = kCount;
    // The unsigned product wraps modulo 2^32 and spreads the values over all four bytes: i = 2
    // gives 1013904226.
    for (int32_t i = 0; i < kCount; ++i) reinterpret_cast<uint32_t*>(*in + 4)[i] = static_cast<uint32_t>(i) * 2654435761u;
    UHandle out = nullptr;
    for (auto _ : state) {
        MgErr err = TypeCastData(&src, 0, &dst, 0, in, &out, 0);
        benchmark::DoNotOptimize(err);
        benchmark::ClobberMemory();
    }
    DSDisposeHandle(in);
    DSDisposeHandle(out);
    state.SetBytesProcessed(state.iterations() * kCount * 4);
}
BENCHMARK(BM_TypeCastU32ArrayToU8Array);

void BM_MallocSwapCopyFree(benchmark::State& state) {
    size_t bytes = 4 + static_cast<size_t>(kCount) * 4;
    uint32_t* in = static_cast<uint32_t*>(malloc(bytes));
    for (int32_t i = 0; i < kCount; ++i) in[i] = static_cast<uint32_t>(i) * 2654435761u;
    for (auto _ : state) {
        uint32_t* out = static_cast<uint32_t*>(malloc(bytes));
        // Lets the pointer escape, so the compiler can't drop the block and the writes to it as
        // unused.
        benchmark::DoNotOptimize(out);
        for (int32_t i = 0; i < kCount; ++i) out[i] = __builtin_bswap32(in[i]);
        benchmark::ClobberMemory();
        free(out);
    }
    free(in);
    state.SetBytesProcessed(state.iterations() * kCount * 4);
}
BENCHMARK(BM_MallocSwapCopyFree);

}  // namespace
