// Entries of the execution engine that need none of its records, and the
// one the manager layer calls.
#include "qvsource/exec/exechooks.h"

#include "mgsource/enginecalls.h"
#include "qvsource/exec/callchain.h"
#include "qvsource/exec/exec.h"

// The context is a data space only when it carries the data-space tag.
extern "C" MgErr ErrClusterSet(void* cluster, int32_t status, int32_t code, int16_t textKind, const void* text,
                               void* context) {
    VIDataSpace* ds = static_cast<VIDataSpace*>(context);
    if (ds && ds->tag != kDataSpaceTag) ds = nullptr;
    return BuildErrorCluster(cluster, status, code, textKind, text, ds);
}

// What the manager layer may read of the caller's context is its row word.
extern "C" Bool32 ExecOnNonUIQueue(void) {
    if (!ExecInitialised()) return 0;
    ExecContext* c = GetCurrentEC();
    return c && c->row != 0 ? 1 : 0;
}
