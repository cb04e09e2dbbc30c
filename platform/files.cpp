// Win32-style files over POSIX descriptors. Each handle is a kernel object
// of its own around one descriptor; the share table, keyed by the file's
// device and inode, holds the access and share modes of every open handle
// so that a new open can be refused as the kernel refuses it. Names are
// resolved by the confined walk of platform/confine.h.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/confine.h"
#include "platform/files_seam.h"
#include "platform/kobject.h"

namespace {

typedef std::pair<dev_t, ino_t> FileKey;

struct KFile;

// The share table: every open file in a chain, so that an open or close
// allocates nothing for it. A file's device and inode are found (fstat)
// only when some check needs them: while no open handle's modes could
// conflict with a new one, the new one is listed without them, and the
// first check that could find a conflict keys every such handle first.
// Guarded by gShareLock, which is also held across the host open of a name
// and across DeleteFileA's and MoveFileA's check and change, so that those
// cannot fall between.
std::mutex gShareLock;
constexpr size_t kShareBuckets = 256;
struct ShareTable {
    KFile* buckets[kShareBuckets];
    KFile* unkeyed;  // handles whose file is not known yet
    // Open handles that read, write, keep others from reading, from writing.
    uint32_t readers, writers, denyRead, denyWrite;
} gShares;

size_t BucketOf(const FileKey& k) {
    uint64_t h = static_cast<uint64_t>(k.second) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.first);
    return static_cast<size_t>(h >> 56) % kShareBuckets;
}

struct KFile : KObject {
    int fd;
    DWORD access;
    DWORD share;  // FILE_SHARE_READ and FILE_SHARE_WRITE only
    bool listed = false;  // in gShares (set and read under gShareLock)
    bool keyed = false;
    FileKey key{};
    KFile* nextSharer = nullptr;                        // its chain in gShares
    std::mutex lockMu;                                  // guards ranges and lockFd
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // locked by this handle
    // An exclusive lock needs a writable descriptor: a handle that only
    // reads gets a second, writable description of its file for its locks.
    int lockFd = -1;
    // The file's device and inode once asked for (FilesIdentityOf): an open
    // descriptor's file never changes. Guarded by lockMu.
    bool idKnown = false;
    FileKey id{};
    KFile(int f, DWORD a, DWORD s) : KObject(kKFile), fd(f), access(a), share(s) {}
    ~KFile() override;
    DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
};

KFile** ChainOf(KFile* f) { return f->keyed ? &gShares.buckets[BucketOf(f->key)] : &gShares.unkeyed; }

void CountLocked(const KFile* f, int d) {
    if (f->access & GENERIC_READ) gShares.readers += d;
    if (f->access & GENERIC_WRITE) gShares.writers += d;
    if (!(f->share & FILE_SHARE_READ)) gShares.denyRead += d;
    if (!(f->share & FILE_SHARE_WRITE)) gShares.denyWrite += d;
}

void LinkLocked(KFile* f) {
    KFile** chain = ChainOf(f);
    f->nextSharer = *chain;
    *chain = f;
    f->listed = true;
}

// A handle refused while the table was being checked was never listed, and
// goes with gShareLock still held by the check.
KFile::~KFile() {
    if (listed) {
        std::lock_guard<std::mutex> g(gShareLock);
        for (KFile** p = ChainOf(this); *p; p = &(*p)->nextSharer) {
            if (*p == this) {
                *p = nextSharer;
                CountLocked(this, -1);
                break;
            }
        }
    }
    if (lockFd >= 0) close(lockFd);
    close(fd);  // also drops its open-file locks
}

// Finds the file of every handle listed without it; the caller holds gShareLock.
void KeyAllLocked() {
    while (KFile* f = gShares.unkeyed) {
        struct stat st;
        gShares.unkeyed = f->nextSharer;
        // An open descriptor's file does not change; fstat of one fails only
        // for want of memory, and such a handle then counts as its own file.
        f->key = fstat(f->fd, &st) == 0 ? FileKey(st.st_dev, st.st_ino) : FileKey(0, static_cast<ino_t>(f->fd));
        f->keyed = true;
        LinkLocked(f);
    }
}

// Whether a new opener with (access, share) could conflict with any open
// handle at all, whatever its file; the caller holds gShareLock.
bool MayConflictLocked(DWORD access, DWORD share) {
    return ((access & GENERIC_READ) && gShares.denyRead) || ((access & GENERIC_WRITE) && gShares.denyWrite) ||
           (!(share & FILE_SHARE_READ) && gShares.readers) || (!(share & FILE_SHARE_WRITE) && gShares.writers);
}

