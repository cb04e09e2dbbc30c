// A call data space for synchronous runs, as a library's call of a VI
// leaves it: a VI record, the call data space D (its procedure table the
// engine's, its call record at +200, the linked data space at +204) and
// the linked data space L, whose code is a C++ chunk that counts its runs
// in L's first user word and ends the run through step 6. `nested`, when
// set, is run synchronously from inside the chunk first, on the same
// context. Used by the tests and the benchmarks alike (no test framework).
#pragma once
#include <cstring>
#include <memory>

#include "mgsource/memory.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/runctl.h"

namespace syncpair {

constexpr size_t kDSBytes = 0x400;
constexpr int32_t kUser = 0x200;
constexpr int32_t kCallRecordBytes = 64;

struct Pair;
// The pair a data space belongs to (the linked one's +kUser + 4 holds it).
inline Pair*& PairOf(VIDataSpace* linked) {
    return *reinterpret_cast<Pair**>(reinterpret_cast<uint8_t*>(linked) + kUser + 4);
}

extern "C" inline uint32_t SyncChunk(QElement* qe, int32_t, int32_t, VIDataSpace* linked);

struct Pair {
    Instrument record{};
    Instrument* recordPtr = &record;
    std::unique_ptr<uint64_t[]> dsRaw{new uint64_t[kDSBytes / 8]()}, linkedRaw{new uint64_t[kDSBytes / 8]()};
    VIDataSpace* d = reinterpret_cast<VIDataSpace*>(dsRaw.get());
    VIDataSpace* l = reinterpret_cast<VIDataSpace*>(linkedRaw.get());
    VIDataSpace* dPtr = d;
    VIDataSpace* lPtr = l;
    CProcs table{}, linkedTable{};
    uint8_t call[kCallRecordBytes] = {};
    Pair* nested = nullptr;
    bool ok = true;

    Pair() {
        record.kind = 2;
        record.priority = 1;
        record.execSystem = 1;
        record.execState = 1;
        record.dataSpace = &dPtr;
        for (VIDataSpace* x : {d, l}) {
            x->tag = kDataSpaceTag;
            x->vi = &recordPtr;
            x->priority = x->effectivePriority = 1;
            x->execSystem = 1;
            x->runQueueRow = GetQueueRow(1, 1);
            ok = ok && DSRightsInit(&x->rights, 0, 0) == noErr;
            x->topQE.dataSpace = x;
            x->topQE.index = kTopLevelQEIndex;
            x->rights.calleeQE.dataSpace = x;
            x->rights.calleeQE.index = kCalleeQEIndex;
        }
        d->ownHandle = &dPtr;
        l->ownHandle = &lPtr;
        CProcs* p = &table;
        FillServerCProcs(&p);
        d->cprocs = &table;
        p = &linkedTable;
        FillServerCProcs(&p);
        linkedTable.codeStart = reinterpret_cast<void*>(&SyncChunk);
        l->cprocs = &linkedTable;
        d->waitingCallRecord = call;
        d->linkedDS = &lPtr;
        PairOf(l) = this;
    }
    ~Pair() {
        DSRightsDispose(&d->rights);
        DSRightsDispose(&l->rights);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    uint32_t& Runs() { return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(l) + kUser); }
    int32_t Completion() const {
        int32_t v;
        memcpy(&v, call + 40, 4);
        return v;
    }
};

extern "C" inline uint32_t SyncChunk(QElement* qe, int32_t, int32_t, VIDataSpace* linked) {
    Pair* p = PairOf(linked);
    if (p->nested) RunDSSynchronously(GetCurrentEC(), p->nested->d);
    ++p->Runs();
    // Step 6 is the step byte already: it ends the run for this context.
    VIDataSpace* d = qe->dataSpace;
    reinterpret_cast<CProcStep>(d->cprocs->step)(d, qe);
    return 0;
}

}  // namespace syncpair
