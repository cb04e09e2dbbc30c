// VI run control: the main-thread handlers of the run-control requests and
// the abort of a data space.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

void HandleTopLevelRunEnd(uint32_t dataSpace);
void HandleDSFinishRequest(uint32_t dataSpace);
void HandleStopVIRequest(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
// Aborts the top-level run of the data space recorded in the handle.
void AbortTopLevelOf(DSHandle dataSpace);
MgErr AbortDS(VIDataSpace* dataSpace, int32_t mode);
