// File information, folders and volumes (source "filemgr", second half):
// what a path names and its attributes, moving, copying, removing and
// creating, sorted folder listings, volumes and their space, wildcard
// matching of names, the standard folders and the resource-file extension
// tables. Every kernel call goes through the native name of the path.
#include "mgsource/fileinfo.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/mgstring.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"
#include "platform/confine.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/loader.h"
#include "platform/drive.h"

namespace {

constexpr char kSource[] = "filemgr";
// Reported as the creator of a file whose extension is found in the resource-extension tables;
// other files and folders get kUnknownType.
constexpr uint32_t kRegisteredCreator = MemTag("QUEN");
// Spare bytes added whenever the names list must grow, so that a long listing does not resize its
// handle for each entry.
constexpr int32_t kNamesGrow = 512;
constexpr int32_t kTypesGrow = 8;
// Seconds from 1601-01-01 (the kernel's file times) to 1904-01-01.
constexpr uint64_t kSecs1601To1904 = 9561628800ull;

// The gate of most entry points below: a relative path or a non-path fails here before a native
// name is made from it.
bool AbsOrUNC(Path p) { return FIsAPathOfType(p, kAbsPath) || FIsAPathOfType(p, kUNCPath); }
// An absolute path with no names stands for the level above the volumes. It has no native name to
// search, so callers answer it themselves; a volume such as C: has depth 1.
bool IsTop(Path p) { return FIsAPathOfType(p, kAbsPath) && FDepth(p) == 0; }

// File times count 100 ns units, hence the division by 10,000,000. Times up to the start of 1904
// give 0, which FGetInfo reads as "no time", and times too late for 32 bits stick at 0xFFFFFFFF
// instead of wrapping.
uint32_t FileTimeToSecs(const FILETIME& f) {
    uint64_t v = (static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 10000000ull;
    if (v <= kSecs1601To1904) return 0;
    v -= kSecs1601To1904;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// The inverse of FileTimeToSecs to whole seconds: 0 becomes 1904-01-01. The largest input still
// fits, since the sum is below 2^34 and the product far below 2^64.
FILETIME SecsToFileTime(uint32_t secs) {
    uint64_t v = (static_cast<uint64_t>(secs) + kSecs1601To1904) * 10000000ull;
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(v);
    f.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return f;
}

// The native name re-parsed into a path (owned by the caller).
MgErr ReParse(const char* native, Path* out) {
    *out = nullptr;
    return FTextToPath(reinterpret_cast<const uint8_t*>(native), static_cast<int32_t>(strlen(native)), out);
}

// Entries of a folder's native name with "*.*" appended (after a '\' for a
// folder below the volume).
int32_t CountEntries(const char* native, bool isFolder) {
    // The 8 spare bytes cover the added '\' and the four bytes of "*.*" with its terminator.
    char pattern[kNativeNameMax + 8];
    size_t n = strlen(native);
    memcpy(pattern, native, n);
    if (isFolder && (n == 0 || native[n - 1] != '\\')) pattern[n++] = '\\';
    memcpy(pattern + n, "*.*", 4);
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return 0;
    // FindFirstFileA has already delivered one entry, so the count starts at 1 and the loop adds
    // the rest.
    int32_t count = 1;
    while (FindNextFileA(h, &d)) ++count;
    FindClose(h);
    // A folder with three files enumerates five entries and reports 3. A volume's root is counted
    // as it comes, without the subtraction.
    if (isFolder) count -= 2;  // its "." and ".."
    return count < 0 ? 0 : count;
}

// Each set bit of the drive mask is one letter, bit 0 being A: a mask of 0x0C counts 2, for C and
// D. FListVolumes sizes its lists with this count.
int32_t CountVolumes() {
    DWORD drives = GetLogicalDrives();
    int32_t n = 0;
    for (int i = 0; i < 26; ++i)
        if (drives & (1u << i)) ++n;
    return n;
}

}  // namespace

// ---- file information ----

extern "C" MgErr FGetInfo(Path path, FileInfoRec* info) {
    // Works on the path re-parsed from its native name, so depth and extension are those of the
    // name the kernel sees. Fields are filled as facts are found and a late failure leaves some
    // already written, so the record counts only when noErr is returned.
    if (!info || !AbsOrUNC(path)) return mgArgErr;
    // The level above the volumes is described without a kernel search: a folder whose size is the
    // number of volumes, with no dates and no permissions.
    if (IsTop(path)) {
        info->type = info->creator = kUnknownType;
        info->permissions = 0;
        info->size = CountVolumes();
        info->reserved = 0;
        info->cdate = info->mdate = 0;
        info->folder = 1;
        info->zero1 = 0;
        info->zero2 = info->zero3 = 0;
        info->owner[0] = info->group[0] = 0;
        return noErr;
    }
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    Path p = nullptr;
    if ((err = ReParse(native, &p)) != noErr) {
        FDisposePath(p);
        return err;
    }
    FILETIME created = {0, 0}, modified = {0, 0};
    bool folder = true;
    // A volume's root is not searched for as a directory entry: its times stay zero and folder
    // keeps its initial true, so the folder branch below fills the record.
    if (FDepth(p) > 1) {
        WIN32_FIND_DATAA d;
        HANDLE h = FindFirstFileA(native, &d);
        if (h == INVALID_HANDLE_VALUE) {
            FDisposePath(p);
            return OSErrToMgErr();
        }
        // One entry is enough, so the search is closed at once; the data in d stays usable.
        FindClose(h);
        created = d.ftCreationTime;
        modified = d.ftLastWriteTime;
        folder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!folder) {
            // HasRezExt returns 0 for an extension that is in neither table; type and creator then
            // both become unknown.
            uint32_t t = HasRezExt(p);
            info->type = t ? t : kUnknownType;
            info->creator = t ? kRegisteredCreator : kUnknownType;
            // An i32 cannot hold 2 GB or more: such files report the largest
            // size rather than a negative one.
            info->size = d.nFileSizeHigh != 0 || d.nFileSizeLow > 0x7FFFFFFFu
                             ? 0x7FFFFFFF
                             : static_cast<int32_t>(d.nFileSizeLow);
            info->folder = 0;
        }
    }
    if (folder) {
        info->type = info->creator = kUnknownType;
        // For a folder the size field holds the number of its entries, not bytes.
        info->size = CountEntries(native, FDepth(p) > 1);
        info->folder = 1;
    }
    uint32_t perms = 0;
    // Also sets owner and group to empty strings, so they need no clearing here.
    err = FGetAccessRights(p, info->owner, info->group, &perms);
    FDisposePath(p);
    if (err) return err;
    info->permissions = perms;
    info->zero1 = 0;
    info->zero2 = info->zero3 = 0;
    uint32_t m = FileTimeToSecs(modified);
    uint32_t c = FileTimeToSecs(created);
    // A creation time that is missing or before 1904 converts to 0 and is replaced by the
    // modification time. For a volume both are 0.
    info->cdate = c ? c : m;
    info->mdate = m;
    return noErr;
}

// Applies the record's permissions and then its modification time; type, creator, size and
// creation date are not written. If the permissions fail, the time is left alone.
extern "C" MgErr FSetInfo(Path path, const FileInfoRec* info) {
    if (!info || !AbsOrUNC(path)) return mgArgErr;
    // The record's own folder flag decides, not the drive: a record marked as a folder succeeds
    // without changing anything.
    if (info->folder) return noErr;
    uint32_t perms = info->permissions;
    MgErr err = FSetAccessRights(path, nullptr, nullptr, &perms);
    if (err) return err;
    char native[kNativeNameMax + 1];
    if ((err = FPathToNative(path, native)) != noErr) return err;
    // The board keeps no creation time it could set; the modification time is
    // what listings and FGetInfo report.
    FILETIME w = SecsToFileTime(info->mdate);
    int e = DriveSetWriteTime(native, &w);
    // The drive call hands back its error code as its result, so it is stored in errno before
    // ErrnoToMgErr is called.
    if (e) {
        errno = e;
        return ErrnoToMgErr(0);
    }
    return noErr;
}

extern "C" MgErr FGetModDate(Path path, void* refnum, uint32_t* date, int32_t* readOnly) {
    (void)refnum;  // the open file's name is the path's: the directory search answers for both
    // Both outputs are cleared before the first kernel call, so a volume, the level above it or a
    // failed search leaves them at 0. readOnly may be null, date may not.
    if (!date || !AbsOrUNC(path)) return mgArgErr;
    *date = 0;
    if (readOnly) *readOnly = 0;
    if (FDepth(path) <= 1) return noErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(native, &d);
    if (h == INVALID_HANDLE_VALUE) return OSErrToMgErr();
    FindClose(h);
    *date = FileTimeToSecs(d.ftLastWriteTime);
    if (readOnly) *readOnly = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
    return noErr;
}

// Answers 0 for nothing there, 1 for a file and 2 for a folder. A bad path or a failed conversion
// also gives 0, so a caller cannot tell an error from absence.
extern "C" int32_t FExists(Path path) {
    if (IsTop(path)) return 2;
    if (!AbsOrUNC(path)) return 0;
    char native[kNativeNameMax + 1];
    if (FPathToNative(path, native) != noErr) return 0;
    DWORD a = GetFileAttributesA(native);
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return 2;
    size_t n = strlen(native);
    // A native name that ends in '\' counts as a folder even when its attributes lack the
    // directory bit.
    return n && native[n - 1] == '\\' ? 2 : 1;
}

// Turns the three answers of FExists into errors: a file in the folder's place gives mgArgErr,
// absence gives fNotFound. CfgGetDirPath and FTempDirPath fall back to another folder on either.
extern "C" MgErr FCheckDir(Path path) {
    switch (FExists(path)) {
        case 2: return noErr;
        case 1: return mgArgErr;
        default: return fNotFound;
    }
}

// Builds Unix-style permission bits from the file's attributes. The three outputs are required and
// are cleared first; owner and group stay empty strings, set through their length byte.
extern "C" MgErr FGetAccessRights(Path path, PStr owner, PStr group, uint32_t* permissions) {
    if (!owner || !group || !permissions) return mgArgErr;
    owner[0] = group[0] = 0;
    *permissions = 0;
    if (IsTop(path)) return noErr;
    if (!AbsOrUNC(path)) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    DWORD a = GetFileAttributesA(native);
    if (a == INVALID_FILE_ATTRIBUTES) return OSErrToMgErr();
    // The read-only attribute drops the write bits, and folders gain the search bits: a read-only
    // file is 0444, a writable one 0666, a read-only folder 0555 and a writable folder 0777.
    uint32_t p = (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (a & FILE_ATTRIBUTE_DIRECTORY) p |= 0111;
    *permissions = p;
    return noErr;
}

extern "C" MgErr FSetAccessRights(Path path, ConstPStr owner, ConstPStr group, const uint32_t* permissions) {
    (void)owner;
    (void)group;
    // This test comes before the path checks, so a call without permissions succeeds for any path.
    if (!permissions) return noErr;  // owner and group mean nothing on the board
    if (!AbsOrUNC(path) || IsTop(path)) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    // The mask lets only the nine read, write and execute bits through; set-id, sticky and
    // file-type bits in the caller's value are dropped.
    int e = DriveChmod(native, *permissions & 0777);
    if (e) {
        errno = e;
        return ErrnoToMgErr(0);
    }
    return noErr;
}

// Gives the permissions a new file or folder may have: with a mask of 0777 and a umask of 022 the
// result is 0755.
extern "C" uint32_t FGetDefPerm(uint32_t mask) {
    ThMutex* m = FMMutex();
    if (m) ThMutexAcquire(m);
    // The umask is read by setting it, so it is 0 until the next line puts it back. The mutex
    // keeps another caller of this method from reading that 0 as the real value and restoring it
    // for good.
    uint32_t old = DriveUmask(0);
    DriveUmask(old);
    if (m) ThMutexRelease(m);
    return mask & ~old;
}

// Produces an empty string: a handle of 4 bytes that hold just the count. A null argument makes a
// new handle that passes to the caller; if resizing the caller's own handle fails, null is
// returned and that handle is not freed here.
extern "C" LStrHandle FGetDefGroup(LStrHandle h) {
    if (!h) {
        h = reinterpret_cast<LStrHandle>(AZNewHClr(4));
        if (!h) return nullptr;
    } else if (AZSetHandleSize(reinterpret_cast<UHandle>(h), 4) != noErr) {
        return nullptr;
    }
    (*h)->cnt = 0;
    return h;
}

// ---- moving, copying, removing, creating ----

namespace {

// Shared by FMove and FMoveReplace. The source must lie below a volume, since depth 1 is the
// volume itself and cannot be moved.
MgErr Move(Path source, Path destination, bool replace) {
    if (!AbsOrUNC(source) || !AbsOrUNC(destination) || FDepth(source) < 2 || FDepth(destination) < 1)
        return mgArgErr;
    char from[kNativeNameMax + 1], to[kNativeNameMax + 1];
    MgErr err = FPathToNative(source, from);
    if (!err) err = FPathToNative(destination, to);
    if (err) return err;
    // MoveFileA fails when the destination exists; the replace flag is the sole difference between
    // the two public calls.
    BOOL ok = replace ? MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) : MoveFileA(from, to);
    return ok ? noErr : OSErrToMgErr();
}

}  // namespace

extern "C" MgErr FMove(Path source, Path destination) { return Move(source, destination, false); }

MgErr FMoveReplace(Path source, Path destination) { return Move(source, destination, true); }

extern "C" MgErr FCopy(Path source, Path destination) {
    if (!AbsOrUNC(source) || !AbsOrUNC(destination) || FDepth(source) < 2 || FDepth(destination) < 1)
        return mgArgErr;
    char from[kNativeNameMax + 1], to[kNativeNameMax + 1];
    MgErr err = FPathToNative(source, from);
    if (!err) err = FPathToNative(destination, to);
    if (err) return err;
    // TRUE makes CopyFileA fail on an existing destination, so a copy does not overwrite.
    return CopyFileA(from, to, TRUE) ? noErr : OSErrToMgErr();
}

// Removes one item. RemoveDirectoryA takes empty folders only, so a caller that wants a whole tree
// gone has to remove the contents first.
extern "C" MgErr FRemove(Path path) {
    if (!AbsOrUNC(path) || FDepth(path) < 1) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    // A link goes as itself, wherever it leads.
    if (FIsLink(path)) return DeleteFileA(native) ? noErr : OSErrToMgErr();
    // The attributes choose between the folder and the file call. Links have already been dealt
    // with, as the attributes could describe what a link leads to.
    DWORD a = GetFileAttributesA(native);
    if (a == INVALID_FILE_ATTRIBUTES) return OSErrToMgErr();
    BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(native) : DeleteFileA(native);
    return ok ? noErr : OSErrToMgErr();
}

extern "C" MgErr FNewDir(Path path, uint32_t permissions) {
    (void)permissions;
    // Depth 2 is the first level below a volume; a volume itself cannot be created.
    if (!AbsOrUNC(path) || FDepth(path) < 2) return mgArgErr;
    uint8_t name[256];
    char found[256];
    // The last name must pass FValidateNewName before the kernel is asked; a refused name is
    // mgArgErr and nothing is created.
    if (FNamePtr(path, name) != noErr || FValidateNewName(name, path, 0, found) != 0) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    return CreateDirectoryA(native, nullptr) ? noErr : OSErrToMgErr();
}

// Makes a folder and the missing folders above it by recursion. For C:\a\b\c with only C:\a
// present, the calls climb to a, which answers noErr, and then create b and c on the way back.
// Folders already made stay if a later one fails.
extern "C" MgErr FNewDirTree(Path path) {
    if (!AbsOrUNC(path)) return mgArgErr;
    switch (FExists(path)) {
        case 2: return noErr;
        case 1: return mgNotAFolder;
        default: break;
    }
    // Stops the climb. A volume that does not exist still ends in mgArgErr, because FNewDir
    // refuses depth 1 on the way back.
    if (FDepth(path) < 1) return noErr;  // the level above the volumes
    Path parent = FNewPathHandle(0);
    if (!parent) return mFullErr;
    MgErr err = FDirName(path, parent);
    if (!err) err = FNewDirTree(parent);
    FDisposePath(parent);
    if (err) return err;
    return FNewDir(path, FGetDefPerm(0777));
}

// ---- listings and volumes ----

namespace {

// One sortable record per entry. The original index lets the type records follow their names,
// since the names alone are compared.
struct ListOrder {
    const uint8_t* name;  // PStr inside the names list
    int32_t index;        // its place in the file system's order
};

// Names that differ only in case compare as equal; their order among themselves is whatever QSort
// leaves.
int32_t CompareListOrder(const void* a, const void* b) {
    return PStrCaseCmp(static_cast<const ListOrder*>(a)->name, static_cast<const ListOrder*>(b)->name);
}

// Sorts names (and their type records) by name without regard to case; when
// memory is short the list stays in the order given.
void SortListing(CPStrHandle names, DirEntryTypeHandle types, int32_t count) {
    if (count < 2) return;
    // The whole handle is copied, so its size should already be trimmed to the names in use;
    // ListDir does that before it sorts.
    int32_t namesSize = AZGetHandleSize(reinterpret_cast<UHandle>(names));
    auto* order = reinterpret_cast<ListOrder*>(DSNewPtr(count * static_cast<int32_t>(sizeof(ListOrder))));
    UPtr copy = DSNewPtr(namesSize);
    UPtr typeCopy = types ? DSNewPtr(count * static_cast<int32_t>(sizeof(DirEntryType))) : nullptr;
    // One missing buffer gives up the sort. This happens before anything is written, so names and
    // types still match each other.
    if (!order || !copy || (types && !typeCopy)) {
        DSDisposePtr(order);
        DSDisposePtr(copy);
        DSDisposePtr(typeCopy);
        return;
    }
    // The sorted list is written back over the handle's own bytes, so the names must be read from
    // a copy or they would be overwritten before their turn.
    memcpy(copy, *names, static_cast<size_t>(namesSize));
    if (types) memcpy(typeCopy, *types, static_cast<size_t>(count) * sizeof(DirEntryType));
    // The names start after the 4-byte count. Each takes its length byte plus its text, so "ab"
    // advances p by 3.
    const uint8_t* p = copy + 4;
    for (int32_t i = 0; i < count; ++i) {
        order[i] = {p, i};
        p += 1 + p[0];
    }
    QSort(order, count, sizeof(ListOrder), CompareListOrder);
    // Reordering keeps the total length, so the handle needs no resize and out stays valid through
    // the loop.
    uint8_t* out = (*names)->str;
    for (int32_t i = 0; i < count; ++i) {
        memcpy(out, order[i].name, 1u + order[i].name[0]);
        out += 1 + order[i].name[0];
        // For the names "b", "a" the first sorted record has index 1, so the first type becomes
        // the old second one.
        if (types) (*types)[i] = reinterpret_cast<DirEntryType*>(typeCopy)[order[i].index];
    }
    DSDisposePtr(order);
    DSDisposePtr(copy);
    DSDisposePtr(typeCopy);
}

}  // namespace

extern "C" MgErr FListDir(Path path, CPStrHandle names, DirEntryTypeHandle types) {
    return FListDirEx(path, names, types, 0);
}

namespace {
// Declared ahead because the public listing calls stand before its body. id and idKnown go
// together: both are null or both are valid.
MgErr ListDir(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options, FolderId* id, bool* idKnown);
}

extern "C" MgErr FListDirEx(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options) {
    return ListDir(path, names, types, options, nullptr, nullptr);
}

MgErr FListDirWithId(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options, FolderId* id,
                     bool* idKnown) {
    *idKnown = false;
    // idKnown was cleared first, so it stays false when ListDir fails early or lists the volumes,
    // neither of which yields an identity.
    return ListDir(path, names, types, options, id, idKnown);
}

namespace {
// Fills names, and types when given, in one pass over the folder, then trims both handles and
// sorts them. On an error inside the loop the handles keep a partial, unsorted list that the
// caller should not use.
MgErr ListDir(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options, FolderId* id, bool* idKnown) {
    if (!names || !AbsOrUNC(path)) return mgArgErr;
    if (IsTop(path)) return FListVolumes(names, types);
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    Path folder = nullptr;
    err = ReParse(native, &folder);
    // The depth of the re-parsed name tells a volume's root from a folder; it is read before the
    // path is disposed of.
    int32_t depth = FDepth(folder);
    FDisposePath(folder);
    if (err) return err;
    char prefix[kNativeNameMax + 2];
    size_t plen = strlen(native);
    memcpy(prefix, native, plen + 1);
    // A folder's name needs a '\' before an entry can be joined to it; a volume's name is used as
    // it stands.
    if (depth > 1) {
        prefix[plen++] = '\\';
        prefix[plen] = 0;
    }
    UHandle nh = reinterpret_cast<UHandle>(names);
    UHandle th = reinterpret_cast<UHandle>(types);
    // Starts with room for a few names and a count of 0, so the handle is a valid empty list from
    // here on.
    if (AZSetHandleSize(nh, kNamesGrow) != noErr) return mFullErr;
    (*names)->cnt = 0;
    if (th && AZSetHandleSize(th, 0) != noErr) return mFullErr;
    char pattern[kNativeNameMax + 8];
    memcpy(pattern, prefix, plen);
    memcpy(pattern + plen, "*.*", 4);
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) {
        // ERROR_FILE_NOT_FOUND means that the place exists but holds nothing: the list is cut to
        // its 4-byte count and the call succeeds. Other failures become fNotFound.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return fNotFound;
        AZSetHandleSize(nh, 4);
        return noErr;
    }
    // The identity is taken from the open search itself, so it belongs to the folder being listed
    // even if its name comes to lead elsewhere.
    if (id) *idKnown = FindFolderIdentity(h, &id->device, &id->inode);
    // used is the offset of the next free byte in the names handle, starting after the count.
    int32_t count = 0, used = 4;
    err = noErr;
    // d already holds the first entry, so the next is fetched at the end of a pass; a continue for
    // "." or an overlong name fetches it too.
    for (bool more = true; more; more = FindNextFileA(h, &d)) {
        if (!strcmp(d.cFileName, ".") || !strcmp(d.cFileName, "..")) continue;
        size_t nlen = strlen(d.cFileName);
        if (nlen > 255) continue;  // no PStr can hold it
        if (th) {
            // The type handle grows when count reaches a multiple of 8: to 8 records at count 0,
            // to 16 at count 8. Skipped entries do not advance count, so the records stay in step
            // with the names.
            if (count % kTypesGrow == 0 &&
                AZSetHandleSize(th, (count + kTypesGrow) * static_cast<int32_t>(sizeof(DirEntryType))) != noErr) {
                err = mFullErr;
                break;
            }
            DirEntryType rec = {0, 0};
            DWORD attrs = d.dwFileAttributes;
            // Option 2 types a file by its name's extension alone: no path
            // is made for an entry, which a search of many folders feels.
            bool byName = (options & 2) && !(options & 1);
            Path ep = nullptr;
            if (!byName) {
                // Fits exactly at worst: the longest folder name, its '\', 255 characters of entry
                // name and the terminator.
                char entry[kNativeNameMax + 1 + 256];
                memcpy(entry, prefix, plen);
                memcpy(entry + plen, d.cFileName, nlen + 1);
                if ((err = ReParse(entry, &ep)) != noErr) {
                    FDisposePath(ep);
                    break;
                }
            }
            if (attrs == INVALID_FILE_ATTRIBUTES) {
                // An entry without readable attributes is listed as a file, marked as such and
                // left without a type.
                rec.flags = kDirNoAttributes | kDirIsFile;
            } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
                rec.flags = kDirIsFile;
                uint32_t t = 0;
                if (byName) {
                    uint8_t pname[256];
                    pname[0] = static_cast<uint8_t>(nlen);
                    memcpy(pname + 1, d.cFileName, nlen);
                    t = PStrHasRezExt(pname);
                } else if (!(options & 1) || RProbeFileType(ep, &t, nullptr) != noErr) {
                    t = HasRezExt(ep);
                }
                if (t) {
                    rec.flags |= kDirTypeKnown;
                    rec.type = t;
                }
            }
            if (ep) FDisposePath(ep);
            (*types)[count] = rec;
        }
        // Length byte plus text: the first name, if 10 characters long, takes bytes 4 to 14 and
        // makes need 15.
        int32_t need = used + 1 + static_cast<int32_t>(nlen);
        if (need > AZGetHandleSize(nh) && AZSetHandleSize(nh, need + kNamesGrow) != noErr) {
            err = mFullErr;
            break;
        }
        // The address is worked out after the resize, because growing a handle can move its block.
        uint8_t* at = *nh + used;
        at[0] = static_cast<uint8_t>(nlen);
        memcpy(at + 1, d.cFileName, nlen);
        used = need;
        ++count;
        (*names)->cnt = count;
    }
    FindClose(h);
    if (err) return err;
    // Cuts off the spare room, so the handle sizes match the count and SortListing copies just the
    // bytes in use.
    AZSetHandleSize(nh, used);
    if (th) AZSetHandleSize(th, count * static_cast<int32_t>(sizeof(DirEntryType)));
    SortListing(names, types, count);
    return noErr;
}
}  // namespace

