// The network layer's part in manager start-up and shutdown, and the
// board's status display. The steps and RTBoardShowStatus, which the
// manager layer calls, are declared in mgsource/enginecalls.h.
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"

constexpr int32_t kBoardStatusMax = 123;

// The last status shown and whether the failure mark is set.
const char* RTBoardStatusText();
Bool32 RTBoardFailureMark();
