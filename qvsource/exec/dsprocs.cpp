// The procedure table of a data space (see dsprocs.h).
#include "qvsource/exec/dsprocs.h"

#include "mgsource/memory.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/dsstep.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/exec/runrequests.h"
#include "qvsource/host/panelhooks.h"

namespace {

// The first steps of a top-level run (prepareTopQE).
constexpr uint8_t kStepRunStart = 0;
constexpr uint8_t kStepLinkedRunStart = 2;
constexpr uint8_t kStepProbeRunStart = 23;

// Panel modes of writeDCO and readDCO.
constexpr int32_t kWriteNew = 0;
// Reading and writing number their modes differently: 2 is "both" for a write but "always" for a
// read, so the constants must not be swapped.
constexpr int32_t kWriteBoth = 2;
constexpr int32_t kWriteAlways = 3;
constexpr int32_t kReadNew = 0;
constexpr int32_t kReadAlways = 2;

// Procedures of this type live in the VI's code block and are reached by offset, not through the
// table.
typedef void (*PanelProc)(VIDataSpace* ds, void* value);

template <typename F>
void* Slot(F f) {
    // The cast drops the signature. Whoever calls the slot must cast back to the very type stored,
    // or the arguments are passed wrongly.
    return reinterpret_cast<void*>(f);
}

bool IsProxyCaller(const VIDataSpace* ds) { return ds->vi && *ds->vi && (*ds->vi)->kind == kVIKindProxyCaller; }

// ---- the empty procedures of both tables ----
MgErr NothingOfDS(VIDataSpace*) { return noErr; }
void NothingVoid(VIDataSpace*) {}
// One empty procedure for each signature, so that an unused slot can still be called with its
// proper arguments.
MgErr NothingTwoWords(VIDataSpace*, int32_t, int32_t) { return noErr; }
MgErr NothingOneWord(VIDataSpace*, int32_t) { return noErr; }
MgErr NothingCopy(VIDataSpace*, DCO*, void*, void*) { return noErr; }
MgErr NothingValue(VIDataSpace*, int32_t, void*) { return noErr; }

// ---- DefaultCProcs' own procedures ----

QElement* DefaultEntryQE(VIDataSpace* ds) {
    // The QE is embedded in the data space's rights, so nothing is allocated and both entry
    // procedures hand out the same one. Resetting step makes the step procedure begin at the run's
    // first step.
    QElement* qe = &ds->rights.calleeQE;
    qe->step = kStepRunStart;
    qe->resume = reinterpret_cast<void*>(DSStepStub);
    return qe;
}

QElement* DefaultAltEntryQE(VIDataSpace* ds) {
    QElement* qe = &ds->rights.calleeQE;
    qe->step = kStepRunStart;
    // In DefaultCProcs codeStart is DSStepStub as well, so with that table both entries resume at
    // the same place.
    qe->resume = ds->cprocs ? ds->cprocs->codeStart : nullptr;
    return qe;
}

// The run of this data space starts the linked one's with it.
int32_t DefaultStartRun(VIDataSpace* ds, QElement* qe) {
    int32_t started = DSStartRun(qe, &ds->rights);
    VIDataSpace* linked = ds->linkedDS ? *ds->linkedDS : nullptr;
    // The linked data space is started through its own table but with this one's topQE as the
    // caller. Its result is dropped; only this data space's own start is reported.
    if (linked && linked->cprocs && linked->cprocs->startRun)
        reinterpret_cast<CProcStartRun>(linked->cprocs->startRun)(linked, &ds->topQE);
    return started;
}

MgErr DefaultTeardown(VIDataSpace* ds) {
    ds->setUp = 0;
    return noErr;
}

MgErr DefaultNodeError(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi) {
    // Goes straight to the stop request, without the climb through the callers that
    // ReportNodeError makes.
    PostStopVIRequest(ds, vi, node, err);
    return noErr;
}

// The const is cast away only because the field is shared with owned tables. Nothing may write
// through this pointer; DSOwnsProcTable recognizes the address and keeps ClearProcTable from
// zeroing it.
void DefaultInitEntry(VIDataSpace* ds) { ds->cprocs = const_cast<CProcs*>(&DefaultCProcs); }

CProcs MakeDefaultCProcs() {
    CProcs t = {};
    t.step = Slot(DSStepProc);
    t.entryQE = Slot(DefaultEntryQE);
    t.altEntryQE = Slot(DefaultAltEntryQE);
    t.startRun = Slot(DefaultStartRun);
    t.teardown = Slot(DefaultTeardown);
    t.setup = Slot(SetupDefaultDataSpace);
    t.afterLoad = Slot(NothingOfDS);
    t.spare28 = Slot(NothingOfDS);
    t.nodeError = Slot(DefaultNodeError);
    t.afterClone = Slot(NothingOfDS);
    t.spare40 = Slot(NothingOfDS);
    t.syncDCO = Slot(NothingTwoWords);
    t.syncAllDCOs = Slot(NothingOneWord);
    t.copyDCO = Slot(NothingCopy);
    t.writeDCO = Slot(NothingValue);
    t.readDCO = Slot(NothingValue);
    t.codeStart = Slot(DSStepStub);
    t.initEntry = Slot(DefaultInitEntry);
    t.activate = Slot(NothingVoid);
    t.prepareTopQE = Slot(PrepareTopQE);
    return t;
}

void StoreIfEmpty(void*& slot, void* proc) {
    if (!slot) slot = proc;
}

void CallPanelProc(VIDataSpace* ds, int32_t offset, void* value) {
    // Offset 0 stands for no procedure, so callers test for it first.
    reinterpret_cast<PanelProc>(DSCodeAt(ds, offset))(ds, value);
}

}  // namespace

