// Time-slice accounting (see exectick.h). The tick runs on the device tick
// thread and takes no lock: it reads the queue counts and the contexts with
// relaxed atomic loads, and it only ever lowers another thread's time-slice
// word, which that thread itself sets to 1 before each chunk.
#include "qvsource/exec/exectick.h"

#include "mgsource/devtick.h"
#include "mgsource/occur.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exectick_seam.h"
#include "qvsource/exec/execsys.h"

namespace {

uint32_t gTickCounter = 0;  // only the tick thread (or a test standing in for it) writes it
Bool32 gTickRan = 0;

template <typename T>
T Relaxed(const T& w) {
    return __atomic_load_n(&w, __ATOMIC_RELAXED);
}

void LowerSlices(PrEQ* q, uint32_t counter) {
    int32_t n = Relaxed(q->threadCount);
    ExecContext** first = Relaxed(q->firstContext);
    if (n <= 0 || !first) return;
    ExecContext* head = Relaxed(first[0]);
    if (!head || !Relaxed(head->inKernel)) return;
    if (DevHardWaitTimeCritical() && Relaxed(head->priority) == kTimeCriticalPriority) return;
    int32_t k = Relaxed(q->mainList->count) + Relaxed(q->deferred->count);
    if (OccurHdlrsPending(Relaxed(head->threadGroup))) ++k;
    if (k > n) k = n;
    uint32_t start = counter % static_cast<uint32_t>(n);
    for (int32_t j = 0; j < n && k > 0; ++j) {
        ExecContext* c = Relaxed(first[(start + static_cast<uint32_t>(j)) % static_cast<uint32_t>(n)]);
        if (!c) continue;
        int32_t slice = Relaxed(c->timeSlice);
        if (slice > 0) {
            __atomic_store_n(&c->timeSlice, slice - 1, __ATOMIC_RELAXED);
            --k;
        }
    }
}

}  // namespace

MgErr StartExecTick() {
    __atomic_store_n(&gTickRan, 0, __ATOMIC_RELEASE);
    MgErr err = DevStartTickThread();
    if (err == noErr) DevSetTickProc(ExecTimeSliceTick);
    return err;
}

void StopExecTick() {
    DevSetTickProc(nullptr);
    DevSetTickCounter(nullptr);
    __atomic_store_n(&gTickRan, 0, __ATOMIC_RELEASE);
}

Bool32 ExecTickRan() { return __atomic_load_n(&gTickRan, __ATOMIC_ACQUIRE); }

extern "C" void ExecTimeSliceTick(void) {
    if (!ExecInitialised()) return;
    if (!__atomic_load_n(&gTickRan, __ATOMIC_RELAXED)) __atomic_store_n(&gTickRan, 1, __ATOMIC_RELEASE);
    if (ExecTakeSliceReset()) {
        ExecContext** t = ExecContexts();
        int32_t n = ExecContextCount();
        for (int32_t i = 0; t && i < n; ++i)
            if (ExecContext* c = Relaxed(t[i])) __atomic_store_n(&c->timeSlice, 0, __ATOMIC_RELAXED);
        return;
    }
    if (++gTickCounter == 0) gTickCounter = 1;
    PrEQ** queues = ExecRunQueues();
    int32_t n = ExecStandardQueueCount();
    for (int32_t i = 1; queues && i < n; ++i)
        if (PrEQ* q = Relaxed(queues[i])) LowerSlices(q, gTickCounter);
}

uint32_t ExecTickCounter() { return gTickCounter; }
void ExecSetTickCounter(uint32_t counter) { gTickCounter = counter; }
