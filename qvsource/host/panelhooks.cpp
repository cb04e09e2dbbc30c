// What the execution engine calls in the host protocol, the remote panels,
// the update queue and the proxies (see panelhooks.h).
#include "qvsource/host/panelhooks.h"
#include "qvsource/host/panelhooks_seam.h"

#include <mutex>

#include "mgsource/threads.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/standincalls.h"

namespace {

// The replacement table that most hooks here consult first. The usual shape is to load the pointer
// once, test it and the wanted entry, and call that entry; with either one null the hook falls
// through to its default, which is a fixed answer, no effect or a small local action. Only the
// address is kept, so the table must outlive its installation.
const PanelHooksFake* gFake = nullptr;  // published

// The acquire load pairs with the release store in PanelHooksSetFake, so a thread that sees the
// pointer also sees the entries written before it was published. Callers keep the result in a
// local, so the null test and the call use the same table.
const PanelHooksFake* Fake() { return __atomic_load_n(&gFake, __ATOMIC_ACQUIRE); }

// Guards the one shared RemotePanelCProcs table: the first FPPGetProcTable to reach it fills the
// table, and concurrent callers wait until the fill is done.
std::once_flag gRemoteTableFilled;

// FillServerCProcs takes the address of a table pointer, hence the local. A change to that pointer
// would stay here, because FPPGetProcTable hands out the address of RemotePanelCProcs itself.
void FillRemotePanelTable() {
    CProcs* table = &RemotePanelCProcs;
    FillServerCProcs(&table);
}

}  // namespace

// Swaps the pointer without waiting for hooks already running, which may still hold the previous
// table.
void PanelHooksSetFake(const PanelHooksFake* fake) { __atomic_store_n(&gFake, fake, __ATOMIC_RELEASE); }

// ---- Stand-in until the remote panels and the update queue exist ----
// No update queue and no remote-panel connection is ever made.
extern "C" void FPDisposePendingUpdateQueues() {}
extern "C" void RFPPurgeFinishedRequests() {}
// This hook and the two after it report their name and arguments through StandInCall and do not
// look at the fake.
void FPDrainUpdateQueue(uint32_t queue, uint32_t dataSpace, int32_t flag) {
    StandInCall("FPDrainUpdateQueue", queue, dataSpace, static_cast<uint32_t>(flag));
}
void FPRunDeferredQueues() { StandInCall("FPRunDeferredQueues"); }
void RefreshVIWindowTitle(uint32_t vi) { StandInCall("RefreshVIWindowTitle", vi); }

// ---- Stand-ins until the host protocol exists: no host is attached ----

extern "C" void RQVSendVIStateChanged(VIDataSpace* ds, int32_t zero) {
    if (const PanelHooksFake* f = Fake(); f && f->sendVIStateChanged) f->sendVIStateChanged(ds, zero);
}

extern "C" void RQVSendNoQEPaused(VIDataSpace* ds) {
    if (const PanelHooksFake* f = Fake(); f && f->sendNoQEPaused) f->sendNoQEPaused(ds);
}

extern "C" void RQVSendStepSuspended(VIHandle vi) {
    if (const PanelHooksFake* f = Fake(); f && f->sendStepSuspended) f->sendStepSuspended(vi);
}

extern "C" void RQVSendBreakpointHit(VIDataSpace* firstDS, uint32_t reason, int32_t node, uint32_t flag) {
    if (const PanelHooksFake* f = Fake(); f && f->sendBreakpointHit) f->sendBreakpointHit(firstDS, reason, node, flag);
}

extern "C" void RQVSendSubVIEntered(VIDataSpace* caller, VIDataSpace* callee, int32_t node) {
    if (const PanelHooksFake* f = Fake(); f && f->sendSubVIEntered) f->sendSubVIEntered(caller, callee, node);
}

extern "C" void RQVPostPausedAtNode(DSHandle dsh, uint32_t a, uint32_t b, QElement* qe, uint32_t breakpoint,
                                    uint32_t pause) {
    if (const PanelHooksFake* f = Fake(); f && f->postPausedAtNode) f->postPausedAtNode(dsh, a, b, qe, breakpoint, pause);
}

// ---- Stand-ins until the update queue and the panel transfer exist ----

