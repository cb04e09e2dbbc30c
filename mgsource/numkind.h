// Numeric kinds and conversion.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" int32_t Pin(int32_t value, int32_t low, int32_t high);
