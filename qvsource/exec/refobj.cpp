// Named reference objects (see refobj.h).
#include "qvsource/exec/refobj.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until named reference objects exist ----
// No object is ever made.

void RefObjListDispose() { StandInCall("RefObjListDispose"); }
