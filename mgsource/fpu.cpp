// Extended-precision and floating-point kernels.
#include "mgsource/fpu.h"

extern "C" void FPUInit(void) {
    uint16_t cw = kFPUControlWord;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw));
}
