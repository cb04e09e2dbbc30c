// Probes (see probe.h).
#include "qvsource/exec/probe.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until probes exist ----
// No probe is ever hooked, so the exit has nothing to close.

void ExitProbes() { StandInCall("ExitProbes"); }
