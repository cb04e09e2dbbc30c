// Test seam of the kernel's hooks: a test puts its own routine in place of
// a hook's default (null restores it).
#pragma once
#include "qvsource/exec/kernelhooks.h"

typedef void (*ResumePausedProc)(VIHandle vi, Bool32 rightsHeld);
typedef void (*ProbeStartProc)(VIDataSpace* ds);
typedef int32_t (*ProbesAtNodeProc)(int32_t first, int32_t count, DSHandle dsh, QElement* qe);
typedef int32_t (*PointProbeProc)(VIDataSpace* probeDS, int32_t k);

void KernelHooksSetResumePaused(ResumePausedProc proc);
void KernelHooksSetProbeStart(ProbeStartProc proc);
void KernelHooksSetProbesAtNode(ProbesAtNodeProc proc);
void KernelHooksSetPointProbe(PointProbeProc proc);
