// The kernel's query of an open file's identity and status: which file on
// which volume a handle reaches (so two names of one file, or a file
// replaced under its name, can be told apart), its size and its times to
// the file system's full resolution.
#pragma once
#include <cstddef>

#include "platform/win32.h"

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // 0: the host keeps no creation time
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;  // with nFileIndexLow: the file's number on its volume
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime) == 20 &&
              offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28 &&
              offsetof(BY_HANDLE_FILE_INFORMATION, nFileSizeHigh) == 32 &&
              offsetof(BY_HANDLE_FILE_INFORMATION, nNumberOfLinks) == 40 &&
              offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexHigh) == 44 &&
              offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == 48);

extern "C" {
// FALSE with ERROR_INVALID_HANDLE for a handle that is no open file.
BOOL WINAPI GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
}
