// CopyData of an array of 10,000 clusters {I32, 32-character string} and
// DisposeData of the copy, against copying and destroying a
// std::vector<std::pair<int32_t, std::string>> of the same content.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"

namespace {

constexpr int32_t kCount = 10000;
constexpr int32_t kText = 32;

// Array of one variable dimension of {I32, variable String}.
const uint8_t kTD[] = {
    24, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // array, 1 dimension, variable
    14, 0, 0x50, 0, 2, 0,                          // cluster of 2
    4,  0, 0x03, 0,                                // I32
    8,  0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF,        // string, variable
};
static_assert(sizeof kTD == 24 + 4);

std::string TextOf(int32_t i) {
    std::string s(kText, 'a');
    for (int k = 0; k < kText; ++k) s[k] = static_cast<char>('a' + (i + k) % 26);
    return s;
}

ArrayHandle MakeSource() {
    ArrayHandle h = nullptr;
    const TD* clusterTD = kTD + 10;
    ArrayHandleResize(clusterTD, 1, &h, kCount);
    (*h)->dimSize[0] = kCount;
    uint8_t* e = reinterpret_cast<uint8_t*>(*h) + 4;
    for (int32_t i = 0; i < kCount; ++i, e += 8) {
        memcpy(e, &i, 4);
        std::string t = TextOf(i);
        LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(kText + 4));
        (*s)->cnt = kText;
        memcpy((*s)->str, t.data(), kText);
        memcpy(e + 4, &s, 4);
    }
    return h;
}

void BM_CopyDisposeData(benchmark::State& state) {
    ArrayHandle src = MakeSource();
    for (auto _ : state) {
        ArrayHandle dst = nullptr;
        CopyData(kTD, &src, &dst);
        benchmark::DoNotOptimize(dst);
        DisposeData(kTD, &dst, &dst + 1);
    }
    DisposeData(kTD, &src, &src + 1);
}
BENCHMARK(BM_CopyDisposeData);

void BM_VectorPairCopyDestroy(benchmark::State& state) {
    std::vector<std::pair<int32_t, std::string>> src;
    src.reserve(kCount);
    for (int32_t i = 0; i < kCount; ++i) src.emplace_back(i, TextOf(i));
    for (auto _ : state) {
        auto* dst = new std::vector<std::pair<int32_t, std::string>>(src);
        benchmark::DoNotOptimize(dst->data());
        delete dst;
    }
}
BENCHMARK(BM_VectorPairCopyDestroy);

}  // namespace
