// Occurrences. Owns the occurrence and handler jars, the thread groups with
// their pending queues and wake routines, the timed list of occurrences that
// fire at a millisecond time, the time-out list of waiting handlers, the
// time-out thread that drives both, the list of handler routines running
// now, and the interrupt-safe buffer through which interrupt context fires
// occurrences without taking a lock.
#include "mgsource/occur.h"

#include <cstdio>

#include "mgsource/config.h"
#include "mgsource/cookie.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"

namespace {

constexpr const char kSrc[] = "occur";
constexpr uint32_t kFirstFireCount = 2;

struct Group {
    int32_t parent;       // the group is the root reached through parents
    OccurProc wake;       // roots only
    uint32_t wakeArg;
    OccurNode* pending;   // roots only; last queued first
    uint32_t wakeLock;    // held around each wake call and each change of the routine
};

CookieJar gOccJar = nullptr;
CookieJar gHdlrJar = nullptr;
ThMutex* gOccMutex = nullptr;
ThMutex* gTimerOccMutex = nullptr;
ThMutex* gTimedHdlrMutex = nullptr;
OccurNode* gTimedList = nullptr;    // under "TimerOccMutex"; earliest first
OccurNode* gTimeoutList = nullptr;  // under "gTimedHdlrMutex"; earliest first
ThTimedEvent* gTimedEvent = nullptr;
ThThreadRec* gTimeoutThread = nullptr;
int32_t gStop = 0;
int32_t gRunning = 0;
Bool32 gHardWaitTimeCritical = 1;
int32_t gMainGroup = 0;
Group gGroups[kOccurGroups];

// Read by interrupt context: only through atomics.
OccurIsrBuffer* gIsrBuffer = nullptr;
// Entries claimed, counted before the claim and uncounted after the release,
// so that it is never below the number of entries in use.
int32_t gIsrClaims = 0;

void PrintLine(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

OccurRec* LookupOcc(Occurrence occ) {
    OccurRec* r = nullptr;
    if (!occ || MCGetCookieInfo(gOccJar, occ, &r) != 0) return nullptr;
    return r;
}

OccurHdlrRec* LookupHdlr(OccurHdlr h) {
    OccurHdlrRec* r = nullptr;
    if (!h || MCGetCookieInfo(gHdlrJar, h, &r) != 0) return nullptr;
    return r;
}

// Parents and pending heads are written under "OccMutex" but read without
// it by OccurHdlrsPending, hence the atomics.
int32_t ParentOf(int32_t slot) { return __atomic_load_n(&gGroups[slot].parent, __ATOMIC_RELAXED); }

int32_t Root(int32_t slot) {
    for (int32_t i = 0; i < kOccurGroups; ++i) {
        int32_t p = ParentOf(slot);
        if (p == slot || p < 0 || p >= kOccurGroups) break;
        slot = p;
    }
    return slot;
}

OccurNode* PendingOf(int32_t group) { return __atomic_load_n(&gGroups[group].pending, __ATOMIC_ACQUIRE); }
void SetPending(int32_t group, OccurNode* n) { __atomic_store_n(&gGroups[group].pending, n, __ATOMIC_RELEASE); }

bool Unlink(OccurNode** head, OccurNode* n) {
    for (OccurNode** p = head; *p; p = &(*p)->next) {
        if (*p == n) {
            *p = n->next;
            n->next = nullptr;
            return true;
        }
    }
    return false;
}

uint32_t EarlierDue(uint32_t a, uint32_t b) {
    if (!a) return b;
    if (!b) return a;
    return MillisecCmp(a, b) <= 0 ? a : b;
}

// Wake routines are called once "OccMutex" is released, so that the thread
// they wake does not find it still held and need a second kernel wake-up.
// Each call holds its group's wake lock, as OccurSetWakeProc does while it
// changes the routine: once that returns, the old routine is not called.
void LockWake(int32_t g) {
    for (uint32_t spins = 0; __atomic_exchange_n(&gGroups[g].wakeLock, 1u, __ATOMIC_ACQUIRE); ++spins) {
        if (spins < 100)
            __builtin_ia32_pause();
        else
            WSleep(0);
    }
}
void UnlockWake(int32_t g) { __atomic_store_n(&gGroups[g].wakeLock, 0u, __ATOMIC_RELEASE); }

void Wake(int32_t g) {
    LockWake(g);
    OccurProc routine = gGroups[g].wake;
    uint32_t arg = gGroups[g].wakeArg;
    if (routine) routine(arg);
    UnlockWake(g);
}

// The groups a locked step has queued handlers on, woken after it.
struct WakeList {
    static constexpr int kMax = 8;
    int32_t groups[kMax];
    int n = 0;
    void Note(int32_t g) {
        for (int i = 0; i < n; ++i)
            if (groups[i] == g) return;
        if (n < kMax)
            groups[n++] = g;
        else
            Wake(g);  // rare: many groups at once; woken under the lock
    }
    void Flush() {
        for (int i = 0; i < n; ++i) Wake(groups[i]);
        n = 0;
    }
};

// The handler routines running now, each on the thread that runs it. A
// disposal from another thread waits until its handler's routine has
// returned, so that the routine's argument (a node's relaunch record, say)
// outlives it. Under "OccMutex"; the nodes live on the runners' stacks.
struct RunningRoutine {
    OccurHdlr handler;
    DWORD thread;
    RunningRoutine* next;
};
RunningRoutine* gRunningRoutines = nullptr;

// Caller holds "OccMutex".
void NoteRunning(RunningRoutine* r, OccurHdlr h) {
    r->handler = h;
    r->thread = GetCurrentThreadId();
    r->next = gRunningRoutines;
    gRunningRoutines = r;
}

// Caller holds "OccMutex".
void EndRunning(RunningRoutine* r) {
    for (RunningRoutine** p = &gRunningRoutines; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            return;
        }
    }
}

// Caller holds "OccMutex": the routine runs on another thread.
bool RunningElsewhere(OccurHdlr h) {
    DWORD self = GetCurrentThreadId();
    for (RunningRoutine* r = gRunningRoutines; r; r = r->next)
        if (r->handler == h && r->thread != self) return true;
    return false;
}

// Caller holds "OccMutex"; runs the routine with it released.
void RunRoutine(OccurHdlr h, OccurProc routine, uint32_t arg) {
    RunningRoutine running;
    NoteRunning(&running, h);
    ThMutexUnlock(gOccMutex);
    if (routine) routine(arg);
    ThMutexLock(gOccMutex);
    EndRunning(&running);
}

// Caller holds "OccMutex", which it gives up while it waits. Routines are
// short, so the wait polls.
void WaitWhileRunningElsewhere(OccurHdlr h) {
    for (int32_t spins = 0; RunningElsewhere(h); ++spins) {
        ThMutexUnlock(gOccMutex);
        WSleep(spins < 100 ? 0 : 1);
        ThMutexLock(gOccMutex);
    }
}

// Caller holds "OccMutex" (every writer of the flags does).
void LeaveTimeoutList(OccurHdlrRec* h) {
    if (!(h->flags & kHdlrInTimeoutList)) return;
    ThMutexGuard lock(gTimedHdlrMutex);
    Unlink(&gTimeoutList, &h->timeoutLink);
    h->timeoutLink.time = 0;
    h->flags &= ~kHdlrInTimeoutList;
}

// Caller holds "OccMutex". True when the handler became the earliest entry.
bool InsertTimeout(OccurHdlrRec* h, int32_t ms) {
    uint32_t due = MilliSecs() + static_cast<uint32_t>(ms);
    if (!due) due = 1;  // 0 means "none" to the timed event
    ThMutexGuard lock(gTimedHdlrMutex);
    if (h->flags & kHdlrInTimeoutList) {
        DBAssert(kSrc, __LINE__, "OnOccurrenceWithTimeout: handler already in the time-out list", kEmptyCtx);
        return false;
    }
    OccurNode** p = &gTimeoutList;
    while (*p && MillisecCmp((*p)->time, due) <= 0) p = &(*p)->next;
    h->timeoutLink.time = due;
    h->timeoutLink.next = *p;
    *p = &h->timeoutLink;
    h->flags |= kHdlrInTimeoutList;
    return p == &gTimeoutList;
}

// Queues a bound, armed, not yet queued handler on its group and notes the
// group for waking. Caller holds "OccMutex".
MgErr QueueHdlr(OccurHdlr hc, bool timedOut, WakeList& wakes) {
    OccurHdlrRec* h = LookupHdlr(hc);
    if (!h) return mgArgErr;
    if (!h->occurrence || !h->armed || h->queued) return noErr;
    int32_t g = static_cast<int32_t>(h->group);
    if (g < 0 || g >= kOccurGroups) {
        DBAssert(kSrc, __LINE__, "handler armed on a group out of range", kEmptyCtx);
        return mgArgErr;
    }
    if (h->groupLink.next || PendingOf(g) == &h->groupLink) {
        DBAssert(kSrc, __LINE__, "handler's group link is not free", kEmptyCtx);
        return mgArgErr;
    }
    h->armed = 0;
    h->queued = 1;
    LeaveTimeoutList(h);
    if (timedOut) h->flags |= kHdlrTimedOut;
    h->groupLink.next = PendingOf(g);
    SetPending(g, &h->groupLink);
    wakes.Note(g);
    return noErr;
}

// Caller holds "OccMutex".
MgErr Unbind(OccurHdlrRec* h) {
    if (!h->occurrence) return noErr;
    MgErr err = noErr;
    if (OccurRec* r = LookupOcc(h->occurrence))
        Unlink(&r->handlers, &h->occLink);
    else
        err = mgArgErr;
    h->occurrence = 0;
    h->occLink.next = nullptr;
    return err;
}

uint32_t TimedHead() { return gTimedList ? gTimedList->time : 0; }

// Fires the due occurrences, expires the due handler time-outs and sets the
// time-out thread's next wake-up. Takes "TimerOccMutex"; the caller holds
// none of this component's locks.
void TimeoutStep() {
    ThMutexGuard timerLock(gTimerOccMutex);
    while (gTimedList && MillisecCmp(gTimedList->time, MilliSecs()) <= 0) {
        OccurNode* n = gTimedList;
        gTimedList = n->next;
        n->next = nullptr;
        n->time = 0;
        Occur(n->cookie);
    }
    uint32_t t1 = TimedHead();
    uint32_t t2 = 0;
    // Each handler is taken off the list and queued under "OccMutex", so
    // that no re-arm can slip in between and be timed out by mistake.
    for (;;) {
        ThMutexLock(gOccMutex);
        ThMutexLock(gTimedHdlrMutex);
        OccurNode* n = gTimeoutList;
        if (!n || MillisecCmp(n->time, MilliSecs()) > 0) {
            t2 = n ? n->time : 0;
            ThMutexUnlock(gTimedHdlrMutex);
            ThMutexUnlock(gOccMutex);
            break;
        }
        gTimeoutList = n->next;
        n->next = nullptr;
        n->time = 0;
        OccurHdlr hc = n->cookie;
        OccurHdlrRec* h = LookupHdlr(hc);
        if (h) h->flags &= ~kHdlrInTimeoutList;
        ThMutexUnlock(gTimedHdlrMutex);
        WakeList wakes;
        if (!h || QueueHdlr(hc, true, wakes) != noErr) PrintLine("Bad occhandler in timeout list");
        ThMutexUnlock(gOccMutex);
        wakes.Flush();
    }
    ThTimedEventSetDue(gTimedEvent, EarlierDue(t1, t2));
}

uint32_t OccurTimeoutThread(uint32_t) {
    ThThreadSetPriority(ThCurrentThread(), gHardWaitTimeCritical ? 3 : 4);
    while (!__atomic_load_n(&gStop, __ATOMIC_ACQUIRE)) {
        ThTimedEventWait(gTimedEvent);
        if (!__atomic_load_n(&gStop, __ATOMIC_ACQUIRE)) TimeoutStep();
    }
    __atomic_store_n(&gRunning, 0, __ATOMIC_RELEASE);
    return 0;
}

void DrainIsrBuffer() {
    OccurIsrBuffer* b = __atomic_load_n(&gIsrBuffer, __ATOMIC_ACQUIRE);
    if (!b) return;
    for (int32_t i = 0; i < kOccurIsrEntries; ++i) {
        if (__atomic_load_n(&gIsrClaims, __ATOMIC_ACQUIRE) <= 0) break;
        OccurIsrEntry& e = b->entries[i];
        if (!(__atomic_load_n(&e.flags, __ATOMIC_ACQUIRE) & kIsrInUse)) continue;
        // Taking the occurrence out first makes it ours alone; 0 means the
        // entry is claimed but not stored yet, and stays for the next drain.
        Occurrence occ = __atomic_exchange_n(&e.occurrence, 0, __ATOMIC_ACQ_REL);
        if (!occ) continue;
        __atomic_fetch_and(&e.flags, ~kIsrInUse, __ATOMIC_RELEASE);
        __atomic_fetch_sub(&gIsrClaims, 1, __ATOMIC_RELEASE);
        Occur(occ);
    }
}

void ForceMainLoopTurn(OccurIsrBuffer* b) {
    uint32_t word = __atomic_load_n(&b->header[1], __ATOMIC_RELAXED);
    if (word) __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(word)), 0u, __ATOMIC_RELAXED);
}

