// The network layer's start-up and shutdown steps and the board's status
// display. On this build the status area is the console.
#include "qvsource/netpoll.h"

#include <cstdio>
#include <cstring>

namespace {
char gStatusText[kBoardStatusMax + 1] = "";
int32_t gFailureMark = 0;
}  // namespace

extern "C" void NCPreInit(void) {}

// May run from the fault report of the main thread: no allocation, no locks.
extern "C" void RTBoardShowStatus(int32_t fatal, const char* text) {
    size_t n = text ? strnlen(text, kBoardStatusMax) : 0;
    memcpy(gStatusText, text ? text : "", n);
    gStatusText[n] = 0;
    if (fatal) __atomic_store_n(&gFailureMark, 1, __ATOMIC_RELEASE);
    printf("rtcore: board status%s: %s\n", fatal ? " (failure)" : "", gStatusText);
    fflush(stdout);
}

const char* RTBoardStatusText() { return gStatusText; }
Bool32 RTBoardFailureMark() { return __atomic_load_n(&gFailureMark, __ATOMIC_ACQUIRE); }

// ---- Stand-in until networking exists ----

extern "C" MgErr NCInitPoll(void) { return noErr; }
extern "C" void NCShutdown(void) {}
