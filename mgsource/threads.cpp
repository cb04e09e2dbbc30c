// Threads and counter mutexes. The thread manager keeps one record per engine
// thread in a fixed array, starts threads through a trampoline that makes the
// record findable from the thread itself, and maps the five symbolic
// priorities onto kernel priorities. ThMutex and ThEvent are the engine's
// basic locks: an uncontended lock or unlock is one locked instruction, and
// the kernel is entered only to sleep and to wake a sleeper.
#include "mgsource/threads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/cpuinfo.h"
#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/timedate.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace {

constexpr const char kSrc[] = "thread";
constexpr DWORD kTerminateWaitMs = 10000;
constexpr int32_t kPumpStepMs = 10;  // ThEventWaitPumping: the longest wait between two main-loop passes

// The five priority preferences with their defaults; the table is sorted
// after reading, so that index i names the i-th smallest value.
struct PriorityPref {
    const char* key;
    int32_t dflt;
};
constexpr PriorityPref kPriorityPrefs[5] = {
    {"thpri_bgrnd", -15}, {"thpri_normal", 0}, {"thpri_high", 1}, {"thpri_vhigh", 2}, {"thpri_tcrit", 15},
};
constexpr int32_t kNormalPriorityIndex = 1;

ThThreadRec* gThreadArray[kThMaxThreads];
DWORD gTlsSlot = TLS_OUT_OF_INDEXES;
DWORD gRootThreadId = 0;
ThMutex* gCreateThread = nullptr;  // guards the array and the priority table
uint32_t gThreadInfo[3];
int32_t gPriorities[5];
int32_t gRootWakeEnabled = 1;
int32_t gOsSignals = 0;
DWORD gTerminateWaitMs = kTerminateWaitMs;
// Records of threads that were given up but may still run; never freed.
std::vector<ThThreadRec*>* gGivenUp = new std::vector<ThThreadRec*>;

void Report(int32_t line, const char* msg) { DBAssert(kSrc, line, msg, kEmptyCtx); }

void PrintLine(const char* fmt, unsigned long v) {
    printf(fmt, v);
    printf("\n");
    fflush(stdout);
}

void CopyName(char* dst, const char* name) {
    if (!name) return;
    size_t n = strnlen(name, kThNameMax);  // longer names are cut
    memcpy(dst, name, n);
    dst[n] = 0;
}

ThThreadRec* NewThreadRec() { return reinterpret_cast<ThThreadRec*>(AZNewPClr(sizeof(ThThreadRec))); }

void FreeThreadRec(ThThreadRec* rec) {
    memset(rec, 0, sizeof *rec);
    AZDisposePtr(rec);
}

// First free slot, or -1; the caller holds the array's mutex.
int32_t FreeSlot() {
    for (int32_t i = 0; i < kThMaxThreads; ++i)
        if (!gThreadArray[i]) return i;
    return -1;
}

BOOL DuplicateCurrentThread(HANDLE* out) {
    return DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), out, 0, FALSE,
                           DUPLICATE_SAME_ACCESS);
}

void ReadPriorityPrefs() {
    for (int32_t i = 0; i < 5; ++i) {
        gPriorities[i] = kPriorityPrefs[i].dflt;
        uint8_t key[256];
        size_t n = strlen(kPriorityPrefs[i].key);
        key[0] = static_cast<uint8_t>(n);
        memcpy(key + 1, kPriorityPrefs[i].key, n);
        int32_t v = 0;
        if (CfgGetDefault(kCfgLong, key, &v) == noErr) gPriorities[i] = v;
    }
    std::sort(gPriorities, gPriorities + 5);
}

DWORD WINAPI ThThreadStart(LPVOID p) {
    ThThreadRec* rec = static_cast<ThThreadRec*>(p);
    TlsSetValue(gTlsSlot, rec);
    FPUInit();
    uint32_t result = rec->entry ? rec->entry(rec->argument) : 0;
    TlsSetValue(gTlsSlot, nullptr);
    return result;
}

