// Run control: a synchronous run of an empty VI on a foreign thread's
// context, against handing the same work to a worker thread through
// std::mutex and std::condition_variable and waiting for it; and the
// clean-up table's registration and removal with 64 entries held, against
// std::map insert and erase under std::mutex.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runctl.h"
#include "tests/syncpair.h"

namespace {

void BM_RunDSSynchronously(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    {
        syncpair::Pair p;
        // The runs are made on a thread the engine did not make, as a
        // library's thread calls a VI.
        std::thread([&] {
            ExecContext* c = GetThreadEC();
            if (!c) {
                state.SkipWithError("no foreign context");
                return;
            }
            for (auto _ : state) RunDSSynchronously(c, p.d);
            ReleaseForeignThreadEC(1);
        }).join();
        benchmark::DoNotOptimize(p.Runs());
    }
    FinishExec();
}

void BM_HandToWorkerAndWait(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false, stop = false;
    uint32_t runs = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return pending || stop; });
            if (stop) break;
            ++runs;
            pending = false;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        pending = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !pending; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    worker.join();
    benchmark::DoNotOptimize(runs);
}

MgErr Nothing(uint32_t) { return noErr; }

void BM_RTSetCleanupProc_64Held(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    {
        syncpair::Pair p;
        p.d->runActive = 1;
        ExecContext* c = GetCurrentEC();
        c->currentQE = &p.d->topQE;
        for (uint32_t i = 0; i < 64; ++i) RTSetCleanupProc(Nothing, i, 2);
        for (auto _ : state) {
            RTSetCleanupProc(Nothing, 1000, 2);
            RTSetCleanupProc(Nothing, 1000, 0);
        }
        c->currentQE = nullptr;
        RunCleanupProcs(nullptr);
    }
    FinishExec();
}

void BM_MapInsertErase_64Held(benchmark::State& state) {
    std::mutex m;
    std::map<std::pair<void*, uint32_t>, int32_t> table;
    void* proc = reinterpret_cast<void*>(&Nothing);
    for (uint32_t i = 0; i < 64; ++i) table[{proc, i}] = 2;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(m);
            table.emplace(std::make_pair(proc, 1000u), 2);
        }
        {
            std::lock_guard<std::mutex> g(m);
            table.erase({proc, 1000u});
        }
    }
    benchmark::DoNotOptimize(table.size());
}

}  // namespace

BENCHMARK(BM_RunDSSynchronously);
BENCHMARK(BM_HandToWorkerAndWait);
BENCHMARK(BM_RTSetCleanupProc_64Held);
BENCHMARK(BM_MapInsertErase_64Held);
