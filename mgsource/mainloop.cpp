// Timers and the main loop. Window records are relocatable AZ handles that
// only the main thread touches; a destroyed window is freed later, by its
// deferred dispose event, so that events already taken for it find a
// record with no handler instead of freed memory. Timers live in one list,
// latest first and earliest last, so that expiry and re-arming look at one
// entry; a single occurrence fires at the earliest due time and its handler
// runs WCheckTimers on the main loop.
#include "mgsource/mainloop.h"

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"

namespace {

constexpr char kSrc[] = "mainloop";
constexpr uint8_t kEmptyPStr[1] = {0};

// ---- window-manager state (main thread) ----
WindowHandle gWindowList = nullptr;  // newest first
// Linked through nextFront while gWindowList uses next, so one record can be in both lists and
// must be unlinked from each.
WindowHandle gFrontList = nullptr;
WindowHandle gDefaultWindow = nullptr;
WindowHandle gDisposeWindow = nullptr;
WindowHandle gCurrentWindow = nullptr;  // nothing sets it on the board
// Set by an event of code 1 or 20 and used up by the next event of code 2, see WDispatchEvent.
WindowHandle gTargetWindow = nullptr;
RgnHandle gEmptyRgn = nullptr;

// The counters are read by posting threads (mode 3 reads the depth), so
// they are accessed atomically although only the main thread writes them.
int32_t gDepth = 0;
int32_t gTrackDepth = 0;
int32_t gTrackWord = 0;
int32_t gNativeDialogs = 0;
int32_t gNestedLoops = 0;
// WMainLoop runs while this is nonzero and puts it back to 1 on the way out, so that the next
// call, or a loop further out, can run.
int32_t gLoopFlag = 1;
int32_t gQuit = 0;
int32_t gWorkPending = 0;
int32_t gPasses = 0;

inline int32_t Load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline void Store(int32_t& v, int32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
inline void Add(int32_t& v, int32_t d) { __atomic_add_fetch(&v, d, __ATOMIC_ACQ_REL); }

// ---- timer state ----
WTimerList** gTimerList = nullptr;
ThMutex* gTimerMutex = nullptr;
Occurrence gTimerOcc = 0;
OccurHdlr gTimerHdlr = 0;
thread_local int32_t tInTimerLock = 0;  // this thread holds gTimerMutex

// The list stores no capacity: WStartTimer resizes it whenever count is a multiple of this number,
// so the first allocation must have room for exactly this many entries.
constexpr int32_t kTimerGrowBy = 4;
constexpr int32_t kTimerEntrySize = static_cast<int32_t>(sizeof(WTimerEntry));
constexpr int32_t kTimerHeader = static_cast<int32_t>(offsetof(WTimerList, entries));

// Holds the timer mutex for a scope, with a gap where needed: Release and Acquire do nothing when
// the lock is already in the wanted state, so the destructor is right after either. tInTimerLock
// moves in step with the mutex and tells TimerOccurProc that this thread has it.
class TimerLock {
  public:
    TimerLock() {
        ThMutexLock(gTimerMutex);
        ++tInTimerLock;
    }
    ~TimerLock() { Release(); }
    void Release() {
        if (!held_) return;
        held_ = false;
        --tInTimerLock;
        ThMutexUnlock(gTimerMutex);
    }
    void Acquire() {
        if (held_) return;
        ThMutexLock(gTimerMutex);
        ++tInTimerLock;
        held_ = true;
    }

  private:
    bool held_ = true;
};

// ---- windows ----

void Unlink(WindowHandle* head, WindowHandle w, bool front) {
    // Walking the address of each link lets the head and a middle record be removed the same way.
    // These addresses point into relocatable records, so nothing that could move memory may be
    // called inside the loop. A window that is not in the list changes nothing.
    for (WindowHandle* link = head; *link; link = front ? &(**link)->nextFront : &(**link)->next) {
        if (*link != w) continue;
        *link = front ? (*w)->nextFront : (*w)->next;
        if (front)
            (*w)->nextFront = nullptr;
        else
            (*w)->next = nullptr;
        return;
    }
}

// Handler and user data are read out before the call, because the handler may move the record. A
// null handler gives 0, which is what makes a destroyed window ignore late events.
int32_t WCallHandler(WindowHandle w, WEventRec* ev) {
    if (!w) return 0;
    WEventHandler handler = (*w)->handler;
    uint32_t userData = (*w)->userData;
    return handler ? handler(ev, userData) : 0;
}

// Frees the record for good. A window that is current or in use is reported, but the disposal
// still goes through, so callers must sort that out first.
void WDisposeRecord(WindowHandle w) {
    if (w == gCurrentWindow || (*w)->useCount != 0)
        DBMgErr(kSrc, __LINE__, wWindowInUse, "WDisposeRecord: window is current or in use", kEmptyCtx);
    // Nothing may keep pointing at the freed record.
    if (w == gCurrentWindow) gCurrentWindow = nullptr;
    if (w == gTargetWindow) gTargetWindow = nullptr;
    // The regions are read from the record, so they have to go before ClearMem wipes it. The
    // timers go before the handle is freed, since a timer left behind would post events to a dead
    // window word.
    DDestroyRgn((*w)->region1);
    DDestroyRgn((*w)->region2);
    WKillAllTimers(w);
    ClearMem(*w, static_cast<int32_t>(sizeof(WWindowRec)));
    AZDisposeHandle(reinterpret_cast<UHandle>(w));
    if (w == gDefaultWindow) gDefaultWindow = nullptr;
    if (w == gDisposeWindow) gDisposeWindow = nullptr;
}

// Handler of gDisposeWindow and second half of WDestroy: data[0] carries the handle of the window
// to free, not the window the event is addressed to.
int32_t WHandleDeferredDispose(WEventRec* ev, uint32_t userData) {
    (void)userData;
    if (!ev || ev->code != kEvDeferredDispose) return 0;
    WindowHandle w = reinterpret_cast<WindowHandle>(static_cast<uintptr_t>(ev->data[0]));
    if (!w) return 0;
    if (w == gCurrentWindow) {
        // Still current: try again later.
        WEventRec again = *ev;
        WPostEvent(&again, 0, kWPostRootOnly);
        return 0;
    }
    // Events still queued for the window carry its handle as a word, so they must be flushed
    // before that handle stops being valid.
    WEventQFlushWindow(WindowWord(w));
    WDisposeRecord(w);
    return 0;
}

// ---- timers; the caller holds the timer mutex ----

// From the end; value -1 matches any timer of the window.
int32_t WTimerFind(int32_t window, int32_t value) {
    WTimerList* l = *gTimerList;
    for (int32_t i = l->count - 1; i >= 0; --i) {
        const WTimerEntry& e = l->entries[i];
        // A value matches whatever window owns it: looking for 7 on behalf of window A also finds
        // B's timer 7. Callers to whom the owner matters must compare the entry's window
        // themselves.
        if (e.value == value || (value == -1 && e.window == window)) return i;
    }
    return -1;
}

// Closes the gap and keeps the order. With 5 entries and i = 3, one entry moves down; for the last
// entry the length is 0. MoveBlock takes the source first.
void RemoveAt(int32_t i) {
    WTimerList* l = *gTimerList;
    MoveBlock(&l->entries[i + 1], &l->entries[i], (l->count - i - 1) * kTimerEntrySize);
    --l->count;
}

// Removes the entry and re-schedules the occurrence; the caller re-arms the
// handler once it has released the timer mutex (see RearmAfterRemove).
bool WTimerRemove(int32_t window, int32_t value) {
    int32_t i = WTimerFind(window, value);
    if (i < 0) return false;
    RemoveAt(i);
    WTimerList* l = *gTimerList;
    // The last entry is the earliest, so the occurrence follows it. With an empty list the old
    // schedule stays, and if it still fires WCheckTimers finds nothing to do.
    if (l->count > 0) OccurAtTime(gTimerOcc, l->entries[l->count - 1].due);
    return true;
}

// Re-arming may run the handler at once on this thread when the occurrence
// fired unseen; the handler takes the timer mutex, so this happens only
// after the caller has released it. Arming fixes the handler's group to the
// caller's, so only the main thread re-arms: the handler must stay in the
// main group, and WCheckTimers re-arms it itself after every run.
void RearmAfterRemove() {
    if (ThIsRootThread()) OnOccurrence(gTimerHdlr, 0);
}

void TimerOccurProc(uint32_t arg) {
    (void)arg;
    // A handler called back on a thread that holds the timer mutex (an
    // occurrence gone at shutdown calls its routine at once) must not
    // take it again.
    if (tInTimerLock) return;
    WCheckTimers();
}

// ---- main loop ----

void WIdleWait(int32_t wait) {
    // No root wake event exists on the board: poll.
    if (wait) WSleep(1);
}

void WLoopPass(int32_t background, int32_t events) {
    // The count is taken before dispatching, so events posted by the handlers wait for the next
    // pass and cannot keep the occurrences and the send queue below from their turn.
    int32_t n = WEventQCount();
    if (events) {
        WEventRec ev;
        for (int32_t i = 0; i < n && WEventQTake(&ev); ++i) {
            WDispatchEvent(&ev);
            if (MemGetFull(nullptr)) MemReportFull(0, 7);
        }
    }
    OccurServiceGroup(OccurMainGroup());
    RQVPumpSendQueue();
    if (background) WBackground(1);
    // WMainLoop raises the depth before the pass, so 1 means the outermost pass. A loop run from
    // inside a handler sees 2 and skips this, unless WPushPopLoopState has zeroed the depth.
    if (Load(gDepth) == 1) MemIdleCheck();
    // Cleared first and then set again if anything is left: work flagged by another thread after
    // the clear is not wiped out, and work queued before it is found by the tests.
    WClearWorkPending();
    if (WEventQCount() > 0 || OccurHdlrsPending(OccurMainGroup()) || AppIdleLevel() == 2 || RQVHasQueuedMsgs())
        WSetWorkPending();
    Add(gPasses, 1);
}

}  // namespace

// ---- windows ----

WindowHandle WCreate(uint32_t style, ConstPStr title, WEventHandler handler, const Rect* bounds, uint32_t a4,
                     uint32_t a5, uint32_t userData) {
    return WCreateEx(style, title, handler, bounds, a4, a5, userData, 0, 0);
}

WindowHandle WCreateEx(uint32_t style, ConstPStr title, WEventHandler handler, const Rect* bounds, uint32_t a4,
                       uint32_t a5, uint32_t userData, uint32_t word, uint32_t extra) {
    (void)title;
    (void)bounds;
    (void)a4;
    (void)a5;
    (void)word;
    WindowHandle w = reinterpret_cast<WindowHandle>(AZNewHClr(static_cast<int32_t>(sizeof(WWindowRec))));
    if (!w) return nullptr;
    WWindowRec* r = *w;
    r->first = 0;
    r->handler = handler;
    r->userData = userData;
    r->minusOne = -1;
    r->style = style;
    r->extra = extra;
    // Unlisted windows are out of reach of the loops in WShutdown and WCloseUserWindows, so
    // whoever creates one has to destroy it. Listed ones go to the head, which leaves the two
    // windows of WInit at the tail.
    if (style != kWStyleUnlisted) {
        r->next = gWindowList;
        gWindowList = w;
    }
    return w;
}

// Takes the window out of use at once but leaves the record allocated: the dispose event posted
// here frees it when the main loop reaches it. Null and the two reference values are ignored.
// Hiding comes first, while the handler and the list links are still in place.
void WDestroy(WindowHandle window) {
    if (!window || window == WDefaultRef() || window == WCurrentRef()) return;
    // A second destroy would queue a second dispose of the same record.
    if ((*window)->destroyed) return;
    if ((*window)->shown) WHide(window);
    WEventRec ev = {};
    ev.code = kEvDeferredDispose;
    ev.window = WindowWord(gDisposeWindow);
    ev.data[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    if (!gDisposeWindow) ev.window = kWDefaultWindow;
    WPostEvent(&ev, 0, kWPostRootOnly);
    (*window)->destroyed = 1;
    (*window)->handler = nullptr;
    Unlink(&gFrontList, window, true);
    uint32_t style = (*window)->style;
    if ((style & 1) && !(style & 2)) WWindowNoOp(window, 1, 0);
    if (style != kWStyleUnlisted) Unlink(&gWindowList, window, false);
    // Otherwise the next event of code 2 would be redirected to a window that is about to be
    // freed.
    if (window == gTargetWindow) gTargetWindow = nullptr;
}

// Turns the two reference values into real handles and passes other handles through unchecked. If
// the outcome is null it is reported and the default window is used, which is itself null before
// WInit and after WShutdown, so callers still have to test the result.
WindowHandle WResolveWindow(WindowHandle window) {
    WindowHandle w = window;
    if (window == WCurrentRef())
        w = gCurrentWindow;
    else if (window == WDefaultRef())
        w = gDefaultWindow;
    if (!w) {
        DBMgErr(kSrc, __LINE__, wBadWindow, "WResolveWindow: no such window", kEmptyCtx);
        w = gDefaultWindow;
    }
    return w;
}

void WSetEventHandler(WindowHandle window, WEventHandler handler) {
    WindowHandle w = WResolveWindow(window);
    if (w) (*w)->handler = handler;
}

uint32_t WGetStyle(WindowHandle window) {
    WindowHandle w = WResolveWindow(window);
    return w ? (*w)->style : 0;
}

int32_t WSendEvent(WEventRec* event) {
    if (!event) return 0;
    WindowHandle w = WResolveWindow(WindowFromWord(event->window));
    event->window = WindowWord(w);
    // Once quitting, an event is released here instead of delivered, callbacks included; only
    // kEvExit still gets through.
    if (Load(gQuit) && event->code != kEvExit) {
        MgReleaseEvent(event);
        return 0;
    }
    switch (event->code) {
        case kEvCallback: {
            // data[0] holds the routine's address and data[1] to data[4] its arguments. This comes
            // before the window test, so a callback runs even when no window exists.
            WCallbackProc routine = reinterpret_cast<WCallbackProc>(static_cast<uintptr_t>(event->data[0]));
            if (routine) routine(event->data[1], event->data[2], event->data[3], event->data[4]);
            return 0;
        }
        case 49:
            // WPushPopLoopState zeroes the depth on entry to a nested loop, so depth 1 here means
            // that loop's own pass and not one started further in.
            if (Load(gNestedLoops) > 0 && Load(gDepth) == 1) WQuitNestedMainLoop();
            return 0;
        default:
            break;
    }
    if (!w) return 0;
    // Only positive codes for a shown window run between WSetup and WRestore. A WDestroy inside
    // the handler does not itself free the record, so w can still be handed to WRestore.
    if (event->code > 0 && (*w)->shown) {
        WSetup(w);
        int32_t result = WCallHandler(w, event);
        WRestore(w);
        return result;
    }
    // Reached with this code only when the window is not shown, since the branch above takes the
    // shown case.
    if (event->code == 52) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "WSetup not called for deferred events");
    }
    if (event->code == -6 && event->data[3] != 0) {
        PreEventHook();
        int32_t result = WCallHandler(w, event);
        PostEventHook();
        return result;
    }
    return WCallHandler(w, event);
}

