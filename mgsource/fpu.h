// Extended-precision and floating-point kernels.
#pragma once
#include "mgsource/mgtypes.h"

// Control word of every engine thread: all exceptions masked, 64-bit
// significand, round to nearest.
constexpr uint16_t kFPUControlWord = 0x37F;

extern "C" void FPUInit(void);
