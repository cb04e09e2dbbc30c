// Run states (see setstate.h).
#include "qvsource/exec/setstate.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run states exist ----
// No VI runs, so no clean-up procedure can be registered with one.

int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why) {
    StandInCall("RTSetCleanupProcEx", StandInWord(reinterpret_cast<void*>(proc)), data, static_cast<uint32_t>(mode));
    if (why) *why = mode == 0 ? kCleanupUnchanged : kCleanupNoContext;
    return 0;
}

void RunCleanupProcs(DSHandle dataSpace) { StandInCall("RunCleanupProcs", StandInWord(dataSpace)); }