// Resolves the window and applies the target rule before sending. If code 1 goes to A and code 2
// then arrives for B, A gets both; the target is then cleared, so a further code 2 goes to the
// window it names.
int32_t WDispatchEvent(WEventRec* event) {
    if (!event) return 0;
    WindowHandle w = WResolveWindow(WindowFromWord(event->window));
    event->window = WindowWord(w);
    if (event->code == 1 || event->code == 20) {
        gTargetWindow = w;
    } else if (event->code == 2 && gTargetWindow) {
        event->window = WindowWord(gTargetWindow);
        gTargetWindow = nullptr;
    }
    return WSendEvent(event);
}

MgErr WInit(void) {
    Store(gQuit, 0);
    Rect empty = {0, 0, 0, 0};
    gEmptyRgn = DRectRgn(&empty);
    const Rect* rgn = reinterpret_cast<const Rect*>(gEmptyRgn);
    gDefaultWindow = WCreate(kWStyleBuiltIn, kEmptyPStr, nullptr, rgn, 0, 0, 0);
    gDisposeWindow = WCreate(kWStyleBuiltIn, kEmptyPStr, WHandleDeferredDispose, rgn, 0, 0, 0);
    if (!gDefaultWindow || !gDisposeWindow) return mFullErr;
    return noErr;
}

