// The Win32 placeholders: the window, service, registry, process and
// resource calls that libraries built for a desktop import. Each fails in the
// Win32 way (0, FALSE, NULL or a non-zero registry status) without touching
// its outputs; the notices go through DBPrintf, so they print only while
// debug printing is on. Their texts are kept as callers have always seen
// them, unbalanced parentheses and shortened registry names included.
#include "mgsource/diag.h"
#include "qvsource/placeholders.h"

extern "C" {

BOOL WINAPI DisableThreadLibraryCalls(HANDLE) { return FALSE; }
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR, LPSTR, DWORD) { return 0; }
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR, LPDWORD) { return 0; }
BOOL WINAPI GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) { return FALSE; }
DWORD WINAPI FormatMessageA(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, void*) { return 0; }
int WINAPI LoadStringA(HANDLE, UINT, LPSTR, int) { return 0; }
DWORD WINAPI SearchPathA(LPCSTR, LPCSTR, LPCSTR, DWORD, LPSTR, LPSTR*) { return 0; }
BOOL WINAPI VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, UINT*) { return FALSE; }

// One function under both names.
BOOL WINAPI CreateProcessA(LPCSTR, LPSTR, void*, void*, BOOL, DWORD, LPVOID, LPCSTR, void*, void*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL WINAPI CreateProcessW(LPCSTR, LPSTR, void*, void*, BOOL, DWORD, LPVOID, LPCSTR, void*, void*)
    __attribute__((alias("CreateProcessA")));

UINT WINAPI GetSystemDirectoryA(LPSTR, UINT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    DBPrintf("GetSystemDirectoryA WIN32 API called (failure (zero) returned)\n");
    return 0;
}

HANDLE WINAPI GetDlgItem(HANDLE, int) {
    DBPrintf("GetDlgItem WIN32 API called (failure (NULL) returned)\n");
    return nullptr;
}

BOOL WINAPI IsWindow(HANDLE) {
    DBPrintf("IsWindow WIN32 API called (FALSE returned)\n");
    return FALSE;
}

BOOL WINAPI PostMessageA(HANDLE, UINT, ULONG_PTR, LONG) {
    DBPrintf("PostMessageA WIN32 API called (failure (FALSE) returned)\n");
    return FALSE;
}

LONG WINAPI SendMessageA(HANDLE, UINT, ULONG_PTR, LONG) {
    DBPrintf("SendMessageA WIN32 API called (failure (FALSE) returned)\n");
    return 0;
}

LONG WINAPI SendMessageTimeoutA(HANDLE, UINT, ULONG_PTR, LONG, UINT, UINT, LPDWORD) {
    DBPrintf("SendMessageTimeoutA WIN32 API called (failure (FALSE) returned)\n");
    return 0;
}

BOOL WINAPI CloseServiceHandle(HANDLE) {
    DBPrintf("CloseServiceHandle WIN32 API called (failure (FALSE) returned\n");
    return FALSE;
}

BOOL WINAPI ControlService(HANDLE, DWORD, LPVOID) {
    DBPrintf("ControlService WIN32 API called (failure (FALSE) returned\n");
    return FALSE;
}

HANDLE WINAPI OpenSCManagerA(LPCSTR, LPCSTR, DWORD) {
    DBPrintf("OpenSCManagerA WIN32 API called (failure (NULL) returned\n");
    return nullptr;
}

HANDLE WINAPI OpenServiceA(HANDLE, LPCSTR, DWORD) {
    DBPrintf("OpenServiceA WIN32 API called (failure (NULL) returned\n");
    return nullptr;
}

BOOL WINAPI QueryServiceStatus(HANDLE, LPVOID) {
    DBPrintf("QueryServiceStatus WIN32 API called (failure (FALSE) returned\n");
    return FALSE;
}

BOOL WINAPI StartServiceA(HANDLE, DWORD, LPCSTR*) {
    DBPrintf("StartServiceA WIN32 API called (failure (FALSE) returned\n");
    return FALSE;
}

HANDLE WINAPI OpenFileMappingA(DWORD, BOOL, LPCSTR) {
    DBPrintf("OpenFileMappingA WIN32 API called (failure (NULL) returned)\n");
    return nullptr;
}

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD) {
    DBPrintf("OpenProcess WIN32 API called (failure (NULL) returned)\n");
    return nullptr;
}

LONG WINAPI RegCloseKey(HANDLE) {
    DBPrintf("RegCloseKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegOpenKeyExA(HANDLE, LPCSTR, DWORD, DWORD, HANDLE*) {
    DBPrintf("RegOpenKeyExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegQueryValueExA(HANDLE, LPCSTR, LPDWORD, LPDWORD, uint8_t*, LPDWORD) {
    DBPrintf("RegQueryValueExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegEnumValueA(HANDLE, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, uint8_t*, LPDWORD) {
    DBPrintf("RegEnumValue WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegSetValueExA(HANDLE, LPCSTR, DWORD, DWORD, const uint8_t*, DWORD) {
    DBPrintf("RegSetValueEx WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegCreateKeyA(HANDLE, LPCSTR, HANDLE*) {
    DBPrintf("RegCreateKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

}  // extern "C"