// The arming of OnOccurrence and OnOccurrenceWithTimeout.
MgErr Arm(OccurHdlr hc, int32_t ignoreEarlier, int32_t ms, bool withTimeout) {
    int32_t slot = ThThreadIndex(nullptr);
    ThMutexLock(gOccMutex);
    OccurHdlrRec* h = LookupHdlr(hc);
    if (!h) {
        ThMutexUnlock(gOccMutex);
        return mgArgErr;
    }
    if (h->queued) {
        ThMutexUnlock(gOccMutex);
        return noErr;
    }
    OccurProc routine = h->routine;
    uint32_t arg = h->argument;
    OccurRec* r = LookupOcc(h->occurrence);
    if (!r) {
        // Waiters rely on this wake-up to learn that the occurrence is gone.
        h->flags |= kHdlrTimedOut;
        RunRoutine(hc, routine, arg);
        ThMutexUnlock(gOccMutex);
        return occStale;
    }
    if (slot < 0 || slot >= kOccurGroups) {
        // A thread the thread manager does not know has no group to serve it.
        ThMutexUnlock(gOccMutex);
        return mgArgErr;
    }
    if (withTimeout) h->flags &= ~kHdlrTimedOut;
    h->group = static_cast<uint32_t>(Root(slot));
    if (ignoreEarlier) h->seenCount = r->fireCount;
    if (r->fireCount != h->seenCount) {
        PrintLine("Handler called Immediately in OnOccurrence");
        h->seenCount = r->fireCount;
        h->armed = 0;
        LeaveTimeoutList(h);
        RunRoutine(hc, routine, arg);
        ThMutexUnlock(gOccMutex);
        return noErr;
    }
    h->armed = 1;
    bool earliest = withTimeout && ms >= 0 && InsertTimeout(h, ms);
    ThMutexUnlock(gOccMutex);
    if (earliest) TimeoutStep();
    return noErr;
}