void WShutdown(void) {
    // Each WDestroy queues a dispose event that the drain below turns into the actual free, so
    // this loop must come first. WDestroy returns early for a window already marked destroyed, and
    // without the extra Unlink such a window would keep the loop going forever.
    while (gWindowList) {
        WindowHandle w = gWindowList;
        WDestroy(w);
        if (gWindowList == w) Unlink(&gWindowList, w, false);  // already destroyed
    }
    // Every queued event goes, whatever its level; the records of destroyed
    // windows are freed now (the current window was let go before).
    // The dispose window goes last: flushing its events would neutralise
    // the dispose events still queued for others.
    WindowHandle disposeWindow = gDisposeWindow;
    int32_t disposeWord = WindowWord(disposeWindow);
    bool disposeDestroyed = false;
    WEventRec ev;
    while (WEventQTakeAny(&ev)) {
        if (ev.code != kEvDeferredDispose || ev.window != disposeWord) {
            MgReleaseEvent(&ev);
            continue;
        }
        WindowHandle w = reinterpret_cast<WindowHandle>(static_cast<uintptr_t>(ev.data[0]));
        if (!w) continue;
        if (w == disposeWindow) {
            disposeDestroyed = true;
            continue;
        }
        if (w == gCurrentWindow) gCurrentWindow = nullptr;
        WEventQFlushWindow(WindowWord(w));
        WDisposeRecord(w);
    }
    if (disposeDestroyed) WDisposeRecord(disposeWindow);
    gDefaultWindow = nullptr;
    gDisposeWindow = nullptr;
    gTargetWindow = nullptr;
    DDestroyRgn(gEmptyRgn);
    gEmptyRgn = nullptr;

    // Timers not shut down before the occurrences: their occurrence and
    // handler went with the occurrence manager's leftovers; the list and the
    // mutex go now, so that the zones' report at shutdown shows no handle of
    // ours.
    if (gTimerList) AZDisposeHandle(reinterpret_cast<UHandle>(gTimerList));
    gTimerList = nullptr;
    gTimerHdlr = 0;
    gTimerOcc = 0;
    ThMutex* m = gTimerMutex;
    gTimerMutex = nullptr;
    if (m) ThMutexDestroy(m);
}

