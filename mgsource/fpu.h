// Extended-precision and floating-point kernels: the x87 control state of
// every engine thread, classification, the extended value and its flattened
// form, the powers-of-ten table, the load and store kernels behind numeric
// kinds and the floating-point routines of callback slots 0 to 29.
//
// Compiled code keeps its operands on the x87 register stack, so the entry
// points it calls are small shims (fpslots.S) around the long double
// routines declared here, which are what C++ code calls.
#pragma once
#include <complex>

#include "mgsource/mgtypes.h"

// Control word of every engine thread: all exceptions masked, 64-bit
// significand, round to nearest.
constexpr uint16_t kFPUControlWord = 0x37F;

// Status word bits.
constexpr uint16_t kFPStatInvalid = 0x0001;
constexpr uint16_t kFPStatDenormal = 0x0002;
constexpr uint16_t kFPStatZeroDivide = 0x0004;
constexpr uint16_t kFPStatOverflow = 0x0008;
constexpr uint16_t kFPStatUnderflow = 0x0010;
constexpr uint16_t kFPStatPrecision = 0x0020;

// An extended value as it lies in data: 10 bytes, never sizeof(long double)
// (12 under -m32).
struct [[gnu::packed]] Ext80 {
    uint64_t significand;  // explicit integer bit in bit 63
    uint16_t signExp;      // sign in bit 15, exponent biased by 16383
};
static_assert(sizeof(Ext80) == 10);
static_assert(offsetof(Ext80, significand) == 0 && offsetof(Ext80, signExp) == 8);

constexpr int32_t kExtSize = 10;
constexpr int32_t kFlatExtSize = 16;

// Answers of ClassifyFloatNumber.
enum : int32_t { kFPFinite = 0, kFPMinusInf = 1, kFPPlusInf = 2, kFPNaN = 3 };

constexpr int32_t kPow10Entries = 14;
// 10^0, 10^1, 10^2, 10^4, ..., 10^4096; written once by BuildPow10Table.
extern long double gPow10Table[kPow10Entries];

typedef std::complex<long double> ExtComplex;

extern "C" {
void FPUInit(void);
uint16_t CheckFPStat(void);  // x87 form, also slot 9: touches no register of the stack
int32_t ClassifyFloatNumber(const void* value, int32_t kind);
Bool32 IsInf(double x);
Bool32 IsNaN(double x);
double Log1P(double x);
void ExtToFlatExt(const void* ext, void* flat);
void FlatExtToExt(void* ext, const void* flat);
void BuildPow10Table(void);

// x87 forms for compiled code: the Store kernels take the value from the
// top of the stack and pop it, the Load kernels push one value. Not for C++
// callers, which use the Ext... forms below.
int32_t StoreExtI8(void* dst);
int32_t StoreExtI16(void* dst);
int32_t StoreExtI32(void* dst);
int32_t StoreExtU32(void* dst);
int32_t StoreExtI64(void* dst);
int32_t StoreExtU64(void* dst);
int32_t StoreExtSgl(void* dst);
int32_t StoreExtDbl(void* dst);
int32_t StoreExtExt(void* dst);
void LoadI8Ext(const void* src);
void LoadI16Ext(const void* src);
void LoadI32Ext(const void* src);
void LoadU32Ext(const void* src);
void LoadI64Ext(const void* src);
void LoadU64Ext(const void* src);
void LoadSglExt(const void* src);
void LoadDblExt(const void* src);
void LoadExtExt(const void* src);
}

// The routines of callback slots 0 to 29 in slot order, for the callback
// table to copy. Each takes and leaves its operands on the x87 stack: a real
// operand on top; a complex one as real part on top, imaginary part below.
constexpr int32_t kFPSlotCount = 30;
extern const void* const kFPSlots[kFPSlotCount];

// ---- long double forms ----

// Stores with the saturation rules of the numeric kinds; the result is the
// success flag of NumKindStore.
int32_t ExtStoreI8(long double v, void* dst);
int32_t ExtStoreI16(long double v, void* dst);
int32_t ExtStoreI32(long double v, void* dst);
int32_t ExtStoreU32(long double v, void* dst);
int32_t ExtStoreI64(long double v, void* dst);
int32_t ExtStoreU64(long double v, void* dst);
int32_t ExtStoreSgl(long double v, void* dst);
int32_t ExtStoreDbl(long double v, void* dst);
int32_t ExtStoreExt(long double v, void* dst);

long double ExtLoadI8(const void* src);
long double ExtLoadI16(const void* src);
long double ExtLoadI32(const void* src);
long double ExtLoadU32(const void* src);
long double ExtLoadI64(const void* src);
long double ExtLoadU64(const void* src);
long double ExtLoadSgl(const void* src);
long double ExtLoadDbl(const void* src);
long double ExtLoadExt(const void* src);

// Rounds to an integer in the current rounding mode (nearest, ties to even).
long double ExtRound(long double x);
// e^x, e^x - 1, 2^x and ln(1 + x), by the x87's own kernels.
long double ExtExp(long double x);
long double ExtExpM1(long double x);
long double ExtExp2(long double x);
long double ExtLn1P(long double x);

// Slots 0-8: real kernels.
long double ExtSinh(long double x);
long double ExtCosh(long double x);
long double ExtTanh(long double x);
long double ExtASinh(long double x);
long double ExtACosh(long double x);
long double ExtATanh(long double x);
long double ExtPower(long double x, long double y);  // x to the y

// Slots 10-29: complex kernels.
ExtComplex CxACos(ExtComplex z);
ExtComplex CxACosh(ExtComplex z);
ExtComplex CxASin(ExtComplex z);
ExtComplex CxASinh(ExtComplex z);
ExtComplex CxATan(ExtComplex z);
ExtComplex CxATanh(ExtComplex z);
// (r, t) to (r cos t, r sin t), and (a, b) to (magnitude, angle).
ExtComplex CxPolarToRect(long double r, long double t);
ExtComplex CxRectToPolar(ExtComplex z);
ExtComplex CxRecip(ExtComplex z);
ExtComplex CxSinc(ExtComplex z);
ExtComplex CxCot(ExtComplex z);
ExtComplex CxTan(ExtComplex z);
ExtComplex CxTanh(ExtComplex z);
ExtComplex CxCos(ExtComplex z);
ExtComplex CxCosh(ExtComplex z);
ExtComplex CxDiv(ExtComplex num, ExtComplex den);
// Binary exponent and significand (in [1, 2)) of one part; a zero gives
// itself for both.
void ExtFrExp(long double x, long double* exponent, long double* significand);
ExtComplex CxSin(ExtComplex z);
ExtComplex CxSinh(ExtComplex z);
