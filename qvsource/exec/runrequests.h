// The main-thread requests that end a run or stop a VI, as the data-space
// procedures post them: request 6 (a top-level run ended), 7 (a subVI run
// through the second entry finishes) and 8 (a node's error stops the VI).
// Each stops the QE's profile timer first when its context profiles.
#pragma once
#include "qvsource/exec/execlayout.h"

// Deferred-request sub-codes of run control.
constexpr int32_t kRequestTopLevelRunEnd = 6;
constexpr int32_t kRequestDSFinish = 7;
constexpr int32_t kRequestStopVI = 8;

extern "C" {

// Request 6 with the data space's handle.
MgErr PostTopLevelRunEnd(DSHandle dsh);
// Request 7 with the data space, once while one is queued.
MgErr PostDSFinishRequest(VIDataSpace* ds);
// Request 8 with the data space's handle, the VI, the node, the error and
// the data space's run counter, once while an equal one is queued.
MgErr PostStopVIRequest(VIDataSpace* ds, VIHandle vi, int32_t node, MgErr err);

}  // extern "C"
