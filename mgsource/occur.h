// Occurrences: the engine's basic event object. Firing an occurrence queues
// every handler armed on it onto the thread group that armed it; the group's
// service call (the main loop, an exec thread's scheduler) runs the routines.
// Occurrences can also fire at a millisecond time, handlers can wait with a
// time-out, and interrupt-level code fires through a lock-free buffer.
//
// Locks: "TimerOccMutex" (timed list) before "OccMutex" (jars, records,
// groups, pending queues) before "gTimedHdlrMutex" (time-out list). A wake
// routine must be short and must not take "OccMutex" (it is called just
// after it is released, and in rare cases under it); handler routines run
// with no lock of this component held.
#pragma once
#include "mgsource/mgtypes.h"

typedef uint32_t Occurrence;  // a cookie of the occurrence jar; 0 = none
typedef uint32_t OccurHdlr;   // a cookie of the handler jar; 0 = none

// A handler's routine and a group's wake routine both get their argument.
typedef void (*OccurProc)(uint32_t arg);

constexpr int32_t kOccurGroups = 2048;  // one entry per thread slot
constexpr int32_t kOccurIsrEntries = 1023;
constexpr int32_t kOccurIsrNearFull = 1013;  // from here a fire forces the main loop's turn

// A link of one of the component's lists: own cookie, a word that only the
// time lists use (fire or due time in ms), next node.
struct OccurNode {
    uint32_t cookie;
    uint32_t time;
    OccurNode* next;
};
static_assert(sizeof(OccurNode) == 12);
static_assert(offsetof(OccurNode, cookie) == 0 && offsetof(OccurNode, time) == 4 && offsetof(OccurNode, next) == 8);

struct OccurRec {
    uint32_t fireCount;   // starts at 2; skips 2 when it wraps
    OccurNode* handlers;  // first occurrence link of the bound handlers
    OccurNode timed;      // time 0 while not in the timed list
};
static_assert(sizeof(OccurRec) == 20);
static_assert(offsetof(OccurRec, fireCount) == 0 && offsetof(OccurRec, handlers) == 4 &&
              offsetof(OccurRec, timed) == 8);

constexpr uint32_t kHdlrInTimeoutList = 1u << 0;
constexpr uint32_t kHdlrTimedOut = 1u << 1;

struct OccurHdlrRec {
    uint32_t armed;
    uint32_t queued;
    Occurrence occurrence;  // 0 = unbound
    uint32_t seenCount;     // fire count last seen; 2 at creation and after a rebind
    OccurProc routine;
    uint32_t argument;
    uint32_t flags;      // kHdlrInTimeoutList, kHdlrTimedOut
    uint32_t group;      // the root that services it: set when armed, kept while queued
    OccurNode occLink;   // in the occurrence's handler list
    OccurNode groupLink; // in the group's pending queue
    OccurNode timeoutLink;  // in the time-out list; time = due time
};
static_assert(sizeof(OccurHdlrRec) == 68);
static_assert(offsetof(OccurHdlrRec, armed) == 0 && offsetof(OccurHdlrRec, queued) == 4 &&
              offsetof(OccurHdlrRec, occurrence) == 8 && offsetof(OccurHdlrRec, seenCount) == 12 &&
              offsetof(OccurHdlrRec, routine) == 16 && offsetof(OccurHdlrRec, argument) == 20 &&
              offsetof(OccurHdlrRec, flags) == 24 && offsetof(OccurHdlrRec, group) == 28 &&
              offsetof(OccurHdlrRec, occLink) == 32 && offsetof(OccurHdlrRec, groupLink) == 44 &&
              offsetof(OccurHdlrRec, timeoutLink) == 56);

// The interrupt-safe buffer. An entry is claimed by setting bit 0 of its
// flags and published by storing its occurrence (never 0) afterwards.
constexpr uint32_t kIsrInUse = 1u << 0;

struct OccurIsrEntry {
    uint32_t flags;
    Occurrence occurrence;  // 0 while claimed but not yet stored
};
static_assert(sizeof(OccurIsrEntry) == 8);

struct OccurIsrBuffer {
    uint32_t header[4];  // [1]: address of the tick countdown word; [3]: of the second one (or 0)
    OccurIsrEntry entries[kOccurIsrEntries];
};
static_assert(sizeof(OccurIsrBuffer) == 16 + 1023 * 8);
static_assert(offsetof(OccurIsrBuffer, entries) == 16);

extern "C" {

// Exported.
Occurrence AllocOccur(void);
MgErr DeallocOccur(Occurrence occ);
OccurHdlr AllocOccurHdlr(Occurrence occ, OccurProc routine, uint32_t arg);
MgErr BindOccurHdlr(OccurHdlr h, Occurrence occ, OccurProc routine, uint32_t arg);
// Waits while another thread runs the handler's routine; from the
// routine's own thread it does not wait.
MgErr DeallocOccurHdlr(OccurHdlr h);
MgErr Occur(Occurrence occ);
MgErr OnOccurrence(OccurHdlr h, int32_t ignoreEarlier);
MgErr OnOccurrenceWithTimeout(OccurHdlr h, int32_t ignoreEarlier, int32_t ms);  // ms < 0: none
MgErr CancelOnOccur(OccurHdlr h);
MgErr OccurAtTime(Occurrence occ, uint32_t ms);
Bool32 HandlerTimedOut(OccurHdlr h);
// Lock-free and async-signal-safe: the only call allowed in interrupt context.
MgErr InterruptSafeOccur(Occurrence occ);
MgErr OccurIfValid(Occurrence occ);

// Internal.
MgErr OccurInit(void);
void OccurShutdown(void);
MgErr CancelOccurAtTime(Occurrence occ);
MgErr OccurLinkThreads(int32_t slotA, int32_t slotB);
MgErr OccurSetWakeProc(int32_t slot, OccurProc routine, uint32_t arg);
Bool32 OccurHdlrsPending(int32_t group);
MgErr OccurServiceGroup(int32_t group);
MgErr OccurServiceCurThread(void);
MgErr OccurHdlrTimeout(OccurHdlr h);

// The main thread's group, serviced by the main loop (OccurServiceGroup,
// OccurHdlrsPending); set by the execution engine's start-up, 0 (the root
// thread's slot) until then.
void OccurSetMainGroup(int32_t group);
int32_t OccurMainGroup(void);

// The interrupt-safe buffer (null outside OccurInit/OccurShutdown); the tick
// thread reads and sets the countdown words named in its header.
OccurIsrBuffer* OccurGetIsrBuffer(void);

}  // extern "C"

// Test hook: the record of a live occurrence, or null.
OccurRec* OccurRecOf(Occurrence occ);
