// Placeholders for desktop and Win32 calls: the fatal message of the
// diagnostics and the string and temporary-folder routines of start-up and
// the sinks.
#include "qvsource/placeholders.h"

#include <cstdio>
#include <cstring>

#include "mgsource/diag.h"
#include "platform/env.h"

extern "C" void WAlert(ConstPStr message, int32_t flags) {
    (void)flags;
    char text[256];
    size_t n = message ? message[0] : 0;
    if (n) memcpy(text, message + 1, n);
    text[n] = 0;
    printf("Error Message =%s\n", text);
    fflush(stdout);
    StopHere(text);
}

DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
    char value[1024];
    DWORD n = GetEnvironmentVariableA("TMPDIR", value, sizeof value);
    if (n == 0) return 0;
    if (n >= sizeof value) {  // longer than any folder the drive accepts
        if (buffer && size) buffer[0] = 0;
        return n + 1;
    }
    bool slash = value[n - 1] == '\\';
    DWORD len = n + (slash ? 0 : 1);
    if (!buffer || size < len + 1) {
        if (buffer && size) buffer[0] = 0;
        return len + 1;
    }
    memcpy(buffer, value, n);
    if (!slash) buffer[n] = '\\';
    buffer[len] = 0;
    return len;
}

LPSTR WINAPI CharNextA(LPCSTR text) {
    if (!text) return nullptr;
    return const_cast<LPSTR>(*text ? text + 1 : text);
}
