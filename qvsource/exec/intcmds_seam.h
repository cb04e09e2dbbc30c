// Test seam of the internal commands: a test sees every debug key that a
// command hands to the handler (null: none recorded).
#pragma once
#include "mgsource/mgtypes.h"

typedef void (*DebugKeyRecorder)(int32_t key);
void IntCmdsSetDebugKeyRecorder(DebugKeyRecorder recorder);
