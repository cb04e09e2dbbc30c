// Short, C and long strings.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" int32_t BlockCmp(const void* a, const void* b, int32_t n);
