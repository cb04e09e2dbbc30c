// The main-thread requests of run control (see runrequests.h).
#include "qvsource/exec/runrequests.h"

#include "qvsource/exec/profhooks.h"
#include "qvsource/loader/qvmain.h"

namespace {

// Packs handles and pointers into 32-bit argument words and posts them as deferred requests to the
// main thread. A null data space still posts requests 6 and 7, with a zero word, while request 8
// answers mgArgErr.
template <typename T>
uint32_t Word(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

extern "C" MgErr PostTopLevelRunEnd(DSHandle dsh) {
    VIDataSpace* ds = dsh ? *dsh : nullptr;
    if (ds) ProfStopQETimerIfProfiling(&ds->topQE);
    return PostDeferredRequest(kWDefaultWindow, kRequestTopLevelRunEnd, Word(dsh), 0, 0, 0, 0, 0, kWPostAnyDepth);
}

extern "C" MgErr PostDSFinishRequest(VIDataSpace* ds) {
    if (ds) ProfStopQETimerIfProfiling(&ds->rights.calleeQE);
    return PostDeferredRequest(kWDefaultWindow, kRequestDSFinish, Word(ds), 0, 0, 0, 0, 1, kWPostAnyDepth);
}

extern "C" MgErr PostStopVIRequest(VIDataSpace* ds, VIHandle vi, int32_t node, MgErr err) {
    if (!ds) return mgArgErr;
    // The run counter is read at posting time, so the same error in a run with another counter is
    // no duplicate of a queued request.
    return PostDeferredRequest(kWDefaultWindow, kRequestStopVI, Word(ds->ownHandle), Word(vi),
                               static_cast<uint32_t>(node), static_cast<uint32_t>(err), ds->runCounter, 1,
                               kWPostAnyDepth);
}
