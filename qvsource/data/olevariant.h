// The OLE variant's data hooks (type code 0x84 of kind 1), through which the
// data operations and the type-descriptor code treat its values. Nothing
// on the board holds an automation object, so each hook answers a fixed
// result: the value is four bytes in data and flattens to 16 zero bytes.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {

MgErr OleVarInitData(void* value);
MgErr OleVarDisposeData(void* value);
MgErr OleVarFreeData(void* value);
int32_t OleVarShrinkData(void* value);  // bytes freed
int32_t OleVarFlatten(const void* value, void* buffer);  // 16; the zeros when a buffer is given
int32_t OleVarFlatSize(const void* value);
// remaining + 1: the reader takes it as an overrun; nothing is read or written.
int32_t OleVarUnflatten(uint32_t a, uint32_t b, int32_t remaining);
MgErr OleVarCopy(uint32_t a, uint32_t b);  // 1: an OLE variant cannot be copied
MgErr OleVarCoerce(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
Bool32 OleVarHasHandles(const void* td);  // 1
int32_t OleVarDataSize(const void* td);    // 4

}  // extern "C"
