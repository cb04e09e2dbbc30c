// Everything the manager layer needs of the engine, in one place. The
// manager layer includes nothing of qvsource/; it reaches the engine only
// through what is declared here, each with the engine component that
// supplies it. The engine's files that define these include this header,
// so a definition that drifts from its declaration does not build.
//
// By design these are few: the host link's start-up steps, the
// configuration file's preparation, its send queue and download log; the
// application record, its idle steps and its quit request; the network's
// start-up and shutdown steps and the board's status; the memory start-up
// hook; the temporary folder start-up determined; one question to the
// execution engine; and the desktop placeholders that the main loop and
// the font preferences call.
#pragma once
#include <cstddef>

#include "mgsource/mainloop.h"
#include "mgsource/mgtypes.h"
#include "mgsource/support.h"
#include "platform/win32.h"

struct WEventRec;

// ---- the host link ----

// qvsource/host/hostlink: the size of the buffer RQVPrepareConfigFile fills.
constexpr int32_t kConfigPathSize = 260;

// qvsource/host/hostlink: the host connection, of which the library fetch touches two fields.
struct FPProtoSrvrConnection {
    int32_t readState;  // 1 or 5: no packet read in progress
    int32_t syncRead;   // set: a completed read does not post the main loop's read-next request
};

extern "C" {

// qvsource/host/hostlink: main's first step: the temporary folder, "TMPDIR" and "OS".
void RQVInitTempDir(void);
// qvsource/host/hostlink: the configuration file's path into buffer, then the boot-time download chain.
MgErr RQVPrepareConfigFile(char* buffer);
// qvsource/host/hostlink: ends the host link (wait 0: does not wait for it to go down).
void RQVDisconnect(int32_t wait);
// qvsource/host/hostlink: 1 while the link is connected and its send queue is not empty.
int32_t RQVHasQueuedMsgs(void);
// qvsource/host/hostlink: starts the write of the next queued message to the host.
void RQVPumpSendQueue(void);
// qvsource/host/hostlink: the host connection, null without a host.
extern FPProtoSrvrConnection* gRQVConn;
// qvsource/host/hostlink: the link's state: 2 and above accepted, 3 and above hello done.
extern int32_t gRQVConnState;
// qvsource/host/hostlink: the error of a pending disconnect, 0 when none.
extern int32_t gRQVDisconnectErr;
// qvsource/host/hostlink: queues the library request; 64 before the hello or while a disconnect is pending.
MgErr RQVSendDLLRequest(const char* fullName, const char* targetFile);
// qvsource/host/hostlink: starts the read of the next packet from the host.
MgErr RQVReadPendingMsges(int32_t sync);
// qvsource/host/hostlink: a download-log entry {w0, w1, w2, time, w4, text}; 2 when full or out of memory.
MgErr RQVAppendLogEntry(int32_t w0, int32_t w1, int32_t w2, int32_t w4, const char* text);
// qvsource/host/hostlink: logs "Handle=%lx" for a library about to be unloaded.
void RQVLogDLLHandle(HMODULE module);

}  // extern "C"

// ---- the application record ----

// qvsource/loader/qvmain: the application's event handler.
typedef MgErr (*AppEventHandlerProc)(WEventRec* event);

// qvsource/loader/apprecord: what start-up needs of the application; AppSetup fills it.
struct AppRecord {
    int32_t* rsrcRefnumVar;       // the variable that holds the application resource file's refnum
    AppEventHandlerProc handler;  // the application's event handler
    const char* name;             // names the preference section of the configuration file
};
static_assert(sizeof(AppRecord) == 12);
static_assert(offsetof(AppRecord, rsrcRefnumVar) == 0 && offsetof(AppRecord, handler) == 4 &&
              offsetof(AppRecord, name) == 8);

// qvsource/loader/apprecord: the preference word that is 1 when the OS major version is below 5.
constexpr int32_t kPrefWordOldOS = 44;

extern "C" {

// qvsource/loader/apprecord: the application record that MgRun registers.
extern AppRecord gAppRecord;
// qvsource/loader/qvmain: fills the record (an empty launch name is a failed check).
void AppSetup(AppRecord* rec, const char* launchName);
// qvsource/loader/qvmain: the idle level the main loop reads: 0 busy, 1 idle, 2 work pending.
int32_t AppIdleLevel(void);
// qvsource/loader/qvmain: the main loop's idle step; the idle level.
int32_t WBackground(int32_t flag);
// qvsource/loader/qvmain: 1 once the engine's initialisation succeeded, until its exit.
Bool32 AppInitialised(void);
// qvsource/loader/qvmain: the engine's own quit request (its quit procedure runs on the main loop).
void RequestQuit(void);
// qvsource/loader/apprecord: sets one preference word's built-in default.
void PrefRecordSetDefault(int32_t word, int32_t value);
// qvsource/loader/apprecord: copies every default into the preference words.
void PrefRecordReset(void);

// ---- the network layer ----

// qvsource/net/netpoll: the network's pre-initialisation step of MgPreInit.
void NCPreInit(void);
// qvsource/net/netpoll: the network's start-up step of MgInit; its failure stops MgInit.
MgErr NCInitPoll(void);
// qvsource/net/netpoll: the network's shutdown step.
void NCShutdown(void);
// qvsource/net/netpoll: the board's status text (at most 123 characters); fatal also sets the failure mark.
void RTBoardShowStatus(int32_t fatal, const char* text);

// ---- the linker ----

// qvsource/loader/qvinit: 1 (end of MemInit) allocates the linker's tables; 0 (MgShutdown) frees them.
void AZPreAlloc(int32_t flag);

// ---- the standard folders ----

// qvsource/loader/path: copies the temporary folder that start-up set into path (an internal error before).
MgErr GetTempDirPath(Path path);
// qvsource/loader/path: 1 once start-up has set the temporary folder.
Bool32 TempDirPathSet(void);

// ---- the execution engine ----

// qvsource/exec/exechooks: 1 when the calling thread's context has a row other than the user interface's.
Bool32 ExecOnNonUIQueue(void);

// ---- desktop placeholders ----

// qvsource/desktopcalls: the window steps of the main loop and window records; each does nothing.
void WSetup(WindowHandle window);
void WRestore(WindowHandle window);
void WHide(WindowHandle window);
void WQuitNestedMainLoop(void);
// qvsource/desktopcalls: regions: the empty region is the handle 0, and destroying one does nothing.
RgnHandle DRectRgn(const Rect* r);
void DDestroyRgn(RgnHandle rgn);
// qvsource/desktopcalls: the fonts of the font preferences: no font (0), and nothing written.
int32_t TNewFont(...);
void TGetFontInfo(...);

}  // extern "C"