extern "C" MgErr FListVolumes(CPStrHandle names, DirEntryTypeHandle types) {
    if (!names) return mgArgErr;
    DWORD drives = GetLogicalDrives();
    int32_t count = CountVolumes();
    UHandle nh = reinterpret_cast<UHandle>(names);
    // Each volume name takes 2 bytes, a length of 1 and the letter: C and D make 8 bytes with the
    // count. The loop goes from A to Z, so the list needs no sorting.
    if (AZSetHandleSize(nh, 4 + 2 * count) != noErr) return mFullErr;
    if (types && AZSetHandleSize(reinterpret_cast<UHandle>(types), count * 8) != noErr) return mFullErr;
    (*names)->cnt = count;
    int32_t k = 0;
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        char letter = static_cast<char>('A' + i);
        (*names)->str[2 * k] = 1;
        (*names)->str[2 * k + 1] = static_cast<uint8_t>(letter);
        if (types) {
            char root[4] = {letter, ':', '\\', 0};
            UINT kind = GetDriveTypeA(root);
            // Removable and CD-ROM drives share one type and network drives have their own; other
            // kinds, an unknown one included, count as hard disks.
            uint32_t t = kind == DRIVE_REMOVABLE || kind == DRIVE_CDROM ? MemTag("flpy")
                         : kind == DRIVE_REMOTE                        ? MemTag("srvr")
                                                                       : MemTag("hdsk");
            (*types)[k] = {kDirTypeKnown, t};
        }
        ++k;
    }
    return noErr;
}

