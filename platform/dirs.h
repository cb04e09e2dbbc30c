// The kernel's folder and volume calls: directory search, attributes,
// moving, copying and removing, the drive list and free space, over the
// host folder that stands for "C:" (platform/drive.h; attributes are
// GetFileAttributesA of platform/files.h). Names are found
// ignoring case, and nothing outside the drive's folder is reachable.
#pragma once
#include <cstddef>

#include "platform/files.h"
#include "platform/win32.h"

#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_NO_MORE_FILES 18u


#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define MAX_PATH 260

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // 0: the host keeps no creation time
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];  // always empty: no short names here
} WIN32_FIND_DATAA;
static_assert(sizeof(WIN32_FIND_DATAA) == 320);

#define MOVEFILE_REPLACE_EXISTING 0x00000001u

#define GetFileExInfoStandard 0

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // 0: the host keeps no creation time
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    uint64_t QuadPart;
} ULARGE_INTEGER;
static_assert(sizeof(ULARGE_INTEGER) == 8);

typedef BOOL(WINAPI* GetDiskFreeSpaceExProc)(LPCSTR root, ULARGE_INTEGER* available, ULARGE_INTEGER* total,
                                             ULARGE_INTEGER* totalFree);

// The identity (device, inode) of the folder that a listing handle of
// FindFirstFileA lists, taken in the same resolution as its entries, so
// that a walk can tell a folder it has been in without resolving its name
// again. False for the lookup of one entry or a handle that is no search.
bool FindFolderIdentity(HANDLE find, uint64_t* device, uint64_t* inode);

extern "C" {
// pattern: a folder's name with "\*.*" (or "\*", or a pattern of '*' and
// '?') to list it, or the name of one entry to look it up. A listing yields
// "." and ".." first except at the drive's root. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND when the
// folder is missing.
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
// FALSE with ERROR_NO_MORE_FILES at the end.
BOOL WINAPI FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL WINAPI FindClose(HANDLE find);

// Refuses an existing destination (ERROR_ALREADY_EXISTS) and the root, and
// a source that a handle of the process holds without FILE_SHARE_WRITE
// (ERROR_SHARING_VIOLATION). A link is moved itself, not what it leads to.
BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to);
// With MOVEFILE_REPLACE_EXISTING a file at the destination is replaced in
// one step (a folder or a read-only file there: ERROR_ACCESS_DENIED; one a
// handle holds without FILE_SHARE_WRITE: ERROR_SHARING_VIOLATION); without
// it, MoveFileA. An existing destination keeps its spelling.
BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
// GetFileExInfoStandard only: attributes, times and size of a file or folder.
BOOL WINAPI GetFileAttributesExA(LPCSTR name, int level, void* info);
// With failIfExists an existing destination gives ERROR_FILE_EXISTS. A copy
// that fails half-way leaves no destination behind.
BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
// The folder must be empty: ERROR_DIR_NOT_EMPTY.
BOOL WINAPI RemoveDirectoryA(LPCSTR path);
// Refuses a folder and a read-only file (ERROR_ACCESS_DENIED), and a file a
// handle of the process holds without FILE_SHARE_WRITE
// (ERROR_SHARING_VIOLATION). A link is removed itself.
BOOL WINAPI DeleteFileA(LPCSTR path);

// Bit n for drive 'A' + n: only "C:" is there.
DWORD WINAPI GetLogicalDrives(void);
UINT WINAPI GetDriveTypeA(LPCSTR root);
// Counts saturate at 0xFFFFFFFF.
BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                              LPDWORD freeClusters, LPDWORD totalClusters);
BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR root, ULARGE_INTEGER* available, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* totalFree);
// "C:\": the engine's current folder is the drive's root.
DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer);
}

// The C library's calls on drive paths; each answers 0 or an errno value.
int DriveChmod(const char* path, uint32_t mode);
// Sets the modification time (FILETIME units); the access time is left.
int DriveSetWriteTime(const char* path, const FILETIME* write);
// umask: sets the process's mask, answering the one before.
uint32_t DriveUmask(uint32_t mask);
