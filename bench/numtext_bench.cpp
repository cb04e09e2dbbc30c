// Number text against the C library: doubles in the fixed form with six
// decimals against snprintf("%.6f") (and 17 digits against "%.16E"), and
// integers against std::to_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "mgsource/numtext.h"

namespace {

// Times number-to-text conversion side by side: the engine's calls and their library rivals format
// the same 1,024 values. Doubles, Ints and Longs each build a table once from a fixed seed, so
// rivals see identical input. Every benchmark fetches its table before timing starts, then hands
// Run a lambda that formats element i into a stack buffer, which the next call overwrites.
constexpr size_t kValues = 1024;

// Magnitudes spread evenly from 10^-3 to 10^6, both signs.
const std::vector<double>& Doubles() {
    static const std::vector<double> v = [] {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> exp10(-3, 6);
        std::vector<double> out(kValues);
        // The exponent is uniform, not the value: 2.5 gives about 316.2. A plain uniform draw up
        // to 10^6 would hardly ever yield a number below 1.
        for (double& x : out) x = std::pow(10.0, exp10(rng)) * (rng() & 1 ? -1 : 1);
        return out;
    }();
    return v;
}

const std::vector<int32_t>& Ints() {
    static const std::vector<int32_t> v = [] {
        std::mt19937 rng(2);
        std::vector<int32_t> out(kValues);
        // The right shift keeps the sign and drops 0 to 30 low bits: a shift of 28 leaves -8 to 7,
        // a single digit, while a shift of 0 can leave ten.
        for (int32_t& x : out) x = static_cast<int32_t>(rng()) >> (rng() % 31);  // all lengths
        return out;
    }();
    return v;
}

const std::vector<int64_t>& Longs() {
    static const std::vector<int64_t> v = [] {
        std::mt19937_64 rng(3);
        std::vector<int64_t> out(kValues);
        for (int64_t& x : out) x = static_cast<int64_t>(rng()) >> (rng() % 63);
        return out;
    }();
    return v;
}

// One pass over all values per iteration; the rate is per value.
template <typename Fn>
void Run(benchmark::State& state, size_t count, Fn fn) {
    for (auto _ : state)
        for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(fn(i));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_NumToTextFixed6(benchmark::State& state) {
    char buf[256];
    const auto& v = Doubles();
    Run(state, v.size(), [&](size_t i) { return NumToTextDecPt(&v[i], kNumDbl, -6, buf, sizeof buf, '.', nullptr); });
}
BENCHMARK(BM_NumToTextFixed6);

void BM_SnprintfFixed6(benchmark::State& state) {
    char buf[256];
    const auto& v = Doubles();
    Run(state, v.size(), [&](size_t i) { return std::snprintf(buf, sizeof buf, "%.6f", v[i]); });
}
BENCHMARK(BM_SnprintfFixed6);

void BM_NumToTextExp17(benchmark::State& state) {
    char buf[256];
    const auto& v = Doubles();
    // 17 significant digits match %.16E, which prints one digit before the point and sixteen
    // after.
    Run(state, v.size(), [&](size_t i) { return NumToTextDecPt(&v[i], kNumDbl, 17, buf, sizeof buf, '.', nullptr); });
}
BENCHMARK(BM_NumToTextExp17);

void BM_SnprintfExp17(benchmark::State& state) {
    char buf[256];
    const auto& v = Doubles();
    Run(state, v.size(), [&](size_t i) { return std::snprintf(buf, sizeof buf, "%.16E", v[i]); });
}
BENCHMARK(BM_SnprintfExp17);

void BM_I32ToDecCStr(benchmark::State& state) {
    // I32ToDecCStr is given no buffer size, so the array itself has to hold the longest result.
    char buf[kIntCStrSize];
    const auto& v = Ints();
    Run(state, v.size(), [&](size_t i) { return I32ToDecCStr(v[i], buf); });
}
BENCHMARK(BM_I32ToDecCStr);

void BM_NumToTextI32(benchmark::State& state) {
    char buf[64];
    const auto& v = Ints();
    Run(state, v.size(), [&](size_t i) { return NumToTextDecPt(&v[i], kNumI32, 64, buf, sizeof buf, '.', nullptr); });
}
BENCHMARK(BM_NumToTextI32);

void BM_ToCharsI32(benchmark::State& state) {
    char buf[64];
    const auto& v = Ints();
    Run(state, v.size(), [&](size_t i) {
        // to_chars writes no terminator, so the range stops one byte short to leave room for the
        // zero. The longest int32_t, -2147483648, takes 11 characters and fits easily.
        char* end = std::to_chars(buf, buf + sizeof buf - 1, v[i]).ptr;
        *end = 0;
        return end;
    });
}
BENCHMARK(BM_ToCharsI32);

void BM_NumToTextI64(benchmark::State& state) {
    char buf[64];
    const auto& v = Longs();
    Run(state, v.size(), [&](size_t i) { return NumToTextDecPt(&v[i], kNumI64, 64, buf, sizeof buf, '.', nullptr); });
}
BENCHMARK(BM_NumToTextI64);

void BM_ToCharsI64(benchmark::State& state) {
    char buf[64];
    const auto& v = Longs();
    Run(state, v.size(), [&](size_t i) {
        char* end = std::to_chars(buf, buf + sizeof buf - 1, v[i]).ptr;
        *end = 0;
        return end;
    });
}
BENCHMARK(BM_ToCharsI64);

}  // namespace