namespace {
// Absolute with a one-letter volume, or UNC.
bool VolumePathOK(Path p) {
    // A UNC path needs at least one name. For absolute paths the first name must be exactly one
    // letter, so a longer volume name is refused before the kernel is asked.
    if (FIsAPathOfType(p, kUNCPath)) return FDepth(p) >= 1;
    if (!FIsAPathOfType(p, kAbsPath) || FDepth(p) < 1) return false;
    uint8_t vol[256];
    if (FNthName(p, 0, vol) != noErr || vol[0] != 1) return false;
    return IsAlpha(vol[1]);
}
}  // namespace

extern "C" MgErr FMGetVolPath(Path path, Path* volPath) {
    if (!volPath || !VolumePathOK(path)) return mgArgErr;
    uint8_t vol[256];
    int32_t type = kAbsPath;
    FGetPathType(path, &type);
    FNthName(path, 0, vol);
    // The existing path in *volPath is offered to FMakePath for the result and replaced by what it
    // returns, so after mFullErr *volPath is null. The type is carried over, so a UNC path yields
    // a UNC volume.
    Path r = FMakePath(*volPath, type, vol, static_cast<PStr>(nullptr));
    *volPath = r;
    return r ? noErr : mFullErr;
}

extern "C" MgErr FGetVolInfo(Path path, VolInfoRec* info) {
    if (!info || !VolumePathOK(path)) return mgArgErr;
    // Source and result are the same path: the caller's path is cut down to its volume.
    // FMGetVolInfo uses a path of its own and leaves the caller's as it was.
    MgErr err = FVolName(path, path);
    if (err) return err;
    char native[kNativeNameMax + 1];
    if ((err = FPathToNative(path, native)) != noErr) return err;
    DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
    if (!GetDiskFreeSpaceA(native, &spc, &bps, &freeC, &totalC)) return OSErrToMgErr();
    // The products need 64 bits: 1,000,000 clusters of 32,768 bytes are 32,768,000,000 bytes, more
    // than 32 bits hold.
    uint64_t cluster = static_cast<uint64_t>(spc) * bps;
    uint64_t total = totalC * cluster, freeB = freeC * cluster;
    uint64_t usedB = total > freeB ? total - freeB : 0;
    // Limits happen last, after used is worked out from the full values. With 10,000,000,000 bytes
    // in total and 8,000,000,000 free, total and free both report 4294967295 but used is still the
    // true 2,000,000,000.
    auto sat = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
    info->total = sat(total);
    info->used = sat(usedB);
    info->free = sat(freeB);
    return noErr;
}

