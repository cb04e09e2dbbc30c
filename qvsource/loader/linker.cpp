// The linker's start-up and shutdown (see linker.h).
#include "qvsource/loader/linker.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the linker exists ----
// It has no heaps to make or free yet.

void InitLinker() { StandInCall("InitLinker"); }
void ShutdownLinker() { StandInCall("ShutdownLinker"); }
