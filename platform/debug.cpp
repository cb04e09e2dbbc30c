// Stack bounds, thread information and the debugger break over pthreads and
// /proc.
#include "platform/debug.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"

namespace {

// Each thread looks its stack up once. A failed lookup is kept as well: tried is set and known
// stays false, so later calls answer "unknown" without asking again.
struct Bounds {
    bool known = false;
    bool tried = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
};
thread_local Bounds tBounds;

const Bounds& CurrentBounds() {
    Bounds& b = tBounds;
    if (b.tried) return b;
    b.tried = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    // The address given is the lowest one, so adding the size yields the end, one past the last
    // byte.
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        b.low = reinterpret_cast<uintptr_t>(addr);
        b.high = b.low + size;
        b.known = b.high > b.low;
    }
    // Reached even when the stack query failed, because pthread_getattr_np may have allocated
    // memory inside attr.
    pthread_attr_destroy(&attr);
    return b;
}

}  // namespace

bool PlatformStackBounds(uintptr_t* low, uintptr_t* high) {
    const Bounds& b = CurrentBounds();
    if (!b.known) return false;
    if (low) *low = b.low;
    if (high) *high = b.high;
    return true;
}

bool PlatformGetThreadInfo(PlatformThreadInfo* out) {
    if (!out) return false;
    memset(out, 0, sizeof *out);
    const Bounds& b = CurrentBounds();
    if (!b.known) return false;
    out->threadId = GetCurrentThreadId();
    if (pthread_getname_np(pthread_self(), out->name, sizeof out->name) != 0) out->name[0] = 0;
    out->stackBase = b.low;
    out->stackSize = static_cast<uint32_t>(b.high - b.low);
    return true;
}

// The kernel reports the tracer's process id in this field, and 0 when there is none. An
// unreadable status file counts as no debugger.
bool PlatformDebuggerAttached() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return tracer != 0;
}

void PlatformDebugBreak() {
    // With no debugger to catch it, SIGTRAP's default action would end the process.
    if (PlatformDebuggerAttached()) raise(SIGTRAP);
}
