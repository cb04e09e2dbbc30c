// Numeric primitives (see rtmath.h). The functions themselves are the
// floating-point kernels and the C library's; this file adds what the
// primitives decide on their own: every test under the NaN rule, the exact
// floor remainder, the complex multiply's real form, the sign rules of the
// complex inverse hyperbolic cosine, and the reports of the extended
// variants.
#include "qvsource/exec/rtmath.h"

#include <cmath>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/numkind.h"
#include "mgsource/support.h"

namespace {

typedef long double Ext;

constexpr char kSrc[] = "rtmath";
constexpr Ext kPi = 3.14159265358979323846264338327950288L;

// ---- values at their addresses (compiled code aligns them only to 4 or 2) ----

template <class T>
Ext Get(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void Put(T* p, Ext v) {
    T out = static_cast<T>(v);  // the one rounding to the variant's precision
    std::memcpy(p, &out, sizeof out);
}
template <class T>
void PutIf(T* p, Ext v) {
    if (p) Put(p, v);
}
template <class T>
ExtComplex GetCx(const T* p) {
    return ExtComplex(Get(p), Get(p + 1));
}
template <class T>
void PutCx(T* p, ExtComplex z) {
    Put(p, z.real());
    Put(p + 1, z.imag());
}

Ext GetExt(const Ext80* p) {
    Ext v = 0;
    std::memcpy(&v, p, kExtSize);
    return v;
}
void PutExt(Ext80* p, Ext v) { std::memcpy(p, &v, kExtSize); }

// ---- the NaN rule: with a NaN operand a comparison is both equal and less ----

bool RuleEq(Ext a, Ext b) { return std::isunordered(a, b) || a == b; }
bool RuleLt(Ext a, Ext b) { return std::isunordered(a, b) || a < b; }
bool RuleLe(Ext a, Ext b) { return std::isunordered(a, b) || a <= b; }

// An extended variant this target does not compute: the check, and the
// results stay as they were.
void Report(int32_t line) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, nullptr);
}

// ---- unary real functions ----
// The C library's functions are called in their double forms; a single
// operand is exact in double, and its result is rounded once on store.

Ext RoundOp(Ext x) {
    Ext r = ExtRound(x);
    return r == 0 ? 0.0L : r;  // floor(x + 0.5) gives +0 for -0.5 ... -0
}
Ext AbsOp(Ext x) { return std::fabs(x); }
Ext NegateOp(Ext x) { return -x; }
Ext SqrtOp(Ext x) { return std::sqrt(x); }
Ext LnOp(Ext x) {
    if (RuleEq(x, 0)) return gMinusInfDbl;
    if (x < 0) return gNaNDbl;
    return std::log(static_cast<double>(x));
}
Ext Log10Op(Ext x) { return std::log10(static_cast<double>(x)); }
Ext Log2Op(Ext x) { return std::log2(static_cast<double>(x)); }
Ext Ln1POp(Ext x) { return Log1P(static_cast<double>(x)); }
Ext ExpOp(Ext x) { return ExtExp(x); }
Ext ExpM1Op(Ext x) { return ExtExpM1(x); }
Ext Exp10Op(Ext x) { return ExtPower(10.0L, x); }
Ext Exp2Op(Ext x) { return ExtExp2(x); }
Ext RecipOp(Ext x) { return 1.0L / x; }
Ext CeilOp(Ext x) { return std::ceil(static_cast<double>(x)); }
Ext FloorOp(Ext x) { return std::floor(static_cast<double>(x)); }
Ext IncrOp(Ext x) { return x + 1.0L; }
Ext DecrOp(Ext x) { return x - 1.0L; }
Ext SignOp(Ext x) {
    if (std::isnan(x)) return gNaNDbl;
    if (x == 0) return 0.0L;
    return x > 0 ? 1.0L : -1.0L;
}
Ext SinOp(Ext x) { return std::sin(static_cast<double>(x)); }
Ext CosOp(Ext x) { return std::cos(static_cast<double>(x)); }
Ext TanOp(Ext x) { return std::tan(static_cast<double>(x)); }
Ext SecOp(Ext x) { return 1.0L / std::cos(static_cast<double>(x)); }
Ext CscOp(Ext x) { return 1.0L / std::sin(static_cast<double>(x)); }
Ext CotOp(Ext x) { return 1.0L / std::tan(static_cast<double>(x)); }
Ext ASinOp(Ext x) { return std::asin(static_cast<double>(x)); }
Ext ACosOp(Ext x) { return std::acos(static_cast<double>(x)); }
Ext ATanOp(Ext x) { return std::atan(static_cast<double>(x)); }
Ext SinhOp(Ext x) { return ExtSinh(x); }
Ext CoshOp(Ext x) { return ExtCosh(x); }
Ext TanhOp(Ext x) { return ExtTanh(x); }
Ext ASinhOp(Ext x) { return ExtASinh(x); }
// Below 1 (NaN too) the formula's logarithm has no real value; the
// kernel's form of it gives -Inf below about -2^32.
Ext ACoshOp(Ext x) { return RuleLt(x, 1) ? static_cast<Ext>(gNaNDbl) : ExtACosh(x); }
Ext ATanhOp(Ext x) { return ExtATanh(x); }
Ext SincOp(Ext x) {
    if (RuleEq(x, 0)) return 1.0L;
    return std::sin(static_cast<double>(x)) / x;
}

