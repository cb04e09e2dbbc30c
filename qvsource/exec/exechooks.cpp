// What the manager layer calls in the execution engine.
#include "qvsource/exec/exechooks.h"

#include <cstring>

#include "mgsource/devtick.h"

// ---- Stand-in until the execution engine exists ----
// Of its shutdown, only the step the managers rely on: the tick thread stops.

extern "C" void FinishExec(void) { DevStopTickThread(); }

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

// No execution system runs on threads of its own yet.
extern "C" Bool32 ExecOnNonUIQueue(void) { return 0; }
