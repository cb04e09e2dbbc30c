// Spreadsheet strings of a 1000 x 1000 DBL array in '%.6f': the writer
// against an snprintf loop into a std::string, the reader against a strtod
// loop over the same text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/sprdsheet.h"

namespace {

// Converts the same million doubles to tab-separated text and back, once through the engine and
// once through the C library. Slice2D and ArrayTD describe the numbers from Values to the engine's
// writer. Text runs that writer once, and both readers parse its output, so the reading benchmarks
// depend on the writer. The vectors, descriptor and text are static and built before timing, while
// each pass allocates and frees its own result.
constexpr int32_t kSide = 1000;
// The engine calls pass the length 4 separately, so a longer format needs those calls changed,
// along with the literal in the snprintf loop.
const uint8_t kFormat[] = "%.6f";
// The array TD above: 2 dimensions of variable size, DBL elements.
const TD* ArrayTD() {
    static std::vector<uint8_t> td = [] {
        std::vector<uint8_t> t = {0, 0, 0x40, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};
        // The first byte holds the record's own length, 18 here; one byte is enough only while the
        // record stays under 256 bytes.
        t[0] = static_cast<uint8_t>(t.size());
        return t;
    }();
    return reinterpret_cast<const TD*>(td.data());
}

const std::vector<double>& Values() {
    static const std::vector<double> v = [] {
        std::mt19937_64 rng(539);
        std::uniform_real_distribution<double> d(-1e4, 1e4);
        std::vector<double> out(static_cast<size_t>(kSide) * kSide);
        for (double& x : out) x = d(rng);
        return out;
    }();
    return v;
}

// Lays out a slice record by hand: a 4-byte data pointer, then two dimensions of 8 bytes, 20 in
// all. It doesn't own the numbers, so they must outlive it.
struct Slice2D {
    uint8_t record[20];
    explicit Slice2D(const double* first) {
        // Each dimension is a count and a stride in bytes. Rows lie 8000 bytes apart and columns
        // 8, so element (2, 3) is at byte 16024.
        ArraySliceDim dims[2] = {{kSide, 8 * kSide}, {kSide, 8}};
        // Copies exactly 4 bytes of the pointer, which is the whole address only in a build with
        // 32-bit pointers.
        std::memcpy(record, &first, 4);
        std::memcpy(record + 4, dims, sizeof dims);
    }
    const ArraySlice* get() const { return reinterpret_cast<const ArraySlice*>(record); }
};

const std::string& Text() {
    static const std::string text = [] {
        Slice2D s(Values().data());
        LStrHandle h = nullptr;
        ArrayToSpreadsheetString(s.get(), ArrayTD(), 4, kFormat, &h, 0, nullptr);
        // Copied by count, since the handle's text need not end in a zero; the std::string adds
        // the terminator that the strtod loop relies on.
        std::string t(reinterpret_cast<const char*>((*h)->str), static_cast<size_t>((*h)->cnt));
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return t;
    }();
    return text;
}

void BM_ArrayToSpreadsheetStringDBL(benchmark::State& state) {
    Slice2D s(Values().data());
    for (auto _ : state) {
        // Starting from null makes every pass include the allocation of the result.
        LStrHandle h = nullptr;
        ArrayToSpreadsheetString(s.get(), ArrayTD(), 4, kFormat, &h, 0, nullptr);
        benchmark::DoNotOptimize(h);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_SnprintfSheetDBL(benchmark::State& state) {
    const std::vector<double>& v = Values();
    for (auto _ : state) {
        std::string out;
        char buf[64];
        for (int32_t r = 0; r < kSide; ++r)
            for (int32_t c = 0; c < kSide; ++c) {
                // The longest value, such as -9999.999999, is far shorter than 64 bytes, so n is
                // the number of characters really in buf.
                int n = snprintf(buf, sizeof buf, "%.6f", v[static_cast<size_t>(r) * kSide + c]);
                out.append(buf, static_cast<size_t>(n));
                // A tab follows columns 0 to 998 and a line end follows column 999.
                out.append(c + 1 < kSide ? "\t" : "\r\n");
            }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_SpreadsheetStringToArrayDBL(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        ArrayHandle h = nullptr;
        SpreadsheetStringToArray(static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()), 4,
                                 kFormat, ArrayTD(), &h, 0, nullptr);
        benchmark::DoNotOptimize(h);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_StrtodSheetDBL(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        std::vector<double> out;
        out.reserve(static_cast<size_t>(kSide) * kSide);
        const char* p = text.c_str();
        char* end;
        // strtod skips tabs and line ends as leading white space, so separators need no code. At
        // the end of the text it converts nothing and leaves end equal to p, which stops the loop.
        // The result is a flat list without row structure.
        for (double d; (d = std::strtod(p, &end)), end != p; p = end) out.push_back(d);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(BM_ArrayToSpreadsheetStringDBL);
BENCHMARK(BM_SnprintfSheetDBL);
BENCHMARK(BM_SpreadsheetStringToArrayDBL);
BENCHMARK(BM_StrtodSheetDBL);

}  // namespace