// The busy bits and the pad beside them make one aligned 32-bit word, the
// word a waiter sleeps on: a signal changes it, so a waiter about to sleep
// does not. Bit 0 is the busy bit; the pad's lowest bit says that a waiter
// may be asleep, so that a signal enters the kernel only then, and once per
// sleep rather than at every unlock while somebody waits. A waiter that
// slept sets the mark again when it takes the bit, since others may still
// sleep behind it. Both change only by locked instructions.
static_assert(offsetof(ThEvent, busy) % 4 == 0 && offsetof(ThEvent, pad) == offsetof(ThEvent, busy) + 2);
constexpr uint32_t kBusyBit = 1;
constexpr uint32_t kSleeperBit = 1u << 16;
inline uint32_t* StateWord(ThEvent* e) { return reinterpret_cast<uint32_t*>(&e->busy); }
inline uint32_t SetBits(ThEvent* e, uint32_t bits) { return __atomic_fetch_or(StateWord(e), bits, __ATOMIC_SEQ_CST); }

// An event found free is taken at once, without counting in as a waiter:
// that count served to find sleepers, which the mark now tells (so a lock
// that changes hands under contention costs two locked instructions less).
inline bool TakeFreeBusy(ThEvent* e) { return !(SetBits(e, kBusyBit) & kBusyBit); }

// A wait: takes the busy bit, sleeping while it is set, at most ms at a time
// (the full time again after each wake-up). False when the time ran out.
bool TakeBusy(ThEvent* e, DWORD ms) {
    uint32_t take = kBusyBit;
    for (;;) {
        if (!(SetBits(e, take) & kBusyBit)) return true;
        if (ms == 0) return false;
        uint32_t seen = SetBits(e, kSleeperBit) | kSleeperBit;
        if (!(seen & kBusyBit)) continue;  // signalled meanwhile
        if (KWordWait(StateWord(e), seen, ms) == WAIT_TIMEOUT) return false;
        take = kBusyBit | kSleeperBit;
    }
}

// Eight bytes moved by one locked compare-exchange, so that no reader sees
// half of a store, whatever the alignment.
inline uint64_t CmpXchg8(volatile void* p, uint64_t expected, uint64_t desired) {
    uint32_t lo = static_cast<uint32_t>(desired), hi = static_cast<uint32_t>(desired >> 32);
    __asm__ volatile("lock cmpxchg8b %1"
                     : "+A"(expected), "+m"(*static_cast<volatile uint64_t*>(p))
                     : "b"(lo), "c"(hi)
                     : "memory", "cc");
    return expected;
}

// ThThreadTerminate; true when the thread had to be given up.
bool TerminateAndClose(HANDLE h) {
    bool givenUp = false;
    DWORD code = 0;
    if (!GetExitCodeThread(h, &code)) {
        PrintLine("GetExitCodeThread returns FALSE, LastError = 0x%lx", GetLastError());
        Report(__LINE__, "ThThreadTerminate: GetExitCodeThread failed");
    } else if (code == STILL_ACTIVE) {
        DWORD r = WaitForSingleObject(h, gTerminateWaitMs);
        if (r == WAIT_TIMEOUT) {
            // The thread cannot be killed here: the kernel marks it ended and
            // lets it run on, detached, on a stack that is never reused.
            PrintLine("Terminating thread 0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "ThThreadTerminate: thread 0x%lx did not end; left running",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
            if (!TerminateThread(h, 0))
                PrintLine("TerminateThread returns FALSE: why???, LastError = 0x%lx", GetLastError());
            givenUp = true;
        }
    }
    if (!CloseHandle(h)) {
        PrintLine("CloseHandle returns FALSE, LastError = 0x%lx", GetLastError());
        Report(__LINE__, "ThThreadTerminate: CloseHandle failed");
    }
    return givenUp;
}

}  // namespace

