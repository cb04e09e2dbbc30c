// The linker's preallocated tables (see linkerhooks.h).
#include "qvsource/loader/linkerhooks.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the linker exists ----
// It has no tables to preallocate yet.

void LinkerPreAlloc(int32_t on) { StandInCall("LinkerPreAlloc", static_cast<uint32_t>(on)); }
