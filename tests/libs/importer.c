/* Names the engine's module as a library it needs (DT_NEEDED
   "KERNEL32.DLL") and binds the engine's functions from it. */
#include <stdint.h>
#define WINAPI __attribute__((stdcall))
void WINAPI Sleep(uint32_t ms);
int32_t StrLen(const char* s);
int32_t importer_value(void) {
    Sleep(0);
    return StrLen("engine");
}
