// The start of a data space's run and the list of running data spaces:
// DSStartRun (also the abort path's arming of a data space's QEs), the
// running list of data-space handles (an object list, made with room for
// 512) and its purge after a reset.
#pragma once
#include "qvsource/exec/execlayout.h"

constexpr int32_t kRunningListRoom = 512;

extern "C" {

// Makes the running list once; 0, or 2 when out of memory.
MgErr InitRunningList(int32_t capacity);
// Callback slot 425, under the data space's rights mutex. With no QE, the
// owner's QE or for a proxy caller: 1 when this started the run (the data
// space listed first, its QEs from index 2 armed), 0 when it was running.
// For any other QE 0: a running top-level QE is armed, a waiting caller is
// taken out of the waiters and sent home.
int32_t DSStartRun(QElement* qe, DSRights* rights);
// Removes every occurrence of the handle from the running list.
void ResetDSRemove(DSHandle dsh);
// After a reset: armed QEs waiting for the main thread are scheduled
// instead; QEs of listed data spaces in states 2-4 are requeued; a data
// space none of whose QEs is armed leaves the list. 1 when the list is
// empty afterwards.
int32_t PurgeRunningList(void);

}  // extern "C"

// For the engine's shutdown and its tests: the list's count, whether the
// handle is listed, the item at an index (0 past the end), and freeing the
// list.
int32_t RunningListCount();
Bool32 RunningListContains(DSHandle dsh);
DSHandle RunningListAt(int32_t index);
void DisposeRunningList();
