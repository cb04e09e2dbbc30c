// The transaction component, which does nothing in this engine beyond
// keeping the buffer its start-up allocates.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {

// 1: allocates the cleared 4000-byte buffer (kept when one is held; a
// failure is an internal fault); 0: frees it. Nothing reads the buffer.
void TransactBufferAlloc(int32_t on);
MgErr TransactInit(void);
MgErr TransactNewVIHook(void);
MgErr TransactVIDisposeHook(void);
void TransactCloseAllHook(void);

}  // extern "C"
