// The clean-up table: procedures that run when a VI's run ends (or the
// application exits), registered by libraries and engine components.
//
// Stand-in until the clean-up table exists: the same declarations, over a
// small list of entries keyed by the top-level data space (cleantbl.cpp).
#pragma once
#include "mgsource/mgtypes.h"

struct VIDataSpace;

// A clean-up procedure, called with its data word when its entry runs.
typedef MgErr (*CleanupProcPtr)(uint32_t data);

// Why RTSetCleanupProcEx changed nothing (its result 0).
enum : int32_t {
    kCleanupNoContext = 1,  // no current QE or top-level data space to register with
    kCleanupUnchanged = 2,  // nothing changed: already registered, or nothing to remove
    kCleanupNoMemory = 3,   // the table could not grow
};

// Registers (modes 1 to 5) or removes (mode 0) a clean-up procedure.
extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode);  // 1 changed, 0 not
// why: 1 no current QE / top-level DS, 2 nothing changed, 3 no memory
int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why);
// Runs and removes the entries registered against the top-level data
// space, or every entry for null (engine exit).
void RunCleanupProcs(VIDataSpace* topLevel, int32_t atEnd);
