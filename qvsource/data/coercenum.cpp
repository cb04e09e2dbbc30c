// The conversion loops of coercenum.h. Each loop reads and writes a value
// the way ConvertNum's own loads and stores do (integer pairs wrap, any
// pair with a floating kind goes through an extended value and saturates),
// with the simple loads and stores inline so the compiler sees a plain loop.
#include "qvsource/data/coercenum.h"

#include <array>
#include <cstring>
#include <utility>

#include "mgsource/fpu.h"

namespace {

constexpr bool IsIntKind(int k) { return k >= kNumI8 && k <= kNumU64; }
constexpr bool IsComplexKind(int k) { return k >= kNumCSgl && k <= kNumCExt; }
constexpr int PartKind(int k) { return IsComplexKind(k) ? k - 3 : k; }
constexpr int KindSize(int k) {
    constexpr int kSize[15] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20};
    return kSize[k];
}

template <class T>
inline T Get(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// An integer kind's value in 64 bits (signed kinds sign-extended).
template <int K>
inline int64_t LoadInt(const uint8_t* p) {
    if constexpr (K == kNumI8) return Get<int8_t>(p);
    else if constexpr (K == kNumI16) return Get<int16_t>(p);
    else if constexpr (K == kNumI32) return Get<int32_t>(p);
    else if constexpr (K == kNumU8) return Get<uint8_t>(p);
    else if constexpr (K == kNumU16) return Get<uint16_t>(p);
    else if constexpr (K == kNumU32) return Get<uint32_t>(p);
    else return Get<int64_t>(p);  // I64, U64: the bits
}

// A real kind's value as an extended value.
template <int K>
inline long double LoadReal(const uint8_t* p) {
    if constexpr (K == kNumI8) return Get<int8_t>(p);
    else if constexpr (K == kNumI16) return Get<int16_t>(p);
    else if constexpr (K == kNumI32) return Get<int32_t>(p);
    else if constexpr (K == kNumI64) return static_cast<long double>(Get<int64_t>(p));
    else if constexpr (K == kNumU8) return Get<uint8_t>(p);
    else if constexpr (K == kNumU16) return Get<uint16_t>(p);
    else if constexpr (K == kNumU32) return static_cast<long double>(static_cast<int64_t>(Get<uint32_t>(p)));
    else if constexpr (K == kNumU64) return ExtLoadU64(p);
    else if constexpr (K == kNumSgl) return Get<float>(p);
    else if constexpr (K == kNumDbl) return Get<double>(p);
    else return ExtLoadExt(p);
}

// u8 and u16 saturate to i32 first, then clamp to their own range.
template <class T, int32_t Max>
inline void StoreSmallUnsigned(uint8_t* p, long double v) {
    int32_t wide;
    ExtStoreI32(v, &wide);
    T out = static_cast<T>(wide < 0 ? 0 : wide > Max ? Max : wide);
    memcpy(p, &out, sizeof out);
}

template <int K>
inline void StoreReal(uint8_t* p, long double v) {
    if constexpr (K == kNumI8) ExtStoreI8(v, p);
    else if constexpr (K == kNumI16) ExtStoreI16(v, p);
    else if constexpr (K == kNumI32) ExtStoreI32(v, p);
    else if constexpr (K == kNumI64) ExtStoreI64(v, p);
    else if constexpr (K == kNumU8) StoreSmallUnsigned<uint8_t, 255>(p, v);
    else if constexpr (K == kNumU16) StoreSmallUnsigned<uint16_t, 65535>(p, v);
    else if constexpr (K == kNumU32) ExtStoreU32(v, p);
    else if constexpr (K == kNumU64) ExtStoreU64(v, p);
    else if constexpr (K == kNumSgl) {
        float out = static_cast<float>(v);
        memcpy(p, &out, sizeof out);
    } else if constexpr (K == kNumDbl) {
        double out = static_cast<double>(v);
        memcpy(p, &out, sizeof out);
    } else {
        ExtStoreExt(v, p);
    }
}

template <int F, int T>
inline void ConvertOne(const uint8_t* s, uint8_t* d) {
    if constexpr (IsIntKind(F) && IsIntKind(T)) {
        int64_t v = LoadInt<F>(s);
        memcpy(d, &v, KindSize(T));  // the low bytes
    } else {
        constexpr int fp = PartKind(F), tp = PartKind(T);
        long double re = LoadReal<fp>(s);
        long double im = 0;
        if constexpr (IsComplexKind(F)) im = LoadReal<fp>(s + KindSize(F) / 2);
        StoreReal<tp>(d, re);
        if constexpr (IsComplexKind(T)) StoreReal<tp>(d + KindSize(T) / 2, im);
    }
}

template <int F, int T>
void Loop(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t n) {
    if constexpr (F == T) {
        if (ss == KindSize(F) && ds == KindSize(T)) {
            memcpy(d, s, static_cast<size_t>(n) * KindSize(F));
            return;
        }
    }
    for (int32_t i = 0; i < n; ++i, s += ss, d += ds) ConvertOne<F, T>(s, d);
}

template <int F, size_t... T>
constexpr std::array<NumConvertLoop, 15> Row(std::index_sequence<T...>) {
    return {nullptr, Loop<F, static_cast<int>(T) + 1>...};
}
template <size_t... F>
constexpr std::array<std::array<NumConvertLoop, 15>, 15> Table(std::index_sequence<F...>) {
    return {std::array<NumConvertLoop, 15>{}, Row<static_cast<int>(F) + 1>(std::make_index_sequence<14>())...};
}

constexpr auto kLoops = Table(std::make_index_sequence<14>());

}  // namespace

NumConvertLoop NumConvertLoopFor(NumKind from, NumKind to) {
    int32_t f = from & 15, t = to & 15;
    if (f == 0 || f == 15 || t == 0 || t == 15) return nullptr;
    return kLoops[f][t];
}
