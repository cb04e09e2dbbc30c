// What the kernel primitives call in later components (see kernelhooks.h).
// Each hook runs a routine a test may put in place of its default.
#include "qvsource/exec/kernelhooks.h"

#include "qvsource/exec/kernelhooks_seam.h"

namespace {

// ---- Stand-ins until the components exist ----
// The procedure table's copy kinds are not built: nothing to copy.
MgErr NoCopy(VIDataSpace*, QElement*) { return noErr; }
// No node-error procedure, no host to notify, no paused QE, no probe.
void NoCProc32(VIDataSpace*, int32_t, MgErr, VIHandle) {}
void NoRunState(VIDataSpace*, QElement*, int32_t) {}
void NoResume(VIHandle, Bool32) {}
void NoProbe(VIDataSpace*) {}

// Written only by tests while nothing runs the kernel.
CopyOutputsProc gCopyOutputs = NoCopy;
CProc32Proc gCProc32 = NoCProc32;
SubVIRunStateProc gRunState = NoRunState;
ResumePausedProc gResume = NoResume;
ProbeStartProc gProbe = NoProbe;

}  // namespace

extern "C" MgErr CopyOutputsToCaller(VIDataSpace* callee, QElement* caller) { return gCopyOutputs(callee, caller); }
extern "C" void CallCProc32(VIDataSpace* callerDS, int32_t nodeIndex, MgErr err, VIHandle callerVI) {
    gCProc32(callerDS, nodeIndex, err, callerVI);
}
extern "C" void PostSubVIRunState(VIDataSpace* ds, QElement* caller, int32_t mode) { gRunState(ds, caller, mode); }
extern "C" void ResumePausedQEs(VIHandle vi, Bool32 rightsHeld) { gResume(vi, rightsHeld); }
extern "C" void ProbeDSRunStarted(VIDataSpace* ds) { gProbe(ds); }

void KernelHooksSetCopyOutputs(CopyOutputsProc proc) { gCopyOutputs = proc ? proc : NoCopy; }
void KernelHooksSetCProc32(CProc32Proc proc) { gCProc32 = proc ? proc : NoCProc32; }
void KernelHooksSetSubVIRunState(SubVIRunStateProc proc) { gRunState = proc ? proc : NoRunState; }
void KernelHooksSetResumePaused(ResumePausedProc proc) { gResume = proc ? proc : NoResume; }
void KernelHooksSetProbeStart(ProbeStartProc proc) { gProbe = proc ? proc : NoProbe; }