void ResetGroups() {
    for (int32_t i = 0; i < kOccurGroups; ++i) {
        __atomic_store_n(&gGroups[i].parent, i, __ATOMIC_RELAXED);
        gGroups[i].wake = nullptr;
        gGroups[i].wakeArg = 0;
        gGroups[i].wakeLock = 0;
        SetPending(i, nullptr);
    }
}

// Runs `dispose` on every live cookie of the jar, after printing the count.
void DisposeLeftovers(CookieJar jar, const char* what, MgErr (*dispose)(uint32_t)) {
    UHandle list = nullptr;
    if (MCGetCookieList(jar, &list) != noErr || !list) return;
    int32_t n = reinterpret_cast<int32_t*>(*list)[0];
    if (n > 0) {
        printf("EndOccurrences: %ld leftover %s\n", static_cast<long>(n), what);
        fflush(stdout);
        for (int32_t i = 0; i < n; ++i) dispose(static_cast<uint32_t>(reinterpret_cast<int32_t*>(*list)[1 + i]));
    }
    AZDisposeHandle(list);
}

void DestroyMutexes() {
    ThMutexDestroy(gOccMutex);
    ThMutexDestroy(gTimerOccMutex);
    ThMutexDestroy(gTimedHdlrMutex);
    gOccMutex = gTimerOccMutex = gTimedHdlrMutex = nullptr;
}

}  // namespace

