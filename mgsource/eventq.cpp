// Event queue: one AZ handle of entries in posting order, guarded by the
// mutex "WEventQueueRights". Posting appends (or coalesces with an equal
// queued event); taking removes the first entry that the main loop's
// current nesting level may take and closes the gap; a flush neutralises
// entries in place so that indices held by nobody else stay meaningful.
//
// The queued entries need not start at the first slot: taking the first
// entry only moves the start (gFirst), so the common take is not a move of
// the whole queue; a post that finds no free slot at the end moves the
// entries back to the first slot before it considers growing.
#include "mgsource/eventq.h"

#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/threads.h"

namespace {

constexpr char kSrc[] = "eventq";
constexpr int32_t kInitialCapacity = 64;
constexpr int32_t kGrowBy = 16;
constexpr int32_t kEntrySize = static_cast<int32_t>(sizeof(WEventQEntry));
constexpr int32_t kHeaderSize = static_cast<int32_t>(offsetof(WEventQueue, entries));
constexpr int32_t kFindLimit = 32767;  // the scan counts with 16-bit numbers
constexpr int32_t kHeldBackBit = 0x8000;

WEventQueue** gQueue = nullptr;
ThMutex* gQueueRights = nullptr;
int32_t gFlushing = 0;  // flushes running; while non-zero nothing is taken
int32_t gFirst = 0;     // slot of the first queued entry

inline WEventQueue* Q() { return *gQueue; }
// The i-th queued entry.
inline WEventQEntry* At(int32_t i) { return &(*gQueue)->entries[gFirst + i]; }

// Closes the gap from the shorter side.
void Remove(int32_t i) {
    WEventQueue* q = Q();
    if (i < q->count / 2) {
        MoveBlock(At(0), At(1), i * kEntrySize);
        ++gFirst;
    } else {
        MoveBlock(At(i + 1), At(i), (q->count - i - 1) * kEntrySize);
    }
    if (--q->count == 0) gFirst = 0;
}

int32_t LevelOfMode(int32_t mode) {
    switch (mode) {
        case kWPostAnyDepth: return 32767;
        case kWPostRootOnly: return 1;
        case kWPostNotTracking: return 65535;
        case kWPostOuterLoop: {
            // Posted from outside a nested loop (depth 0 or 1) the depth
            // minus 1 would be a level no pass takes: the event would stay
            // queued for ever. Level 1 is the outermost loop's.
            int32_t level = WLoopDepth() - 1;
            return level < 1 ? 1 : level;
        }
        default:
            DBAssert(kSrc, __LINE__, "WPostEvent: bad mode", kEmptyCtx);
            return 32767;  // not held back anywhere: the event is still delivered
    }
}

int32_t NestingLevel() { return WLoopDepth() + WTrackDepth(); }

bool EarlyCode(int32_t code) { return code == kEvEarly || code == kEvInitialise; }

// Whether the entry may be taken now; the caller holds the mutex.
bool Takeable(const WEventQEntry& e, int32_t nesting, bool heldBack, bool started) {
    if (nesting > e.level) return false;
    if ((e.level & kHeldBackBit) && heldBack) return false;
    return started || EarlyCode(e.event.code);
}

int32_t FindLocked(const WEventRec* ev) {
    if (!gQueue || !ev) return -1;
    WEventQueue* q = Q();
    int32_t n = q->count < kFindLimit ? q->count : kFindLimit;
    for (int32_t i = 0; i < n; ++i)
        if (WEventEqual(&At(i)->event, ev)) return i;
    return -1;
}

struct CallbackKey {
    WCallbackProc routine;
    uint32_t a, b, c, d;
};

Bool32 IsWindow(WEventRec* ev, uint32_t key) { return static_cast<uint32_t>(ev->window) == key; }
Bool32 IsCode(WEventRec* ev, uint32_t key) { return static_cast<uint32_t>(ev->code) == key; }
Bool32 IsCallback(WEventRec* ev, uint32_t key) {
    const CallbackKey* k = reinterpret_cast<const CallbackKey*>(static_cast<uintptr_t>(key));
    return ev->code == kEvCallback && ev->window == kWDefaultWindow &&
           ev->data[0] == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k->routine)) && ev->data[1] == k->a &&
           ev->data[2] == k->b && ev->data[3] == k->c && ev->data[4] == k->d;
}

}  // namespace

