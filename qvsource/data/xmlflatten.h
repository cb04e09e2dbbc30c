// The XML form of a value in a long string, for compiled code: the string
// is sized once from the XML size and the writer appends into it.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {
// *s (resized, or made when null) holds the value's XML text; with null
// data it holds as many zero bytes and count 0. 0; 2 when the text cannot
// be held by a long string (nothing allocated) or memory runs out; 74 when
// the writer ran out of room. A null address answers 0. The TD is
// (address of a TD-block pointer, byte offset); flags are not consulted.
MgErr FlattenToXMLString(LStrHandle* s, const TD* const* tdBlock, int32_t tdOffset, const void* data,
                         int32_t flags);
}
