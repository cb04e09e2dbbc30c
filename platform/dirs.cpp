// Folder and volume calls over POSIX. Every drive path is resolved by the
// confined walk of platform/confine.h, which also makes each call's last
// step, so a name is found ignoring case and cannot leave the drive's folder.
#include "platform/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/confine.h"
#include "platform/drive.h"
#include "platform/files_seam.h"

namespace {

constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;  // 1970 in 100 ns since 1601

// The file flag chooses how a missing name is reported: as a missing file, or as a missing path
// where the folder may be at fault. Codes without a case of their own, such as EACCES, EPERM or
// EROFS, end as access denied.
DWORD ErrFromErrno(int e, bool file) {
    switch (e) {
        case ENOENT:
        case ELOOP: return file ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;  // ELOOP: a name turned into a link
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

// Resolves a name that must be there.
bool ResolveExisting(const char* dos, ConfineLast last, ConfineName* at) {
    // The walk also succeeds when only the last component is missing, so exists needs its own test
    // afterwards.
    if (!ConfineResolve(dos, last, at)) return false;
    if (!at->exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

// One write bit for anybody is enough to make a file writable: 0444 is read-only, 0464 is not.
bool ReadOnlyMode(mode_t m) { return !(m & (S_IWUSR | S_IWGRP | S_IWOTH)); }

FILETIME ToFileTime(const struct timespec& t) {
    // Seconds before 1970 are negative; converted to unsigned they wrap, and the sum wraps back to
    // the right value. For example, -1 s gives the epoch constant less 10,000,000. Nanoseconds are
    // cut to whole 100 ns units, so 199 counts as 1.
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
    if (ReadOnlyMode(st.st_mode)) a |= FILE_ATTRIBUTE_READONLY;
    // The normal attribute is reported only when no other one applies, never combined with them.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

void Fill(const std::string& name, const struct stat& st, WIN32_FIND_DATAA* d) {
    // Clearing the record first also settles what is not filled in below: the creation time stays
    // zero, a folder's size stays zero, and the copied name is followed by a NUL.
    memset(d, 0, sizeof *d);
    d->dwFileAttributes = Attributes(st);
    d->ftLastAccessTime = ToFileTime(st.st_atim);
    d->ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        d->nFileSizeLow = static_cast<DWORD>(size);
    }
    // A longer name is cut to MAX_PATH - 1 bytes, which keeps the last byte for the NUL.
    size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    memcpy(d->cFileName, name.data(), n);
}

// A search's results, taken at FindFirstFileA; the handle points at it.
struct FindState {
    uint32_t magic;
    std::vector<ConfineEntry> entries;
    // Index of the entry that the next FindNextFileA hands out. It never passes entries.size().
    size_t next;
    bool listed;           // a folder's listing, not one entry's lookup
    struct stat folder {};  // the listed folder's status
};
constexpr uint32_t kFindMagic = 0x46696E64;  // "Find"

bool IsWild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool Matches(const std::string& pattern, const char* name) {
    // "*.*" has to match names without a dot as well, which fnmatch would refuse. This shortcut
    // also lets names that begin with a dot through.
    if (pattern == "*" || pattern == "*.*") return true;
    // Case is ignored, so "*.LOG" finds "a.log". FNM_PERIOD makes a leading dot match only a
    // literal dot, so "*.txt" does not find ".txt".
    return fnmatch(pattern.c_str(), name, FNM_CASEFOLD | FNM_PERIOD) == 0;
}

// The entries of the folder text names that match pattern, "." and ".."
// first; false with the last error set.
bool ListFolder(const std::string& folderText, const std::string& pattern, std::vector<ConfineEntry>* out,
                struct stat* folderStatus) {
    ConfineName folder;
    if (!ConfineResolve(folderText.c_str(), kConfineFollow, &folder)) {
        // Only errors about rights or resources are passed on. The others, a followed link that
        // leads outside included, become "path not found", so that "file not found" from a
        // wildcard search means that the folder was read and held nothing to report.
        DWORD e = GetLastError();
        SetLastError(e == ERROR_ACCESS_DENIED || e == ERROR_TOO_MANY_OPEN_FILES || e == ERROR_NOT_ENOUGH_MEMORY
                         ? e
                         : ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The walk accepts a missing last component or a plain file; neither can be listed.
    if (!folder.exists || !S_ISDIR(folder.st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *folderStatus = folder.st;
    std::vector<ConfineEntry> all;
    if (int e = ConfineList(folder, &all)) {
        DWORD err = ErrFromErrno(e, false);
        SetLastError(err == ERROR_ACCESS_DENIED ? err : ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<ConfineEntry> dots, rest;
    for (ConfineEntry& en : all) {
        bool dot = en.name == "." || en.name == "..";
        // The dot entries bypass the pattern, so a search in a folder below the root yields them
        // even when no other name matches.
        if (!dot && !Matches(pattern, en.name.c_str())) continue;
        (dot ? dots : rest).push_back(std::move(en));
    }
    // The host may give ".." before "."; there are at most two dot entries, so exchanging first
    // and last puts them in order.
    if (!dots.empty() && dots[0].name != ".") std::swap(dots[0], dots.back());
    *out = std::move(dots);
    out->insert(out->end(), rest.begin(), rest.end());
    return true;
}

}  // namespace

// Wildcards count only in the last component. With one, the whole folder is read here and kept
// behind the handle, so later changes on disk do not show in FindNextFileA; without one, the
// result is a single entry. The caller owns the handle and gives it back to FindClose.
extern "C" HANDLE WINAPI FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string text = pattern;
    // Both kinds of slash separate. "C:\logs\*.txt" splits into the folder text "C:\logs\" and the
    // pattern "*.txt".
    size_t sep = text.find_last_of("\\/");
    std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
    std::vector<ConfineEntry> entries;
    struct stat folder {};
    bool listed = IsWild(last);
    if (listed) {
        if (!ListFolder(sep == std::string::npos ? "" : text.substr(0, sep + 1), last, &entries, &folder))
            return INVALID_HANDLE_VALUE;
    } else {
        // One entry, listed under its own name: a link shows what it leads to.
        ConfineName at;
        if (!ConfineResolve(pattern, kConfineFollow, &at)) return INVALID_HANDLE_VALUE;
        // The root has no name of its own that could be reported, so it is treated like a missing
        // entry.
        if (at.IsRoot() || !at.exists) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // For a followed link, entry is the link's own name while st describes its target.
        entries.push_back(ConfineEntry{at.entry, at.st});
    }
    if (entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The search starts at index 1 because entry 0 is returned by this very call.
    auto* fs = new FindState{kFindMagic, std::move(entries), 1, listed, folder};
    Fill(fs->entries[0].name, fs->entries[0].st, data);
    return fs;
}

extern "C" BOOL WINAPI FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    auto* fs = static_cast<FindState*>(find);
    // INVALID_HANDLE_VALUE is no address of a FindState, so it must be ruled out before magic is
    // read through the pointer.
    if (!fs || find == INVALID_HANDLE_VALUE || fs->magic != kFindMagic || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index is left alone at the end, so further calls keep answering "no more files".
    if (fs->next >= fs->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(fs->entries[fs->next].name, fs->entries[fs->next].st, data);
    ++fs->next;
    return TRUE;
}

// Device and inode together identify the listed folder however its path was spelled. A search for
// a single name has no folder status, so it answers false and leaves both outputs untouched.
bool FindFolderIdentity(HANDLE find, uint64_t* device, uint64_t* inode) {
    auto* fs = static_cast<FindState*>(find);
    if (!fs || find == INVALID_HANDLE_VALUE || fs->magic != kFindMagic || !fs->listed) return false;
    *device = static_cast<uint64_t>(fs->folder.st_dev);
    *inode = static_cast<uint64_t>(fs->folder.st_ino);
    return true;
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

namespace {

// Moves a name (a link itself, not its target); with replace a file at the
// destination is replaced. Both names' files are checked against the open
// handles under the share table's lock, with the rename.
BOOL Move(LPCSTR from, LPCSTR to, bool replace) {
    ConfineName a, b;
    // Neither last component is followed, so a link at the source is what moves, and a link at the
    // destination is itself the name in question.
    if (!ConfineResolve(from, kConfineNoFollow, &a) || !ConfineResolve(to, kConfineNoFollow, &b)) return FALSE;
    if (a.IsRoot() || b.IsRoot()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Taken before the status calls below, which read both names afresh: what the walk saw may
    // have changed while this call waited for the lock.
    FilesShareLock lock;
    struct stat sa, sb;
    if (int e = ConfineStat(a, &sa)) {
        SetLastError(ErrFromErrno(e, true));
        return FALSE;
    }
    // Any failure here counts as no destination, and the rename then has the last word. Only a
    // destination about to be replaced is tested for the read-only attribute; a read-only source
    // may still be moved.
    bool destination = ConfineStat(b, &sb) == 0;
    // The engine runs as root: the read-only attribute is this layer's to keep.
    if (replace && destination && (S_ISDIR(sb.st_mode) || ReadOnlyMode(sb.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // An existing destination matters here only with replace. Without it, ConfineRename answers
    // EEXIST, which is reported as "already exists".
    if (FilesWriteDeniedLocked(sa) || (replace && destination && FilesWriteDeniedLocked(sb))) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    // A nonzero answer skips the rename and is reported as if the rename had failed with that
    // errno value.
    int e = FilesStepCheck(kFilesStepRename);
    if (!e) e = ConfineRename(a, b, replace);
    if (e) {
        SetLastError(ErrFromErrno(e, false));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) { return Move(from, to, false); }

extern "C" BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    // Of the flags only the replace bit has an effect; the others are ignored.
    return Move(from, to, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
}

extern "C" BOOL WINAPI GetFileAttributesExA(LPCSTR name, int level, void* info) {
    if (level != GetFileExInfoStandard || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ConfineName at;
    if (!ResolveExisting(name, kConfineFollow, &at)) return FALSE;
    WIN32_FIND_DATAA d;
    // Fill serves only as the converter from host status to attributes, times and size, so it gets
    // no name. The creation time copied below is therefore zero.
    Fill(std::string(), at.st, &d);
    auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    out->dwFileAttributes = d.dwFileAttributes;
    out->ftCreationTime = d.ftCreationTime;
    out->ftLastAccessTime = d.ftLastAccessTime;
    out->ftLastWriteTime = d.ftLastWriteTime;
    out->nFileSizeHigh = d.nFileSizeHigh;
    out->nFileSizeLow = d.nFileSizeLow;
    return TRUE;
}

namespace {

// Copies every byte of in to out; 0 or an errno value.
int CopyBytes(int in, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // One write may take fewer bytes than asked. If 65536 were read and the first write took
        // 40000, the next round offers the remaining 25536 from that offset.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            off += w;
        }
    }
}

}  // namespace

extern "C" BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    ConfineName a, b;
    // Links are followed on both sides: the contents come from the source link's target, and a
    // destination link leads the bytes to its own target.
    if (!ResolveExisting(from, kConfineFollow, &a) || !ConfineResolve(to, kConfineFollow, &b)) return FALSE;
    if (a.IsRoot() || !S_ISREG(a.st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (b.exists && failIfExists) {
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    if (b.IsRoot() || (b.exists && !S_ISREG(b.st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int in = ConfineOpen(a, O_RDONLY, 0);
    if (in < 0) {
        SetLastError(ErrFromErrno(errno, true));
        return FALSE;
    }
    struct stat st;
    // The opened descriptor is checked again because the name may have come to mean something else
    // since the walk. The permission bits for a new destination come from this status too.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A missing destination is created as a new file of its folder only.
    int out = ConfineOpen(b, O_WRONLY | (b.exists ? O_TRUNC : O_CREAT | O_EXCL), st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        // EEXIST means that the name appeared after the walk found it missing. O_EXCL refuses it
        // then, even when the caller allowed overwriting.
        SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : ErrFromErrno(e, false));
        return FALSE;
    }
    int err = CopyBytes(in, out);
    // Closing can be the first to report a failed write, so its error counts, but it does not
    // displace an earlier one from the copy.
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) {
        ConfineRemove(b, false);  // no half copy is left behind
        SetLastError(ErrFromErrno(err, false));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryA(LPCSTR path) {
    ConfineName at;
    if (!ConfineResolve(path, kConfineNoFollow, &at)) return FALSE;
    if (at.IsRoot()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A name the walk did not find gets ENOENT without a host call.
    if (int e = at.exists ? ConfineRemove(at, true) : ENOENT) {
        // ENOTDIR here means that the name is not a folder. The general table would call that a
        // missing path, so it is answered separately.
        SetLastError(e == ENOTDIR ? ERROR_DIRECTORY : ErrFromErrno(e, true));
        return FALSE;
    }
    return TRUE;
}

// Removes the name (a link itself, not its target). The check of the open
// handles and the removal happen under the share table's lock.
extern "C" BOOL WINAPI DeleteFileA(LPCSTR path) {
    ConfineName at;
    if (!ConfineResolve(path, kConfineNoFollow, &at)) return FALSE;
    // The status is read again under the lock, and that reading, not the one from the walk,
    // decides whether the name exists and what it is.
    FilesShareLock lock;
    struct stat st;
    if (int e = ConfineStat(at, &st)) {
        SetLastError(ErrFromErrno(e, true));
        return FALSE;
    }
    // The engine runs as root: the read-only attribute is this layer's to keep.
    if (at.IsRoot() || S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && ReadOnlyMode(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (FilesWriteDeniedLocked(st)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (int e = ConfineRemove(at, false)) {
        SetLastError(ErrFromErrno(e, true));
        return FALSE;
    }
    return TRUE;
}

// Bit 0 stands for A:, so bit 2 (value 4) announces C: as the sole drive.
extern "C" DWORD WINAPI GetLogicalDrives(void) { return 1u << 2; }

extern "C" UINT WINAPI GetDriveTypeA(LPCSTR root) {
    // Only the letter and the colon are examined; whatever follows them does not change the
    // answer.
    if (!root || (root[0] != 'C' && root[0] != 'c') || root[1] != ':') return DRIVE_NO_ROOT_DIR;
    return DRIVE_FIXED;
}

namespace {
bool VolumeStats(LPCSTR root, struct statvfs* sv) {
    ConfineName at;  // the name only says which drive: it must be on "C:"
    if (!ConfineResolve(root ? root : "C:\\", kConfineNoFollow, &at)) return false;
    // The figures belong to the volume as a whole. A missing last component in the given path is
    // no error, since exists is not consulted.
    if (int e = ConfineVolume(sv)) {
        SetLastError(ErrFromErrno(e, false));
        return false;
    }
    return true;
}
// Clamps instead of wrapping: 0x100000005 clusters would otherwise be reported as 5.
DWORD Sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }
}  // namespace

extern "C" BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                         LPDWORD freeClusters, LPDWORD totalClusters) {
    struct statvfs sv;
    if (!VolumeStats(root, &sv)) return FALSE;
    // statvfs counts its blocks in units of f_frsize; f_bsize stands in only when that is zero.
    uint64_t cluster = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // A 4096-byte cluster becomes 8 sectors of 512 bytes. A size that is no multiple of 512
    // becomes a single sector of the full size, so sectors times bytes still gives the cluster.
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
    // This counts the blocks open to unprivileged users, whereas totalFree below includes those
    // reserved for root. The products are 64-bit, so no clamping is done here.
    if (available) available->QuadPart = static_cast<uint64_t>(sv.f_bavail) * cluster;
    if (total) total->QuadPart = static_cast<uint64_t>(sv.f_blocks) * cluster;
    if (totalFree) totalFree->QuadPart = static_cast<uint64_t>(sv.f_bfree) * cluster;
    return TRUE;
}

extern "C" DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    static const char kCur[] = "C:\\";
    // sizeof includes the NUL. A missing or short buffer gets the needed size, 4, while success
    // returns the length without the NUL, 3.
    if (!buffer || size < sizeof kCur) return sizeof kCur;
    memcpy(buffer, kCur, sizeof kCur);
    return sizeof kCur - 1;
}

int DriveChmod(const char* path, uint32_t mode) {
    ConfineName at;
    // Answers an errno value directly, and every failure of the walk becomes ENOENT whatever last
    // error it set.
    if (!ConfineResolve(path, kConfineFollow, &at) || !at.exists) return ENOENT;
    // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky.
    return ConfineChmod(at, static_cast<mode_t>(mode & 0777));
}

int DriveSetWriteTime(const char* path, const FILETIME* write) {
    ConfineName at;
    if (!ConfineResolve(path, kConfineFollow, &at) || !at.exists) return ENOENT;
    if (!write) return EINVAL;
    uint64_t v = (static_cast<uint64_t>(write->dwHighDateTime) << 32) | write->dwLowDateTime;
    // A time before 1970 wraps in the unsigned subtraction and turns negative through the cast.
    int64_t t100 = static_cast<int64_t>(v - kUnixEpochInFileTime);
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    // Leaves the access time as it is; only the write time is set.
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(t100 / 10000000);
    ts[1].tv_nsec = static_cast<long>((t100 % 10000000) * 100);
    // Division rounds toward zero, so a time before 1970 can leave negative nanoseconds, which the
    // host does not accept. With t100 = -1 the parts are 0 s and -100 ns; borrowing a second makes
    // them -1 s and 999999900 ns.
    if (ts[1].tv_nsec < 0) {
        ts[1].tv_nsec += 1000000000;
        ts[1].tv_sec -= 1;
    }
    return ConfineSetTimes(at, ts);
}

// Returns the previous mask, so a caller can restore it. The mask belongs to the whole process and
// so affects files created by other threads too.
uint32_t DriveUmask(uint32_t mask) { return static_cast<uint32_t>(umask(static_cast<mode_t>(mask & 0777))); }