// Relies on the list being newest first: WInit's windows are the oldest, so the walk ends at them,
// or earlier at a window with style bit 0x8000, and leaves everything older alone. Use counts are
// zeroed so that the later disposal does not report a window in use.
void WCloseUserWindows() {
    if (gCurrentWindow) {
        (*gCurrentWindow)->useCount = 0;
        gCurrentWindow = nullptr;
    }
    while (gWindowList && !((*gWindowList)->style & (kWStyleBuiltIn | 0x8000))) {
        WindowHandle w = gWindowList;
        (*w)->useCount = 0;
        WDestroy(w);
        if (gWindowList == w) Unlink(&gWindowList, w, false);  // already destroyed
    }
}

void WWindowNoOp(WindowHandle window, uint32_t a, uint32_t b) {
    (void)window;
    (void)a;
    (void)b;
}

// ---- timers ----

int32_t WStartTimer(WindowHandle window, int32_t delay, int32_t value) {
    if (!ThIsRootThread() && window != WDefaultRef()) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "WStartTimer: window timer started off the root thread");
    }
    if (!gTimerList) return 0;
    int32_t w = WindowWord(WResolveWindow(window));
    int32_t result = 0;
    bool removed = false;
    {
        TimerLock lock;
        // Unsigned arithmetic may wrap: 0xFFFFFFF0 plus a delay of 32 gives 0x10. Due times are
        // therefore compared with MillisecCmp; a plain < would take that timer for long overdue.
        uint32_t due = MilliSecs() + static_cast<uint32_t>(delay);
        bool inserted = false;
        for (;;) {
            int32_t i = WTimerFind(w, value);
            if (i >= 0) {
                if ((*gTimerList)->entries[i].window == w) {
                    result = inserted ? 1 : 0;
                    break;
                }
                // The value names one timer: another window's is replaced.
                removed |= WTimerRemove((*gTimerList)->entries[i].window, (*gTimerList)->entries[i].value);
                continue;
            }
            if (inserted) break;  // cannot happen: the new entry matches
            int32_t count = (*gTimerList)->count;
            // Searches from the earliest end. With due times 900, 500, 200 and a new 500, at goes
            // from 3 to 1, in front of the equal entry; as expiry takes from the end, the older of
            // two equal timers fires first.
            int32_t at = count;
            while (at > 0 && MillisecCmp((*gTimerList)->entries[at - 1].due, due) <= 0) --at;
            // The room is used up at a multiple of 4: with count 4 the list is resized for 8
            // entries. If that fails nothing has been inserted and the result stays 0.
            if (count % kTimerGrowBy == 0) {
                MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(gTimerList),
                                            kTimerHeader + (count + kTimerGrowBy) * kTimerEntrySize);
                if (err != noErr) {
                    DBMgErr(kSrc, __LINE__, err, "WStartTimer: cannot grow the timer list", kEmptyCtx);
                    break;
                }
            }
            // Fetched only after the resize, which may have moved the block.
            WTimerList* l = *gTimerList;
            MoveBlock(&l->entries[at], &l->entries[at + 1], (count - at) * kTimerEntrySize);
            l->entries[at] = WTimerEntry{w, due, value};
            ++l->count;
            inserted = true;
            // Only a new last entry changes the earliest due time; otherwise the present schedule
            // still holds.
            if (at == l->count - 1) OccurAtTime(gTimerOcc, due);
        }
    }
    if (removed) RearmAfterRemove();
    return result;
}

