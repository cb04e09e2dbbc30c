// VI libraries and archives (see archive.h). Owns the remembered archive and
// the hold count, the expansion buffer, the temporary files of extracted
// entries and the memory expansion limit, all under one recursive lock:
// exec threads list libraries and hold the cache while loads run, and
// OpenArchive closes the remembered archive, so the lock is taken by
// OpenArchive and given back by CloseArchive, and no one closes an archive
// another thread is reading.
#include "qvsource/loader/archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/cbslots.h"
#include "mgsource/exporttab.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/loader/archive_seam.h"
#include "qvsource/loader/archivedir.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/vifind.h"

Bool32 gCachedArcExtreme = 1;

namespace {

constexpr char kSrc[] = "archive";
constexpr ResType kDirType = MemTag("ADir");
constexpr ResType kCompressedType = MemTag("CPRF");
constexpr ResType kStoredType = MemTag("UCRF");
constexpr ResType kArchiveType = MemTag("QVAR");
constexpr ResType kCreator = MemTag("QUEN");
constexpr ResType kVIType = MemTag("QVIN");
constexpr ResType kControlType = MemTag("QVCC");
constexpr ResType kSubroutineType = MemTag("QVSB");
constexpr ResType kTemplateVI = MemTag("sVIN");
constexpr ResType kTemplateControl = MemTag("sVCC");
// A Pascal string: the octal length byte \034 is 28, the number of characters in the key. Renaming
// the key means recounting it.
constexpr uint8_t kMemLimitKey[] = "\034maxVISizeForMemoryUncompress";
constexpr int32_t kHeadSize = static_cast<int32_t>(sizeof(ArchiveEntryHead));

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
// Builds the word byte by byte, so p needs no alignment and the result does not depend on the
// host's byte order.
uint32_t BE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The text goes through "%s", so a percent sign in it is not taken as a format. The line is the
// caller's, passed in as __LINE__.
void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// A resource that a file from elsewhere marks changed.
bool MarkedChanged(UHandle h) {
    uint32_t attrs = 0;
    // Attributes that cannot be read count as changed, which makes callers leave the handle with
    // its map rather than free or detach it.
    return RGetAttrs(h, &attrs) != noErr || (attrs & kResChanged);
}

// ---- state, under gLock ----

std::recursive_mutex gLock;
// OpenArchive calls of this thread still waiting for their CloseArchive:
// only these give the lock back.
thread_local int32_t tOpenDepth = 0;

// These variables describe one remembered archive and are set and cleared together. The path is a
// copy owned by the cache, and the file is closed only through CloseCached.
RsrcRefnum gCachedFile = 0;
Path gCachedPath = nullptr;
ResType gCachedType = 0, gCachedCreator = 0;
int32_t gCacheState = 0;  // 0 none, 1 opened and owned by the cache
// Counts holds, not opens. While it is above 0, CloseArchive leaves the remembered file open for
// the next OpenArchive of the same path.
int32_t gHoldCount = 0;
UHandle gBuffer = nullptr;  // kArchiveChunk bytes, kept until exit
int32_t gMemLimit = -1;     // -1: not read yet

// A temporary file made for extractions: its kind and the resource file
// last opened on it, which must not be rewritten while it is open.
struct TempFile {
    // Owned by the table and disposed by CleanUpArchive; callers of TempFor only borrow it.
    Path path;
    int32_t kind;
    // Stays 0 until ExtractArchiveEntry opens a resource file on the path; a file that was only
    // written may therefore be reused by the next extraction of its kind.
    RsrcRefnum opened;
};
enum : int32_t { kTempVI = 0, kTempControl = 1, kTempSubroutine = 2 };
// Indexed by the kind values above, as is kRemoveTexts, so the three lists must keep the same
// order.
constexpr const char* kTempFormats[] = {"uarc%ld.vi", "uarc%ld.ctl", "uarc%ld.lsb"};
constexpr const char* kRemoveTexts[] = {"error removing archive.vi: %ld\n", "error removing archive.ctl: %ld\n",
                                        "error removing archive.lsb: %ld\n"};
UHandle gTemps = nullptr;  // TempFile records

int32_t TempCount() { return gTemps ? AZGetHandleSize(gTemps) / static_cast<int32_t>(sizeof(TempFile)) : 0; }
// The pointer goes straight into the handle's block and is good only until the table is resized.
TempFile* Temp(int32_t i) { return reinterpret_cast<TempFile*>(*gTemps) + i; }

// The remembered archive and its path go together.
void CloseCached() {
    // Does nothing when no archive is remembered, so it may be called repeatedly. It does not look
    // at the hold count; callers decide whether a hold matters.
    if (gCacheState == 1) RCloseFile(gCachedFile);
    gCacheState = 0;
    gCachedFile = 0;
    if (gCachedPath) FDisposePath(gCachedPath);
    gCachedPath = nullptr;
}

// ---- the directory ----

// "ADir" 0 of an archive, checked whole: every entry with its name inside.
struct Directory {
    UHandle h = nullptr;  // belongs to the archive's map until released
    int32_t size = 0;
    int32_t count = 0;
};

void ReleaseDirectory(Directory& d) {
    if (d.h) ReleaseArchiveResource(d.h);
    d = Directory();
}

// An archive without a directory has no entries; a directory whose count or
// names run past it is 13.
MgErr ReadDirectory(RsrcRefnum archive, Directory* d) {
    *d = Directory();
    // A missing directory leaves d->h null and returns noErr, so callers that must tell it from an
    // empty directory have to test the handle.
    MgErr err = RGet(archive, kDirType, 0, &d->h);
    if (err == rNotFound) return noErr;
    if (err) return err;
    d->size = AZGetHandleSize(d->h);
    const uint8_t* p = *d->h;
    if (d->size < kArchiveDirEntriesOffset) {
        ReleaseDirectory(*d);
        return rFNotFound;
    }
    uint32_t count = BE32(p + kArchiveDirCountOffset);
    int64_t at = kArchiveDirEntriesOffset;
    // Each pass consumes at least 36 bytes, so an absurd count soon runs past the size and fails.
    // A count that gets through is small enough for the cast to int32_t below.
    for (uint32_t i = 0; i < count; ++i) {
        // First makes sure that the length byte itself lies inside, then that the name it
        // announces does; the second test would otherwise read past the block. The 64-bit offset
        // keeps the sums from overflowing.
        if (at + kHeadSize + 1 > d->size || at + kHeadSize + 1 + p[at + kHeadSize] > d->size) {
            ReleaseDirectory(*d);
            return rFNotFound;
        }
        // Steps over 33 bytes plus the name, rounded up to a multiple of 4. A name of 5 characters
        // gives 41 & ~3 = 40, which is 38 rounded up. ForEachStored must use the same step.
        at += (p[at + kHeadSize] + 36) & ~3;
    }
    d->count = static_cast<int32_t>(count);
    return noErr;
}

// One entry of a checked directory, in host order.
struct Entry {
    ArchiveEntryHead head;
    uint32_t storedVersion;  // the version word as it lies in the file
    const uint8_t* name;     // into the directory's handle
};

// Calls fn(head as stored, name) for each entry in order until it answers
// true.
template <class Fn>
void ForEachStored(const Directory& d, Fn fn) {
    // Has no bounds checks of its own: it relies on ReadDirectory having walked the same entries
    // with the same step. The head is copied out because the callback gets a typed record, not raw
    // bytes in the block.
    if (!d.h) return;
    const uint8_t* p = *d.h;
    int64_t at = kArchiveDirEntriesOffset;
    for (int32_t i = 0; i < d.count; ++i) {
        ArchiveEntryHead head;
        memcpy(&head, p + at, kHeadSize);
        if (fn(head, p + at + kHeadSize)) return;
        at += (p[at + kHeadSize] + 36) & ~3;
    }
}

// The same in host order.
template <class Fn>
void ForEachEntry(const Directory& d, Fn fn) {
    ForEachStored(d, [&](const ArchiveEntryHead& stored, const uint8_t* name) {
        // The type is the one head word used here that is left as stored; it is compared with tags
        // such as kVIType in that form. The unswapped version is kept beside the swapped one.
        Entry e = {stored, stored.version, name};
        e.head.id = Swap32(e.head.id);
        e.head.version = Swap32(e.head.version);
        e.head.flags = Swap32(e.head.flags);
        e.head.modDate = Swap32(e.head.modDate);
        e.head.createDate = Swap32(e.head.createDate);
        return fn(e);
    });
}

// The entry named name (ignoring case) into *out; 7 when none.
MgErr FindEntry(RsrcRefnum archive, ConstPStr name, Entry* out) {
    // The directory is read and checked anew for each search, so nothing is cached between calls.
    // If two names are equal ignoring case, the first in file order wins.
    Directory d;
    MgErr err = ReadDirectory(archive, &d);
    if (err) return err;
    err = fNotFound;
    ForEachEntry(d, [&](const Entry& e) {
        if (!PStrCaseEqual(e.name, name)) return false;
        *out = e;
        out->name = nullptr;  // the directory goes
        err = noErr;
        return true;
    });
    ReleaseDirectory(d);
    return err;
}

// ---- expansion ----

int32_t MemoryLimit() {
    // The configuration is read once and the answer kept. A missing or negative setting falls back
    // to the default, so the stored limit is not negative and -1 can keep meaning unread.
    if (gMemLimit < 0) {
        int32_t v = kArchiveMemoryLimitDefault;
        if (CfgGetDefault(kCfgLong, kMemLimitKey, &v) != noErr || v < 0) v = kArchiveMemoryLimitDefault;
        gMemLimit = v;
    }
    return gMemLimit;
}

// Compressed data, checked before anything is written: its length, and a
// bitmap and the literals its 1 bits take, all inside the data.
struct Compressed {
    const uint8_t* bitmap;
    const uint8_t* literals;
    int32_t length;
};

// The data is a big-endian length, a bitmap with one bit per output byte, then the literals.
// Length 10 takes a 2-byte bitmap; with FF 01 in it there are 9 one bits, so the block needs at
// least 4 + 2 + 9 = 15 bytes. ExpandRange reads without checks and depends on this test.
MgErr CheckCompressed(UHandle data, Compressed* c) {
    int64_t size = data && *data ? AZGetHandleSize(data) : 0;
    if (size < 4) return rFNotFound;
    const uint8_t* p = *data;
    uint32_t length = BE32(p);
    if (length == 0 || length > INT32_MAX) return rFNotFound;
    int64_t bitmapSize = (static_cast<int64_t>(length) + 7) / 8;
    if (4 + bitmapSize > size) return rFNotFound;
    int64_t ones = 0;
    const uint8_t* bm = p + 4;
    int64_t whole = length / 8;
    for (int64_t i = 0; i < whole; ++i) ones += __builtin_popcount(bm[i]);
    // Only the bits that stand for output bytes count. For length 10 the mask is 3, so stray high
    // bits in the last bitmap byte do not ask for literals that are not there.
    if (length % 8) ones += __builtin_popcount(bm[whole] & ((1u << (length % 8)) - 1));
    if (4 + bitmapSize + ones > size) return rFNotFound;
    *c = {bm, p + 4 + bitmapSize, static_cast<int32_t>(length)};
    return noErr;
}

// Output bytes [p, p + n) into out; *lit is the next literal, carried over
// from chunk to chunk.
void ExpandRange(const Compressed& c, int64_t p, int32_t n, uint8_t* out, int64_t* lit) {
    // The bits run from the lowest upward: a 1 takes the next literal, a 0 gives a zero byte.
    // Bitmap byte 05 with literals A and B yields A 0 B 0 0 0 0 0.
    const uint8_t* src = c.literals + *lit;
    const uint8_t* start = src;
    int32_t i = 0;
    // Goes bit by bit up to a multiple of 8, so that the loop below can take whole bitmap bytes;
    // the last loop does the remainder. Any start p works as long as *lit matches it.
    for (; i < n && (p + i) % 8; ++i) out[i] = (c.bitmap[(p + i) / 8] >> ((p + i) % 8) & 1) ? *src++ : 0;
    for (; i + 8 <= n; i += 8) {
        uint8_t bits = c.bitmap[(p + i) / 8];
        if (bits == 0) {
            memset(out + i, 0, 8);
        } else if (bits == 0xFF) {
            memcpy(out + i, src, 8);
            src += 8;
        } else {
            for (int b = 0; b < 8; ++b) out[i + b] = (bits >> b & 1) ? *src++ : 0;
        }
    }
    for (; i < n; ++i) out[i] = (c.bitmap[(p + i) / 8] >> ((p + i) % 8) & 1) ? *src++ : 0;
    *lit += src - start;
}

// Gives the file the entry's dates when the directory lists it.
void SetEntryDates(RsrcRefnum archive, ConstPStr name, Path path) {
    // The dates are an extra: an entry that is not listed, or file information that cannot be
    // read, leaves the file as it was written and reports nothing.
    Entry e;
    if (FindEntry(archive, name, &e) != noErr) return;
    FileInfoRec info;
    if (FGetInfo(path, &info) != noErr) return;
    info.cdate = e.head.createDate;
    info.mdate = e.head.modDate;
    FSetInfo(path, &info);
}

// A write that failed leaves no file behind.
MgErr FailWrite(FileRefnum fd, Path path, MgErr err) {
    // The results of the cleanup calls are ignored, so the caller gets the error that caused the
    // failure. The refnum is closed here and must not be used afterwards.
    FSetEOF(fd, 0);
    FMClose(fd);
    FRemove(path);
    return err;
}

MgErr CreateDestination(Path path, FileRefnum* fd) {
    // 0x1B6 is octal 666, read and write for owner, group and others, handed to FGetDefPerm as the
    // wanted permissions.
    return FCreateAlways(fd, path, static_cast<int32_t>(FGetDefPerm(0x1B6)), openReadWrite, denyNeither, nullptr);
}

MgErr WriteAll(FileRefnum fd, const void* bytes, int32_t n) {
    int32_t wrote = 0;
    MgErr err = FMWrite(fd, n, &wrote, bytes);
    // A short write can come back without an error; it is turned into one so that a truncated file
    // is not taken for a complete one.
    if (err == noErr && wrote != n) err = fDiskFull;
    return err;
}

// ---- temporary files ----

int32_t KindOf(ResType type) {
    // Every type other than a subroutine or a control, templates included, goes to the VI file.
    if (type == kSubroutineType) return kTempSubroutine;
    if (type == kControlType) return kTempControl;
    return kTempVI;
}

bool StillOpen(RsrcRefnum file) {
    int32_t n = 0;
    // Counting the types serves as a probe: the count is thrown away, and an error means that the
    // refnum no longer names an open resource file.
    return file && RCountTypes(file, &n) == noErr;
}

bool PathInUse(Path p) {
    // A recorded path still belongs to its record when its file is gone, for instance after
    // FailWrite removed it, so testing the disk alone would hand the same path out twice.
    for (int32_t i = 0; i < TempCount(); ++i)
        if (FPathCmp(Temp(i)->path, p) == 0) return true;
    return false;
}

// The temporary file of the kind: the last one made, unless the resource
// file last opened on it is still open; then the next free running number.
TempFile* TempFor(int32_t kind) {
    int32_t last = -1;
    for (int32_t i = 0; i < TempCount(); ++i)
        if (Temp(i)->kind == kind) last = i;
    // Only the newest file of the kind is considered; older ones stay in the table until
    // CleanUpArchive even if they have been closed meanwhile.
    if (last >= 0 && !StillOpen(Temp(last)->opened)) return Temp(last);
    Path p = MakeTempFilePath(kTempFormats[kind], nullptr);
    if (!p) return nullptr;
    // The first file of a kind takes the path from MakeTempFilePath as it is, even if a file lies
    // there. Later ones count up from the process id: with id 1200 the VI names tried are
    // uarc1201.vi, uarc1202.vi and so on.
    for (long n = 1; last >= 0 && (FExists(p) || PathInUse(p)); ++n) {
        uint8_t name[256];
        PPrintf(name, kTempFormats[kind], static_cast<long>(gProcessId) + n);
        if (FDirName(p, p) != noErr || FAppendName(p, name) != noErr) {
            FDisposePath(p);
            return nullptr;
        }
    }
    int32_t n = TempCount();
    if (!gTemps) {
        gTemps = AZNewHandle(static_cast<int32_t>(sizeof(TempFile)));
    } else if (AZSetHandleSize(gTemps, static_cast<int32_t>(sizeof(TempFile)) * (n + 1)) != noErr) {
        FDisposePath(p);
        return nullptr;
    }
    if (!gTemps) {
        FDisposePath(p);
        return nullptr;
    }
    *Temp(n) = {p, kind, 0};
    return Temp(n);
}

// The cleanup procedure that RTSetArchiveCache registers: it gives back the hold if the caller has
// not done so itself.
MgErr ReleaseHold(uint32_t) {
    ReleaseArchiveCache();
    return noErr;
}

Path CopyPath(Path p) {
    // FPathToPath replaces the variable it is given with the copy, so q starts as the original and
    // the caller's p is untouched.
    Path q = p;
    return FPathToPath(&q) == noErr ? q : nullptr;
}

// The library path and entry name of an entry path.
MgErr SplitEntryPath(Path entryPath, Path* library, uint8_t* name) {
    *library = nullptr;
    name[0] = 0;
    // Two levels are needed, one for the library and one for the entry: dir/lib/Main.vi splits
    // into the library dir/lib and the name Main.vi. The name buffer must have room for 256 bytes.
    if (!FIsAnAbsPath(entryPath) || FDepth(entryPath) < 2) return mgArgErr;
    if (MgErr err = FNamePtr(entryPath, name)) return err;
    Path lib = CopyPath(entryPath);
    if (!lib) return mFullErr;
    if (MgErr err = FDirName(lib, lib)) {
        FDisposePath(lib);
        return err;
    }
    *library = lib;
    return noErr;
}

// The entry in the application archive when the engine is a built
// application, else (or when it is not there) in the library.
MgErr FindInBothPlaces(Path library, ConstPStr name, Entry* e) {
    if (RunsAsBuiltApp() && AppRsrcFile()) {
        MgErr err = FindEntry(AppRsrcFile(), name, e);
        // Only "not found" moves on to the library. Any other error, such as a malformed directory
        // in the application file, ends the search there.
        if (err != fNotFound) return err;
    }
    RsrcRefnum file = 0;
    MgErr err = OpenArchive(library, &file, kRsrcReadOnly, nullptr, nullptr);
    if (err) return err;
    err = FindEntry(file, name, e);
    CloseArchive(file);
    return err;
}

}  // namespace

