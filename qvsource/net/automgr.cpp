// The automation manager (see automgr.h).
#include "qvsource/net/automgr.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the automation manager exists ----

void AutoMgrInit() { StandInCall("AutoMgrInit"); }
