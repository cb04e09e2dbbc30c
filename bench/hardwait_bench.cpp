// Timed wake lateness: a chunk on the standard system's time-critical exec
// thread ("HardWaitTimeCritical" on, as by default) waits through
// HardWaitUntil for each next millisecond, 5,000 times; the baseline is a
// bare thread that sleeps with clock_nanosleep to the same kind of target
// (the next millisecond of CLOCK_MONOTONIC, which the millisecond count
// follows), at the same scheduling class: the engine's own priority path
// sets both, so with RTCORE_APPLY_PRIORITIES=1 (and the right to) both run
// at the time-critical real-time priority, otherwise both at the default.
//
// Lateness is how long after its target a wait returns. Each benchmark
// reports one figure of its 5,000 waits as its time: the argument is the
// percentile (99, or 100 for the worst). The counters show the others and
// whether the thread ran real-time.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mgsource/devtick.h"
#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"

namespace {

constexpr int kWaits = 5000;
constexpr int32_t kTimeCriticalRow = 5;  // standard system, priority 4
constexpr uint64_t kNsPerMs = 1000000;

uint64_t NowNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

bool RunsRealTime() {
    int policy = 0;
    struct sched_param sp {};
    return pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy == SCHED_FIFO;
}

struct Waits {
    std::vector<uint64_t> lateNs;
    bool realTime = false;
};

// Reports the percentile asked for as the iteration's time.
void Report(benchmark::State& state, Waits& w) {
    std::sort(w.lateNs.begin(), w.lateNs.end());
    auto at = [&](int percentile) {
        size_t i = std::min(w.lateNs.size() - 1, w.lateNs.size() * static_cast<size_t>(percentile) / 100);
        return static_cast<double>(w.lateNs[i]);
    };
    state.SetIterationTime(at(static_cast<int>(state.range(0))) * 1e-9);
    state.counters["p50_us"] = at(50) * 1e-3;
    state.counters["p99_us"] = at(99) * 1e-3;
    state.counters["worst_us"] = static_cast<double>(w.lateNs.back()) * 1e-3;
    state.counters["realtime"] = w.realTime ? 1 : 0;
}

Waits gEngineWaits;
std::atomic<bool> gEngineDone{false};

extern "C" uint32_t HardWaitChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    ExecContext* c = qe->boundContext;
    gEngineWaits.realTime = RunsRealTime();
    for (int i = 0; i < kWaits; ++i) {
        uint64_t nowMs = NowNs() / kNsPerMs;
        uint64_t targetMs = nowMs + 1;
        HardWaitUntil(c, static_cast<uint32_t>(targetMs), static_cast<uint32_t>(nowMs));
        gEngineWaits.lateNs.push_back(NowNs() - targetMs * kNsPerMs);
    }
    gEngineDone.store(true, std::memory_order_release);
    gEngineDone.notify_all();
    return 0;
}

void BM_HardWaitLateness(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    StartRowThreads(kTimeCriticalRow);
    ExecContext* c = ExecServingContext(kTimeCriticalRow);
    if (!c || c->priority != 4 || !DevHardWaitTimeCritical()) {
        FinishExec();
        state.SkipWithError("no time-critical exec context with the hard wait on");
        return;
    }
    for (auto _ : state) {
        gEngineWaits = Waits{};
        gEngineWaits.lateNs.reserve(kWaits);
        gEngineDone = false;
        QElement qe = {};
        qe.resume = reinterpret_cast<void*>(&HardWaitChunk);
        qe.boundContext = c;
        ScheduleQE(&qe);
        gEngineDone.wait(false, std::memory_order_acquire);
        Report(state, gEngineWaits);
    }
    FinishExec();
}

void BM_ClockNanosleepLateness(benchmark::State& state) {
    for (auto _ : state) {
        Waits w;
        w.lateNs.reserve(kWaits);
        std::thread t([&] {
            // Adopted only to take the engine's priority path; the waits are
            // the bare kernel call.
            ThThreadRec* rec = nullptr;
            if (ThAdoptCurrentThread(&rec) == noErr) ThThreadSetPriority(rec, 4);
            w.realTime = RunsRealTime();
            for (int i = 0; i < kWaits; ++i) {
                uint64_t targetNs = (NowNs() / kNsPerMs + 1) * kNsPerMs;
                struct timespec due = {static_cast<time_t>(targetNs / 1000000000ull),
                                       static_cast<long>(targetNs % 1000000000ull)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
                }
                w.lateNs.push_back(NowNs() - targetNs);
            }
            ThThreadDestroy(rec);
        });
        t.join();
        Report(state, w);
    }
}

// One pass of 5,000 waits is five seconds: one repetition a round.
BENCHMARK(BM_HardWaitLateness)->Arg(99)->Arg(100)->Iterations(1)->Repetitions(1)->UseManualTime();
BENCHMARK(BM_ClockNanosleepLateness)->Arg(99)->Arg(100)->Iterations(1)->Repetitions(1)->UseManualTime();

}  // namespace