extern "C" MgErr FPEnqueueUpdate(VIDataSpace* ds, uint32_t value, int32_t index, int32_t kind) {
    // A fake takes over completely: for kUQRescheduleQE the QE is not scheduled below, so the fake
    // must see to that itself.
    if (const PanelHooksFake* f = Fake(); f && f->enqueueUpdate) return f->enqueueUpdate(ds, value, index, kind);
    // No data space has an update queue: the QE runs again at once.
    if (kind == kUQRescheduleQE && value) ScheduleQE(reinterpret_cast<QElement*>(static_cast<uintptr_t>(value)));
    return noErr;
}

// The two timing words are not passed on to the fake.
extern "C" MgErr FPWriteDCOValue(VIDataSpace* ds, int32_t index, const void* value, int32_t mode, void*, void*) {
    if (const PanelHooksFake* f = Fake(); f && f->writeDCOValue) return f->writeDCOValue(ds, index, value, mode);
    return noErr;
}

extern "C" MgErr FPReadDCOValue(VIDataSpace* ds, int32_t index, void* dst, int32_t mode, void*, void*) {
    if (const PanelHooksFake* f = Fake(); f && f->readDCOValue) return f->readDCOValue(ds, index, dst, mode);
    // dst has not been written: the caller's buffer keeps its earlier contents although the answer
    // is noErr.
    return noErr;
}

extern "C" MgErr FPDCOLockInit(DCOTransferRecord* record, int32_t create) {
    if (const PanelHooksFake* f = Fake(); f && f->dcoLockInit) return f->dcoLockInit(record, create);
    // Tested after the fake, so a fake can receive a null record.
    if (!record) return mgArgErr;
    // Without multithreading there is no mutex to make or free, so both values of create just
    // clear the word.
    if (!ExecMultithreaded()) {
        record->lock = nullptr;
        return noErr;
    }
    if (create) {
        // m starts null and is stored before the error is returned, so the record's word is
        // overwritten even when creation fails.
        ThMutex* m = nullptr;
        MgErr err = ThMutexCreate(&m, nullptr);
        record->lock = m;
        return err;
    }
    ThMutexDestroy(record->lock);
    record->lock = nullptr;
    return noErr;
}

extern "C" void FPResetPanelCopies(DSHandle dsh) {
    if (const PanelHooksFake* f = Fake(); f && f->resetPanelCopies) f->resetPanelCopies(dsh);
}

// ---- Stand-ins until the remote panels exist: no channel is ever live ----

extern "C" Bool32 FPVIHasLiveChannel(VIHandle vi) {
    if (const PanelHooksFake* f = Fake(); f && f->viHasLiveChannel) return f->viHasLiveChannel(vi);
    return 0;
}

extern "C" MgErr FPPSendCallCProc48(VIDataSpace* ds, uint32_t word) {
    if (const PanelHooksFake* f = Fake(); f && f->sendCallCProc48) return f->sendCallCProc48(ds, word);
    return noErr;
}

extern "C" void FPPGetProcTable(VIDataSpace* ds) {
    // Returns at once, so that the default table does not replace what the fake chose.
    if (const PanelHooksFake* f = Fake(); f && f->getProcTable) return f->getProcTable(ds);
    // The fill comes before the assignment, so no data space gets the table from here while it is
    // incomplete. It runs even when ds is null.
    std::call_once(gRemoteTableFilled, FillRemotePanelTable);
    if (ds) ds->cprocs = &RemotePanelCProcs;
}

// ---- Stand-in until the VI server's proxies exist ----

extern "C" void PxGetProcTable(VIDataSpace* ds) {
    // Without a fake the data space's cprocs stays as it was.
    if (const PanelHooksFake* f = Fake(); f && f->pxGetProcTable) f->pxGetProcTable(ds);
}

// ---- Stand-ins until the host protocol exists: run-state notices ----
// No host is attached: each notice goes to the fake only.

namespace {

// The common path of the numbered run-state notices. Words that a notice does not use arrive as 0.
void Notice(int32_t opcode, VIDataSpace* ds, uint32_t a = 0, uint32_t b = 0) {
    if (const PanelHooksFake* f = Fake(); f && f->hostNotice) f->hostNotice(opcode, ds, a, b);
}

// For messages 4, 5 and 6 vi is really an observer pointer, so it is passed on here without being
// dereferenced.
void PanelMessage(int32_t message, VIHandle vi, uint32_t a = 0) {
    if (const PanelHooksFake* f = Fake(); f && f->panelMessage) f->panelMessage(message, vi, a);
}

void Service(const char* what, void* subject, uint32_t a = 0) {
    if (const PanelHooksFake* f = Fake(); f && f->service) f->service(what, subject, a);
}

constexpr uint32_t kRemotePanelVIFlag = 0x40000000;  // flags2
constexpr uint32_t kVIRefActive = 0x1000000;

}  // namespace

