// Test seam of VI profiling: the processor-time clock and the subVIs of a
// VI (its hierarchy), each replaceable (null restores the default).
#pragma once
#include "qvsource/exec/profvi.h"

typedef void (*ProfClockProc)(uint32_t out[2]);
void ProfSetClock(ProfClockProc clock);
// Fills up to max subVI handles of the VI; their number.
typedef int32_t (*ProfSubVIsProc)(VIHandle vi, VIHandle* out, int32_t max);
void ProfSetSubVIs(ProfSubVIsProc proc);
