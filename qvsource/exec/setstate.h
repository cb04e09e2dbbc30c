// Run states and their notices: the clean-up procedures registered against
// VIs.
#pragma once
#include "qvsource/exec/execlayout.h"

// Runs and removes the clean-up procedures of a data space, or all of them
// for null (engine exit).
void RunCleanupProcs(DSHandle dataSpace);
