// The host link: the temporary-folder set-up that the engine's entry runs
// first, the configuration file's path with the boot-time download chain,
// the send queue and disconnect that the main loop drives, the download
// log and the host's alerts. Without a host the link is never connected.
// What the manager layer calls of it is declared in mgsource/enginecalls.h.
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

extern "C" {

MgErr RunKitfeedDownload(void);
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

// 1 when the script-server record (qvsource/loader/scriptnode.h) lacks an
// entry point that script nodes call unconditionally; strict mode also
// counts the optional ones. The third argument is 0.
struct ScriptServer;
int32_t ScriptServerLacksEntries(const ScriptServer* server, int32_t strict, int32_t zero);
