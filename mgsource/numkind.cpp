// Numeric kinds and conversion. Integer-to-integer conversion wraps; every
// conversion that involves a floating kind goes through an extended value
// and saturates on the way out.
#include "mgsource/numkind.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/fpu.h"

namespace {

const char kSource[] = "support";

const int32_t kKindSize[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0};
const int32_t kKindClass[16] = {kNumClassNone,     kNumClassSigned,   kNumClassSigned,   kNumClassSigned,
                                kNumClassSigned,   kNumClassUnsigned, kNumClassUnsigned, kNumClassUnsigned,
                                kNumClassUnsigned, kNumClassFloat,    kNumClassFloat,    kNumClassFloat,
                                kNumClassComplex,  kNumClassComplex,  kNumClassComplex,  kNumClassNone};

bool IsFloating(int32_t cls) { return cls == kNumClassFloat || cls == kNumClassComplex; }

// u8 and u16 saturate to i32 first, then clamp to their own range.
int32_t StoreSmallUnsigned(long double v, void* dst, int32_t size, int32_t max) {
    int32_t wide;
    ExtStoreI32(v, &wide);
    int32_t ok = 1;
    if (wide < 0) {
        wide = 0;
        ok = 0;
    } else if (wide > max) {
        wide = max;
        ok = 0;
    }
    std::memcpy(dst, &wide, size);  // the low bytes
    return ok;
}

long double LoadReal(int32_t k, const void* src) {
    switch (k) {
        case kNumI8: return ExtLoadI8(src);
        case kNumI16: return ExtLoadI16(src);
        case kNumI32: return ExtLoadI32(src);
        case kNumI64: return ExtLoadI64(src);
        case kNumU8: return *static_cast<const uint8_t*>(src);
        case kNumU16: {
            uint16_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        case kNumU32: return ExtLoadU32(src);
        case kNumU64: return ExtLoadU64(src);
        case kNumSgl: return ExtLoadSgl(src);
        case kNumDbl: return ExtLoadDbl(src);
        default: return ExtLoadExt(src);
    }
}

int32_t StoreReal(int32_t k, void* dst, long double v) {
    switch (k) {
        case kNumI8: return ExtStoreI8(v, dst);
        case kNumI16: return ExtStoreI16(v, dst);
        case kNumI32: return ExtStoreI32(v, dst);
        case kNumI64: return ExtStoreI64(v, dst);
        case kNumU8: return StoreSmallUnsigned(v, dst, 1, 255);
        case kNumU16: return StoreSmallUnsigned(v, dst, 2, 65535);
        case kNumU32: return ExtStoreU32(v, dst);
        case kNumU64: return ExtStoreU64(v, dst);
        case kNumSgl: return ExtStoreSgl(v, dst);
        case kNumDbl: return ExtStoreDbl(v, dst);
        default: return ExtStoreExt(v, dst);
    }
}

// The floating kind of each part of a complex kind.
int32_t PartKind(int32_t k) { return k - 3; }

// An integer kind's value as 64 bits: signed kinds sign-extended, unsigned
// kinds zero-extended; no representation counts as 0.
int64_t LoadInt(int32_t k, const void* src) {
    switch (k) {
        case kNumI8: return *static_cast<const int8_t*>(src);
        case kNumI16: {
            int16_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        case kNumI32: {
            int32_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        case kNumI64:
        case kNumU64: {
            int64_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        case kNumU8: return *static_cast<const uint8_t*>(src);
        case kNumU16: {
            uint16_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        case kNumU32: {
            uint32_t v;
            std::memcpy(&v, src, sizeof v);
            return v;
        }
        default: return 0;
    }
}

// The kinds ConvertNum accepts: a low byte of 1..30.
bool KindInRange(NumKind kind) {
    int32_t low = kind & 0xFF;
    return low >= 1 && low <= 30;
}

// Such a kind whose low 4 bits name no representation (15, 16): converted
// with those bits, which is defined, and only noted.
void NoteKindWithoutNumber(int32_t line, NumKind kind) {
    int32_t k = kind & 15;
    if (k != 0 && k != 15) return;
    DevAssertSite site(kSource, line, kEmptyCtx, 0);
    DevAssert(&site, "ConvertNum: kind %ld names no number", static_cast<long>(kind));
}

}  // namespace

extern "C" int32_t NumKindSize(NumKind kind) { return kKindSize[kind & 15]; }

extern "C" int32_t NumKindClass(NumKind kind) { return kKindClass[kind & 15]; }

int32_t NumKindLoadExt(NumKind kind, const void* src, long double* re, long double* im) {
    int32_t k = kind & 15;
    switch (kKindClass[k]) {
        case kNumClassNone: return 0;
        case kNumClassComplex:
            *re = LoadReal(PartKind(k), src);
            *im = LoadReal(PartKind(k), static_cast<const uint8_t*>(src) + kKindSize[k] / 2);
            return 2;
        default: *re = LoadReal(k, src); return 1;
    }
}

int32_t NumKindStoreExt(NumKind kind, void* dst, long double re, long double im) {
    int32_t k = kind & 15;
    switch (kKindClass[k]) {
        case kNumClassNone: return 0;
        case kNumClassComplex:
            StoreReal(PartKind(k), dst, re);
            StoreReal(PartKind(k), static_cast<uint8_t*>(dst) + kKindSize[k] / 2, im);
            return 1;
        default: return StoreReal(k, dst, re);
    }
}

extern "C" void ConvertNum(NumKind from, const void* src, NumKind to, void* dst) {
    if (!KindInRange(from) || !KindInRange(to)) {
        DBAssert(kSource, __LINE__, "ConvertNum: not a numeric kind", kEmptyCtx);
    } else {
        NoteKindWithoutNumber(__LINE__, from);
        NoteKindWithoutNumber(__LINE__, to);
    }
    // A kind that names no representation reads as 0 and receives nothing.
    int32_t fk = from & 15, tk = to & 15;
    if (!IsFloating(kKindClass[fk]) && !IsFloating(kKindClass[tk])) {
        int64_t v = LoadInt(fk, src);
        std::memcpy(dst, &v, kKindSize[tk]);  // integers wrap: the low bytes
        return;
    }
    long double re = 0, im = 0;
    NumKindLoadExt(fk, src, &re, &im);
    NumKindStoreExt(tk, dst, re, im);
}

extern "C" int32_t RndToNearest(double x) {
    if (!(x < 2147483647.0)) return INT32_MAX;  // NaN too
    if (x <= -2147483648.0) return INT32_MIN;
    // In extended precision x +- 0.5 is exact, so no value just below a half
    // rounds up.
    long double v = x;
    int64_t n;
    if (v >= 0) {
        n = static_cast<int64_t>(v + 0.5L);
        if (n - v == 0.5L) n &= ~int64_t{1};
    } else {
        n = static_cast<int64_t>(v - 0.5L);
        if (v - n == 0.5L) n = (n + 1) & ~int64_t{1};
    }
    return static_cast<int32_t>(n);
}

// Clamps into [low, high]; an empty range gives low.
extern "C" int32_t Pin(int32_t value, int32_t low, int32_t high) {
    if (high <= low || value < low) return low;
    return value < high ? value : high;
}

// Glue of the x87 shims in fpslots.S: io holds the operands, top first.
extern "C" int32_t NumKindLoadGlue(long double* io, NumKind kind, const void* src) noexcept {
    return NumKindLoadExt(kind, src, &io[0], &io[1]);
}

extern "C" int32_t NumKindStoreGlue(long double* io, NumKind kind, void* dst) noexcept {
    return NumKindStoreExt(kind, dst, io[0], io[1]);
}
