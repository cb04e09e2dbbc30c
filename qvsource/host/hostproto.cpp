// The host protocol's server (see hostproto.h).
#include "qvsource/host/hostproto.h"

#include "qvsource/host/hostproto_seam.h"
#include "qvsource/standincalls.h"

namespace {
int32_t gStayUpAnswers = 0;
}  // namespace

void HostProtoStayUp(int32_t times) { gStayUpAnswers = times; }

// ---- Stand-in until the host protocol exists ----
// No host ever connects: the server starts without listening, the jar and
// the start-up lists are empty, and nothing keeps the link up at exit
// (unless a test asks for it).

MgErr FPProtoSrvrStart() {
    StandInCall("FPProtoSrvrStart");
    return noErr;
}
void RQVShutdown() { StandInCall("RQVShutdown"); }
MgErr RQVNewConnJar() {
    StandInCall("RQVNewConnJar");
    return noErr;
}
void RQVDisposeConnJar() { StandInCall("RQVDisposeConnJar"); }
void RQVLoadStartupDLLs() { StandInCall("RQVLoadStartupDLLs"); }
void RQVCheckStartupLinks() { StandInCall("RQVCheckStartupLinks"); }
int32_t RQVDisconnectAtExit() {
    StandInCall("RQVDisconnectAtExit");
    if (gStayUpAnswers <= 0) return 0;
    --gStayUpAnswers;
    return 1;
}
int32_t RQVPanelsOnHost() {
    StandInCall("RQVPanelsOnHost");
    return 1;
}
void RQVHandlePostedSend(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7) {
    StandInCall("RQVHandlePostedSend", a1, a2, a3, a4, a5, a6, a7);
}
void RQVPayloadReadDone(uint32_t a1, uint32_t a2) { StandInCall("RQVPayloadReadDone", a1, a2); }
void RQVHandleHostEcho(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7) {
    StandInCall("RQVHandleHostEcho", a1, a2, a3, a4, a5, a6, a7);
}
void RQVSendStepSuspended(uint32_t vi) { StandInCall("RQVSendStepSuspended", vi); }
void RQVSendOpenSubVIPanel(uint32_t vi, int32_t one, uint32_t qe, int32_t notSentToRemote) {
    StandInCall("RQVSendOpenSubVIPanel", vi, static_cast<uint32_t>(one), qe, static_cast<uint32_t>(notSentToRemote));
}
void RQVSendCloseSubVIPanel(uint32_t vi, int32_t one, uint32_t qe, int32_t notSentToRemote) {
    StandInCall("RQVSendCloseSubVIPanel", vi, static_cast<uint32_t>(one), qe, static_cast<uint32_t>(notSentToRemote));
}
