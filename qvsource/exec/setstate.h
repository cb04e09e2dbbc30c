// Run states and their notices: the clean-up procedures registered against
// VIs.
#pragma once
#include "qvsource/exec/execlayout.h"

// A clean-up procedure, called with its data word when its entry runs.
typedef MgErr (*CleanupProcPtr)(uint32_t data);

// Why RTSetCleanupProcEx changed nothing (its result 0).
enum : int32_t {
    kCleanupNoContext = 1,  // no current QE or top-level data space to register with
    kCleanupUnchanged = 2,  // already registered, or nothing to remove
    kCleanupNoMemory = 3,   // the table could not grow
};

// Registers (modes 1 to 5) or removes (mode 0) a clean-up procedure: 1 when
// the table changed; else 0 with the reason in *why (when given).
int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why);
// Runs and removes the clean-up procedures of a data space, or all of them
// for null (engine exit).
void RunCleanupProcs(DSHandle dataSpace);
