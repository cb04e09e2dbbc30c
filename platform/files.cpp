// Win32-style files over POSIX descriptors. Each handle is a kernel object
// of its own around one descriptor; the share table, keyed by the file's
// device and inode, holds the access and share modes of every open handle
// so that a new open can be refused as the kernel refuses it.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/drive.h"
#include "platform/kobject.h"

namespace {


typedef std::pair<dev_t, ino_t> FileKey;

struct Opener {
    const void* owner;
    DWORD access;
    DWORD share;
};

std::mutex gShareLock;
std::map<FileKey, std::vector<Opener>>& ShareTable() {
    static auto* t = new std::map<FileKey, std::vector<Opener>>;  // outlives every handle
    return *t;
}

struct KFile : KObject {
    int fd;
    DWORD access;
    FileKey key;
    std::mutex lockMu;                                  // guards ranges and lockFd
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // locked by this handle
    // An exclusive lock needs a writable descriptor: a handle that only
    // reads gets a second, writable description of its file for its locks.
    int lockFd = -1;
    KFile(int f, DWORD a, FileKey k) : KObject(kKFile), fd(f), access(a), key(k) {}
    ~KFile() override {
        {
            std::lock_guard<std::mutex> g(gShareLock);
            auto it = ShareTable().find(key);
            if (it != ShareTable().end()) {
                auto& v = it->second;
                for (size_t i = 0; i < v.size(); ++i) {
                    if (v[i].owner == this) {
                        v.erase(v.begin() + static_cast<long>(i));
                        break;
                    }
                }
                if (v.empty()) ShareTable().erase(it);
            }
        }
        if (lockFd >= 0) close(lockFd);
        close(fd);  // also drops its open-file locks
    }
    DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
};

DWORD FileErrorFromErrno(int e) {
    switch (e) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case EFBIG: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EAGAIN: return ERROR_LOCK_VIOLATION;
        default: return ERROR_WRITE_FAULT;
    }
}

void SetErrno(int e) { SetLastError(FileErrorFromErrno(e)); }

std::shared_ptr<KFile> LookupFile(HANDLE h) { return KLookupAs<KFile>(h, kKFile); }

// ---- fault seam ----
std::mutex gFaultLock;
int gShortCalls = 0;
uint32_t gShortBytes = 0;
int gFailErrno = 0;

// One host write, shaped by the fault seam when a test armed it.
ssize_t HostWrite(int fd, const void* buf, size_t n) {
    {
        std::lock_guard<std::mutex> g(gFaultLock);
        if (gShortCalls > 0) {
            --gShortCalls;
            if (n > gShortBytes) n = gShortBytes;
        } else if (gFailErrno != 0) {
            errno = gFailErrno;
            gFailErrno = 0;
            return -1;
        }
    }
    return write(fd, buf, n);
}

bool InsideRoot(const std::string& real, const std::string& root) {
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                            real[root.size()] == '/');
}

