// The remote front-panel server (see fpserver.h).
#include "qvsource/host/fpserver.h"

#include "qvsource/host/fpserver_seam.h"
#include "qvsource/standincalls.h"

// ---- Stand-in until the remote front-panel server exists ----
// No client ever connects: no connection resolves and no VI is watched,
// unless a test stands for a watching host (fpserver_seam.h).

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
namespace {
const FPServerFake* gFake = nullptr;
}  // namespace
void FPServerSetFake(const FPServerFake* fake) { __atomic_store_n(&gFake, fake, __ATOMIC_RELEASE); }
const FPServerFake* Fake() { return __atomic_load_n(&gFake, __ATOMIC_ACQUIRE); }

int32_t FPFindWatchedCaller(uint32_t dataSpace, void** connection, uint32_t* word) {
    StandInCall("FPFindWatchedCaller", dataSpace);
    if (connection) *connection = nullptr;
    if (word) *word = 0;
    const FPServerFake* f = Fake();
    return f && f->findWatchedCaller ? f->findWatchedCaller(dataSpace, connection, word) : 0;
}
MgErr FPPSendOneButtonAlert(void* connection, LStrHandle message, ConstPStr button, int32_t x, int32_t y,
                            uint32_t request, void** reply, uint32_t word) {
    (void)x, (void)y;
    const FPServerFake* f = Fake();
    if (f && f->sendAlert) return f->sendAlert(1, connection, message, button, nullptr, request, reply, word);
    return mgNotSupported;
}
MgErr FPPSendTwoButtonBoolAlert(void* connection, LStrHandle message, ConstPStr button1, ConstPStr button2,
                                int32_t defaultButton, int32_t x, int32_t y, uint32_t request, void** reply,
                                uint32_t word) {
    (void)defaultButton, (void)x, (void)y;
    const FPServerFake* f = Fake();
    if (f && f->sendAlert) return f->sendAlert(2, connection, message, button1, button2, request, reply, word);
    return mgNotSupported;
}
MgErr FPPSendTwoButtonAlert(void* connection, ConstPStr text, ConstPStr button, int32_t defaultButton, uint32_t word,
                            uint32_t request, void** reply) {
    (void)defaultButton;
    const FPServerFake* f = Fake();
    if (f && f->sendAlert) return f->sendAlert(3, connection, text, button, nullptr, request, reply, word);
    return mgNotSupported;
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
