// Timers and the main loop.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" int32_t WMainLoop(int32_t wait, int32_t dispatch);
