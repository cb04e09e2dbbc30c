// Marshalling for calls into external libraries whose parameters are C
// pointers: before the call the handles inside a value are replaced by
// pointers to their contents (a string's characters, an array's first
// element), and saved in walk order; afterwards they are put back.
//
// The saved-handle list is a DS handle holding an i32 count, then the
// saved handles; the caller sizes it from CountDataHandles (4 + 4 x count
// bytes). Long AZ handles, paths, fixed-capacity strings (0x33) and
// variants cannot be passed as pointers: each is a failed assertion
// (source "datasupp"), left as it is and not saved, and skipped on the way
// back as well so that the list stays in step.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// *count: the handle slots of the value (data may be null: arrays then
// count 1, unions their element 0). The result is 1 when the value holds a
// union or an array whose elements hold handles, else 0.
int32_t CountDataHandles(const TD* td, const void* data, int32_t* count);
int32_t CountDataHandlesAt(const TD* const* tdBlock, int32_t tdOffset, const void* data, int32_t* count);
// copy, when given, receives the value in pointer form as well (the data
// keeps it too). 0, or 1 for a missing argument or a list too small (the
// walk stops there; PointersToHandles stops at the same place).
MgErr HandlesToPointers(void* data, void* copy, const TD* const* tdBlock, int32_t tdOffset, UHandle saved);
MgErr PointersToHandles(void* data, void* copy, const TD* const* tdBlock, int32_t tdOffset, UHandle saved);

}  // extern "C"
