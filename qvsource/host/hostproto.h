// The host protocol's server: its start-up and shutdown, the host-link
// connection jar, the start-up libraries and links the host registered, and
// the main-thread handlers and notices of the host link.
#pragma once
#include "mgsource/mgtypes.h"

MgErr FPProtoSrvrStart();
void RQVShutdown();
MgErr RQVNewConnJar();
void RQVDisposeConnJar();
void RQVLoadStartupDLLs();
void RQVCheckStartupLinks();
// 1 when the host link must stay up, so the quit is retried later.
int32_t RQVDisconnectAtExit();
// 1: panels are shown on the host.
int32_t RQVPanelsOnHost();
void RQVHandlePostedSend(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7);
void RQVPayloadReadDone(uint32_t a1, uint32_t a2);
void RQVHandleHostEcho(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7);
// Request 21: the step-suspended notice for the VI's first data space.
void RQVSendStepSuspended(uint32_t vi);
// The host notices that a subVI's panel opens or closes.
void RQVSendOpenSubVIPanel(uint32_t vi, int32_t one, uint32_t qe, int32_t notSentToRemote);
void RQVSendCloseSubVIPanel(uint32_t vi, int32_t one, uint32_t qe, int32_t notSentToRemote);
