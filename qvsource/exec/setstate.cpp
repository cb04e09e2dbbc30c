// Run states (see setstate.h).
#include "qvsource/exec/setstate.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run states exist ----
// No clean-up procedure is ever registered.

void RunCleanupProcs(DSHandle dataSpace) { StandInCall("RunCleanupProcs", StandInWord(dataSpace)); }
