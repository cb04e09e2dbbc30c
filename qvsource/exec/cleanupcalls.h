// What the queue and notifier factories ask of the clean-up table of run
// control: registering a procedure to run when the top-level VI of the
// calling chain stops (mode 2), and removing it again (mode 0). The table
// is not built yet; cleanupcalls.cpp answers for it until it is.
#pragma once
#include "mgsource/mgtypes.h"

// A clean-up procedure gets the data word it was registered with.
typedef MgErr (*CleanupProcPtr)(uint32_t data);

constexpr int32_t kCleanupRemove = 0;
constexpr int32_t kCleanupAtTopLevelEnd = 2;

extern "C" {
// 1 when the table changed, 0 otherwise (a registration refused, or a
// removal that found nothing).
int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode);
}