int32_t WKillTimer(WindowHandle window, int32_t value) {
    if (!gTimerList) return 0;
    int32_t w = WindowWord(WResolveWindow(window));
    bool removed;
    {
        TimerLock lock;
        removed = WTimerRemove(w, value);
    }
    if (removed) RearmAfterRemove();
    return removed ? 1 : 0;
}

// Each successful call removes one entry, so the loop ends when no match for -1 is left or the
// timers are not set up.
void WKillAllTimers(WindowHandle window) {
    while (WKillTimer(window, -1)) {
    }
}

int32_t WCheckTimers(void) {
    if (!gTimerList) return 0;
    int32_t expired = 0;
    TimerLock lock;
    // One clock reading serves the whole run. A timer started meanwhile with a positive delay is
    // due after it, so the loop cannot be kept busy by timers that are restarted at once.
    uint32_t now = MilliSecs();
    for (;;) {
        WTimerList* l = *gTimerList;
        if (l->count == 0 || MillisecCmp(l->entries[l->count - 1].due, now) > 0) break;
        // Copied and taken off the list before the mutex is released, so no other thread can find
        // or expire it again. During the gap the list may change or move, which is why each round
        // fetches it anew. Timers fire once; a repeat needs another WStartTimer.
        WTimerEntry e = l->entries[l->count - 1];
        --l->count;
        ++expired;
        lock.Release();
        if (e.value >= 0) {
            WEventRec ev = {};
            ev.code = kEvTimer;
            ev.window = e.window;
            ev.data[0] = static_cast<uint32_t>(e.value);
            WPostEvent(&ev, 0, kWPostAnyDepth);
        } else if (e.value != -2) {
            // A value of -2 is dropped without an event or a report; other negative values are
            // reported and dropped.
            DBAssert(kSrc, __LINE__, "WCheckTimers: negative timer value", kEmptyCtx);
        }
        lock.Acquire();
    }
    // The handler is armed before the next due time is set, so an occurrence that fires from then
    // on finds it waiting.
    OnOccurrence(gTimerHdlr, 1);
    WTimerList* l = *gTimerList;
    if (l->count > 0) OccurAtTime(gTimerOcc, l->entries[l->count - 1].due);
    return expired;
}

