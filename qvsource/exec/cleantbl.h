// The clean-up table: procedures that run when a VI's run ends (or the
// application exits), registered by libraries and engine components.
#pragma once
#include "mgsource/mgtypes.h"

struct VIDataSpace;

typedef MgErr (*CleanupProcPtr)(uint32_t data);
extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode);  // 1 changed, 0 not
// why: 1 no current QE / top-level DS, 2 nothing changed, 3 no memory
int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why);
void RunCleanupProcs(VIDataSpace* topLevel, int32_t atEnd);