extern "C" {

// Filled by a function call, so initializers of static objects elsewhere must not rely on it: one
// that runs earlier could see empty slots.
const CProcs DefaultCProcs = MakeDefaultCProcs();
// While a slot here is empty, the dispatchers treat it as absent.
CProcs RemotePanelCProcs = {};

void FillServerCProcs(CProcs** tableRef) {
    CProcs* t = tableRef ? *tableRef : nullptr;
    if (!t) return;
    // These slots are overwritten whatever they hold, while those stored by StoreIfEmpty keep a
    // procedure already there: a table that brings its own setup keeps it, but not its own
    // writeDCO. codeStart and initEntry are left alone, as they belong to the code block.
    t->step = Slot(DSStepProc);
    t->entryQE = Slot(CompiledEntryQE);
    t->altEntryQE = Slot(CompiledAltEntryQE);
    t->nodeError = Slot(ReportNodeError);
    t->syncDCO = Slot(SyncDCO);
    t->syncAllDCOs = Slot(SyncAllDCOs);
    t->copyDCO = Slot(CopyDCOData);
    t->writeDCO = Slot(WriteDCO);
    t->readDCO = Slot(ReadDCO);
    t->prepareTopQE = Slot(PrepareTopQE);
    StoreIfEmpty(t->startRun, Slot(CompiledStartRun));
    StoreIfEmpty(t->teardown, Slot(TeardownCodeDataSpace));
    StoreIfEmpty(t->setup, Slot(SetupCodeDataSpace));
    StoreIfEmpty(t->afterLoad, Slot(InitPanelCopies));
    StoreIfEmpty(t->spare28, Slot(NothingOfDS));
    StoreIfEmpty(t->afterClone, Slot(NothingOfDS));
    StoreIfEmpty(t->spare40, Slot(NothingOfDS));
    StoreIfEmpty(t->activate, Slot(NothingVoid));
}

QElement* CompiledEntryQE(VIDataSpace* ds) {
    DSProcHeader* h = DSProcHeaderOf(ds);
    if (!h) return nullptr;
    QElement* qe = &ds->rights.calleeQE;
    // Unlike DefaultEntryQE this leaves step alone, since the QE resumes directly in compiled
    // code.
    qe->resume = DSCodeAt(ds, h->mainEntry);
    ds->entryCleared = 0;
    ds->entryRun = 1;
    return qe;
}

QElement* CompiledAltEntryQE(VIDataSpace* ds) {
    DSProcHeader* h = DSProcHeaderOf(ds);
    if (!h) return nullptr;
    QElement* qe = &ds->rights.calleeQE;
    qe->resume = DSCodeAt(ds, h->altEntry);
    ds->entryCleared = 0;
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        // Only connector dcos marked for refresh at this entry, and of those only ones with a new
        // value, are read before the code starts.
        if (!d || !d->refreshAtAlt || d->conNum < 0) continue;
        DCOTransferRecord* r = DCORecord(ds, d);
        if (!r->newForDiagram) continue;
        // Null makes ReadDCO use the dco's slot. The record is then marked as read for this run,
        // whatever the read returned.
        CallCProc60(ds, i, nullptr);
        r->readThisRun = 1;
    }
    return qe;
}

int32_t CompiledStartRun(VIDataSpace* ds, QElement* qe) {
    // A subroutine VI starts no run of its own; 0 is answered without touching the QE.
    if (ds->vi && *ds->vi && ((*ds->vi)->flags & kVISubroutine)) return 0;
    return DSStartRun(qe, &ds->rights);
}