// ---- two operands ----

Ext AddOp(Ext a, Ext b) { return a + b; }
Ext SubOp(Ext a, Ext b) { return a - b; }
Ext MulOp(Ext a, Ext b) { return a * b; }
Ext DivOp(Ext a, Ext b) { return a / b; }
Ext LogBaseOp(Ext a, Ext b) { return std::log(b) / std::log(a); }
Ext PowerOp(Ext a, Ext b) { return std::pow(static_cast<double>(a), static_cast<double>(b)); }
Ext ATan2Op(Ext a, Ext b) { return std::atan2(static_cast<double>(b), static_cast<double>(a)); }

Ext ScaleOf(float a, int32_t b) { return std::scalbn(a, b); }
Ext ScaleOf(double a, int32_t b) { return std::scalbn(a, b); }

// a + b rounded once to the operands' precision. The x87 would round a
// double sum to 64 bits first, so that one is added under a 53-bit
// precision control; for single operands the extended sum rounds on store
// without that difference.
Ext SumOnce(float a, float b) { return static_cast<Ext>(a) + b; }
Ext SumOnce(double a, double b) {
    uint16_t saved;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    uint16_t pc53 = static_cast<uint16_t>((saved & ~0x300) | 0x200);
    double r;
    __asm__ volatile(
        "fldcw %[pc]\n\t"
        "fldl %[a]\n\t"
        "faddl %[b]\n\t"
        "fstpl %[r]\n\t"
        "fldcw %[cw]"
        : [r] "=m"(r)
        : [a] "m"(a), [b] "m"(b), [pc] "m"(pc53), [cw] "m"(saved));
    return r;
}

// q = floor(x / y) and r = x - q y. For finite operands and a divisor other
// than 0 both are exact before their one rounding: the remainder is fmod's
// (exact), plus y when its sign differs from y's, +0 when it is 0; the
// quotient the floor of the exact quotient. The formula at the processor's
// precision would lose bits once |x / y| passes 2^11 and, past 2^53, give a
// remainder of the wrong sign or larger than y. Otherwise the formula's
// values, whose remainder is NaN.
template <class T>
void FloorDivide(T x, T y, Ext* q, Ext* r) {
    if (!std::isfinite(x) || !std::isfinite(y) || y == 0) {
        Ext fq = std::floor(static_cast<Ext>(x) / y);
        *q = fq;
        *r = x - y * fq;
        return;
    }
    T m = std::fmod(x, y);
    Ext div = (static_cast<Ext>(x) - m) / y;  // the truncated quotient but for its last bits
    if (m == 0) {
        *r = 0.0L;
    } else if (std::signbit(m) != std::signbit(y)) {
        *r = SumOnce(m, y);
        div -= 1.0L;
    } else {
        *r = m;
    }
    if (div == 0)
        *q = std::signbit(x) != std::signbit(y) ? -0.0L : 0.0L;
    else
        *q = ExtRound(div);
}

// ---- complex numbers ----

bool HasNaN(ExtComplex z) { return std::isnan(z.real()) || std::isnan(z.imag()); }
bool RuleZero(ExtComplex z) { return RuleEq(z.real(), 0) && RuleEq(z.imag(), 0); }
ExtComplex TimesI(ExtComplex z) { return ExtComplex(-z.imag(), z.real()); }