bool ReadOnlyMode(mode_t m) { return (m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Whether a new opener with (access, share) may join those of the file.
bool ShareAllows(const std::vector<Opener>& v, DWORD access, DWORD share) {
    for (const Opener& o : v) {
        if ((access & GENERIC_READ) && !(o.share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(o.share & FILE_SHARE_WRITE)) return false;
        if ((o.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((o.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

}  // namespace

bool FilesMapConfined(const char* dosPath, char* out, size_t size) {
    if (!DriveMapPath(dosPath, out, size)) return false;
    char rootReal[PATH_MAX];
    if (!realpath(DriveRoot(), rootReal)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The file itself when it is there (a link at the end is followed),
    // else the folder that would hold it.
    std::string probe = out;
    char real[PATH_MAX];
    if (!realpath(probe.c_str(), real)) {
        size_t slash = probe.rfind('/');
        if (slash == std::string::npos || !realpath(probe.substr(0, slash).c_str(), real)) {
            return true;  // nothing there to lead anywhere; the open reports it
        }
    }
    if (!InsideRoot(real, rootReal)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

int FilesHostFd(HANDLE file) {
    std::shared_ptr<KFile> f = LookupFile(file);
    return f ? f->fd : -1;
}

void FilesInjectWriteFaults(int shortCalls, uint32_t shortBytes, int failErrno) {
    std::lock_guard<std::mutex> g(gFaultLock);
    gShortCalls = shortCalls;
    gShortBytes = shortBytes;
    gFailErrno = failErrno;
}

void FilesClearFaults() { FilesInjectWriteFaults(0, 0, 0); }

namespace {

// Names that were opened before, mapped to their host paths, so that a file
// opened again and again is not looked up component by component each time.
// A hit is only ever opened with no symbolic link on the way (so it cannot
// lead outside), and a hit that no longer opens is looked up afresh.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
std::mutex gNameCacheLock;
std::string gNameCacheRoot;  // the drive folder the names were mapped under
std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> gNameCache;
constexpr size_t kNameCacheMax = 256;

// Copies the host path of a name opened before into real (PATH_MAX bytes).
bool CacheLookup(const char* name, char* real) {
    const char* root = DriveRoot();
    std::lock_guard<std::mutex> g(gNameCacheLock);
    if (gNameCacheRoot != root) {  // another folder stands for "C:" now
        gNameCache.clear();
        gNameCacheRoot = root;
        return false;
    }
    auto it = gNameCache.find(std::string_view(name));
    if (it == gNameCache.end() || it->second.size() >= PATH_MAX) return false;
    memcpy(real, it->second.c_str(), it->second.size() + 1);
    return true;
}

void CacheStore(const char* name, const char* real) {
    const char* root = DriveRoot();
    std::lock_guard<std::mutex> g(gNameCacheLock);
    if (gNameCacheRoot != root) {
        gNameCache.clear();
        gNameCacheRoot = root;
    }
    if (gNameCache.size() >= kNameCacheMax) gNameCache.clear();
    gNameCache[name] = real;
}

int OpenWithoutLinks(const char* real, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, real, &how, sizeof how));
}

int HostAccess(DWORD access) {
    return access == GENERIC_READ ? O_RDONLY : access == GENERIC_WRITE ? O_WRONLY : O_RDWR;
}

// Everything after the host open: the checks that need the open file, the
// share table, truncation, and the handle.
HANDLE FinishOpen(int fd, DWORD access, DWORD share, DWORD disposition, bool existed) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        SetErrno(e);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISREG(st.st_mode) || (existed && (access & GENERIC_WRITE) && ReadOnlyMode(st.st_mode))) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    FileKey key(st.st_dev, st.st_ino);
    std::shared_ptr<KFile> file;
    {
        std::lock_guard<std::mutex> g(gShareLock);
        auto& v = ShareTable()[key];
        if (!ShareAllows(v, access, share)) {
            if (v.empty()) ShareTable().erase(key);
            close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        file = std::make_shared<KFile>(fd, access, key);
        v.push_back(Opener{file.get(), access, share & (FILE_SHARE_READ | FILE_SHARE_WRITE)});
    }
    // Truncation comes only after the share check, so a refused open changes nothing.
    if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (ftruncate(fd, 0) != 0) {
            SetErrno(errno);
            return INVALID_HANDLE_VALUE;  // the file's destructor closes and unlists
        }
    }
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return KNewHandle(std::move(file));
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                                     DWORD attributes, HANDLE templateFile) {
    (void)security;
    (void)templateFile;
    access &= GENERIC_READ | GENERIC_WRITE;
    if (!name || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !(access & GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int baseFlags = O_CLOEXEC | O_NOCTTY;
    bool reopen = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
    if (reopen) {
        char cached[PATH_MAX];
        if (CacheLookup(name, cached)) {
            int fd = OpenWithoutLinks(cached, baseFlags | HostAccess(access));
            if (fd >= 0) return FinishOpen(fd, access, share, disposition, true);
        }
    }

    char real[PATH_MAX];
    if (!FilesMapConfined(name, real, sizeof real)) return INVALID_HANDLE_VALUE;
    struct stat st;
    bool exists = stat(real, &st) == 0;
    if (!exists && errno == ENOENT) {
        // A missing folder on the way is "path not found".
        std::string s = real;
        size_t slash = s.rfind('/');
        struct stat pst;
        if (slash != std::string::npos && stat(s.substr(0, slash).c_str(), &pst) != 0) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (exists) {
        if (!S_ISREG(st.st_mode)) {  // folders, and devices or pipes whose open could block
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
    } else if (reopen) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int flags = baseFlags;
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) flags |= O_CREAT;
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd = open(real, flags | HostAccess(access), mode);
    if (fd < 0) {
        SetErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = FinishOpen(fd, access, share, disposition, exists);
    if (h != INVALID_HANDLE_VALUE && reopen) CacheStore(name, real);
    return h;
}

extern "C" BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read, void* overlapped) {
    (void)overlapped;
    if (read) *read = 0;
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    if (!(f->access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD done = 0;
    while (done < count) {
        ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read) *read = done;
            SetErrno(errno);
            return FALSE;
        }
        if (n == 0) break;  // end of file: success with fewer bytes
        done += static_cast<DWORD>(n);
    }
    if (read) *read = done;
    return TRUE;
}

// Every byte is written or the call fails: a host write that comes back
// short is continued, and one that makes no progress is the disk being full.
extern "C" BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, void* overlapped) {
    (void)overlapped;
    if (written) *written = 0;
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    if (!(f->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD done = 0;
    while (done < count) {
        ssize_t n = HostWrite(f->fd, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written) *written = done;
            SetErrno(n == 0 ? ENOSPC : errno);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written) *written = done;
    return TRUE;
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return INVALID_SET_FILE_POINTER;
    int64_t d = distanceHigh ? (static_cast<int64_t>(*distanceHigh) << 32) | static_cast<uint32_t>(distance)
                             : static_cast<int64_t>(distance);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    off_t base = 0;
    if (whence == SEEK_CUR) base = lseek(f->fd, 0, SEEK_CUR);
    if (whence == SEEK_END) {
        struct stat st;
        base = fstat(f->fd, &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) {
        SetErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t target = static_cast<int64_t>(base) + d;
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(f->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        SetErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(target >> 32);
    SetLastError(ERROR_SUCCESS);  // a low word of all ones is then a position
    return static_cast<DWORD>(target);
}

extern "C" DWORD WINAPI GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return INVALID_FILE_SIZE;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        SetErrno(errno);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE h) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    if (!(f->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd, pos) != 0) {
        SetErrno(errno);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE h) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    if (!(f->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (fsync(f->fd) != 0) {
        SetErrno(errno);
        return FALSE;
    }
    return TRUE;
}

namespace {

uint64_t Join(DWORD low, DWORD high) { return static_cast<uint64_t>(high) << 32 | low; }

// The descriptor that holds a handle's locks; the caller holds lockMu.
int LockDescriptor(KFile* f) {
    if (f->access & GENERIC_WRITE) return f->fd;
    if (f->lockFd < 0) {
        std::string self = "/proc/self/fd/" + std::to_string(f->fd);
        f->lockFd = open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    return f->lockFd >= 0 ? f->lockFd : f->fd;
}

// An exclusive open-file lock (or its release) on [offset, offset+count).
bool HostLock(int fd, short type, uint64_t offset, uint64_t count) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(count);
    fl.l_pid = 0;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    // A descriptor the host opened read-only can hold only a shared lock.
    if (type == F_WRLCK && errno == EBADF) {
        fl.l_type = F_RDLCK;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    }
    return false;
}

bool BadRange(uint64_t offset, uint64_t count) {
    return count == 0 || offset > static_cast<uint64_t>(INT64_MAX) || count > static_cast<uint64_t>(INT64_MAX) - offset;
}

}  // namespace

extern "C" BOOL WINAPI LockFile(HANDLE h, DWORD offsetLow, DWORD offsetHigh, DWORD countLow, DWORD countHigh) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    uint64_t off = Join(offsetLow, offsetHigh), len = Join(countLow, countHigh);
    if (BadRange(off, len)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(f->lockMu);
    // Locks of one handle never overlap either, as the kernel's do not.
    for (auto& r : f->ranges) {
        if (off < r.first + r.second && r.first < off + len) {
            SetLastError(ERROR_LOCK_VIOLATION);
            return FALSE;
        }
    }
    if (!HostLock(LockDescriptor(f.get()), F_WRLCK, off, len)) {
        SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : FileErrorFromErrno(errno));
        return FALSE;
    }
    f->ranges.emplace_back(off, len);
    return TRUE;
}

extern "C" BOOL WINAPI UnlockFile(HANDLE h, DWORD offsetLow, DWORD offsetHigh, DWORD countLow, DWORD countHigh) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return FALSE;
    uint64_t off = Join(offsetLow, offsetHigh), len = Join(countLow, countHigh);
    std::lock_guard<std::mutex> g(f->lockMu);
    for (size_t i = 0; i < f->ranges.size(); ++i) {
        if (f->ranges[i].first == off && f->ranges[i].second == len) {
            if (!HostLock(LockDescriptor(f.get()), F_UNLCK, off, len)) {
                SetErrno(errno);
                return FALSE;
            }
            f->ranges.erase(f->ranges.begin() + static_cast<long>(i));
            return TRUE;
        }
    }
    SetLastError(ERROR_NOT_LOCKED);  // only a range locked exactly so unlocks
    return FALSE;
}

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR name) {
    char real[PATH_MAX];
    if (!FilesMapConfined(name, real, sizeof real)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(real, &st) != 0) {
        SetErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | (ReadOnlyMode(st.st_mode) ? FILE_ATTRIBUTE_READONLY : 0);
    return ReadOnlyMode(st.st_mode) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// The read-only attribute is the absence of every write bit.
extern "C" BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes) {
    char real[PATH_MAX];
    if (!FilesMapConfined(name, real, sizeof real)) return FALSE;
    struct stat st;
    if (stat(real, &st) != 0) {
        SetErrno(errno);
        return FALSE;
    }
    mode_t m = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        m &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if (ReadOnlyMode(m)) {
        m |= S_IWUSR;
    }
    if (chmod(real, m) != 0) {
        SetErrno(errno);
        return FALSE;
    }
    return TRUE;
}

extern "C" UINT WINAPI SetErrorMode(UINT mode) {
    static std::mutex mu;
    static UINT current = 0;
    std::lock_guard<std::mutex> g(mu);
    UINT before = current;
    current = mode;
    return before;
}
