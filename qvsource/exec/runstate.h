// Run states: the eState of a VI record and the transitions the loader and
// the VI records ask for.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// eState := value & 15.
void SetEState(VIHandle vi, int32_t value);
// eState 0 (not executable).
void SetStateBroken(VIHandle vi);
// Called by the loader after linking: with bad, the VI and every VI that
// calls it become not executable.
void PropagateBroken(VIHandle vi, Bool32 bad);
