// Named reference objects among 1,000: obtaining a listed name against a
// case-insensitive std::map find under a std::mutex, and the validity test
// against std::find over a std::vector<void*> under a std::mutex. Both
// sides visit the same names in the same shuffled order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qvsource/data/datahooks.h"
#include "qvsource/data/refobj.h"

namespace {

// Compares obtaining a reference object by name, and testing a pointer to one, with standard
// containers holding the same 1,000 entries. TheNames and Records each fill a static on first use,
// so a benchmark can run alone and this set-up stays outside its timed loop. Index i means the
// same name in the texts, counted strings and records; the loops walk the shuffled indices and
// start over after the last.
constexpr int kNames = 1000;
const uint8_t kRefnum14TD[] = {12, 0, 0x70, 0, 14, 0, 5, 'I', 'n', 's', 't', 'r'};

// The number keeps names distinct: 5 gives GPIB1::5::INSTR. Names with the same remainder share
// their first seven characters, so comparing them has to read past those.
std::string NameText(int i) { return "GPIB" + std::to_string(i % 4) + "::" + std::to_string(i) + "::INSTR"; }

// The names as counted strings, and the order both sides visit them in.
struct Names {
    std::vector<std::vector<uint8_t>> counted;
    std::vector<std::string> text;
    std::vector<int> order;
    Names() {
        for (int i = 0; i < kNames; ++i) {
            text.push_back(NameText(i));
            // A counted string is a 4-byte length in native byte order, then the characters
            // without a terminator: the 15 characters of GPIB1::5::INSTR make 19 bytes.
            std::vector<uint8_t> c(4 + text.back().size());
            int32_t n = static_cast<int32_t>(text.back().size());
            memcpy(c.data(), &n, 4);
            memcpy(c.data() + 4, text.back().data(), text.back().size());
            counted.push_back(std::move(c));
            order.push_back(i);
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
    }
};
const Names& TheNames() {
    static const Names names;
    return names;
}

// The 1,000 records, made once for the whole run.
const std::vector<RefObj*>& Records() {
    static const std::vector<RefObj*> records = [] {
        std::vector<RefObj*> v;
        for (const auto& c : TheNames().counted) {
            uint32_t r = 0;
            // The value returned in r is the record's address. Nothing here releases the records,
            // so the timed loops can go on using them.
            RefObjObtain(c.data(), &r, kRefnum14TD);
            v.push_back(reinterpret_cast<RefObj*>(r));
        }
        return v;
    }();
    return records;
}

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // The cast matters where char is signed: a byte above 127 would turn negative, and
            // tolower is undefined for negative values other than EOF.
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

void BM_RefObjObtainListed(benchmark::State& state) {
    const Names& names = TheNames();
    // Called for its effect: without it the first pass would time the making of records, not
    // lookups.
    Records();
    size_t i = 0;
    for (auto _ : state) {
        uint32_t r = 0;
        RefObjObtain(names.counted[static_cast<size_t>(names.order[i])].data(), &r, kRefnum14TD);
        benchmark::DoNotOptimize(r);
        if (++i == kNames) i = 0;
    }
}

void BM_CaseMapFind(benchmark::State& state) {
    const Names& names = TheNames();
    std::map<std::string, void*, CaseLess> map;
    for (const std::string& t : names.text) map[t] = nullptr;
    std::mutex lock;
    size_t i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(lock);
        auto it = map.find(names.text[static_cast<size_t>(names.order[i])]);
        benchmark::DoNotOptimize(it);
        if (++i == kNames) i = 0;
    }
}

void BM_RefObjIsValid(benchmark::State& state) {
    const std::vector<RefObj*>& records = Records();
    const Names& names = TheNames();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RefObjIsValid(records[static_cast<size_t>(names.order[i])]));
        if (++i == kNames) i = 0;
    }
}

void BM_VectorFind(benchmark::State& state) {
    const std::vector<RefObj*>& records = Records();
    // Record i sits at position i, so finding it looks at i + 1 pointers, 500.5 on average over a
    // full pass.
    std::vector<void*> list(records.begin(), records.end());
    const Names& names = TheNames();
    std::mutex lock;
    size_t i = 0;
    for (auto _ : state) {
        void* key = records[static_cast<size_t>(names.order[i])];
        std::lock_guard<std::mutex> g(lock);
        benchmark::DoNotOptimize(std::find(list.begin(), list.end(), key) != list.end());
        if (++i == kNames) i = 0;
    }
}

BENCHMARK(BM_RefObjObtainListed);
BENCHMARK(BM_CaseMapFind);
BENCHMARK(BM_RefObjIsValid);
BENCHMARK(BM_VectorFind);

}  // namespace
