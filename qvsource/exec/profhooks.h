// What the run queues and the callbacks call in VI profiling.
#pragma once

struct QElement;

// Stops the QE's profile timer when its bound context measures QE times;
// nothing (one flag test) otherwise.
void ProfStopQETimerIfProfiling(QElement* qe);