MgErr WTimerInit(void) {
    if (gTimerList || gTimerOcc || gTimerHdlr || gTimerMutex) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "WTimerInit: timers already set up");
        if (gTimerList && gTimerOcc && gTimerHdlr && gTimerMutex) return noErr;
    }
    WTimerList** list = gTimerList;
    if (!list) list = reinterpret_cast<WTimerList**>(AZNewHClr(kTimerHeader + kTimerGrowBy * kTimerEntrySize));
    Occurrence occ = gTimerOcc ? gTimerOcc : AllocOccur();
    ThMutex* m = gTimerMutex;
    MgErr err = noErr;
    if (!m) err = ThMutexCreate(&m, nullptr);
    OccurHdlr h = gTimerHdlr;
    if (!h && occ) h = AllocOccurHdlr(occ, TimerOccurProc, 0);
    // Nothing has been stored in the globals yet, so a failure frees just what this call made and
    // leaves parts that were there before.
    if (!list || !occ || !h || err != noErr) {
        if (h && h != gTimerHdlr) DeallocOccurHdlr(h);
        if (occ && occ != gTimerOcc) DeallocOccur(occ);
        if (m && m != gTimerMutex) ThMutexDestroy(m);
        if (list && list != gTimerList) AZDisposeHandle(reinterpret_cast<UHandle>(list));
        return err != noErr ? err : mFullErr;
    }
    gTimerList = list;
    gTimerOcc = occ;
    gTimerMutex = m;
    gTimerHdlr = h;
    // Arming ties the handler to the caller's group, so this has to run on the main thread.
    OnOccurrence(gTimerHdlr, 0);
    return noErr;
}

