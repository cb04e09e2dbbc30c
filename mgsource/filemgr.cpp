// File manager (source "filemgr"), first half: opening, reading, writing,
// positioning, sizing and locking files through the kernel's file calls,
// native names from paths, and the error maps. An open file is the kernel's
// handle itself; this file keeps no table of its own.
#include "mgsource/filemgr.h"

#include <cerrno>
#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "platform/files.h"

namespace {

// Set by FMInit and cleared by FMExit, so FMMutex answers null outside that span. No function in
// this file takes it; a caller that needs several file calls to act as one has to hold it itself.
ThMutex* gFMMutex = nullptr;
// Null until FMSetRefNumToFDHook installs a translator; FRefNumToFD answers mgArgErr until then.
FRefNumToFDProc gRefNumToFD = nullptr;

// Three tries with a pause between them make two pauses, so an open that keeps meeting a sharing
// violation waits about 100 ms before it fails.
constexpr int32_t kSharingTries = 3;
constexpr DWORD kSharingPauseMs = 50;
constexpr int32_t kEOFLimit = 0x7FFFFFFF;  // the largest size these calls can tell

// ViewPath accepts a type by range, from kAbsPath to kUNCPath, so a new path type has to keep
// these two as the lowest and highest values.
enum : int16_t { kAbsPath = 0, kRelPath = 1, kNotAPath = 2, kUNCPath = 3 };

HANDLE H(FileRefnum fd) { return static_cast<HANDLE>(fd); }

// The kernel's last error, mapped, read right after the call that failed.
MgErr LastErr() { return OSErrToMgErr(); }

// The path record's type, count and names, checked against the handle.
struct PathView {
    // names and end point into the handle's own block, not into a copy, so a view holds only while
    // the path is neither resized nor disposed of.
    int16_t type = kNotAPath;
    int16_t count = 0;
    const uint8_t* names = nullptr;
    const uint8_t* end = nullptr;
};

// Walks the whole record once, so that later loops over count names need no bounds checks. The
// layout is two int16 fields, then length-prefixed names: an absolute path of "C" and "foo" takes
// 4 + 2 + 4 = 10 bytes. A count of 0 passes, and callers that need a name test for it themselves.
// Bytes after the last name are tolerated.
bool ViewPath(Path p, PathView* v) {
    if (!p || !*p) return false;
    int32_t size = AZGetHandleSize(p);
    if (size < 4) return false;
    const uint8_t* b = *p;
    memcpy(&v->type, b, 2);
    memcpy(&v->count, b + 2, 2);
    if (v->type < kAbsPath || v->type > kUNCPath || v->count < 0) return false;
    v->names = b + 4;
    v->end = b + size;
    const uint8_t* n = v->names;
    for (int32_t i = 0; i < v->count; ++i) {
        // The length byte must lie inside the block before it is read; only then can the name's
        // own end be checked.
        if (n >= v->end || n + 1 + *n > v->end) return false;
        n += 1 + *n;
    }
    return true;
}

bool IsAsciiLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// Only s is folded to upper case, so word must be given in capitals. The length n is passed apart
// from the text, which lets ReservedName compare just the first three bytes of a four-byte name.
bool NameIs(const uint8_t* s, int32_t n, const char* word) {
    int32_t w = static_cast<int32_t>(strlen(word));
    if (n != w) return false;
    for (int32_t i = 0; i < n; ++i)
        if (Upper(s[i]) != static_cast<uint8_t>(word[i])) return false;
    return true;
}

// Matches whole names without regard to case: "con" and "Lpt1" are reserved, while "COM" alone and
// "COM10" are not.
bool ReservedName(const uint8_t* s, int32_t n) {
    if (n != 3 && n != 4 && n != 6) return false;  // no reserved name has another length: most names stop here
    static const char* const kWords[] = {"AUX", "CLOCK$", "CON", "NUL", "PRN"};
    for (const char* w : kWords)
        if (NameIs(s, n, w)) return true;
    if (n == 4 && (NameIs(s, 3, "COM") || NameIs(s, 3, "LPT")) && s[3] >= '0' && s[3] <= '9') return true;
    return false;
}

// Moving by 0 from the current place leaves the pointer alone and returns where it is.
MgErr Position(HANDLE h, int64_t* pos) {
    LONG high = 0;
    DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
    // 0xFFFFFFFF is also a legitimate low half, for instance at position 0x1FFFFFFFF, so only the
    // last error separates it from a failure. Size and SetPosition make the same test.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return LastErr();
    *pos = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low);
    return noErr;
}

