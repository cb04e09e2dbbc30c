// The diagnostics' hot paths against their nearest standard baselines:
// an uncontended acquire and release of an exclusive-access object against
// a std::mutex; a QE switch with profiling on against two thread-time
// clock reads; a value sent to one generic probe at a node against the
// probe's writeDCO of that value; and a profile snapshot of 500 VIs with
// ten sub-records each (built and filled) against a memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/profvi.h"
#include "qvsource/exec/profvi_seam.h"
#include "qvsource/exec/unitacc.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/probefixture.h"

namespace {

// Each engine path here is followed by its plain baseline, so the two times can be read side by
// side. The setups build their data spaces and VIs in memory from the test fixtures and hand them
// to the engine directly, with no VI loaded from a file. Some also set global hooks, such as the
// list of loaded VIs and the source of subVIs; their fixture's destructor clears these again, so
// that the next benchmark does not meet pointers to destroyed objects.
void BM_UnitAccAcquireRelease(benchmark::State& state) {
    UnitAcc* u = UnitAccNewForVI(kUnitAccAnySystem);
    VIDataSpace ds = {};
    QElement qe = {};
    qe.dataSpace = &ds;
    for (auto _ : state) {
        // The release in the same pass frees the object again, so the next acquire finds it
        // without an owner.
        benchmark::DoNotOptimize(UnitAccRequest(u, &qe, kUnitAccAcquire));
        benchmark::DoNotOptimize(UnitAccRequest(u, &qe, kUnitAccRelease));
    }
    UnitAccDispose(u);
}
BENCHMARK(BM_UnitAccAcquireRelease);

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_ProfSwitchQE(benchmark::State& state) {
    pfix::Space space;
    VIDataSpace* d = space.D();
    d->clumpCount = 2;
    // The two elements lie inside the fixture's own space, so they need no freeing, and both
    // belong to d before its statistics are allocated.
    QElement* clumps = reinterpret_cast<QElement*>(space.At(0x700));
    d->clumps = clumps;
    for (uint32_t i = 0; i < 2; ++i) {
        clumps[i].dataSpace = d;
        clumps[i].index = 3 + i;
    }
    ProfAllocStats(d);
    // Goes from the first clump to the second in each pass, both in the same data space.
    for (auto _ : state) ProfSwitchQE(&clumps[0], &clumps[1]);
    ProfDisposeDSStats(d);
}
BENCHMARK(BM_ProfSwitchQE);

void BM_TwoThreadClockReads(benchmark::State& state) {
    timespec a, b;
    for (auto _ : state) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_TwoThreadClockReads);

// A probed VI with an I32 signal and one generic probe of that type.
struct OneProbe {
    pfix::Probed vi;
    pfix::ProbeVI probe{1, pfix::kI32TD};
    QElement qe = {};
    OneProbe() {
        // The type goes in first, because Signal needs the value that AddTD returns for it.
        int32_t td = vi.AddTD(pfix::kI32TD);
        vi.Put(pfix::Probed::kData, int32_t{42});
        vi.Signal(1, pfix::Probed::kData, td);
        probe.D()->cprocs->writeDCO = reinterpret_cast<void*>(WriteDCO);  // the engine's own
        // The list must name the probed VI before the probe is hooked to it.
        LoaderHooksSetLoadedVIs(vi.VI());
        HookProbe(probe.VI(), vi.H(), 1, 1);
        qe.dataSpace = vi.D();
    }
    // Unhooks while the list still names the VI, the reverse of the constructor's order. The
    // members are destroyed after this body, so both VIs still exist here.
    ~OneProbe() {
        UnhookProbe(probe.VI());
        LoaderHooksSetLoadedVIs(nullptr);
    }
};

void BM_RunProbesAtNodeGeneric(benchmark::State& state) {
    OneProbe p;
    for (auto _ : state) benchmark::DoNotOptimize(RunNodeProbes(1, 1, p.vi.H(), &p.qe));
}
BENCHMARK(BM_RunProbesAtNodeGeneric);

// Uses the same fixture and value as the benchmark above, so the difference between them is what
// RunNodeProbes adds around the write.
void BM_WriteDCOOfTheValue(benchmark::State& state) {
    OneProbe p;
    for (auto _ : state) benchmark::DoNotOptimize(CallCProc56(p.probe.D(), 0, p.vi.At(pfix::Probed::kData)));
}
BENCHMARK(BM_WriteDCOOfTheValue);

// 500 profiled VIs of ten subVIs each.
constexpr int32_t kVIs = 500, kSubs = 10;
// A global, because the callback is a plain function and has no argument to carry the list.
std::vector<VIHandle>* gSubList = nullptr;
// Reports the same subVIs whichever VI is asked about, and stores and counts at most max of them:
// with max 4 it fills four and returns 4.
int32_t TenSubVIs(VIHandle, VIHandle* out, int32_t max) {
    int32_t n = 0;
    for (VIHandle v : *gSubList)
        if (n < max) out[n++] = v;
    return n;
}

struct ManyVIs {
    // Held by pointer, so the spaces stay in place while the vector grows and the links between
    // them remain good.
    std::vector<std::unique_ptr<pfix::Space>> vis;
    std::vector<VIHandle> subs;
    ManyVIs() {
        for (int32_t i = 0; i < kVIs; ++i) {
            vis.push_back(std::make_unique<pfix::Space>());
            vis.back()->Rec().flags2 = kProfSelected;
            // Chains each VI behind the one before it, so the list that starts at vis[0] reaches
            // all 500.
            if (i) (*vis[i - 1]->VI())->nextLoaded = vis[i]->VI();
        }
        for (int32_t i = 0; i < kSubs; ++i) subs.push_back(vis[i]->VI());
        gSubList = &subs;
        ProfSetSubVIs(TenSubVIs);
        LoaderHooksSetLoadedVIs(vis[0]->VI());
        SetProfiling(1);
    }
    ~ManyVIs() {
        SetProfiling(0);
        ProfPurgeStats();
        // Built once more after the purge, while the VIs are still listed, so the snapshot from
        // the measured loop is not the last one.
        BuildProfileSnapshot();
        LoaderHooksSetLoadedVIs(nullptr);
        ProfSetSubVIs(nullptr);
    }
};

void BM_ProfileSnapshot500x10(benchmark::State& state) {
    ManyVIs m;
    std::vector<uint8_t> buf;
    for (auto _ : state) {
        BuildProfileSnapshot();
        int32_t r, s, n;
        ProfSnapshotSizes(&r, &s, &n);
        // The sizes belong to the snapshot just built, so they are asked for anew in each pass;
        // the buffer keeps its memory between passes.
        buf.resize(static_cast<size_t>(20 + r + s + n));
        ProfFillSnapshot(buf.data(), static_cast<int32_t>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_ProfileSnapshot500x10)->Unit(benchmark::kMicrosecond);

void BM_MemcpySnapshotBytes(benchmark::State& state) {
    // 20 + 500 * 1,496 + 500 * 11 = 753,520 bytes.
    size_t bytes = 20 + kVIs * (136 + kSubs * 136) + kVIs * (1 + kSubs);
    std::vector<uint8_t> src(bytes, 1);
    for (auto _ : state) {
        // A new vector in each pass, so the baseline also pays for allocating and zeroing the
        // block.
        std::vector<uint8_t> dst(src.size());
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_MemcpySnapshotBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
