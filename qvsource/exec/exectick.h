// Time-slice accounting: the device tick thread calls ExecTimeSliceTick on
// every tick; it asks a busy exec thread to end its chunk only when work
// waits on its own queue, and no more threads than there is waiting work.
#pragma once
#include "mgsource/mgtypes.h"

// Starts the device tick thread and registers the tick routine; the
// thread's creation error (start-up goes on without the tick).
MgErr StartExecTick();
// Unregisters the tick routine and the main context's countdown word.
void StopExecTick();
// 1 once the tick routine has run since the engine's start-up (the idle
// step's mode switch goes off then).
Bool32 ExecTickRan();

extern "C" {
void ExecTimeSliceTick(void);
}
