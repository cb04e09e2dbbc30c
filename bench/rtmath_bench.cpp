// Numeric primitives over a million elements, each called through the
// callback table as compiled code calls it, against a plain loop of the C
// library's function: the double sine, round, remainder and add, and the
// complex double sine against C99's csin.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "qvsource/exec/gencodecallbacks.h"

// Times table entries and their C library counterparts in pairs over the same operands. Each Slot
// benchmark takes a function pointer from gGenCodeCallbacks by number and passes operands and
// result by address, while its Loop partner does the same arithmetic on the same elements. Data
// builds the operands on first use, ahead of the timed loops, and Finish reports the results and
// the element count. The slot number and the pointer type given to Slot must fit the table entry,
// since nothing checks them.
extern "C" __complex__ double csin(__complex__ double z);

// The baseline of the add: a cdecl routine the compiler may neither inline
// nor give a calling convention of its own.
extern "C" __attribute__((noipa)) void AddByAddress(const double* a, const double* b, double* r) { *r = *a + *b; }

namespace {

// Calls per pass. The operand vectors hold twice as many, so the complex pair also gets a million
// values of two doubles each; the real benchmarks read just the first half.
constexpr int32_t kElements = 1000000;

// Also used for the complex sine, where each pointer addresses two adjacent doubles, real part
// first.
typedef void (*Unary)(const double*, double*);
typedef void (*Binary)(const double*, const double*, double*);

template <class F>
F Slot(int32_t slot) {
    // The cast accepts any F and any index: a wrong slot still compiles, and then calls a function
    // with arguments it doesn't expect.
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[slot]));
}

// Operands: x over [-1000, 1000], y a divisor of either sign in [0.5, 10].
struct Operands {
    std::vector<double> x, y;
    Operands() : x(2 * kElements), y(2 * kElements) {
        // The fixed seed repeats the same operands in each run, so timings can be compared between
        // runs.
        std::mt19937 rng(2024);
        std::uniform_real_distribution<double> wide(-1000, 1000), divisor(0.5, 10);
        for (int32_t i = 0; i < 2 * kElements; ++i) {
            x[i] = wide(rng);
            // The low bit of one draw picks the sign. The magnitude is at least 0.5, so no divisor
            // is zero and fmod stays defined.
            y[i] = (rng() & 1 ? 1 : -1) * divisor(rng);
        }
    }
};
const Operands& Data() {
    static const Operands data;
    return data;
}

// Marks the final contents of out as used, so the compiler can't drop the stores as dead. An item
// is one call, which makes a complex value one item, not two.
void Finish(benchmark::State& state, const std::vector<double>& out) {
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_SlotSin(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    // Read once before timing starts, so the loop pays for the indirect call but not for the table
    // lookup.
    Unary f = Slot<Unary>(106);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) f(&d.x[i], &out[i]);
    Finish(state, out);
}
void BM_LoopSin(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) out[i] = std::sin(d.x[i]);
    Finish(state, out);
}

void BM_SlotRound(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    Unary f = Slot<Unary>(55);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) f(&d.x[i], &out[i]);
    Finish(state, out);
}
void BM_LoopNearbyint(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
    // gives 4.
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) out[i] = std::nearbyint(d.x[i]);
    Finish(state, out);
}

void BM_SlotRemainder(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    Binary f = Slot<Binary>(160);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) f(&d.x[i], &d.y[i], &out[i]);
    Finish(state, out);
}
void BM_LoopFmodSignFix(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) {
            double r = std::fmod(d.x[i], d.y[i]);
            // fmod takes the sign of the dividend; this moves a nonzero result to the divisor's
            // sign. For x = -7, y = 3, fmod gives -1 and the result is 2. The zero test matters: x
            // = 6, y = -3 would otherwise give -3 instead of 0.
            if (r != 0 && std::signbit(r) != std::signbit(d.y[i])) r += d.y[i];
            out[i] = r;
        }
    Finish(state, out);
}

void BM_SlotAdd(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    Binary f = Slot<Binary>(235);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) f(&d.x[i], &d.y[i], &out[i]);
    Finish(state, out);
}
void BM_LoopAddByAddress(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> out(kElements);
    // An inline addition could be vectorised; the call keeps the cost at one call with three
    // addresses per element, as in the slot's loop.
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) AddByAddress(&d.x[i], &d.y[i], &out[i]);
    Finish(state, out);
}

// Complex operands: pairs of the x values scaled to |re|, |im| <= 20.
void BM_SlotComplexSin(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> z(2 * kElements), out(2 * kElements);
    // The imaginary part enters the sine through cosh and sinh, which overflow a double above
    // about 710, so unscaled values up to 1000 could give infinities.
    for (int32_t i = 0; i < 2 * kElements; ++i) z[i] = d.x[i] / 50;
    Unary f = Slot<Unary>(169);
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) f(&z[2 * i], &out[2 * i]);
    Finish(state, out);
}
void BM_LoopCsin(benchmark::State& state) {
    const Operands& d = Data();
    std::vector<double> z(2 * kElements), out(2 * kElements);
    for (int32_t i = 0; i < 2 * kElements; ++i) z[i] = d.x[i] / 50;
    for (auto _ : state)
        for (int32_t i = 0; i < kElements; ++i) {
            // csin takes and returns its value whole, so the parts are gathered from and spread
            // back to the interleaved layout that the slot reads and writes directly.
            __complex__ double w;
            __real__ w = z[2 * i];
            __imag__ w = z[2 * i + 1];
            __complex__ double r = csin(w);
            out[2 * i] = __real__ r;
            out[2 * i + 1] = __imag__ r;
        }
    Finish(state, out);
}

BENCHMARK(BM_SlotSin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopSin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotRound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopNearbyint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotRemainder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopFmodSignFix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopAddByAddress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotComplexSin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopCsin)->Unit(benchmark::kMillisecond);

}  // namespace