// The globals are cleared under the mutex, then the handler and the occurrence are freed outside
// it. If freeing them runs the routine once more, WCheckTimers sees no list and returns before it
// touches the mutex, which goes last.
void WTimerShutdown(void) {
    OccurHdlr h = gTimerHdlr;
    Occurrence occ = gTimerOcc;
    {
        TimerLock lock;
        gTimerHdlr = 0;
        gTimerOcc = 0;
        if (gTimerList) AZDisposeHandle(reinterpret_cast<UHandle>(gTimerList));
        gTimerList = nullptr;
    }
    if (h) DeallocOccurHdlr(h);
    if (occ) DeallocOccur(occ);
    ThMutex* m = gTimerMutex;
    gTimerMutex = nullptr;
    if (m) ThMutexDestroy(m);
}

// ---- main loop ----

int32_t WMainLoop(int32_t wait, int32_t dispatch) {
    if (Load(gQuit)) {
        Store(gLoopFlag, 1);
        return 1;
    }
    int32_t quit = 0;
    while (Load(gLoopFlag)) {
        if (dispatch) WIdleWait(wait);
        // Tested again after the pause, since the quit may come while this thread sleeps; the test
        // after the pass catches one made by a handler.
        if (Load(gQuit)) {
            quit = 1;
            break;
        }
        Add(gDepth, 1);
        WLoopPass(1, 1);
        Add(gDepth, -1);
        if (!wait) Store(gLoopFlag, 0);
        if (Load(gQuit)) {
            quit = 1;
            break;
        }
    }
    // A nested call shares the flag with the loop around it, so leaving it at 0 would end that
    // loop too.
    Store(gLoopFlag, 1);
    return quit;
}

int32_t DlgBoxLoop(void) {
    WMainLoop(1, 1);
    return 0;
}

int32_t DlgBoxStep(void) {
    WMainLoop(0, 1);
    return 0;
}

// The flag goes up last, because from then on WSendEvent releases ordinary events and WMainLoop
// leaves.
void WQuit(void) {
    RQVDisconnect(0);
    WAlert(kEmptyPStr, 0);
    Store(gQuit, 1);
}

