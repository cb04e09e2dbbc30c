// A generated call of a non-reentrant subVI through the data-space step
// procedure (slot 419, the callee entered at +288, its steps 7 to 9, a body
// of one value, step 14 copying one kind-3 dco back, slot 422), several
// threads on, uncontended, against an indirect cdecl call that copies four
// bytes. And a data space's whole life on the engine's side: a 64 KB
// handle laid out with 1,000 nodes, 100 kind-3 dcos, a 4,096-byte byte
// table and 8 connectors, its table installed, set up, activated and
// deactivated, torn down and freed, against malloc, memset and free of
// 64 KB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/idioms.h"
#include "tests/genvi.h"

namespace {

using namespace codegen;

extern "C" __attribute__((noinline)) void Copy4(const void* src, void* dst) { memcpy(dst, src, 4); }

void BM_IndirectCopy4(benchmark::State& state) {
    void (*volatile fn)(const void*, void*) = Copy4;
    uint32_t a = 1, b = 0;
    for (auto _ : state) {
        fn(&a, &b);
        benchmark::DoNotOptimize(b);
    }
}

void BM_GeneratedSubVICallThroughSteps(benchmark::State& state) {
    ExecSetMultithreaded(1);
    {
        // The callee: one I32 dco on list 3, its value set by the body.
        SetupSpec calleeSpec;
        DcoSpec out;
        out.slot = true;
        calleeSpec.dcos = {out};
        calleeSpec.lists[3] = {0};
        SetupImage probe = BuildSetupImage(calleeSpec);
        uint32_t copy1 = probe.at.copy0[0] + probe.at.valueSize[0];

        Emitter se;
        Label sinit = se.NewLabel(), sstart = se.NewLabel(), entry = se.NewLabel(), sabort = se.NewLabel();
        se.Bind(sinit);
        InitEntry(se, sstart, true);
        se.Bind(sstart);
        ReturnZero(se, ChunkReturn::ret);
        se.Bind(entry);
        CalleePrologue(se, sabort, ChunkReturn::ret);
        se.StoreImm(Mem::At(Reg::ebp, static_cast<int32_t>(copy1)), 1);
        CalleeEpilogue(se, sabort, ChunkReturn::ret);
        SubVIEpilogue(se, entry, ChunkReturn::ret);
        se.Bind(sabort);
        ReturnZero(se, ChunkReturn::ret);

        Emitter ce;
        Label cinit = ce.NewLabel(), ctop = ce.NewLabel(), afterCall = ce.NewLabel(), cabort = ce.NewLabel();
        ce.Bind(cinit);
        InitEntry(ce, ctop, true);
        ce.Bind(ctop);
        SubVICall call;
        call.nodeOffset = static_cast<int32_t>(ds::kNode);
        call.linkOffset = static_cast<int32_t>(ds::kLink);
        call.afterCall = afterCall;
        call.abortExit = cabort;
        CallNonReentrantSubVI(ce, call);
        ReturnZero(ce, ChunkReturn::ret);
        ce.Bind(cabort);
        ReturnZero(ce, ChunkReturn::ret);

        genvi::VI caller(SetupSpec{}, ce, cinit, Label{}), callee(calleeSpec, se, sinit, entry);
        if (caller.Load() != noErr || callee.Load() != noErr) {
            state.SkipWithError("the VIs did not load");
            return;
        }
        DSHandle link = callee.H();
        memcpy(caller.At(ds::kLink), &link, 4);
        reinterpret_cast<NodeRecord*>(caller.At(ds::kNode))->flags = 1;  // the callee's step 7 runs

        PrEQ q = {};
        PrEQInit(&q, "bench", 1, static_cast<uint32_t>(callee.D()->runQueueRow));
        ExecContext c = {};
        InitExecContext(&c, &q, static_cast<uint32_t>(callee.D()->runQueueRow), 1);
        QElement* me = &caller.D()->topQE;
        me->boundContext = &c;
        void* code = caller.Code(ctop);
        for (auto _ : state) {
            c.currentQE = me;
            benchmark::DoNotOptimize(CallChunk(code, me, caller.D()));
        }
        PrEQDispose(&q);
    }
    ExecSetMultithreaded(0);
}

BENCHMARK(BM_GeneratedSubVICallThroughSteps);
BENCHMARK(BM_IndirectCopy4);

// ---- a data space's life ----

constexpr int32_t kDSBytes = 64 * 1024;

void BM_DataSpaceLife(benchmark::State& state) {
    SetupSpec s;
    s.nodes = 1000;
    s.bytes = 4096;
    s.paramTable = true;
    s.connectors = 8;
    for (int i = 0; i < 8; ++i) s.pane.push_back({0, Value::i32});
    for (int i = 0; i < 100; ++i) {
        DcoSpec d;
        d.slot = true;
        d.conNum = static_cast<int8_t>(i < 8 ? i : -1);
        s.dcos.push_back(d);
    }
    Emitter e;
    Label init = e.NewLabel(), start = e.NewLabel();
    e.Bind(init);
    InitEntry(e, start, true);
    e.Bind(start);
    ReturnZero(e, ChunkReturn::ret);
    genvi::VI model(s, e, init, Label{});
    const SetupImage& im = model.Image();
    if (im.Size() > static_cast<uint32_t>(kDSBytes)) {
        state.SkipWithError("the image is larger than the handle");
        return;
    }
    BindCodeBlock(model.Record().code, model.D());
    Instrument& vi = model.Record();
    Instrument* viPtr = &vi;
    for (auto _ : state) {
        UHandle h = DSHNewHandle(kDSBytes);
        memcpy(*h, im.bytes.data(), im.bytes.size());
        auto* d = reinterpret_cast<VIDataSpace*>(*h);
        d->tag = kDataSpaceTag;
        d->typeDesc = model.D()->typeDesc;
        d->ownHandle = reinterpret_cast<DSHandle>(h);
        d->vi = &viPtr;
        d->codeBase = model.D()->codeBase;
        memcpy(*h + kDataSpaceHeaderSize + ph::kEntry, model.At(kDataSpaceHeaderSize + ph::kEntry), 4);
        InstallDSProcs(d);
        InitDSExec(d);
        DSActivate(d, 1);
        DSActivate(d, 0);
        CallCProc16(d);
        DSDisposePtr(d->cprocs);
        DSHDisposeHandle(h);
    }
}

void BM_MallocMemsetFree64K(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(kDSBytes);
        memset(p, 0, kDSBytes);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

// The handle alone: its block comes from the low region's cache of freed
// blocks, already mapped in.
void BM_DSHNewDispose64K(benchmark::State& state) {
    for (auto _ : state) {
        UHandle h = DSHNewHandle(kDSBytes);
        benchmark::DoNotOptimize(h);
        DSHDisposeHandle(h);
    }
}

BENCHMARK(BM_DataSpaceLife);
BENCHMARK(BM_MallocMemsetFree64K);
BENCHMARK(BM_DSHNewDispose64K);

}  // namespace
