// Aligned data-space handles: the FakeHandles that hold code blocks and
// data spaces, aligned to the configured code alignment, their raw blocks
// executable (from the low region).
#pragma once
#include "mgsource/mgtypes.h"

// The setting the engine's start-up reads the code alignment from.
constexpr char kCfgI386CacheAlign[] = "i386_CacheAlign";

extern "C" {

// The code alignment, a power of two (default 32; 0 stands for 1).
extern int32_t gI386CacheAlign;

// A new zero-filled handle of the size; null when the object or the block
// cannot be had (or the alignment is not a power of two).
UHandle DSHNewHandle(int32_t size);
// 0; 1 when the handle is not a FakeHandle or holds no block; 2 when out of
// memory (the handle unchanged). The data up to the smaller size stays.
MgErr DSHSetHandleSize(UHandle h, int32_t size);
// The logical size; 0 when not a FakeHandle.
int32_t DSHGetHandleSize(UHandle h);
// 0, or 1 when not a FakeHandle: frees the block and the object.
MgErr DSHDisposeHandle(UHandle h);

}  // extern "C"

// A FakeHandle: tagged "FAKE" with its self word pointing at itself.
Bool32 DSHIsFakeHandle(UHandle h);
