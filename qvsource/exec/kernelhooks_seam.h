// Test seam of the kernel's hooks: a test puts its own routine in place of
// a hook's default (null restores it).
#pragma once
#include "qvsource/exec/kernelhooks.h"

typedef MgErr (*CopyOutputsProc)(VIDataSpace* callee, QElement* caller);
typedef void (*CProc32Proc)(VIDataSpace* callerDS, int32_t nodeIndex, MgErr err, VIHandle callerVI);
typedef void (*SubVIRunStateProc)(VIDataSpace* ds, QElement* caller, int32_t mode);
typedef void (*ResumePausedProc)(VIHandle vi, Bool32 rightsHeld);
typedef void (*ProbeStartProc)(VIDataSpace* ds);

void KernelHooksSetCopyOutputs(CopyOutputsProc proc);
void KernelHooksSetCProc32(CProc32Proc proc);
void KernelHooksSetSubVIRunState(SubVIRunStateProc proc);
void KernelHooksSetResumePaused(ResumePausedProc proc);
void KernelHooksSetProbeStart(ProbeStartProc proc);
