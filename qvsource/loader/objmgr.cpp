// The object manager's class registry (see objmgr.h).
#include "qvsource/loader/objmgr.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the class registry exists ----
// No class is ever registered.

void DisposeOMClasses() { StandInCall("DisposeOMClasses"); }
