// The transaction component (see transact.h).
#include "qvsource/exec/transact.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"

namespace {
// Keeps one global buffer that a start-up call allocates and a shutdown call frees; the remaining
// entry points do nothing and report success where they return a status.
constexpr char kSrc[] = "transact";
constexpr int32_t kTransactBufferSize = 4000;
// Start-up and shutdown only, on the main thread.
UPtr gTransactBuffer = nullptr;
}  // namespace

extern "C" void TransactBufferAlloc(int32_t on) {
    if (!on) {
        AZDisposePtr(gTransactBuffer);
        gTransactBuffer = nullptr;
        return;
    }
    // A repeated start-up call keeps the held buffer, as overwriting the pointer would leak it.
    if (gTransactBuffer) return;
    gTransactBuffer = AZNewPClr(kTransactBufferSize);
    if (!gTransactBuffer) DBAssert(kSrc, __LINE__, "TransactBufferAlloc: out of memory", kEmptyCtx);
}

extern "C" MgErr TransactInit(void) { return noErr; }
extern "C" MgErr TransactNewVIHook(void) { return noErr; }
extern "C" MgErr TransactVIDisposeHook(void) { return noErr; }
extern "C" void TransactCloseAllHook(void) {}
