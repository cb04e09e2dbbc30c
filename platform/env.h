// The kernel's environment as the engine sees it: variables such as "PATH",
// "TMPDIR" and "OS" live here, inside the engine, and start empty; the host
// process's own environment is never read or changed through these calls.
// Names ignore letter case, as on the board.
#pragma once
#include "platform/win32.h"

#define ERROR_ENVVAR_NOT_FOUND 203u

extern "C" {
// The value's length when it fits in size bytes with its NUL; else the size
// needed (NUL included) and the buffer untouched. 0 with last error
// ERROR_ENVVAR_NOT_FOUND when the variable is not set.
DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// A null value removes the variable. FALSE with ERROR_INVALID_PARAMETER for
// a null or empty name or one holding '='.
BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
// The process's command line, which the engine gives the kernel through
// EngineCommandLine (it names the engine's own file).
LPSTR WINAPI GetCommandLineA(void);

// Supplied by the engine.
const char* EngineCommandLine(void);
}

// "TMPDIR" with a final backslash, the temporary folder in Win32 form (not
// exported): its length, 0 when the variable is not set, or the size needed
// (NUL included) when it does not fit in size bytes (the buffer then holds
// an empty text).
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer);

// Test hook: removes every variable.
void EnvClear();
