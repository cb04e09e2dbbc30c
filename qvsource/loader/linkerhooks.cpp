// What the manager layer calls in the linker.
#include "mgsource/enginecalls.h"

// ---- Stand-in until the linker exists ----
// It has no preallocated tables yet.

extern "C" void AZPreAlloc(int32_t flag) { (void)flag; }