extern "C" {

// ---- thread records ----

void ThInit(void) {
    if (gCreateThread) return;
    memset(gThreadArray, 0, sizeof gThreadArray);
    ThThreadRec* root = NewThreadRec();
    if (!root) {
        Report(__LINE__, "ThInit: no memory for the root thread record");
        return;
    }
    root->tag = kThreadTag;
    for (int32_t i = 0; i < 5; ++i) gPriorities[i] = kPriorityPrefs[i].dflt;
    gThreadInfo[0] = 1;
    gThreadInfo[1] = 3;
    gThreadInfo[2] = 1;
    gTlsSlot = TlsAlloc();
    if (gTlsSlot == TLS_OUT_OF_INDEXES) {
        Report(__LINE__, "ThInit: no thread-local storage slot");
        FreeThreadRec(root);
        return;
    }
    ReadPriorityPrefs();
    root->threadId = GetCurrentThreadId();
    gRootThreadId = root->threadId;
    root->slot = 0;
    TlsSetValue(gTlsSlot, root);
    if (!DuplicateCurrentThread(&root->handle)) Report(__LINE__, "ThInit: DuplicateHandle failed");
    gThreadArray[0] = root;
    if (ThMutexCreate(&gCreateThread, "gCreateThread") != noErr)
        Report(__LINE__, "ThInit: cannot create the thread array's mutex");
}

void ThShutdown(void) {
    ThMutex* m = gCreateThread;
    gCreateThread = nullptr;
    ThMutexDestroy(m);
    // A later ThInit (the engine started again in one process) takes a
    // slot of its own.
    if (gTlsSlot != TLS_OUT_OF_INDEXES) TlsFree(gTlsSlot);
    gTlsSlot = TLS_OUT_OF_INDEXES;
}

MgErr ThThreadCreate(ThThreadRec** out, ThThreadEntry entry, uint32_t arg) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThThreadRec* rec = NewThreadRec();
    if (!rec) return mFullErr;
    // The array's mutex is held until the handle and id are stored, so that
    // a new thread that sets its own priority at once finds its handle.
    ThMutexLock(gCreateThread);
    int32_t slot = FreeSlot();
    if (slot < 0) {
        ThMutexUnlock(gCreateThread);
        printf("Thread Array full!!\n");
        fflush(stdout);
        FreeThreadRec(rec);
        return mFullErr;
    }
    rec->wordA = 0;
    rec->entry = entry;
    rec->argument = arg;
    rec->tag = kThreadTag;
    rec->slot = slot;
    gThreadArray[slot] = rec;
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, 0, ThThreadStart, rec, 0, &tid);
    if (!h) {
        gThreadArray[slot] = nullptr;
        ThMutexUnlock(gCreateThread);
        FreeThreadRec(rec);
        return mFullErr;
    }
    rec->handle = h;
    rec->threadId = tid;
    ThMutexUnlock(gCreateThread);
    *out = rec;
    return noErr;
}

void ThThreadTerminate(HANDLE h) { TerminateAndClose(h); }

void ThThreadDestroy(ThThreadRec* rec) {
    if (!rec) return;
    // A record without its tag is not live (or was destroyed already):
    // touching its handle or freeing it again would corrupt memory.
    if (rec->tag != kThreadTag) {
        Report(__LINE__, "ThThreadDestroy: bad thread record");
        return;
    }
    if (rec->adopted) {
        if (gTlsSlot != TLS_OUT_OF_INDEXES && TlsGetValue(gTlsSlot) == rec)
            TlsSetValue(gTlsSlot, nullptr);
        else {
            printf("WARNING: Destroying PseudoThread from another thread\n");
            fflush(stdout);
        }
        CloseHandle(rec->handle);
    }
    bool badSlot = false, notThere = false;
    ThMutexLock(gCreateThread);
    if (rec->slot < 0 || rec->slot >= kThMaxThreads)
        badSlot = true;
    else if (gThreadArray[rec->slot] != rec)
        notThere = true;
    else
        gThreadArray[rec->slot] = nullptr;
    ThMutexUnlock(gCreateThread);
    if (badSlot) Report(__LINE__, "ThThreadDestroy: slot out of range");
    if (notThere) Report(__LINE__, "ThThreadDestroy: record not in its slot");
    // A thread that was given up still runs and still finds this record
    // through its thread-local slot: it is cleared but kept, never freed.
    if (!rec->adopted && TerminateAndClose(rec->handle)) {
        memset(rec, 0, sizeof *rec);
        ThMutexLock(gCreateThread);
        gGivenUp->push_back(rec);
        ThMutexUnlock(gCreateThread);
        return;
    }
    FreeThreadRec(rec);
}

MgErr ThThreadSetPriority(ThThreadRec* rec, int32_t index) {
    if (!rec) return noErr;
    if (rec->tag != kThreadTag) {
        Report(__LINE__, "ThThreadSetPriority: bad thread record");
        return noErr;
    }
    if (index < 0 || index > 4) {
        Report(__LINE__, "ThThreadSetPriority: priority index out of range");
        index = kNormalPriorityIndex;
    }
    ThMutexLock(gCreateThread);
    BOOL ok = SetThreadPriority(rec->handle, gPriorities[index]);
    ThMutexUnlock(gCreateThread);
    if (!ok) Report(__LINE__, "ThThreadSetPriority: SetThreadPriority failed");
    return noErr;
}

ThThreadRec* ThCurrentThread(void) {
    if (gTlsSlot == TLS_OUT_OF_INDEXES) return nullptr;
    return static_cast<ThThreadRec*>(TlsGetValue(gTlsSlot));
}