void PrepareTopQE(VIDataSpace* ds) {
    QElement* qe = &ds->topQE;
    qe->resume = reinterpret_cast<void*>(DSStepStub);
    // A linked data space takes precedence over a waiting probe: with both, step is 2; with a
    // waiter alone 23; with neither 0.
    if (ds->linkedDS)
        qe->step = kStepLinkedRunStart;
    else
        qe->step = ds->probeWaiter ? kStepProbeRunStart : kStepRunStart;
}

MgErr InitPanelCopies(VIDataSpace* ds) {
    // Order matters: flag 0 first sends copy 1 of each dco to the panel, and the loop then reads
    // the panel back into copy 0. The other way round, copy 0 would hold what the panel had
    // before. Errors of both passes are dropped.
    SyncAllDCOs(ds, 0);
    for (int32_t i = 0; i < ds->dcoCount; ++i)
        if (DCO* d = DSGetDCO(ds, i)) FPReadDCOValue(ds, i, DCOCopyAt(ds, d, 0), 1, nullptr, nullptr);
    return noErr;
}

MgErr ReportNodeError(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi) {
    // Each level hands the error to its caller's nodeError slot. If A calls B and B calls C, all
    // with this procedure, an error in C goes to B, then to A, which has no caller and posts the
    // stop request. Node and VI stay those of the first report.
    if (VIDataSpace* caller = GetCallerDS(ds, nullptr)) {
        CallCProc32(caller, node, err, vi);
        return noErr;
    }
    PostStopVIRequest(ds, vi, node, err);
    return noErr;
}

MgErr WriteDCO(VIDataSpace* ds, int32_t index, void* value) {
    DCO* d = DSGetDCO(ds, index);
    if (!d) return noErr;
    // A value given by the caller is written in mode 2. Without one, the slot's value is written
    // in mode 3 or 0, as the dco's writeMode3 says; an empty slot leaves nothing to write and is
    // no error.
    int32_t mode = kWriteBoth;
    if (!value) {
        value = DCOSlotValue(ds, d);
        if (!value) return noErr;
        mode = d->writeMode3 ? kWriteAlways : kWriteNew;
    }
    // The VI's own procedure sees the value before the panel does. It is skipped for copy 1, which
    // is what SyncDCO passes with flag 0.
    if (d->beforePanel && value != DCOCopyAt(ds, d, 1)) CallPanelProc(ds, d->beforePanel, value);
    return FPWriteDCOValue(ds, index, value, mode, nullptr, nullptr);
}

MgErr ReadDCO(VIDataSpace* ds, int32_t index, void* value) {
    DCO* d = DSGetDCO(ds, index);
    if (!d) return noErr;
    bool given = value != nullptr;
    if (!given) {
        // Aims the slot at copy 4 first, so the panel's value lands there. Dcos refreshed at the
        // alternate entry or keeping their pointer are read into wherever their slot already
        // points.
        if (d->conNum >= 0 && !d->refreshAtAlt && !d->keepsPointer) DCOPointSlotAtCopy4(ds, d);
        value = DCOSlotValue(ds, d);
        if (!value) return noErr;
    }
    MgErr err = FPReadDCOValue(ds, index, value, given ? kReadAlways : kReadNew, nullptr, nullptr);
    // Runs only after a successful read into the dco's own slot; a buffer supplied by the caller
    // is handed back as the panel filled it.
    if (err == noErr && !given && d->afterPanel) CallPanelProc(ds, d->afterPanel, value);
    return err;
}

MgErr SyncDCO(VIDataSpace* ds, int32_t index, int32_t flag) {
    DCO* d = DSGetDCO(ds, index);
    if (!d) return noErr;
    // Flag 0 goes to the panel through the table's writeDCO slot; any other flag stays within the
    // data space's copies.
    if (!flag) return CallCProc56(ds, index, DCOCopyAt(ds, d, 1));
    MgErr err = DCOCopyValue(ds, d, DCOCopyAt(ds, d, 0), DCOCopyAt(ds, d, 1));
    // Must follow the first copy, since it works with copy 1 again, and is skipped if that one
    // failed.
    if (err == noErr && ds->subroutine && d->keepsCopy4) err = DCOCopyValue(ds, d, DCOCopyAt(ds, d, 1), DCOCopyAt(ds, d, 4));
    return err;
}