MgErr Size(HANDLE h, int64_t* size) {
    DWORD high = 0;
    DWORD low = GetFileSize(h, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return LastErr();
    *size = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
    return noErr;
}

MgErr SetPosition(HANDLE h, int64_t pos) {
    LONG high = static_cast<LONG>(pos >> 32);
    // Passing &high makes the kernel take both halves as one 64-bit distance. Without it a low
    // half from 0x80000000 on would be read as a negative move.
    DWORD low = SetFilePointer(h, static_cast<LONG>(static_cast<uint32_t>(pos)), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return LastErr();
    return noErr;
}

// Limits only the upper side; a file of 3 GB is reported as 0x7FFFFFFF, so that value means "this
// size or more".
int32_t Clamp32(int64_t v) { return v > kEOFLimit ? kEOFLimit : static_cast<int32_t>(v); }

// The shared worker of the three opens.
MgErr OpenFile(FileRefnum* fd, Path path, int32_t openMode, int32_t denyMode, DWORD disposition, int32_t tries) {
    if (!fd) return mgArgErr;
    *fd = nullptr;
    // Truncating on open makes sense only for a file that already exists, so the two create calls
    // stop at openWriteOnly.
    int32_t maxOpenMode = disposition == OPEN_EXISTING ? openWriteOnlyTruncate : openWriteOnly;
    // These range checks also guard the lookups below, since the open and deny modes index kAccess
    // and kShare directly. The order of both tables must follow the values of the mode constants.
    if (openMode < openReadWrite || openMode > maxOpenMode || denyMode < denyReadWrite || denyMode > denyNeither)
        return mgArgErr;
    PathView v;
    // At least two names are needed, because a first name alone is a volume and not a file.
    if (!ViewPath(path, &v) || (v.type != kAbsPath && v.type != kUNCPath) || v.count < 2) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err != noErr) return err;

    static const DWORD kAccess[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, GENERIC_WRITE, GENERIC_WRITE};
    static const DWORD kShare[] = {0, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};
    // TRUNCATE_EXISTING needs write access, which the last entry of kAccess grants, and it still
    // fails when the file is missing.
    if (disposition == OPEN_EXISTING && openMode == openWriteOnlyTruncate) disposition = TRUNCATE_EXISTING;
    for (int32_t attempt = 1;; ++attempt) {
        HANDLE h = CreateFileA(native, kAccess[openMode], kShare[denyMode], nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *fd = h;
            return noErr;
        }
        DWORD e = GetLastError();
        // The raw kernel code is tested here because the mapped one would not do: a sharing
        // violation, which may pass, and a denied access, which will not, both become fNoPerm.
        // With tries at 1, as the create calls pass it, there is no waiting.
        if (e != ERROR_SHARING_VIOLATION || attempt >= tries) {
            SetLastError(e);
            return LastErr();
        }
        Sleep(kSharingPauseMs);
    }
}

}  // namespace

// ---- start-up and shutdown ----

extern "C" MgErr FMInit(void) {
    // Applies to the whole process: a critical device error, such as a drive without a disk, makes
    // the call fail instead of raising a system message box.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    return ThMutexCreate(&gFMMutex, nullptr);
}

