// What the kernel primitives call in components that come later: the copy
// of a subroutine VI's outputs, the node-error procedure, the subVI
// run-state notice, the resumption of paused QEs and the probe support's
// notice of a run start. Each does nothing, or answers "nothing to do",
// until its component exists.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// Copies the subroutine VI's current output values into the caller's
// parameters for a call that is skipped because the VI is busy; 0, or the
// error that stopped the copy.
MgErr CopyOutputsToCaller(VIDataSpace* callee, QElement* caller);
// Slot +32 of the caller data space's procedure table: the node's error.
void CallCProc32(VIDataSpace* callerDS, int32_t nodeIndex, MgErr err, VIHandle callerVI);
// Tells the host that the data space runs (mode 8) or stopped running (mode
// 4) as a subVI of the caller.
void PostSubVIRunState(VIDataSpace* ds, QElement* caller, int32_t mode);
// Requeues the QEs paused in the VI's first data space. rightsHeld: the
// caller holds that data space's rights mutex already.
void ResumePausedQEs(VIHandle vi, Bool32 rightsHeld);
// The probe support's notice that the data space started a run.
void ProbeDSRunStarted(VIDataSpace* ds);

}  // extern "C"

// The modes of PostSubVIRunState the kernel posts.
constexpr int32_t kSubVIRunStarted = 8;
constexpr int32_t kSubVIRunEnded = 4;