Bool32 ThIsRootThread(void) { return gRootThreadId != 0 && GetCurrentThreadId() == gRootThreadId; }

int32_t ThThreadIndex(ThThreadRec* rec) {
    if (!rec) rec = ThCurrentThread();
    if (!rec) return -1;  // a thread the manager does not know
    if (rec->tag != kThreadTag) {
        Report(__LINE__, "ThThreadIndex: bad thread record");
        return -1;
    }
    return rec->slot;
}

Bool32 ThThreadIsRunning(ThThreadRec* rec) {
    if (!rec) return 0;
    DWORD code = 0;
    if (!GetExitCodeThread(rec->handle, &code)) return 1;
    return code == STILL_ACTIVE;
}

void ThSetThreadData(ThThreadRec* rec, uint32_t wordA, uint32_t wordB) {
    if (!rec) return;
    rec->wordA = wordA;
    rec->wordB = wordB;
}

uint32_t ThGetThreadData(ThThreadRec* rec, uint32_t* wordA) {
    if (!rec) {
        if (wordA) *wordA = 0;
        return 0;
    }
    if (wordA) *wordA = rec->wordA;
    return rec->wordB;
}

MgErr ThAdoptCurrentThread(ThThreadRec** out) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThThreadRec* rec = NewThreadRec();
    if (!rec) return mFullErr;
    rec->adopted = 1;
    rec->wordA = 0;
    rec->threadId = GetCurrentThreadId();
    LPVOID before = TlsGetValue(gTlsSlot);
    TlsSetValue(gTlsSlot, rec);
    if (!DuplicateCurrentThread(&rec->handle)) {
        TlsSetValue(gTlsSlot, before);
        FreeThreadRec(rec);
        return mFullErr;
    }
    rec->tag = kThreadTag;
    ThMutexLock(gCreateThread);
    int32_t slot = FreeSlot();
    if (slot >= 0) {
        rec->slot = slot;
        gThreadArray[slot] = rec;
    }
    ThMutexUnlock(gCreateThread);
    if (slot < 0) {
        printf("Thread Array full!!\n");
        fflush(stdout);
        TlsSetValue(gTlsSlot, before);
        CloseHandle(rec->handle);
        FreeThreadRec(rec);
        return mFullErr;
    }
    *out = rec;
    return noErr;
}

void ThGetThreadInfo(uint32_t out[3]) {
    if (!out) return;
    out[0] = gThreadInfo[0];
    out[1] = gThreadInfo[1];
    out[2] = gThreadInfo[2];
}

int32_t ThProcessorCount(void) { return 1; }

void ThGetCPUTime(uint32_t out[2]) {
    if (!out) return;
    FILETIME creation, exitTime, kernel, user;
    uint64_t t = 0;
    if (GetThreadTimes(GetCurrentThread(), &creation, &exitTime, &kernel, &user)) {
        t = (static_cast<uint64_t>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
            (static_cast<uint64_t>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
    }
    out[0] = static_cast<uint32_t>(t >> 32);
    out[1] = static_cast<uint32_t>(t);
}

uint32_t ThWaitUntil(uint32_t time, uint32_t now) {
    if (MillisecCmp(time, now) <= 0) return now;
    // To the millisecond's start: a sleep of (time - now) ms would end late
    // by the part of the current millisecond already gone.
    SleepUntilTickCount(time);
    return MilliSecs();
}

// ---- counter mutexes ----

MgErr ThMutexCreate(ThMutex** out, const char* name) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThMutex* m = reinterpret_cast<ThMutex*>(AZNewPClr(sizeof(ThMutex)));
    if (!m) return mFullErr;
    m->counter = -1;
    CopyName(m->name, name);
    MgErr err = ThEventCreate(&m->event, nullptr, 0);
    if (err != noErr) {
        AZDisposePtr(m);
        return err;
    }
    m->tag = kMutexTag;
    *out = m;
    return noErr;
}

void ThMutexDestroy(ThMutex* m) {
    if (!m) return;
    if (m->tag != kMutexTag) {
        Report(__LINE__, "ThMutexDestroy: bad mutex");
        return;
    }
    ThEventDestroy(m->event);
    memset(m, 0, sizeof *m);
    AZDisposePtr(m);
}

// The exported lock takes a free mutex by compare-exchange and, while it is
// held, looks again at growing intervals (some 16 us in all) without
// counting itself in: a holder that unlocks with nobody counted signals
// nothing and may lock again at once, so two threads that take turns
// quickly each run a stretch alone instead of handing the lock, and its
// event, from one processor to the other on every turn. Only then does it
// join the inline protocol as a waiter.
constexpr int32_t kAcquirePauses = 512;
constexpr int32_t kAcquireGapMax = 64;

void ThMutexAcquire(ThMutex* m) {
    if (!m) return;
    int32_t gap = 1;
    for (int32_t spent = 0; spent < kAcquirePauses; spent += gap) {
        int32_t free = -1;
        if (__atomic_load_n(&m->counter, __ATOMIC_RELAXED) == -1 &&
            __atomic_compare_exchange_n(&m->counter, &free, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        for (int32_t i = 0; i < gap; ++i) __builtin_ia32_pause();
        if (gap < kAcquireGapMax) gap *= 2;
    }
    ThMutexLock(m);
}

void ThMutexRelease(ThMutex* m) { ThMutexUnlock(m); }

// ---- events ----

MgErr ThEventCreate(ThEvent** out, const char* name, int32_t signalled) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThEvent* e = reinterpret_cast<ThEvent*>(AZNewPClr(sizeof(ThEvent)));
    if (!e) return mFullErr;
    CopyName(e->name, name);
    e->osEvent = CreateEventA(nullptr, FALSE, signalled ? TRUE : FALSE, nullptr);
    if (!e->osEvent) {
        AZDisposePtr(e);
        return mFullErr;
    }
    e->busy = signalled ? 0 : 1;
    e->waiters = 0;
    e->tag = kEventTag;
    *out = e;
    return noErr;
}

void ThEventDestroy(ThEvent* e) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThEventDestroy: bad event");
        return;
    }
    if (!CloseHandle(e->osEvent)) Report(__LINE__, "ThEventDestroy: CloseHandle failed");
    memset(e, 0, sizeof *e);
    AZDisposePtr(e);
}