// The global is cleared before the mutex is destroyed, so FMMutex does not hand out a dead one,
// and a second call does nothing.
extern "C" void FMExit(void) {
    ThMutex* m = gFMMutex;
    gFMMutex = nullptr;
    if (m) ThMutexDestroy(m);
}

ThMutex* FMMutex(void) { return gFMMutex; }

// ---- native names ----

extern "C" int32_t NextCharOffset(const uint8_t* text, int32_t offset, int32_t script) {
    (void)text;
    (void)script;
    return offset + 1;  // every character of the board's code page is one byte
}

// Returns a set of kName bits, 0 for an acceptable or null name. Refused characters are appended
// to buffer, which must already hold a terminated string and have room for up to 255 more bytes.
// Repeats are kept: "a:b:" adds "::".
extern "C" int32_t FCheckNewName(ConstPStr name, CStr buffer) {
    if (!name) return 0;
    int32_t n = name[0];
    const uint8_t* s = name + 1;
    int32_t result = 0;
    // This also catches the names "." and "..", so FPathToNative cannot produce a path that climbs
    // to a parent folder.
    if (n > 0 && s[n - 1] == '.') result |= kNameTrailingDot;
    size_t blen = buffer ? strlen(buffer) : 0;
    for (int32_t i = 0; i < n; i = NextCharOffset(s, i, 0)) {
        uint8_t c = s[i];
        if (c >= 0x80 || IsAsciiLetter(c) || (c >= '0' && c <= '9')) continue;
        // strchr finds the terminator when asked for 0, hence the second test. A NUL is therefore
        // not reported here, and FPathToNative looks for it separately.
        if (strchr(":\"<>|*?/\\", c) && c != 0) {
            result |= kNameBadChar;
            if (buffer) {
                buffer[blen++] = static_cast<char>(c);
                buffer[blen] = 0;
            }
        }
    }
    if (ReservedName(s, n)) result |= kNameReserved;
    return result;
}

// An empty or null name gives 2 even when skip is set. The buffer is emptied first because
// FCheckNewName appends to what it finds there.
extern "C" int32_t FValidateNewName(ConstPStr name, Path path, Bool32 skip, CStr buffer) {
    (void)path;
    if (buffer) buffer[0] = 0;
    if (!name || name[0] == 0) return 2;
    if (skip) return 0;
    return FCheckNewName(name, buffer);
}

// Joins the names with backslashes: "C", "foo", "bar.txt" gives "C:\foo\bar.txt", and "C" alone
// gives "C:\" with its closing backslash. The first name of a kUNCPath is copied as stored, with
// no colon. The buffer needs kNativeNameMax + 1 bytes and is left as an empty string on any error.
extern "C" MgErr FPathToNative(Path path, char* buffer) {
    if (!buffer) return mgArgErr;
    buffer[0] = 0;
    PathView v;
    if (!ViewPath(path, &v) || (v.type != kAbsPath && v.type != kUNCPath) || v.count < 1) return mgArgErr;
    const uint8_t* name = v.names;
    int32_t firstLen = name[0];
    if (v.type == kAbsPath && (firstLen != 1 || !IsAsciiLetter(name[1]))) return mgArgErr;
    if (firstLen == 0 || memchr(name + 1, 0, static_cast<size_t>(firstLen))) return mgArgErr;
    // The 2 covers the colon and backslash that a path of one name may gain.
    if (firstLen + 2 > kNativeNameMax) return mgArgErr;
    int32_t len = 0;
    memcpy(buffer, name + 1, static_cast<size_t>(firstLen));
    len = firstLen;
    if (v.type == kAbsPath) buffer[len++] = ':';
    if (v.count == 1) buffer[len++] = '\\';
    // Counts the text's length ahead of the copying, one separator for each name: for "C", "foo",
    // "bar.txt" it goes 2, 6, 14. For a kUNCPath, which has no colon, it runs one above the real
    // length.
    int32_t running = firstLen + 1;
    name += 1 + firstLen;
    for (int32_t i = 1; i < v.count; ++i, name += 1 + name[0]) {
        int32_t n = name[0];
        // An empty name or a NUL would make the native text name another file.
        if (n == 0 || memchr(name + 1, 0, static_cast<size_t>(n)) || FCheckNewName(name, nullptr) != 0) {
            buffer[0] = 0;
            return mgArgErr;
        }
        running += n + 1;
        if (running > kNativeNameMax) {
            buffer[0] = 0;
            // OSErrToMgErr has no case of its own for this code, so the caller gets fIOErr, not
            // the mgArgErr of a malformed path, and can still read the exact reason from the
            // kernel's last error.
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return OSErrToMgErr();
        }
        buffer[len++] = '\\';
        memcpy(buffer + len, name + 1, static_cast<size_t>(n));
        len += n;
    }
    buffer[len] = 0;
    return noErr;
}

