// The one main of every benchmark: the platform and the first managers are
// set up as for rtcore before the benchmarks run.
#include <benchmark/benchmark.h>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "platform/entry.h"

namespace {
int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MemInit();
    ThInit();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
}  // namespace

int main(int argc, char** argv) { return PlatformRun(argc, argv, RunBenchmarks); }
