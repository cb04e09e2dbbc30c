// The clean-up table (cleantbl.h).
#include "qvsource/exec/cleantbl.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the clean-up table exists ----
// There is no run control to name the top-level VI of a call: a
// registration is refused as from a thread with no current QE, a removal
// finds nothing, and there is nothing to run.

int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why) {
    StandInCall("RTSetCleanupProcEx", StandInWord(reinterpret_cast<void*>(proc)), data, static_cast<uint32_t>(mode));
    if (why) *why = mode == 0 ? 2 : 1;
    return 0;
}

extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode) {
    return RTSetCleanupProcEx(proc, data, mode, nullptr);
}

void RunCleanupProcs(VIDataSpace* topLevel, int32_t atEnd) {
    StandInCall("RunCleanupProcs", StandInWord(topLevel), static_cast<uint32_t>(atEnd));
}