// ---- the cache ----

MgErr OpenArchive(Path path, RsrcRefnum* file, int32_t mode, ResType* type, ResType* creator) {
    // The argument checks come before the lock, so these early returns have nothing to give back.
    if (file) *file = 0;
    if (mode != kRsrcReadOnly) return mgNotSupported;
    if (!file || !path) return mgArgErr;
    // Locked by hand because on success the lock outlives this call, until CloseArchive. Every
    // return below either counts the open in tOpenDepth or unlocks.
    gLock.lock();
    if (gCacheState == 1 && gCachedPath && FPathCmp(gCachedPath, path) == 0) {
        *file = gCachedFile;
        if (type) *type = gCachedType;
        if (creator) *creator = gCachedCreator;
        ++tOpenDepth;
        return noErr;
    }
    // There is room for one archive only: another path closes the remembered one, even under a
    // hold. A thread must therefore finish with one archive before it opens the next.
    CloseCached();
    Path remembered = CopyPath(path);
    MgErr err = remembered ? noErr : mFullErr;
    RsrcRefnum f = 0;
    ResType t = 0, c = 0;
    // The path is copied before the file is opened, so a shortage of memory is found while there
    // is no file to close.
    if (err == noErr) err = ROpenFile(path, kRsrcReadOnly, &f, &t, &c);
    if (err == noErr && t != kArchiveType) {
        RCloseFile(f);
        err = mgArgErr;
    }
    if (err) {
        if (remembered) FDisposePath(remembered);
        gLock.unlock();
        return err;
    }
    gCachedPath = remembered;
    gCachedFile = f;
    gCachedType = t;
    gCachedCreator = c;
    gCacheState = 1;
    *file = f;
    if (type) *type = t;
    if (creator) *creator = c;
    ++tOpenDepth;
    return noErr;
}

