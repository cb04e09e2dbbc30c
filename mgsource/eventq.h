// Event queue: the one process-wide queue of event records through which
// other threads hand work to the main thread and the main loop feeds window
// handlers. Any thread posts; only the main loop takes. Each entry carries
// the nesting level down to which it may be taken, so that an event posted
// inside a nested loop waits until that loop has unwound.
#pragma once
#include "mgsource/mgtypes.h"

// The main loop's event record, as libraries and compiled code post it.
struct WEventRec {
    int32_t code;
    int32_t window;  // a window handle, kWDefaultWindow or kWCurrentWindow
    uint32_t data[8];
};
static_assert(sizeof(WEventRec) == 40);
static_assert(offsetof(WEventRec, code) == 0 && offsetof(WEventRec, window) == 4 && offsetof(WEventRec, data) == 8);

struct WEventQEntry {
    int32_t level;
    WEventRec event;
};
static_assert(sizeof(WEventQEntry) == 44);
static_assert(offsetof(WEventQEntry, level) == 0 && offsetof(WEventQEntry, event) == 4);

// The queue's AZ handle: count and capacity, then the entries.
struct WEventQueue {
    int32_t count;
    int32_t capacity;
    WEventQEntry entries[1];
};
static_assert(offsetof(WEventQueue, count) == 0 && offsetof(WEventQueue, capacity) == 4 &&
              offsetof(WEventQueue, entries) == 8);

// Window words of an event.
constexpr int32_t kWDefaultWindow = -2;
constexpr int32_t kWCurrentWindow = -1;

// Event codes the manager layer uses.
enum : int32_t {
    kEvDeferredRequest = -1000,  // data 0: sub-code 1-36, then arguments
    kEvCallback = -145,          // data 0: routine, 1-4: its arguments
    kEvExit = -144,
    kEvInitialise = -143,
    kEvDeferredDispose = -134,  // data 0: the window to dispose
    kEvWake = -19,
    kEvOpenDocument = -18,
    kEvLaunchDone = -2,
    kEvNull = 0,  // what a flush leaves behind
    kEvTimer = 30,  // data 0: the timer's value
    kEvEarly = 38,  // taken also before start-up is done
    kEvHostRequest = 1000,
};

// Posting modes and the levels they give.
enum : int32_t {
    kWPostAnyDepth = 0,   // level 32767
    kWPostRootOnly = 1,   // level 1
    kWPostNotTracking = 2,  // level 65535, held back while tracking or in a native dialog
    kWPostOuterLoop = 3,  // the current depth minus 1, at least 1
};

typedef void (*WCallbackProc)(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
typedef Bool32 (*WEventQPredicate)(WEventRec* copy, uint32_t key);

extern "C" {
MgErr WEventQInit(int32_t on);
MgErr WPostEvent(WEventRec* event, int32_t unique, int32_t mode);
MgErr WPostCallback(WCallbackProc routine, int32_t unique, int32_t mode, uint32_t a, uint32_t b, uint32_t c,
                    uint32_t d);
int32_t WCancelCallback(WCallbackProc routine, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int32_t WEventQFind(const WEventRec* event);
Bool32 WEventEqual(const WEventRec* a, const WEventRec* b);
Bool32 WEventQTake(WEventRec* out);
int32_t WEventQCount(void);
int32_t WEventQFlush(WEventQPredicate predicate, uint32_t key);
int32_t WEventQFlushWindow(int32_t window);
int32_t WEventQFlushCode(int32_t code);
}

// Takes the first entry whatever its level, also before start-up is done
// (not during a flush); window shutdown drains the queue with it.
Bool32 WEventQTakeAny(WEventRec* out);

// Test hooks: the queue's capacity (0 without a queue) and the number of
// entries, takeable or not.
int32_t WEventQCapacity();
int32_t WEventQLength();
