// The host link as the manager layer sees it: the temporary-folder set-up
// that the engine's entry runs first, the configuration file's path with the
// boot-time download chain, and the send queue and disconnect that the main
// loop drives. Without a host the link is never connected.
#pragma once
#include "mgsource/mgtypes.h"

constexpr int32_t kConfigPathSize = 260;

extern "C" {

void RQVInitTempDir(void);
MgErr RQVPrepareConfigFile(char* buffer);
MgErr RunKitfeedDownload(void);
void RQVDisconnect(int32_t wait);
int32_t RQVHasQueuedMsgs(void);
void RQVPumpSendQueue(void);
void RQVNoteError(int32_t err, int32_t value);
// The host's alert dialogs: 64 while no host is connected.
MgErr RQVSendOneButtonAlert(int32_t textKind, const void* message, ConstPStr button, int32_t x, int32_t y);
int32_t RQVSendTwoButtonAlert(int32_t textKind, const void* message, ConstPStr button1, ConstPStr button2,
                              int32_t defaultButton, int32_t x, int32_t y);

}  // extern "C"