void CloseArchive(RsrcRefnum file) {
    std::lock_guard<std::recursive_mutex> g(gLock);
    // Without a hold the file is closed as soon as its reader is done; with one it stays open for
    // the next OpenArchive of the path.
    if (gHoldCount == 0 && gCacheState == 1 && file == gCachedFile) CloseCached();
    // The guard above has locked once more, so this unlock gives back the level taken by
    // OpenArchive and the guard gives back its own. A call from a thread with no open pending
    // leaves the lock balanced.
    if (tOpenDepth > 0) {
        --tOpenDepth;
        gLock.unlock();
    }
}

// Opens nothing by itself: the hold keeps whichever archive is opened next. Each call needs one
// ReleaseArchiveCache.
void HoldArchiveCache() {
    std::lock_guard<std::recursive_mutex> g(gLock);
    ++gHoldCount;
}

void ReleaseArchiveCache() {
    std::lock_guard<std::recursive_mutex> g(gLock);
    if (gHoldCount <= 0) {
        Report(__LINE__, "ReleaseArchiveCache: the hold count would go negative");
        gHoldCount = 0;
        return;
    }
    // The last release closes the remembered archive at once, without waiting for another
    // CloseArchive.
    if (--gHoldCount == 0) CloseCached();
}

extern "C" int32_t RTSetArchiveCache(int32_t on) {
    int32_t r = RTSetCleanupProc(ReleaseHold, 0, on ? 2 : 0);
    // The count moves only when RTSetCleanupProc answers nonzero, which ties the hold to the
    // registered procedure; changing the count regardless could release a hold twice or leave one
    // behind.
    if (r) {
        if (on)
            HoldArchiveCache();
        else
            ReleaseArchiveCache();
    }
    return r;
}

