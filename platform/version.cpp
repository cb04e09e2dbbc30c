// The kernel's version record.
#include "platform/version.h"

#include <cstring>

// Fills the caller's record with constants, refusing a null or wrongly sized one before any field
// is written.
extern "C" BOOL WINAPI GetVersionExA(OSVERSIONINFOA* info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwMajorVersion = 4;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 0;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Zeroing all 128 bytes leaves an empty, terminated string.
    memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}
