// Variants, each next to the plain work in the same run: a 1 MB DBL array
// to its engine form and back against a memcpy and a 64-bit byte swap of
// every element there and back; 1,000 DBL attributes set and read against
// a std::map<std::string, double> filled and searched.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/swapcopy.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"

namespace {

// Times storing and reading variant data against standard C++ doing comparable work. The array
// pair shares a fixture that builds one variant of 131,072 doubles: one side flattens and
// unflattens it, the other copies and swaps the same elements taken from the variant's own data.
// The attribute pairs share a name set that holds each name both as a std::string and as an engine
// string at the same index. The variant code runs between InitQvVariants and ExitQvVariants, and
// variants must be emptied or disposed before the latter.
constexpr int32_t kElems = (1 << 20) / 8;
const uint8_t kArrayOfDBL[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};
constexpr int32_t kNames = 1000;

struct ArrayFixture {
    ArrayFixture() {
        InitQvVariants();
        UHandle h = DSNewHClr(4 + kElems * 8);
        memcpy(*h, &kElems, 4);
        // The doubles start straight after the 4-byte count, with no padding in between.
        double* d = reinterpret_cast<double*>(*h + 4);
        for (int32_t i = 0; i < kElems; ++i) d[i] = i * 0.5;
        v = NewQvVariant();
        // An array's data is its handle, so the address of the handle is passed, not that of the
        // elements.
        v->SetData(&h, reinterpret_cast<const TD*>(kArrayOfDBL), false);
        DSDisposeHandle(h);
        // With a null destination the call serves to get the size. The result sizes the buffer
        // that the timed loop then flattens into.
        form.resize(static_cast<size_t>(FlattenQvVariant(v, nullptr, 0)));
    }
    ~ArrayFixture() {
        DisposeQvVariant(v);
        ExitQvVariants();
    }
    QvVariant* v;
    std::vector<uint8_t> form;
};

void BM_VariantFormDBLArray(benchmark::State& st) {
    ArrayFixture f;
    // Starts null and keeps its value between iterations, so later passes unflatten into the
    // variant that the first one left.
    QvVariant* back = nullptr;
    int32_t n = static_cast<int32_t>(f.form.size());
    for (auto _ : st) {
        FlattenQvVariant(f.v, f.form.data(), 0);
        UnflattenQvVariant(f.form.data(), &back, n, 0);
        benchmark::ClobberMemory();
    }
    DisposeQvVariant(back);
    // Counts 8 bytes per element for each direction, 2,097,152 bytes per iteration.
    st.SetBytesProcessed(st.iterations() * kElems * 16);
}
BENCHMARK(BM_VariantFormDBLArray);

void BM_MemcpySwapDBLThereAndBack(benchmark::State& st) {
    ArrayFixture f;
    UHandle h;
    // The data field holds the array's 4-byte handle. It stays owned by the variant, so it isn't
    // disposed here.
    memcpy(&h, f.v->data, 4);
    std::vector<uint8_t> copy(static_cast<size_t>(kElems) * 8), out(copy.size()), back(copy.size());
    for (auto _ : st) {
        memcpy(copy.data(), *h + 4, copy.size());
        SwapCopy64(copy.data(), out.data(), kElems);
        // The swapped bytes become the input of the way back, and the second swap restores the
        // original order in back.
        memcpy(copy.data(), out.data(), copy.size());
        SwapCopy64(copy.data(), back.data(), kElems);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kElems * 16);
}
BENCHMARK(BM_MemcpySwapDBLThereAndBack);

// The same 1,000 names, in a shuffled order, for both sides.
struct Names {
    Names() {
        std::mt19937 rng(1000);
        for (int32_t i = 0; i < kNames; ++i) {
            char buf[32];
            // 10007 is prime, so the products give distinct remainders for all 1,000 values of i
            // and no name occurs twice; i = 2 gives 15838 % 10007 = 5831. The largest product,
            // 7,911,081, fits an int.
            snprintf(buf, sizeof buf, "attribute %d", i * 7919 % 10007);
            texts.emplace_back(buf);
        }
        // The seed is fixed, so each Names object has the same order.
        std::shuffle(texts.begin(), texts.end(), rng);
        for (const std::string& t : texts) {
            LStrHandle h = nullptr;
            LStrHSet(&h, static_cast<int32_t>(t.size()), t.data());
            handles.push_back(h);
        }
    }
    ~Names() {
        for (LStrHandle h : handles) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    std::vector<std::string> texts;
    std::vector<LStrHandle> handles;
};

const TD* DBL() { return BuiltinTDs[10]; }

void BM_VariantSetAttributes(benchmark::State& st) {
    InitQvVariants();
    Names names;
    for (auto _ : st) {
        // A new variant in each pass makes the first name go into an empty one. Its destruction at
        // the end of the body is timed too, as is that of the map in BM_MapInsert.
        QvVariant v;
        for (int32_t i = 0; i < kNames; ++i) {
            double x = i;
            v.SetAttribute(names.handles[static_cast<size_t>(i)], &x, DBL(), nullptr);
        }
        benchmark::ClobberMemory();
    }
    ExitQvVariants();
}
BENCHMARK(BM_VariantSetAttributes);

void BM_MapInsert(benchmark::State& st) {
    Names names;
    for (auto _ : st) {
        std::map<std::string, double> m;
        for (int32_t i = 0; i < kNames; ++i) m.insert({names.texts[static_cast<size_t>(i)], i});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MapInsert);

void BM_VariantGetAttributes(benchmark::State& st) {
    InitQvVariants();
    Names names;
    QvVariant v;
    for (int32_t i = 0; i < kNames; ++i) {
        double x = i;
        v.SetAttribute(names.handles[static_cast<size_t>(i)], &x, DBL(), nullptr);
    }
    double sum = 0;
    for (auto _ : st) {
        // The test comes before the decrement, so the body sees 999 down to 0, the reverse of the
        // order in which the names were set.
        for (int32_t i = kNames; i-- > 0;) {
            double x = 0;
            v.GetAttribute(names.handles[static_cast<size_t>(i)], &x, DBL());
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    // v is destroyed only when the function returns, after ExitQvVariants, so its attributes have
    // to be released here first.
    v.FreeAttributes();
    ExitQvVariants();
}
BENCHMARK(BM_VariantGetAttributes);

void BM_MapFind(benchmark::State& st) {
    Names names;
    std::map<std::string, double> m;
    for (int32_t i = 0; i < kNames; ++i) m.insert({names.texts[static_cast<size_t>(i)], i});
    double sum = 0;
    for (auto _ : st) {
        // The result is used without a test against end(), which holds because each name was
        // inserted above.
        for (int32_t i = kNames; i-- > 0;) sum += m.find(names.texts[static_cast<size_t>(i)])->second;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_MapFind);

}  // namespace
