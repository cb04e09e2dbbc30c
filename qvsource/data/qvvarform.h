// The engine form of a variant inside flattened data: big-endian (native
// with flag 0x10) total length T including its own 4 bytes, the TD in
// standard form, the data flattened with it, then the attribute list
// flattened with the attribute-list TD. Readers check every TD whole
// before use and bound the nesting of variants in variants.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datahooks.h"

struct QvVariant;

// Deepest nesting of variants inside variants a reader accepts.
constexpr int32_t kQvVariantMaxDepth = 128;

extern "C" {
// Null is written as the empty variant; out null only measures. T.
int32_t FlattenQvVariant(const QvVariant* v, uint8_t* out, int32_t flags);
// T, or remaining + 1 when the form is short or malformed (the variant is
// then empty). An empty result is destroyed and *v nulled. v null checks
// the form and keeps nothing.
int32_t UnflattenQvVariant(const uint8_t* in, QvVariant** v, int32_t remaining, int32_t flags);
// v null passes over the form. 0, 1 malformed, 2 memory, or the routine's
// error.
MgErr UnflattenQvVariantRead(QvVariant** v, DataReadProc read, void* context, int32_t flags);
}

// Whether a valid TD from outside may not become a variant's: what the
// data operations refuse, and what a variant's comparisons or its writer
// would treat as a fault of the engine (the older 16-bit Boolean, codes
// without a comparison rule, refnums of kinds 6 and 10).
bool QvVariantTDRefused(const TD* td);
