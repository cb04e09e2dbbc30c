// The application: the engine as one application of the manager layer's
// event loop. It owns the application record's filling (AppSetup), the
// handler of every event addressed to the application (AppEventHandler:
// initialise, exit, open document, the end of start-up, menus, timers and
// the deferred main-thread requests other threads post), the quit
// procedure, the idle step the main loop runs between events (WBackground,
// AppIdleLevel), the flush filters that remove requests naming a disposed
// VI or data space, the out-of-memory routine, the data-space statistics,
// the built-in VIs, the engine's run flag and the exports of this
// component. Everything runs on the main thread. Checks report "qvmain".
// AppSetup, WBackground, AppIdleLevel, RequestQuit and AppInitialised,
// which the manager layer calls, are declared in mgsource/enginecalls.h.
#pragma once
#include <cstdarg>

#include "mgsource/enginecalls.h"
#include "mgsource/eventq.h"
#include "mgsource/exporttab.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgtypes.h"
#include "mgsource/occur.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

// Event codes of the application besides the manager layer's.
enum : int32_t {
    kEvAutoLaunch = -147,  // run the auto-launch VIs again
    kEvMenuQuit = 16,
    kEvMenu = 21,          // data 0 menu, 1 a word, 2 item
    kEvLeaveNestedLoop = 49,
};
// Timer values of event 30.
enum : int32_t {
    kTimerDeferredQueues = 17,
    kTimerChannelTimeouts = 18,
    kTimerNothing = 200,
};
// Deferred-request sub-codes run here (the others go to their components).
constexpr int32_t kDeferredFirst = 1;
constexpr int32_t kDeferredLast = 36;

// The flag bits of the open-document event's option word.
constexpr uint16_t kOpenDocTemplateAsIs = 8;  // bit 3: a template opens in template mode 3

extern "C" {

MgErr AppEventHandler(WEventRec* event);

// ---- exports ----
// The first loaded VI whose name equals name ignoring case, else null.
VIHandle FindVIByName(ConstPStr name);
// Adds (install non-zero) or removes an occurrence of the quit
// notifications; the quit occurrence into *quitOcc when given.
MgErr InstallQuitNotification(Occurrence occurrence, int32_t install, Occurrence* quitOcc);
// Installs nothing: 53.
MgErr InstallFDFilter(...);
// 1 an asynchronous TCP socket, 2 the user-session manager, 3 a waveform
// object, 4 a waveform-string object; null otherwise or on failure.
void* CreateQVClassInstance(int32_t kind);
// Do nothing; 0.
int32_t DbgPrintf(const char* format, ...);
int32_t DbgPrintfv(const char* format, va_list args);

}  // extern "C"

// The linker's file searches ask them; no filter is ever installed, so both
// answer 1.
int32_t CallFDFilter1(...);
int32_t CallFDFilter2(...);
// Whether a filter answers CallFDFilter2 (never on the board: only a test's).
Bool32 FDFilterInstalled();

// A deferred request (code -1000) with a1..a5 (a6, a7 zero); WPostEvent's
// result.
MgErr PostDeferredRequest(int32_t window, int32_t subCode, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                          uint32_t a5, int32_t unique, int32_t mode);
// Prints "Posted Quit Message" and posts AppQuit as a deferred callback.
void PostQuit();
void AppQuit();
// The quit occurrence, the notification list and the quit's retry, which
// the exit event frees.
void DisposeQuitState();
int32_t AppMenuCommand(int32_t menu, int32_t word, int32_t item, int32_t flag);

// The start-up window slot and the dialog slot beside it: the window is
// destroyed, or forgotten (InitQV step 13), with the dialog.
void CloseStartupWindow();
void ClearStartupWindow();

MgErr RunAutoLaunchVIs();
// Opens the top-level VIs of the archive at path (which it frees), or of
// the engine's own archive for null.
MgErr OpenArchiveTopVIs(Path path, int32_t flags);

// Flush filters for WEventQFlush: 1 for a queued deferred request that
// names the VI, or the data space whose handle is key.
Bool32 FilterInstrHandleEvents(WEventRec* event, uint32_t vi);
Bool32 FilterDSHeaderEvents(WEventRec* event, uint32_t dataSpaceHandle);

// The application zone's out-of-memory routine; the bytes freed.
int32_t AppMemFullProc(int32_t size, int32_t mode);

// Built-in VIs: the engine's "plugins" folder, the path of built-in VI n
// (null when there is none) and its call or open.
MgErr PluginsFolderPath(Path out);
Path BuiltInVIPath(int32_t n);
MgErr RunBuiltInVI(int32_t n, int32_t call, int32_t* result);
// One parameter of CallInstrument.
struct InstrParam {
    ConstPStr name;
    const TD* td;
    void* data;
};
MgErr CallInstrument(Path path, int32_t showPanel, int32_t inputs, int32_t outputs, const InstrParam* params);

// The engine's run flag (set and cleared by the run-state code).
Bool32 EngineRunFlag();
void SetEngineRunFlag(Bool32 on);
// The quit-requested flag and the idle mode word.
Bool32 QuitRequestedFlag();
int32_t IdleModeWord();

// This component's exports.
extern const ExportSection kQVMainExports;