// ---- entries ----

MgErr FindArchiveEntry(RsrcRefnum archive, ConstPStr name, ResType* type, int32_t* id, uint32_t* version) {
    if (!name) return mgArgErr;
    std::lock_guard<std::recursive_mutex> g(gLock);
    Entry e;
    MgErr err = FindEntry(archive, name, &e);
    if (err) return err;
    if (type) *type = e.head.type;
    if (id) *id = static_cast<int32_t>(e.head.id);
    if (version) *version = e.head.version;
    return noErr;
}

// On success exactly one of *image and *file is set, and the caller owns it: a handle to dispose
// or an open file to close. The data handle is only read, so releasing it also stays with the
// caller.
MgErr ExpandArchiveEntry(UHandle data, Path destination, FileRefnum* file, UHandle* image) {
    if (file) *file = nullptr;
    if (image) *image = nullptr;
    std::lock_guard<std::recursive_mutex> g(gLock);
    Compressed c;
    if (MgErr err = CheckCompressed(data, &c)) return err;
    int64_t lit = 0;
    // In memory, in one piece.
    if (image && c.length < MemoryLimit()) {
        // The limit itself is excluded: with a limit of 1000, 999 bytes expand in memory and 1000
        // go to the file. If the allocation fails, the file is tried as well.
        if (UHandle h = AZNewHandle(c.length)) {
            ExpandRange(c, 0, c.length, *h, &lit);
            *image = h;
            return noErr;
        }
    }
    // Else through the buffer into the file.
    if (!file || !destination) return mgArgErr;
    if (!gBuffer && !(gBuffer = AZNewHandle(kArchiveChunk))) return mFullErr;
    FileRefnum fd = nullptr;
    if (MgErr err = CreateDestination(destination, &fd)) return err;
    // lit keeps its place among the literals between chunks. The chunks must be expanded in order,
    // since the position of a literal follows from all the bits before it.
    for (int64_t p = 0; p < c.length; p += kArchiveChunk) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(kArchiveChunk, c.length - p));
        ExpandRange(c, p, n, *gBuffer, &lit);
        if (MgErr err = WriteAll(fd, *gBuffer, n)) return FailWrite(fd, destination, err);
    }
    *file = fd;
    return noErr;
}

