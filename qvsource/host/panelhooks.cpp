// What the execution engine calls in the remote-panel and front-panel
// update code (see panelhooks.h).
#include "qvsource/host/panelhooks.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the remote panels and the update queue exist ----
// No update queue and no remote-panel connection is ever made.
void FPDisposePendingUpdateQueues() {}
void RFPPurgeFinishedRequests() {}
void FPDrainUpdateQueue(uint32_t queue, uint32_t dataSpace, int32_t flag) {
    StandInCall("FPDrainUpdateQueue", queue, dataSpace, static_cast<uint32_t>(flag));
}
void FPRunDeferredQueues() { StandInCall("FPRunDeferredQueues"); }
void RefreshVIWindowTitle(uint32_t vi) { StandInCall("RefreshVIWindowTitle", vi); }
