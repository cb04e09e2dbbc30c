// A call into foreign code: ExtCall of a four-word function, against
// libffi's call of the same function through a prepared cif.
#include <benchmark/benchmark.h>
#include <ffi.h>

#include "mgsource/extcall.h"

namespace {

extern "C" __attribute__((noinline)) int32_t FourWords(int32_t a, int32_t b, int32_t c, int32_t d) {
    return a + b + c + d;
}

void BM_ExtCallFourWords(benchmark::State& state) {
    uint32_t words[4] = {1, 2, 3, 4};
    const void* fn = reinterpret_cast<const void*>(&FourWords);
    for (auto _ : state) {
        benchmark::DoNotOptimize(words);
        benchmark::DoNotOptimize(ExtCall(fn, words, 4, nullptr));
    }
}
BENCHMARK(BM_ExtCallFourWords);

void BM_FfiCallFourWords(benchmark::State& state) {
    ffi_type* types[4] = {&ffi_type_sint32, &ffi_type_sint32, &ffi_type_sint32, &ffi_type_sint32};
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_SYSV, 4, &ffi_type_sint32, types) != FFI_OK) {
        state.SkipWithError("ffi_prep_cif");
        return;
    }
    int32_t v[4] = {1, 2, 3, 4};
    void* values[4] = {&v[0], &v[1], &v[2], &v[3]};
    ffi_arg r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        ffi_call(&cif, FFI_FN(&FourWords), &r, values);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FfiCallFourWords);

}  // namespace
