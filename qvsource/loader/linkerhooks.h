// What the manager layer calls in the linker.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {

// 1 (end of MemInit): allocates the linker's preallocated tables; 0 (near
// the end of MgShutdown): frees them.
void AZPreAlloc(int32_t flag);

}  // extern "C"