// Slot 264's multiply: a real product when both imaginary parts are 0.
ExtComplex CxMulOp(ExtComplex a, ExtComplex b) {
    if (RuleEq(a.imag(), 0) && RuleEq(b.imag(), 0)) return ExtComplex(a.real() * b.real(), 0.0L);
    return ExtComplex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
ExtComplex CxAddOp(ExtComplex a, ExtComplex b) { return ExtComplex(a.real() + b.real(), a.imag() + b.imag()); }

// The building blocks of the inverse functions under the NaN rule: the
// polar form's zero test takes NaN parts for 0, and the logarithm of a NaN
// or zero magnitude is minus infinity. The kernels test with IEEE
// comparisons, so they serve only what the rule leaves to them.
ExtComplex Polar(ExtComplex z) { return RuleZero(z) ? ExtComplex(0.0L, 0.0L) : CxRectToPolar(z); }
Ext LnOfMagnitude(Ext r) {
    if (RuleEq(r, 0)) return gMinusInfDbl;
    if (r < 0) return gNaNDbl;
    return std::log(r);
}
ExtComplex Ln(ExtComplex z) {
    ExtComplex p = Polar(z);
    return ExtComplex(LnOfMagnitude(p.real()), p.imag());
}
ExtComplex Sqrt(ExtComplex z) {
    ExtComplex p = Polar(z);
    return CxPolarToRect(std::sqrt(p.real()), 0.5L * p.imag());
}
// (arg u, -ln abs(u)): -i ln u.
ExtComplex MinusILn(ExtComplex u) {
    ExtComplex p = Polar(u);
    return ExtComplex(p.imag(), -LnOfMagnitude(p.real()));
}

// The inverse functions as their formulas read, for operands with a NaN
// part; everything else goes to the kernels, which compute the same
// branches more accurately.
ExtComplex ASinByRule(ExtComplex z) { return MinusILn(TimesI(z) + Sqrt(1.0L - CxMulOp(z, z))); }
ExtComplex ACosByRule(ExtComplex z) { return MinusILn(z + TimesI(Sqrt(1.0L - CxMulOp(z, z)))); }
ExtComplex ATanByRule(ExtComplex z) {
    ExtComplex w = Ln(1.0L - TimesI(z)) - Ln(1.0L + TimesI(z));
    return ExtComplex(-0.5L * w.imag(), 0.5L * w.real());  // (i / 2) w
}
ExtComplex ACoshByRule(ExtComplex z) { return Ln(z + Sqrt(CxMulOp(z, z) - 1.0L)); }
ExtComplex ATanhByRule(ExtComplex z) { return 0.5L * (Ln(1.0L + z) - Ln(1.0L - z)); }

ExtComplex CxASinOp(ExtComplex z) { return HasNaN(z) ? ASinByRule(z) : CxASin(z); }
ExtComplex CxACosOp(ExtComplex z) { return HasNaN(z) ? ACosByRule(z) : CxACos(z); }
// A real part equal to 0 is +0: the operand's (NaN counting as 0), and the
// result's, which the formula and the kernel may leave -0 on the imaginary
// axis.
ExtComplex CxATanOp(ExtComplex z) {
    if (RuleEq(z.real(), 0)) z.real(0.0L);
    ExtComplex w = HasNaN(z) ? ATanByRule(z) : CxATan(z);
    if (w.real() == 0) w.real(0.0L);
    return w;
}
ExtComplex CxASinhOp(ExtComplex z) {
    if (!HasNaN(z)) return CxASinh(z);
    return TimesI(ASinByRule(ExtComplex(z.imag(), -z.real())));  // i arcsin(-iz)
}
ExtComplex CxACoshOp(ExtComplex z) {
    ExtComplex w = HasNaN(z) ? ACoshByRule(z) : CxACosh(z);
    Ext p = w.real(), q = w.imag();
    if (RuleLt(p, 0)) {
        p = -p;
        q = -q;
    }
    // The imaginary part of a result on or next to the cut is made positive.
    if (RuleLe(q, -kPi) || (RuleLt(p, 2e-16) && RuleLt(q, 0))) q = -q;
    return ExtComplex(p, q);
}
ExtComplex CxATanhOp(ExtComplex z) { return HasNaN(z) ? ATanhByRule(z) : CxATanh(z); }
ExtComplex CxSincOp(ExtComplex z) { return RuleZero(z) ? ExtComplex(1.0L, 0.0L) : CxSinc(z); }

// ---- the forms of the slots ----

template <class T, Ext (*Op)(Ext)>
void Unary(const T* x, T* r) {
    Put(r, Op(Get(x)));
}
template <class T, Ext (*Op)(Ext, Ext)>
void Binary(const T* a, const T* b, T* r) {
    Put(r, Op(Get(a), Get(b)));
}
template <class T, ExtComplex (*Op)(ExtComplex)>
void Complex(const T* z, T* r) {
    PutCx(r, Op(GetCx(z)));
}
template <class T, ExtComplex (*Op)(ExtComplex, ExtComplex)>
void ComplexBinary(const T* a, const T* b, T* r) {
    PutCx(r, Op(GetCx(a), GetCx(b)));
}

template <class T>
void MantExp(const T* px, T* pm, T* pe) {
    Ext x = Get(px), m, e;
    if (RuleEq(x, 0)) {
        m = e = x;  // zeros and NaN give themselves
    } else {
        ExtFrExp(x, &e, &m);  // an infinity gives itself and +Inf
    }
    PutIf(pm, m);
    PutIf(pe, e);
}

template <class T>
void SinCos(const T* px, T* ps, T* pc) {
    double x = static_cast<double>(Get(px));
    Ext s = std::sin(x), c = std::cos(x);
    PutIf(ps, s);
    PutIf(pc, c);
}

template <class T>
void Rem(const T* px, const T* py, T* pr) {
    T x, y;
    std::memcpy(&x, px, sizeof x);
    std::memcpy(&y, py, sizeof y);
    Ext q, r;
    FloorDivide(x, y, &q, &r);
    Put(pr, r);
}

template <class T>
void QuoRem(const T* px, const T* py, T* pq, T* pr) {
    T x, y;
    std::memcpy(&x, px, sizeof x);
    std::memcpy(&y, py, sizeof y);
    Ext q, r;
    FloorDivide(x, y, &q, &r);
    PutIf(pq, q);
    PutIf(pr, r);
}

template <class T>
void MaxMin(const T* px, const T* py, T* pmax, T* pmin) {
    Ext x = Get(px), y = Get(py);
    Ext max = RuleLt(x, y) ? y : x;
    Ext min = RuleLe(x, y) ? x : y;
    PutIf(pmax, max);
    PutIf(pmin, min);
}

template <class T>
void Scale(const T* pa, const int32_t* pb, T* pr) {
    T a;
    int32_t b;
    std::memcpy(&a, pa, sizeof a);
    std::memcpy(&b, pb, sizeof b);
    Put(pr, ScaleOf(a, b));
}

template <class T>
void CxSinCos(const T* pz, T* ps, T* pc) {
    ExtComplex z = GetCx(pz);
    ExtComplex s = CxSin(z), c = CxCos(z);
    if (ps) PutCx(ps, s);
    if (pc) PutCx(pc, c);
}

// ---- predicates and comparisons ----

bool IsZeroOp(Ext x) { return RuleEq(x, 0); }
bool IsNotZeroOp(Ext x) { return !RuleEq(x, 0); }
bool IsGEZeroOp(Ext x) { return !RuleLt(x, 0); }
bool IsLEZeroOp(Ext x) { return RuleLe(x, 0); }
bool IsGTZeroOp(Ext x) { return !RuleLe(x, 0); }
bool IsLTZeroOp(Ext x) { return RuleLt(x, 0); }
bool EqOp(Ext a, Ext b) { return RuleEq(a, b); }
bool NeOp(Ext a, Ext b) { return !RuleEq(a, b); }
bool GeOp(Ext a, Ext b) { return !RuleLt(a, b); }
bool LeOp(Ext a, Ext b) { return RuleLe(a, b); }
bool GtOp(Ext a, Ext b) { return !RuleLe(a, b); }
bool LtOp(Ext a, Ext b) { return RuleLt(a, b); }

// ---- extended variants that need only a copy or a test ----

void CopyExt(Ext80* dst, const Ext80* src) { std::memmove(dst, src, kExtSize); }

}  // namespace

