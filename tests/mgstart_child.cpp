// The engine's start-up and shutdown, run for real by mgstart_test in a
// child process: the engine's own entry with an application handler of the
// test's. RTCORE_TEST_SCENARIO picks what the handler does; every step of
// the managers' orders and every event it sees is printed, one per line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/pathmgr.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/diag.h"
#include "platform/entry.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/qvinit_seam.h"
#include "qvsource/loader/qvmain.h"

namespace {

const char* gScenario = "";

void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf("trace: %s\n", line);
    fflush(stdout);
}

bool Is(const char* name) { return !strcmp(gScenario, name); }

// "initfail": every allocation of the timers' start-up fails, so that
// MgInit stops there with error 2.
void* NoAlloc(size_t) { return nullptr; }
void* NoRealloc(void*, size_t) { return nullptr; }
const MemAllocator kFailing = {NoAlloc, NoRealloc, free};
bool gFailing = false;

void OnStep(const char* step) {
    printf("step: %s\n", step);
    fflush(stdout);
    if (!Is("initfail")) return;
    bool fail = !strcmp(step, "WTimerInit");
    if (fail == gFailing) return;
    MemSetAllocator(fail ? &kFailing : nullptr);
    if (!fail) MemClearFull();
    gFailing = fail;
}

// ---- the "run" scenario: timers, deferred requests, occurrences ----

constexpr int kTimers = 3;
constexpr int kCallbacks = 3;
constexpr int32_t kQuitTimer = 99;
int gTimersSeen = 0;
int gCallbacksSeen = 0;
int gRequestsSeen = 0;
int gOccurrencesSeen = 0;
bool gQuitArmed = false;
Occurrence gOccThread = 0, gOccSignal = 0;
OccurHdlr gHdlrThread = 0, gHdlrSignal = 0;
ThThreadRec* gWorker = nullptr;

void Progress() {
    if (gQuitArmed || gTimersSeen < kTimers || gCallbacksSeen < kCallbacks || gRequestsSeen < 1 ||
        gOccurrencesSeen < 2)
        return;
    // A little later, so that anything delivered twice would still show.
    gQuitArmed = true;
    WStartTimer(WDefaultRef(), 30, kQuitTimer);
}

void OnCallback(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    Trace("callback %u %u %u %u main=%d", a, b, c, d, ThIsRootThread() ? 1 : 0);
    ++gCallbacksSeen;
    Progress();
}

void OnFired(uint32_t which) {
    Trace("occurrence %s main=%d", which == 1 ? "thread" : "signal", ThIsRootThread() ? 1 : 0);
    ++gOccurrencesSeen;
    Progress();
}

void OnUsr1(int) { InterruptSafeOccur(gOccSignal); }

uint32_t Worker(uint32_t arg) {
    (void)arg;
    Occur(gOccThread);
    kill(getpid(), SIGUSR1);
    return 0;
}

void StartRun() {
    // Due in another order than they start, far enough apart that a loaded
    // machine, starting them late, keeps that order.
    WStartTimer(WDefaultRef(), 200, 2);
    WStartTimer(WDefaultRef(), 10, 3);
    WStartTimer(WDefaultRef(), 20, 1);
    for (uint32_t i = 1; i <= kCallbacks; ++i) WPostCallback(OnCallback, 0, kWPostRootOnly, i, 10 * i, 0, 0);
    WEventRec request = {};
    request.code = kEvDeferredRequest;
    request.window = kWDefaultWindow;
    request.data[0] = 5;
    request.data[1] = 42;
    WPostEvent(&request, 0, kWPostRootOnly);

    gOccThread = AllocOccur();
    gOccSignal = AllocOccur();
    gHdlrThread = AllocOccurHdlr(gOccThread, OnFired, 1);
    gHdlrSignal = AllocOccurHdlr(gOccSignal, OnFired, 2);
    OnOccurrence(gHdlrThread, 0);
    OnOccurrence(gHdlrSignal, 0);
    struct sigaction sa = {};
    sa.sa_handler = OnUsr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    if (ThThreadCreate(&gWorker, Worker, 0) != noErr) Trace("no worker thread");
}

