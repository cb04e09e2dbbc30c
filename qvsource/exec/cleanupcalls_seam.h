// Test seam of the clean-up table's stand-in: a test puts its own routine
// (a recording fake) in place of RTSetCleanupProc's answer; null restores
// the stand-in.
#pragma once
#include "qvsource/exec/cleanupcalls.h"

typedef int32_t (*CleanupSetProc)(CleanupProcPtr proc, uint32_t data, int32_t mode);
void CleanupCallsSetProc(CleanupSetProc proc);
