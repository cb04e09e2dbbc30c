// In-place editing of arrays and strings for the array and string nodes of
// compiled code: inserting zeroed slices into an n-dimensional flat array,
// deleting slices (optionally handing them back as an array of their own),
// replacing part of a string, and searching and replacing in a string.
//
// The array forms know only an element size s and a header size h: a
// block of h bytes whose first ndims words are the sizes (outermost
// first), then the elements in row order. A null handle is an empty array.
//
// Results: 0, 1 (arguments out of range; nothing changes) or 2 / the
// memory manager's error (before any element has moved). Every new size
// is computed in 64 bits; one beyond 0x7FFFFFFF bytes gives 2.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// Inserts n zeroed slices before index p of dimension d.
MgErr AInsert(UHandle* array, int32_t ndims, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n);
// Removes n slices at p of dimension d. dimWord: the array's dimension
// count << 16 | the deleted part's. delHdr 0: the deleted part is not
// wanted; then elements are freed by the array TD's element TD when a TD
// reference with an offset above 0 is given.
MgErr ADelete(UHandle* array, int32_t dimWord, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n,
              int32_t delHdr, UHandle* deleted, const TD* const* tdBlock, int32_t tdOffset);
// Replaces length characters at offset by r bytes of rep; the removed
// text goes to *removed when removed is given.
MgErr ReplaceStringSubset(LStrHandle* str, const uint8_t* rep, int32_t r, int32_t offset, int32_t length,
                          LStrHandle* removed);
// Replaces the first (all: every) occurrence of the m bytes of search at
// or after offset. *out: the offset just after the last replacement, or -1.
MgErr SearchReplaceString(LStrHandle* str, const uint8_t* search, int32_t m, const uint8_t* rep, int32_t r,
                          int32_t offset, int32_t all, int32_t* out);

}  // extern "C"

// The callback-table slots of this component.
struct CallbackSlot;
extern const CallbackSlot kAInsertSlots[];
extern const int32_t kAInsertSlotCount;