// ---- opening and closing ----

extern "C" MgErr FMOpen(FileRefnum* fd, Path path, int32_t openMode, int32_t denyMode) {
    return OpenFile(fd, path, openMode, denyMode, OPEN_EXISTING, kSharingTries);
}

// CREATE_NEW fails when the file exists, which comes back as fDupPath; FCreateAlways empties the
// existing file instead.
extern "C" MgErr FCreate(FileRefnum* fd, Path path, int32_t permissions, int32_t openMode, int32_t denyMode,
                         void* group) {
    (void)permissions;
    (void)group;
    return OpenFile(fd, path, openMode, denyMode, CREATE_NEW, 1);
}

extern "C" MgErr FCreateAlways(FileRefnum* fd, Path path, int32_t permissions, int32_t openMode, int32_t denyMode,
                               void* group) {
    (void)permissions;
    (void)group;
    return OpenFile(fd, path, openMode, denyMode, CREATE_ALWAYS, 1);
}

extern "C" MgErr FMClose(FileRefnum fd) {
    if (!fd) return mgArgErr;
    return CloseHandle(H(fd)) ? noErr : LastErr();
}

// ---- reading and writing ----

extern "C" MgErr FMRead(FileRefnum fd, int32_t count, int32_t* actual, void* buffer) {
    if (actual) *actual = 0;
    if (!fd || count < 0 || (count > 0 && !buffer)) return mgArgErr;
    DWORD got = 0;
    BOOL ok = ReadFile(H(fd), buffer, static_cast<DWORD>(count), &got, nullptr);
    MgErr err = ok ? noErr : LastErr();
    if (actual) *actual = static_cast<int32_t>(got);
    // A short read is reported as fEOF although its bytes are valid: asking for 100 with 40 left
    // gives *actual 40 and fEOF. Callers must look at actual before discarding the buffer. A count
    // of 0 never gives fEOF.
    if (err == noErr && static_cast<int32_t>(got) < count) err = fEOF;
    return err;
}

// Every byte is written or the write is an error: a write that stops short
// is continued, and one that cannot go on reports why (a full disk is 9).
extern "C" MgErr FMWrite(FileRefnum fd, int32_t count, int32_t* actual, const void* buffer) {
    if (actual) *actual = 0;
    if (!fd || count < 0 || (count > 0 && !buffer)) return mgArgErr;
    int32_t done = 0;
    MgErr err = noErr;
    while (done < count) {
        DWORD put = 0;
        BOOL ok = WriteFile(H(fd), static_cast<const uint8_t*>(buffer) + done, static_cast<DWORD>(count - done),
                            &put, nullptr);
        // The error is fetched before anything else can change it, and put is added even after a
        // failure so that actual covers what did get out.
        if (!ok) err = LastErr();
        done += static_cast<int32_t>(put);
        if (!ok) break;
        if (put == 0) {
            err = fDiskFull;  // no progress and no reason given
            break;
        }
    }
    if (actual) *actual = done;
    return err;
}

