// Values at a node sent to probes, from a data space and signal table as a
// VI's file lays them out: whatever the signal entries (locations, flags,
// pointers, type offsets) and the type list, a probe is given only data
// that lies inside the data space, typed by a TD that lies inside the type
// list, and nothing reaches a fatal check. A generic and a custom probe of
// the same value type are hooked on the input's first signal, as the host
// hooks them, and unhooked after.
//
// Input: the data space's size past its header and the type list's size
// (16-bit each, bounded), the signal count, first and count (one byte
// each), the probes' value type (a byte), then the bytes of the data space
// past the header (the signal table at its start) and of the type list.
// Types that hold handles or slices are left out: their words would be
// the input's, not the engine's.
#include <cstring>
#include <new>

#include "fuzz/fuzzsupport.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/probehooks_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"

const char* const kFuzzModel = "probe";

namespace {

constexpr uint32_t kMaxUserBytes = 4096;
constexpr uint32_t kMaxTDBytes = 1024;
constexpr int32_t kProbeBytes = 0x400;

int32_t gSends = 0;
MgErr CountWrite(VIDataSpace*, int32_t, void*) {
    ++gSends;
    return noErr;
}
MgErr NoRun(VIHandle) { return noErr; }

UHandle NewFake(uint32_t size) {
    void* mem = DSNewPClr(sizeof(FakeHandle));
    Expect(mem != nullptr, "allocation");
    FakeHandle* f = new (mem) FakeHandle();
    Expect(f->Alloc(1, static_cast<int32_t>(size)) == noErr, "allocation");
    return f->AsHandle();
}

bool Unsendable(const TD* td, uint32_t bytes) {
    for (uint32_t o = 0; o + 4 <= bytes; ++o) {
        if (TDValidate(td + o, bytes - o, kTDNativeOrder, gQVRTVersion, 1) != noErr) continue;
        uint8_t code = td[o + 2];
        if (code == tc::StrSlice || code == tc::ArraySlice || TDHasHandles(td + o)) return true;
    }
    return false;
}

struct ProbeSpace {
    UHandle h;
    UHandle types;
    Instrument vi = {};
    Instrument* viPtr = &vi;
    CProcs procs = {};
    ProbeSpace(int16_t kind, uint8_t valueCode) {
        h = NewFake(kProbeBytes);
        VIDataSpace* d = reinterpret_cast<VIDataSpace*>(*h);
        vi.kind = kind;
        vi.execState = 1;
        vi.dataSpace = reinterpret_cast<DSHandle>(h);
        d->tag = kDataSpaceTag;
        d->ownHandle = reinterpret_cast<DSHandle>(h);
        d->vi = &viPtr;
        procs.writeDCO = reinterpret_cast<void*>(CountWrite);
        procs.copyDCO = reinterpret_cast<void*>(CopyDCOData);
        d->cprocs = &procs;
        // One dco of connector 0, a record type {I32, value}.
        static const uint8_t kRecord[] = {14, 0, 0x50, 0, 2, 0, 4, 0, 0x03, 0, 4, 0, 0, 0};
        types = DSNewHandle(sizeof kRecord);
        Expect(types != nullptr, "allocation");
        memcpy(*types, kRecord, sizeof kRecord);
        (*types)[12] = valueCode;
        d->typeDesc = types;
        d->dcoCount = 1;
        d->dcoOffset = 0x140;
        DCO* dco = DSGetDCO(d, 0);
        dco->conNum = 0;
        dco->record = 0x200;
        dco->valueSize = 8;
        dco->copy0 = 0x240;
    }
    ~ProbeSpace() {
        DSDisposeHandle(types);
        DSHDisposeHandle(h);
    }
};

void Run(FuzzInput& in) {
    uint32_t userBytes = in.U16() % kMaxUserBytes, tdBytes = in.U16() % kMaxTDBytes;
    int32_t signals = in.Byte() % 32, first = in.Byte() % 34, count = in.Byte() % 34;
    static const uint8_t kCodes[] = {0x03, 0x0A, 0x21, 0x01};
    uint8_t valueCode = kCodes[in.Byte() % 4];
    uint32_t dsBytes = kDataSpaceHeaderSize + userBytes;
    UHandle h = NewFake(dsBytes);
    for (uint32_t i = kDataSpaceHeaderSize; i < dsBytes; ++i) (*h)[i] = in.Byte();
    UHandle types = DSNewHandle(static_cast<int32_t>(tdBytes));
    Expect(types != nullptr, "allocation");
    for (uint32_t i = 0; i < tdBytes; ++i) (*types)[i] = in.Byte();
    if (Unsendable(*types, tdBytes)) {
        DSDisposeHandle(types);
        DSHDisposeHandle(h);
        return;
    }
    Instrument vi = {};
    Instrument* viPtr = &vi;
    vi.kind = 2;
    vi.dataSpace = reinterpret_cast<DSHandle>(h);
    VIDataSpace* d = reinterpret_cast<VIDataSpace*>(*h);
    d->tag = kDataSpaceTag;
    d->ownHandle = reinterpret_cast<DSHandle>(h);
    d->vi = &viPtr;
    d->typeDesc = types;
    d->signalCount = signals;
    d->signalTable = *h + kDataSpaceHeaderSize;
    ProbeSpace generic(1, valueCode), custom(2, valueCode);
    QElement qe = {};
    qe.dataSpace = d;
    uint8_t nodes[4] = {};
    d->nodeCount = 1;
    d->nodeTable = nodes;
    LoaderHooksSetLoadedVIs(&viPtr);
    // Both probes on signal first, as the host hooks them (a signal the
    // engine refuses is not probed).
    int32_t hooked = 0;
    for (ProbeSpace* p : {&generic, &custom}) hooked += HookProbe(&p->viPtr, d->ownHandle, 0, first) == 0;
    Expect(hooked == 0 || hooked == 2, "both probes hooked alike");
    gSends = 0;
    int32_t waits = RunNodeProbes(first, count, d->ownHandle, &qe);
    Expect(gSends <= 1, "one value per generic probe");
    Expect(waits == 0 || waits == 1, "result");
    for (ProbeSpace* p : {&generic, &custom}) UnhookProbe(&p->viPtr);
    Expect(d->probeList == nullptr, "unhooked");
    LoaderHooksSetLoadedVIs(nullptr);
    DSDisposeHandle(types);
    DSHDisposeHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    ProbeHookProcs procs = {};
    procs.runTopLevel = NoRun;
    ProbeHooksSet(procs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Run(in);
    return 0;
}
