// The kernel's processor-exception handlers, for the one vector the engine
// hooks: 6, invalid opcode (SIGILL here). A handler sees the saved registers
// of the faulting instruction and may change them; execution resumes at the
// saved instruction pointer when it returns.
#pragma once
#include <cstdint>

#include "platform/win32.h"

constexpr uint32_t kExcInvalidOpcode = 6;

struct ExcContext {
    uint32_t eip;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

typedef void (*ExcHandlerProc)(ExcContext* context);

// What was in place for a vector, to put back later.
struct ExcSavedHandler {
    alignas(8) uint8_t opaque[160];
};

extern "C" {
// FALSE for any vector other than 6.
BOOL WINAPI EtsSaveExceptionHandler(DWORD vector, ExcSavedHandler* saved);
BOOL WINAPI EtsSetExceptionHandler(DWORD vector, ExcHandlerProc handler);
BOOL WINAPI EtsRestoreExceptionHandler(DWORD vector, const ExcSavedHandler* saved);
}
