// Engine-wide state of the execution systems (see exec.h). Written by the
// start-up and shutdown on one thread, read by every thread: atomic words.
#include "qvsource/exec/exec.h"

namespace {
Bool32 gMultithreaded = 0;
Bool32 gCheckQElements = 0;
Bool32 gDSHAllocCode = 1;
PrEQ** gRunQueues = nullptr;
int32_t gStandardQueues = 0;
}  // namespace

Bool32 ExecMultithreaded() { return __atomic_load_n(&gMultithreaded, __ATOMIC_ACQUIRE); }
void ExecSetMultithreaded(Bool32 on) { __atomic_store_n(&gMultithreaded, on ? 1 : 0, __ATOMIC_RELEASE); }
Bool32 ExecCheckQElements() { return __atomic_load_n(&gCheckQElements, __ATOMIC_RELAXED); }
void ExecSetCheckQElements(Bool32 on) { __atomic_store_n(&gCheckQElements, on ? 1 : 0, __ATOMIC_RELAXED); }
Bool32 ExecDSHAllocCode() { return __atomic_load_n(&gDSHAllocCode, __ATOMIC_RELAXED); }
void ExecSetDSHAllocCode(Bool32 on) { __atomic_store_n(&gDSHAllocCode, on ? 1 : 0, __ATOMIC_RELAXED); }

void ExecSetRunQueues(PrEQ** queues, int32_t standardCount) {
    // The count goes first on the way out and last on the way in, so that a
    // reader never walks past the array it loaded.
    __atomic_store_n(&gStandardQueues, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gRunQueues, queues, __ATOMIC_RELEASE);
    __atomic_store_n(&gStandardQueues, queues ? standardCount : 0, __ATOMIC_RELEASE);
}
PrEQ** ExecRunQueues() { return __atomic_load_n(&gRunQueues, __ATOMIC_ACQUIRE); }
int32_t ExecStandardQueueCount() { return __atomic_load_n(&gStandardQueues, __ATOMIC_ACQUIRE); }
