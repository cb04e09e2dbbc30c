// The Win32 placeholders: the window, service, registry, process and
// resource calls that libraries built for a desktop import. Each fails in the
// Win32 way (0, FALSE, NULL or a non-zero registry status) without touching
// its outputs; the notices go through DBPrintf, so they print only while
// debug printing is on. Their texts are kept as callers have always seen
// them, unbalanced parentheses and shortened registry names included.
#include "qvsource/win32stubs.h"

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"

extern "C" {

// The eight one-line bodies from here to VerQueryValueA fail silently: no notice is printed and
// last error keeps whatever value it had. A caller that asks for the reason with GetLastError
// therefore reads the code of some earlier call.
BOOL WINAPI DisableThreadLibraryCalls(HANDLE) { return FALSE; }
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR, LPSTR, DWORD) { return 0; }
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR, LPDWORD) { return 0; }
BOOL WINAPI GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) { return FALSE; }
// The 0 means that no text was produced. The buffer is not even terminated, so a caller that
// ignores the result reads its own old bytes.
DWORD WINAPI FormatMessageA(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, void*) { return 0; }
int WINAPI LoadStringA(HANDLE, UINT, LPSTR, int) { return 0; }
DWORD WINAPI SearchPathA(LPCSTR, LPCSTR, LPCSTR, DWORD, LPSTR, LPSTR*) { return 0; }
BOOL WINAPI VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, UINT*) { return FALSE; }

