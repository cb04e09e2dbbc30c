// What the run queues and the callbacks call in VI profiling.
#include "qvsource/exec/profhooks.h"

#include "qvsource/exec/execlayout.h"

// ---- Stand-in until VI profiling exists ----
// No context ever measures: the timer stop has nothing to charge.
static void ProfStopQETimer(QElement* qe) { (void)qe; }

void ProfStopQETimerIfProfiling(QElement* qe) {
    ExecContext* c = qe ? qe->boundContext : nullptr;
    if (c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) ProfStopQETimer(qe);
}
