// Data-publishing refnums (see flowpost.h).
#include "qvsource/net/flowpost.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until data publishing exists ----

void FlowpostRefInit() { StandInCall("FlowpostRefInit"); }
void FlowpostRefExit() { StandInCall("FlowpostRefExit"); }
