// What the manager layer calls in the execution engine.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {

// The execution engine's shutdown; among its steps it stops the tick thread
// (the manager shutdown stops it again later and finds nothing to do).
void FinishExec(void);

}  // extern "C"
