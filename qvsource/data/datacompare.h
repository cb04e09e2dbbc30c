// The type-driven comparison of two values for equality and ordering, as
// the variant code and the execution engine use it. Results are signed: 0
// for equal, otherwise the first difference found, negative when the first
// value orders first. Numbers order by their bytes in memory order (on this
// little-endian machine 256 orders before 1); strings by their size
// (count + 4, 0 for the empty value), then their count and text.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" int32_t CompareData(const TD* td, const void* a, const void* b);

// Whether the comparison has a rule for every code of a TD (codes such as
// 0x34 or 0x71 have none, and comparing them is a failed check).
bool TDComparable(const TD* td);
