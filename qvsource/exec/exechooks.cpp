// Entries of the execution engine that need none of its records, and the
// one the manager layer calls.
#include "qvsource/exec/exechooks.h"

#include <cstring>

#include "mgsource/enginecalls.h"
#include "qvsource/exec/exec.h"

// Status and code only: the source text and the call chain need the engine.
extern "C" MgErr ErrClusterSet(void* cluster, int32_t status, int32_t code, int16_t textKind, const void* text,
                               void* context) {
    (void)textKind;
    (void)text;
    (void)context;
    if (!cluster) return mgArgErr;
    uint8_t* c = static_cast<uint8_t*>(cluster);
    c[0] = status ? 1 : 0;
    memcpy(c + 1, &code, sizeof code);
    return noErr;
}

// What the manager layer may read of the caller's context is its row word.
extern "C" Bool32 ExecOnNonUIQueue(void) {
    if (!ExecInitialised()) return 0;
    ExecContext* c = GetCurrentEC();
    return c && c->row != 0 ? 1 : 0;
}
