// The type cast of compiled code: a value of one type read again as a value
// of another through its big-endian byte image. The image is a handle laid
// out as a string: a string is its own image; elements of 1-, 2- and 4-byte
// codes (integers, SGL, enums, Booleans, refnums) are their memory bytes in
// reverse order; every other element is its flattened form. With the older
// Boolean form (flag 1) a Boolean is the 16-bit word 0x8000 or 0, and an
// array of them is packed 16 to a word from bit 15 down.
//
// Values the cast reads and writes: strings; arrays (a source of any
// dimension count, read in row order; a destination of one dimension) and
// scalars whose elements hold no handles. Anything else (slices, elements
// holding handles, a destination of two or more dimensions, a destination
// element whose flattened form has no bytes) is refused with 1 and the
// destination left as it was.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// src is the handle itself for a string or array source (null: the empty
// value), else the address of the data; dst is the address of the
// destination's data (of its handle for a string or an array). Bit 22 of
// flags selects the older Boolean form. Results: 0; 1 (refused, or the
// image held fewer bytes than the destination's elements took); 2 (a size
// that cannot be represented, or out of memory); or the error of a resize
// or copy.
MgErr TypeCastData(const TD* const* srcBlock, int32_t srcOffset, const TD* const* dstBlock, int32_t dstOffset,
                   const void* src, void* dst, int32_t flags);
// The same with the flag itself (0, or 1 for the older Boolean form), and
// without the null-source rule of TypeCastData.
MgErr TypeCastDataEx(const TD* const* srcBlock, int32_t srcOffset, const TD* const* dstBlock, int32_t dstOffset,
                     const void* src, void* dst, int32_t flag);

}  // extern "C"

// The callback-table slots of this component.
struct CallbackSlot;
extern const CallbackSlot kTypeCastSlots[];
extern const int32_t kTypeCastSlotCount;
