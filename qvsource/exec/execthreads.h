// The exec threads and the foreign contexts: starting the threads that the
// loaded VIs need, each thread's entry into the kernel loop, the wake
// routine of their occurrence groups, the pool of 64 contexts lent to
// threads the engine did not make (threads of libraries that call VIs), and
// the wait for a data space to leave every context.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

extern "C" {

// Starts the threads of every row whose system and priority some loaded VI
// of kind 2 (not a subroutine VI), or priority p itself in the standard
// system, uses. Thread creation errors are ignored; always 0. Nothing
// before the engine is multithreaded.
int32_t StartNeededExecThreads(int32_t priority);
// Starts the threads of the row's contexts that are not yet in their loop
// and waits until each is; the first thread's occurrence group wakes the
// row's queue, the others are linked to it. The first creation error.
MgErr StartRowThreads(int32_t row);
// The entry of an exec thread; its argument is its context.
uint32_t ExecThreadMain(uint32_t context);
// The wake routine of an exec thread's occurrence group; its argument is
// the run queue: the queue's wake routine, else its event.
void WakeRunQueue(uint32_t queue);

// The caller's context; a thread without one is adopted by the thread
// manager if it must be and lent a foreign context, waiting while all 64
// are lent. Null when adoption fails.
ExecContext* GetThreadEC(void);
// Gives the caller's foreign context back when force is set or another
// thread waits for one.
void ReleaseForeignThreadEC(Bool32 force);

// Returns once no context's current QE belongs to the data space, raising
// the thread that runs one to normal priority while it waits.
void WaitDSNotExecuting(VIDataSpace* ds);

}  // extern "C"

// A free foreign context bound to the thread (waiting while none is free,
// reclaiming those whose threads ended). The pool must exist.
ExecContext* LendContext(ThThreadRec* thread);
// Unbinds a lent context and puts it back on the free list; the caller
// holds the pool mutex.
void ReleaseLentContext(ExecContext* context);

// Foreign pool set-up and take-down for InitExec and FinishExec: the pool's
// mutex and event, and the free list over the table's foreign contexts.
MgErr ExecPoolCreate();
void ExecPoolSetFreeList(int32_t head);
void ExecPoolDispose();