// Same results as FMRead, but the place comes from offset, which can only name a start below 2 GB.
extern "C" MgErr FMReadAt(FileRefnum fd, int32_t offset, int32_t count, int32_t* actual, void* buffer) {
    if (actual) *actual = 0;
    if (!fd || offset < 0 || count < 0 || (count > 0 && !buffer)) return mgArgErr;
    DWORD got = 0;
    BOOL ok = FilesReadAt(H(fd), static_cast<uint64_t>(offset), buffer, static_cast<DWORD>(count), &got);
    MgErr err = ok ? noErr : LastErr();
    if (actual) *actual = static_cast<int32_t>(got);
    if (err == noErr && static_cast<int32_t>(got) < count) err = fEOF;
    return err;
}

// As FMWrite: every byte or an error.
extern "C" MgErr FMWriteAt(FileRefnum fd, int32_t offset, int32_t count, int32_t* actual, const void* buffer) {
    if (actual) *actual = 0;
    if (!fd || offset < 0 || count < 0 || (count > 0 && !buffer)) return mgArgErr;
    DWORD put = 0;
    BOOL ok = FilesWriteAt(H(fd), static_cast<uint64_t>(offset), buffer, static_cast<DWORD>(count), &put);
    if (actual) *actual = static_cast<int32_t>(put);
    if (!ok) return LastErr();
    // There is no loop here as in FMWrite: a call that succeeds but stops short is reported as a
    // full disk straight away.
    return static_cast<int32_t>(put) == count ? noErr : fDiskFull;
}

// The kernel flushes only handles opened for writing; on a read-only one this fails with fNoPerm.
extern "C" MgErr FFlush(FileRefnum fd) {
    if (!fd) return mgArgErr;
    return FlushFileBuffers(H(fd)) ? noErr : LastErr();
}

// ---- position and size ----

extern "C" MgErr FMSeek(FileRefnum fd, int32_t offset, int32_t mode) {
    if (!fd) return mgArgErr;
    // Answered without asking the kernel, so the pointer stays where it is even if it lies past
    // the end of the file.
    if (mode == fCurrent && offset == 0) return noErr;
    int64_t base = 0, size = 0;
    MgErr err = noErr;
    if (mode == fCurrent) err = Position(H(fd), &base);
    if (err == noErr) err = Size(H(fd), &size);
    if (err != noErr) return err;
    // Any mode other than fStart and fCurrent counts from the end; unknown values are not refused.
    if (mode != fStart && mode != fCurrent) base = size;
    int64_t target = base + offset;
    MgErr result = noErr;
    // The pointer is kept within the file, and fEOF tells that the request was cut: in a file of
    // 100 bytes, 150 from the start lands at 100, and -30 from position 10 lands at 0. The move is
    // still made, and seeking cannot extend a file; FSetEOF does that.
    if (target > size) {
        target = size;
        result = fEOF;
    } else if (target < 0) {
        target = 0;
        result = fEOF;
    }
    err = SetPosition(H(fd), target);
    return err != noErr ? err : result;
}

// Positions past 2 GB come back as 0x7FFFFFFF, so such an answer cannot be used to seek back to
// the same place.
extern "C" MgErr FMTell(FileRefnum fd, int32_t* position) {
    if (position) *position = 0;
    if (!fd || !position) return mgArgErr;
    int64_t pos = 0;
    MgErr err = Position(H(fd), &pos);
    if (err == noErr) *position = Clamp32(pos);
    return err;
}

extern "C" MgErr FGetEOF(FileRefnum fd, int32_t* size) {
    if (size) *size = 0;
    if (!fd || !size) return mgArgErr;
    int64_t s = 0;
    MgErr err = Size(H(fd), &s);
    if (err == noErr) *size = Clamp32(s);
    return err;
}

