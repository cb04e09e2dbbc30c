// Numeric kinds and conversion: the 14 numeric representations (the numeric
// type codes), their sizes and classes, loading and storing any of them as
// extended values, and conversion between two kinds.
#pragma once
#include "mgsource/mgtypes.h"

// Only the low 4 bits of a kind count; callers may pass a type code or a
// kind with flags above them.
typedef int32_t NumKind;
enum : int32_t {
    kNumNone = 0,
    kNumI8 = 1,
    kNumI16 = 2,
    kNumI32 = 3,
    kNumI64 = 4,
    kNumU8 = 5,
    kNumU16 = 6,
    kNumU32 = 7,
    kNumU64 = 8,
    kNumSgl = 9,
    kNumDbl = 10,
    kNumExt = 11,  // 10 bytes in data
    kNumCSgl = 12,
    kNumCDbl = 13,
    kNumCExt = 14,  // two 10-byte parts
};

// Answers of NumKindClass.
enum : int32_t {
    kNumClassSigned = 0,
    kNumClassUnsigned = 1,
    kNumClassFloat = 2,
    kNumClassComplex = 3,
    kNumClassNone = 64,
};

extern "C" {
int32_t NumKindSize(NumKind kind);
int32_t NumKindClass(NumKind kind);
// x87 forms for compiled code: NumKindLoad pushes the value (a complex one
// as imaginary part, then real part on top); NumKindStore pops it. Not for
// C++ callers, which use NumKindLoadExt and NumKindStoreExt.
void NumKindLoad(NumKind kind, const void* src);
int32_t NumKindStore(NumKind kind, void* dst);
void ConvertNum(NumKind from, const void* src, NumKind to, void* dst);
int32_t RndToNearest(double x);
int32_t Pin(int32_t value, int32_t low, int32_t high);
}

// Reads a value of any kind; answers the number of parts read (0 for kinds
// 0 and 15, which leave re and im alone; 2 for complex kinds).
int32_t NumKindLoadExt(NumKind kind, const void* src, long double* re, long double* im);
// Stores with the rounding and saturation of NumKindStore and answers its
// success flag; im is used only by complex kinds.
int32_t NumKindStoreExt(NumKind kind, void* dst, long double re, long double im);
