// Placeholders for desktop, automation and Win32 calls that have no meaning
// on the board, and the few of that family that do real work.
#pragma once
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

extern "C" {
// Prints "Error Message =<text>" on the console and calls StopHere with the
// text; never ends the engine by itself. The flags are not looked at.
void WAlert(ConstPStr message, int32_t flags);
}

// Engine-internal routines in the place of Win32 calls (not exported).
// "TMPDIR" of the engine's environment with a final backslash: its length,
// 0 when the variable is not set, or the size needed (NUL included) when it
// does not fit in size bytes (the buffer then holds an empty text).
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer);
// The next character: text + 1, or text itself at the terminating zero
// (characters are single bytes on the board). Null stays null.
LPSTR WINAPI CharNextA(LPCSTR text);
