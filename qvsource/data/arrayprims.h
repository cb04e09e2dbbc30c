// In-place array primitives of compiled code: transpose of a 2-D array,
// rotation of a block or of a strided view, reversal, and the deep copy of
// a strided view's elements into consecutive places (for the reshape from
// a view). Rotations of up to 4096 bytes (1024 for strided views) park the
// wrapping elements on the stack; larger ones swap blocks in place and
// need no memory at all. Failed assertions name "datasupp".
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// The array's two sizes are followed directly by the elements. 0 or 2.
MgErr TransposeArray2D(UHandle* array, int32_t s);
// Element i of n moves to (i + k) mod n.
void RotateBlock(int32_t k, int32_t n, void* first, int32_t s);
// The same over a 1-D view {first, count, stride}.
void RotateStrided(int32_t k, const ArraySlice* view, int32_t s);
void ReverseBlock(int32_t n, void* first, int32_t s);
// Deep-copies the view's elements in row order to *dst, advancing *dst by
// dstStride and counting *remaining down, while *remaining is above 0.
// The first error of a copy is returned.
MgErr CopyStridedElements(const TD* elemTD, int32_t* remaining, const void* src, uint8_t** dst, int32_t ndims,
                          const ArraySliceDim* dims, int32_t dstStride);

}  // extern "C"
