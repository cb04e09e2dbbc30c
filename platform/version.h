// The kernel's answer about itself: the Win32 subset of the board reports
// version 4.0 on the NT platform.
#pragma once
#include "platform/win32.h"

#define VER_PLATFORM_WIN32_NT 2u

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // set by the caller: sizeof(OSVERSIONINFOA)
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
} OSVERSIONINFOA;
static_assert(sizeof(OSVERSIONINFOA) == 148);

extern "C" {
// FALSE with ERROR_INVALID_PARAMETER when the record's size word is wrong.
BOOL WINAPI GetVersionExA(OSVERSIONINFOA* info);
}