void EndRun() {
    while (gWorker && ThThreadIsRunning(gWorker)) usleep(1000);
    ThThreadDestroy(gWorker);
    gWorker = nullptr;
    DeallocOccurHdlr(gHdlrThread);
    DeallocOccurHdlr(gHdlrSignal);
    DeallocOccur(gOccThread);
    DeallocOccur(gOccSignal);
}

// ---- faults reaching the entry ----

// An address in the unmapped first page, not null, so that the sanitizer's
// null check lets the processor fault happen.
int* Nowhere() {
    volatile uintptr_t address = 0x10;
    return reinterpret_cast<int*>(address);
}

void FaultNow(uint32_t, uint32_t, uint32_t, uint32_t) {
    Trace("faulting");
    *static_cast<volatile int*>(Nowhere()) = 1;
}

void ThrowNow(uint32_t, uint32_t, uint32_t, uint32_t) {
    Trace("throwing");
    throw std::runtime_error("from a deferred callback");
}

uint32_t FaultingWorker(uint32_t) {
    *static_cast<volatile int*>(Nowhere()) = 1;
    return 0;
}

// "stdiofault": another thread holds the lock of standard output (as a long
// write to the console would) when the main thread faults; the report must
// not wait for it. Nothing may print through stdio once it is held.
std::atomic<bool> gStdioHeld{false};

uint32_t HoldStdio(uint32_t) {
    flockfile(stdout);
    gStdioHeld = true;
    for (;;) pause();
    return 0;
}

void FaultWhileStdioHeld(uint32_t, uint32_t, uint32_t, uint32_t) {
    Trace("holding stdio");
    ThThreadRec* t = nullptr;
    if (ThThreadCreate(&t, HoldStdio, 0) != noErr) return;
    while (!gStdioHeld) usleep(1000);
    *static_cast<volatile int*>(Nowhere()) = 1;
}

void QuitNow(uint32_t, uint32_t, uint32_t, uint32_t) {
    Trace("quitting");
    WQuit();
}

// The engine run twice in one process: the second start begins again from
// the beginning.
int RunTwice(int argc, char** argv) {
    int first = MgEngineMain(argc, argv);
    Trace("first run ended with %d", first);
    return MgEngineMain(argc, argv);
}

// ---- the handler ----

MgErr Handler(WEventRec* event) {
    switch (event->code) {
        case kEvInitialise: {
            Trace("event -143 main=%d", ThIsRootThread() ? 1 : 0);
            Trace("nested begin");
            MgErr err = MgInit(0, nullptr);
            MgShutdown();
            Trace("nested end err=%d count=%d", static_cast<int>(err), static_cast<int>(MgInitCount()));
            if (Is("initerr")) {
                // Never delivered: the main loop does not run.
                WPostCallback(OnCallback, 0, kWPostRootOnly, 7, 0, 0, 0);
                MgStartupDone(7);
                MgStartupDone(9);
                Trace("startup error %d", static_cast<int>(MgStartupError()));
                return noErr;
            }
            if (Is("quitearly")) {
                // A quit signal while the application initialises: the main
                // loop never runs, and the queued documents are dropped.
                raise(SIGTERM);
                Trace("quit signal raised");
            }
            if (Is("run")) StartRun();
            if (Is("stdiofault")) WPostCallback(FaultWhileStdioHeld, 0, kWPostRootOnly, 0, 0, 0, 0);
            if (Is("fault")) WPostCallback(FaultNow, 0, kWPostRootOnly, 0, 0, 0, 0);
            if (Is("throw")) WPostCallback(ThrowNow, 0, kWPostRootOnly, 0, 0, 0, 0);
            if (Is("restart")) WPostCallback(QuitNow, 0, kWPostRootOnly, 0, 0, 0, 0);
            if (Is("threadfault")) {
                ThThreadRec* t = nullptr;
                ThThreadCreate(&t, FaultingWorker, 0);
            }
            MgStartupDone(noErr);
            Trace("main loop next");
            return noErr;
        }
        case kEvExit:
            Trace("event -144");
            if (Is("run")) EndRun();
            if (Is("slowexit")) sleep(30);
            return noErr;
        case kEvTimer: {
            int32_t value = static_cast<int32_t>(event->data[0]);
            Trace("timer %d", static_cast<int>(value));
            if (value == kQuitTimer) {
                WQuit();
                return noErr;
            }
            ++gTimersSeen;
            Progress();
            return noErr;
        }
        case kEvDeferredRequest:
            Trace("request %u %u", event->data[0], event->data[1]);
            ++gRequestsSeen;
            Progress();
            return noErr;
        case kEvOpenDocument:
            Trace("event %d", static_cast<int>(event->code));
            if (event->data[0]) FDisposePath(reinterpret_cast<Path>(event->data[0]));  // the handler owns it
            return noErr;
        default:
            Trace("event %d", static_cast<int>(event->code));
            return noErr;
    }
}

