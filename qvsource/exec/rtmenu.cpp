// Run-time menus (see rtmenu.h).
#include "qvsource/exec/rtmenu.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run-time menus exist ----
// No menu refnum is ever made.

Bool32 RTMenuIsRefnum(uint32_t refnum) {
    StandInCall("RTMenuIsRefnum", refnum);
    return 0;
}
