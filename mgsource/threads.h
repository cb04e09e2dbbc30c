// Threads and counter mutexes: the thread array and its start trampoline,
// the counter mutex ThMutex and the event ThEvent it rests on, the timed
// event of the occurrence time-out thread, and a few atomics.
#pragma once
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

constexpr int32_t kThMaxThreads = 2048;
constexpr uint32_t kThreadTag = MemTag("Thrd");
constexpr uint32_t kMutexTag = MemTag("Mutx");
constexpr uint32_t kEventTag = MemTag("Evnt");

typedef uint32_t (*ThThreadEntry)(uint32_t arg);

struct ThThreadRec {
    uint32_t tag;  // "Thrd" while the record is valid
    HANDLE handle;
    int32_t slot;
    uint32_t wordA;
    uint32_t wordB;
    int32_t adopted;
    uint32_t threadId;
    ThThreadEntry entry;
    uint32_t argument;
};
static_assert(sizeof(ThThreadRec) == 36);
static_assert(offsetof(ThThreadRec, handle) == 4 && offsetof(ThThreadRec, slot) == 8 &&
              offsetof(ThThreadRec, wordA) == 12 && offsetof(ThThreadRec, wordB) == 16 &&
              offsetof(ThThreadRec, adopted) == 20 && offsetof(ThThreadRec, threadId) == 24 &&
              offsetof(ThThreadRec, entry) == 28 && offsetof(ThThreadRec, argument) == 32);

constexpr int32_t kThNameMax = 255;

// Libraries and other managers inline the lock protocol, so the layout is
// fixed: the counter is -1 when free.
// A waiter sleeps on the 32-bit word of busy and pad (threads.cpp); the OS
// event is created with the record as its layout has it.
struct ThEvent {
    uint32_t tag;  // "Evnt"
    uint16_t busy;  // bit 0: busy; changed only by atomic bit test-and-set/reset
    uint16_t pad;   // bit 0: a waiter may be asleep; changed only atomically
    int32_t waiters;  // changed atomically
    HANDLE osEvent;   // auto-reset, unnamed
    char name[kThNameMax + 1];
};
static_assert(sizeof(ThEvent) == 272);
static_assert(offsetof(ThEvent, busy) == 4 && offsetof(ThEvent, waiters) == 8 && offsetof(ThEvent, osEvent) == 12 &&
              offsetof(ThEvent, name) == 16);

struct ThMutex {
    int32_t counter;  // -1 free; else holders and waiters minus one
    ThEvent* event;
    uint32_t tag;  // "Mutx"
    char name[kThNameMax + 1];
};
static_assert(sizeof(ThMutex) == 268);
static_assert(offsetof(ThMutex, counter) == 0 && offsetof(ThMutex, event) == 4 && offsetof(ThMutex, tag) == 8 &&
              offsetof(ThMutex, name) == 12);

struct ThTimedEvent {
    uint32_t tag;  // "Evnt"
    uint32_t due;  // milliseconds; 0 = none
    CRITICAL_SECTION lock;  // guards due
    HANDLE osEvent;         // auto-reset
};
static_assert(sizeof(ThTimedEvent) == 44);
static_assert(offsetof(ThTimedEvent, due) == 4 && offsetof(ThTimedEvent, lock) == 8 &&
              offsetof(ThTimedEvent, osEvent) == 40);

extern "C" {

void ThInit(void);
void ThShutdown(void);
MgErr ThThreadCreate(ThThreadRec** out, ThThreadEntry entry, uint32_t arg);
void ThThreadDestroy(ThThreadRec* rec);
void ThThreadTerminate(HANDLE h);
MgErr ThThreadSetPriority(ThThreadRec* rec, int32_t index);
ThThreadRec* ThCurrentThread(void);
Bool32 ThIsRootThread(void);
int32_t ThThreadIndex(ThThreadRec* rec);
Bool32 ThThreadIsRunning(ThThreadRec* rec);
void ThSetThreadData(ThThreadRec* rec, uint32_t wordA, uint32_t wordB);
uint32_t ThGetThreadData(ThThreadRec* rec, uint32_t* wordA);
MgErr ThAdoptCurrentThread(ThThreadRec** out);
void ThGetThreadInfo(uint32_t out[3]);
int32_t ThProcessorCount(void);
void ThGetCPUTime(uint32_t out[2]);
uint32_t ThWaitUntil(uint32_t time, uint32_t now);

MgErr ThMutexCreate(ThMutex** out, const char* name);
void ThMutexDestroy(ThMutex* m);
void ThMutexAcquire(ThMutex* m);
void ThMutexRelease(ThMutex* m);

MgErr ThEventCreate(ThEvent** out, const char* name, int32_t signalled);
void ThEventDestroy(ThEvent* e);
void ThEventSignal(ThEvent* e);
void ThEventWait(ThEvent* e);
int32_t ThEventWaitTimeout(ThEvent* e, int32_t ms);
void ThEventWaitPumping(ThEvent* e);

MgErr ThTimedEventCreate(ThTimedEvent** out, int32_t signalled);
void ThTimedEventDestroy(ThTimedEvent* e);
void ThTimedEventSetDue(ThTimedEvent* e, uint32_t due);
void ThTimedEventWait(ThTimedEvent* e);

void ThAtomicCopy64(uint32_t local[2], uint32_t shared[2], int32_t store, ThMutex* m);
int32_t ThCompareAndSwap(uint32_t* address, uint32_t newValue, uint32_t expected);
uint32_t ThAtomicExchange(uint32_t* address, uint32_t value);
void ThRootPumpEvents(void);
int32_t WRootWakeDisable(void);
int32_t WRootWakeEnable(void);

}  // extern "C"

// The lock protocol, for inlining at every use: one locked instruction when
// the mutex is free, the event only under contention.
inline void ThMutexLock(ThMutex* m) {
    if (!m) return;
    if (__atomic_add_fetch(&m->counter, 1, __ATOMIC_ACQUIRE) != 0) ThEventWait(m->event);
}
inline void ThMutexUnlock(ThMutex* m) {
    if (!m) return;
    if (__atomic_sub_fetch(&m->counter, 1, __ATOMIC_RELEASE) >= 0) ThEventSignal(m->event);
}

// Scoped lock for the managers' own code.
class ThMutexGuard {
  public:
    explicit ThMutexGuard(ThMutex* m) : m_(m) { ThMutexLock(m_); }
    ~ThMutexGuard() { ThMutexUnlock(m_); }
    ThMutexGuard(const ThMutexGuard&) = delete;
    ThMutexGuard& operator=(const ThMutexGuard&) = delete;

  private:
    ThMutex* m_;
};

// The kernel priorities of the five symbolic indices (sorted ascending).
int32_t ThPriorityOf(int32_t index);
// Test hook: counts ThEventSignal calls that woke a sleeping waiter through
// the kernel.
int32_t ThEventOsSignalCount();
// Test hook: how long ThThreadTerminate waits before it gives a thread up
// (0 restores the 10000 ms).
void ThSetTerminateWait(uint32_t ms);
