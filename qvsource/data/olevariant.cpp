// The OLE variant's data hooks.
#include "qvsource/data/olevariant.h"

#include <cstring>

extern "C" {

// Answers each data operation on an OLE variant with a constant or a simple result, without
// looking at the value.
MgErr OleVarInitData(void*) { return noErr; }
MgErr OleVarDisposeData(void*) { return noErr; }
MgErr OleVarFreeData(void*) { return noErr; }
int32_t OleVarShrinkData(void*) { return 0; }

int32_t OleVarFlatten(const void*, void* buffer) {
    if (buffer) memset(buffer, 0, 16);
    return 16;
}

// Asks the flattener itself, so size and output cannot disagree.
int32_t OleVarFlatSize(const void* value) { return OleVarFlatten(value, nullptr); }
// Added as unsigned, so the largest remaining wraps instead of overflowing.
int32_t OleVarUnflatten(uint32_t, uint32_t, int32_t remaining) {
    return static_cast<int32_t>(static_cast<uint32_t>(remaining) + 1);
}
MgErr OleVarCopy(uint32_t, uint32_t) { return mgArgErr; }
MgErr OleVarCoerce(uint32_t, uint32_t, uint32_t c, uint32_t d) { return OleVarCopy(c, d); }
Bool32 OleVarHasHandles(const void*) { return 1; }
int32_t OleVarDataSize(const void*) { return 4; }

}  // extern "C"