// The same question as FGetVolInfo, answered in doubles, which hold byte counts beyond 4 GB
// without a limit at 32 bits. Either output may be null.
extern "C" MgErr FMGetVolInfo(Path path, double* freeBytes, double* totalBytes) {
    if (!VolumePathOK(path)) return mgArgErr;
    Path vol = FNewPathHandle(0);
    if (!vol) return mFullErr;
    MgErr err = FVolName(path, vol);
    char native[kNativeNameMax + 1];
    if (!err) err = FPathToNative(vol, native);
    FDisposePath(vol);
    if (err) return err;
    bool haveKernel = false;
    // The function is looked up at run time; when it is not found, the cluster counts further down
    // give the answer.
    auto ex = reinterpret_cast<GetDiskFreeSpaceExProc>(FileKernelProc("kernel32.dll", "GetDiskFreeSpaceExA", &haveKernel));
    if (!haveKernel) DBAssert(kSource, 5068, "kernel32.dll missing", kEmptyCtx);
    if (ex) {
        ULARGE_INTEGER avail, total, totalFree;
        if (!ex(native, &avail, &total, &totalFree)) {
            if (freeBytes) *freeBytes = 0;
            if (totalBytes) *totalBytes = 0;
            return OSErrToMgErr();
        }
        // Reports the free space of the whole volume, not the amount available to the calling
        // user, which the kernel returns in avail.
        if (freeBytes) *freeBytes = static_cast<double>(totalFree.QuadPart);
        if (totalBytes) *totalBytes = static_cast<double>(total.QuadPart);
        return noErr;
    }
    DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
    if (!GetDiskFreeSpaceA(native, &spc, &bps, &freeC, &totalC)) return OSErrToMgErr();
    double cluster = static_cast<double>(spc) * bps;
    if (freeBytes) *freeBytes = freeC * cluster;
    if (totalBytes) *totalBytes = totalC * cluster;
    return noErr;
}

