// Converting a DBL waveform of 1M samples to I16 against a plain loop with
// the same truncation and wrap, both into a destination of that size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/measuredata.h"

namespace {

constexpr int32_t kSamples = 1 << 20;

std::vector<double> Values() {
    std::vector<double> v(kSamples);
    // A ramp through zero that goes far beyond the I16 range, so the wrap is exercised: the first
    // value, -718274.56, truncates to -718274 and wraps to 2622.
    for (int32_t i = 0; i < kSamples; ++i) v[static_cast<size_t>(i)] = (i - kSamples / 2) * 1.37;
    return v;
}

void BM_ConvertMeasureDataDBLToI16(benchmark::State& state) {
    const TD* dbl = nullptr;
    const TD* i16 = nullptr;
    WaveformTD(&dbl, 1);
    WaveformTD(&i16, 2);
    MeasureData src{}, dst{};
    InitWaveformData(dbl, &src, 0);
    InitWaveformData(i16, &dst, 0);
    std::vector<double> v = Values();
    // A 4-byte sample count followed by the doubles, 8 bytes each.
    UHandle h = DSNewHandle(4 + kSamples * 8);
    memcpy(*h, &kSamples, 4);
    memcpy(*h + 4, v.data(), v.size() * 8);
    // From here src holds the handle; it is not disposed of separately, only through FreeData on
    // src.
    MeasureDataSet(&src, offsetof(MeasureData, samples), h);
    for (auto _ : state) {
        ConvertMeasureData(&src, &dst, 1, 2);
        benchmark::DoNotOptimize(MeasureDataGet<UHandle>(&dst, offsetof(MeasureData, samples)));
    }
    FreeData(dbl + 6, &src);
    FreeData(i16 + 6, &dst);
}
BENCHMARK(BM_ConvertMeasureDataDBLToI16);

void BM_PlainLoopDBLToI16(benchmark::State& state) {
    std::vector<double> v = Values();
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        for (int32_t i = 0; i < kSamples; ++i) {
            double d = v[static_cast<size_t>(i)];
            // The range test comes first because converting a NaN or an out-of-range double to an
            // integer is undefined in C++; both give 0 here. Otherwise the fraction is cut and the
            // low 16 bits are kept: 40000.9 becomes 40000, then -25536.
            out[static_cast<size_t>(i)] =
                d > -9223372036854775808.0 && d < 9223372036854775808.0
                    ? static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(d))))
                    : 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PlainLoopDBLToI16);

}  // namespace