extern "C" void RQVSendVIReservation(VIDataSpace* ds, int32_t mode) { Notice(45, ds, static_cast<uint32_t>(mode)); }
// The last argument is not forwarded; the fake gets set and flag only.
extern "C" void RQVSendVIFlagChange(VIDataSpace* ds, int32_t set, int32_t flag, int32_t) {
    Notice(46, ds, static_cast<uint32_t>(set), static_cast<uint32_t>(flag));
}
extern "C" void RQVSendVIRunStarted(VIDataSpace* ds) { Notice(1159, ds); }
extern "C" void RQVSendVIRunStopped(VIDataSpace* ds, int32_t old) { Notice(1187, ds, static_cast<uint32_t>(old)); }
extern "C" void RQVSendVIRunningAsSubVI(VIDataSpace* ds) { Notice(1164, ds); }
extern "C" void RQVSendVIReserveCount(VIDataSpace* ds) {
    // Each level of the handle is checked, and a null at any of them gives a count of 0, with the
    // notice still sent. The cast keeps the low 16 bits without sign extension: a field of -1 is
    // reported as 65535, not 0xFFFFFFFF.
    uint32_t count = ds && ds->vi && *ds->vi ? static_cast<uint16_t>((*ds->vi)->reservations) : 0;
    Notice(1165, ds, count);
}
extern "C" void RQVSendVIUnreserved(VIDataSpace* ds) { Notice(1166, ds); }
extern "C" void RQVSendVIState9(VIDataSpace* ds) { Notice(1153, ds); }
extern "C" void RQVSendVIState12(VIDataSpace* ds) { Notice(1155, ds); }
extern "C" void RQVSendVIState7(VIDataSpace* ds) { Notice(1160, ds); }
extern "C" void RQVSendVIState7Sync(VIDataSpace* ds, int32_t one) { Notice(1167, ds, static_cast<uint32_t>(one)); }
extern "C" void RQVSendVIFlag40Set(VIDataSpace* ds) { Notice(1130, ds); }
extern "C" void RQVSendVIFlag40Notice(VIDataSpace* ds) { Notice(1168, ds); }
extern "C" void RQVSendVIBroken(VIDataSpace* ds) { Notice(1170, ds); }
extern "C" void RQVSendRemovePausedQE(DSHandle dsh, uint32_t index) {
    // The ds argument carries a data space handle here, not a data space, so a receiver must look
    // at the opcode before using it. Opcode 47 below does the same with a QE.
    Notice(32, reinterpret_cast<VIDataSpace*>(dsh), index);
}
extern "C" void RQVSendStepPausedQE(QElement* qe, int32_t node, uint32_t nodeFlags) {
    Notice(47, reinterpret_cast<VIDataSpace*>(qe), static_cast<uint32_t>(node), nodeFlags);
}
extern "C" Bool32 RQVIsVIAttached(VIDataSpace* ds) {
    if (const PanelHooksFake* f = Fake(); f && f->isVIAttached) return f->isVIAttached(ds);
    return 0;
}
extern "C" void RQVSendVIInfoTree(VIHandle vi) { Service("infoTree", vi); }

// ---- Stand-ins until the remote panels exist: run-state messages ----

