// The kernel's own monotonic clock as it runs, without the rate adjustments
// of time synchronisation: the steady reference that the processor's
// time-stamp counter is calibrated against.
#pragma once
#include <cstdint>

// Nanoseconds since an arbitrary start.
uint64_t RawClockNs();
