// What the kernel primitives and the step procedure call in later
// components (see kernelhooks.h). Each hook runs a routine a test may put
// in place of its default.
#include "qvsource/exec/kernelhooks.h"

#include "qvsource/exec/kernelhooks_seam.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/runctl.h"

namespace {

// Written only by tests while nothing runs the kernel; null: run control
// resumes the QEs.
ResumePausedProc gResume = nullptr;
ProbeStartProc gProbe = ProbeRunStarted;
ProbesAtNodeProc gProbesAtNode = RunNodeProbes;
PointProbeProc gPointProbe = PointProbeParamsAt;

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
void KernelHooksSetProbeStart(ProbeStartProc proc) { gProbe = proc ? proc : ProbeRunStarted; }
void KernelHooksSetProbesAtNode(ProbesAtNodeProc proc) { gProbesAtNode = proc ? proc : RunNodeProbes; }
void KernelHooksSetPointProbe(PointProbeProc proc) { gPointProbe = proc ? proc : PointProbeParamsAt; }
