// Numeric coercion in bulk: one conversion loop per pair of numeric kinds,
// each giving for every value exactly what ConvertNum gives, so that arrays
// and blocks of numbers convert without ConvertNum's dispatch per element.
#pragma once
#include "mgsource/numkind.h"

// Converts n values of one kind, sStride bytes apart from src, into another
// kind, dStride bytes apart from dst. The blocks must not overlap.
typedef void (*NumConvertLoop)(const uint8_t* src, int32_t sStride, uint8_t* dst, int32_t dStride, int32_t n);

// The loop of a kind pair (low 4 bits of each); null when either names no
// number (0 or 15).
NumConvertLoop NumConvertLoopFor(NumKind from, NumKind to);