extern "C" MgErr WEventQInit(int32_t on) {
    if (on) {
        if (gQueue) return noErr;
        UHandle h = AZNewHClr(kHeaderSize + (kInitialCapacity + 1) * kEntrySize);
        if (!h) return mFullErr;
        ThMutex* m = nullptr;
        MgErr err = ThMutexCreate(&m, "WEventQueueRights");
        if (err != noErr) {
            AZDisposeHandle(h);
            return err;
        }
        gQueue = reinterpret_cast<WEventQueue**>(h);
        Q()->count = 0;
        Q()->capacity = kInitialCapacity;
        gFirst = 0;
        gQueueRights = m;
        return noErr;
    }
    ThMutex* m = gQueueRights;
    if (m) {
        ThMutexLock(m);
        if (gQueue) AZDisposeHandle(reinterpret_cast<UHandle>(gQueue));
        gQueue = nullptr;
        ThMutexUnlock(m);
        gQueueRights = nullptr;
        ThMutexDestroy(m);
    }
    return noErr;
}

extern "C" Bool32 WEventEqual(const WEventRec* a, const WEventRec* b) {
    if (!a || !b) return 0;
    if (a->window != b->window || a->code != b->code) return 0;
    int32_t words = 0;
    if (a->code == kEvCallback)
        words = 5;
    else if (a->code == kEvHostRequest || a->code == kEvDeferredRequest)
        words = 8;
    for (int32_t i = 0; i < words; ++i)
        if (a->data[i] != b->data[i]) return 0;
    return 1;
}

extern "C" int32_t WEventQFind(const WEventRec* event) {
    ThMutexGuard g(gQueueRights);
    return FindLocked(event);
}

extern "C" MgErr WPostEvent(WEventRec* event, int32_t unique, int32_t mode) {
    if (!event) return mgArgErr;
    // Reports are made before the mutex is taken: the fatal path may post.
    if (!gQueue) return mFullErr;
    if (event->window == kWCurrentWindow)
        DBAssert(kSrc, __LINE__, "WPostEvent: events for the current window cannot be posted", kEmptyCtx);
    else if (event->window == 0)
        event->window = kWDefaultWindow;
    int32_t level = LevelOfMode(mode);
    bool wake = false;
    {
        ThMutexGuard g(gQueueRights);
        if (!gQueue) return mFullErr;
        if (unique && FindLocked(event) >= 0) return noErr;
        if (gFirst > 0 && gFirst + Q()->count >= Q()->capacity) {
            MoveBlock(At(0), &Q()->entries[0], Q()->count * kEntrySize);
            gFirst = 0;
        }
        if (Q()->count >= Q()->capacity) {
            int32_t capacity = Q()->capacity + kGrowBy;
            MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(gQueue), kHeaderSize + capacity * kEntrySize);
            if (err != noErr) return err;
            Q()->capacity = capacity;
        }
        WEventQueue* q = Q();
        WEventQEntry& e = *At(q->count);
        e.level = level;
        e.event = *event;
        wake = true;
        for (int32_t i = 0; i < q->count; ++i)
            if (At(i)->level == level) {
                wake = false;
                break;
            }
        ++q->count;
    }
    if (wake) WSetWorkPending();
    return noErr;
}

