// What the manager layer calls in the linker.
#include "qvsource/loader/linkerhooks.h"

// ---- Stand-in until the linker exists ----
// It has no preallocated tables yet.

extern "C" void AZPreAlloc(int32_t flag) { (void)flag; }