// ---- standard folders and path services ----

extern "C" MgErr FEngineDirPath(Path path) {
    // Writes into a path the caller already has. The folder is found by dropping the last name
    // from the engine module's file name.
    if (!FIsAPathOrNotAPath(path)) return mgArgErr;
    char name[kLaunchNameMax + 1];
    int32_t n = MgGetModuleFileName(nullptr, name, sizeof name);
    // Testing n first keeps the index from falling before the buffer. The check looks for a dot
    // followed by three characters.
    if (n < 4 || name[n - 4] != '.') DBAssert(kSource, 5446, "engine file name has no extension", kEmptyCtx);
    Path file = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(name), n, &file);
    if (!err) err = FDirName(file, path);
    FDisposePath(file);
    return err;
}

extern "C" MgErr AppPathCStr(CStr buffer, int32_t size) {
    if (!buffer || size <= 0) return noErr;
    char text[kLaunchNameMax + 16];
    // Despite its name this call fills the buffer with the application's path.
    RQVSetAppPath(text);
    int32_t n = StrLen(text);
    // A long path is cut without an error so that the terminator fits: "C:\app" with a size of 5
    // becomes "C:\a".
    if (n > size - 1) n = size - 1;
    memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = 0;
    return noErr;
}

extern "C" MgErr FAppFilePath(Path path) {
    if (!path) return mgArgErr;
    char text[kLaunchNameMax + 16];
    AppPathCStr(text, sizeof text);
    // Parsing goes into a temporary path, so the caller's path is touched only once the text has
    // been accepted.
    Path p = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(text), StrLen(text), &p);
    if (!err) err = FPathCpy(path, p);
    FDisposePath(p);
    return err;
}

