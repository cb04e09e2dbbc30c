// Entries of the execution engine that need none of its records: its
// shutdown and the error-cluster fill. ExecOnNonUIQueue, which the manager
// layer calls, is declared in mgsource/enginecalls.h.
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"

extern "C" {

// The execution engine's shutdown; among its steps it stops the tick thread
// (the manager shutdown stops it again later and finds nothing to do).
void FinishExec(void);
// Fills a compiled-code error cluster (packed: u8 status, i32 code at byte 1,
// source string handle at byte 5): status 1 when status is non-zero, the
// code, and the source from the text (kind 0x30 string handle, 0x34 C
// string, 0x35 short string) and the context's call chain; 2 when memory
// runs out.
MgErr ErrClusterSet(void* cluster, int32_t status, int32_t code, int16_t textKind, const void* text,
                    void* context);

}  // extern "C"