MgErr SyncAllDCOs(VIDataSpace* ds, int32_t flag) {
    MgErr first = noErr;
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        MgErr err = CallCProc44(ds, i, flag);
        // A failing dco does not stop the loop, and the first error is the one reported: results
        // 0, 5, 0, 7 give 5.
        if (first == noErr) first = err;
    }
    return first;
}

}  // extern "C"

// ---- the records set-up laid out ----

int32_t DSProcHeaderOffset(const VIDataSpace* ds) {
    // Without a usable cluster type the fixed header size serves as the offset; otherwise it is
    // the data size of the cluster's first element.
    if (!ds->typeDesc || !*ds->typeDesc) return kDataSpaceHeaderSize;
    const TD* td = TDSkipNamed(*ds->typeDesc).Get();
    if (TDCode(td) != tc::Cluster || TDNumElts(td) < 1) return kDataSpaceHeaderSize;
    return DataSize(TDFirstElem(td).Get());
}

// Slots lie in the packed VI data, at any address.
void* DCOSlotValue(VIDataSpace* ds, const DCO* dco) {
    // Offset 0 means the dco has no slot. What is returned is the pointer stored in the slot,
    // which may itself be null, not the slot's address.
    if (!dco->slot) return nullptr;
    void* v;
    memcpy(&v, DSBytes(ds) + dco->slot, sizeof v);
    return v;
}

void DCOPointSlotAtCopy4(VIDataSpace* ds, const DCO* dco) {
    if (!dco->slot) return;
    void* v = DCOCopyAt(ds, dco, 4);
    memcpy(DSBytes(ds) + dco->slot, &v, sizeof v);
}

ParamTable* DSParamTable(VIDataSpace* ds, int32_t* count) {
    *count = 0;
    ParamTable* p = static_cast<ParamTable*>(ds ? ds->paramTable : nullptr);
    // The tag guards against a paramTable word that holds something else. A table can come back
    // with count 0, so callers must bound their access by the count and not by the pointer.
    if (!p || p->tag != kParamTableTag) return nullptr;
    // A proxy caller's count comes from its connector pane, read within the handle's size; the
    // others take it from their procedure header.
    if (IsProxyCaller(ds)) {
        ConPaneView v;
        UHandle pane = (*ds->vi)->conPaneTypes;
        if (pane && *pane && ReadConPane(*pane, AnyHandleBytes(pane), &v)) *count = v.n;
    } else if (DSProcHeader* h = DSProcHeaderOf(ds)) {
        *count = h->connectorCount;
    }
    return p;
}

uint8_t* DSNode(VIDataSpace* ds, int32_t n) {
    if (!ds || !ds->nodeTable || n < 0 || n >= ds->nodeCount) return nullptr;
    // Widened to 64 bits before multiplying, so a large node number cannot overflow the offset.
    return static_cast<uint8_t*>(ds->nodeTable) + int64_t{n} * kNodeEntrySize;
}

int64_t DSHandleBytes(const VIDataSpace* ds) {
    UHandle h = reinterpret_cast<UHandle>(ds->ownHandle);
    // The size is trusted only if the handle still points at this very data space; 0 means it is
    // unknown.
    if (!h || *h != reinterpret_cast<const uint8_t*>(ds) || !DSHIsFakeHandle(h)) return 0;
    return DSHGetHandleSize(h);
}

int64_t AnyHandleBytes(UHandle h) {
    if (!h) return -1;
    // Each kind of handle has its own size call, so the kind is settled first. An unknown or null
    // handle gives -1, which keeps it apart from an empty one with size 0.
    if (DSCheckHandle(h) == noErr) return DSGetHandleSize(h);
    if (AZCheckHandle(h) == noErr) return AZGetHandleSize(h);
    if (DSHIsFakeHandle(h)) return DSHGetHandleSize(h);
    return -1;
}

int64_t DSCodeBytes(const VIDataSpace* ds) {
    UHandle code = ds->vi && *ds->vi ? (*ds->vi)->code : nullptr;
    // The VI's code must still start at this data space's codeBase. If the VI has since been given
    // another block, the answer is 0 and not that block's size.
    if (!code || !ds->codeBase || *code != ds->codeBase || !DSHIsFakeHandle(code)) return 0;
    return DSHGetHandleSize(code);
}

const TD* DCOValueTD(VIDataSpace* ds, const DCO* dco) {
    if (!ds->typeDesc || !*ds->typeDesc) return nullptr;
    // recordTD is the offset of the dco's record type within the data space's type; the value's
    // type is picked from that record by index 1.
    return NthTDPtr(*ds->typeDesc + dco->recordTD, 1);
}