// ---- the engine's own handler ("engine", "allocfail") ----
// Every step of InitQV and ExitQV is printed ("qvstep: PHASE N NAME"); the
// step RTCORE_TEST_FAIL_STEP ("PHASE:N") answers 99. Once the engine runs it
// asks itself to quit, as the signal path does. Failed checks are printed
// and the engine goes on ("fatal: ...").

int gFailPhase = -1, gFailStep = -1;

MgErr OnQVStep(int32_t phase, int32_t step, const char* name) {
    printf("qvstep: %d %d %s\n", static_cast<int>(phase), static_cast<int>(step), name);
    fflush(stdout);
    return phase == gFailPhase && step == gFailStep ? 99 : noErr;
}

void OnFatal(const char* report) {
    printf("fatal: %s\n", report);
    fflush(stdout);
}

void QuitEngine(uint32_t, uint32_t, uint32_t, uint32_t) { RequestQuit(); }

// "allocfail": the Nth allocation or reallocation while the engine
// initialises fails (counted from the initialise event).
std::atomic<long> gAllocCount{0};
long gFailAt = 0;
bool gCounting = false;
bool FailHere() { return gCounting && ++gAllocCount == gFailAt; }
void* CountedAlloc(size_t n) { return FailHere() ? nullptr : malloc(n); }
void* CountedRealloc(void* p, size_t n) { return FailHere() ? nullptr : realloc(p, n); }
const MemAllocator kCounted = {CountedAlloc, CountedRealloc, free};

MgErr EngineHandler(WEventRec* event) {
    if (event->code != kEvInitialise) return AppEventHandler(event);
    if (Is("allocfail")) {
        gAllocCount = 0;
        gCounting = true;
        MemSetAllocator(&kCounted);
    }
    MgErr err = AppEventHandler(event);
    if (Is("allocfail")) {
        MemSetAllocator(nullptr);
        MemClearFull();
        gCounting = false;
    }
    Trace("initialised err=%d", static_cast<int>(MgStartupError()));
    if (MgStartupError() == noErr) WPostCallback(QuitEngine, 0, kWPostRootOnly, 0, 0, 0, 0);
    return err;
}

// Runs the engine once for each N until the Nth allocation is never reached.
int RunFailingEach(int argc, char** argv) {
    for (gFailAt = 1;; ++gFailAt) {
        Trace("run %ld", gFailAt);
        int rc = MgEngineMain(argc, argv);
        Trace("run %ld ended with %d after %ld allocations", gFailAt, rc, static_cast<long>(gAllocCount));
        if (gAllocCount < gFailAt) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* s = getenv("RTCORE_TEST_SCENARIO");
    gScenario = s ? s : "";
    MgSetStepHook(OnStep);
    if (Is("engine") || Is("allocfail")) {
        if (const char* f = getenv("RTCORE_TEST_FAIL_STEP")) sscanf(f, "%d:%d", &gFailPhase, &gFailStep);
        QVInitSetStepHook(Is("engine") ? OnQVStep : nullptr);
        DBSetFatalHook(OnFatal);
        AppSetEventHandler(EngineHandler);
        return PlatformRun(argc, argv, Is("allocfail") ? RunFailingEach : MgEngineMain);
    }
    AppSetEventHandler(Handler);
    return PlatformRun(argc, argv, Is("restart") ? RunTwice : MgEngineMain);
}
