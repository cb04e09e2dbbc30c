// The string and character entries that libraries built for the desktop
// import from the Win32 and C-runtime modules, answered by the string
// library: the lstr family, CharNextA and the C runtime's character
// classes (characters are single bytes on the board).
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"
#include "platform/win32.h"

extern "C" {

// Appends with StrCat; the destination.
LPSTR WINAPI lstrcatA(LPSTR destination, LPCSTR source);
// StrCpy under its Win32 name and convention; the destination.
LPSTR WINAPI lstrcpyA(LPSTR destination, LPCSTR source);
// CStrCaseCmp: the comparison ignores letter case.
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b);
// Characters are single bytes: the address of an i32 holding 1.
int32_t* __p___mb_cur_max(void);
// The character classes in the Win32 layout, for 0..255 (entry -1 is EOF).
const uint16_t* __p__pctype(void);

}  // extern "C"

// The next character: text + 1, or text itself at the terminating zero.
// Null stays null. Not exported.
LPSTR WINAPI CharNextA(LPCSTR text);

// The exported entries under each of their names.
extern const ExportSection kWinStringExports;
