// The entry point of compiled code that reads a long string in the XML form
// back into data: the XML reader run over the string's count bytes, the
// data emptied when it fails.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// The version word handed to the reader (not consulted by it).
constexpr uint32_t kXMLReadVersion = 0x06108004;

extern "C" {
// 1102 for a null string; else the reader's error code. Bit 22 of flags
// becomes the reader's option 1. Without data the value is read into a
// temporary and dropped, so that only the error counts.
MgErr UnFlattenFromXMLString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, void* data, int32_t flags);
}
