// What the manager layer calls in the execution engine.
#include "qvsource/exechooks.h"

#include "mgsource/devtick.h"

// ---- Stand-in until the execution engine exists ----
// Of its shutdown, only the step the managers rely on: the tick thread stops.

extern "C" void FinishExec(void) { DevStopTickThread(); }
