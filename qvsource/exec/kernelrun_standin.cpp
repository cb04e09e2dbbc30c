// ---- Stand-in until the kernel loop exists ----
// Only what the exec threads and the start-up need of it: a loop that
// takes QEs from the context's queue, enters their chunks and puts a
// returning QE back behind equal work, until its keep-running flag is
// cleared (blocking) or the queue is empty (not blocking); and a running
// list that is never needed.
#include "mgsource/occur.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"

extern "C" MgErr InitRunningList(int32_t capacity) {
    (void)capacity;
    return noErr;
}

extern "C" int32_t KernelRun(ExecContext* c, Bool32 blocking) {
    PrEQ* q = c->runQueue;
    for (;;) {
        QElement* qe = c->currentQE;
        if (!qe && !(qe = PrEQDequeue(q, blocking, c))) break;
        c->currentQE = qe;
        __atomic_store_n(&c->timeSlice, 1, __ATOMIC_RELAXED);
        qe->boundContext = c;
        uint32_t r = CallChunk(qe->resume, qe, qe->dataSpace);
        OccurServiceGroup(c->threadGroup);
        if (r) qe->resume = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
        if (!__atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE)) {
            if (r) PrEQRequeue(q, qe);
            c->currentQE = nullptr;
            break;
        }
        c->currentQE = r ? PrEQYield(q, qe) : nullptr;
    }
    __atomic_store_n(&c->timeSlice, 0, __ATOMIC_RELAXED);
    return 0;
}