void ThEventSignal(ThEvent* e) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThEventSignal: bad event");
        return;
    }
    // A waiter that is not asleep finds the bit clear by itself.
    uint32_t was = __atomic_fetch_and(StateWord(e), ~(kBusyBit | kSleeperBit), __ATOMIC_SEQ_CST);
    if (was & kSleeperBit) {
        __atomic_add_fetch(&gOsSignals, 1, __ATOMIC_RELAXED);
        KWordWake(StateWord(e), 1);
    }
}

void ThEventWait(ThEvent* e) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThEventWait: bad event");
        return;
    }
    if (TakeFreeBusy(e)) return;
    __atomic_add_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    TakeBusy(e, INFINITE);  // a wake-up that finds the bit still set simply waits again
    __atomic_sub_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
}

int32_t ThEventWaitTimeout(ThEvent* e, int32_t ms) {
    if (!e) return 1;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThEventWaitTimeout: bad event");
        return 0;
    }
    if (TakeFreeBusy(e)) return 1;
    __atomic_add_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    bool got = TakeBusy(e, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    __atomic_sub_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    return got ? 1 : 0;
}

// The signaller may need the main loop itself (an event posted for the root
// thread to handle), so the wait goes in short steps with a pass between.
void ThEventWaitPumping(ThEvent* e) {
    do {
        ThRootPumpEvents();
    } while (!ThEventWaitTimeout(e, kPumpStepMs));
}

// ---- timed event ----

MgErr ThTimedEventCreate(ThTimedEvent** out, int32_t signalled) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThTimedEvent* e = reinterpret_cast<ThTimedEvent*>(AZNewPClr(sizeof(ThTimedEvent)));
    if (!e) return mFullErr;
    InitializeCriticalSection(&e->lock);
    e->osEvent = CreateEventA(nullptr, FALSE, signalled ? TRUE : FALSE, nullptr);
    if (!e->osEvent) {
        DeleteCriticalSection(&e->lock);
        AZDisposePtr(e);
        return mFullErr;
    }
    e->tag = kEventTag;
    *out = e;
    return noErr;
}

void ThTimedEventDestroy(ThTimedEvent* e) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThTimedEventDestroy: bad timed event");
        return;
    }
    DeleteCriticalSection(&e->lock);
    if (!CloseHandle(e->osEvent)) Report(__LINE__, "ThTimedEventDestroy: CloseHandle failed");
    memset(e, 0, sizeof *e);
    AZDisposePtr(e);
}

