// Queue and notifier factories (see mechfactory.h).
#include "qvsource/exec/mechfactory.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the factories exist ----
// There are no factories to make or take down.

MgErr MechFactoryInit() {
    StandInCall("MechFactoryInit");
    return noErr;
}

void NotifierFactoryDismantle(int32_t flag) { StandInCall("NotifierFactoryDismantle", static_cast<uint32_t>(flag)); }
void QueueFactoryDismantle(int32_t flag) { StandInCall("QueueFactoryDismantle", static_cast<uint32_t>(flag)); }