extern "C" {

// ---- occurrences ----

Occurrence AllocOccur(void) {
    OccurRec* r = reinterpret_cast<OccurRec*>(AZNewPClr(sizeof(OccurRec)));
    if (!r) return 0;
    r->fireCount = kFirstFireCount;
    Occurrence occ = MCNewCookie(gOccJar, &r);
    if (!occ) {
        AZDisposePtr(r);
        return 0;
    }
    r->timed.cookie = occ;
    return occ;
}

MgErr DeallocOccur(Occurrence occ) {
    // Both locks, in their order, so that no OccurAtTime can put the record
    // back into the timed list before it is freed.
    ThMutexLock(gTimerOccMutex);
    ThMutexLock(gOccMutex);
    OccurRec* r = LookupOcc(occ);
    if (!r) {
        ThMutexUnlock(gOccMutex);
        ThMutexUnlock(gTimerOccMutex);
        return mgArgErr;
    }
    uint32_t before = TimedHead();
    if (r->timed.time) {
        Unlink(&gTimedList, &r->timed);
        r->timed.time = 0;
    }
    bool earliestChanged = TimedHead() != before;
    WakeList wakes;
    while (OccurNode* n = r->handlers) {
        r->handlers = n->next;
        n->next = nullptr;
        OccurHdlrRec* h = LookupHdlr(n->cookie);
        if (!h) continue;
        QueueHdlr(n->cookie, true, wakes);  // an armed waiter wakes and sees HandlerTimedOut
        h->occurrence = 0;
    }
    MgErr err = MCDisposeCookie(gOccJar, occ, nullptr) ? mgArgErr : noErr;
    ThMutexUnlock(gOccMutex);
    ThMutexUnlock(gTimerOccMutex);
    wakes.Flush();
    AZDisposePtr(r);
    if (earliestChanged) TimeoutStep();
    return err;
}

MgErr Occur(Occurrence occ) {
    WakeList wakes;
    MgErr first = noErr;
    {
        ThMutexGuard lock(gOccMutex);
        OccurRec* r = LookupOcc(occ);
        if (!r) return mgArgErr;
        if (++r->fireCount == kFirstFireCount) r->fireCount = kFirstFireCount + 1;
        for (OccurNode* n = r->handlers; n;) {
            OccurNode* next = n->next;
            MgErr err = QueueHdlr(n->cookie, false, wakes);
            if (err != noErr && first == noErr) first = err;
            n = next;
        }
    }
    wakes.Flush();
    return first;
}

MgErr OccurAtTime(Occurrence occ, uint32_t ms) {
    ThMutexLock(gTimerOccMutex);
    uint32_t before = TimedHead();
    OccurRec* r = LookupOcc(occ);
    if (!r) {
        ThMutexUnlock(gTimerOccMutex);
        return mgArgErr;
    }
    if (!ms) ms = 1;
    OccurNode* n = &r->timed;
    bool insert = true;
    if (n->time) {
        if (n->time == ms) {
            insert = false;
        } else {
            OccurNode* prev = nullptr;
            for (OccurNode* p = gTimedList; p && p != n; p = p->next) prev = p;
            if (prev && n->next && MillisecCmp(prev->time, ms) <= 0 && MillisecCmp(n->next->time, ms) > 0) {
                n->time = ms;
                insert = false;
            } else {
                Unlink(&gTimedList, n);
            }
        }
    }
    if (insert) {
        // Before the first entry that is not earlier: among equal times the
        // newest fires first.
        OccurNode** p = &gTimedList;
        while (*p && MillisecCmp((*p)->time, ms) < 0) p = &(*p)->next;
        n->time = ms;
        n->next = *p;
        *p = n;
    }
    bool changed = TimedHead() != before;
    ThMutexUnlock(gTimerOccMutex);
    if (changed) TimeoutStep();
    return noErr;
}

MgErr CancelOccurAtTime(Occurrence occ) {
    ThMutexLock(gTimerOccMutex);
    uint32_t before = TimedHead();
    OccurRec* r = LookupOcc(occ);
    if (!r) {
        ThMutexUnlock(gTimerOccMutex);
        return mgArgErr;
    }
    if (r->timed.time) {
        Unlink(&gTimedList, &r->timed);
        r->timed.time = 0;
    }
    bool changed = TimedHead() != before;
    ThMutexUnlock(gTimerOccMutex);
    if (changed) TimeoutStep();
    return noErr;
}

// ---- handlers ----

OccurHdlr AllocOccurHdlr(Occurrence occ, OccurProc routine, uint32_t arg) {
    OccurHdlrRec* r = reinterpret_cast<OccurHdlrRec*>(AZNewPClr(sizeof(OccurHdlrRec)));
    if (!r) return 0;
    r->seenCount = kFirstFireCount;
    r->routine = routine;
    r->argument = arg;
    OccurHdlr h = MCNewCookie(gHdlrJar, &r);
    if (!h) {
        AZDisposePtr(r);
        return 0;
    }
    r->occLink.cookie = r->groupLink.cookie = r->timeoutLink.cookie = h;
    if (occ && BindOccurHdlr(h, occ, routine, arg) != noErr) {
        MCDisposeCookie(gHdlrJar, h, nullptr);
        AZDisposePtr(r);
        return 0;
    }
    return h;
}

MgErr BindOccurHdlr(OccurHdlr hc, Occurrence occ, OccurProc routine, uint32_t arg) {
    if (!hc) return mgArgErr;
    ThMutexGuard lock(gOccMutex);
    OccurHdlrRec* h = LookupHdlr(hc);
    OccurRec* r = LookupOcc(occ);
    if (!h || !r) return noErr;
    LeaveTimeoutList(h);
    if (h->occurrence && h->occurrence != occ) Unbind(h);
    h->routine = routine;
    h->argument = arg;
    // A queued handler stays on the pending queue of the group it was armed
    // on, so that group must stay its group: its service and its disposal
    // find it there.
    if (!h->queued) h->group = 0;
    if (h->occurrence == occ) return noErr;
    if (h->occLink.next || r->handlers == &h->occLink) {
        DBAssert(kSrc, __LINE__, "BindOccurHdlr: occurrence link is not free", kEmptyCtx);
        return noErr;
    }
    h->occLink.next = r->handlers;
    r->handlers = &h->occLink;
    h->occurrence = occ;
    h->seenCount = kFirstFireCount;
    return noErr;
}

MgErr DeallocOccurHdlr(OccurHdlr hc) {
    ThMutexLock(gOccMutex);
    // From the routine's own thread (a routine that disposes of its own
    // handler) there is nothing to wait for.
    WaitWhileRunningElsewhere(hc);
    OccurHdlrRec* h = LookupHdlr(hc);
    if (!h) {
        ThMutexUnlock(gOccMutex);
        return mgArgErr;
    }
    LeaveTimeoutList(h);
    MgErr err = Unbind(h);
    if (h->queued) {
        // Its group has not changed since it was queued (see BindOccurHdlr).
        int32_t g = static_cast<int32_t>(h->group);
        bool unlinked = false;
        if (g >= 0 && g < kOccurGroups) {
            OccurNode* head = PendingOf(g);
            unlinked = Unlink(&head, &h->groupLink);
            SetPending(g, head);
        }
        h->queued = 0;
        if (!unlinked) {
            // Some queue may still link the record: it is left allocated.
            MCDisposeCookie(gHdlrJar, hc, nullptr);
            ThMutexUnlock(gOccMutex);
            DBAssert(kSrc, __LINE__, "DeallocOccurHdlr: queued handler not on its group's queue", kEmptyCtx);
            return mgArgErr;
        }
    }
    MgErr disposeErr = MCDisposeCookie(gHdlrJar, hc, nullptr) ? mgArgErr : noErr;
    ThMutexUnlock(gOccMutex);
    AZDisposePtr(h);
    return err != noErr ? err : disposeErr;
}

MgErr OnOccurrence(OccurHdlr h, int32_t ignoreEarlier) { return Arm(h, ignoreEarlier, -1, false); }

MgErr OnOccurrenceWithTimeout(OccurHdlr h, int32_t ignoreEarlier, int32_t ms) {
    return Arm(h, ignoreEarlier, ms, true);
}

MgErr CancelOnOccur(OccurHdlr hc) {
    ThMutexGuard lock(gOccMutex);
    OccurHdlrRec* h = LookupHdlr(hc);
    if (!h) return mgArgErr;
    OccurRec* r = LookupOcc(h->occurrence);
    if (!r) return noErr;
    h->seenCount = r->fireCount;
    h->armed = 0;
    LeaveTimeoutList(h);
    return noErr;
}

Bool32 HandlerTimedOut(OccurHdlr hc) {
    ThMutexGuard lock(gOccMutex);
    OccurHdlrRec* h = LookupHdlr(hc);
    return h && (h->flags & kHdlrTimedOut) ? 1 : 0;
}

MgErr OccurHdlrTimeout(OccurHdlr h) {
    if (!h) return mgArgErr;
    WakeList wakes;
    MgErr err;
    {
        ThMutexGuard lock(gOccMutex);
        err = QueueHdlr(h, true, wakes);
    }
    wakes.Flush();
    return err;
}

// ---- groups ----

MgErr OccurLinkThreads(int32_t slotA, int32_t slotB) {
    if (slotA < 0 || slotA >= kOccurGroups || slotB < 0 || slotB >= kOccurGroups) return mgArgErr;
    ThMutexGuard lock(gOccMutex);
    __atomic_store_n(&gGroups[slotA].parent, Root(slotB), __ATOMIC_RELAXED);
    return noErr;
}

MgErr OccurSetWakeProc(int32_t slot, OccurProc routine, uint32_t arg) {
    if (slot < 0 || slot >= kOccurGroups) return mgArgErr;
    ThMutexGuard lock(gOccMutex);
    int32_t root = Root(slot);
    LockWake(root);
    gGroups[root].wake = routine;
    gGroups[root].wakeArg = arg;
    UnlockWake(root);
    return noErr;
}

Bool32 OccurHdlrsPending(int32_t group) {
    if (group < 0 || group >= kOccurGroups) return 0;
    if (__atomic_load_n(&gIsrClaims, __ATOMIC_ACQUIRE) > 0) return 1;
    return PendingOf(Root(group)) != nullptr;
}

MgErr OccurServiceGroup(int32_t group) {
    if (group < 0 || group >= kOccurGroups) return mgArgErr;
    if (!gOccJar || !OccurHdlrsPending(group)) return noErr;
    DrainIsrBuffer();
    ThMutexLock(gOccMutex);
    int32_t root = Root(group);
    while (OccurNode* n = PendingOf(root)) {
        SetPending(root, n->next);
        n->next = nullptr;
        OccurHdlrRec* h = LookupHdlr(n->cookie);
        if (!h) continue;
        LeaveTimeoutList(h);
        h->queued = 0;
        h->armed = 0;
        if (OccurRec* r = LookupOcc(h->occurrence)) h->seenCount = r->fireCount;
        RunRoutine(n->cookie, h->routine, h->argument);  // may re-arm the handler
    }
    ThMutexUnlock(gOccMutex);
    return noErr;
}

MgErr OccurServiceCurThread(void) {
    int32_t slot = ThThreadIndex(nullptr);
    if (slot < 0 || slot >= kOccurGroups) return noErr;
    return OccurServiceGroup(slot);
}

void OccurSetMainGroup(int32_t group) {
    if (group >= 0 && group < kOccurGroups) __atomic_store_n(&gMainGroup, group, __ATOMIC_RELAXED);
}

int32_t OccurMainGroup(void) { return __atomic_load_n(&gMainGroup, __ATOMIC_RELAXED); }

// ---- interrupt-safe firing ----

MgErr InterruptSafeOccur(Occurrence occ) {
    if (!occ) return mgArgErr;  // 0 marks an entry that is claimed but not stored
    OccurIsrBuffer* b = __atomic_load_n(&gIsrBuffer, __ATOMIC_ACQUIRE);
    if (!b) return occBufferFull;
    __atomic_fetch_add(&gIsrClaims, 1, __ATOMIC_ACQ_REL);
    for (int32_t i = 0; i < kOccurIsrEntries; ++i) {
        OccurIsrEntry& e = b->entries[i];
        uint32_t was = __atomic_fetch_or(&e.flags, kIsrInUse, __ATOMIC_ACQ_REL);
        bool claimed = !(was & kIsrInUse);
        if (claimed) {
            __atomic_store_n(&e.occurrence, occ, __ATOMIC_RELEASE);
        } else if (__atomic_load_n(&e.occurrence, __ATOMIC_ACQUIRE) != occ) {
            continue;
        } else {
            // Still waiting to be fired: this firing joins it.
            __atomic_fetch_sub(&gIsrClaims, 1, __ATOMIC_RELEASE);
        }
        if (i >= kOccurIsrNearFull) ForceMainLoopTurn(b);
        return noErr;
    }
    __atomic_fetch_sub(&gIsrClaims, 1, __ATOMIC_RELEASE);
    return occBufferFull;
}

MgErr OccurIfValid(Occurrence occ) { return InterruptSafeOccur(occ); }

OccurIsrBuffer* OccurGetIsrBuffer(void) { return __atomic_load_n(&gIsrBuffer, __ATOMIC_ACQUIRE); }

// ---- start-up and shutdown ----

MgErr OccurInit(void) {
    if (gOccJar) return noErr;
    MgErr err = ThMutexCreate(&gOccMutex, "OccMutex");
    if (err == noErr) err = ThMutexCreate(&gTimerOccMutex, "TimerOccMutex");
    if (err == noErr) err = ThMutexCreate(&gTimedHdlrMutex, "gTimedHdlrMutex");
    if (err != noErr) {
        DestroyMutexes();
        return err;
    }
    gOccJar = MCNewJar();
    gHdlrJar = gOccJar ? MCNewJar() : nullptr;
    if (!gHdlrJar) {
        MCDisposeJar(gOccJar);
        gOccJar = nullptr;
        DestroyMutexes();
        return mFullErr;
    }
    OccurIsrBuffer* b = reinterpret_cast<OccurIsrBuffer*>(AZNewPClr(sizeof(OccurIsrBuffer)));
    if (!b) DBAssert(kSrc, __LINE__, "OccurInit: no memory for the interrupt-safe buffer", kEmptyCtx);
    __atomic_store_n(&gIsrClaims, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gIsrBuffer, b, __ATOMIC_RELEASE);
    gTimedList = nullptr;
    gTimeoutList = nullptr;
    ResetGroups();
    gMainGroup = 0;
    gHardWaitTimeCritical = CfgGetInt(kCfgBool, "HardWaitTimeCritical", 1) ? 1 : 0;
    __atomic_store_n(&gStop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gRunning, 1, __ATOMIC_RELEASE);
    // The timed event starts with no due time; the thread does not reset
    // it, so that a time set before the thread runs is kept.
    err = ThTimedEventCreate(&gTimedEvent, 0);
    if (err != noErr) return err;
    ThTimedEventSetDue(gTimedEvent, 0);
    err = ThThreadCreate(&gTimeoutThread, OccurTimeoutThread, 0);
    if (err != noErr) gTimeoutThread = nullptr;
    return err;
}

void OccurShutdown(void) {
    if (!gOccJar) return;
    DisposeLeftovers(gOccJar, "occurrences", DeallocOccur);
    DisposeLeftovers(gHdlrJar, "occurrence handlers", DeallocOccurHdlr);
    __atomic_store_n(&gStop, 1, __ATOMIC_RELEASE);
    uint32_t due = MilliSecs() + 1;
    ThTimedEventSetDue(gTimedEvent, due ? due : 1);
    // Without a thread nobody would clear the running flag.
    if (gTimeoutThread)
        while (__atomic_load_n(&gRunning, __ATOMIC_ACQUIRE)) WSleep(10);
    ThTimedEventDestroy(gTimedEvent);
    gTimedEvent = nullptr;
    ThThreadDestroy(gTimeoutThread);
    gTimeoutThread = nullptr;
    DestroyMutexes();
    MCDisposeJar(gOccJar);
    MCDisposeJar(gHdlrJar);
    gOccJar = gHdlrJar = nullptr;
    OccurIsrBuffer* b = __atomic_exchange_n(&gIsrBuffer, static_cast<OccurIsrBuffer*>(nullptr), __ATOMIC_ACQ_REL);
    if (b) AZDisposePtr(b);
    gTimedList = nullptr;
    gTimeoutList = nullptr;
}

}  // extern "C"

OccurRec* OccurRecOf(Occurrence occ) { return LookupOcc(occ); }