// ---- the slots ----

#define RT_UNARY(Name, line)                                                                                  \
    extern "C" void RTMath##Name##Sgl(const float* x, float* r) noexcept { Unary<float, Name##Op>(x, r); }    \
    extern "C" void RTMath##Name##Dbl(const double* x, double* r) noexcept { Unary<double, Name##Op>(x, r); } \
    extern "C" void RTMath##Name##Ext(const Ext80*, Ext80*) noexcept { Report(line); }

#define RT_UNARY_SD(Name)                                                                                  \
    extern "C" void RTMath##Name##Sgl(const float* x, float* r) noexcept { Unary<float, Name##Op>(x, r); } \
    extern "C" void RTMath##Name##Dbl(const double* x, double* r) noexcept { Unary<double, Name##Op>(x, r); }

RT_UNARY_SD(Abs)
extern "C" void RTMathAbsExt(const Ext80* x, Ext80* r) noexcept {
    CopyExt(r, x);
    r->signExp = static_cast<uint16_t>(r->signExp & 0x7FFF);
}
RT_UNARY_SD(Round)
extern "C" void RTMathRoundExt(const Ext80* x, Ext80* r) noexcept {
    double d;
    ConvertNum(kNumExt, x, kNumDbl, &d);
    double rounded = static_cast<double>(RoundOp(d));
    ConvertNum(kNumDbl, &rounded, kNumExt, r);
    Report(114);
}
RT_UNARY_SD(Negate)
extern "C" void RTMathNegateExt(const Ext80* x, Ext80* r) noexcept {
    CopyExt(r, x);
    r->signExp = static_cast<uint16_t>(r->signExp ^ 0x8000);
}
RT_UNARY(Sqrt, 171)
RT_UNARY(Ln, 200)
RT_UNARY(Log10, 241)
RT_UNARY(Log2, 272)
RT_UNARY(Ln1P, 319)
RT_UNARY(Exp, 342)
RT_UNARY(ExpM1, 361)
RT_UNARY(Exp10, 388)
RT_UNARY(Exp2, 419)
RT_UNARY(Recip, 442)
RT_UNARY(Ceil, 485)
RT_UNARY(Floor, 540)
RT_UNARY(Incr, 571)
RT_UNARY(Decr, 590)
RT_UNARY(Sign, 615)
RT_UNARY(Sin, 637)
RT_UNARY(Cos, 656)
RT_UNARY(Tan, 675)
RT_UNARY(Sec, 694)
RT_UNARY(Csc, 713)
RT_UNARY(Cot, 732)
RT_UNARY(ASin, 763)
RT_UNARY(ACos, 794)
RT_UNARY(ATan, 813)
RT_UNARY(Sinh, 832)
RT_UNARY(Cosh, 851)
RT_UNARY(Tanh, 870)
RT_UNARY(ASinh, 901)
RT_UNARY(ACosh, 933)
RT_UNARY(ATanh, 979)
RT_UNARY(Sinc, 999)
#undef RT_UNARY
#undef RT_UNARY_SD

