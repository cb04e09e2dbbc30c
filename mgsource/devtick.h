// The device tick thread: wakes every "CDIntervalTicks" ms, lowers the
// countdown words that send the execution kernel back to the main loop, and
// calls the tick routine the execution engine registers.
#pragma once
#include "mgsource/mgtypes.h"

typedef void (*DevTickProc)(void);

extern "C" {
MgErr DevSetTickProc(DevTickProc proc);
MgErr DevStartTickThread(void);
MgErr DevStopTickThread(void);
uint32_t* DevSetTickCounter(uint32_t* counter);

// The main loop's countdown word: the idle step loads it with its time-slice
// count; the tick thread lowers it to 0; the interrupt-safe occurrence buffer
// and the host link set it to 0 to force the main loop's turn. Written by
// several threads without a lock: use relaxed atomic loads and stores.
uint32_t* DevTickCountdownWord(void);

// "HardWaitTimeCritical" as the last DevStartTickThread read it (default
// 1): the tick thread then runs below time-critical exec threads, and the
// time-slice tick and the hard wait treat those threads apart.
Bool32 DevHardWaitTimeCritical(void);

// The asynchronous-call switch ("useAsyncDeviceCalls"), read when the tick
// thread starts; the device calls look at it.
Bool32 DevAsyncDeviceCalls(void);
}

// Test hook: the interval in ms that the last DevStartTickThread read.
int32_t DevTickIntervalMs();
