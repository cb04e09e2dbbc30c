// The entry into compiled code and the kernel primitives built so far: the
// QE of an index, the chunk call and the protected call into external code.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// Index 1: the top-level QE; 2: the callee QE of the rights record; 3 and
// up: the clump QEs; null for 0 and past the clumps. A QE found whose own
// index differs is an internal fault.
QElement* DSGetQE(VIDataSpace* ds, uint32_t index);

// Enters a compiled chunk at code: EAX = QE, EBP = data space, the stack
// arguments (QE, 1, 0, data space), DF clear. The chunk may change every
// register and return with `ret` or `ret 16`; EBP, EBX, ESI, EDI and ESP
// come back. Returns what the chunk returns (its resume address, 0 when
// done). Calls nest: a chunk may call a routine that calls CallChunk.
uint32_t CallChunk(const void* code, QElement* qe, VIDataSpace* ds);

// Callback slot 693: routine(base), cdecl, inside a frame that turns a
// processor exception into 1097 (the thread survives; the floating-point
// unit is set up again). The QE at base + offset names the context whose
// external-call flag is set for the call.
MgErr CallExternalProtected(void (*routine)(void* base), void* base, int32_t offset);

}  // extern "C"
