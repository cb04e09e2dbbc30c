// Time and date: the millisecond tick and the wrap-safe comparison of ticks.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {
uint32_t MilliSecs(void);
int32_t MillisecCmp(uint32_t a, uint32_t b);
}
