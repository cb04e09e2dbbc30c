// What the manager layer calls in the execution engine.
#pragma once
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

// 1 after InitExec when the calling thread's context has a row other than
// 0 (the user-interface row); 0 before, and for a thread without one.
Bool32 ExecOnNonUIQueue(void);

}  // extern "C"
