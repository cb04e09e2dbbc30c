// What the run queues, the kernel loop and the callbacks call in VI
// profiling (see profhooks.h).
#include "qvsource/exec/profhooks.h"

#include "qvsource/exec/execlayout.h"

Bool32 ProfSwitchOn() { return ProfilingOn(); }
void ProfStartQETimer(QElement* qe) { ProfSwitchQE(nullptr, qe); }
void ProfStopQETimer(QElement* qe) { ProfSwitchQE(qe, nullptr); }
void ProfChargeVIOnExit(VIDataSpace* ds) { ProfileVIExit(ds); }
void ProfChargeVIOnExitHeld(VIDataSpace* ds) { ProfileVIExitHeld(ds); }

void ProfStopQETimerIfProfiling(QElement* qe) {
    ExecContext* c = qe ? qe->boundContext : nullptr;
    if (c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) ProfStopQETimer(qe);
}
