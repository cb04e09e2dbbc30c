// Library calls of an empty VI from 8 threads: ReserveEPDS, CallVIFromDll
// and ReleaseEPDS of a library client with 8 slots, against each thread
// running its own data space synchronously (RunDSSynchronously), which is
// what a call costs without the slots.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/dllclient.h"
#include "qvsource/net/viserver_seam.h"
#include "tests/syncpair.h"

namespace {

constexpr int kThreads = 8;

// Every refnum gets its own call data space, as the clones of a reentrant VI.
struct CallSpace {
    syncpair::Pair pair;
    alignas(8) uint8_t table[kParamTableHeader + sizeof(ParamEntry)] = {};
    CallSpace() {
        ParamTable* t = reinterpret_cast<ParamTable*>(table);
        t->tag = kParamTableTag;
        pair.d->paramTable = t;
    }
};
std::vector<std::unique_ptr<CallSpace>> gSpaces;
uint32_t gRefs = 0;

MgErr OpenByName(int32_t, ConstPStr, int32_t, uint32_t* ref) {
    *ref = ++gRefs;
    return noErr;
}
MgErr OpenByPath(int32_t, Path, int32_t, uint32_t* ref) {
    *ref = ++gRefs;
    return noErr;
}
MgErr FinishCall(uint32_t, uint32_t* record, VIDataSpace** ds, int32_t) {
    *record = 0;
    gSpaces.push_back(std::make_unique<CallSpace>());
    *ds = gSpaces.back()->pair.d;
    return noErr;
}
MgErr Release(uint32_t) { return noErr; }
const VIRefFake kFake = {OpenByName, OpenByPath, FinishCall, Release};

const char* const kEntries[] = {"empty.vi", "C:\\lib"};
const DllVIList kList = {2, kEntries};
DllClientTask* gClient = nullptr;
std::once_flag gOnce;

// The engine, and a client whose VI has a slot for every thread, made
// before the threads call (no main loop runs here to add slots).
void SetUpOnce() {
    std::call_once(gOnce, [] {
        if (InitExec() != noErr) return;
        VIRefSetFake(&kFake);
        gClient = DllClientNew(&kList);
        if (!gClient) return;
        DllClientTaskRun(&gClient->base);
        while (gClient->records && gClient->records[0].slotCount < kThreads) AddEPDSSlots(gClient, 0);
    });
}

void BM_ReserveCallRelease(benchmark::State& state) {
    SetUpOnce();
    if (!gClient || gClient->base.error) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        DllReservation res;
        int32_t slot;
        if (ReserveEPDS(0, gClient, &res, &slot) != noErr) {
            state.SkipWithError("reserve failed");
            break;
        }
        CallVIFromDll(0, gClient, &res);
        ReleaseEPDS(0, gClient, &res, slot);
    }
    ReleaseThreadEC();
}

void BM_RunDSSynchronouslyPerThread(benchmark::State& state) {
    SetUpOnce();
    syncpair::Pair p;
    ExecContext* c = GetThreadEC();
    if (!c) {
        state.SkipWithError("no foreign context");
        return;
    }
    for (auto _ : state) RunDSSynchronously(c, p.d);
    benchmark::DoNotOptimize(p.Runs());
    ReleaseForeignThreadEC(1);
}

}  // namespace

BENCHMARK(BM_ReserveCallRelease)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RunDSSynchronouslyPerThread)->Threads(kThreads)->UseRealTime();
