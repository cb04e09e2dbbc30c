// Entering compiled code: CallChunk of a chunk that returns at once, against
// an indirect call of an empty cdecl function with the same four arguments.
// The kernel loop's time-slice exchange of two QEs on one thread, against
// the same chunks driven through the same entry from a std::deque under a
// std::mutex. The subVI fast path (rights granted on the caller's thread,
// released without a waiter), against a std::mutex lock and unlock with a
// compare-and-swap, twice.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsrights.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"

namespace {

extern "C" __attribute__((noinline)) uint32_t EmptyChunkFunction(QElement* qe, int32_t one, int32_t zero,
                                                                  VIDataSpace* ds) {
    benchmark::DoNotOptimize(qe);
    (void)one;
    (void)zero;
    (void)ds;
    return 0;
}

void BM_CallChunkEmpty(benchmark::State& state) {
    UHandle h = DSHNewHandle(16);
    const uint8_t code[] = {0x31, 0xC0, 0xC2, 0x10, 0x00};  // xor eax,eax ; ret 16
    memcpy(*h, code, sizeof code);
    QElement qe = {};
    VIDataSpace ds = {};
    for (auto _ : state) benchmark::DoNotOptimize(CallChunk(*h, &qe, &ds));
    DSHDisposeHandle(h);
}

void BM_IndirectCdeclCall(benchmark::State& state) {
    uint32_t (*volatile fn)(QElement*, int32_t, int32_t, VIDataSpace*) = EmptyChunkFunction;
    QElement qe = {};
    VIDataSpace ds = {};
    for (auto _ : state) benchmark::DoNotOptimize(fn(&qe, 1, 0, &ds));
}

BENCHMARK(BM_CallChunkEmpty);
BENCHMARK(BM_IndirectCdeclCall);

// ---- time-slice exchange ----

constexpr int32_t kExchangesPerRun = 1000;
int32_t gLeft = 0;
int32_t gFinished = 0;

// Ends its slice as the tick would and resumes at itself, until the run's
// count is used up; the second to finish ends the loop.
extern "C" uint32_t YieldingChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    ExecContext* c = qe->boundContext;
    if (gLeft > 0) {
        --gLeft;
        if (c) c->timeSlice = 0;
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&YieldingChunk));
    }
    if (++gFinished == 2 && c) c->keepRunning = 0;
    return 0;
}

struct TwoQEs {
    VIDataSpace ds[2] = {};
    TwoQEs() {
        for (auto& d : ds) {
            d.tag = kDataSpaceTag;
            d.effectivePriority = 1;
            d.topQE.dataSpace = &d;
            d.topQE.index = kTopLevelQEIndex;
            d.topQE.resume = reinterpret_cast<void*>(&YieldingChunk);
        }
    }
};

void BM_KernelTimeSliceExchange(benchmark::State& state) {
    PrEQ q = {};
    PrEQInit(&q, "bench", 1, 2);
    ExecContext c = {};
    InitExecContext(&c, &q, 2, 1);
    TwoQEs qes;
    for (auto _ : state) {
        gLeft = kExchangesPerRun;
        gFinished = 0;
        c.keepRunning = 1;
        for (auto& d : qes.ds) {
            d.topQE.resume = reinterpret_cast<void*>(&YieldingChunk);
            PrEQEnqueue(&q, &d.topQE);
        }
        KernelRun(&c, 1);
    }
    state.SetItemsProcessed(state.iterations() * kExchangesPerRun);
    PrEQDispose(&q);
}

void BM_DequeMutexExchange(benchmark::State& state) {
    std::mutex m;
    std::deque<QElement*> q;
    ExecContext c = {};
    TwoQEs qes;
    for (auto _ : state) {
        gLeft = kExchangesPerRun;
        gFinished = 0;
        for (auto& d : qes.ds) {
            d.topQE.resume = reinterpret_cast<void*>(&YieldingChunk);
            d.topQE.boundContext = &c;
            std::lock_guard<std::mutex> g(m);
            q.push_back(&d.topQE);
        }
        for (;;) {
            QElement* qe;
            {
                std::lock_guard<std::mutex> g(m);
                if (q.empty()) break;
                qe = q.front();
                q.pop_front();
            }
            uint32_t r = CallChunk(qe->resume, qe, qe->dataSpace);
            if (!r) continue;
            qe->resume = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
            std::lock_guard<std::mutex> g(m);
            q.push_back(qe);
        }
    }
    state.SetItemsProcessed(state.iterations() * kExchangesPerRun);
}

BENCHMARK(BM_KernelTimeSliceExchange);
BENCHMARK(BM_DequeMutexExchange);

// ---- the subVI fast path ----

void BM_SubVIFastPath(benchmark::State& state) {
    ExecSetMultithreaded(1);
    PrEQ q = {};
    PrEQInit(&q, "bench", 1, 2);
    ExecContext c = {};
    InitExecContext(&c, &q, 2, 1);
    static VIDataSpace callee, caller;
    callee = {};
    caller = {};
    callee.tag = caller.tag = kDataSpaceTag;
    callee.execSystem = 1;
    callee.runQueueRow = 2;
    callee.effectivePriority = caller.effectivePriority = 1;
    DSRightsInit(&callee.rights, 0, 0);
    callee.rights.calleeQE.dataSpace = &callee;
    callee.rights.calleeQE.index = kCalleeQEIndex;
    QElement* me = &caller.topQE;
    me->dataSpace = &caller;
    me->index = kTopLevelQEIndex;
    me->boundContext = &c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitForDSRights(me, &callee.rights));
        benchmark::DoNotOptimize(ReleaseDSRights(&callee.rights));
    }
    DSRightsDispose(&callee.rights);
    PrEQDispose(&q);
    ExecSetMultithreaded(0);
}

void BM_MutexAndCASTwice(benchmark::State& state) {
    std::mutex m;
    std::atomic<QElement*> owner{nullptr};
    QElement qe = {};
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            std::lock_guard<std::mutex> g(m);
            QElement* expected = i == 0 ? nullptr : &qe;
            owner.compare_exchange_strong(expected, i == 0 ? &qe : nullptr);
        }
        benchmark::DoNotOptimize(owner.load());
    }
}

BENCHMARK(BM_SubVIFastPath);
BENCHMARK(BM_MutexAndCASTwice);

}  // namespace
