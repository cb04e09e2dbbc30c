// Folder and volume calls over POSIX. Every drive path goes through
// FilesMapConfined first, so a name is found ignoring case and cannot leave the
// drive's folder.
#include "platform/dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/drive.h"

namespace {

constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;  // 1970 in 100 ns since 1601

DWORD ErrFromErrno(int e, bool file) {
    switch (e) {
        case ENOENT: return file ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENOSPC: return ERROR_DISK_FULL;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        default: return ERROR_ACCESS_DENIED;
    }
}

bool Map(const char* dos, std::string* out) {
    char real[PATH_MAX];
    if (!dos || !FilesMapConfined(dos, real, sizeof real)) {
        if (!dos) SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = real;
    return true;
}

bool IsRoot(const std::string& real) { return real == DriveRoot(); }

FILETIME ToFileTime(const struct timespec& t) {
    uint64_t v = kUnixEpochInFileTime + static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec)) * 10000000ull +
                 static_cast<uint64_t>(t.tv_nsec / 100);
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(v);
    f.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return f;
}

DWORD Attributes(const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only as the file layer keeps it: no write bit at all.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

void Fill(const std::string& name, const struct stat& st, WIN32_FIND_DATAA* d) {
    memset(d, 0, sizeof *d);
    d->dwFileAttributes = Attributes(st);
    d->ftLastAccessTime = ToFileTime(st.st_atim);
    d->ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        d->nFileSizeLow = static_cast<DWORD>(size);
    }
    size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    memcpy(d->cFileName, name.data(), n);
}

struct Entry {
    std::string name;
    struct stat st;
};

// A search's results, taken at FindFirstFileA; the handle points at it.
struct FindState {
    uint32_t magic;
    std::vector<Entry> entries;
    size_t next;
};
constexpr uint32_t kFindMagic = 0x46696E64;  // "Find"

bool InsideDrive(const std::string& host) {
    char real[PATH_MAX];
    if (!realpath(host.c_str(), real)) return false;
    std::string root = DriveRoot();
    size_t n = root.size();
    return strncmp(real, root.c_str(), n) == 0 && (real[n] == 0 || real[n] == '/');
}

