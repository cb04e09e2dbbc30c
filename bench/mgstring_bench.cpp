// Strings against the C library in the same run: StrCmp
// against strcmp and LStrCmp against memcmp on 1 KB strings that differ only
// in their last byte, so that every byte is compared.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mgsource/mgstring.h"

namespace {

constexpr int kLen = 1024;

// Each string has 1,024 characters and a terminating zero at index 1024. The only difference is at
// index 1023, so a comparison cannot stop early.
struct CPair {
    std::vector<char> a, b;
    CPair() : a(kLen + 1, 'x'), b(kLen + 1, 'x') {
        a[kLen] = b[kLen] = 0;
        b[kLen - 1] = 'y';
    }
};

// The same characters behind a 4-byte length, with no terminator. The lengths are equal, so only
// the last byte, at index 4 + 1023 = 1027, decides.
struct LPair {
    std::vector<uint8_t> a, b;
    LPair() : a(4 + kLen, 'x'), b(4 + kLen, 'x') {
        int32_t n = kLen;
        memcpy(a.data(), &n, 4);
        memcpy(b.data(), &n, 4);
        b[4 + kLen - 1] = 'y';
    }
    const LStr* A() const { return reinterpret_cast<const LStr*>(a.data()); }
    const LStr* B() const { return reinterpret_cast<const LStr*>(b.data()); }
};

void BM_StrCmp(benchmark::State& st) {
    CPair p;
    // The pointers are volatile, so they are read again on every pass and the compiler cannot
    // compute the comparison once and reuse it.
    const char* volatile a = p.a.data();
    const char* volatile b = p.b.data();
    for (auto _ : st) benchmark::DoNotOptimize(StrCmp(a, b));
    // Counts the length of one string, not of both, in all four benchmarks.
    st.SetBytesProcessed(st.iterations() * kLen);
}
BENCHMARK(BM_StrCmp);

void BM_strcmp(benchmark::State& st) {
    CPair p;
    const char* volatile a = p.a.data();
    const char* volatile b = p.b.data();
    for (auto _ : st) benchmark::DoNotOptimize(strcmp(a, b));
    st.SetBytesProcessed(st.iterations() * kLen);
}
BENCHMARK(BM_strcmp);

void BM_LStrCmp(benchmark::State& st) {
    LPair p;
    const LStr* volatile a = p.A();
    const LStr* volatile b = p.B();
    for (auto _ : st) benchmark::DoNotOptimize(LStrCmp(a, b));
    st.SetBytesProcessed(st.iterations() * kLen);
}
BENCHMARK(BM_LStrCmp);

void BM_memcmp(benchmark::State& st) {
    LPair p;
    // Skips the length, so memcmp sees just the 1,024 characters.
    const uint8_t* volatile a = p.a.data() + 4;
    const uint8_t* volatile b = p.b.data() + 4;
    for (auto _ : st) benchmark::DoNotOptimize(memcmp(a, b, kLen));
    st.SetBytesProcessed(st.iterations() * kLen);
}
BENCHMARK(BM_memcmp);

}  // namespace
