// Formatted printing against the C library in the same run: SPrintf and
// snprintf of one integer, one double and one C string, and the integer
// and text directives alone.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "mgsource/printf.h"

namespace {

struct Args {
    int32_t i = 123456;
    double d = 3.14159265;
    const char* s = "hello, world";
};

void BM_SPrintf_d_f_s(benchmark::State& st) {
    Args a;
    char buf[128];
    const char* volatile fmt = "%d %f %s";
    for (auto _ : st) {
        benchmark::DoNotOptimize(SPrintf(buf, fmt, a.i, a.d, a.s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SPrintf_d_f_s);

void BM_snprintf_d_f_s(benchmark::State& st) {
    Args a;
    char buf[128];
    const char* volatile fmt = "%d %f %s";
    for (auto _ : st) {
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, fmt, a.i, a.d, a.s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_snprintf_d_f_s);

void BM_SPrintf_d_s(benchmark::State& st) {
    Args a;
    char buf[128];
    const char* volatile fmt = "%d %s";
    for (auto _ : st) {
        benchmark::DoNotOptimize(SPrintf(buf, fmt, a.i, a.s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SPrintf_d_s);

void BM_snprintf_d_s(benchmark::State& st) {
    Args a;
    char buf[128];
    const char* volatile fmt = "%d %s";
    for (auto _ : st) {
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, fmt, a.i, a.s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_snprintf_d_s);

}  // namespace
