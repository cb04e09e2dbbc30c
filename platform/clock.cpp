// Sleeping and the tick and performance counters, all on the monotonic clock.
#include "platform/clock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace {
// Ticks, counter readings and the deadline of SleepUntilTickCount share this one nanosecond count,
// so a tick derived from GetTickCount can be waited for directly.
uint64_t MonotonicNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}
}  // namespace

void SleepUntilTickCount(DWORD tick) {
    uint64_t nowMs = MonotonicNs() / 1000000ull;
    // The difference modulo 2^32, read as signed, survives the wrap: tick 5 at a current tick of
    // 0xFFFFFFFB gives 10 ms ahead.
    int32_t ahead = static_cast<int32_t>(tick - static_cast<DWORD>(nowMs));
    if (ahead <= 0) return;
    uint64_t due = (nowMs + static_cast<uint64_t>(ahead)) * 1000000ull;
    struct timespec t;
    t.tv_sec = static_cast<time_t>(due / 1000000000ull);
    t.tv_nsec = static_cast<long>(due % 1000000000ull);
    // The deadline is absolute, so restarting after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

extern "C" {

void WINAPI Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the unslept time back into t, so the retry sleeps only the
    // rest.
    while (nanosleep(&t, &t) != 0) {
    }
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MonotonicNs() / 1000000ull); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    count->QuadPart = static_cast<int64_t>(MonotonicNs());
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq) {
    if (!freq) return FALSE;
    freq->QuadPart = 1000000000;
    return TRUE;
}

}  // extern "C"
