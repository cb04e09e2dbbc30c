// Expanding a 4 MiB compressed archive entry (half its bytes zero, at random
// places) into memory, against a plain bit loop over the same data that
// checks nothing: the checks of the data and the byte-wise fast paths
// together must stay near the loop's cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archive_seam.h"

namespace {

constexpr uint32_t kLength = 4u << 20;

// The compressed form: length, a bit per non-zero byte, the non-zero bytes.
const std::vector<uint8_t>& Compressed() {
    static std::vector<uint8_t> c = [] {
        std::mt19937 rng(4);
        std::vector<uint8_t> data(kLength);
        for (uint8_t& b : data) b = rng() % 2 ? static_cast<uint8_t>(1 + rng() % 255) : 0;
        std::vector<uint8_t> out = {kLength >> 24, kLength >> 16 & 0xFF, kLength >> 8 & 0xFF, kLength & 0xFF};
        out.resize(4 + kLength / 8);
        for (uint32_t i = 0; i < kLength; ++i)
            if (data[i]) {
                out[4 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                out.push_back(data[i]);
            }
        return out;
    }();
    return c;
}

void BM_ExpandArchiveEntry4MiB(benchmark::State& state) {
    const std::vector<uint8_t>& c = Compressed();
    UHandle data = AZNewHandle(static_cast<int32_t>(c.size()));
    memcpy(*data, c.data(), c.size());
    ArchiveSetMemoryLimit(8 << 20);
    for (auto _ : state) {
        UHandle image = nullptr;
        FileRefnum fd = nullptr;
        if (ExpandArchiveEntry(data, nullptr, &fd, &image) != noErr) state.SkipWithError("expansion failed");
        benchmark::DoNotOptimize(*image);
        AZDisposeHandle(image);
    }
    AZDisposeHandle(data);
}
BENCHMARK(BM_ExpandArchiveEntry4MiB)->Unit(benchmark::kMillisecond);

void BM_UncheckedBitLoop4MiB(benchmark::State& state) {
    const std::vector<uint8_t>& c = Compressed();
    for (auto _ : state) {
        uint8_t* out = static_cast<uint8_t*>(malloc(kLength));
        const uint8_t* bitmap = c.data() + 4;
        const uint8_t* lit = bitmap + kLength / 8;
        for (uint32_t i = 0; i < kLength; ++i) out[i] = bitmap[i / 8] >> (i % 8) & 1 ? *lit++ : 0;
        benchmark::DoNotOptimize(out);
        free(out);
    }
}
BENCHMARK(BM_UncheckedBitLoop4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
