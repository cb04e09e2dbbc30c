// Queue and notifier factories: their start-up and their dismantling.
#pragma once
#include "mgsource/mgtypes.h"

MgErr MechFactoryInit();
void NotifierFactoryDismantle(int32_t flag);
void QueueFactoryDismantle(int32_t flag);
