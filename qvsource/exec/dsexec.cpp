// A data space's procedure table put in place and called (see dsexec.h).
// The dispatchers hold no lock across a slot: a slot may take the data
// space's rights mutex itself.
#include "qvsource/exec/dsexec.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/host/panelhooks.h"

namespace {

constexpr char kSrc[] = "exec";
constexpr int32_t kNoCodeLine = 3054;
constexpr int32_t kStartRunLine = 3279;
constexpr int32_t kPrepareTopLine = 3291;
constexpr int32_t kEntryQELine = 3303;
constexpr int32_t kAltEntryQELine = 3315;
constexpr int32_t kDcoIndexLine = 3410;

constexpr MgErr kSlotAbsent = 1;
constexpr MgErr kNotExecutable = 2;
// The no-shrink flag: 0x1000 of a TD's 16-bit code and flag word, its
// flag byte's 0x10.
constexpr uint8_t kTDNoShrinkMask = kTDNoDeallocFlag;

// A data space without a VI, or whose VI handle is empty, passes as executable here; the
// dispatchers then go on to the slot test.
bool NotExecutable(const VIDataSpace* ds) { return ds->vi && *ds->vi && ((*ds->vi)->flags & kVINotExecutable); }

// Kinds outside this list own no table, so InstallDSProcs and DSOwnsProcTable must agree on it: a
// kind added to one alone would have its table leaked or a shared one zeroed.
bool CompiledKind(int16_t kind) { return kind == 1 || kind == 2 || kind == 4 || kind == 6 || kind == 7; }

template <typename F>
F SlotOf(const VIDataSpace* ds, void* CProcs::*slot) {
    // A missing table and an empty slot both come back as null, so callers need a single test. The
    // slot is an untyped pointer: F must be the signature it was stored with, since nothing checks
    // the cast.
    return ds->cprocs ? reinterpret_cast<F>(ds->cprocs->*slot) : nullptr;
}

// A VI that is not executable keeps no procedures: its own table is
// zeroed, a shared one is only let go.
void ClearProcTable(VIDataSpace* ds) {
    // Zeroing a shared table would take the procedures from other data spaces too. An owned block
    // stays allocated, and a later InstallDSProcs fills it again.
    if (DSOwnsProcTable(ds))
        memset(ds->cprocs, 0, sizeof(CProcs));
    else
        ds->cprocs = nullptr;
}

// The VI's code block and its size; false when the block cannot be sized.
bool CodeBlock(const Instrument* v, uint8_t** block, int64_t* size) {
    // The result only tells whether a block exists. A handle that is not a FakeHandle leaves the
    // size 0, which InstallDSProcs then turns down as too small for a CodeEntry.
    UHandle code = v->code;
    *block = code ? *code : nullptr;
    *size = code && DSHIsFakeHandle(code) ? DSHGetHandleSize(code) : 0;
    return *block != nullptr;
}

void FixNoShrink(VIDataSpace* ds) {
    Instrument* v = *ds->vi;
    // Dcos may share a type: the first one sets the bit and logs it, the later ones find it set
    // and skip.
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        if (!d || d->compareKind) continue;
        TD* td = *ds->typeDesc + d->recordTD;
        if (td[3] & kTDNoShrinkMask) continue;
        td[3] |= kTDNoShrinkMask;
        DBPrintf("SETTING cleared tdNoShrinkMask in dco %d of \"%z\"", static_cast<int>(i), v->path);
    }
}

}  // namespace

Bool32 DSOwnsProcTable(const VIDataSpace* ds) {
    const CProcs* t = ds->cprocs;
    // The non-executable flag is deliberately no part of this test, so ClearProcTable still
    // recognizes an owned table after the VI has been marked.
    if (!t || t == &DefaultCProcs || t == &RemotePanelCProcs || !ds->vi || !*ds->vi) return 0;
    const Instrument* v = *ds->vi;
    return CompiledKind(v->kind) && !(v->flags2 & kVI2RemotePanel);
}

