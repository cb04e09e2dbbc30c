// Starting a request normally costs no allocation: a take and a release
// through the request ring, against allocating and disposing a cleared
// seven-word handle each time.
#include <benchmark/benchmark.h>

#include "mgsource/memory.h"
#include "qvsource/exec/asyncreq.h"

namespace {

void BM_TakeReleaseAsyncRequest(benchmark::State& state) {
    static const bool ready = SetupAsyncRequestCache(1) == noErr;
    if (!ready) {
        state.SkipWithError("no request ring");
        return;
    }
    for (auto _ : state) {
        AsyncRequestHandle r = TakeAsyncRequest();
        benchmark::DoNotOptimize(r);
        ReleaseAsyncRequest(r);
    }
}
BENCHMARK(BM_TakeReleaseAsyncRequest);

void BM_AZNewHClrDispose28(benchmark::State& state) {
    for (auto _ : state) {
        UHandle h = AZNewHClr(28);
        benchmark::DoNotOptimize(h);
        AZDisposeHandle(h);
    }
}
BENCHMARK(BM_AZNewHClrDispose28);

}  // namespace