// With file null the entry is only written to disk; otherwise it is opened as a resource file,
// from memory when possible. Without a destination, a file that is needed goes to a temporary
// path.
MgErr ExtractArchiveEntry(RsrcRefnum archive, ConstPStr name, Path destination, RsrcRefnum* file, ResType type) {
    if (file) *file = 0;
    if (!name) return mgArgErr;
    std::lock_guard<std::recursive_mutex> g(gLock);
    // 1. The data, compressed first.
    UHandle h = nullptr;
    bool compressed = true;
    MgErr err = RGetNamed(archive, kCompressedType, name, &h);
    // Only a missing resource leads to the stored form; another error is returned, so a compressed
    // entry that fails to load is not passed over.
    if (err == rNotFound) {
        compressed = false;
        err = RGetNamed(archive, kStoredType, name, &h);
    }
    if (err) return err;
    // Malformed data makes no temporary file.
    Compressed c;
    if (compressed && (err = CheckCompressed(h, &c)) != noErr) {
        ReleaseArchiveResource(h);
        return err;
    }
    // 3 first, in memory when it fits: such an entry needs no file.
    FileRefnum fd = nullptr;
    UHandle image = nullptr;
    bool needFile = !file;  // a stored entry opens from its data itself
    if (compressed && file) {
        err = ExpandArchiveEntry(h, destination, &fd, &image);
        // Without a destination this error means too big for memory. With one it is a real failure
        // and is returned.
        if (err == mgArgErr && !destination) {
            needFile = true;  // too big for memory: through the temporary file
        } else if (err) {
            ReleaseArchiveResource(h);
            return err;
        }
    }
    // 2. Where a file goes.
    TempFile* temp = nullptr;
    Path dest = destination;
    if (needFile && !dest) {
        if (!(temp = TempFor(KindOf(type)))) {
            ReleaseArchiveResource(h);
            return mFullErr;
        }
        dest = temp->path;
    }
    // 3. Compressed.
    if (compressed) {
        // Passing null for the image forces the expansion into the file, whatever the size. It is
        // skipped when the first attempt already produced an image or an open file.
        if (!image && !fd) err = ExpandArchiveEntry(h, dest, &fd, nullptr);
        // The compressed bytes are no longer needed once expanded, so they are released before the
        // errors are looked at, which covers the failing paths too.
        ReleaseArchiveResource(h);
        if (err) return err;
        if (image) {
            // After a successful open the image belongs to the resource file; only a failed open
            // leaves it to be disposed here.
            if ((err = ROpenFileEx(nullptr, kRsrcReadOnly, file, nullptr, nullptr, image, kRsrcImageExpanded)) != noErr)
                AZDisposeHandle(image);
            return err;
        }
        // The file was open for writing; it is closed before the resource manager opens it again
        // by path.
        if ((err = FMClose(fd)) != noErr) return err;
        if (!file) {
            SetEntryDates(archive, name, dest);
            return noErr;
        }
        err = ROpenFile(dest, kRsrcReadOnly, file, nullptr, nullptr);
        // Records the user of the temporary file, so that TempFor picks another path while this
        // resource file is open. A destination chosen by the caller is not tracked.
        if (err == noErr && temp) temp->opened = *file;
        return err;
    }
    // 4. Stored: the data is the file.
    if (file) {
        // The data goes to the new resource file; one marked changed stays
        // with the archive's map, which keeps a copy.
        image = h;
        if (MarkedChanged(h)) {
            // If the copy fails, the original still belongs to the archive's map and nothing has
            // to be given back.
            if (AZHandToHand(&image) != noErr) return mFullErr;
        } else if ((err = RDetach(h)) != noErr) {
            ReleaseArchiveResource(h);
            return err;
        }
        if ((err = ROpenFileEx(nullptr, kRsrcReadOnly, file, nullptr, nullptr, image, kRsrcImageResource)) != noErr)
            AZDisposeHandle(image);
        return err;
    }
    err = CreateDestination(dest, &fd);
    if (err == noErr) {
        // The handle is written as it lies, without a header or expansion. FailWrite's result is
        // dropped because err already holds the reason.
        err = WriteAll(fd, *h, AZGetHandleSize(h));
        if (err)
            FailWrite(fd, dest, err);
        else
            err = FMClose(fd);
    }
    ReleaseArchiveResource(h);
    if (err == noErr) SetEntryDates(archive, name, dest);
    return err;
}

