// The clean-up table: procedures that libraries and engine components
// register against a VI, run when its top-level run ends.
//
// Stand-in until the clean-up table exists: the same declarations, over a
// small list of entries keyed by the top-level data space.
#pragma once
#include "qvsource/exec/execlayout.h"

// A clean-up procedure, called with its data word when its entry runs.
typedef MgErr (*CleanupProcPtr)(uint32_t data);

// Why RTSetCleanupProcEx changed nothing (its result 0).
enum : int32_t {
    kCleanupNoContext = 1,  // no current QE or top-level data space to register with
    kCleanupUnchanged = 2,  // nothing changed: already registered, or nothing to remove
    kCleanupNoMemory = 3,   // the table could not grow
};

// Registers (modes 1 to 5) or removes (mode 0) a clean-up procedure: 1 when
// the table changed, 0 when not.
extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode);
// The same, with the reason of a 0 in *why (when given).
int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why);
// Runs and removes the entries registered against the top-level data
// space, or every entry for null (engine exit).
void RunCleanupProcs(VIDataSpace* topLevel, int32_t atEnd);
