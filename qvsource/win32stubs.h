// The Win32 placeholders: the window, service, registry, process and
// resource calls that libraries built for a desktop import (stdcall;
// exported also as "Name@N"). Each fails in the Win32 way and leaves its
// outputs untouched; several print a notice through DBPrintf, and three set
// last error 50.
#pragma once
#include "mgsource/exporttab.h"
#include "platform/win32.h"

extern "C" {

// The calls down to VerQueryValueA fail without a notice and without setting last error, so the
// return value is the only sign a caller gets.
BOOL WINAPI DisableThreadLibraryCalls(HANDLE module);
// The 0 is not a required size, and the destination is left as the caller had it.
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);
BOOL WINAPI GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, void* arguments);
int WINAPI LoadStringA(HANDLE module, UINT id, LPSTR buffer, int size);
DWORD WINAPI SearchPathA(LPCSTR path, LPCSTR file, LPCSTR extension, DWORD size, LPSTR buffer, LPSTR* filePart);
BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);
// Sets last error to ERROR_NOT_SUPPORTED and prints nothing. The process information is not filled
// in, so there are no handles in it to close.
BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR commandLine, void* processAttributes, void* threadAttributes,
                           BOOL inherit, DWORD flags, LPVOID environment, LPCSTR folder, void* startupInfo,
                           void* processInfo);
// Declared with the same byte-string types as CreateProcessA because it is an alias of that
// function; the two declarations have to change together.
BOOL WINAPI CreateProcessW(LPCSTR application, LPSTR commandLine, void* processAttributes, void* threadAttributes,
                           BOOL inherit, DWORD flags, LPVOID environment, LPCSTR folder, void* startupInfo,
                           void* processInfo);
// Sets last error as the process calls do, and prints a notice as well.
UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size);
// From here on each call prints a notice when debug printing is on, and none of them sets last
// error.
HANDLE WINAPI GetDlgItem(HANDLE dialog, int id);
BOOL WINAPI IsWindow(HANDLE window);
BOOL WINAPI PostMessageA(HANDLE window, UINT message, ULONG_PTR wParam, LONG lParam);
LONG WINAPI SendMessageA(HANDLE window, UINT message, ULONG_PTR wParam, LONG lParam);
// The result word is not written, so a caller must look at the return value first.
LONG WINAPI SendMessageTimeoutA(HANDLE window, UINT message, ULONG_PTR wParam, LONG lParam, UINT flags,
                                UINT timeout, LPDWORD result);
BOOL WINAPI CloseServiceHandle(HANDLE service);
BOOL WINAPI ControlService(HANDLE service, DWORD control, LPVOID status);
HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
HANDLE WINAPI OpenServiceA(HANDLE manager, LPCSTR name, DWORD access);
BOOL WINAPI QueryServiceStatus(HANDLE service, LPVOID status);
BOOL WINAPI StartServiceA(HANDLE service, DWORD count, LPCSTR* arguments);
HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The registry calls answer with a status, where non-zero is the failure; testing them like a BOOL
// reads the failure as success.
LONG WINAPI RegCloseKey(HANDLE key);
LONG WINAPI RegOpenKeyExA(HANDLE key, LPCSTR subKey, DWORD options, DWORD access, HANDLE* result);
LONG WINAPI RegQueryValueExA(HANDLE key, LPCSTR name, LPDWORD reserved, LPDWORD type, uint8_t* data,
                             LPDWORD size);
// Neither the name nor the sizes are updated, at any index.
LONG WINAPI RegEnumValueA(HANDLE key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                          uint8_t* data, LPDWORD size);
LONG WINAPI RegSetValueExA(HANDLE key, LPCSTR name, DWORD reserved, DWORD type, const uint8_t* data, DWORD size);
LONG WINAPI RegCreateKeyA(HANDLE key, LPCSTR subKey, HANDLE* result);

}  // extern "C"

// Every Win32 placeholder under both of its names.
extern const ExportSection kWin32StubExports;
