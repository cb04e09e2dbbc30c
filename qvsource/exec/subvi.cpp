// Calls of subroutine VIs (see subvi.h). The busy bit is the only lock:
// set and cleared with atomic bit operations while the engine is
// multithreaded; before that one thread runs everything.
#include "qvsource/exec/subvi.h"

#include "mgsource/threads.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/exec/profhooks.h"

namespace {

constexpr uint16_t kBusyBit = 0x0001;

// A null context counts as not profiling.
bool Profiling(const ExecContext* c) { return c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED); }

// The skip of a busy VI: its current outputs stand for the call's.
int32_t SkipCall(QElement* q, VIDataSpace* d, ExecContext* c) {
    // Nothing runs here: the outputs are copied as the data space holds them now, and only a
    // failed copy goes on to the error path below.
    MgErr err = CopyOutputsToCaller(d, q);
    if (err == noErr) return kSubVISkipped;
    int32_t result;
    // Inside a chain the failure is marked on the chain's first QE and the nested caller carries
    // on; ReturnFromSubroutineVI ends the chain when it gets back to that QE.
    if (c && c->subroutineCaller) {
        c->subroutineCaller->state = kQEChainSkipFailed;
        result = kSubVISkipped;
    } else {
        q->state = kQESkipFailed;
        result = kSubVIRetry;
    }
    NodeRecord* n = NodeOf(q);
    VIDataSpace* callerDS = q->dataSpace;
    CallCProc32(callerDS, n ? n->nodeIndex : 0, err, callerDS ? callerDS->vi : nullptr);
    return result;
}

}  // namespace

extern "C" int32_t CallSubroutineVI(QElement* q, DSRights* v) {
    VIDataSpace* d = RightsDataSpace(v);
    ExecContext* c = q->boundContext;
    NodeRecord* n = NodeOf(q);
    if (n && !n->calleeVI && !n->byReference) n->calleeVI = d->vi;
    if (ExecMultithreaded() && v->busyWord) {
        // The fetch returns the word as it was before, so of several racing callers just one sees
        // the bit clear and enters. For the others the OR changes nothing, and they have nothing
        // to undo.
        uint16_t old = __atomic_fetch_or(v->busyWord, kBusyBit, __ATOMIC_ACQUIRE);
        if (old & kBusyBit) {
            if (!n || !(n->flags & kNodeSkipIfBusy)) {
                q->savedResume = q->resume;
                q->calleeDS = d;
                q->state = kQEBusyWaiting;
                return kSubVIRetry;
            }
            return SkipCall(q, d, c);
        }
    }
    QElement* callee = &v->calleeQE;
    callee->boundContext = c;
    if (c) {
        c->currentQE = callee;
        // Nested calls leave this alone: if A calls B and B calls C, it stays A's QE throughout.
        if (!c->subroutineCaller) c->subroutineCaller = q;
    }
    v->owner = q;
    if (Profiling(c)) {
        ProfStopQETimer(q);
        ProfStartQETimer(callee);
    };
    return kSubVIEnter;
}

extern "C" QElement* ReturnFromSubroutineVI(DSRights* v) {
    VIDataSpace* d = RightsDataSpace(v);
    ExecContext* c = v->calleeQE.boundContext;
    QElement* q = v->owner;
    bool profiling = Profiling(c);
    if (profiling) {
        bool nested = ThIsRootThread() != 0;
        ProfileMutexGate(1, nested);
        ProfChargeVIOnExit(d);
        ProfileMutexGate(0, nested);
    }
    QElement* result;
    // State 5 becomes 2 here, and null tells the kernel not to continue the caller.
    if (q && q->state == kQEChainSkipFailed) {
        result = nullptr;
        q->state = kQESkipFailed;
    } else {
        result = q;
        if (q && profiling) ProfStartQETimer(q);
    }
    v->owner = nullptr;
    if (c) {
        if (c->subroutineCaller == q) c->subroutineCaller = nullptr;
        c->currentQE = q;
    }
    // Must stay last: once the bit is clear another thread may enter and write owner and calleeQE.
    // The mask 0xFFFE keeps the word's other bits, and the release pairs with the acquire in
    // CallSubroutineVI.
    if (ExecMultithreaded() && v->busyWord) __atomic_fetch_and(v->busyWord, static_cast<uint16_t>(~kBusyBit), __ATOMIC_RELEASE);
    return result;
}