extern "C" {

MgErr InstallDSProcs(VIDataSpace* ds) {
    if (!ds || !ds->vi || !*ds->vi) return mgArgErr;
    Instrument* v = *ds->vi;
    if (v->flags & kVINotExecutable) {
        ClearProcTable(ds);
        return noErr;
    }
    // Tested before the kind, so a remote-panel VI of a compiled kind gets the shared table and
    // its code block is not entered.
    if (v->flags2 & kVI2RemotePanel) {
        FPPGetProcTable(ds);
        return noErr;
    }
    if (v->kind == kVIKindProxyCaller) {
        reinterpret_cast<CProcVoid>(DefaultCProcs.initEntry)(ds);
        return noErr;
    }
    if (v->kind == kVIKindProxyCallee) {
        PxGetProcTable(ds);
        return noErr;
    }
    if (!CompiledKind(v->kind)) return noErr;
    uint8_t* block;
    int64_t size;
    if (!CodeBlock(v, &block, &size)) {
        DBAssert(kSrc, kNoCodeLine, "InstallDSProcs: the VI has no code block", kEmptyCtx);
        return mgArgErr;
    }
    // A block too small to hold a CodeEntry is not read; init stays 0 and fails the next test.
    uint32_t init = size >= static_cast<int64_t>(sizeof(CodeEntry)) ? reinterpret_cast<CodeEntry*>(block)->initEntry : 0;
    // The entry must lie behind the CodeEntry and before the block's end: in a block of 4096
    // bytes, 4095 passes and 4096 is refused.
    if (init < sizeof(CodeEntry) || init >= size) {
        // Code the block does not hold is never entered.
        v->flags |= kVINotExecutable;
        ClearProcTable(ds);
        return kDSRefused;
    }
    // A repeated install reuses the owned table, zeroed so that no slot of an earlier fill
    // survives. A shared or missing table is replaced by a new one, and the shared one is not
    // written.
    if (DSOwnsProcTable(ds)) {
        memset(ds->cprocs, 0, sizeof(CProcs));
    } else {
        CProcs* t = reinterpret_cast<CProcs*>(DSNewPClr(sizeof(CProcs)));
        if (!t) return mFullErr;
        ds->cprocs = t;
    }
    // Stored after the zeroing, which would wipe it. The call then runs code from the VI's block,
    // which fills the remaining slots.
    ds->cprocs->initEntry = block + init;
    reinterpret_cast<CProcVoid>(ds->cprocs->initEntry)(ds);
    return noErr;
}

MgErr InitDSExec(VIDataSpace* ds) {
    if (!ds || !ds->vi || !*ds->vi) return mgArgErr;
    Instrument* v = *ds->vi;
    if (v->flags & kVINotExecutable) {
        ClearProcTable(ds);
        return kNotExecutable;
    }
    if (!CompiledKind(v->kind) && v->kind != kVIKindProxyCaller && v->kind != kVIKindProxyCallee) return noErr;
    // The scheduling fields are in place before setup runs. An execution system of -1 is
    // translated before the narrowing to a byte, and the row is looked up from the two stored
    // values, so it must come last.
    ds->priority = ds->effectivePriority = static_cast<uint8_t>(v->priority);
    ds->execSystem = v->execSystem == -1 ? kSameAsCallerSystem : static_cast<uint8_t>(v->execSystem);
    ds->runQueueRow = GetQueueRow(ds->priority, ds->execSystem);
    CProcOfDS setup = SlotOf<CProcOfDS>(ds, &CProcs::setup);
    if (!setup) return kNotExecutable;
    MgErr err = setup(ds);
    // Runs only after setup succeeded, and only for the data space the VI itself points at; its
    // other data spaces do not repeat the work.
    if (err == noErr && ds->setUp && v->dataSpace && *v->dataSpace == ds && v->version >= kNoShrinkFixFirst &&
        v->version <= kNoShrinkFixLast && ds->typeDesc && *ds->typeDesc)
        FixNoShrink(ds);
    return err;
}

int32_t CallCProc12(VIDataSpace* ds, QElement* qe) {
    if (NotExecutable(ds)) {
        DBAssert(kSrc, kStartRunLine, "CallCProc12: the VI is not executable", kEmptyCtx);
        return kNotExecutable;
    }
    CProcStartRun f = SlotOf<CProcStartRun>(ds, &CProcs::startRun);
    // Called before the mutex is taken, because the procedure may take the same mutex, which does
    // not nest.
    int32_t result = f ? f(ds, qe) : kSlotAbsent;
    ThMutexLock(ds->rights.rights);
    // Drains the list even when the slot is empty or its result is an error; the QEs popped are
    // dropped.
    while (PopPausedQE(ds)) {
    }
    ThMutexUnlock(ds->rights.rights);
    return result;
}

MgErr CallCProc16(VIDataSpace* ds) {
    // No test for a non-executable VI here, unlike the other dispatchers. The byte is cleared
    // whatever the slot returned, so a second call answers noErr without tearing down again.
    if (!ds->setUp) return noErr;
    CProcOfDS f = SlotOf<CProcOfDS>(ds, &CProcs::teardown);
    MgErr err = f ? f(ds) : kSlotAbsent;
    ds->setUp = 0;
    return err;
}

MgErr CallCProc24(VIDataSpace* ds) {
    if (NotExecutable(ds)) return kNotExecutable;
    CProcOfDS f = SlotOf<CProcOfDS>(ds, &CProcs::afterLoad);
    return f ? f(ds) : kSlotAbsent;
}

MgErr CallCProc32(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi) {
    // ReportNodeError passes errors up the caller chain through this dispatcher. The procedure's
    // own result is dropped: noErr says only that it was called.
    if (!ds) return kSlotAbsent;
    if (NotExecutable(ds)) return kNotExecutable;
    CProcNodeError f = SlotOf<CProcNodeError>(ds, &CProcs::nodeError);
    if (!f) return kSlotAbsent;
    f(ds, node, err, vi);
    return noErr;
}

MgErr CallCProc36(VIDataSpace* ds) {
    if (NotExecutable(ds)) return kNotExecutable;
    CProcOfDS f = SlotOf<CProcOfDS>(ds, &CProcs::afterClone);
    return f ? f(ds) : kSlotAbsent;
}

MgErr CallCProc44(VIDataSpace* ds, int32_t index, int32_t flag) {
    if (NotExecutable(ds)) return kNotExecutable;
    CProcTwoWords f = SlotOf<CProcTwoWords>(ds, &CProcs::syncDCO);
    return f ? f(ds, index, flag) : kSlotAbsent;
}

MgErr CallCProc48(VIDataSpace* ds, int32_t flag) {
    // Comes before the executable test, so the request still goes to the panel's side when the VI
    // cannot run here.
    if (ds->vi && *ds->vi && ((*ds->vi)->flags2 & kVI2RemotePanel) && FPVIHasLiveChannel(ds->vi))
        return FPPSendCallCProc48(ds, static_cast<uint32_t>(flag));
    if (NotExecutable(ds)) return kNotExecutable;
    CProcOneWord f = SlotOf<CProcOneWord>(ds, &CProcs::syncAllDCOs);
    return f ? f(ds, flag) : kSlotAbsent;
}

MgErr CallCProc56(VIDataSpace* ds, int32_t index, void* value) {
    if (NotExecutable(ds)) return kNotExecutable;
    // A null value is passed on: WriteDCO takes it to mean the value the dco's slot points at.
    // ReadDCO treats null data the same way.
    CProcDCOValue f = SlotOf<CProcDCOValue>(ds, &CProcs::writeDCO);
    return f ? f(ds, index, value) : kSlotAbsent;
}

MgErr CallCProc60(VIDataSpace* ds, int32_t index, void* data) {
    if (NotExecutable(ds)) return kNotExecutable;
    CProcDCOValue f = SlotOf<CProcDCOValue>(ds, &CProcs::readDCO);
    return f ? f(ds, index, data) : kSlotAbsent;
}

MgErr CallCProc72(VIDataSpace* ds) {
    if (NotExecutable(ds)) return kNotExecutable;
    // An empty slot is no error here, unlike in the dispatchers that answer kSlotAbsent.
    if (CProcVoid f = SlotOf<CProcVoid>(ds, &CProcs::activate)) f(ds);
    return noErr;
}

void CallCProc76(VIDataSpace* ds) {
    if (NotExecutable(ds)) {
        DBAssert(kSrc, kPrepareTopLine, "CallCProc76: the VI is not executable", kEmptyCtx);
        return;
    }
    if (CProcVoid f = SlotOf<CProcVoid>(ds, &CProcs::prepareTopQE)) f(ds);
}

QElement* GetEntryQE(VIDataSpace* ds) {
    if (NotExecutable(ds)) {
        DBAssert(kSrc, kEntryQELine, "GetEntryQE: the VI is not executable", kEmptyCtx);
        return nullptr;
    }
    // More than a getter: the procedures behind this slot set the QE's resume address for a new
    // run, so call it only when a run is about to start.
    CProcEntryQE f = SlotOf<CProcEntryQE>(ds, &CProcs::entryQE);
    return f ? f(ds) : nullptr;
}

QElement* GetAltEntryQE(VIDataSpace* ds) {
    if (NotExecutable(ds)) {
        DBAssert(kSrc, kAltEntryQELine, "GetAltEntryQE: the VI is not executable", kEmptyCtx);
        return nullptr;
    }
    // With a compiled table this also reads panel values, through CompiledAltEntryQE and
    // CallCProc60.
    CProcEntryQE f = SlotOf<CProcEntryQE>(ds, &CProcs::altEntryQE);
    return f ? f(ds) : nullptr;
}

MgErr CallDcoProc(VIDataSpace* ds, int32_t index, void* a, void* b) {
    if (NotExecutable(ds)) return kNotExecutable;
    // DSGetDCO does the range check by returning null. The copy goes straight to DCOCopyValue, so
    // it works without a procedure table.
    DCO* d = DSGetDCO(ds, index);
    if (!d) {
        DBAssert(kSrc, kDcoIndexLine, "CallDcoProc: dco index out of range", kEmptyCtx);
        return kSlotAbsent;
    }
    return DCOCopyValue(ds, d, a, b);
}

}  // extern "C"
