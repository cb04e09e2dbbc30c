// The remote front-panel server (see fpserver.h).
#include "qvsource/host/fpserver.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the remote front-panel server exists ----
// No client ever connects: no connection resolves and no VI is watched.

void FPServerStart() { StandInCall("FPServerStart"); }
void FPPSupportInit() { StandInCall("FPPSupportInit"); }
// The idle step asks on every pass of the main loop: not recorded, so that
// the record keeps the calls that say something (and the pass stays cheap).
void FPFlushConnections() {}
void* ResolveConnID(uint32_t id) {
    StandInCall("ResolveConnID", id);
    return nullptr;
}
MgErr FPReadPendingMsges(void* connection) {
    StandInCall("FPReadPendingMsges", StandInWord(connection));
    return noErr;
}
MgErr FPWritePendingMsgs(void* connection) {
    StandInCall("FPWritePendingMsgs", StandInWord(connection));
    return noErr;
}
void CleanUPFPPConnections() { StandInCall("CleanUPFPPConnections"); }
void FPCheckChannelTimeouts() { StandInCall("FPCheckChannelTimeouts"); }
int32_t FPFindWatchedCaller(uint32_t dataSpace, void** connection, uint32_t* word) {
    StandInCall("FPFindWatchedCaller", dataSpace);
    if (connection) *connection = nullptr;
    if (word) *word = 0;
    return 0;
}
void FPPSendOpenSubVIPanel(void* connection, uint32_t vi, uint32_t qe) {
    StandInCall("FPPSendOpenSubVIPanel", StandInWord(connection), vi, qe);
}
void FPPSendCloseSubVIPanel(void* connection, uint32_t vi, uint32_t qe) {
    StandInCall("FPPSendCloseSubVIPanel", StandInWord(connection), vi, qe);
}
void HandleRemoteVIEvent(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7) {
    StandInCall("HandleRemoteVIEvent", a1, a2, a3, a4, a5, a6, a7);
}
