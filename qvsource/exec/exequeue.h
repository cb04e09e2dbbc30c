// Run queues and queue elements: the prioritised FIFO lists (ExeQ), the run
// queues the exec threads serve (PrEQ, with a deferred list and an idle
// count), and the rights record that lets one caller at a time own the data
// space of a VI that is not reentrant (DSRights). Every part of the engine
// queues QEs through these operations only.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// ---- ExeQ: no lock of its own; the caller holds the owner's mutex ----

// An empty list of 1 to 5 levels; 2 when out of memory. Another level count
// is an internal fault.
MgErr NewExeQ(ExeQ** out, int32_t levels);
void DisposeExeQ(ExeQ* list);
// Appends at the tail of the level of the QE's data-space effective
// priority (lowered to the top level); the new count.
int32_t ExeQEnqueue(ExeQ* list, QElement* qe);
// The head of the highest non-empty level, removed; null when empty.
QElement* ExeQDequeue(ExeQ* list);
QElement* ExeQPeekHead(ExeQ* list);
// 1 when the QE was found at its recorded level and unlinked, else 0.
int32_t ExeQRemove(ExeQ* list, QElement* qe);
// Takes the head of the highest level at or above the running QE's level L
// (its effective priority, at most the level count) and queues the running
// QE behind level L in its place; null, changing nothing, when no such QE
// waits.
QElement* ExeQExchange(ExeQ* list, QElement* running);

// ---- PrEQ ----

// Makes the lists, and when multithreaded the mutex "<name>:qRights" and,
// unless the event is given already, the event "<name>:qeAvail". On failure
// nothing made is left and the error (2 when out of memory) is returned.
MgErr PrEQInit(PrEQ* queue, const char* name, Bool32 multithreaded, uint32_t owner);
// Frees what PrEQInit made (an event it was given stays); the record itself
// belongs to its owner.
void PrEQDispose(PrEQ* queue);
// The operation that wakes threads: after the unlock, when threads were
// idle, the wake routine and then the event. (A woken dequeuer passes the
// event on while QEs are left and threads still sleep.)
void PrEQEnqueue(PrEQ* queue, QElement* qe);
// The next QE of the main list, else of the deferred list. Blocking, with
// the context's keep-running flag set, it waits for one (servicing the
// context's occurrence group after each wake); null when not blocking, or
// when the flag was cleared.
QElement* PrEQDequeue(PrEQ* queue, Bool32 blocking, ExecContext* context);
// The QE to run next at a time-slice end: the running QE unless a QE of its
// level or higher waits; merges the deferred list on every second call.
QElement* PrEQYield(PrEQ* queue, QElement* running);
// Callback slot 416: back on the bound context's queue, armed QEs to the
// main list, others to the deferred list. Wakes nobody.
void PrEQDefer(QElement* qe);
// Merges the deferred list when pending and appends the QE (when given) to
// the main list. Wakes nobody.
void PrEQRequeue(PrEQ* queue, QElement* qe);
// Caller holds the queue's mutex.
void PrEQMergeDeferred(PrEQ* queue);
QElement* PrEQDequeueDeferred(PrEQ* queue);
// Callback slot 417: PrEQMergeDeferred on every standard run queue.
void PrEQMergeAllDeferred(void);

// ---- DSRights ----

// When multithreaded the mutex "dsRights"; for a subroutine VI a zeroed
// busy word, else a five-level waiters list. On failure nothing made is
// left and the error is returned.
MgErr DSRightsInit(DSRights* record, Bool32 withSecondLock, Bool32 subroutine);
void DSRightsDispose(DSRights* record);

// 1 when the QE lies where its data space keeps the QE of its index.
Bool32 QEValid(QElement* qe);

}  // extern "C"