MgErr OpenArchivedVIFile(Path entryPath, Path destination, RsrcRefnum* file, ResType* type, Point* position) {
    if (file) *file = 0;
    Path library = nullptr;
    uint8_t name[256];
    MgErr err = SplitEntryPath(entryPath, &library, name);
    if (err) return err;
    RsrcRefnum archive = 0;
    err = OpenArchive(library, &archive, kRsrcReadOnly, nullptr, nullptr);
    // The cache keeps its own copy of the path, so this one can go whether or not the open
    // succeeded.
    FDisposePath(library);
    if (err) return err;
    ResType entryType = 0;
    err = FindArchiveEntry(archive, name, &entryType, nullptr, nullptr);
    if (err == noErr && type) *type = entryType;
    // The type found in the directory chooses the kind of temporary file. The library can be
    // closed afterwards, because what was opened rests on its own image or file.
    if (err == noErr) err = ExtractArchiveEntry(archive, name, destination, file, entryType);
    if (err == noErr && position) *position = Point{-1, -1};
    CloseArchive(archive);
    return err;
}

MgErr GetArchivedEntryType(Path libraryPath, ConstPStr name, ResType* type) {
    if (!name || !libraryPath) return mgArgErr;
    Entry e;
    MgErr err = FindInBothPlaces(libraryPath, name, &e);
    if (err == noErr && type) *type = e.head.type;
    return err;
}

