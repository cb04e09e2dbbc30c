// GetFileInformationByHandle over fstat of the host file behind the handle:
// the volume is the host device, the file index its inode number.
#include "platform/fileident.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "platform/files.h"

namespace {

constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;  // 1970 in 100 ns since 1601

FILETIME From(const struct timespec& t) {
    uint64_t v = kUnixEpochIn100ns + static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec)) * 10000000ull +
                 static_cast<uint64_t>(t.tv_nsec / 100);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

}  // namespace

extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
    int fd = FilesHostFd(file);
    if (fd < 0 || !info) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    memset(info, 0, sizeof *info);
    DWORD attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only as the file layer keeps it: no write bit at all.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attrs |= FILE_ATTRIBUTE_READONLY;
    info->dwFileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    info->ftLastAccessTime = From(st.st_atim);
    info->ftLastWriteTime = From(st.st_mtim);
    uint64_t dev = static_cast<uint64_t>(st.st_dev);
    info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    uint64_t ino = static_cast<uint64_t>(st.st_ino);
    info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(ino);
    return TRUE;
}