DWORD FileErrorFromErrno(int e) {
    switch (e) {
        case 0: return ERROR_SUCCESS;
        case ENOENT:
        case ELOOP: return ERROR_FILE_NOT_FOUND;  // ELOOP: the name turned into a link, which is not followed
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ENXIO: return ERROR_ACCESS_DENIED;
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

// ---- fault seams ----
std::mutex gFaultLock;
int gShortCalls = 0;
uint32_t gShortBytes = 0;
int gFailErrno = 0;
// Armed step fault: steps left until it strikes (0: none), and what it does.
std::atomic<int> gStepsLeft{0};
int gStepErrno = 0;  // 0: end the process
FilesStep gStepHit = kFilesStepNone;

void ArmStep(int n, int failErrno) {
    std::lock_guard<std::mutex> g(gFaultLock);
    gStepErrno = failErrno;
    gStepHit = kFilesStepNone;
    gStepsLeft.store(n > 0 ? n : 0);
}

std::atomic<FilesWriteObserver> gWriteObserver{nullptr};

// One host write, at offset at (-1: at the descriptor's position), shaped by
// the fault seams when a test armed them.
ssize_t HostWrite(int fd, const void* buf, size_t n, int64_t at = -1) {
    if (FilesWriteObserver o = gWriteObserver.load()) o(n);
    if (int e = FilesStepCheck(kFilesStepWrite, fd, buf, n, at)) {
        errno = e;
        return -1;
    }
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
    return at < 0 ? write(fd, buf, n) : pwrite(fd, buf, n, static_cast<off_t>(at));
}

bool ReadOnlyMode(mode_t m) { return (m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Whether a new opener with (access, share) may join those of the file;
// the caller holds gShareLock and has keyed every handle.
bool ShareAllowsLocked(const FileKey& key, DWORD access, DWORD share) {
    for (KFile* o = gShares.buckets[BucketOf(key)]; o; o = o->nextSharer) {
        if (o->key != key) continue;
        if ((access & GENERIC_READ) && !(o->share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(o->share & FILE_SHARE_WRITE)) return false;
        if ((o->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((o->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

int HostAccess(DWORD access) {
    return access == GENERIC_READ ? O_RDONLY : access == GENERIC_WRITE ? O_WRONLY : O_RDWR;
}

// The checks that need the open file, and its entry in the share table; the
// caller holds gShareLock. knownRegular: the name was found a regular file
// (a remembered one), so that a reader that no handle could conflict with
// needs no fstat (should another program have put a folder or a pipe in its
// place since, the first read says so). Null with the last error set (and
// fd closed).
std::shared_ptr<KFile> RegisterLocked(int fd, DWORD access, DWORD share, bool existed, bool knownRegular) {
    share &= FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool conflict = MayConflictLocked(access, share);
    auto file = std::make_shared<KFile>(fd, access, share);
    if (!knownRegular || conflict || (access & GENERIC_WRITE)) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            SetErrno(errno);
            return nullptr;  // the file's destructor closes
        }
        if (!S_ISREG(st.st_mode) || (existed && (access & GENERIC_WRITE) && ReadOnlyMode(st.st_mode))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        file->key = FileKey(st.st_dev, st.st_ino);
        file->keyed = true;
        if (conflict) {
            KeyAllLocked();
            if (!ShareAllowsLocked(file->key, access, share)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return nullptr;
            }
        }
    }
    LinkLocked(file.get());
    CountLocked(file.get(), 1);
    return file;
}

// Truncation and the handle, after the share check so that a refused open
// changes nothing.
HANDLE FinishOpen(std::shared_ptr<KFile> file, DWORD disposition, bool existed) {
    if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (ftruncate(file->fd, 0) != 0) {
            SetErrno(errno);
            return INVALID_HANDLE_VALUE;  // the file's destructor closes and unlists
        }
    }
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return KNewHandle(std::move(file));
}

// A name opened before, opened again in one host call; null when it is not
// remembered or no longer opens there (*tried false), else the result.
HANDLE OpenRemembered(LPCSTR name, DWORD access, DWORD share, DWORD disposition, bool* tried) {
    std::shared_ptr<KFile> file;
    {
        std::lock_guard<std::mutex> g(gShareLock);
        int fd = ConfineOpenRemembered(name, HostAccess(access));
        *tried = fd >= 0;
        if (fd < 0) return INVALID_HANDLE_VALUE;
        file = RegisterLocked(fd, access, share, true, true);
    }
    if (!file) return INVALID_HANDLE_VALUE;
    return FinishOpen(std::move(file), disposition, true);
}

}  // namespace

int FilesHostFd(HANDLE file) {
    std::shared_ptr<KFile> f = LookupFile(file);
    return f ? f->fd : -1;
}

FilesShareLock::FilesShareLock() { gShareLock.lock(); }
FilesShareLock::~FilesShareLock() { gShareLock.unlock(); }

bool FilesWriteDeniedLocked(const struct stat& st) {
    if (!gShares.denyWrite) return false;
    KeyAllLocked();
    FileKey key(st.st_dev, st.st_ino);
    for (KFile* o = gShares.buckets[BucketOf(key)]; o; o = o->nextSharer)
        if (o->key == key && !(o->share & FILE_SHARE_WRITE)) return true;
    return false;
}

void FilesInjectWriteFaults(int shortCalls, uint32_t shortBytes, int failErrno) {
    std::lock_guard<std::mutex> g(gFaultLock);
    gShortCalls = shortCalls;
    gShortBytes = shortBytes;
    gFailErrno = failErrno;
}

void FilesClearFaults() {
    FilesInjectWriteFaults(0, 0, 0);
    ArmStep(0, 0);
}

void FilesObserveWrites(FilesWriteObserver observer) { gWriteObserver.store(observer); }

void FilesFailAtStep(int n, int failErrno) { ArmStep(n, failErrno); }
void FilesEndAtStep(int n) { ArmStep(n, 0); }

FilesStep FilesStepHit() {
    std::lock_guard<std::mutex> g(gFaultLock);
    return gStepHit;
}

int FilesStepCheck(FilesStep kind, int fd, const void* buf, size_t n, int64_t at) {
    if (gStepsLeft.load(std::memory_order_relaxed) == 0) return 0;
    std::lock_guard<std::mutex> g(gFaultLock);
    if (gStepsLeft.load() == 0 || gStepsLeft.fetch_sub(1) != 1) return 0;
    gStepHit = kind;
    if (gStepErrno) return gStepErrno;
    if (fd >= 0 && n > 1) {
        ssize_t half = at < 0 ? write(fd, buf, n / 2) : pwrite(fd, buf, n / 2, static_cast<off_t>(at));
        (void)half;
    }
    _exit(kFilesStepExit);
}

// ---- saves that replace a file ----

HANDLE FilesCreateBeside(LPCSTR name, DWORD access, DWORD share, char* temp, size_t size) {
    static std::atomic<uint32_t> counter{0};
    if (!name || !temp || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A name left by a process that had this id before is passed over.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        int len = snprintf(temp, size, "%s~%u-%u", name, static_cast<unsigned>(GetCurrentProcessId()),
                           static_cast<unsigned>(n));
        if (len < 0 || static_cast<size_t>(len) >= size) {
            temp[0] = 0;
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = CreateFileA(temp, access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

BOOL FilesFlushFolder(LPCSTR name) {
    ConfineName at;
    if (!ConfineResolve(name, kConfineNoFollow, &at)) return FALSE;
    int e = FilesStepCheck(kFilesStepFlush);
    if (!e) e = ConfineFlushFolder(at);
    if (e) {
        SetErrno(e);
        return FALSE;
    }
    return TRUE;
}

BOOL FilesIdentityOf(HANDLE file, uint64_t* volume, uint64_t* index) {
    std::shared_ptr<KFile> f = LookupFile(file);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> g(f->lockMu);
    if (!f->idKnown) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) {
            SetErrno(errno);
            return FALSE;
        }
        f->id = FileKey(st.st_dev, st.st_ino);
        f->idKnown = true;
    }
    *volume = static_cast<uint64_t>(f->id.first);
    *index = static_cast<uint64_t>(f->id.second);
    return TRUE;
}

BOOL FilesModesOf(HANDLE file, DWORD* access, DWORD* share) {
    std::shared_ptr<KFile> f = LookupFile(file);
    if (!f) return FALSE;
    if (access) *access = f->access;
    if (share) *share = f->share;
    return TRUE;
}

DWORD FilesDriveName(HANDLE file, char* buffer, DWORD size) {
    std::shared_ptr<KFile> f = LookupFile(file);
    if (!f) return 0;
    // The host follows the file through renames; a removed one has no name.
    struct stat st;
    char host[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(f->fd);
    ssize_t n = readlink(self.c_str(), host, sizeof host - 1);
    if (fstat(f->fd, &st) != 0 || n <= 0) {
        SetErrno(errno);
        return 0;
    }
    host[n] = 0;
    std::string root = ConfineRootPath();
    if (root.empty() || root.back() != '/') root += '/';
    if (st.st_nlink == 0 || strncmp(host, root.c_str(), root.size()) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string name = "C:\\" + std::string(host + root.size());
    for (char& c : name)
        if (c == '/') c = '\\';
    if (name.size() >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    return static_cast<DWORD>(name.size());
}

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
    bool reopen = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
    if (reopen) {
        bool tried = false;
        HANDLE h = OpenRemembered(name, access, share, disposition, &tried);
        if (tried) return h;
    }

    ConfineName at;
    if (!ConfineResolve(name, kConfineFollow, &at)) return INVALID_HANDLE_VALUE;
    bool exists = at.exists;
    if (exists) {
        // Folders, and devices or pipes whose open could block.
        if (at.IsRoot() || !S_ISREG(at.st.st_mode)) {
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
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    std::shared_ptr<KFile> file;
    {
        std::lock_guard<std::mutex> g(gShareLock);
        // A missing name is created only as a new file of that folder: never
        // through a link put there since, nor over a file made meanwhile.
        int fd = -1;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!exists && (errno = FilesStepCheck(kFilesStepCreate)) != 0) break;
            fd = ConfineOpen(at, HostAccess(access) | (exists ? 0 : O_CREAT | O_EXCL), mode);
            if (fd >= 0 || reopen || disposition == CREATE_NEW) break;
            // Made or removed by someone else since it was resolved: the
            // disposition decides again.
            if (errno == EEXIST && !exists) {
                exists = true;
            } else if (errno == ENOENT && exists) {
                exists = false;
            } else {
                break;
            }
        }
        if (fd < 0) {
            SetErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        file = RegisterLocked(fd, access, share, exists, false);
    }
    if (!file) return INVALID_HANDLE_VALUE;
    HANDLE h = FinishOpen(std::move(file), disposition, exists);
    if (h != INVALID_HANDLE_VALUE && reopen) ConfineRemember(name, at);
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

namespace {

// The file of a positioned read or write with that access, or null (the
// error set) when the handle lacks it or the range runs past 2^63.
std::shared_ptr<KFile> PositionedFile(HANDLE h, DWORD access, uint64_t offset, DWORD count) {
    std::shared_ptr<KFile> f = LookupFile(h);
    if (!f) return nullptr;
    if (!(f->access & access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return f;
}

}  // namespace

BOOL FilesReadAt(HANDLE h, uint64_t offset, LPVOID buffer, DWORD count, LPDWORD read) {
    if (read) *read = 0;
    std::shared_ptr<KFile> f = PositionedFile(h, GENERIC_READ, offset, count);
    if (!f) return FALSE;
    DWORD done = 0;
    while (done < count) {
        ssize_t n = pread(f->fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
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

BOOL FilesWriteAt(HANDLE h, uint64_t offset, LPCVOID buffer, DWORD count, LPDWORD written) {
    if (written) *written = 0;
    std::shared_ptr<KFile> f = PositionedFile(h, GENERIC_WRITE, offset, count);
    if (!f) return FALSE;
    DWORD done = 0;
    while (done < count) {
        ssize_t n = HostWrite(f->fd, static_cast<const char*>(buffer) + done, count - done,
                              static_cast<int64_t>(offset + done));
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
    // Asking where the file is moves nothing: one host call answers it.
    if (whence == SEEK_CUR && d == 0 && base >= 0) {
        if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<int64_t>(base) >> 32);
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(static_cast<uint64_t>(base));
    }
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
    int e = FilesStepCheck(kFilesStepFlush);
    if (!e && fsync(f->fd) != 0) e = errno;
    if (e) {
        SetErrno(e);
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
    ConfineName at;
    if (!ConfineResolve(name, kConfineFollow, &at)) return INVALID_FILE_ATTRIBUTES;
    if (!at.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    const struct stat& st = at.st;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | (ReadOnlyMode(st.st_mode) ? FILE_ATTRIBUTE_READONLY : 0);
    return ReadOnlyMode(st.st_mode) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// The read-only attribute is the absence of every write bit.
extern "C" BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes) {
    ConfineName at;
    if (!ConfineResolve(name, kConfineFollow, &at)) return FALSE;
    if (!at.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    mode_t m = at.st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        m &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if (ReadOnlyMode(m)) {
        m |= S_IWUSR;
    }
    int e = ConfineChmod(at, m);
    if (e) {
        SetErrno(e);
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
