// File refnums and opening files (see fileio.h).
#include "qvsource/exec/fileio.h"

#include <cstring>
#include <mutex>

#include "mgsource/cbslots.h"
#include "mgsource/cookie.h"
#include "mgsource/diag.h"
#include "mgsource/exporttab.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/threads.h"
#include "platform/etsfs.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/asyncreq.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio_int.h"
#include "qvsource/exec/fileiohooks.h"
#include "qvsource/exec/fileiosys.h"
#include "qvsource/loader/objmgr.h"

namespace {

// Octal, so read and write for owner, group and others; FGetDefPerm gets it when the caller names
// no permissions.
constexpr int32_t kNewFilePermissions = 0666;
// Datalog files of versions below this one must be converted before use.
constexpr uint32_t kDatalogCurrentVersion = 0x06002000;

// The jar and the use counts of its records. Lookups take the lock only
// for the moment of the lookup; transfers hold the record's own mutex.
std::mutex gLock;
// Null until InitFileIO has selected a file system, and null again once ExitFileIO has taken the
// jar. While it is null no refnum counts as live.
CookieJar gJar = nullptr;

// Leaves the file itself alone: whoever retires a record reads its file descriptor first if the
// file is to be closed. The handle goes last because the path and the mutex are read through it.
void FreeRecord(FileRefRecHandle h) {
    FDisposePath((*h)->path);
    ThMutexDestroy((*h)->mutex);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Frees the record now, or marks it gone for the last lookup to free.
// Under gLock; the cookie is already given back.
void RetireRecord(FileRefRecHandle h) {
    (*h)->flags |= kFileRefGone;
    // During CloseFileRefNum the closer's own FileRefUse keeps the count at 1 or more, so the
    // record outlives this call and the last FileRefUse destructor frees it.
    if ((*h)->useCount == 0) FreeRecord(h);
}

// Gives the cookie back and retires the record: 1 when the refnum is not
// live (or was retired meanwhile). Under gLock.
MgErr DisposeRefnumLocked(uint32_t refnum, FileRefRecHandle expected) {
    // A null "expected" accepts whichever record the refnum names. A handle insists on that very
    // record, so a cookie that has come to name another one meanwhile is left alone.
    FileRefRecHandle h = nullptr;
    if (!gJar || MCGetCookieInfo(gJar, refnum, &h) != 0 || !h || (expected && h != expected) ||
        ((*h)->flags & kFileRefGone))
        return mgArgErr;
    // The cookie goes before the record, so no new lookup can reach a record that is about to be
    // freed.
    MCDisposeCookie(gJar, refnum, nullptr);
    RetireRecord(h);
    return noErr;
}

// On failure everything made here is freed and the refnum is 0, but the file stays open and
// remains the caller's to close.
MgErr NewRefnum(Path path, FileRefnum fd, uint32_t flags, uint32_t* refnum) {
    *refnum = 0;
    if (!fd || !FIsAPathOrNotAPath(path)) return mgArgErr;
    FileRefRecHandle h = reinterpret_cast<FileRefRecHandle>(AZNewHClr(sizeof(FileRefRec)));
    if (!h) return mFullErr;
    Path copy = path;
    ThMutex* m = nullptr;
    // FPathToPath puts a duplicate in place of the pointer it is given. An unchanged pointer means
    // there is no duplicate, and storing it would make FreeRecord dispose of the caller's own
    // path.
    if (FPathToPath(&copy) != noErr || copy == path) {
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
        return mFullErr;
    }
    if (ThMutexCreate(&m, nullptr) != noErr) {
        FDisposePath(copy);
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
        return mFullErr;
    }
    (*h)->path = copy;
    (*h)->file = fd;
    (*h)->currentRecord = 0;
    (*h)->flags = flags;
    (*h)->mutex = m;
    std::lock_guard<std::mutex> g(gLock);
    // Without a file system there is no jar to hold open files.
    uint32_t cookie = gJar ? MCNewCookie(gJar, &h) : 0;
    // The path and the mutex are in the record by now, so FreeRecord undoes everything at once,
    // which the earlier exits had to do piece by piece.
    if (!cookie) {
        FreeRecord(h);
        return gJar ? mFullErr : fIOErr;
    }
    *refnum = cookie;
    return noErr;
}

// A refnum for a file a primitive opened; the file is closed on failure.
MgErr OpenedRefnum(Path path, FileRefnum fd, uint32_t* refnum) {
    // The flag marks the file as the engine's own, which is what makes ExitFileIO close it if it
    // is still open then.
    MgErr err = NewRefnum(path, fd, kFileRefOpenedHere, refnum);
    if (err) FMClose(fd);
    return err;
}

// Closes and frees a refnum just made, when its registration failed.
void DropOpened(uint32_t refnum) {
    FileRefnum fd = nullptr;
    {
        std::lock_guard<std::mutex> g(gLock);
        FileRefRecHandle h = nullptr;
        if (!gJar || MCGetCookieInfo(gJar, refnum, &h) != 0 || !h) return;
        // Read before the disposal, which may free the record. The close waits until gLock is
        // released, so other lookups are not held up by it.
        fd = (*h)->file;
        DisposeRefnumLocked(refnum, h);
    }
    FMClose(fd);
}

// The hook InitFileIO installs to turn a refnum into its file. It takes neither a use count nor
// the record's mutex, so the answer describes the moment of the lookup only and does not keep the
// file open.
MgErr LookupFD(uint32_t refnum, FileRefnum* fd) {
    if (!fd) return mgArgErr;
    *fd = nullptr;
    std::lock_guard<std::mutex> g(gLock);
    FileRefRecHandle h = nullptr;
    if (!gJar || MCGetCookieInfo(gJar, refnum, &h) != 0 || !h || ((*h)->flags & kFileRefGone)) return mgArgErr;
    *fd = (*h)->file;
    return noErr;
}

bool ValidAccess(int32_t access) { return access >= openReadWrite && access <= openWriteOnlyTruncate; }
bool ValidDeny(int32_t deny) { return deny >= denyReadWrite && deny <= denyNeither; }

// The offset counts TD elements, not bytes. A null result means that no record type was given, and
// the callers then treat the file as a plain one.
const TD* TDAt(const TD* const* block, int32_t offset) { return block && *block ? *block + offset : nullptr; }

}  // namespace

// A missing string is no error: it gives true with a null result. The length must fit the leading
// byte, so 255 characters pass and 256 fail; "abc" becomes 3, a, b, c. The result points into
// "buf" and lives only as long as it does.
bool LStrToPStr(LStrHandle s, uint8_t (&buf)[256], ConstPStr* out) {
    *out = nullptr;
    if (!s || !*s) return true;
    int32_t n = (*s)->cnt;
    if (n < 0 || n > 255) return false;
    buf[0] = static_cast<uint8_t>(n);
    memcpy(buf + 1, (*s)->str, static_cast<size_t>(n));
    *out = buf;
    return true;
}

// ---- FileRefUse ----

FileRefUse::FileRefUse(uint32_t refnum) {
    std::lock_guard<std::mutex> g(gLock);
    FileRefRecHandle h = nullptr;
    if (!gJar || MCGetCookieInfo(gJar, refnum, &h) != 0 || !h || ((*h)->flags & kFileRefGone)) return;
    // Counted under the same lock as the lookup; otherwise another thread could retire and free
    // the record between the two.
    ++(*h)->useCount;
    rec_ = h;
}

FileRefUse::~FileRefUse() {
    if (!rec_) return;
    // The mutex is released before the count drops, because FreeRecord destroys that mutex.
    if (locked_) ThMutexUnlock((*rec_)->mutex);
    std::lock_guard<std::mutex> g(gLock);
    if (--(*rec_)->useCount == 0 && ((*rec_)->flags & kFileRefGone)) FreeRecord(rec_);
}

// False when the refnum is not live or was retired during the wait. The use count keeps the
// record's memory valid while the thread waits. Lock order: the record's mutex first, then gLock,
// and never a record's mutex while holding gLock.
bool FileRefUse::Lock() {
    if (!rec_) return false;
    if (!locked_) ThMutexLock((*rec_)->mutex);
    locked_ = true;
    bool gone;
    {
        // Tested only after the mutex is held: a closing thread retires the record while it holds
        // the mutex, so an earlier test could miss it.
        std::lock_guard<std::mutex> g(gLock);
        gone = ((*rec_)->flags & kFileRefGone) != 0;
    }
    if (gone) Unlock();
    return !gone;
}

void FileRefUse::Unlock() {
    if (locked_) ThMutexUnlock((*rec_)->mutex);
    locked_ = false;
}

MgErr RegisterFileCleanup(uint32_t refnum) {
    int32_t why = 0;
    if (RTSetCleanupProcEx(CloseFileRefNum, refnum, kFileCleanupMode, &why)) return noErr;
    // Of the reasons for a refusal only lack of memory becomes an error; with any other the caller
    // carries on with the open file.
    return why == kCleanupNoMemory ? mFullErr : noErr;
}

bool IsDatalogRefnumTD(const TD* refType) {
    if (!refType) return false;
    const TD* t = TDSkipNamed(refType).Get();
    // The refnum kind is the 16-bit word at offset 4, hence at least 6 bytes. The record's
    // descriptor follows at offset 6 and needs 4 more, so a descriptor of 6 to 9 bytes is refused
    // by the next test.
    if (TDCode(t) != tc::Refnum || TDSize(t) < 6 || TDGetU16(t, 4) != kRefKindDatalog) return false;
    if (TDSize(t) < 6 + 4) return false;
    return TDIsWellFormed(TDPtr(t + 6));
}

// ---- exports ----

extern "C" MgErr FNewRefNum(Path path, FileRefnum fd, uint32_t* refnum) {
    if (!refnum) return mgArgErr;
    // Flags 0: the file belongs to the caller, and ExitFileIO frees the record without closing it.
    return NewRefnum(path, fd, 0, refnum);
}

extern "C" MgErr FDisposeRefNum(uint32_t refnum) {
    std::lock_guard<std::mutex> g(gLock);
    return DisposeRefnumLocked(refnum, nullptr);
}

// Answers 1 for a live datalog refnum too, since both kinds share one jar and one case in
// RefNumIsValid.
extern "C" Bool32 FIsARefNum(uint32_t refnum) { return RefNumIsValid(refnum, kRefKindByteStream, 0); }

extern "C" MgErr FRefNumToPath(uint32_t refnum, Path path) {
    FileRefUse use(refnum);
    MgErr err = mgArgErr;
    if (use.Lock()) err = FPathCpy(path, use.Rec()->path);
    // On failure the caller's path is set to "not a path", so an old value cannot pass for the
    // answer.
    if (err && FIsAPathOrNotAPath(path)) FNotAPath(path);
    return err;
}

// ---- closing ----

extern "C" MgErr CloseFileRefNum(uint32_t refnum) {
    FileRefUse use(refnum);
    // Waits for a transfer in progress on another thread to end.
    if (!use.Lock()) return mgArgErr;
    FileRefRecHandle h = nullptr;
    {
        std::lock_guard<std::mutex> g(gLock);
        MCGetCookieInfo(gJar, refnum, &h);
    }
    // Closed under the record's mutex but outside gLock. If the close fails the refnum stays live
    // and can be closed again.
    MgErr err = FMClose(use.File());
    if (err) return err;
    // Declared after "use", so it is released first; the destructor of "use" takes gLock again and
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> g(gLock);
    return DisposeRefnumLocked(refnum, h);
}

// CloseFileRefNum is itself the registered cleanup routine, so taking back the registration is
// left to this explicit close.
extern "C" MgErr CloseFileNode(uint32_t refnum) {
    MgErr err = CloseFileRefNum(refnum);
    // Only a closed file loses its registration: a failed close stays live
    // and is still closed when the VI stops.
    if (!err) RTSetCleanupProcEx(CloseFileRefNum, refnum, 0, nullptr);
    return err;
}

extern "C" MgErr FlushFileNode(uint32_t refnum) {
    FileRefUse use(refnum);
    if (!use.Lock()) return mgArgErr;
    return FFlush(use.File());
}

// ---- validity of refnums of every kind ----

extern "C" Bool32 RefNumIsValid(uint32_t refnum, int32_t kind, int32_t subKind) {
    const RefnumRegistries& r = kRefnumRegistries;
    switch (kind) {
        case 0: return 0;
        case kRefKindDatalog:
        case kRefKindByteStream: {
            // Looks the refnum up without Lock, so the answer does not wait for a transfer in
            // progress.
            FileRefUse use(refnum);
            return use.Live() ? 1 : 0;
        }
        case 3:
        case 4:
        // These kinds have no registry to ask here; any refnum but 0 passes.
        case 11: return refnum != 0;
        case 5:
        case 16:
        case 19: return r.connection(refnum) ? 1 : 0;
        case kRefKindVIServer:
            if (subKind == kVIServerAppRef) return r.appRef(refnum) ? 1 : 0;
            if (subKind == kVIServerVIRef) return r.viRef(refnum) ? 1 : 0;
            // Any other sub-kind must be a class the object manager knows before the object
            // registry is asked.
            if (!OMFindClassInfo(static_cast<uint32_t>(subKind))) {
                DBAssert(kFileIOSrc, __LINE__, "bad kQVObjRefNumKind kind", kEmptyCtx);
                return 0;
            }
            return r.objRef(refnum) ? 1 : 0;
        case 9: return r.menu(refnum) ? 1 : 0;
        case 13: return r.flowpost(refnum) ? 1 : 0;
        case 14:
        case 15: return r.visa(refnum) ? 1 : 0;
        case 17: return r.notifier(refnum) ? 1 : 0;
        case 18: return r.queue(refnum) ? 1 : 0;
        default: DBAssert(kFileIOSrc, __LINE__, "bad refnum kind", kEmptyCtx); return 0;
    }
}

// ---- opening ----

extern "C" MgErr OpenFileNode(Path path, int32_t access, int32_t deny, const TD* const* recordType,
                              int32_t recordOffset, uint32_t* refnumOut, int32_t convert) {
    uint32_t local = 0;
    uint32_t* out = refnumOut ? refnumOut : &local;
    access &= 0xFFFF;
    deny &= 0xFFFF;
    if (convert) {
        // The second half of a two-step open: "out" is read here as the refnum that an earlier
        // call stored when it returned -1.
        uint32_t refnum = GetIn(out);
        MgErr err = mgArgErr;
        {
            FileRefUse use(refnum);
            if (use.Lock()) err = ConvertDatalogFile(use.Rec(), access, deny);
        }
        if (!err) err = RegisterFileCleanup(refnum);
        if (err) {
            // A file that cannot be converted is closed, not left open.
            DropOpened(refnum);
            PutOut<uint32_t>(out, 0);
        }
        return err;
    }
    PutOut<uint32_t>(out, 0);
    if (!FIsAPath(path) || !ValidAccess(access) || !ValidDeny(deny)) return mgArgErr;
    const TD* record = TDAt(recordType, recordOffset);
    int32_t openAccess = access;
    if (record) openAccess = DatalogOpenAccess(access);
    FileRefnum fd = nullptr;
    MgErr err = FMOpen(&fd, path, openAccess, deny);
    if (err) return err;
    uint32_t version = kDatalogCurrentVersion;
    int32_t changed = 0;
    if (record) {
        int32_t mismatch = 0;
        err = CheckDatalogHeader(fd, &mismatch, record, &version, &changed);
        if (err) {
            FMClose(fd);
            return err;
        }
    }
    uint32_t refnum = 0;
    if ((err = OpenedRefnum(path, fd, &refnum)) != noErr) return err;
    PutOut(out, refnum);
    // The file needs converting: it stays open under the stored refnum, not yet registered for
    // cleanup, until a call with "convert" set finishes the job. Version 0x05000000 returns here;
    // 0x06002000 with an unchanged type goes on to register.
    if (record && (version < kDatalogCurrentVersion || changed)) return -1;
    if ((err = RegisterFileCleanup(refnum)) != noErr) {
        DropOpened(refnum);
        PutOut<uint32_t>(out, 0);
    }
    return err;
}

// The callers check the path and the deny mode beforehand. The refnum is stored only once the
// cleanup is registered, so every failure leaves 0 there.
MgErr CreateFileWorker(Path path, int32_t deny, ConstPStr group, uint32_t permissions, const TD* recordType,
                       uint32_t* refnumOut, bool replace) {
    PutOut<uint32_t>(refnumOut, 0);
    FileRefnum fd = nullptr;
    int32_t perm = static_cast<int32_t>(permissions);
    void* g = const_cast<uint8_t*>(group);
    MgErr err = replace ? FCreateAlways(&fd, path, perm, openReadWrite, deny, g)
                        : FCreate(&fd, path, perm, openReadWrite, deny, g);
    if (err) return err;
    if (recordType && (err = WriteDatalogHead(fd, recordType)) != noErr) {
        // A file without its head is no datalog file: it goes again.
        FMClose(fd);
        FRemove(path);
        return err;
    }
    uint32_t refnum = 0;
    if ((err = OpenedRefnum(path, fd, &refnum)) != noErr) return err;
    if ((err = RegisterFileCleanup(refnum)) != noErr) {
        DropOpened(refnum);
        return err;
    }
    PutOut(refnumOut, refnum);
    return noErr;
}

extern "C" MgErr NewFileNode(Path path, int32_t deny, LStrHandle group, const uint16_t* permissions,
                             const TD* const* recordType, int32_t recordOffset, uint32_t* refnumOut,
                             int32_t replace) {
    uint32_t local = 0;
    uint32_t* out = refnumOut ? refnumOut : &local;
    PutOut<uint32_t>(out, 0);
    deny &= 0xFFFF;
    uint8_t buf[256];
    ConstPStr groupName = nullptr;
    if (!FIsAPath(path) || !ValidDeny(deny) || !LStrToPStr(group, buf, &groupName)) return mgArgErr;
    uint32_t perm = permissions ? GetIn(permissions) : FGetDefPerm(kNewFilePermissions);
    return CreateFileWorker(path, deny, groupName, perm, TDAt(recordType, recordOffset), out, replace != 0);
}

extern "C" MgErr OpenCreateReplaceNode(Path path, int32_t operation, int32_t access, uint32_t* refnumOut) {
    PutOut<uint32_t>(refnumOut, 0);
    operation &= 0xFF;
    access &= 0xFF;
    if (!FIsAPath(path) || !ValidAccess(access) || operation > kFileOpCreate) return mgArgErr;
    int32_t perm = static_cast<int32_t>(FGetDefPerm(kNewFilePermissions));
    // A new file is empty: "write and truncate" creates as "write only".
    int32_t createAccess = access == openWriteOnlyTruncate ? openWriteOnly : access;
    FileRefnum fd = nullptr;
    MgErr err;
    if (operation == kFileOpOpen) {
        err = FMOpen(&fd, path, access, denyNeither);
    } else {
        // Everything but a plain open tries to create first and learns from fDupPath that the file
        // exists. Replacing an existing file thus runs FCreate, FMOpen, then FSetEOF to 0; plain
        // create returns fDupPath, and the remaining operation opens the file with its contents
        // kept.
        err = FCreate(&fd, path, perm, createAccess, denyNeither, nullptr);
        if (err == fDupPath && operation != kFileOpCreate) {
            err = FMOpen(&fd, path, access, denyNeither);
            if (!err && (operation == kFileOpReplace || operation == kFileOpReplace3)) {
                if (access == openReadOnly) {
                    // The read-only open cannot empty the file: a second,
                    // write-only open does.
                    FileRefnum w = nullptr;
                    err = FMOpen(&w, path, openWriteOnly, denyNeither);
                    if (!err) {
                        err = FSetEOF(w, 0);
                        MgErr closed = FMClose(w);
                        // The first error wins; a failed close is reported only if the file was
                        // emptied.
                        if (!err) err = closed;
                    }
                } else {
                    err = FSetEOF(fd, 0);
                }
                if (err) {
                    FMClose(fd);
                    fd = nullptr;
                }
            }
        }
    }
    if (err) return err;
    uint32_t refnum = 0;
    if ((err = OpenedRefnum(path, fd, &refnum)) != noErr) return err;
    PutOut(refnumOut, refnum);
    // Unlike OpenFileNode, this registers no cleanup for the refnum.
    return noErr;
}

// ---- start-up and exit ----

extern "C" MgErr InitFileIO(void) {
    DWORD selected = EtsSelectFileSystem(0);
    MgErr err = SetupAsyncRequestCache(1);
    if (selected == 0) {
        std::lock_guard<std::mutex> g(gLock);
        // A repeated start-up keeps the jar, and with it the refnums already handed out.
        if (!gJar) gJar = MCNewJar();
        if (!gJar) err = mFullErr;
    }
    FMSetRefNumToFDHook(LookupFD);
    SetFEnsureBytesLeftHook(FileEnsureBytesLeft);
    return err;
}

extern "C" void ExitFileIO(void) {
    FMSetRefNumToFDHook(nullptr);
    SetFEnsureBytesLeftHook(nullptr);
    CookieJar jar;
    {
        std::lock_guard<std::mutex> g(gLock);
        jar = gJar;
        // With the jar detached under the lock, lookups from now on find no refnum, and the loop
        // below works on a list that no longer grows.
        gJar = nullptr;
    }
    if (jar) {
        UHandle list = nullptr;
        if (MCGetCookieList(jar, &list) == noErr && list) {
            // The list is a count followed by the cookies: for two open files the words are 2,
            // first cookie, second cookie.
            int32_t n = reinterpret_cast<int32_t*>(*list)[0];
            for (int32_t i = 0; i < n; ++i) {
                uint32_t cookie = reinterpret_cast<uint32_t*>(*list)[1 + i];
                FileRefRecHandle h = nullptr;
                if (MCDisposeCookie(jar, cookie, &h) != 0 || !h) continue;
                // What the engine opened it closes; a library's file stays open.
                if ((*h)->flags & kFileRefOpenedHere) FMClose((*h)->file);
                std::lock_guard<std::mutex> g(gLock);
                // Comes after the close, which reads the record. A record still in use is only
                // marked here, and its last user frees it.
                RetireRecord(h);
            }
        }
        if (list) AZDisposeHandle(list);
        MCDisposeJar(jar);
    }
    SetupAsyncRequestCache(0);
}

namespace {
const ExportEntry kEntries[] = {
    {"FNewRefNum", RoutineOf(FNewRefNum)},         {"FDisposeRefNum", RoutineOf(FDisposeRefNum)},
    {"FIsARefNum", RoutineOf(FIsARefNum)},         {"FRefNumToPath", RoutineOf(FRefNumToPath)},
    {"FPathToArr", RoutineOf(FPathToArr)},         {"FArrToPath", RoutineOf(FArrToPath)},
};
}  // namespace

// The count is worked out from the table, so a new row needs no other change.
const ExportSection kFileIOExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
