// The host link as the manager layer sees it: the temporary-folder set-up
// that the engine's entry runs first, the configuration file's path with the
// boot-time download chain, and the send queue and disconnect that the main
// loop drives. Without a host the link is never connected.
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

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
// The exported alerts: the two above with the same arguments; text kind 48
// string handle, 52 C string, 53 short string; x and y of -32768 ask for
// the default position.
MgErr OneButtonAlert(int32_t textKind, const void* message, ConstPStr button, int32_t x, int32_t y);
int32_t TwoButtonAlert(int32_t textKind, const void* message, ConstPStr button1, ConstPStr button2,
                       int32_t defaultButton, int32_t x, int32_t y);

// The host connection; the library fetch touches two of its fields.
struct FPProtoSrvrConnection {
    int32_t readState;  // 1 or 5: no packet read in progress
    int32_t syncRead;   // set: a completed read does not post the main loop's read-next request
};
extern FPProtoSrvrConnection* gRQVConn;  // null without a host
extern int32_t gRQVConnState;            // 2 and above: accepted; 3 and above: hello done
extern int32_t gRQVDisconnectErr;        // 0 when no disconnect is pending

// Queues the library request for the host; 64 when the hello is not done
// or a disconnect is pending.
MgErr RQVSendDLLRequest(const char* fullName, const char* targetFile);
// Starts the read of the next packet from the host.
MgErr RQVReadPendingMsges(int32_t sync);
// The download log: at most 100 entries {w0, w1, w2, time, w4, text}; 2
// when full or out of memory.
MgErr RQVAppendLogEntry(int32_t w0, int32_t w1, int32_t w2, int32_t w4, const char* text);
void RQVLogDLLHandle(HMODULE module);
// The handler of kOpDLLImage (64): the payload goes to ReceiveDllImage.
void RQVHandleDLLImage(const void* payload, uint32_t length);

}  // extern "C"

// The error lists that the host protocol builds from the first error table
// the host sends: the code list (DS handle: i32 count, i32 codes) and the
// text list (DS handle: i32 count, one LStrHandle per code). Both null until
// then; once made they are not changed, and only their copy is handed out.
void HostErrorLists(UHandle* codes, UHandle* texts);

constexpr int32_t kDownloadLogMax = 100;

// The exported alerts.
extern const ExportSection kHostLinkExports;

// ---- Stand-in until the host protocol exists ----
// A test stands for the host: the request goes to sendDLLRequest, and each
// read started goes to readPending, which may deliver a packet (for a
// library image: RQVHandleDLLImage). Null removes the fake.
struct HostLinkFake {
    MgErr (*sendDLLRequest)(const char* fullName, const char* targetFile);
    void (*readPending)(void);
};
void HostLinkSetFake(const HostLinkFake* fake);
// The download log as it stands: entry i's words (w0, w1, w2, w4) and
// text; false past the end. Clear empties it.
int32_t RQVDownloadLogCount();
bool RQVDownloadLogEntry(int32_t i, int32_t words[4], char* text, int32_t size);
void RQVDownloadLogClear();