// Not a pure query: servicing the main group can run handlers, among them the timer check, whose
// events then count in the answer.
Bool32 WEventAvail(void) {
    OccurServiceGroup(OccurMainGroup());
    return WEventQCount() > 0 || RQVHasQueuedMsgs() || Load(gTrackDepth) != 0;
}

// The outermost pass, depth 1 with no tracking, still counts as root level; depth 1 plus a
// tracking depth of 1 makes 2 and does not.
Bool32 WIsAtRootLevel(void) { return Load(gDepth) + Load(gTrackDepth) < 2; }

// Push saves both depths with the caller and zeroes them, so a nested loop behaves like an
// outermost one; pop must be given the same two variables and the same window word. A depth passed
// as null is still zeroed by push but not restored by pop.
void WPushPopLoopState(int32_t push, int32_t* savedDepth, int32_t* savedTrackDepth, uint32_t word) {
    WindowHandle w = reinterpret_cast<WindowHandle>(static_cast<uintptr_t>(word));
    if (push) {
        if (savedDepth) *savedDepth = Load(gDepth);
        if (savedTrackDepth) *savedTrackDepth = Load(gTrackDepth);
        Store(gDepth, 0);
        Store(gTrackDepth, 0);
        Add(gNestedLoops, 1);
        WSetup(w);
    } else {
        if (savedDepth) Store(gDepth, *savedDepth);
        if (savedTrackDepth) Store(gTrackDepth, *savedTrackDepth);
        if (Load(gNestedLoops) > 0) Add(gNestedLoops, -1);
        WRestore(w);
    }
}

MgErr WPostWakeEvent(void) {
    WEventRec ev = {};
    ev.code = kEvWake;
    ev.window = kWDefaultWindow;
    return WPostEvent(&ev, 1, kWPostRootOnly);
}

// A negative time becomes 0; cast to DWORD as it is, -1 would be an endless sleep.
void WSleep(int32_t ms) { Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

void WSetWorkPending(void) { Store(gWorkPending, 1); }
void WClearWorkPending(void) { Store(gWorkPending, 0); }
HANDLE WGetRootWakeEvent(void) { return nullptr; }

void WEndTrack(void) {
    Store(gTrackDepth, 0);
    Store(gTrackWord, 0);
}

void WNativeDialogSetup(void) { Add(gNativeDialogs, 1); }
void WNativeDialogRestore(void) {
    if (Load(gNativeDialogs) > 0) Add(gNativeDialogs, -1);
}

// Writes a Pascal string: the length byte, here 7 without the terminator, and then the characters,
// so out needs 8 bytes.
PStr WGetOSName(PStr out) {
    if (!out) return nullptr;
    static const char kName[] = "PharLap";
    out[0] = sizeof kName - 1;
    MoveBlock(kName, out + 1, sizeof kName - 1);
    return out;
}

PStr WGetOSVersion(PStr out) {
    if (!out) return nullptr;
    uint8_t major = 0, minor = 0;
    MgGetOSVersion(&major, &minor);
    char text[8];
    int32_t n = 0;
    // Digits come out lowest first and are copied back in reverse: 10 is collected as 0, 1 and
    // written as 10. The do loop gives zero its one digit. Two byte values and the dot take at
    // most 7 characters, which fits text.
    auto digits = [&](uint32_t v) {
        char d[3];
        int32_t k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (k) text[n++] = d[--k];
    };
    digits(major);
    text[n++] = '.';
    digits(minor);
    out[0] = static_cast<uint8_t>(n);
    MoveBlock(text, out + 1, n);
    return out;
}

// ---- state for the event queue and tests ----

int32_t WLoopDepth() { return Load(gDepth); }
int32_t WTrackDepth() { return Load(gTrackDepth); }
int32_t WNativeDialogCount() { return Load(gNativeDialogs); }
int32_t WNestedLoopCount() { return Load(gNestedLoops); }
WindowHandle WDefaultWindow() { return gDefaultWindow; }
WindowHandle WDisposeWindow() { return gDisposeWindow; }
Bool32 WWorkPending() { return Load(gWorkPending); }
Bool32 WQuitting() { return Load(gQuit); }
int32_t WMainLoopPassCount() { return Load(gPasses); }
