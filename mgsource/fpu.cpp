// Extended-precision and floating-point kernels. Everything here works on
// long double in the x87's extended format; the entry points that compiled
// code reaches with operands on the register stack are the shims of
// fpslots.S, which call the glue routines at the end of this file.
#include "mgsource/fpu.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// ---- x87 instructions the kernels are built from ----

inline long double X87F2xm1(long double f) {  // 2^f - 1 for |f| <= 1
    __asm__("f2xm1" : "+t"(f));
    return f;
}
inline long double X87Scale(long double x, long double n) {  // x * 2^trunc(n)
    long double r;
    __asm__("fscale" : "=t"(r) : "0"(x), "u"(n));
    return r;
}
inline long double X87YLog2X(long double y, long double x) {  // y log2 x
    long double r;
    __asm__("fyl2x" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
    return r;
}
inline long double X87YLog2XP1(long double y, long double x) {  // y log2(1 + x), |x| < 1 - sqrt(2)/2
    long double r;
    __asm__("fyl2xp1" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
    return r;
}
inline long double X87Ln2() {
    long double r;
    __asm__("fldln2" : "=t"(r));
    return r;
}
inline long double X87Pi() {
    long double r;
    __asm__("fldpi" : "=t"(r));
    return r;
}

// sin x and cos x together. Arguments below 2^31 lose a multiple k of pi/2,
// held in three parts (k times each of the first two is exact), and the
// rest, within pi/4, goes to fsincos, which is accurate there (it reduces
// larger arguments with a 66-bit pi). A rest below 2^-20 would keep too few
// of its bits: those arguments, and the large ones, go to the C library's
// extended forms, which reduce exactly at about ten times the cost.
constexpr long double kTwoOverPi = 0x517cc1b727220a95p-63L;
constexpr long double kPiOver2Hi = 0x6487ed51p-30L;
constexpr long double kPiOver2Mid = 0x85a308d3p-65L;
constexpr long double kPiOver2Lo = 0x98cc51701b839a25p-132L;
void ExtSinCos(long double x, long double* s, long double* c) {
    long double k = 0, r = x;
    if (std::fabs(x) < 0x1p31L) {  // false for NaN and infinities
        k = ExtRound(x * kTwoOverPi);
        r = ((x - k * kPiOver2Hi) - k * kPiOver2Mid) - k * kPiOver2Lo;
    }
    if (!(std::fabs(x) < 0x1p31L) || (k != 0 && std::fabs(r) < 0x1p-20L)) {
        *s = std::sin(x);
        *c = std::cos(x);
        return;
    }
    long double sr, cr;
    __asm__("fsincos" : "=t"(cr), "=u"(sr) : "0"(r));
    switch (static_cast<int64_t>(k) & 3) {
        case 0: *s = sr, *c = cr; break;
        case 1: *s = cr, *c = -sr; break;
        case 2: *s = -sr, *c = -cr; break;
        default: *s = -cr, *c = sr; break;
    }
}

// cosh x and sinh x from one exponential, as ExtCosh and ExtSinh form them.
void ExtCoshSinh(long double x, long double* ch, long double* sh) {
    long double u = ExtExpM1(std::fabs(x));
    if (std::isinf(u)) {
        *ch = u;
        *sh = std::copysign(u, x);
        return;
    }
    long double t = 1.0L + u;
    *ch = 0.5L * (t + 1.0L / t);
    *sh = std::copysign(0.5L * (u + u / t), x);
}

const long double kNaN = std::numeric_limits<long double>::quiet_NaN();
const long double kInf = std::numeric_limits<long double>::infinity();

// log2 e as the x87 holds it, and the rest of it, so that x log2 e can be
// formed without losing the low bits that the exponent scales up.
constexpr long double kLog2eHi = 0x1.71547652b82fe178p+0L;
constexpr long double kLog2eLo = -0x82f0025f2dc582eep-128L;
// Beyond these, e^x and 2^x over- or underflow whatever the argument.
constexpr long double kExpArgLimit = 12000.0L;
constexpr long double kExp2ArgLimit = 20000.0L;
// fyl2xp1 is defined only within this distance of 0.
constexpr long double kLn1PDirect = 0.29289321881345247559915563789515096L;

// hi + lo = a * b exactly (Dekker, with the 32-bit split of a 64-bit significand).
void TwoProduct(long double a, long double b, long double* hi, long double* lo) {
    const long double split = 4294967297.0L;  // 2^32 + 1
    long double ca = split * a, cb = split * b;
    long double ah = ca - (ca - a), al = a - ah;
    long double bh = cb - (cb - b), bl = b - bh;
    *hi = a * b;
    *lo = ((ah * bh - *hi) + ah * bl + al * bh) + al * bl;
}

// e^x = 2^n * 2^f with n an integer and |f| a little over 0.5 at most.
void SplitExp(long double x, long double* n, long double* f) {
    if (x > kExpArgLimit) x = kExpArgLimit;
    if (x < -kExpArgLimit) x = -kExpArgLimit;
    long double hi, lo;
    TwoProduct(x, kLog2eHi, &hi, &lo);
    lo += x * kLog2eLo;
    *n = ExtRound(hi);
    *f = (hi - *n) + lo;
}

// The product, except that a zero times an infinity (an overflowed
// hyperbolic, or an infinite magnitude) is the zero it would be for any
// finite value.
long double ZeroMul(long double x, long double y) {
    if ((x == 0 && std::isinf(y)) || (y == 0 && std::isinf(x)))
        return std::signbit(x) != std::signbit(y) ? -0.0L : 0.0L;
    return x * y;
}

ExtComplex MulI(ExtComplex z) { return ExtComplex(-z.imag(), z.real()); }
ExtComplex MulNegI(ExtComplex z) { return ExtComplex(z.imag(), -z.real()); }

// ln(1 + z), keeping the small parts of z when 1 + z is near 1.
ExtComplex CxLn1P(ExtComplex z) {
    long double a = z.real(), b = z.imag();
    if (std::fabs(a) < 0.5L && std::fabs(b) < 0.5L) {
        long double t = a * (2.0L + a) + b * b;  // |1 + z|^2 - 1
        return ExtComplex(0.5L * ExtLn1P(t), std::atan2(b, 1.0L + a));
    }
    return std::log(ExtComplex(1.0L + a, b));
}

void Copy10(void* dst, const void* src) { std::memcpy(dst, src, kExtSize); }

}  // namespace

long double gPow10Table[kPow10Entries];

// ---- set-up and status ----

extern "C" void FPUInit(void) {
    uint16_t cw = kFPUControlWord;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw));
}

