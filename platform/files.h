// The kernel's Win32-style file calls over POSIX. Files live on drive "C:"
// (platform/drive.h), every name resolved by the confined walk of
// platform/confine.h; names are found ignoring case and a new name that
// matches an existing one but for case opens that one, as on FAT. Access and
// share modes are enforced between the handles of the process, the
// read-only attribute by this layer itself (the engine runs as root, where
// the kernel would refuse nothing), and range locks are open-file locks.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/drive.h"  // drive paths and their error numbers
#include "platform/win32.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define SEM_FAILCRITICALERRORS 0x0001u

#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_FILE_EXISTS 80u
#define ERROR_DISK_FULL 112u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_NOT_LOCKED 158u
#define ERROR_DIRECTORY 267u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u

extern "C" {
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                          DWORD attributes, HANDLE templateFile);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, void* overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, void* overlapped);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL WINAPI SetEndOfFile(HANDLE file);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD countLow, DWORD countHigh);
BOOL WINAPI UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD countLow, DWORD countHigh);
DWORD WINAPI GetFileAttributesA(LPCSTR name);
BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes);
UINT WINAPI SetErrorMode(UINT mode);
}

// The host file descriptor behind a file handle, or -1 (last error
// ERROR_INVALID_HANDLE). For layers that must reach the host file itself.
int FilesHostFd(HANDLE file);

// ReadFile and WriteFile at a file offset, each in one host call, the
// handle's position left where it was (pread, pwrite): for records found
// by offset, which would otherwise take a seek per transfer.
BOOL FilesReadAt(HANDLE file, uint64_t offset, LPVOID buffer, DWORD count, LPDWORD read);
BOOL FilesWriteAt(HANDLE file, uint64_t offset, LPCVOID buffer, DWORD count, LPDWORD written);

// The host device and inode of the file of an open handle, found once per
// handle (its file never changes): what tells two handles of one file.
BOOL FilesIdentityOf(HANDLE file, uint64_t* volume, uint64_t* index);

// The access and share modes (FILE_SHARE_READ, FILE_SHARE_WRITE) an open
// handle was opened with.
BOOL FilesModesOf(HANDLE file, DWORD* access, DWORD* share);
// The drive name ("C:\a\b") that the file of an open handle has now, as
// the host follows it through renames; its length, or 0 with the last
// error set (ERROR_FILE_NOT_FOUND when it has no name on the drive: it was
// removed).
DWORD FilesDriveName(HANDLE file, char* buffer, DWORD size);

// Saves that replace a file by renaming a new one over it. The new file is
// made beside the old one: created exclusively (CREATE_NEW) under the old
// name followed by "~", the process id, "-" and a counter of the process
// (that name is written to temp), with CreateFileA's access and share.
// INVALID_HANDLE_VALUE with the last error set.
HANDLE FilesCreateBeside(LPCSTR name, DWORD access, DWORD share, char* temp, size_t size);
// Flushes the folder that holds the name to disk, so that a rename in it
// lasts through a power cut.
BOOL FilesFlushFolder(LPCSTR name);

// The share table's lock, held while it lives. DeleteFileA and MoveFileA
// hold it around their check of the open handles and the change itself, so
// that no open of the process falls between the two.
class FilesShareLock {
  public:
    FilesShareLock();
    ~FilesShareLock();
    FilesShareLock(const FilesShareLock&) = delete;
    FilesShareLock& operator=(const FilesShareLock&) = delete;
};
// Whether a handle of the process holds the file (st of the file itself)
// without FILE_SHARE_WRITE; the caller holds a FilesShareLock.
bool FilesWriteDeniedLocked(const struct stat& st);

