// Manager start-up and shutdown: the engine's entry, the pre-initialisation
// every entry path runs first, MgInit with its fixed order of manager
// start-ups, the launch arguments, the application's initialise and exit
// events, MgShutdown with its fixed order of shutdowns, and the small facts
// about the engine's own location (module file name, launch name, command
// line, root directory, application path).
#pragma once
#include "mgsource/eventq.h"
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

// The open-document event (kEvOpenDocument) carries the path, this flags
// word and the window word kWDefaultWindow, packed in that order.
constexpr uint16_t kOpenDocFlagged = 8;  // the argument followed "/n" or "-n"

// The engine's fixed texts.
constexpr const char kEngineCommandLine[] = "c:\\tb-rt\\system\\rtcore.exe";
constexpr const char kRootDir[] = "C:\\";
constexpr const char kConfigFileName[] = "tb-rt.ini";
constexpr int32_t kLaunchNameMax = 260;

extern "C" {

MgErr MgPreInit(void);
MgErr MgInit(int32_t argc, char** argv);
MgErr MgInitAndStart(void);
MgErr MgStartApp(int32_t send);
void MgStartupDone(MgErr err);
void MgStopApp(void);
void MgShutdown(void);
MgErr MgRun(int32_t argc, char** argv);

MgErr GetLaunchArgs(int32_t argc, char** argv);
MgErr MgLaunchArg(const char* text, int32_t flagged);
Bool32 MgIsNSwitch(const char* text);

int32_t MgGetModuleFileName(HMODULE module, char* buffer, int32_t size);
void MgGetLaunchName(HMODULE module, char* out);
int32_t MgProbeOSVersion(void);
const char* EngineCommandLine(void);
int32_t RQVGetRootDir(char* buffer, int32_t size);
void RQVSetAppPath(char* buffer);
int32_t MgNullHook(uint32_t a, uint32_t b);

// Exported under the kernel function's name, for libraries that import it
// from the kernel module: the kernel's version word with bit 31 set.
DWORD WINAPI GetVersion(void);

}  // extern "C"

// An event dropped instead of delivered (at shutdown, or after the quit)
// gives back what its handler would have owned: an open-document event's
// path, which the handler owns from the moment it is posted.
void MgReleaseEvent(const WEventRec* event);

// The body of the image's entry (main runs it on the engine's main thread
// through PlatformRun). A test program built from the same code runs it too,
// after naming its own application handler (AppSetEventHandler). A run that
// ended returns 0; a start-up that failed prints its reason in one line on
// standard error and returns non-zero.
int MgEngineMain(int argc, char** argv);

// State of this component, for the window manager and the event queue.
Bool32 MgStartDone();           // the start-done flag: set by MgStartupDone, cleared by MgStopApp
MgErr MgStartupError();         // the first error given to MgStartupDone
Bool32 MgPreInitialised();
int32_t MgInitCount();
void MgGetOSVersion(uint8_t* major, uint8_t* minor);
Bool32 MgOSIsNT();
HMODULE MgEngineModule();
const char* MgLaunchName();

// Each step of MgPreInit, MgInit and MgShutdown is named to this hook as it
// begins (null: none), so that a test can follow the orders.
typedef void (*MgStepHook)(const char* step);
void MgSetStepHook(MgStepHook hook);

// A quit request from a process signal (SIGINT, SIGTERM) reaches the main
// loop as WQuit; whether one has arrived.
Bool32 MgQuitRequested();
