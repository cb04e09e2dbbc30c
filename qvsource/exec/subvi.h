// Calls of subroutine VIs: a subroutine VI runs inline on its caller's
// thread, guarded by the busy bit of its rights record alone. A caller
// that finds it busy does not block: it returns to the kernel in state 6
// and tries again after 1 ms, or skips the call when its node says so.
#pragma once
#include "qvsource/exec/execlayout.h"

// CallSubroutineVI's results.
constexpr int32_t kSubVIEnter = 0x10000;
constexpr int32_t kSubVIRetry = 0;
constexpr int32_t kSubVISkipped = -1;
// QE states of a busy-waiting caller and of a skipped call whose output
// copy failed (5 on the chain's first QE, 2 outside a chain).
constexpr uint8_t kQEBusyWaiting = 6;
constexpr uint8_t kQESkipFailed = 2;
constexpr uint8_t kQEChainSkipFailed = 5;

extern "C" {

// Callback slot 432: 0x10000 to enter the subroutine now (its callee QE is
// the context's current QE), 0 to retry later (or after a failed skip), -1
// when the call is skipped.
int32_t CallSubroutineVI(QElement* caller, DSRights* rights);
// Callback slot 433: the caller QE to continue, or null when a failed skip
// ended the chain.
QElement* ReturnFromSubroutineVI(DSRights* rights);

}  // extern "C"
