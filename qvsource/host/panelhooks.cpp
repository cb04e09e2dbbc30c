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

const PanelHooksFake* gFake = nullptr;  // published

const PanelHooksFake* Fake() { return __atomic_load_n(&gFake, __ATOMIC_ACQUIRE); }

std::once_flag gRemoteTableFilled;

void FillRemotePanelTable() {
    CProcs* table = &RemotePanelCProcs;
    FillServerCProcs(&table);
}

}  // namespace

void PanelHooksSetFake(const PanelHooksFake* fake) { __atomic_store_n(&gFake, fake, __ATOMIC_RELEASE); }

// ---- Stand-in until the remote panels and the update queue exist ----
// No update queue and no remote-panel connection is ever made.
extern "C" void FPDisposePendingUpdateQueues() {}
extern "C" void RFPPurgeFinishedRequests() {}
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
    if (const PanelHooksFake* f = Fake(); f && f->enqueueUpdate) return f->enqueueUpdate(ds, value, index, kind);
    // No data space has an update queue: the QE runs again at once.
    if (kind == kUQRescheduleQE && value) ScheduleQE(reinterpret_cast<QElement*>(static_cast<uintptr_t>(value)));
    return noErr;
}

extern "C" MgErr FPWriteDCOValue(VIDataSpace* ds, int32_t index, const void* value, int32_t mode, void*, void*) {
    if (const PanelHooksFake* f = Fake(); f && f->writeDCOValue) return f->writeDCOValue(ds, index, value, mode);
    return noErr;
}

extern "C" MgErr FPReadDCOValue(VIDataSpace* ds, int32_t index, void* dst, int32_t mode, void*, void*) {
    if (const PanelHooksFake* f = Fake(); f && f->readDCOValue) return f->readDCOValue(ds, index, dst, mode);
    return noErr;
}

extern "C" MgErr FPDCOLockInit(DCOTransferRecord* record, int32_t create) {
    if (const PanelHooksFake* f = Fake(); f && f->dcoLockInit) return f->dcoLockInit(record, create);
    if (!record) return mgArgErr;
    if (!ExecMultithreaded()) {
        record->lock = nullptr;
        return noErr;
    }
    if (create) {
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
    if (const PanelHooksFake* f = Fake(); f && f->getProcTable) return f->getProcTable(ds);
    std::call_once(gRemoteTableFilled, FillRemotePanelTable);
    if (ds) ds->cprocs = &RemotePanelCProcs;
}

// ---- Stand-in until the VI server's proxies exist ----

extern "C" void PxGetProcTable(VIDataSpace* ds) {
    if (const PanelHooksFake* f = Fake(); f && f->pxGetProcTable) f->pxGetProcTable(ds);
}