// The kernel sets the end of a file at its pointer, so the pointer is moved to size first and put
// back afterwards.
extern "C" MgErr FSetEOF(FileRefnum fd, int32_t size) {
    if (!fd || size < 0) return mgArgErr;
    int64_t pos = 0;
    MgErr err = Position(H(fd), &pos);
    if (err == noErr) err = SetPosition(H(fd), size);
    if (err != noErr) return err;
    if (!SetEndOfFile(H(fd))) {
        err = LastErr();
        // Must follow LastErr, since this call may replace the kernel's last error.
        SetPosition(H(fd), pos);
        return err;
    }
    // Cutting to 200 bytes returns a pointer that was at 50 to 50, but one that was at 500 stays
    // at the new end, 200.
    return pos < size ? SetPosition(H(fd), pos) : noErr;
}

// ---- locking ----

extern "C" MgErr FLockOrUnlockRange(FileRefnum fd, int32_t mode, int32_t offset, int32_t count, Bool32 lock) {
    if (!fd || count <= 0 || (mode != fStart && mode != fEnd && mode != fCurrent)) return mgArgErr;
    int64_t base = 0;
    MgErr err = noErr;
    if (mode == fEnd) err = Size(H(fd), &base);
    else if (mode == fCurrent) err = Position(H(fd), &base);
    if (err != noErr) return err;
    int64_t start = base + offset;
    if (start < 0) return mgArgErr;
    DWORD lo = static_cast<DWORD>(start), hi = static_cast<DWORD>(static_cast<uint64_t>(start) >> 32);
    BOOL ok = lock ? LockFile(H(fd), lo, hi, static_cast<DWORD>(count), 0)
                   : UnlockFile(H(fd), lo, hi, static_cast<DWORD>(count), 0);
    return ok ? noErr : LastErr();
}

// ---- error translation: the one place kernel and C-library errors become manager errors ----

extern "C" MgErr OSErrToMgErr(void) {
    // Call it only after a failure and before any other kernel call: there is no case for success,
    // so a last error of 0 becomes fIOErr.
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY: return fNotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return fNoPerm;
        case ERROR_NOT_ENOUGH_MEMORY: return mFullErr;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return fDupPath;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_NOT_LOCKED: return mgArgErr;
        // Beyond the kernel's usual few: a full disk and an exhausted file
        // table deserve the codes the C-library map gives them.
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return fDiskFull;
        case ERROR_TOO_MANY_OPEN_FILES: return fTMFOpen;
        default: return fIOErr;
    }
}

// Unlike OSErrToMgErr, an errno of 0 yields noErr here. The flag changes ENOENT alone, for callers
// to whom a missing file means a bad argument.
extern "C" MgErr ErrnoToMgErr(Bool32 notFoundIsArgErr) {
    switch (errno) {
        case 0: return noErr;
        case ENOENT: return notFoundIsArgErr ? mgArgErr : fNotFound;
        case EBADF:
        case EINVAL: return mgArgErr;
        case ENOMEM: return mFullErr;
        case EACCES: return fNoPerm;
        case EEXIST: return fDupPath;
        case ENFILE:
        case EMFILE: return fTMFOpen;
        case ENOSPC: return fDiskFull;
        case ESPIPE: return fEOF;
        default: return fIOErr;
    }
}

// ---- file refnums of the execution engine ----

void FMSetRefNumToFDHook(FRefNumToFDProc proc) { gRefNumToFD = proc; }

extern "C" MgErr FRefNumToFD(uint32_t refnum, FileRefnum* fd) {
    if (!fd) return mgArgErr;
    *fd = nullptr;
    if (!gRefNumToFD) return mgArgErr;
    MgErr err = gRefNumToFD(refnum, fd);
    // Whatever the hook stored before failing is dropped, so a caller sees a non-null fd only
    // together with noErr.
    if (err != noErr) *fd = nullptr;
    return err;
}
