// What the execution engine calls in the remote-panel and front-panel
// update code (see panelhooks.h).
#include "qvsource/host/panelhooks.h"

// ---- Stand-in until the remote panels and the update queue exist ----
// No update queue and no remote-panel connection is ever made.
void FPDisposePendingUpdateQueues() {}
void RFPPurgeFinishedRequests() {}