bool IsWild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool Matches(const std::string& pattern, const char* name) {
    if (pattern == "*" || pattern == "*.*") return true;
    return fnmatch(pattern.c_str(), name, FNM_CASEFOLD | FNM_PERIOD) == 0;
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string text = pattern;
    size_t sep = text.find_last_of("\\/");
    std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
    auto* fs = new FindState{kFindMagic, {}, 0};
    if (IsWild(last)) {
        std::string folder;
        if (!Map(sep == std::string::npos ? "" : text.substr(0, sep + 1).c_str(), &folder)) {
            delete fs;
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        DIR* dir = opendir(folder.c_str());
        if (!dir) {
            DWORD e = ErrFromErrno(errno, false);
            delete fs;
            SetLastError(e == ERROR_ACCESS_DENIED ? e : ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        bool root = IsRoot(folder);
        std::vector<Entry> dots, rest;
        while (struct dirent* e = readdir(dir)) {
            bool dot = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..");
            if (dot && root) continue;  // the drive's root has no "." and ".."
            if (!dot && !Matches(last, e->d_name)) continue;
            Entry en;
            en.name = e->d_name;
            std::string full = folder + "/" + en.name;
            if (lstat(full.c_str(), &en.st) != 0) continue;
            // A link is listed as what it leads to, and only when that lies on the drive.
            if (S_ISLNK(en.st.st_mode) && (!InsideDrive(full) || stat(full.c_str(), &en.st) != 0)) continue;
            (dot ? dots : rest).push_back(en);
        }
        closedir(dir);
        if (!dots.empty() && dots[0].name != ".") std::swap(dots[0], dots.back());
        fs->entries = dots;
        fs->entries.insert(fs->entries.end(), rest.begin(), rest.end());
    } else {
        std::string real;
        Entry en;
        if (!Map(pattern, &real)) {
            delete fs;
            return INVALID_HANDLE_VALUE;
        }
        if (IsRoot(real) || stat(real.c_str(), &en.st) != 0) {
            DWORD e = IsRoot(real) ? ERROR_FILE_NOT_FOUND : ErrFromErrno(errno, true);
            delete fs;
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
        size_t s = real.find_last_of('/');
        en.name = real.substr(s + 1);  // the spelling on disk
        fs->entries.push_back(en);
    }
    if (fs->entries.empty()) {
        delete fs;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fill(fs->entries[0].name, fs->entries[0].st, data);
    fs->next = 1;
    return fs;
}

extern "C" BOOL WINAPI FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    auto* fs = static_cast<FindState*>(find);
    if (!fs || find == INVALID_HANDLE_VALUE || fs->magic != kFindMagic || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (fs->next >= fs->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(fs->entries[fs->next].name, fs->entries[fs->next].st, data);
    ++fs->next;
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE find) {
    auto* fs = static_cast<FindState*>(find);
    if (!fs || find == INVALID_HANDLE_VALUE || fs->magic != kFindMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    fs->magic = 0;
    delete fs;
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) {
    std::string a, b;
    if (!Map(from, &a) || !Map(to, &b)) return FALSE;
    if (IsRoot(a) || IsRoot(b)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat st;
    if (lstat(a.c_str(), &st) != 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
    int e = errno;
    if (e == EINVAL && lstat(b.c_str(), &st) != 0 && errno == ENOENT) {
        // RENAME_NOREPLACE is not offered by every file system.
        if (rename(a.c_str(), b.c_str()) == 0) return TRUE;
        e = errno;
    }
    SetLastError(ErrFromErrno(e, false));
    return FALSE;
}

extern "C" BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return MoveFileA(from, to);
    std::string a, b;
    if (!Map(from, &a) || !Map(to, &b)) return FALSE;
    struct stat st;
    if (IsRoot(a) || IsRoot(b)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (lstat(a.c_str(), &st) != 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    // The engine runs as root: the read-only attribute is this layer's to keep.
    if (lstat(b.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (rename(a.c_str(), b.c_str()) != 0) {
        SetLastError(ErrFromErrno(errno, false));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetFileAttributesExA(LPCSTR name, int level, void* info) {
    if (level != GetFileExInfoStandard || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string real;
    struct stat st;
    if (!Map(name, &real)) return FALSE;
    if (stat(real.c_str(), &st) != 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    WIN32_FIND_DATAA d;
    Fill(std::string(), st, &d);
    auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    out->dwFileAttributes = d.dwFileAttributes;
    out->ftCreationTime = d.ftCreationTime;
    out->ftLastAccessTime = d.ftLastAccessTime;
    out->ftLastWriteTime = d.ftLastWriteTime;
    out->nFileSizeHigh = d.nFileSizeHigh;
    out->nFileSizeLow = d.nFileSizeLow;
    return TRUE;
}

extern "C" BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    std::string a, b;
    if (!Map(from, &a) || !Map(to, &b)) return FALSE;
    int in = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    int out = open(b.c_str(), flags, st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : ErrFromErrno(e, false));
        return FALSE;
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) {
        unlink(b.c_str());  // no half copy is left behind
        SetLastError(ErrFromErrno(err, false));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryA(LPCSTR path) {
    std::string real;
    if (!Map(path, &real)) return FALSE;
    if (IsRoot(real)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (rmdir(real.c_str()) != 0) {
        SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : ErrFromErrno(errno, true));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR path) {
    std::string real;
    if (!Map(path, &real)) return FALSE;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    // The engine runs as root: the read-only attribute is this layer's to keep.
    if (S_ISDIR(st.st_mode) || !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(real.c_str()) != 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetLogicalDrives(void) { return 1u << 2; }

extern "C" UINT WINAPI GetDriveTypeA(LPCSTR root) {
    if (!root || (root[0] != 'C' && root[0] != 'c') || root[1] != ':') return DRIVE_NO_ROOT_DIR;
    return DRIVE_FIXED;
}

namespace {
bool VolumeStats(LPCSTR root, struct statvfs* sv) {
    std::string real;
    if (!Map(root ? root : "C:\\", &real)) return false;
    if (statvfs(DriveRoot(), sv) != 0) {
        SetLastError(ErrFromErrno(errno, false));
        return false;
    }
    return true;
}
DWORD Sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }
}  // namespace

extern "C" BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                         LPDWORD freeClusters, LPDWORD totalClusters) {
    struct statvfs sv;
    if (!VolumeStats(root, &sv)) return FALSE;
    uint64_t cluster = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    uint32_t sector = cluster % 512 == 0 ? 512 : static_cast<uint32_t>(cluster);
    if (sectorsPerCluster) *sectorsPerCluster = static_cast<DWORD>(cluster / sector);
    if (bytesPerSector) *bytesPerSector = sector;
    if (freeClusters) *freeClusters = Sat32(sv.f_bavail);
    if (totalClusters) *totalClusters = Sat32(sv.f_blocks);
    return TRUE;
}

extern "C" BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR root, ULARGE_INTEGER* available, ULARGE_INTEGER* total,
                                           ULARGE_INTEGER* totalFree) {
    struct statvfs sv;
    if (!VolumeStats(root, &sv)) return FALSE;
    uint64_t cluster = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    if (available) available->QuadPart = static_cast<uint64_t>(sv.f_bavail) * cluster;
    if (total) total->QuadPart = static_cast<uint64_t>(sv.f_blocks) * cluster;
    if (totalFree) totalFree->QuadPart = static_cast<uint64_t>(sv.f_bfree) * cluster;
    return TRUE;
}

extern "C" DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    static const char kCur[] = "C:\\";
    if (!buffer || size < sizeof kCur) return sizeof kCur;
    memcpy(buffer, kCur, sizeof kCur);
    return sizeof kCur - 1;
}

int DriveChmod(const char* path, uint32_t mode) {
    std::string real;
    if (!Map(path, &real)) return ENOENT;
    return chmod(real.c_str(), static_cast<mode_t>(mode & 0777)) == 0 ? 0 : errno;
}

int DriveSetWriteTime(const char* path, const FILETIME* write) {
    std::string real;
    if (!Map(path, &real)) return ENOENT;
    if (!write) return EINVAL;
    uint64_t v = (static_cast<uint64_t>(write->dwHighDateTime) << 32) | write->dwLowDateTime;
    int64_t t100 = static_cast<int64_t>(v - kUnixEpochInFileTime);
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(t100 / 10000000);
    ts[1].tv_nsec = static_cast<long>((t100 % 10000000) * 100);
    if (ts[1].tv_nsec < 0) {
        ts[1].tv_nsec += 1000000000;
        ts[1].tv_sec -= 1;
    }
    return utimensat(AT_FDCWD, real.c_str(), ts, 0) == 0 ? 0 : errno;
}

uint32_t DriveUmask(uint32_t mask) { return static_cast<uint32_t>(umask(static_cast<mode_t>(mask & 0777))); }