extern "C" void BuildPow10Table(void) {
    long double log2Ten;
    __asm__("fldl2t" : "=t"(log2Ten));
    gPow10Table[0] = 1.0L;
    gPow10Table[1] = ExtExp2(log2Ten);
    for (int32_t i = 2; i < kPow10Entries; ++i) gPow10Table[i] = gPow10Table[i - 1] * gPow10Table[i - 1];
}

// ---- classification ----

extern "C" int32_t ClassifyFloatNumber(const void* value, int32_t kind) {
    switch (kind & 15) {
        case 9: {
            uint32_t u;
            std::memcpy(&u, value, 4);
            if ((u & 0x7F800000u) != 0x7F800000u) return kFPFinite;
            if (u & 0x007FFFFFu) return kFPNaN;
            return (u >> 31) ? kFPMinusInf : kFPPlusInf;
        }
        case 10: {
            uint64_t u;
            std::memcpy(&u, value, 8);
            if ((u & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) return kFPFinite;
            if (u & 0x000FFFFFFFFFFFFFull) return kFPNaN;
            return (u >> 63) ? kFPMinusInf : kFPPlusInf;
        }
        case 11: {
            Ext80 e;
            std::memcpy(&e, value, kExtSize);
            if ((e.signExp & 0x7FFF) != 0x7FFF) return kFPFinite;
            // Only the integer bit alone is an infinity; the x87 treats the
            // other significands of this exponent as NaNs.
            if (e.significand != 0x8000000000000000ull) return kFPNaN;
            return (e.signExp & 0x8000) ? kFPMinusInf : kFPPlusInf;
        }
        default:
            return kFPFinite;
    }
}

extern "C" Bool32 IsInf(double x) {
    const double plusInf = std::numeric_limits<double>::infinity();
    return x == plusInf || -x == plusInf;
}

extern "C" Bool32 IsNaN(double x) { return ClassifyFloatNumber(&x, 10) == kFPNaN; }

extern "C" double Log1P(double x) {
    long double w = 1.0L + x;
    if (w == 1.0L) return x;
    long double lnW = X87YLog2X(X87Ln2(), w);
    if (std::fabs(x) <= 0.75) return static_cast<double>(lnW * x / (w - 1.0L));
    return static_cast<double>(lnW);
}

// ---- flattened extended ----

extern "C" void ExtToFlatExt(const void* ext, void* flat) {
    Ext80 e;
    std::memcpy(&e, ext, kExtSize);
    uint64_t bits = e.signExp != 0 ? e.significand << 1 : e.significand;
    uint8_t* out = static_cast<uint8_t*>(flat);
    out[0] = static_cast<uint8_t>(e.signExp >> 8);
    out[1] = static_cast<uint8_t>(e.signExp);
    for (int32_t i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    std::memset(out + 10, 0, 6);
}

extern "C" void FlatExtToExt(void* ext, const void* flat) {
    const uint8_t* in = static_cast<const uint8_t*>(flat);
    Ext80 e;
    e.signExp = static_cast<uint16_t>(in[0] << 8 | in[1]);
    uint64_t bits = 0;
    for (int32_t i = 0; i < 8; ++i) bits = bits << 8 | in[2 + i];
    if (e.signExp != 0) {
        bits >>= 1;
        // A zero exponent is a zero or a denormal, which has no integer bit
        // whatever its sign.
        if (e.signExp & 0x7FFF) bits |= 0x8000000000000000ull;
    }
    e.significand = bits;
    std::memcpy(ext, &e, kExtSize);
}

// ---- stores and loads ----

long double ExtRound(long double x) {
    __asm__("frndint" : "+t"(x));
    return x;
}

int32_t ExtStoreI8(long double v, void* dst) {
    long double r = ExtRound(v);
    int8_t out = (std::isnan(r) || r <= -128.0L) ? INT8_MIN : r >= 127.0L ? INT8_MAX : static_cast<int8_t>(r);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreI16(long double v, void* dst) {
    long double r = ExtRound(v);
    int16_t out =
        (std::isnan(r) || r <= -32768.0L) ? INT16_MIN : r >= 32767.0L ? INT16_MAX : static_cast<int16_t>(r);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreI32(long double v, void* dst) {
    long double r = ExtRound(v);
    int32_t out = (std::isnan(r) || r <= -2147483648.0L) ? INT32_MIN
                  : r >= 2147483647.0L                  ? INT32_MAX
                                                        : static_cast<int32_t>(r);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreU32(long double v, void* dst) {
    long double r = ExtRound(v);
    uint32_t out = (std::isnan(r) || r <= 0.0L) ? 0u : r >= 4294967295.0L ? UINT32_MAX : static_cast<uint32_t>(r);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreI64(long double v, void* dst) {
    long double r = ExtRound(v);
    bool inRange = r >= -0x1p63L && r < 0x1p63L;  // false for NaN
    int64_t out = inRange ? static_cast<int64_t>(r) : INT64_MIN;
    std::memcpy(dst, &out, sizeof out);
    return inRange ? 1 : 0;
}

int32_t ExtStoreU64(long double v, void* dst) {
    uint64_t out;
    int32_t ok;
    if (!(v < 0x1p64L)) {  // NaN too
        out = 0x8000000000000000ull;
        ok = 0;
    } else if (v >= 0x1p63L) {
        // Every extended value here is an integer: its significand is the value.
        Ext80 e;
        std::memcpy(&e, &v, kExtSize);
        out = e.significand;
        ok = 1;
    } else {
        int64_t s;
        ExtStoreI64(v, &s);  // the signed conversion, also for negative values
        out = static_cast<uint64_t>(s);
        ok = v >= 0.0L ? 1 : 0;
    }
    std::memcpy(dst, &out, sizeof out);
    return ok;
}

int32_t ExtStoreSgl(long double v, void* dst) {
    float out = static_cast<float>(v);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreDbl(long double v, void* dst) {
    double out = static_cast<double>(v);
    std::memcpy(dst, &out, sizeof out);
    return 1;
}

int32_t ExtStoreExt(long double v, void* dst) {
    Copy10(dst, &v);
    return 1;
}

long double ExtLoadI8(const void* src) {
    int8_t v;
    std::memcpy(&v, src, sizeof v);
    return static_cast<int16_t>(v);
}
long double ExtLoadI16(const void* src) {
    int16_t v;
    std::memcpy(&v, src, sizeof v);
    return v;
}
long double ExtLoadI32(const void* src) {
    int32_t v;
    std::memcpy(&v, src, sizeof v);
    return v;
}
long double ExtLoadU32(const void* src) {
    uint32_t v;
    std::memcpy(&v, src, sizeof v);
    return static_cast<int64_t>(v);
}
long double ExtLoadI64(const void* src) {
    int64_t v;
    std::memcpy(&v, src, sizeof v);
    return static_cast<long double>(v);
}
long double ExtLoadU64(const void* src) {
    uint64_t v;
    std::memcpy(&v, src, sizeof v);
    if (!(v >> 63)) return static_cast<long double>(static_cast<int64_t>(v));
    // The 64 bits are the significand of a value with the exponent of 2^63.
    Ext80 e{v, static_cast<uint16_t>(16383 + 63)};
    long double r = 0;
    std::memcpy(&r, &e, kExtSize);
    return r;
}
long double ExtLoadSgl(const void* src) {
    float v;
    std::memcpy(&v, src, sizeof v);
    return v;
}
long double ExtLoadDbl(const void* src) {
    double v;
    std::memcpy(&v, src, sizeof v);
    return v;
}
long double ExtLoadExt(const void* src) {
    long double v = 0;
    Copy10(&v, src);
    return v;
}

// ---- exponentials and logarithms ----

long double ExtExp(long double x) {
    if (std::isnan(x)) return x;
    long double n, f;
    SplitExp(x, &n, &f);
    return X87Scale(X87F2xm1(f) + 1.0L, n);
}

long double ExtExpM1(long double x) {
    if (std::isnan(x)) return x;
    long double n, f;
    SplitExp(x, &n, &f);
    if (n == 0) return X87F2xm1(f);  // small arguments keep their precision
    // 2^n - 1 is exact for the n where the sum can lose anything.
    return X87Scale(X87F2xm1(f), n) + (X87Scale(1.0L, n) - 1.0L);
}

long double ExtExp2(long double x) {
    if (std::isnan(x)) return x;
    if (x > kExp2ArgLimit) x = kExp2ArgLimit;
    if (x < -kExp2ArgLimit) x = -kExp2ArgLimit;
    long double n = ExtRound(x);
    return X87Scale(X87F2xm1(x - n) + 1.0L, n);
}

long double ExtLn1P(long double x) {
    if (std::fabs(x) <= kLn1PDirect) return X87YLog2XP1(X87Ln2(), x);
    return X87YLog2X(X87Ln2(), 1.0L + x);
}

// ---- real kernels, slots 0-8 ----

long double ExtSinh(long double x) {
    long double u = ExtExpM1(std::fabs(x));
    // An overflowed u stays infinite rather than becoming inf/inf.
    long double r = std::isinf(u) ? u : 0.5L * (u + u / (1.0L + u));
    return std::copysign(r, x);
}

long double ExtCosh(long double x) {
    long double t = ExtExp(std::fabs(x));
    return 0.5L * (t + 1.0L / t);
}

long double ExtTanh(long double x) {
    long double u = ExtExpM1(2.0L * std::fabs(x));
    long double r = std::isinf(u) ? 1.0L : u / (u + 2.0L);
    return std::copysign(r, x);
}

long double ExtASinh(long double x) {
    long double w = std::fabs(x);
    long double iw = 1.0L / w;
    long double t = w + w / (iw + std::sqrt(1.0L + iw * iw));
    return std::copysign(ExtLn1P(t), x);
}

long double ExtACosh(long double x) {
    long double d = x - 1.0L;
    long double p = d * (x + 1.0L);
    // Past 1e2466 the product overflows, while acosh x is ln 2x to the last bit.
    if (std::isinf(p) && !std::isinf(x)) return X87YLog2X(X87Ln2(), x) + X87Ln2();
    return ExtLn1P(d + std::sqrt(p));
}

long double ExtATanh(long double x) {
    long double w = std::fabs(x);
    if (w > 1.0L) return kNaN;
    return std::copysign(0.5L * ExtLn1P(2.0L * w / (1.0L - w)), x);
}

long double ExtPower(long double x, long double y) {
    if (std::isnan(x)) return x;
    if (x > 0) return ExtExp2(X87YLog2X(y, x));
    if (x == 0) {
        if (y == 0 || std::isnan(y)) return 1.0L;
        return y < 0 ? kInf : 0.0L;
    }
    // A negative base needs an integral exponent; its parity gives the sign.
    if (!std::isfinite(y) || ExtRound(y) != y) return kNaN;
    long double half = 0.5L * y;
    bool odd = ExtRound(half) != half;
    long double r = ExtExp2(X87YLog2X(y, -x));
    return odd ? -r : r;
}

// ---- complex kernels, slots 10-29 ----

ExtComplex CxACos(ExtComplex z) { return MulNegI(std::log(z + MulI(std::sqrt(1.0L - z * z)))); }

ExtComplex CxACosh(ExtComplex z) {
    // i arccos z, on the branch with the non-negative real part.
    ExtComplex w = MulI(CxACos(z));
    return w.real() < 0 ? -w : w;
}

ExtComplex CxASin(ExtComplex z) {
    // The logarithm's argument is near 1 for small z: hand ln(1 + t) the
    // difference t = iz + sqrt(1 - z^2) - 1, formed without cancellation.
    ExtComplex zz = z * z;
    ExtComplex t = MulI(z) - zz / (1.0L + std::sqrt(1.0L - zz));
    return MulNegI(CxLn1P(t));
}

ExtComplex CxASinh(ExtComplex z) { return MulNegI(CxASin(MulI(z))); }

ExtComplex CxATanh(ExtComplex z) { return 0.5L * (CxLn1P(z) - CxLn1P(-z)); }

ExtComplex CxATan(ExtComplex z) {
    if (z.real() == 0) z.real(0.0L);  // a minus-zero real part counts as zero
    return MulNegI(CxATanh(MulI(z)));
}

ExtComplex CxPolarToRect(long double r, long double t) {
    long double s, c;
    ExtSinCos(t, &s, &c);
    return ExtComplex(ZeroMul(r, c), ZeroMul(r, s));
}

ExtComplex CxRectToPolar(ExtComplex z) {
    long double a = z.real(), b = z.imag();
    if (std::isnan(a) || std::isnan(b)) return ExtComplex(kNaN, kNaN);
    if (a == 0 && b == 0) return ExtComplex(0.0L, 0.0L);
    if (a == 0) return ExtComplex(std::fabs(b), std::copysign(0.5L * X87Pi(), b));
    return ExtComplex(std::hypot(a, b), std::atan2(b, a));
}

ExtComplex CxRecip(ExtComplex z) {
    long double a = z.real(), b = z.imag();
    long double d = a * a + b * b;
    return ExtComplex(a / d, -b / d);
}

ExtComplex CxDiv(ExtComplex num, ExtComplex den) { return num / den; }

ExtComplex CxSin(ExtComplex z) {
    long double s, c, ch, sh;
    ExtSinCos(z.real(), &s, &c);
    ExtCoshSinh(z.imag(), &ch, &sh);
    return ExtComplex(ZeroMul(s, ch), ZeroMul(c, sh));
}

ExtComplex CxCos(ExtComplex z) {
    long double s, c, ch, sh;
    ExtSinCos(z.real(), &s, &c);
    ExtCoshSinh(z.imag(), &ch, &sh);
    return ExtComplex(ZeroMul(c, ch), -ZeroMul(s, sh));
}

ExtComplex CxSinh(ExtComplex z) {
    long double s, c, ch, sh;
    ExtCoshSinh(z.real(), &ch, &sh);
    ExtSinCos(z.imag(), &s, &c);
    return ExtComplex(ZeroMul(sh, c), ZeroMul(ch, s));
}

ExtComplex CxCosh(ExtComplex z) {
    long double s, c, ch, sh;
    ExtCoshSinh(z.real(), &ch, &sh);
    ExtSinCos(z.imag(), &s, &c);
    return ExtComplex(ZeroMul(ch, c), ZeroMul(sh, s));
}

ExtComplex CxSinc(ExtComplex z) {
    if (z.real() == 0 && z.imag() == 0) return ExtComplex(1.0L, 0.0L);
    return CxDiv(CxSin(z), z);
}

ExtComplex CxTan(ExtComplex z) {
    long double a2 = 2.0L * z.real(), b2 = 2.0L * z.imag();
    long double s, c, ch, sh;
    ExtSinCos(a2, &s, &c);
    ExtCoshSinh(b2, &ch, &sh);
    long double d = c + ch;
    // Far from the real axis both hyperbolics overflow; tan z is then i sign(b).
    if (std::isinf(d)) return ExtComplex(std::copysign(0.0L, s), std::copysign(1.0L, b2));
    return ExtComplex(s / d, sh / d);
}

ExtComplex CxTanh(ExtComplex z) {
    long double a2 = 2.0L * z.real(), b2 = 2.0L * z.imag();
    long double s, c, ch, sh;
    ExtCoshSinh(a2, &ch, &sh);
    ExtSinCos(b2, &s, &c);
    long double d = ch + c;
    if (std::isinf(d)) return ExtComplex(std::copysign(1.0L, a2), std::copysign(0.0L, s));
    return ExtComplex(sh / d, s / d);
}

ExtComplex CxCot(ExtComplex z) { return CxRecip(CxTan(z)); }

void ExtFrExp(long double x, long double* exponent, long double* significand) {
    if (x == 0) {
        *exponent = *significand = x;
        return;
    }
    long double e, s;
    __asm__("fxtract" : "=t"(s), "=u"(e) : "0"(x));
    *exponent = e;
    *significand = s;
}

// ---- glue for the x87 shims ----
// Each gets the shim's operand buffer (top of the stack first) and the
// shim's own two stack arguments; the x87 stack is empty while it runs.

extern "C" {
#define FP_STORE_GLUE(name) \
    int32_t FPGlue##name(long double* io, void* dst) noexcept { return Ext##name(io[0], dst); }
#define FP_LOAD_GLUE(name, kernel) \
    void FPGlue##name(long double* io, const void* src) noexcept { io[0] = Ext##kernel(src); }
#define FP_REAL_GLUE(name) \
    void FPGlue##name(long double* io) noexcept { io[0] = Ext##name(io[0]); }
#define FP_CX_GLUE(name)                                 \
    void FPGlue##name(long double* io) noexcept {        \
        ExtComplex r = name(ExtComplex(io[0], io[1]));   \
        io[0] = r.real();                                \
        io[1] = r.imag();                                \
    }

FP_STORE_GLUE(StoreI8)
FP_STORE_GLUE(StoreI16)
FP_STORE_GLUE(StoreI32)
FP_STORE_GLUE(StoreU32)
FP_STORE_GLUE(StoreI64)
FP_STORE_GLUE(StoreU64)
FP_STORE_GLUE(StoreSgl)
FP_STORE_GLUE(StoreDbl)
FP_STORE_GLUE(StoreExt)
FP_LOAD_GLUE(LoadI8, LoadI8)
FP_LOAD_GLUE(LoadI16, LoadI16)
FP_LOAD_GLUE(LoadI32, LoadI32)
FP_LOAD_GLUE(LoadU32, LoadU32)
FP_LOAD_GLUE(LoadI64, LoadI64)
FP_LOAD_GLUE(LoadU64, LoadU64)
FP_LOAD_GLUE(LoadSgl, LoadSgl)
FP_LOAD_GLUE(LoadDbl, LoadDbl)
FP_LOAD_GLUE(LoadExt, LoadExt)

FP_REAL_GLUE(Sinh)
FP_REAL_GLUE(Cosh)
FP_REAL_GLUE(Tanh)
FP_REAL_GLUE(ASinh)
FP_REAL_GLUE(ACosh)
FP_REAL_GLUE(ATanh)
FP_REAL_GLUE(Ln1P)
FP_REAL_GLUE(Exp2)
void FPGluePower(long double* io) noexcept { io[0] = ExtPower(io[0], io[1]); }

FP_CX_GLUE(CxACos)
FP_CX_GLUE(CxACosh)
FP_CX_GLUE(CxASin)
FP_CX_GLUE(CxASinh)
FP_CX_GLUE(CxATan)
FP_CX_GLUE(CxATanh)
FP_CX_GLUE(CxRectToPolar)
FP_CX_GLUE(CxRecip)
FP_CX_GLUE(CxSinc)
FP_CX_GLUE(CxCot)
FP_CX_GLUE(CxTan)
FP_CX_GLUE(CxTanh)
FP_CX_GLUE(CxCos)
FP_CX_GLUE(CxCosh)
FP_CX_GLUE(CxSin)
FP_CX_GLUE(CxSinh)

void FPGluePolarToRect(long double* io) noexcept {
    ExtComplex r = CxPolarToRect(io[0], io[1]);
    io[0] = r.real();
    io[1] = r.imag();
}
// The divisor is the pair on top, the dividend the pair below it.
void FPGlueCxDiv(long double* io) noexcept {
    ExtComplex r = CxDiv(ExtComplex(io[2], io[3]), ExtComplex(io[0], io[1]));
    io[0] = r.real();
    io[1] = r.imag();
}
// Exponents of both parts on top, significands below.
void FPGlueCxFrExp(long double* io) noexcept {
    long double re = io[0], im = io[1];
    ExtFrExp(re, &io[0], &io[2]);
    ExtFrExp(im, &io[1], &io[3]);
}
// Cosine on top, sine below.
void FPGlueSinCos(long double* io) noexcept {
    ExtSinCos(io[0], &io[1], &io[0]);
}

#undef FP_STORE_GLUE
#undef FP_LOAD_GLUE
#undef FP_REAL_GLUE
#undef FP_CX_GLUE

// The shims of fpslots.S.
void X87Sinh(void);
void X87Cosh(void);
void X87Tanh(void);
void X87ASinh(void);
void X87ACosh(void);
void X87ATanh(void);
void X87Ln1P(void);
void X87Power(void);
void X87Exp2(void);
void X87CxACos(void);
void X87CxACosh(void);
void X87CxASin(void);
void X87CxASinh(void);
void X87CxATan(void);
void X87CxATanh(void);
void X87PolarToRect(void);
void X87RectToPolar(void);
void X87CxRecip(void);
void X87CxSinc(void);
void X87CxCot(void);
void X87CxTan(void);
void X87CxTanh(void);
void X87CxCos(void);
void X87CxCosh(void);
void X87CxDiv(void);
void X87CxFrExp(void);
void X87CxSin(void);
void X87SinCos(void);
void X87CxSinh(void);
}

const void* const kFPSlots[kFPSlotCount] = {
    reinterpret_cast<const void*>(&X87Sinh),        reinterpret_cast<const void*>(&X87Cosh),
    reinterpret_cast<const void*>(&X87Tanh),        reinterpret_cast<const void*>(&X87ASinh),
    reinterpret_cast<const void*>(&X87ACosh),       reinterpret_cast<const void*>(&X87ATanh),
    reinterpret_cast<const void*>(&X87Ln1P),        reinterpret_cast<const void*>(&X87Power),
    reinterpret_cast<const void*>(&X87Exp2),        reinterpret_cast<const void*>(&CheckFPStat),
    reinterpret_cast<const void*>(&X87CxACos),      reinterpret_cast<const void*>(&X87CxACosh),
    reinterpret_cast<const void*>(&X87CxASin),      reinterpret_cast<const void*>(&X87CxASinh),
    reinterpret_cast<const void*>(&X87CxATan),      reinterpret_cast<const void*>(&X87CxATanh),
    reinterpret_cast<const void*>(&X87PolarToRect), reinterpret_cast<const void*>(&X87RectToPolar),
    reinterpret_cast<const void*>(&X87CxRecip),     reinterpret_cast<const void*>(&X87CxSinc),
    reinterpret_cast<const void*>(&X87CxCot),       reinterpret_cast<const void*>(&X87CxTan),
    reinterpret_cast<const void*>(&X87CxTanh),      reinterpret_cast<const void*>(&X87CxCos),
    reinterpret_cast<const void*>(&X87CxCosh),      reinterpret_cast<const void*>(&X87CxDiv),
    reinterpret_cast<const void*>(&X87CxFrExp),     reinterpret_cast<const void*>(&X87CxSin),
    reinterpret_cast<const void*>(&X87SinCos),      reinterpret_cast<const void*>(&X87CxSinh),
};
