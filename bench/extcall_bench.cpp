// A call into foreign code: ExtCall of a four-word function, against
// libffi's call of the same function through a prepared cif; and a
// generated VI's call of an eight-argument function through slot 693 and
// its stub (the protected call, its fault frame included), against
// libffi's call of that function.
#include <benchmark/benchmark.h>
#include <ffi.h>

#include <cstring>
#include <vector>

#include "mgsource/extcall.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/extcallstub.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"

namespace {

// Two functions are each called through the engine's path and through libffi, whose call
// descriptions are prepared before timing. ExtCall receives its arguments as an array of words;
// the eight-argument call instead runs a code block emitted here, bound to a hand-built instrument
// record and data space, whose chunk reaches the function through a stub. The callees are kept out
// of line so that a real call takes place.
extern "C" __attribute__((noinline)) int32_t FourWords(int32_t a, int32_t b, int32_t c, int32_t d) {
    return a + b + c + d;
}

void BM_ExtCallFourWords(benchmark::State& state) {
    uint32_t words[4] = {1, 2, 3, 4};
    const void* fn = reinterpret_cast<const void*>(&FourWords);
    for (auto _ : state) {
        // Makes the compiler treat the words as used and possibly changed, so the arguments cannot
        // be folded into constants.
        benchmark::DoNotOptimize(words);
        benchmark::DoNotOptimize(ExtCall(fn, words, 4, nullptr));
    }
}
BENCHMARK(BM_ExtCallFourWords);

void BM_FfiCallFourWords(benchmark::State& state) {
    // libffi keeps a pointer to this array in the cif, so it must live as long as the cif is used.
    ffi_type* types[4] = {&ffi_type_sint32, &ffi_type_sint32, &ffi_type_sint32, &ffi_type_sint32};
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_SYSV, 4, &ffi_type_sint32, types) != FFI_OK) {
        state.SkipWithError("ffi_prep_cif");
        return;
    }
    int32_t v[4] = {1, 2, 3, 4};
    // ffi_call takes the addresses of the arguments, not their values.
    void* values[4] = {&v[0], &v[1], &v[2], &v[3]};
    ffi_arg r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        ffi_call(&cif, FFI_FN(&FourWords), &r, values);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FfiCallFourWords);

// Mixes integers of two widths, both floating types and a pointer. h is dereferenced, so it must
// point at a readable int32_t. With 1, 2 and 4 for a, b and d and zeros elsewhere the sum is 7.
extern "C" __attribute__((noinline)) double EightArgs(int32_t a, double b, int32_t c, float d, uint32_t e, double f,
                                                     int16_t g, int32_t* h) {
    return a + b + c + d + e + f + g + *h;
}

void BM_GeneratedEightArgCall(benchmark::State& state) {
    using namespace codegen;
    // The arguments lie past the fixture's own fields, 16 bytes apart: the eighth at kArea + 112
    // and the result at kArea + 128, within the 0x100 bytes added.
    constexpr uint32_t kArea = ds::kFixtureSize, kSize = kArea + 0x100;
    ExternalCall call;
    call.functionSlot = ds::kExtFunc;
    const XKind kinds[8] = {XKind::i32, XKind::dbl, XKind::i32, XKind::sgl,
                            XKind::u32, XKind::dbl, XKind::i16, XKind::address};
    for (int i = 0; i < 8; ++i) call.args.push_back({kinds[i], static_cast<int32_t>(kArea + 16 * i)});
    call.result = {XKind::dbl, static_cast<int32_t>(kArea + 16 * 8)};
    Emitter e;
    // Both labels exist before any code, because the chunk refers to the stub that is emitted
    // after it.
    Label chunk = e.NewLabel(), stub = e.NewLabel();
    e.Bind(chunk);
    CallExternalProtected(e, Arg::Abs(stub));
    ReturnZero(e, ChunkReturn::ret);
    ExternalCallStub(e, stub, call);
    Block b = BuildBlock(e, Label());
    UHandle code = DSHNewHandle(static_cast<int32_t>(b.size));
    memcpy(*code, b.bytes.data(), b.size);
    // The vectors start zeroed, so the arguments not written below are zero.
    std::vector<uint8_t> viRecord(vi::kSize), dsImage(kSize);
    BuildInstrument(viRecord.data(), {});
    Instrument* viPtr = reinterpret_cast<Instrument*>(viRecord.data());
    // The data space stores the address of the local viPtr as a 32-bit word, so viPtr must stay in
    // scope through the last call.
    BuildDataSpace(dsImage.data(), kSize, {0, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&viPtr)), 0, 0, 0});
    uint32_t fn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&EightArgs));
    // Fills the slot named in call.functionSlot, from which the stub takes its target.
    memcpy(dsImage.data() + ds::kExtFunc, &fn, 4);
    int32_t one = 1;
    double two = 2;
    float four = 4;
    memcpy(dsImage.data() + kArea, &one, 4);
    memcpy(dsImage.data() + kArea + 16, &two, 8);
    memcpy(dsImage.data() + kArea + 48, &four, 4);
    VIDataSpace* d = reinterpret_cast<VIDataSpace*>(dsImage.data());
    // The outcome is read from the instrument's flags: anything but zero counts as a failed bind.
    BindCodeBlock(code, d);
    if (viPtr->flags != 0) {
        state.SkipWithError("the block did not bind");
        DSHDisposeHandle(code);
        return;
    }
    // A raw address into the handle's block, so the block must not move or be disposed while the
    // loop runs.
    const void* entry = *code + b.LabelOffset(chunk);
    for (auto _ : state) benchmark::DoNotOptimize(CallChunk(entry, &d->topQE, d));
    DSHDisposeHandle(code);
}
BENCHMARK(BM_GeneratedEightArgCall);

void BM_FfiEightArgCall(benchmark::State& state) {
    ffi_type* types[8] = {&ffi_type_sint32, &ffi_type_double, &ffi_type_sint32, &ffi_type_float,
                          &ffi_type_uint32, &ffi_type_double, &ffi_type_sint16, &ffi_type_pointer};
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_SYSV, 8, &ffi_type_double, types) != FFI_OK) {
        state.SkipWithError("ffi_prep_cif");
        return;
    }
    int32_t a = 1, c = 0, h = 0;
    double b = 2, f = 0;
    float d = 4;
    uint32_t e = 0;
    int16_t g = 0;
    int32_t* hp = &h;
    // The pointer argument follows the same rule as the others: libffi gets the address of hp,
    // which holds the address of h.
    void* values[8] = {&a, &b, &c, &d, &e, &f, &g, &hp};
    double r;
    for (auto _ : state) {
        ffi_call(&cif, FFI_FN(&EightArgs), &r, values);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FfiEightArgCall);

}  // namespace
