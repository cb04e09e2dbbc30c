// Coercion: a value described by one TD converted into the place described
// by another TD of a compatible type. Numbers convert between kinds, enums
// by item name, strings into bounded strings and string slices, arrays
// into arrays of another element type or into array slices (views that own
// nothing), clusters and unions element by element; variants, waveforms
// and OLE variants go through their hooks (datahooks.h, olevariant.h).
//
// Compatibility is decided beforehand by comparing the TDs; a pairing that
// should never meet is reported through DBAssert with source "data". After
// such a report nothing reads or writes one code's data as another's (the
// result is then 1 and the destination unchanged), while what stays safe
// goes on: element counts up to the shorter list, refnum kinds, bounded
// sizes clamped to what the data holds.
//
// Results: 0; 1 (a null source or destination, a mismatch as above, fixed
// blocks of different sizes); 2 (a fixed array without exactly its TD's
// capacity, out of memory); or what a hook answers.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

MgErr CoerceData(const TD* srcTD, const TD* dstTD, const void* src, void* dst);
MgErr CoerceArray(const TD* srcTD, const TD* dstTD, ArrayHandle src, ArrayHandle* dst);
MgErr CoerceSliceToArray(const TD* srcTD, const TD* dstTD, const ArraySlice* src, ArrayHandle* dst);
// The destination slice becomes a view of the source (a null destination
// does nothing).
void ArrayToSliceView(const TD* srcTD, const TD* dstTD, ArrayHandle src, ArraySlice* dst);
void SliceToSliceView(const TD* srcTD, const TD* dstTD, const ArraySlice* src, ArraySlice* dst);
// Coerces a block element by element over two layouts of ndims {size,
// stride in bytes} pairs, outermost first: destination positions past the
// source's size are reset, source positions past the destination's are
// not visited. The first non-zero result stops the walk.
MgErr CoerceStrided(const TD* srcElemTD, const TD* dstElemTD, const uint8_t* src, uint8_t* dst, int32_t ndims,
                    const ArraySliceDim* srcDims, const ArraySliceDim* dstDims);
// Resets every element of a block of that layout.
MgErr ResetStrided(const TD* elemTD, uint8_t* p, int32_t ndims, const ArraySliceDim* dims);

}  // extern "C"
