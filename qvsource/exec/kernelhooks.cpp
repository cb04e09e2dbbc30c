// What the kernel primitives and the step procedure call in later
// components (see kernelhooks.h). Each hook runs a routine a test may put
// in place of its default.
#include "qvsource/exec/kernelhooks.h"

#include "qvsource/exec/kernelhooks_seam.h"
#include "qvsource/exec/runctl.h"

namespace {

// ---- Stand-ins until the components exist ----
// No probe.
void NoProbe(VIDataSpace*) {}
int32_t NoProbesAtNode(int32_t, int32_t, DSHandle, QElement*) { return 0; }
int32_t NoPointProbe(VIDataSpace*, int32_t) { return -1; }

// Written only by tests while nothing runs the kernel; null: run control
// resumes the QEs.
ResumePausedProc gResume = nullptr;
ProbeStartProc gProbe = NoProbe;
ProbesAtNodeProc gProbesAtNode = NoProbesAtNode;
PointProbeProc gPointProbe = NoPointProbe;

}  // namespace

extern "C" void ResumePausedQEs(VIHandle vi, Bool32 rightsHeld) {
    if (gResume)
        gResume(vi, rightsHeld);
    else
        ResumePausedQEsOf(vi, rightsHeld);
}
extern "C" void ProbeDSRunStarted(VIDataSpace* ds) { gProbe(ds); }
extern "C" int32_t RunProbesAtNode(int32_t first, int32_t count, DSHandle dsh, QElement* qe) {
    return gProbesAtNode(first, count, dsh, qe);
}
extern "C" int32_t PointProbeParams(VIDataSpace* probeDS, int32_t k) { return gPointProbe(probeDS, k); }

void KernelHooksSetResumePaused(ResumePausedProc proc) { gResume = proc; }
void KernelHooksSetProbeStart(ProbeStartProc proc) { gProbe = proc ? proc : NoProbe; }
void KernelHooksSetProbesAtNode(ProbesAtNodeProc proc) { gProbesAtNode = proc ? proc : NoProbesAtNode; }
void KernelHooksSetPointProbe(PointProbeProc proc) { gPointProbe = proc ? proc : NoPointProbe; }