extern "C" MgErr FAppPath(Path path) {
    MgErr err = FAppFilePath(path);
    // FDirName works in place here, turning the application's file path into its folder.
    return err ? err : FDirName(path, path);
}

namespace {
// Unlike ReParse, it does not clear *var first: FTextToPath is given whatever path the caller
// holds there.
MgErr TextIntoVar(const char* text, Path* var) {
    return FTextToPath(reinterpret_cast<const uint8_t*>(text), StrLen(text), var);
}
}  // namespace

extern "C" MgErr FCurDirPath(Path* var) {
    if (!var) return mgArgErr;
    char text[kNativeNameMax + 1];
    DWORD n = GetCurrentDirectoryA(sizeof text, text);
    // The kernel returns 0 on failure and the size it needs when the buffer is too small; either
    // way the text is not usable.
    if (n == 0 || n >= sizeof text) return fNotFound;
    return TextIntoVar(text, var);
}

extern "C" MgErr FTempDirPath(Path* var) {
    if (!var) return mgArgErr;
    char text[kNativeNameMax + 2];
    DWORD n = GetTempPathA(sizeof text, text);
    if (n == 0 || n >= sizeof text) return fNotFound;
    MgErr err = TextIntoVar(text, var);
    if (err) return err;
    // A temporary folder that cannot be resolved on disk, or is no folder, is replaced by the
    // application's folder in the same path.
    if (FCanonicalizePath(*var) != noErr || FCheckDir(*var) != noErr) return FAppPath(*var);
    return noErr;
}

extern "C" MgErr FGetOSFolderPath(int32_t which, int32_t flags, Path* var) {
    (void)which;
    (void)flags;
    (void)var;
    return fNotFound;
}

