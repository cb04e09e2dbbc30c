// Event queue: one post and one take at a steady depth of 16 queued events,
// against a std::deque guarded by a std::mutex at the same depth.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "mgsource/eventq.h"
#include "mgsource/mgstart.h"

namespace {

// Both benchmarks fill a queue with kDepth events, then each iteration posts one and takes one, so
// the depth goes from 16 to 17 and back and the queue never runs empty. The engine's queue is
// initialised, and start-up marked as done, before the first post.
constexpr int kDepth = 16;

WEventRec Ev(uint32_t i) {
    WEventRec e = {};
    e.code = 30;
    e.window = kWDefaultWindow;
    e.data[0] = i;
    return e;
}

void BM_EventQPostTake(benchmark::State& state) {
    if (WEventQInit(1) != noErr) {
        state.SkipWithError("no queue");
        return;
    }
    // The benchmark library may call this function more than once, so start-up is marked done only
    // if it is not yet.
    if (!MgStartDone()) MgStartupDone(noErr);
    for (int i = 0; i < kDepth; ++i) {
        WEventRec e = Ev(i);
        WPostEvent(&e, 0, kWPostAnyDepth);
    }
    uint32_t i = 0;
    WEventRec out;
    for (auto _ : state) {
        WEventRec e = Ev(++i);
        WPostEvent(&e, 0, kWPostAnyDepth);
        WEventQTake(&out);
        benchmark::DoNotOptimize(out);
    }
    WEventQInit(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventQPostTake);

void BM_DequeMutexPostTake(benchmark::State& state) {
    std::deque<WEventRec> q;
    std::mutex m;
    for (int i = 0; i < kDepth; ++i) q.push_back(Ev(i));
    uint32_t i = 0;
    WEventRec out;
    for (auto _ : state) {
        {
            // Post and take lock separately, as two independent calls would.
            std::lock_guard<std::mutex> g(m);
            q.push_back(Ev(++i));
        }
        {
            std::lock_guard<std::mutex> g(m);
            out = q.front();
            q.pop_front();
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeMutexPostTake);

}  // namespace
