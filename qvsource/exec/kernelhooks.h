// What the kernel primitives and the step procedure call in components that
// come later: the resumption of paused QEs and the probe support (its
// notice of a run start, the custom probes at a node, a probe VI's
// parameters pointed back at a copy). Each runs its component's routine,
// which a test may replace (kernelhooks_seam.h); the resumption does
// nothing until its component exists.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// Requeues the QEs paused in the VI's first data space (run control's).
// rightsHeld: the caller holds that data space's rights mutex already.
void ResumePausedQEs(VIHandle vi, Bool32 rightsHeld);
// The probe support's notice that the data space started a run.
void ProbeDSRunStarted(VIDataSpace* ds);
// Runs the custom probe VIs of signals first .. first + count - 1 for the
// QE: 1 when it must wait for them, else 0.
int32_t RunProbesAtNode(int32_t first, int32_t count, DSHandle dsh, QElement* qe);
// Points a probe VI's parameters at copy k of the dcos of connectors 0 to
// 2; the index of the dco of connector 0, or -1.
int32_t PointProbeParams(VIDataSpace* probeDS, int32_t k);

}  // extern "C"

// The modes of PostSubVIRunState the kernel posts.
constexpr int32_t kSubVIRunStarted = 8;
constexpr int32_t kSubVIRunEnded = 4;