// Looks up a folder under a configuration key and accepts it only if it exists. Otherwise dflt is
// copied, without a check that it exists; if that is impossible too, the path is disposed of, *var
// becomes null and the first error is returned.
extern "C" MgErr CfgGetDirPath(ConstPStr key, Path* var, Path dflt) {
    if (!var) return mgArgErr;
    Path p = *var ? FEmptyPath(*var) : FEmptyPath(nullptr);
    if (!p) return mFullErr;
    *var = p;
    MgErr err = CfgGetDefault(kCfgPath, key, var);
    // Mapped before the tests below, so that a memory shortage is returned as such and not hidden
    // by the default folder.
    if (err == cfgNoMem) err = mFullErr;
    if (!err && (err = FCheckDir(*var)) == noErr) return noErr;
    if (err != mFullErr && dflt && FPathCpy(*var, dflt) == noErr) return noErr;
    FDisposePath(*var);
    *var = nullptr;
    return err;
}

// Returns the path as its native name spells it. The result goes into destination when one is
// given, else into a new path the caller owns; null means failure.
extern "C" Path FResolvePath(Path destination, Path path) {
    if (IsTop(path)) return FEmptyPath(destination);
    char native[kNativeNameMax + 1];
    if (!AbsOrUNC(path) || FPathToNative(path, native) != noErr) return nullptr;
    Path p = nullptr;
    if (ReParse(native, &p) != noErr) {
        FDisposePath(p);
        return nullptr;
    }
    // Ownership of p passes to the caller here; on the way below it is copied and disposed of.
    if (!destination) return p;
    MgErr err = FPathCpy(destination, p);
    FDisposePath(p);
    return err ? nullptr : destination;
}

// Replaces each name below the volume by its spelling on disk, walking down from the volume:
// C:\TEMP becomes C:\Temp if the folder is stored so. The result is built in a copy, so path is
// unchanged if a level is missing.
extern "C" MgErr FCanonicalizePath(Path path) {
    if (!AbsOrUNC(path)) return mgArgErr;
    int32_t depth = FDepth(path);
    if (depth < 1) return noErr;
    Path copy = FNewPathHandle(0);
    if (!copy) return mFullErr;
    MgErr err = FVolName(path, copy);
    char text[kNativeNameMax + 1];
    if (!err) err = FPathToNative(copy, text);
    // Starts at 1 because name 0 is the volume, which copy and text already hold.
    for (int32_t i = 1; !err && i < depth; ++i) {
        uint8_t name[256];
        if ((err = FNthName(path, i, name)) != noErr) break;
        size_t n = strlen(text);
        if (n + 1 + name[0] > kNativeNameMax) {
            err = fIOErr;
            break;
        }
        // The separator is added only when missing, since the volume's text can already end in
        // one.
        if (n == 0 || text[n - 1] != '\\') text[n++] = '\\';
        memcpy(text + n, name + 1, name[0]);
        text[n + name[0]] = 0;
        WIN32_FIND_DATAA d;
        HANDLE h = FindFirstFileA(text, &d);
        if (h == INVALID_HANDLE_VALUE) {
            err = fNotFound;
            break;
        }
        FindClose(h);
        uint8_t found[256];
        CToPStr(d.cFileName, found);
        memcpy(text + n, found + 1, found[0]);  // go on with the spelling on disk
        text[n + found[0]] = 0;
        // copy grows in step with text, one found name per level; a failure here ends the loop
        // through its condition.
        err = FAppendName(copy, found);
    }
    if (!err) err = FPathCpy(path, copy);
    FDisposePath(copy);
    return err;
}

extern "C" Bool32 FResolveShortcut(ConstCStr nativeName) {
    (void)nativeName;
    return 0;
}

// ---- name matching ----

extern "C" Bool32 FStrFitsPat(const uint8_t* pattern, const uint8_t* name, int32_t patLen, int32_t nameLen) {
    // The limits leave room for what is appended below: two characters to a pattern of up to 254
    // and one to a name of up to 255.
    if (!pattern || !name || patLen < 0 || nameLen < 0 || patLen > 254 || nameLen > 255) return 0;
    char pat[257], txt[257];
    memcpy(pat, pattern, static_cast<size_t>(patLen));
    memcpy(txt, name, static_cast<size_t>(nameLen));
    int32_t pl = patLen, tl = nameLen;
    // Gives both sides a dot, so that names without an extension can match: "*.*" fits "makefile"
    // as "makefile.", and "READ*" fits "readme.txt" as "READ*.*".
    if (!memchr(pat, '.', static_cast<size_t>(pl))) {
        pat[pl++] = '.';
        pat[pl++] = '*';
    }
    if (!memchr(txt, '.', static_cast<size_t>(tl))) txt[tl++] = '.';
    return StrMatchPattern(pat, txt, pl, tl, StrNCaseCmp, '`', 0);
}

extern "C" Bool32 FFindMatchCh(const uint8_t* text, int32_t* index, int32_t len) {
    if (!text || !index) return 0;
    return PatNextWildcard(reinterpret_cast<ConstCStr>(text), index, len, '`') != 0;
}

// ---- resource-file extensions ----

