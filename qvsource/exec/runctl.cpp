// VI run control (see runctl.h).
#include "qvsource/exec/runctl.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run control exists ----
// No VI runs, so there is nothing to end, stop or abort.

void HandleTopLevelRunEnd(uint32_t dataSpace) { StandInCall("HandleTopLevelRunEnd", dataSpace); }
void HandleDSFinishRequest(uint32_t dataSpace) { StandInCall("HandleDSFinishRequest", dataSpace); }
void HandleStopVIRequest(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
    StandInCall("HandleStopVIRequest", a1, a2, a3, a4, a5);
}
void AbortTopLevelOf(DSHandle dataSpace) { StandInCall("AbortTopLevelOf", StandInWord(dataSpace)); }
MgErr AbortDS(VIDataSpace* dataSpace, int32_t mode) {
    StandInCall("AbortDS", StandInWord(dataSpace), static_cast<uint32_t>(mode));
    return noErr;
}
