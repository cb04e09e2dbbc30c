// What the run queues, the kernel loop and the callbacks call in VI
// profiling.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/profvi.h"

struct QElement;
struct VIDataSpace;

// Stops the QE's profile timer when its bound context measures QE times;
// nothing (one flag test) otherwise.
void ProfStopQETimerIfProfiling(QElement* qe);
// The global profile switch that a context's profiling flag follows.
Bool32 ProfSwitchOn();
// A QE's timer starts when the QE is entered and stops when it leaves.
void ProfStartQETimer(QElement* qe);
void ProfStopQETimer(QElement* qe);
// Charges the time measured for the data space's VI when its call ends;
// the held form for callers holding its counted mutex (+64).
void ProfChargeVIOnExit(VIDataSpace* ds);
void ProfChargeVIOnExitHeld(VIDataSpace* ds);
