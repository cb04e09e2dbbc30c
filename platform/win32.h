// The board kernel's Win32-style interface: the types, constants and calls
// that the engine uses, implemented over POSIX by the files of platform/.
// Kernel names are stdcall, as on the board.
#pragma once
#include <cstdint>

#define WINAPI __attribute__((stdcall))

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef DWORD* LPDWORD;
typedef uint32_t ULONG_PTR;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NO_MORE_ITEMS 259u

// Critical sections are recursive, as the kernel's are. The record is our own.
typedef struct _CRITICAL_SECTION {
    uint32_t opaque[8];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

extern "C" {

// Last error (thread.cpp)
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD err);

// Threads (thread.cpp)
HANDLE WINAPI CreateThread(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE start, LPVOID arg,
                           DWORD flags, LPDWORD threadId);
HANDLE WINAPI GetCurrentThread(void);
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD code);
BOOL WINAPI TerminateThread(HANDLE thread, DWORD code);
BOOL WINAPI DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access,
                            BOOL inherit, DWORD options);
BOOL WINAPI CloseHandle(HANDLE h);
BOOL WINAPI GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
// The kernel's own call; the engine exports its logging wrapper under the
// Win32 name SetThreadPriority.
BOOL WINAPI KernelSetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);

// Thread-local storage (thread.cpp)
DWORD WINAPI TlsAlloc(void);
BOOL WINAPI TlsFree(DWORD index);
LPVOID WINAPI TlsGetValue(DWORD index);
BOOL WINAPI TlsSetValue(DWORD index, LPVOID value);

// Events and waits (event.cpp)
HANDLE WINAPI CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms);

// Critical sections (sync.cpp)
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// Atomics (sync.cpp)
LONG WINAPI InterlockedIncrement(volatile LONG* p);
LONG WINAPI InterlockedDecrement(volatile LONG* p);
LONG WINAPI InterlockedExchange(volatile LONG* p, LONG v);
LONG WINAPI InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
LONG WINAPI InterlockedExchangeAdd(volatile LONG* p, LONG v);

// Time (clock.cpp)
void WINAPI Sleep(DWORD ms);
DWORD WINAPI GetTickCount(void);
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq);
}
