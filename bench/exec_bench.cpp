// Wake ping-pong between two exec threads: each chunk schedules the other
// thread's QE and returns 0, so every hop is an enqueue that wakes a thread
// sleeping on its run queue. The baseline passes the turn between two
// threads with std::mutex and std::condition_variable. On both sides the
// benchmark thread only watches the hop count; one iteration is one round
// (two hops).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/condvarpingpong.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"

namespace {

std::atomic<uint32_t> gHops{0};
std::atomic<bool> gStop{false};
QElement gQEs[2];

extern "C" uint32_t PingPongChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    gHops.fetch_add(1, std::memory_order_release);
    if (!gStop.load(std::memory_order_relaxed)) ScheduleQE(qe == &gQEs[0] ? &gQEs[1] : &gQEs[0]);
    return 0;
}

void WaitHops(uint32_t target) { WaitForHops(gHops, target); }

void BM_ExecThreadPingPong(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    // Two rows of two systems, one thread each by default.
    StartRowThreads(2);
    StartRowThreads(7);
    gHops = 0;
    gStop = false;
    for (int i = 0; i < 2; ++i) {
        gQEs[i] = QElement{};
        gQEs[i].resume = reinterpret_cast<void*>(&PingPongChunk);
        gQEs[i].boundContext = ExecServingContext(i == 0 ? 2 : 7);
    }
    ScheduleQE(&gQEs[0]);
    uint32_t target = 0;
    for (auto _ : state) WaitHops(target += 2);
    gStop = true;
    WaitHops(target + 1);
    FinishExec();
}

void BM_CondVarTurnPingPong(benchmark::State& state) { CondVarTurnPingPong(state, gHops); }

// Real time: the threads that wait use no processor time.
BENCHMARK(BM_ExecThreadPingPong)->UseRealTime();
BENCHMARK(BM_CondVarTurnPingPong)->UseRealTime();

}  // namespace
