// Sizing of array handles: the TD-driven resize that disposes dropped
// elements and initialises new ones, the numeric resize for external code
// that names a type code, the flat resizes that know only an element size
// and keep spare capacity in granules, and the element-count arithmetic
// with its overflow rule. Every data operation that changes an array's
// length goes through here.
//
// Every size that could overflow is refused with 2 before memory is
// touched; a failed resize leaves the handle as it was. Reports go through
// DBAssert with source "datasupp".
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Counts of this many bytes or more are refused as out of memory.
constexpr int32_t kMaxArrayBytes = 0x40000000;

extern "C" {

// n = -1 asks for an empty array that holds on to its handle.
MgErr ArrayHandleResize(const TD* elemTD, int32_t ndims, ArrayHandle* h, int32_t n);
MgErr SetArraySize(const TD* const* tdBlock, int32_t tdOffset, int32_t ndims, ArrayHandle* h,
                   int32_t n);  // exported
MgErr SetArraySzAndInflateNewElt(const TD* const* tdBlock, int32_t tdOffset, int32_t ndims, ArrayHandle* h,
                                 int32_t n);  // exported
// code 1-30: the element is the built-in numeric TD of the code's kind;
// the handle is never left null. The caller writes the sizes.
MgErr NumericArrayResize(int32_t code, int32_t ndims, UHandle* h, int32_t n);  // exported
// The count is the first word of count (0 for null); it becomes the size.
MgErr VectorResize(const TD* elemTD, ArrayHandle* h, UHandle count);  // exported
MgErr SetVectorLength(const TD* elemTD, ArrayHandle* h, int32_t n);
MgErr ArrayResizeLike(const TD* elemTD, int32_t ndims, ArrayHandle* h, ArrayHandle src);

// ---- flat handles: a header of hdr bytes, then elements of s bytes ----
// n = -1: an empty handle that stays. The count word is not written.
MgErr FlatHandleResize(int32_t s, int32_t hdr, UHandle* h, int32_t n);  // exported
MgErr FlatVectorResize(int32_t s, int32_t hdr, UHandle* h, UHandle count);  // exported
MgErr FlatVectorResize2(int32_t s, int32_t hdr, UHandle* h, UHandle count1, UHandle count2);  // exported
MgErr FlatArrayResize(int32_t s, int32_t hdr, int32_t ndims, UHandle* h, UHandle sizes);  // exported
MgErr FlatArrayResize2(int32_t s, int32_t hdr, int32_t ndims, UHandle* h, UHandle sizes1,
                       UHandle sizes2);  // exported
MgErr SetLStrLength(LStrHandle* s, int32_t length);
MgErr DSHandleResizeOrNew(UHandle* h, int32_t size);
// Resizes the handle of element k of the cluster (an array or a string).
MgErr CINSetArraySize(UHandle h, const TD* clusterTD, int32_t k, int32_t n);  // exported

// ---- counts ----
int32_t NumElemsFromDims(int32_t ndims, const int32_t* sizes);  // -1 invalid; 1 for ndims <= 0
int32_t NumElemsFromDimPairs(int32_t ndims, const ArraySliceDim* pairs);
int32_t PackedBitArrayWords(int32_t ndims, const int32_t* sizes);  // -1 invalid
int32_t BitLength(int32_t x);
int32_t FlatCapacity(int32_t count, int32_t s);
void ClearFlatTail(UHandle h, int32_t s, int32_t hdr, int32_t oldCount, int32_t newCount, int32_t blockSize);

}  // extern "C"

// The element count of an array handle (0 for null), -1 when its sizes are
// invalid.
int32_t ArrayElemCount(ArrayHandle h, int32_t ndims);
// Disposes the elements [from, to) of s bytes each that start at first.
void DisposeElementRange(const TD* elemTD, uint8_t* first, int32_t s, int32_t from, int32_t to);
// The live elements of a block whose capacity stays (a fixed array) go
// from the first `old` to the first n: those that stop being live are
// disposed, new ones with preallocated parts initialised. Only live
// elements hold handles, so dispose finds all of them. A failed
// initialisation disposes what it made and is returned.
MgErr SetLiveElements(const TD* elemTD, uint8_t* first, int32_t s, int32_t old, int32_t n);
// Whether an array of ndims >= 2 with these sizes is empty but keeps sizes.
bool EmptyWithSizes(int32_t ndims, const int32_t* sizes, int32_t count);

// The callback-table slots and export-table entries of this component.
struct CallbackSlot;
struct ExportSection;
extern const CallbackSlot kArrayResizeSlots[];
extern const int32_t kArrayResizeSlotCount;
extern const ExportSection kArrayResizeExports;