void ThTimedEventSetDue(ThTimedEvent* e, uint32_t due) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThTimedEventSetDue: bad timed event");
        return;
    }
    EnterCriticalSection(&e->lock);
    bool changed = e->due != due;
    if (changed) e->due = due;
    LeaveCriticalSection(&e->lock);
    if (changed) SetEvent(e->osEvent);  // the waiter re-reads the due time
}

void ThTimedEventWait(ThTimedEvent* e) {
    if (!e) return;
    if (e->tag != kEventTag) {
        Report(__LINE__, "ThTimedEventWait: bad timed event");
        return;
    }
    EnterCriticalSection(&e->lock);
    uint32_t due = e->due;
    LeaveCriticalSection(&e->lock);
    for (;;) {
        DWORD ms = INFINITE;
        if (due != 0) {
            int32_t left = MillisecCmp(due, MilliSecs());
            if (left <= 0) return;
            ms = static_cast<DWORD>(left > 1 ? left - 1 : left);
        }
        DWORD r = WaitForSingleObject(e->osEvent, ms);
        if (r == WAIT_TIMEOUT) return;
        if (r == WAIT_FAILED) {
            Report(__LINE__, "ThTimedEventWait: wait failed");
            return;
        }
        EnterCriticalSection(&e->lock);
        due = e->due;
        LeaveCriticalSection(&e->lock);
    }
}

// ---- atomics ----

// Eight bytes known to be aligned, so that the compiler moves them in one
// access rather than calling the C library for an atomic of unknown alignment.
typedef uint64_t Aligned64 __attribute__((aligned(8)));

// An aligned eight-byte load or store is one access (an x87 integer load
// and store here, as the compiler does it); only an unaligned one needs the
// locked compare-exchange, which writes even when it only reads, and so
// would fault on read-only memory.
void ThAtomicCopy64(uint32_t local[2], uint32_t shared[2], int32_t store, ThMutex* m) {
    ThMutexLock(m);
    bool aligned = (reinterpret_cast<uintptr_t>(shared) & 7) == 0;
    auto* word = reinterpret_cast<Aligned64*>(shared);
    if (store) {
        uint64_t v = static_cast<uint64_t>(local[1]) << 32 | local[0];
        if (aligned) {
            __atomic_store_n(word, v, __ATOMIC_SEQ_CST);
        } else {
            uint64_t seen = CmpXchg8(shared, 0, 0);
            for (;;) {
                uint64_t before = CmpXchg8(shared, seen, v);
                if (before == seen) break;
                seen = before;
            }
        }
    } else {
        // Unaligned: compare-exchange with equal operands reads the eight
        // bytes at once and writes back only what was there.
        uint64_t v = aligned ? __atomic_load_n(word, __ATOMIC_SEQ_CST) : CmpXchg8(shared, 0, 0);
        local[0] = static_cast<uint32_t>(v);
        local[1] = static_cast<uint32_t>(v >> 32);
    }
    ThMutexUnlock(m);
}

int32_t ThCompareAndSwap(uint32_t* address, uint32_t newValue, uint32_t expected) {
    return __atomic_compare_exchange_n(address, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1
                                                                                                                : 0;
}

uint32_t ThAtomicExchange(uint32_t* address, uint32_t value) {
    return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}

void ThRootPumpEvents(void) {
    if (ThIsRootThread()) WMainLoop(0, 1);
}

// Each looks first and writes only a change: threads that find the flag as
// they want it (every library call finds it on) then share its cache line
// without bouncing it. Swapping in the value already there would answer the
// same.
int32_t WRootWakeDisable(void) {
    if (__atomic_load_n(&gRootWakeEnabled, __ATOMIC_SEQ_CST) == 0) return 0;
    return __atomic_exchange_n(&gRootWakeEnabled, 0, __ATOMIC_SEQ_CST);
}

int32_t WRootWakeEnable(void) {
    if (__atomic_load_n(&gRootWakeEnabled, __ATOMIC_SEQ_CST) != 0) return 0;
    return __atomic_exchange_n(&gRootWakeEnabled, 1, __ATOMIC_SEQ_CST) == 0 ? 1 : 0;
}

}  // extern "C"

int32_t ThPriorityOf(int32_t index) {
    if (index < 0 || index > 4) index = kNormalPriorityIndex;
    return gPriorities[index];
}

int32_t ThEventOsSignalCount() { return __atomic_load_n(&gOsSignals, __ATOMIC_RELAXED); }

void ThSetTerminateWait(uint32_t ms) { gTerminateWaitMs = ms ? ms : kTerminateWaitMs; }