extern "C" void FPPSendVIRunStarted(VIHandle vi) { PanelMessage(0x12, vi); }
extern "C" void FPPSendVIRunStopped(VIHandle vi, int32_t old) { PanelMessage(0x13, vi, static_cast<uint32_t>(old)); }
extern "C" void FPPSendVIStateChanged(VIHandle vi) { PanelMessage(0x16, vi); }
extern "C" void FPPSendVIBroken(VIHandle vi) { PanelMessage(0x21, vi); }
extern "C" void FPPSendVIReservation(VIHandle vi, int32_t mode) { PanelMessage(0x22, vi, static_cast<uint32_t>(mode)); }
extern "C" Bool32 FPIsRemotePanelVI(VIHandle vi) {
    if (const PanelHooksFake* f = Fake(); f && f->isRemotePanelVI) return f->isRemotePanelVI(vi);
    // A null or emptied handle answers 0. The result is reduced to 1 or 0: flags2 of 0x40000001
    // masks to 0x40000000 and answers 1.
    return vi && *vi && ((*vi)->flags2 & kRemotePanelVIFlag) ? 1 : 0;
}
extern "C" void* FPVIObserver(VIHandle vi) {
    if (const PanelHooksFake* f = Fake(); f && f->viObserver) return f->viObserver(vi);
    return nullptr;
}
extern "C" int32_t FPObserverState(void* observer) {
    if (const PanelHooksFake* f = Fake(); f && f->observerState) return f->observerState(observer);
    // State 0 matches the default null observer and lies outside the states 2, 3 and 4 that the
    // run and reset commands require.
    return 0;
}
// The observer's state is not checked here or in the next two commands; that is left to the
// caller. The cast only lets them share PanelMessage.
extern "C" void FPPSendRunCommand(void* observer) { PanelMessage(4, static_cast<VIHandle>(observer)); }
extern "C" void FPPSendRunContinuouslyCommand(void* observer) { PanelMessage(5, static_cast<VIHandle>(observer)); }
extern "C" void FPPSendDoResetCommand(void* observer) { PanelMessage(6, static_cast<VIHandle>(observer)); }
extern "C" Bool32 FPPanelsShown() {
    if (const PanelHooksFake* f = Fake(); f && f->panelsShown) return f->panelsShown();
    return 0;
}
// Only the index reaches the fake; mode is dropped.
extern "C" void FPUpdateDCO(VIDataSpace* ds, int32_t index, int32_t mode) {
    Service("updateDCO", ds, static_cast<uint32_t>(index));
    (void)mode;
}
extern "C" void FPFetchControlValue(VIDataSpace* ds, int32_t index) {
    Service("fetch", ds, static_cast<uint32_t>(index));
}

// ---- Stand-ins until the VI server exists: no reference, no binding ----
// A reference's first word holds its flags.

extern "C" void* FindVIRefForDS(VIDataSpace* ds) {
    if (const PanelHooksFake* f = Fake(); f && f->findVIRef) return f->findVIRef(ds);
    return nullptr;
}
// The acquire load pairs with the atomic updates in VIRefSetActive and VIRefClearActive. A null
// reference counts as inactive.
extern "C" Bool32 VIRefIsActive(void* ref) {
    return ref && (__atomic_load_n(static_cast<uint32_t*>(ref), __ATOMIC_ACQUIRE) & kVIRefActive) ? 1 : 0;
}
extern "C" void VIRefSetActive(void* ref) {
    // An atomic OR, because the word holds other flags too: a plain read and write could lose a
    // bit that another thread changes in between.
    if (ref) __atomic_or_fetch(static_cast<uint32_t*>(ref), kVIRefActive, __ATOMIC_ACQ_REL);
}
extern "C" void VIRefClearActive(void* ref) {
    // Clears this bit alone: 0x1000005 becomes 5.
    if (ref) __atomic_and_fetch(static_cast<uint32_t*>(ref), ~kVIRefActive, __ATOMIC_ACQ_REL);
}
extern "C" void ResetPxCaller(VIDataSpace* ds) { Service("resetPx", ds); }
extern "C" void PxCalleeRunEnd(VIDataSpace* ds, int32_t aborted) {
    Service("pxEnd", ds, static_cast<uint32_t>(aborted));
}
extern "C" void ReleaseAutoObjRefs(VIHandle vi) { Service("autorefs", vi); }
// The number is both returned and stored, and count may be null. Without a fake both are 0.
extern "C" int32_t VIHasVIRefs(VIHandle vi, int32_t* count) {
    int32_t n = 0;
    if (const PanelHooksFake* f = Fake(); f && f->viHasVIRefs) n = f->viHasVIRefs(vi);
    if (count) *count = n;
    return n;
}
extern "C" void EnableFPBindings(VIHandle vi, Bool32 on) { Service("bindings", vi, on ? 1 : 0); }
// The data and type pointers are not forwarded, so a fake learns which control was published but
// not its value.
extern "C" void PublishFPControl(void* bindings, int32_t control, const void*, const void*) {
    Service("publish", bindings, static_cast<uint32_t>(control));
}

// ---- the window layer's hooks: nothing on the board ----

extern "C" void NotExecutableHook(VIHandle) {}
extern "C" void PanelUpdateHook(VIHandle) {}
extern "C" void PanelEventHook(VIDataSpace*) {}
