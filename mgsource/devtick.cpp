// The device tick thread. It owns the main loop's countdown word and lowers
// it, and the second countdown word of the first execution context, once
// per interval; both are found through the interrupt-safe occurrence
// buffer's header, where interrupt context also finds the first one.
#include "mgsource/devtick.h"

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"

namespace {

constexpr const char kSrc[] = "devtick";
constexpr int32_t kDefaultIntervalMs = 55;
constexpr int32_t kStopPollMs = 55;

int32_t gStarted = 0;
int32_t gCreated = 0;
int32_t gStop = 0;     // never cleared: the thread runs once per process
int32_t gStopped = 0;  // never cleared
ThThreadRec* gTickThread = nullptr;
int32_t gIntervalMs = kDefaultIntervalMs;
Bool32 gHardWaitTimeCritical = 1;
Bool32 gUseAsyncDeviceCalls = 0;
DevTickProc gTickProc = nullptr;
uint32_t gCountdown = 0;

// Lowered without a lock by design: a word that its owner reloads at the
// same moment may lose one tick, which only moves the next check a little.
void LowerCountdown(uint32_t word) {
    if (!word) return;
    uint32_t* p = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(word));
    uint32_t v = __atomic_load_n(p, __ATOMIC_RELAXED);
    if (v) __atomic_store_n(p, v - 1, __ATOMIC_RELAXED);
}

uint32_t DevTickThread(uint32_t interval) {
    ThThreadSetPriority(ThCurrentThread(), gHardWaitTimeCritical ? 3 : 4);
    while (!__atomic_load_n(&gStop, __ATOMIC_ACQUIRE)) {
        WSleep(static_cast<int32_t>(interval));
        if (OccurIsrBuffer* b = OccurGetIsrBuffer()) {
            LowerCountdown(__atomic_load_n(&b->header[1], __ATOMIC_RELAXED));
            LowerCountdown(__atomic_load_n(&b->header[3], __ATOMIC_RELAXED));
        }
        if (DevTickProc proc = __atomic_load_n(&gTickProc, __ATOMIC_ACQUIRE)) proc();
    }
    __atomic_store_n(&gStopped, 1, __ATOMIC_RELEASE);
    return 0;
}

uint32_t WordOf(uint32_t* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

MgErr DevSetTickProc(DevTickProc proc) {
    __atomic_store_n(&gTickProc, proc, __ATOMIC_RELEASE);
    return noErr;
}

MgErr DevStartTickThread(void) {
    __atomic_store_n(&gHardWaitTimeCritical, CfgGetInt(kCfgBool, "HardWaitTimeCritical", 1) ? 1 : 0,
                     __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&gStarted, 1, __ATOMIC_ACQ_REL)) {
        // A second thread would overwrite the first one's record and leak it.
        DBAssert(kSrc, __LINE__, "DevStartTickThread: tick thread already started", kEmptyCtx);
        return noErr;
    }
    int32_t interval = CfgGetInt(kCfgLong, "CDIntervalTicks", kDefaultIntervalMs);
    // Below 1 ms the thread would spin on Sleep(0) at its raised priority.
    if (interval < 1) interval = kDefaultIntervalMs;
    gIntervalMs = interval;
    if (OccurIsrBuffer* b = OccurGetIsrBuffer()) __atomic_store_n(&b->header[1], WordOf(&gCountdown), __ATOMIC_RELEASE);
    MgErr err = ThThreadCreate(&gTickThread, DevTickThread, static_cast<uint32_t>(interval));
    if (err == noErr) __atomic_store_n(&gCreated, 1, __ATOMIC_RELEASE);
    gUseAsyncDeviceCalls = CfgGetInt(kCfgBool, "useAsyncDeviceCalls", 0) ? 1 : 0;
    return err;
}

MgErr DevStopTickThread(void) {
    if (!__atomic_exchange_n(&gStarted, 0, __ATOMIC_ACQ_REL)) return noErr;
    if (__atomic_load_n(&gCreated, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&gStop, 1, __ATOMIC_RELEASE);
        while (!__atomic_load_n(&gStopped, __ATOMIC_ACQUIRE)) WSleep(kStopPollMs);
        ThThreadDestroy(gTickThread);
        gTickThread = nullptr;
        __atomic_store_n(&gCreated, 0, __ATOMIC_RELEASE);
    }
    return noErr;
}

uint32_t* DevSetTickCounter(uint32_t* counter) {
    if (OccurIsrBuffer* b = OccurGetIsrBuffer()) __atomic_store_n(&b->header[3], WordOf(counter), __ATOMIC_RELEASE);
    return counter;
}

uint32_t* DevTickCountdownWord(void) { return &gCountdown; }

Bool32 DevAsyncDeviceCalls(void) { return gUseAsyncDeviceCalls; }

Bool32 DevHardWaitTimeCritical(void) { return __atomic_load_n(&gHardWaitTimeCritical, __ATOMIC_RELAXED); }

}  // extern "C"

int32_t DevTickIntervalMs() { return gIntervalMs; }
