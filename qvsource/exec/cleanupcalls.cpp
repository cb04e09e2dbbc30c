// The clean-up table's registration, answered until run control exists
// (cleanupcalls.h).
#include "qvsource/exec/cleanupcalls.h"

#include <atomic>

#include "qvsource/exec/cleanupcalls_seam.h"

namespace {

// ---- Stand-in until the clean-up table exists ----
// There is no table: nothing is registered and nothing is there to remove,
// so the table never changes.
int32_t NoTable(CleanupProcPtr, uint32_t, int32_t) { return 0; }

std::atomic<CleanupSetProc> gSet{NoTable};

}  // namespace

extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode) {
    return gSet.load(std::memory_order_acquire)(proc, data, mode);
}

void CleanupCallsSetProc(CleanupSetProc proc) { gSet.store(proc ? proc : NoTable, std::memory_order_release); }
