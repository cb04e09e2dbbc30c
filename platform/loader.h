// The kernel's library loader: LoadLibraryA and its companions over the
// host's dynamic loader. A library is an i386 ELF shared object under the
// name the system loads it by ("qvdaq.dll"); its bytes are read through six
// replaceable file functions (as the board's loader reads through the ones
// the engine supplies), written to an anonymous memory file and opened from
// there, so a library held only in memory loads like one on the drive. The
// library's own DT_NEEDED libraries are found by the same search and loaded
// first. The engine itself answers under its module aliases ("KERNEL32.DLL",
// "qvrt.dll", ...), and GetProcAddress on it answers from the engine's
// export table.
#pragma once
#include <cstddef>

#include "platform/win32.h"

typedef int(WINAPI* FARPROC)(void);

#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BAD_EXE_FORMAT 193u

// A looked-up function as the type it has.
template <class F>
F ProcAs(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// The engine's own file on the board's drive.
constexpr char kEngineModuleFile[] = "C:\\tb-rt\\system\\rtcore.exe";

// How deep needed libraries may nest below the one loaded: no real chain
// comes near it, and each level holds a frame of the load.
constexpr int kLoaderMaxNeedDepth = 16;

extern "C" {
// A second load of a name already loaded (its file name, ignoring case)
// returns the loaded module and counts one more user. Null with the last
// error ERROR_MOD_NOT_FOUND (no such file, a library it needs is missing,
// an import that binds nowhere, or needed libraries nested deeper than
// kLoaderMaxNeedDepth), ERROR_BAD_EXE_FORMAT (not an i386 ELF shared
// object) or ERROR_NOT_ENOUGH_MEMORY. Libraries that need themselves or
// each other load; libraries that need each other then hold each other
// and stay loaded.
HMODULE WINAPI LoadLibraryA(LPCSTR name);
// LoadLibraryA of the name; the file and the flags are not looked at.
HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
// The engine's module is never unloaded (TRUE, nothing happens).
BOOL WINAPI FreeLibrary(HMODULE module);
// A library's own definition of the name: "_Name@4" is looked up as given,
// then as "Name". The engine's module answers from its export table, which
// holds the decorated names too. Null with ERROR_PROC_NOT_FOUND.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
// Null names the engine; so do its aliases. No user is counted.
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
// The name the module was loaded under, or the engine's file for null. A
// name that does not fit is cut (NUL at size - 1), the result is the length
// kept and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// A drive path for the name: absolute names keep their form, others are
// taken from the drive's root (the engine's current folder). The length;
// when it does not fit, the size needed (NUL included) and nothing copied.
DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
}

// The file access of the loader; each has the signature of the kernel call
// it stands in for (CreateFileA, ReadFile, SetFilePointer, GetFullPathNameA,
// GetFileAttributesA, CloseHandle).
struct LoaderFileProcs {
    HANDLE(WINAPI* open)(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                         HANDLE templateFile);
    BOOL(WINAPI* read)(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, void* overlapped);
    DWORD(WINAPI* seek)(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
    DWORD(WINAPI* fullPath)(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
    DWORD(WINAPI* attributes)(LPCSTR name);
    BOOL(WINAPI* close)(HANDLE file);
};
// Null puts the kernel's own calls back.
void LoaderSetFileProcs(const LoaderFileProcs* procs);

// The folder where the calling thread's loads look for a bare name first
// (before the "PATH" of the engine's environment): the load's current
// folder. Null or empty: the drive's root. Per thread, so that one load's
// folder never changes another's.
void LoaderSetLoadFolder(const char* folder);
// The folder set, or "" for the root; into buffer (size bytes).
void LoaderGetLoadFolder(char* buffer, size_t size);
// The calling thread's two folders: a bare name (a library's own or one it
// needs) is looked for in the first, then in the second, then along
// "PATH"; a name with a folder there, then in the second. Either may be
// null or empty (the first then is the drive's root; no second).
void LoaderSetLoadFolders(const char* first, const char* second);
void LoaderGetSecondFolder(char* buffer, size_t size);

// Whether a file name (after its last '\', '/' or ':') is one of the
// engine's module names, ignoring case.
bool LoaderIsEngineAlias(const char* name);

// Answered by the engine's export table (qvsource/exporttable.cpp): the
// address exported under the name (case-sensitive), or null.
const void* EngineExportLookup(const char* name);