MgErr GetArchivedFileInfo(Path entryPath, ArchivedFileInfo* info) {
    if (!info) return mgArgErr;
    Path library = nullptr;
    uint8_t name[256];
    MgErr err = SplitEntryPath(entryPath, &library, name);
    if (err) return err;
    Entry e;
    err = FindInBothPlaces(library, name, &e);
    FDisposePath(library);
    // The creator is the same for every entry and is not read from the archive. Type and dates
    // come from the directory entry.
    if (err == noErr) *info = {e.head.type, kCreator, e.head.createDate, e.head.modDate};
    return err;
}

void ReleaseArchiveResource(UHandle h) {
    // A changed resource stays loaded in its map, so its changes are not thrown away. Null is
    // accepted.
    if (h && !MarkedChanged(h)) RRelease(h);
}

MgErr WalkArchive(RsrcRefnum archive, ArchiveEntryProc proc, void* context) {
    if (!proc) return mgArgErr;
    std::lock_guard<std::recursive_mutex> g(gLock);
    Directory d;
    MgErr err = ReadDirectory(archive, &d);
    if (err) return err;
    // The callback gets the head in the file's byte order and must swap what it needs. The name is
    // valid only during the call, and stopping early still returns noErr.
    ForEachStored(d, [&](const ArchiveEntryHead& head, const uint8_t* name) { return proc(context, &head, name) != 0; });
    ReleaseDirectory(d);
    return noErr;
}

// ---- listing ----

namespace {

struct Listed {
    const uint8_t* name;
    uint32_t flags;
    ResType type;
    uint32_t id;
    // The place in the directory, used to break ties. std::sort does not keep equal elements in
    // order, so without it names that are equal ignoring case could come out either way round.
    int32_t index;
};

bool NameBefore(const Listed& a, const Listed& b) {
    int32_t c = PStrCaseCmp(a.name, b.name);
    return c != 0 ? c < 0 : a.index < b.index;
}

void SortListed(Listed* v, int32_t n, int32_t mode) {
    // Mode 0 keeps the file's order. Mode 2 puts top-level entries first and mode 3 last, by name
    // within each group; other modes sort by name alone. With b and c at top level, mode 2 gives
    // b, c, A and mode 3 gives A, b, c.
    if (mode == 0) return;
    auto top = [](const Listed& x) { return (x.flags & kArchiveTopLevel) != 0; };
    std::sort(v, v + n, [&](const Listed& a, const Listed& b) {
        if ((mode == 2 || mode == 3) && top(a) != top(b)) return mode == 2 ? top(a) : top(b);
        return NameBefore(a, b);
    });
}

void FreeOuts(UHandle* outs[], int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (outs[i] && *outs[i]) {
            AZDisposeHandle(*outs[i]);
            *outs[i] = nullptr;
        }
}

}  // namespace

MgErr ListArchive(RsrcRefnum archive, UHandle* names, UHandle* info, UHandle* types, int32_t sortMode,
                  int32_t options) {
    // The outputs are cleared before anything can fail, so FreeOuts can tell what was made from
    // what was not.
    UHandle* outs[] = {names, info, types};
    for (UHandle* o : outs)
        if (o) *o = nullptr;
    std::lock_guard<std::recursive_mutex> g(gLock);
    Directory d;
    MgErr err = ReadDirectory(archive, &d);
    if (err) return err;
    // 1. The entries.
    UHandle listed = AZNewHandle(static_cast<int32_t>(sizeof(Listed)) * std::max(d.count, 1));
    if (!listed) {
        ReleaseDirectory(d);
        return mFullErr;
    }
    Listed* v = reinterpret_cast<Listed*>(*listed);
    int32_t n = 0, namesSize = 4;
    ForEachEntry(d, [&](const Entry& e) {
        ResType t = e.head.type;
        if (options & 1) {
            ResType ext = PStrHasRezExt(e.name);
            // The extension refines the type only where it fits the stored one: a VI can become a
            // template VI, but not a template control.
            if (t == kVIType && ext == kTemplateVI) t = kTemplateVI;
            if (t == kControlType && ext == kTemplateControl) t = kTemplateControl;
        }
        // The name still points into the directory, which is why the directory is released only
        // after the names have been copied out. Of the entry's own flags only the top-level bit is
        // kept.
        v[n] = {e.name, 3 | (e.head.flags & kArchiveTopLevel), t, e.head.id, n};
        // Counts the length byte too. For a.vi and Main.vi the handle takes 4 + 5 + 8 = 17 bytes,
        // the first 4 being the count.
        namesSize += 1 + e.name[0];
        ++n;
        return false;
    });
    // 2. The order.
    SortListed(v, n, sortMode);
    // 3. The outputs.
    if (names) *names = AZNewHandle(namesSize);
    if (info) *info = AZNewHandle(12 * n);
    if (types) *types = AZNewHandle(8 * n);
    // It is all or nothing: if one requested handle is missing, those already made are freed and
    // set to null.
    if ((names && !*names) || (info && !*info) || (types && !*types)) {
        FreeOuts(outs, 3);
        err = mFullErr;
    } else {
        uint8_t* np = names ? **names + 4 : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            if (np) {
                memcpy(np, v[i].name, 1 + v[i].name[0]);
                np += 1 + v[i].name[0];
            }
            // The types output takes the first 8 bytes of the same three words, so flags and type
            // must stay in front of the id.
            uint32_t words[3] = {v[i].flags, v[i].type, v[i].id};
            if (info) memcpy(**info + 12 * i, words, 12);
            if (types) memcpy(**types + 8 * i, words, 8);
        }
        // The count is written in host order, and the names follow it packed, without padding.
        if (names) memcpy(**names, &n, 4);
    }
    AZDisposeHandle(listed);
    ReleaseDirectory(d);
    return err;
}

