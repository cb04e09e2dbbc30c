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

// Starts a VI: the run request of an open with run and of the VI server.
// 0 started, 1000 already running, 1003 not executable, 1035 wrong kind.
int32_t DoRunCommand(VIDataSpace* dataSpace, int32_t restartAllowed, int32_t mode);
// The top-level run of the data space: its VI enters the running state and
// its top-level QE is scheduled.
MgErr StartTopLevelRun(VIDataSpace* dataSpace);
// The top-level QE made ready at the level (its state 8, not armed, its
// node the first clump record) and, with schedule, queued.
void PrepareTopLevelQE(VIDataSpace* dataSpace, int32_t level, Bool32 schedule);
// Resets a running data space (wait: until its QEs are gone).
MgErr Reset(VIDataSpace* dataSpace, int32_t wait);
