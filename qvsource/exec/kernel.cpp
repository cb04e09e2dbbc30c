// The kernel primitives built so far: the QE of an index and the protected
// call into external code. The chunk entry itself is kernel.S.
#include "qvsource/exec/kernel.h"

#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/threads.h"
#include "platform/signals.h"

namespace {

constexpr char kSrc[] = "kernel";
constexpr int32_t kQEIndexLine = 1182;

struct ExternalCall {
    void (*routine)(void*);
    void* base;
};

void RunExternal(void* arg) {
    ExternalCall* call = static_cast<ExternalCall*>(arg);
    call->routine(call->base);
}

}  // namespace

extern "C" QElement* DSGetQE(VIDataSpace* ds, uint32_t index) {
    QElement* qe;
    if (index == 0) return nullptr;
    if (index == kTopLevelQEIndex) {
        qe = &ds->topQE;
    } else if (index == kCalleeQEIndex) {
        qe = &ds->rights.calleeQE;
    } else {
        uint32_t i = index - kFirstClumpQEIndex;
        if (ds->clumpCount <= 0 || i >= static_cast<uint32_t>(ds->clumpCount) || !ds->clumps) return nullptr;
        qe = &ds->clumps[i];
    }
    if (qe->index != index) {
        DBAssert(kSrc, kQEIndexLine, "DSGetQE: QElement index mismatch", kEmptyCtx);
        return nullptr;
    }
    return qe;
}

extern "C" MgErr CallExternalProtected(void (*routine)(void* base), void* base, int32_t offset) {
    QElement* qe = reinterpret_cast<QElement*>(static_cast<uint8_t*>(base) + offset);
    ExecContext* c = qe->boundContext;
    if (c) __atomic_store_n(&c->externalCall, 1, __ATOMIC_RELAXED);
    // The main loop must not be woken into work while its thread is away
    // in a library.
    bool root = ThIsRootThread();
    int32_t wakeWasOn = root ? WRootWakeDisable() : 0;
    // A runaway recursion in the routine ends in its own frame too.
    SignalsEnsureAltStack();
    ExternalCall call = {routine, base};
    int signo = SignalsRunInFrame(RunExternal, &call);
    // The routine may have left the unit in any state.
    if (signo) FPUInit();
    if (root && wakeWasOn) WRootWakeEnable();
    if (c) __atomic_store_n(&c->externalCall, 0, __ATOMIC_RELAXED);
    return signo ? cdProcessorException : noErr;
}