MgErr ListArchiveFile(Path path, UHandle* names, UHandle* types, int32_t sortMode, int32_t options) {
    // Cleared here as well, because OpenArchive can fail before ListArchive gets to do it.
    if (names) *names = nullptr;
    if (types) *types = nullptr;
    RsrcRefnum file = 0;
    MgErr err = OpenArchive(path, &file, kRsrcReadOnly, nullptr, nullptr);
    if (err) return err;
    err = ListArchive(file, names, nullptr, types, sortMode, options);
    CloseArchive(file);
    return err;
}

// Guesses the byte order from the look of the swapped word. Stored 0x00802009 swaps to 0x09208000,
// with 9 on top and 0x80 in the tested byte, so the swapped word is returned. Stored 0x09208000
// swaps to a word with 0 on top and comes back unchanged.
uint32_t LibraryEntryVersion(uint32_t stored) {
    uint32_t v = Swap32(stored);
    uint32_t top = v >> 24, second = v >> 8 & 0xFF;
    bool plausible = top >= 1 && top <= 16 && (second == 0x20 || second == 0x40 || second == 0x60 || second == 0x80);
    return plausible ? v : stored;
}

// ---- the engine's own archive and exit ----

Bool32 RunsAsBuiltApp() { return IsBuiltApplication(); }

Bool32 EngineFileHasArchive() {
    if (!RunsAsBuiltApp() || !AppRsrcFile()) return 0;
    std::lock_guard<std::recursive_mutex> g(gLock);
    Directory d;
    // The handle is tested as well, since a file without a directory reads as noErr. A directory
    // with no entries still counts as an archive.
    if (ReadDirectory(AppRsrcFile(), &d) != noErr || !d.h) return 0;
    ReleaseDirectory(d);
    return 1;
}

MgErr CleanUpArchive() {
    std::lock_guard<std::recursive_mutex> g(gLock);
    // Leftover holds are reported but do not stop the cleanup: the archive is closed and the count
    // reset all the same.
    if (gHoldCount > 0 || gCacheState == 1) {
        Report(__LINE__, "CleanUpArchive: the archive cache is still held");
        CloseCached();
    }
    CloseCached();
    gHoldCount = 0;
    if (gBuffer) AZDisposeHandle(gBuffer);
    gBuffer = nullptr;
    for (int32_t i = 0; i < TempCount(); ++i) {
        TempFile* t = Temp(i);
        if (FExists(t->path) == 1)
            if (MgErr err = FRemove(t->path)) {
                printf(kRemoveTexts[t->kind], static_cast<long>(err));
                fflush(stdout);
            }
        FDisposePath(t->path);
    }
    if (gTemps) AZDisposeHandle(gTemps);
    gTemps = nullptr;
    // Back to unread, so the configuration is consulted again if the loader is used after this.
    gMemLimit = -1;
    return noErr;
}

// ---- exports ----

namespace {
const ExportEntry kEntries[] = {
    {"RTSetArchiveCache", RoutineOf(RTSetArchiveCache)},
};
}  // namespace

// A const at namespace scope is private to its file by default; the extern gives the table
// external linkage.
extern const ExportSection kArchiveExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

// ---- for tests ----

void ArchiveCacheState(int32_t* holds, RsrcRefnum* cached) {
    std::lock_guard<std::recursive_mutex> g(gLock);
    if (holds) *holds = gHoldCount;
    // Answers 0 when no archive is remembered.
    if (cached) *cached = gCacheState == 1 ? gCachedFile : 0;
}

int32_t ArchiveTempFileCount() {
    std::lock_guard<std::recursive_mutex> g(gLock);
    return TempCount();
}

void ArchiveSetMemoryLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> g(gLock);
    // Replaces the configured limit until CleanUpArchive; a negative value makes the next
    // expansion read the configuration again.
    gMemLimit = limit;
}
