// The flattened form of a 1 MB array of DBL, written and read, each next to
// the plain work on the same bytes in the same run: a copy with memcpy and
// a 64-bit byte swap of every element.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/swapcopy.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"

namespace {

// Each benchmark builds its own fixture, an array of 131,072 doubles and its flattened bytes. One
// loop flattens the array, one rebuilds an array from the flat bytes, and the baseline copies the
// elements and swaps them. The reported throughput counts the elements' 1 MiB alone, not the
// headers.
constexpr int32_t kElems = (1 << 20) / 8;
const uint8_t kArrayOfDBL[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};

struct Fixture {
    Fixture() : flat(8 + 4 + static_cast<size_t>(kElems) * 8) {
        // The block is a 4-byte count followed by the elements, which start at offset 4.
        UHandle h = DSNewHClr(4 + kElems * 8);
        memcpy(*h, &kElems, 4);
        double* d = reinterpret_cast<double*>(*h + 4);
        for (int32_t i = 0; i < kElems; ++i) d[i] = i * 0.5;
        // The value being flattened is the handle itself, held in four bytes, so handles must be
        // 32 bits wide.
        memcpy(data, &h, 4);
        FlattenData(flat.data(), kArrayOfDBL, data);
    }
    ~Fixture() { DisposeData(kArrayOfDBL, data, data + 4); }
    uint8_t data[4] = {};
    std::vector<uint8_t> flat;
};

void BM_FlattenDBLArray(benchmark::State& st) {
    Fixture f;
    std::vector<uint8_t> out(f.flat.size());
    for (auto _ : st) {
        FlattenData(out.data(), kArrayOfDBL, f.data);
        // Makes the compiler assume the output is read, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kElems * 8);
}
BENCHMARK(BM_FlattenDBLArray);

void BM_UnFlattenDBLArray(benchmark::State& st) {
    Fixture f;
    uint8_t into[4] = {};
    // Gives into a valid value before the first pass; later passes reuse it, and it is disposed
    // once after the loop.
    InitData(kArrayOfDBL, into);
    for (auto _ : st) {
        UnFlatten(f.flat.data(), 0, kArrayOfDBL, into, static_cast<int32_t>(f.flat.size()), 0);
        benchmark::ClobberMemory();
    }
    DisposeData(kArrayOfDBL, into, into + 4);
    st.SetBytesProcessed(st.iterations() * kElems * 8);
}
BENCHMARK(BM_UnFlattenDBLArray);

void BM_MemcpySwapDBL(benchmark::State& st) {
    Fixture f;
    std::vector<uint8_t> copy(static_cast<size_t>(kElems) * 8), out(copy.size());
    UHandle h;
    memcpy(&h, f.data, 4);
    for (auto _ : st) {
        memcpy(copy.data(), *h + 4, copy.size());
        SwapCopy64(copy.data(), out.data(), kElems);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kElems * 8);
}
BENCHMARK(BM_MemcpySwapDBL);

}  // namespace