extern "C" void RTMathMantExpSgl(const float* x, float* m, float* e) noexcept { MantExp(x, m, e); }
extern "C" void RTMathMantExpDbl(const double* x, double* m, double* e) noexcept { MantExp(x, m, e); }
// Built from the base-2 logarithm, floor, subtraction and power of 2, none
// of which computes here; zeros, NaN and infinities need only a copy.
extern "C" void RTMathMantExpExt(const Ext80* x, Ext80* m, Ext80* e) noexcept {
    Ext v = GetExt(x);
    if (RuleEq(v, 0) || std::isinf(v)) {
        Ext80 value, exponent;
        CopyExt(&value, x);
        if (std::isinf(v))
            PutExt(&exponent, gPlusInfDbl);
        else
            exponent = value;
        if (m) CopyExt(m, &value);
        if (e) CopyExt(e, &exponent);
        return;
    }
    Report(272);
    Report(540);
    Report(2833);
    Report(419);
}

extern "C" void RTMathSinCosSgl(const float* x, float* s, float* c) noexcept { SinCos(x, s, c); }
extern "C" void RTMathSinCosDbl(const double* x, double* s, double* c) noexcept { SinCos(x, s, c); }
extern "C" void RTMathSinCosExt(const Ext80*, Ext80*, Ext80*) noexcept {
    Report(637);
    Report(656);
}

extern "C" void RTMathRemSgl(const float* x, const float* y, float* r) noexcept { Rem(x, y, r); }
extern "C" void RTMathRemDbl(const double* x, const double* y, double* r) noexcept { Rem(x, y, r); }
extern "C" void RTMathRemExt(const Ext80*, const Ext80*, Ext80*) noexcept { Report(3105); }
extern "C" void RTMathRem2Sgl(const float* x, const float* y, float* r) noexcept { Rem(x, y, r); }
extern "C" void RTMathRem2Dbl(const double* x, const double* y, double* r) noexcept { Rem(x, y, r); }
extern "C" void RTMathRem2Ext(const Ext80*, const Ext80*, Ext80*) noexcept { Report(3140); }

