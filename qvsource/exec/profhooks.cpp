// What the run queues, the kernel loop and the callbacks call in VI
// profiling (see profhooks.h).
#include "qvsource/exec/profhooks.h"

#include "qvsource/exec/execlayout.h"
#include "qvsource/standincalls.h"

// ---- Stand-in until VI profiling exists ----
// Profiling is never switched on: no timer runs and nothing is charged.
Bool32 ProfSwitchOn() { return 0; }
void ProfStartQETimer(QElement* qe) { (void)qe; }
void ProfStopQETimer(QElement* qe) { (void)qe; }
void ProfChargeVIOnExit(VIDataSpace* ds) { (void)ds; }
void ProfPurgeStats() { StandInCall("ProfPurgeStats"); }

void ProfStopQETimerIfProfiling(QElement* qe) {
    ExecContext* c = qe ? qe->boundContext : nullptr;
    if (c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) ProfStopQETimer(qe);
}
