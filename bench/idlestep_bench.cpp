// An idle pass of the main loop, which runs the application's idle step
// (the kernel pass over the main thread's empty run queue), against the
// same pass without the idle step: the manager calls the loop makes around
// it, made by hand.
#include <benchmark/benchmark.h>

#include "mgsource/enginecalls.h"
#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "qvsource/exec/exec.h"

namespace {

struct Fixture {
    Fixture() {
        WEventQInit(1);
        OccurInit();
        WTimerInit();
        WInit();
        MgStartupDone(noErr);
        InitExec();
    }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

void BM_MainLoopPassWithIdleStep(benchmark::State& state) {
    Fix();
    for (auto _ : state) benchmark::DoNotOptimize(WMainLoop(0, 1));
}
BENCHMARK(BM_MainLoopPassWithIdleStep);

// The pass as the main loop makes it, less the idle step.
void BM_MainLoopPassWithout(benchmark::State& state) {
    Fix();
    for (auto _ : state) {
        WEventRec ev;
        for (int32_t i = 0, n = WEventQCount(); i < n && WEventQTake(&ev); ++i) WDispatchEvent(&ev);
        OccurServiceGroup(OccurMainGroup());
        RQVPumpSendQueue();
        WClearWorkPending();
        if (WEventQCount() > 0 || OccurHdlrsPending(OccurMainGroup()) || AppIdleLevel() == 2 || RQVHasQueuedMsgs())
            WSetWorkPending();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MainLoopPassWithout);

}  // namespace
