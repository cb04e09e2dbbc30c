// FlattenToXMLString of a 10,000-element DBL array (the size pass and the
// write pass) against snprintf writing the same text once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/xmlflatten.h"

namespace {

constexpr int32_t kCount = 10000;

double Value(int32_t i) { return (i - kCount / 2) * 1.37 + 0.5; }

// An unlabelled 1-D DBL array: size, code, flags, ndims, the dimension word,
// then the element TD.
const uint8_t kArrayTD[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};

void BM_FlattenToXMLStringDBLArray(benchmark::State& state) {
    UHandle h = DSNewHandle(4 + kCount * 8);
    memcpy(*h, &kCount, 4);
    for (int32_t i = 0; i < kCount; ++i) {
        double d = Value(i);
        memcpy(*h + 4 + 8 * i, &d, 8);
    }
    const TD* td = kArrayTD;
    LStrHandle s = nullptr;
    for (auto _ : state) {
        FlattenToXMLString(&s, &td, 0, &h, 0);
        benchmark::DoNotOptimize((*s)->cnt);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DSDisposeHandle(h);
}
BENCHMARK(BM_FlattenToXMLStringDBLArray);

void BM_SnprintfDBLArrayText(benchmark::State& state) {
    std::vector<double> v(kCount);
    for (int32_t i = 0; i < kCount; ++i) v[static_cast<size_t>(i)] = Value(i);
    std::vector<char> out(static_cast<size_t>(kCount) * 80 + 100);
    for (auto _ : state) {
        char* p = out.data();
        char* end = p + out.size();
        p += snprintf(p, static_cast<size_t>(end - p), "<Array>\r\n<Name></Name>\r\n<Dimsize>%d</Dimsize>\r\n", kCount);
        for (double d : v)
            p += snprintf(p, static_cast<size_t>(end - p), "<DBL>\r\n<Name></Name>\r\n<Val>%.5f</Val>\r\n</DBL>\r\n", d);
        p += snprintf(p, static_cast<size_t>(end - p), "</Array>\r\n");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_SnprintfDBLArrayText);

}  // namespace
