// Numeric primitives: the mathematical functions of floating-point numbers
// that compiled VI code calls through callback slots 51 to 287 (rounding,
// logarithms and exponentials, trigonometric and hyperbolic functions and
// their inverses, predicates, comparisons, and the same for complex numbers).
//
// Every operation exists in three precisions in consecutive slots: single,
// double and extended. All are cdecl and take their operands and results by
// address (4, 8 or 10 bytes a value; a complex value is two of them, real
// part first); predicates and comparisons answer 1 or 0. Each leaves the x87
// stack empty and its control word as it found it (0x37F for compiled code).
//
// One rule decides every test against NaN: a comparison with a NaN operand
// counts as both equal and less. So ln(NaN) is minus infinity (NaN "equals"
// 0), sinc(NaN) is 1 and NaN < 0 is true.
//
// Single and double variants compute in extended precision and round once
// on store. Most extended variants are not supported on this target: they
// report a check (DevAssert, source "rtmath", the operation's line) and leave
// their results as they were.
#pragma once
#include "mgsource/fpu.h"
#include "mgsource/mgtypes.h"

extern "C" {

// Unary real functions: (operand, result).
#define RTMATH_UNARY(Name)                                       \
    void RTMath##Name##Sgl(const float* x, float* r) noexcept;   \
    void RTMath##Name##Dbl(const double* x, double* r) noexcept; \
    void RTMath##Name##Ext(const Ext80* x, Ext80* r) noexcept;
RTMATH_UNARY(Abs)     // 51-53: sign cleared (extended: bit 15)
RTMATH_UNARY(Round)   // 54-56: to nearest, ties to even; a zero result is +0
RTMATH_UNARY(Negate)  // 57-59: sign changed (extended: bit 15)
RTMATH_UNARY(Sqrt)    // 60-62
RTMATH_UNARY(Ln)      // 63-65: 0 (and NaN) give -Inf, negative numbers NaN
RTMATH_UNARY(Log10)   // 66-68
RTMATH_UNARY(Log2)    // 69-71
RTMATH_UNARY(Ln1P)    // 72-74: ln(1 + x)
RTMATH_UNARY(Exp)     // 75-77
RTMATH_UNARY(ExpM1)   // 78-80: e^x - 1
RTMATH_UNARY(Exp10)   // 81-83
RTMATH_UNARY(Exp2)    // 84-86
RTMATH_UNARY(Recip)   // 87-89: 1 / x
RTMATH_UNARY(Ceil)    // 90-92
RTMATH_UNARY(Floor)   // 93-95
RTMATH_UNARY(Incr)    // 96-98: x + 1
RTMATH_UNARY(Decr)    // 99-101: x - 1
RTMATH_UNARY(Sign)    // 102-104: NaN, 0, 1 or -1
RTMATH_UNARY(Sin)     // 105-107
RTMATH_UNARY(Cos)     // 108-110
RTMATH_UNARY(Tan)     // 111-113
RTMATH_UNARY(Sec)     // 114-116: 1 / cos x
RTMATH_UNARY(Csc)     // 117-119: 1 / sin x
RTMATH_UNARY(Cot)     // 120-122: 1 / tan x
RTMATH_UNARY(ASin)    // 123-125
RTMATH_UNARY(ACos)    // 126-128
RTMATH_UNARY(ATan)    // 129-131
RTMATH_UNARY(Sinh)    // 132-134
RTMATH_UNARY(Cosh)    // 135-137
RTMATH_UNARY(Tanh)    // 138-140
RTMATH_UNARY(ASinh)   // 141-143
RTMATH_UNARY(ACosh)   // 144-146: NaN below 1
RTMATH_UNARY(ATanh)   // 147-149
RTMATH_UNARY(Sinc)    // 150-152: 1 at 0 (and NaN), else sin x / x
#undef RTMATH_UNARY

// Real functions with two results: (operand, first result, second result);
// a null result address skips that result.
#define RTMATH_TWO_RESULTS(Name)                                              \
    void RTMath##Name##Sgl(const float* x, float* r1, float* r2) noexcept;    \
    void RTMath##Name##Dbl(const double* x, double* r1, double* r2) noexcept; \
    void RTMath##Name##Ext(const Ext80* x, Ext80* r1, Ext80* r2) noexcept;
// 153-155: mantissa m and exponent e with x = m 2^e and 1 <= |m| < 2; a zero
// or NaN gives itself for both, an infinity itself and +Inf.
RTMATH_TWO_RESULTS(MantExp)
RTMATH_TWO_RESULTS(SinCos)  // 156-158: sine, cosine
#undef RTMATH_TWO_RESULTS

// Real functions of two operands: (a, b, result).
#define RTMATH_BINARY(Name)                                                       \
    void RTMath##Name##Sgl(const float* a, const float* b, float* r) noexcept;    \
    void RTMath##Name##Dbl(const double* a, const double* b, double* r) noexcept; \
    void RTMath##Name##Ext(const Ext80* a, const Ext80* b, Ext80* r) noexcept;
RTMATH_BINARY(Rem)      // 159-161: x - y floor(x / y), the sign of the divisor
RTMATH_BINARY(Rem2)     // 162-164: the same
RTMATH_BINARY(Add)      // 234-236
RTMATH_BINARY(Sub)      // 237-239
RTMATH_BINARY(Mul)      // 240-242
RTMATH_BINARY(Div)      // 243-245
RTMATH_BINARY(LogBase)  // 246-248: logarithm of b to the base a
RTMATH_BINARY(Power)    // 249-251: a to the b
RTMATH_BINARY(ATan2)    // 252-254: the angle of the point (a, b)
#undef RTMATH_BINARY

// 255-257: a 2^b, b a 32-bit integer.
void RTMathScaleSgl(const float* a, const int32_t* b, float* r) noexcept;
void RTMathScaleDbl(const double* a, const int32_t* b, double* r) noexcept;
void RTMathScaleExt(const Ext80* a, const int32_t* b, Ext80* r) noexcept;

// Two operands, two results, either result address may be null.
#define RTMATH_BINARY_TWO_RESULTS(Name)                                                        \
    void RTMath##Name##Sgl(const float* x, const float* y, float* r1, float* r2) noexcept;     \
    void RTMath##Name##Dbl(const double* x, const double* y, double* r1, double* r2) noexcept; \
    void RTMath##Name##Ext(const Ext80* x, const Ext80* y, Ext80* r1, Ext80* r2) noexcept;
RTMATH_BINARY_TWO_RESULTS(QuoRem)  // 258-260: floor(x / y), x - q y
RTMATH_BINARY_TWO_RESULTS(MaxMin)  // 285-287: maximum, minimum
#undef RTMATH_BINARY_TWO_RESULTS

// Complex functions of one operand: (z, result), each two values.
#define RTMATH_COMPLEX(Name)                                     \
    void RTMath##Name##Sgl(const float* z, float* r) noexcept;   \
    void RTMath##Name##Dbl(const double* z, double* r) noexcept; \
    void RTMath##Name##Ext(const Ext80* z, Ext80* r) noexcept;
RTMATH_COMPLEX(CxRecip)  // 165-167
RTMATH_COMPLEX(CxSin)    // 168-170
RTMATH_COMPLEX(CxCos)    // 171-173
RTMATH_COMPLEX(CxTan)    // 174-176
RTMATH_COMPLEX(CxCot)    // 177-179
RTMATH_COMPLEX(CxASin)   // 180-182
RTMATH_COMPLEX(CxACos)   // 183-185
RTMATH_COMPLEX(CxATan)   // 186-188
RTMATH_COMPLEX(CxSinh)   // 189-191
RTMATH_COMPLEX(CxCosh)   // 192-194
RTMATH_COMPLEX(CxTanh)   // 195-197
RTMATH_COMPLEX(CxASinh)  // 198-200
RTMATH_COMPLEX(CxACosh)  // 201-203
RTMATH_COMPLEX(CxATanh)  // 204-206
RTMATH_COMPLEX(CxSinc)   // 207-209: (1, 0) at 0
#undef RTMATH_COMPLEX

// 210-212: complex sine and cosine, (z, sine, cosine); either may be null.
void RTMathCxSinCosSgl(const float* z, float* s, float* c) noexcept;
void RTMathCxSinCosDbl(const double* z, double* s, double* c) noexcept;
void RTMathCxSinCosExt(const Ext80* z, Ext80* s, Ext80* c) noexcept;

// Complex functions of two operands: (a, b, result).
#define RTMATH_COMPLEX_BINARY(Name)                                               \
    void RTMath##Name##Sgl(const float* a, const float* b, float* r) noexcept;    \
    void RTMath##Name##Dbl(const double* a, const double* b, double* r) noexcept; \
    void RTMath##Name##Ext(const Ext80* a, const Ext80* b, Ext80* r) noexcept;
RTMATH_COMPLEX_BINARY(CxAdd)  // 261-263
RTMATH_COMPLEX_BINARY(CxMul)  // 264-266: (a.re b.re, 0) when both imaginary parts are 0
#undef RTMATH_COMPLEX_BINARY

// Predicates: (operand) -> 1 or 0.
#define RTMATH_PREDICATE(Name)                           \
    int32_t RTMath##Name##Sgl(const float* x) noexcept;  \
    int32_t RTMath##Name##Dbl(const double* x) noexcept; \
    int32_t RTMath##Name##Ext(const Ext80* x) noexcept;
RTMATH_PREDICATE(IsNaN)      // 213-215
RTMATH_PREDICATE(IsZero)     // 216-218
RTMATH_PREDICATE(IsNotZero)  // 219-221
RTMATH_PREDICATE(IsGEZero)   // 222-224
RTMATH_PREDICATE(IsLEZero)   // 225-227
RTMATH_PREDICATE(IsGTZero)   // 228-230
RTMATH_PREDICATE(IsLTZero)   // 231-233
#undef RTMATH_PREDICATE

// Comparisons: (a, b) -> 1 or 0. The extended ordered ones are not
// supported: they report and answer 0.
#define RTMATH_COMPARISON(Name)                                           \
    int32_t RTMath##Name##Sgl(const float* a, const float* b) noexcept;   \
    int32_t RTMath##Name##Dbl(const double* a, const double* b) noexcept; \
    int32_t RTMath##Name##Ext(const Ext80* a, const Ext80* b) noexcept;
RTMATH_COMPARISON(Eq)  // 267-269
RTMATH_COMPARISON(Ne)  // 270-272
RTMATH_COMPARISON(Ge)  // 273-275
RTMATH_COMPARISON(Le)  // 276-278
RTMATH_COMPARISON(Gt)  // 279-281
RTMATH_COMPARISON(Lt)  // 282-284
#undef RTMATH_COMPARISON

}  // extern "C"