extern "C" MgErr WPostCallback(WCallbackProc routine, int32_t unique, int32_t mode, uint32_t a, uint32_t b,
                               uint32_t c, uint32_t d) {
    WEventRec ev = {};
    ev.code = kEvCallback;
    ev.window = kWDefaultWindow;
    ev.data[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
    ev.data[1] = a;
    ev.data[2] = b;
    ev.data[3] = c;
    ev.data[4] = d;
    return WPostEvent(&ev, unique, mode);
}

extern "C" int32_t WCancelCallback(WCallbackProc routine, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    CallbackKey key = {routine, a, b, c, d};
    return WEventQFlush(IsCallback, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&key)));
}

extern "C" Bool32 WEventQTake(WEventRec* out) {
    if (!out) return 0;
    ThMutexGuard g(gQueueRights);
    if (!gQueue || gFlushing) return 0;
    WEventQueue* q = Q();
    int32_t nesting = NestingLevel();
    bool heldBack = WTrackDepth() != 0 || WNativeDialogCount() != 0;
    bool started = MgStartDone() != 0;
    for (int32_t i = 0; i < q->count; ++i) {
        if (!Takeable(*At(i), nesting, heldBack, started)) continue;
        *out = At(i)->event;
        if (out->window == kWDefaultWindow && WDefaultWindow()) out->window = WindowWord(WDefaultWindow());
        Remove(i);
        return 1;
    }
    return 0;
}

Bool32 WEventQTakeAny(WEventRec* out) {
    if (!out) return 0;
    ThMutexGuard g(gQueueRights);
    if (!gQueue || gFlushing || Q()->count == 0) return 0;
    *out = At(0)->event;
    Remove(0);
    return 1;
}

extern "C" int32_t WEventQCount(void) {
    ThMutexGuard g(gQueueRights);
    if (!gQueue) return 0;
    WEventQueue* q = Q();
    int32_t nesting = NestingLevel();
    bool started = MgStartDone() != 0;
    for (int32_t i = 0; i < q->count; ++i) {
        const WEventQEntry& e = *At(i);
        if (e.level >= nesting && (started || EarlyCode(e.event.code))) return q->count - i;
    }
    return 0;
}

extern "C" int32_t WEventQFlush(WEventQPredicate predicate, uint32_t key) {
    if (!predicate) return 0;
    ThMutexLock(gQueueRights);
    if (!gQueue) {
        ThMutexUnlock(gQueueRights);
        return 0;
    }
    bool nested = gFlushing != 0;
    ++gFlushing;
    // Only the entries queued when the flush began: a predicate that posts
    // cannot keep the flush going. Nothing is taken meanwhile, so indices
    // stay put; the handle may move when a post grows it.
    int32_t n = Q()->count;
    ThMutexUnlock(gQueueRights);
    if (nested) DBAssert(kSrc, __LINE__, "WEventQFlush: a flush is already running", kEmptyCtx);

    int32_t flushed = 0;
    for (int32_t i = 0; i < n; ++i) {
        WEventRec copy;
        {
            ThMutexGuard g(gQueueRights);
            if (!gQueue || i >= Q()->count) break;
            copy = At(i)->event;
        }
        if (!predicate(&copy, key)) continue;
        ThMutexGuard g(gQueueRights);
        if (!gQueue || i >= Q()->count) break;
        WEventRec& e = At(i)->event;
        e.code = kEvNull;
        e.window = WindowWord(WDisposeWindow());
        ++flushed;
    }
    ThMutexGuard g(gQueueRights);
    --gFlushing;
    return flushed;
}

extern "C" int32_t WEventQFlushWindow(int32_t window) { return WEventQFlush(IsWindow, static_cast<uint32_t>(window)); }

extern "C" int32_t WEventQFlushCode(int32_t code) { return WEventQFlush(IsCode, static_cast<uint32_t>(code)); }

int32_t WEventQCapacity() {
    ThMutexGuard g(gQueueRights);
    return gQueue ? Q()->capacity : 0;
}

int32_t WEventQLength() {
    ThMutexGuard g(gQueueRights);
    return gQueue ? Q()->count : 0;
}