#define RT_BINARY(Name, line)                                                                 \
    extern "C" void RTMath##Name##Sgl(const float* a, const float* b, float* r) noexcept {    \
        Binary<float, Name##Op>(a, b, r);                                                     \
    }                                                                                         \
    extern "C" void RTMath##Name##Dbl(const double* a, const double* b, double* r) noexcept { \
        Binary<double, Name##Op>(a, b, r);                                                    \
    }                                                                                         \
    extern "C" void RTMath##Name##Ext(const Ext80*, const Ext80*, Ext80*) noexcept { Report(line); }
RT_BINARY(Add, 2813)
RT_BINARY(Sub, 2833)
RT_BINARY(Mul, 2853)
RT_BINARY(Div, 2873)
RT_BINARY(LogBase, 2905)
RT_BINARY(Power, 2938)
RT_BINARY(ATan2, 3022)
#undef RT_BINARY

extern "C" void RTMathScaleSgl(const float* a, const int32_t* b, float* r) noexcept { Scale(a, b, r); }
extern "C" void RTMathScaleDbl(const double* a, const int32_t* b, double* r) noexcept { Scale(a, b, r); }
extern "C" void RTMathScaleExt(const Ext80*, const int32_t*, Ext80*) noexcept { Report(3042); }

extern "C" void RTMathQuoRemSgl(const float* x, const float* y, float* q, float* r) noexcept { QuoRem(x, y, q, r); }
extern "C" void RTMathQuoRemDbl(const double* x, const double* y, double* q, double* r) noexcept { QuoRem(x, y, q, r); }
extern "C" void RTMathQuoRemExt(const Ext80*, const Ext80*, Ext80*, Ext80*) noexcept { Report(3071); }

extern "C" void RTMathMaxMinSgl(const float* x, const float* y, float* mx, float* mn) noexcept { MaxMin(x, y, mx, mn); }
extern "C" void RTMathMaxMinDbl(const double* x, const double* y, double* mx, double* mn) noexcept {
    MaxMin(x, y, mx, mn);
}
extern "C" void RTMathMaxMinExt(const Ext80*, const Ext80*, Ext80*, Ext80*) noexcept { Report(1491); }

#define RT_COMPLEX_SD(Name, Op)                                                                        \
    extern "C" void RTMath##Name##Sgl(const float* z, float* r) noexcept { Complex<float, Op>(z, r); } \
    extern "C" void RTMath##Name##Dbl(const double* z, double* r) noexcept { Complex<double, Op>(z, r); }
#define RT_COMPLEX(Name, Op, line) \
    RT_COMPLEX_SD(Name, Op)        \
    extern "C" void RTMath##Name##Ext(const Ext80*, Ext80*) noexcept { Report(line); }
RT_COMPLEX(CxRecip, CxRecip, 1598)
RT_COMPLEX(CxSin, CxSin, 2110)
RT_COMPLEX(CxCos, CxCos, 2143)
RT_COMPLEX(CxTan, CxTan, 2176)
RT_COMPLEX_SD(CxCot, CxCot)
extern "C" void RTMathCxCotExt(const Ext80*, Ext80*) noexcept {
    Report(2176);
    Report(1598);
}
RT_COMPLEX(CxASin, CxASinOp, 2293)
RT_COMPLEX(CxACos, CxACosOp, 2338)
RT_COMPLEX(CxATan, CxATanOp, 2384)
RT_COMPLEX(CxSinh, CxSinh, 2416)
RT_COMPLEX(CxCosh, CxCosh, 2442)
RT_COMPLEX(CxTanh, CxTanh, 2474)
RT_COMPLEX(CxASinh, CxASinhOp, 2514)
RT_COMPLEX(CxACosh, CxACoshOp, 2571)
RT_COMPLEX(CxATanh, CxATanhOp, 2623)
RT_COMPLEX_SD(CxSinc, CxSincOp)
// Built from the zero test, the sine and the division: only the zero test
// computes here.
extern "C" void RTMathCxSincExt(const Ext80* z, Ext80* r) noexcept {
    if (RuleEq(GetExt(z), 0) && RuleEq(GetExt(z + 1), 0)) {
        PutExt(r, 1.0L);
        PutExt(r + 1, 0.0L);
        return;
    }
    Report(2110);
    Report(1569);
}
#undef RT_COMPLEX
#undef RT_COMPLEX_SD

