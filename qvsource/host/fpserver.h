// The remote front-panel server: its set-up, its connections (read, write,
// flush, time-outs, close) and what the application asks of the clients
// that watch a VI.
#pragma once
#include "mgsource/mgtypes.h"

void FPServerStart();
void FPPSupportInit();
// Writes queued remote-panel messages (idle step).
void FPFlushConnections();
// The connection of an id, null when none.
void* ResolveConnID(uint32_t id);
// 0, or 55 while pending, or another error.
MgErr FPReadPendingMsges(void* connection);
MgErr FPWritePendingMsgs(void* connection);
void CleanUPFPPConnections();
void FPCheckChannelTimeouts();
// Non-zero when the data space's VI or a caller is watched by a client,
// with that client's connection.
int32_t FPFindWatchedCaller(uint32_t dataSpace, void** connection, uint32_t* word);
// The host alerts of asynchronous requests (request: the AsyncRequest's
// word). 0 when sent, with the reply object that later completes the
// request: it writes the answer, fires the node's occurrence and disposes
// the request.
MgErr FPPSendOneButtonAlert(void* connection, LStrHandle message, ConstPStr button, int32_t x, int32_t y,
                            uint32_t request, void** reply, uint32_t word);
MgErr FPPSendTwoButtonBoolAlert(void* connection, LStrHandle message, ConstPStr button1, ConstPStr button2,
                                int32_t defaultButton, int32_t x, int32_t y, uint32_t request, void** reply,
                                uint32_t word);
MgErr FPPSendTwoButtonAlert(void* connection, ConstPStr text, ConstPStr button, int32_t defaultButton, uint32_t word,
                            uint32_t request, void** reply);
// The open- and close-subVI-panel messages to a watching client.
void FPPSendOpenSubVIPanel(void* connection, uint32_t vi, uint32_t qe);
void FPPSendCloseSubVIPanel(void* connection, uint32_t vi, uint32_t qe);
void HandleRemoteVIEvent(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7);
