// The network layer's start-up and shutdown steps and the board's status
// display. On this build the status area is the console.
#include "qvsource/net/netpoll.h"

#include <cstring>

#include "mgsource/enginecalls.h"
#include "platform/console.h"

namespace {
char gStatusText[kBoardStatusMax + 1] = "";
int32_t gFailureMark = 0;
}  // namespace

extern "C" void NCPreInit(void) {}

// Runs in the fault report of the main thread, which may have faulted inside
// stdio or the heap: the line is put together here and written with one
// kernel write; no allocation, no lock.
extern "C" void RTBoardShowStatus(int32_t fatal, const char* text) {
    size_t n = text ? strnlen(text, kBoardStatusMax) : 0;
    memcpy(gStatusText, text ? text : "", n);
    gStatusText[n] = 0;
    if (fatal) __atomic_store_n(&gFailureMark, 1, __ATOMIC_RELEASE);
    static const char kHead[] = "rtcore: board status";
    static const char kFailure[] = " (failure)";
    char line[sizeof kHead + sizeof kFailure + 2 + kBoardStatusMax + 1];
    size_t at = 0;
    auto put = [&](const char* s, size_t len) {
        memcpy(line + at, s, len);
        at += len;
    };
    put(kHead, sizeof kHead - 1);
    if (fatal) put(kFailure, sizeof kFailure - 1);
    put(": ", 2);
    put(gStatusText, n);
    put("\n", 1);
    ConsoleWrite(line, at);
}

const char* RTBoardStatusText() { return gStatusText; }
Bool32 RTBoardFailureMark() { return __atomic_load_n(&gFailureMark, __ATOMIC_ACQUIRE); }

// ---- Stand-in until networking exists ----

extern "C" MgErr NCInitPoll(void) { return noErr; }
extern "C" void NCShutdown(void) {}