extern "C" void RTMathCxSinCosSgl(const float* z, float* s, float* c) noexcept { CxSinCos(z, s, c); }
extern "C" void RTMathCxSinCosDbl(const double* z, double* s, double* c) noexcept { CxSinCos(z, s, c); }
extern "C" void RTMathCxSinCosExt(const Ext80*, Ext80*, Ext80*) noexcept {
    Report(2110);
    Report(2143);
}

extern "C" void RTMathCxAddSgl(const float* a, const float* b, float* r) noexcept {
    ComplexBinary<float, CxAddOp>(a, b, r);
}
extern "C" void RTMathCxAddDbl(const double* a, const double* b, double* r) noexcept {
    ComplexBinary<double, CxAddOp>(a, b, r);
}
extern "C" void RTMathCxAddExt(const Ext80*, const Ext80*, Ext80*) noexcept {
    Report(2813);
    Report(2813);
}
extern "C" void RTMathCxMulSgl(const float* a, const float* b, float* r) noexcept {
    ComplexBinary<float, CxMulOp>(a, b, r);
}
extern "C" void RTMathCxMulDbl(const double* a, const double* b, double* r) noexcept {
    ComplexBinary<double, CxMulOp>(a, b, r);
}
extern "C" void RTMathCxMulExt(const Ext80*, const Ext80*, Ext80*) noexcept { Report(1532); }

// Extended predicates and = and != go by the value, under the NaN rule as
// the other precisions do: the sign-exponent word alone would make -0
// negative and unequal to +0, a denormal zero, and NaN unequal to 0.
#define RT_PREDICATE(Name)                                                                              \
    extern "C" int32_t RTMath##Name##Sgl(const float* x) noexcept { return Name##Op(Get(x)) ? 1 : 0; }  \
    extern "C" int32_t RTMath##Name##Dbl(const double* x) noexcept { return Name##Op(Get(x)) ? 1 : 0; } \
    extern "C" int32_t RTMath##Name##Ext(const Ext80* x) noexcept { return Name##Op(GetExt(x)) ? 1 : 0; }
RT_PREDICATE(IsZero)
RT_PREDICATE(IsNotZero)
RT_PREDICATE(IsGEZero)
RT_PREDICATE(IsLEZero)
RT_PREDICATE(IsGTZero)
RT_PREDICATE(IsLTZero)
#undef RT_PREDICATE

extern "C" int32_t RTMathIsNaNSgl(const float* x) noexcept { return ClassifyFloatNumber(x, kNumSgl) == kFPNaN; }
extern "C" int32_t RTMathIsNaNDbl(const double* x) noexcept { return ClassifyFloatNumber(x, kNumDbl) == kFPNaN; }
extern "C" int32_t RTMathIsNaNExt(const Ext80* x) noexcept { return ClassifyFloatNumber(x, kNumExt) == kFPNaN; }

#define RT_COMPARISON_SD(Name)                                                        \
    extern "C" int32_t RTMath##Name##Sgl(const float* a, const float* b) noexcept {   \
        return Name##Op(Get(a), Get(b)) ? 1 : 0;                                      \
    }                                                                                 \
    extern "C" int32_t RTMath##Name##Dbl(const double* a, const double* b) noexcept { \
        return Name##Op(Get(a), Get(b)) ? 1 : 0;                                      \
    }
#define RT_ORDERED(Name, line)                                                  \
    RT_COMPARISON_SD(Name)                                                      \
    extern "C" int32_t RTMath##Name##Ext(const Ext80*, const Ext80*) noexcept { \
        Report(line);                                                           \
        return 0;                                                               \
    }
RT_COMPARISON_SD(Eq)
extern "C" int32_t RTMathEqExt(const Ext80* a, const Ext80* b) noexcept { return EqOp(GetExt(a), GetExt(b)); }
RT_COMPARISON_SD(Ne)
extern "C" int32_t RTMathNeExt(const Ext80* a, const Ext80* b) noexcept { return NeOp(GetExt(a), GetExt(b)); }
RT_ORDERED(Ge, 1387)
RT_ORDERED(Le, 1420)
RT_ORDERED(Gt, 1444)
RT_ORDERED(Lt, 1464)
#undef RT_ORDERED
#undef RT_COMPARISON_SD
