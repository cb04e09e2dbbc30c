// Data-space debugging hooks (see dsdebug.h).
#include "qvsource/exec/dsdebug.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the data-space hooks exist ----
// No subVI is ever debugged or highlighted.

void UpdateSubVIRunState(uint32_t vi) { StandInCall("UpdateSubVIRunState", vi); }
void HandleSubVIEnterNotify(uint32_t a2, uint32_t a3, uint32_t a4) {
    StandInCall("HandleSubVIEnterNotify", a2, a3, a4);
}
void HandleDebugDisplayRequest(uint32_t dataSpace, uint32_t qe) {
    StandInCall("HandleDebugDisplayRequest", dataSpace, qe);
}
void HandleBreakpointHitRequest(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    StandInCall("HandleBreakpointHitRequest", a1, a2, a3, a4);
}