// One function under both names.
BOOL WINAPI CreateProcessA(LPCSTR, LPSTR, void*, void*, BOOL, DWORD, LPVOID, LPCSTR, void*, void*) {
    // The reason is left in last error (ERROR_NOT_SUPPORTED is 50) because FALSE alone does not
    // carry it. No notice is printed here, unlike in the calls further down.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
// The alias gives the second name the same address, so both fail alike and set the same last
// error. The alias needs its target defined in this file under the unmangled name, which extern
// "C" provides. The strings are declared as byte text under both names, which does no harm while
// the body reads none of them.
BOOL WINAPI CreateProcessW(LPCSTR, LPSTR, void*, void*, BOOL, DWORD, LPVOID, LPCSTR, void*, void*)
    __attribute__((alias("CreateProcessA")));

// The only one of these calls that both sets last error and prints a notice. The 0 is a failure
// and not a needed size, so a caller cannot get further by retrying with a larger buffer.
UINT WINAPI GetSystemDirectoryA(LPSTR, UINT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    DBPrintf("GetSystemDirectoryA WIN32 API called (failure (zero) returned)\n");
    return 0;
}

HANDLE WINAPI GetDlgItem(HANDLE, int) {
    DBPrintf("GetDlgItem WIN32 API called (failure (NULL) returned)\n");
    return nullptr;
}

// FALSE for every handle agrees with GetDlgItem, which hands out none but NULL.
BOOL WINAPI IsWindow(HANDLE) {
    DBPrintf("IsWindow WIN32 API called (FALSE returned)\n");
    return FALSE;
}

BOOL WINAPI PostMessageA(HANDLE, UINT, ULONG_PTR, LONG) {
    DBPrintf("PostMessageA WIN32 API called (failure (FALSE) returned)\n");
    return FALSE;
}

// For this call 0 is also an ordinary reply to many messages, so only the notice tells a caller
// that nothing was delivered.
LONG WINAPI SendMessageA(HANDLE, UINT, ULONG_PTR, LONG) {
    DBPrintf("SendMessageA WIN32 API called (failure (FALSE) returned)\n");
    return 0;
}

// Returns at once whatever time-out is given. The reply word behind the last pointer is not
// written, so it is meaningful only after a non-zero result, which never comes.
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

// Service code normally starts here. A caller that checks for NULL stops at this point and does
// not go on to OpenServiceA, StartServiceA or the other service calls.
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

// The registry calls return their status directly instead of through last error, and 0 would be
// ERROR_SUCCESS. Returning 0 or FALSE as the calls above do would therefore report success; any
// failure here has to be non-zero.
LONG WINAPI RegCloseKey(HANDLE) {
    DBPrintf("RegCloseKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

// The key handle is not written, so after this status a caller holds only what it put there
// itself.
LONG WINAPI RegOpenKeyExA(HANDLE, LPCSTR, DWORD, DWORD, HANDLE*) {
    DBPrintf("RegOpenKeyExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegQueryValueExA(HANDLE, LPCSTR, LPDWORD, LPDWORD, uint8_t*, LPDWORD) {
    DBPrintf("RegQueryValueExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

// A loop that enumerates while the status is ERROR_SUCCESS ends at its first index, as if the key
// had no values.
LONG WINAPI RegEnumValueA(HANDLE, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, uint8_t*, LPDWORD) {
    DBPrintf("RegEnumValue WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

LONG WINAPI RegSetValueExA(HANDLE, LPCSTR, DWORD, DWORD, const uint8_t*, DWORD) {
    DBPrintf("RegSetValueEx WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

// Fails like RegOpenKeyExA, so a caller that creates a key after failing to open it gets no handle
// from either call.
LONG WINAPI RegCreateKeyA(HANDLE, LPCSTR, HANDLE*) {
    DBPrintf("RegCreateKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n");
    return 1;
}

}  // extern "C"

namespace {

// Makes the undecorated entry of a function: the name's own text and its routine, so the two
// cannot drift apart. It is undefined right after the table because so short a name could clash
// elsewhere.
#define E(name) {#name, RoutineOf(name)}

// Each function has two entries with the same routine, since an import may use either name. The
// number after @ is the stdcall argument size in bytes, four for each argument: CreateProcessA
// takes ten, hence @40, and RegEnumValueA takes eight, hence @32. The decorated names are typed by
// hand, so a changed parameter list needs its number changed too.
const ExportEntry kEntries[] = {
    E(DisableThreadLibraryCalls),
    {"DisableThreadLibraryCalls@4", RoutineOf(DisableThreadLibraryCalls)},
    E(ExpandEnvironmentStringsA),
    {"ExpandEnvironmentStringsA@12", RoutineOf(ExpandEnvironmentStringsA)},
    E(GetFileVersionInfoSizeA),
    {"GetFileVersionInfoSizeA@8", RoutineOf(GetFileVersionInfoSizeA)},
    E(GetFileVersionInfoA),
    {"GetFileVersionInfoA@16", RoutineOf(GetFileVersionInfoA)},
    E(FormatMessageA),
    {"FormatMessageA@28", RoutineOf(FormatMessageA)},
    E(LoadStringA),
    {"LoadStringA@16", RoutineOf(LoadStringA)},
    E(SearchPathA),
    {"SearchPathA@24", RoutineOf(SearchPathA)},
    E(VerQueryValueA),
    {"VerQueryValueA@16", RoutineOf(VerQueryValueA)},
    E(CreateProcessA),
    {"CreateProcessA@40", RoutineOf(CreateProcessA)},
    E(CreateProcessW),
    {"CreateProcessW@40", RoutineOf(CreateProcessW)},
    E(GetSystemDirectoryA),
    {"GetSystemDirectoryA@8", RoutineOf(GetSystemDirectoryA)},
    E(GetDlgItem),
    {"GetDlgItem@8", RoutineOf(GetDlgItem)},
    E(IsWindow),
    {"IsWindow@4", RoutineOf(IsWindow)},
    E(PostMessageA),
    {"PostMessageA@16", RoutineOf(PostMessageA)},
    E(SendMessageA),
    {"SendMessageA@16", RoutineOf(SendMessageA)},
    E(SendMessageTimeoutA),
    {"SendMessageTimeoutA@28", RoutineOf(SendMessageTimeoutA)},
    E(CloseServiceHandle),
    {"CloseServiceHandle@4", RoutineOf(CloseServiceHandle)},
    E(ControlService),
    {"ControlService@12", RoutineOf(ControlService)},
    E(OpenSCManagerA),
    {"OpenSCManagerA@12", RoutineOf(OpenSCManagerA)},
    E(OpenServiceA),
    {"OpenServiceA@12", RoutineOf(OpenServiceA)},
    E(QueryServiceStatus),
    {"QueryServiceStatus@8", RoutineOf(QueryServiceStatus)},
    E(StartServiceA),
    {"StartServiceA@12", RoutineOf(StartServiceA)},
    E(OpenFileMappingA),
    {"OpenFileMappingA@12", RoutineOf(OpenFileMappingA)},
    E(OpenProcess),
    {"OpenProcess@12", RoutineOf(OpenProcess)},
    E(RegCloseKey),
    {"RegCloseKey@4", RoutineOf(RegCloseKey)},
    E(RegOpenKeyExA),
    {"RegOpenKeyExA@20", RoutineOf(RegOpenKeyExA)},
    E(RegQueryValueExA),
    {"RegQueryValueExA@24", RoutineOf(RegQueryValueExA)},
    E(RegEnumValueA),
    {"RegEnumValueA@32", RoutineOf(RegEnumValueA)},
    E(RegSetValueExA),
    {"RegSetValueExA@24", RoutineOf(RegSetValueExA)},
    E(RegCreateKeyA),
    {"RegCreateKeyA@12", RoutineOf(RegCreateKeyA)},
};
#undef E

}  // namespace

// The count comes from the array's size, so a new pair of entries needs no other edit here. The
// extern declaration in the header gives this const object external linkage; without it the name
// would be local to the file.
const ExportSection kWin32StubExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
