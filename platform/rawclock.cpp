// The unadjusted monotonic clock.
#include "platform/rawclock.h"

#include <time.h>

// Folds both fields into one count: 2 s and 5 ns give 2000000005.
uint64_t RawClockNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}