namespace {

// The primary table, then the secondary; searches go in that order. The handles are borrowed from
// SetRezExtTables and not freed here, so they must stay valid until they are replaced.
RezExtTableHandle gRezExt[2] = {nullptr, nullptr};

// An extension shorter than four characters ends at a zero byte; one of four fills the field and
// has no terminator.
int32_t ExtLen(const RezExtEntry& e) {
    int32_t n = 0;
    while (n < 4 && e.ext[n]) ++n;
    return n;
}

// Returns 0 for a missing table, which keeps the search loops from dereferencing it, and also for
// a negative count.
int32_t TableCount(RezExtTableHandle t) {
    if (!t || !*t) return 0;
    int32_t size = AZGetHandleSize(reinterpret_cast<UHandle>(t));
    int32_t fits = size >= 4 ? (size - 4) / static_cast<int32_t>(sizeof(RezExtEntry)) : 0;
    int32_t n = (*t)->count;
    return n < 0 ? 0 : (n > fits ? fits : n);  // never read past the block
}

// The extension after the last '.' within the last five characters: its
// offset in name (1-based text), or -1. 0 to 4 characters may follow.
int32_t ExtStart(ConstPStr name) {
    int32_t n = name[0];
    // Runs backwards, so the last dot wins. In "a.vi" the dot is at 2 and the result is 3; in
    // "abc.defgh" the dot lies more than four characters from the end and the result is -1.
    for (int32_t i = n; i >= 1 && i >= n - 4; --i)
        if (name[i] == '.') return i + 1;
    return -1;
}

bool ExtMatches(const RezExtEntry& e, const uint8_t* ext, int32_t len) {
    if (ExtLen(e) != len) return false;
    for (int32_t i = 0; i < len; ++i)
        if (ToLower(e.ext[i]) != ToLower(ext[i])) return false;
    return true;
}

// The first match wins, so the primary table overrides the secondary for the same extension. The
// result 0 means not found.
uint32_t TypeForExt(const uint8_t* ext, int32_t len) {
    for (RezExtTableHandle t : gRezExt) {
        int32_t n = TableCount(t);
        for (int32_t i = 0; i < n; ++i)
            if (ExtMatches((*t)->entries[i], ext, len)) return (*t)->entries[i].type;
    }
    return 0;
}

// Without ext the first entry of the type is returned; with it, type and extension must both
// match. The pointer leads into the table's own block, so use it before the table can move or
// change.
const RezExtEntry* EntryForType(uint32_t type, const uint8_t* ext, int32_t len) {
    for (RezExtTableHandle t : gRezExt) {
        int32_t n = TableCount(t);
        for (int32_t i = 0; i < n; ++i) {
            const RezExtEntry& e = (*t)->entries[i];
            if (e.type == type && (!ext || ExtMatches(e, ext, len))) return &e;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" void SetRezExtTables(RezExtTableHandle primary, RezExtTableHandle secondary) {
    gRezExt[0] = primary;
    gRezExt[1] = secondary;
}

extern "C" uint32_t PStrHasRezExt(ConstPStr name) {
    if (!name) return 0;
    int32_t s = ExtStart(name);
    if (s < 0) return 0;
    // For "a.vi" this is 4 + 1 - 3 = 2. A name that ends in its dot gives 0 and has no type.
    int32_t len = name[0] + 1 - s;
    return len >= 1 ? TypeForExt(name + s, len) : 0;
}

extern "C" uint32_t HasRezExt(Path path) {
    if (!path) return 0;
    if (!AbsOrUNC(path)) DBAssert(kSource, 296, "HasRezExt of a relative path", kEmptyCtx);
    // With no tables set, no type can be found, so the name is not even taken from the path.
    if (FDepth(path) < 1 || (!gRezExt[0] && !gRezExt[1])) return 0;
    uint8_t name[256];
    if (FNamePtr(path, name) != noErr) return 0;
    return PStrHasRezExt(name);
}

extern "C" MgErr PStrAppendRezExt(PStr name, uint32_t type) {
    if (!name) return mgArgErr;
    const RezExtEntry* e = EntryForType(type, nullptr, 0);
    if (!e) return rNotFound;
    int32_t len = ExtLen(*e);
    // The new length must fit the length byte. The caller's buffer must have room for the dot and
    // the extension.
    if (name[0] + 1 + len > 255) return mgArgErr;
    name[name[0] + 1] = '.';
    memcpy(name + name[0] + 2, e->ext, static_cast<size_t>(len));
    // The length is written last because the lines above place the dot and the extension by the
    // old one: "foo" with "vi" gets a dot at 4, text from 5 and a length of 6.
    name[0] = static_cast<uint8_t>(name[0] + 1 + len);
    return noErr;
}

// Returns how many characters were cut, the dot included, or 0 when the name is unchanged. Type 0
// cuts any extension of up to four characters, in the tables or not; another type cuts only an
// extension listed for it.
extern "C" int32_t PStrStripRezExt(PStr name, uint32_t type) {
    if (!name) return 0;
    int32_t s = ExtStart(name);
    if (s < 0) return 0;
    int32_t len = name[0] + 1 - s;
    if (type != 0 && !EntryForType(type, name + s, len)) return 0;
    // s is one past the dot, so s - 2 is the last character before it: "foo.vi" has s = 5, keeps 3
    // characters and returns 3.
    name[0] = static_cast<uint8_t>(s - 2);
    return len + 1;
}

// ---- kernel modules ----

void* FileKernelProc(const char* module, const char* name, bool* moduleFound) {
    // Finds only a module that is already loaded and takes no reference to it. moduleFound must
    // not be null; it tells a missing module from a missing function, as both return null.
    HMODULE m = module ? GetModuleHandleA(module) : nullptr;
    *moduleFound = m != nullptr;
    return m && name ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

// Identifies what the path leads to by device and inode, so two paths to the same place compare
// equal. It does not check that the place is a folder.
MgErr FGetFolderId(Path path, FolderId* out) {
    if (!out || !AbsOrUNC(path)) return mgArgErr;
    char native[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    // A followed name's status is already that of what it leads to.
    ConfineName name;
    if (!ConfineResolve(native, kConfineFollow, &name) || !name.exists) return fNotFound;
    out->device = static_cast<uint64_t>(name.st.st_dev);
    out->inode = static_cast<uint64_t>(name.st.st_ino);
    return noErr;
}

// Resolves the name without following a final link, so the status is the link's own. Failures
// answer false, and FRemove then goes on to its attribute check, which reports the error.
bool FIsLink(Path path) {
    char native[kNativeNameMax + 1];
    if (FPathToNative(path, native) != noErr) return false;
    ConfineName name;
    return ConfineResolve(native, kConfineNoFollow, &name) && name.exists && S_ISLNK(name.st.st_mode);
}
