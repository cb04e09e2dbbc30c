// Timers and the main loop: window records (the engine's event targets;
// they have no screen presence on the board), the timer list driven by one
// occurrence, the main loop that takes and dispatches events, services the
// main group's occurrence handlers and runs the idle step, and the quit flag.
#pragma once
#include "mgsource/eventq.h"
#include "mgsource/mgtypes.h"
#include "mgsource/support.h"
#include "platform/win32.h"

struct WWindowRec;
typedef WWindowRec** WindowHandle;  // a relocatable AZ handle
typedef int32_t (*WEventHandler)(WEventRec* event, uint32_t userData);
typedef UHandle RgnHandle;

struct WWindowRec {
    uint32_t first;  // 0
    int32_t destroyed;
    uint16_t useCount;  // must be 0 when the record is freed
    uint16_t pad;
    WEventHandler handler;  // null: events are ignored
    int32_t minusOne;
    WindowHandle next;       // window list
    WindowHandle nextFront;  // front-order list
    uint32_t style;
    uint32_t userData;
    int32_t shown;
    RgnHandle region1;
    RgnHandle region2;
    uint32_t extra;
};
static_assert(sizeof(WWindowRec) == 52);
static_assert(offsetof(WWindowRec, destroyed) == 4 && offsetof(WWindowRec, useCount) == 8 &&
              offsetof(WWindowRec, handler) == 12 && offsetof(WWindowRec, minusOne) == 16 &&
              offsetof(WWindowRec, next) == 20 && offsetof(WWindowRec, nextFront) == 24 &&
              offsetof(WWindowRec, style) == 28 && offsetof(WWindowRec, userData) == 32 &&
              offsetof(WWindowRec, shown) == 36 && offsetof(WWindowRec, region1) == 40 &&
              offsetof(WWindowRec, region2) == 44 && offsetof(WWindowRec, extra) == 48);

// Style bits.
constexpr uint32_t kWStyleBuiltIn = 0x2000;
constexpr uint32_t kWStyleUnlisted = 0x4000;  // exactly this style: not in the window list

struct WTimerEntry {
    int32_t window;
    uint32_t due;  // MilliSecs time
    int32_t value;  // -2: expires without an event
};
static_assert(sizeof(WTimerEntry) == 12);
static_assert(offsetof(WTimerEntry, window) == 0 && offsetof(WTimerEntry, due) == 4 &&
              offsetof(WTimerEntry, value) == 8);

struct WTimerList {
    int32_t count;
    WTimerEntry entries[1];
};
static_assert(offsetof(WTimerList, entries) == 4);

// Window references: a handle, or one of these two words.
inline WindowHandle WindowFromWord(int32_t w) { return reinterpret_cast<WindowHandle>(static_cast<intptr_t>(w)); }
inline int32_t WindowWord(WindowHandle w) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(w)); }
inline WindowHandle WDefaultRef() { return WindowFromWord(kWDefaultWindow); }
inline WindowHandle WCurrentRef() { return WindowFromWord(kWCurrentWindow); }

extern "C" {

// ---- windows ----
WindowHandle WCreate(uint32_t style, ConstPStr title, WEventHandler handler, const Rect* bounds, uint32_t a4,
                     uint32_t a5, uint32_t userData);
WindowHandle WCreateEx(uint32_t style, ConstPStr title, WEventHandler handler, const Rect* bounds, uint32_t a4,
                       uint32_t a5, uint32_t userData, uint32_t word, uint32_t extra);
void WDestroy(WindowHandle window);
void WSetEventHandler(WindowHandle window, WEventHandler handler);
uint32_t WGetStyle(WindowHandle window);
int32_t WSendEvent(WEventRec* event);
int32_t WDispatchEvent(WEventRec* event);
WindowHandle WResolveWindow(WindowHandle window);
MgErr WInit(void);
void WShutdown(void);
void WWindowNoOp(WindowHandle window, uint32_t a, uint32_t b);

// ---- timers ----
int32_t WStartTimer(WindowHandle window, int32_t delay, int32_t value);
int32_t WKillTimer(WindowHandle window, int32_t value);
void WKillAllTimers(WindowHandle window);
int32_t WCheckTimers(void);
MgErr WTimerInit(void);
// Frees the timer list, its mutex, handler and occurrence. Manager shutdown
// calls it before the occurrences shut down; WShutdown frees what is left.
void WTimerShutdown(void);

// ---- main loop ----
int32_t WMainLoop(int32_t wait, int32_t dispatch);
// The dialog loops libraries call: WMainLoop(1, 1) until the loop is told
// to quit, and one pass, WMainLoop(0, 1); both 0.
int32_t DlgBoxLoop(void);
int32_t DlgBoxStep(void);
void WQuit(void);
Bool32 WEventAvail(void);
Bool32 WIsAtRootLevel(void);
void WPushPopLoopState(int32_t push, int32_t* savedDepth, int32_t* savedTrackDepth, uint32_t word);
MgErr WPostWakeEvent(void);
void WSleep(int32_t ms);
void WSetWorkPending(void);
void WClearWorkPending(void);
HANDLE WGetRootWakeEvent(void);
void WEndTrack(void);
void WNativeDialogSetup(void);
void WNativeDialogRestore(void);
PStr WGetOSName(PStr out);
PStr WGetOSVersion(PStr out);

}  // extern "C"

// Manager shutdown's window step: the current window (if any) has its use
// count cleared and stops being current; then, while the first window of the
// window list has neither style bit 0x2000 nor 0x8000, its use count is
// cleared and it is destroyed.
void WCloseUserWindows();

// State the event queue reads: the nesting counters and the two built-in
// windows (null before WInit).
int32_t WLoopDepth();
int32_t WTrackDepth();
int32_t WNativeDialogCount();
// Main loops nested by WPushPopLoopState (0 none).
int32_t WNestedLoopCount();
WindowHandle WDefaultWindow();
WindowHandle WDisposeWindow();
Bool32 WWorkPending();
Bool32 WQuitting();
// Test hook: how many passes the main loop has run.
int32_t WMainLoopPassCount();

// The application's idle level and idle step, the host link's send queue
// and the window placeholders the loop calls (WSetup, WRestore, WHide,
// WQuitNestedMainLoop, DRectRgn, DDestroyRgn) are the engine's, declared
// in mgsource/enginecalls.h.
