// Array reshape and array initialisation, the two primitives of compiled
// code that give an array new dimension sizes: the reshape keeps the
// source's elements in row order (from an array handle or from a strided
// view), the initialisation fills every element with copies of one value.
//
// Sizes are checked before memory is touched: a count of 0x40000000 bytes
// or more is refused with 2; new sizes of a reshape whose product cannot be
// represented give an empty array. A failed allocation or copy returns its
// error and leaves the handle's sizes describing its block. Elements with
// preallocated parts are initialised once, before anything is copied into
// them. Reports go through DBAssert with source "datasupp".
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// The element TD by reference; sizes holds one i32 per destination
// dimension, and its negative entries become 0 when they make the new
// sizes invalid. src may be the destination's own handle.
MgErr ReshapeArray(const TD* const* tdBlock, int32_t tdOffset, const ArrayHandle* src, ArrayHandle* dst,
                   int32_t srcDims, int32_t dstDims, int32_t* sizes);
MgErr ReshapeArrayFromSlice(const TD* const* tdBlock, int32_t tdOffset, const ArraySlice* src, ArrayHandle* dst,
                            int32_t srcDims, int32_t dstDims, int32_t* sizes);
// value is the element's data (a StrSlice for a string-slice element, whose
// array then holds Strings).
MgErr InitializeArray(const TD* const* tdBlock, int32_t tdOffset, const void* value, ArrayHandle* h, int32_t ndims,
                      const int32_t* sizes);

}  // extern "C"

// The callback-table slots of this component.
struct CallbackSlot;
extern const CallbackSlot kReshapeSlots[];
extern const int32_t kReshapeSlotCount;
