// Run-time menus (see progmenu.h).
#include "qvsource/exec/progmenu.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run-time menus exist ----
// No menu record is ever made.

void RTMenuDispose(VIHandle vi) { StandInCall("RTMenuDispose", StandInWord(vi)); }
void RTMenuExit() { StandInCall("RTMenuExit"); }
