// File system and path primitives (see fileiosys.h).
#include "qvsource/exec/fileiosys.h"

#include <cstring>

#include "mgsource/enginecalls.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/timedate.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/exec/asyncreq.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio_int.h"
#include "qvsource/exec/fileiohooks.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/path.h"

namespace {

// Folder, path, file information and date primitives, built on the file manager's path and listing
// calls. The entry points check their paths, work in locals and a few scoped helpers, then hand
// results out; on an error most of them clear their outputs or turn the result path into
// not-a-path. Tree work appends a name to a path copy, acts on it and strips the name again, so
// each append needs its matching step back up. String results go through one setter, and string
// arrays are sized before their elements are addressed.
constexpr int32_t kNewFolderPermissions = 0777;
constexpr int32_t kStringTDSlot = 15;

const TD* StringTD() { return BuiltinTDs[kStringTDSlot]; }

// The string at *at becomes the bytes (a new handle when null).
MgErr SetString(LStrHandle* at, const void* bytes, int32_t n) {
    // The length is set first because this step can make the handle; **at is read only once it has
    // succeeded.
    MgErr err = SetLStrLength(at, n);
    if (err) return err;
    if (n > 0) memcpy((**at)->str, bytes, static_cast<size_t>(n));
    return noErr;
}

// Nulling the handle makes a second call harmless, so error paths can call this for outputs that
// were never filled.
void DisposeString(LStrHandle* at) {
    if (at && *at) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*at));
        *at = nullptr;
    }
}

// A string given by address: its handle, or null.
LStrHandle StringAt(const LStrHandle* at) { return at ? *at : nullptr; }

// Elements start after the one 4-byte dimension count, rounded up to a string's alignment: where 4
// needs no rounding, element 2 lies at byte 4 + 2 * 4 = 12. The address points into the array's
// block, so take it again after any resize.
LStrHandle* StringElem(ArrayHandle h, int32_t i) {
    return reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*h) + AlignDatum(StringTD(), 4)) + i;
}

// The string array at *a sized to n (emptied strings dropped past n).
MgErr SizeStringArray(ArrayHandle* a, int32_t n) {
    // A null address means the caller does not want this array, which counts as success.
    if (!a) return noErr;
    MgErr err = ArrayHandleResize(StringTD(), 1, a, n);
    if (!err && *a) (**a)->dimSize[0] = n;
    return err;
}

void NotAPath(Path p) {
    // Only a value that passes as a path or as not-a-path is changed; anything else is left as it
    // is.
    if (FIsAPathOrNotAPath(p)) FNotAPath(p);
}

// A path copy that frees itself.
class PathCopy {
  public:
    explicit PathCopy(Path p) : p_(p) {
        // FPathToPath replaces p_ with the copy. If it fails or leaves the caller's own path
        // there, p_ becomes null so that the destructor cannot free a path it does not own. Users
        // must therefore test Get() before use.
        if (FPathToPath(&p_) != noErr || p_ == p) p_ = nullptr;
    }
    ~PathCopy() {
        if (p_) FDisposePath(p_);
    }
    // Two objects holding the same path would both free it.
    PathCopy(const PathCopy&) = delete;
    PathCopy& operator=(const PathCopy&) = delete;
    Path Get() const { return p_; }

  private:
    Path p_;
};

// Whether inner is outer or lies below it (names compared ignoring case,
// as the drive finds them).
bool SameOrBelow(Path outer, Path inner) {
    // Only the first d names are compared. An outer path of x, a (depth 2) holds an inner one of
    // x, A, b (depth 3), while x alone is too short to match. A name that cannot be read counts as
    // different.
    int32_t d = FDepth(outer);
    if (d < 0 || FDepth(inner) < d) return false;
    uint8_t a[256], b[256];
    for (int32_t i = 0; i < d; ++i) {
        // Byte 0 is the name's length, so once the lengths agree the loop below can index both
        // names by the first one's length.
        if (FNthName(outer, i, a) || FNthName(inner, i, b) || a[0] != b[0]) return false;
        for (int32_t k = 1; k <= a[0]; ++k) {
            uint8_t x = a[k], y = b[k];
            // Only the letters A to Z are folded; other bytes must match exactly.
            if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
            if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
            if (x != y) return false;
        }
    }
    return true;
}

// A folder listing: names and entries from the manager.
class Listing {
  public:
    ~Listing() {
        if (names_) AZDisposeHandle(reinterpret_cast<UHandle>(names_));
        if (types_) AZDisposeHandle(reinterpret_cast<UHandle>(types_));
    }
    MgErr Read(Path folder) {
        // Use each object for one read: a second would overwrite handles that the destructor is to
        // free.
        names_ = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
        types_ = reinterpret_cast<DirEntryTypeHandle>(AZNewHandle(0));
        if (!names_ || !types_) return mFullErr;
        return FListDir(folder, names_, types_);
    }
    // The VIs inside a VI library, by name; each listed as a file.
    MgErr ReadLibrary(Path library) {
        return ListArchiveFile(library, reinterpret_cast<UHandle*>(&names_), reinterpret_cast<UHandle*>(&types_), 1,
                               0);
    }
    int32_t Count() const { return names_ ? (*names_)->cnt : 0; }
    // The i-th name; walked from the start (listings are short).
    ConstPStr Name(int32_t i) const {
        // Names are packed as a length byte and its characters, so each step is 1 + p[0]: after
        // "ab" and "cde" the third name starts at 3 + 4 = 7. The pointer returned lies inside the
        // names handle and is good only while the listing lives.
        const uint8_t* p = (*names_)->str;
        for (int32_t k = 0; k < i; ++k) p += 1 + p[0];
        return p;
    }
    bool IsFile(int32_t i) const { return ((*types_)[i].flags & kDirIsFile) != 0; }

  private:
    CPStrHandle names_ = nullptr;
    DirEntryTypeHandle types_ = nullptr;
};

// The target may be an existing folder, which receives the source under its own name, or a path
// not yet there, which becomes the new name. Either way dest ends up as the final destination, and
// result receives it on success.
MgErr CopyOrMoveWorker(Path source, Path target, Path result, bool move) {
    MgErr err = mgArgErr;
    PathCopy dest(target);
    // These are declared ahead of the first goto because C++ does not let a jump pass over an
    // initialisation in the same scope.
    FileInfoRec si{}, ti{};
    if (!FIsAPath(source) || !FIsAPath(target)) goto done;
    if (!dest.Get()) {
        err = mFullErr;
        goto done;
    }
    if ((err = FGetInfo(source, &si)) != noErr) goto done;
    err = FGetInfo(target, &ti);
    if (err == noErr) {
        if (!ti.folder) {
            err = fDupPath;
            goto done;
        }
        // With source x\a.txt and an existing folder x\out, dest becomes x\out\a.txt. That path
        // must still be free, as nothing is overwritten or merged here.
        uint8_t name[256];
        if ((err = FNamePtr(source, name)) != noErr || (err = FAppendName(dest.Get(), name)) != noErr) goto done;
        if (FExists(dest.Get())) {
            err = fDupPath;
            goto done;
        }
    } else if (err == fNotFound) {
        // Only the last name may be new: the parent must already be a folder, since no chain of
        // folders is created.
        PathCopy parent(target);
        if (!parent.Get() || FDirName(target, parent.Get()) != noErr || FCheckDir(parent.Get()) != noErr) {
            err = mgArgErr;
            goto done;
        }
    } else {
        goto done;
    }
    if (FPathCmp(source, dest.Get()) == 0) {
        err = fDupPath;
        goto done;
    }
    if (!si.folder) {
        err = move ? FMove(source, dest.Get()) : FCopy(source, dest.Get());
    } else if (SameOrBelow(source, dest.Get())) {
        // A tree copied into itself would never end.
        err = mgArgErr;
    } else if (move) {
        // When the direct move fails, whatever the reason, the tree is copied and the source then
        // deleted. Deleting waits for a complete copy, so a copy that fails partway leaves the
        // source whole.
        err = FMove(source, dest.Get());
        if (err) {
            err = CopyFolderTree(source, dest.Get());
            if (!err) err = DeleteTree(source, true);
        }
    } else {
        err = CopyFolderTree(source, dest.Get());
    }
done:
    if (result) {
        // Testing err first keeps a failed path copy, whose Get() is null, away from FPathCpy.
        if (err || FPathCpy(result, dest.Get()) != noErr) NotAPath(result);
    }
    return err;
}

}  // namespace

// Calls itself for each subfolder and stops at the first error; entries copied before it stay in
// the destination.
MgErr CopyFolderTree(Path source, Path destination) {
    FileInfoRec info{};
    MgErr err = FGetInfo(source, &info);
    if (err) return err;
    Listing list;
    // The listing is taken before the destination is made, so a source that cannot be listed
    // leaves no empty folder behind.
    if ((err = list.Read(source)) != noErr) return err;
    if ((err = FNewDir(destination, info.permissions)) != noErr) return err;
    PathCopy s(source), d(destination);
    if (!s.Get() || !d.Get()) return mFullErr;
    for (int32_t i = 0; i < list.Count() && !err; ++i) {
        ConstPStr name = list.Name(i);
        // Both paths step down into the entry together, and the two FDirName calls at the end of
        // the loop bring them back up for the next name.
        if ((err = FAppendName(s.Get(), name)) != noErr || (err = FAppendName(d.Get(), name)) != noErr) break;
        if (FIsLink(s.Get())) {
            // A file link copies its target's bytes; a folder link is refused.
            err = list.IsFile(i) ? FCopy(s.Get(), d.Get()) : mgArgErr;
        } else {
            err = list.IsFile(i) ? FCopy(s.Get(), d.Get()) : CopyFolderTree(s.Get(), d.Get());
        }
        if (!err) err = FDirName(s.Get(), s.Get());
        if (!err) err = FDirName(d.Get(), d.Get());
    }
    return err;
}

// Works from the bottom up: a folder's entries are deleted before the folder itself reaches
// FRemove. An error stops the walk, with the entries already removed gone.
MgErr DeleteTree(Path path, bool recursive) {
    if (!FIsAPath(path)) return mgArgErr;
    // A link is never walked into, so the contents of the folder it leads to are not deleted
    // through it.
    if (FExists(path) == 2 && !FIsLink(path)) {
        Listing list;
        MgErr err = list.Read(path);
        // A folder that may not be listed still goes on to FRemove, whose result then decides.
        if (err && err != fNoPerm) return err;
        if (!err && list.Count() > 0) {
            // Without recursive, a folder that has entries is refused before anything is removed.
            if (!recursive) return fIOErr;
            PathCopy p(path);
            if (!p.Get()) return mFullErr;
            // The names were read before the first deletion, so the indexes hold while the folder
            // empties.
            for (int32_t i = 0; i < list.Count(); ++i) {
                if ((err = FAppendName(p.Get(), list.Name(i))) != noErr) return err;
                if ((err = DeleteTree(p.Get(), true)) != noErr) return err;
                if ((err = FDirName(p.Get(), p.Get())) != noErr) return err;
            }
        }
    }
    return FRemove(path);
}

// ---- folders ----

extern "C" MgErr NewFolderNode(Path path, const LStrHandle* group, const uint16_t* permissions) {
    uint8_t buf[256];
    ConstPStr g = nullptr;
    if (!FIsAPath(path) || !LStrToPStr(StringAt(group), buf, &g)) return mgArgErr;
    uint32_t perm = permissions ? GetIn(permissions) : FGetDefPerm(kNewFolderPermissions);
    // The folder is made before its group is set, so an error from the second step is returned
    // with the folder already there.
    MgErr err = FNewDir(path, perm);
    if (!err && g) err = FSetAccessRights(path, nullptr, g, nullptr);
    return err;
}

// Runs in two passes: count files and folders to size both arrays for the worst case, then store
// the names that pass the filters and cut the arrays to fit. With 5 files of which 2 match, the
// array is sized to 5, slots 0 and 1 are filled, and it is cut to 2.
extern "C" MgErr ListFolderNode(Path path, const LStrHandle* pattern, const TD* const* recordType,
                                int32_t recordOffset, ArrayHandle* files, ArrayHandle* folders) {
    MgErr err = mgArgErr;
    int32_t nFiles = 0, nFolders = 0, takenFiles = 0, takenFolders = 0;
    Listing list;
    LStrHandle pat = StringAt(pattern);
    const TD* record = recordType && *recordType ? *recordType + recordOffset : nullptr;
    const DatalogTypeRef filter = {const_cast<TD**>(recordType), recordOffset};
    if (!FIsAPath(path)) goto fail;
    // A path that FExists reports as 1 is read as a VI library; any other goes to the folder
    // listing.
    if ((err = FExists(path) == 1 ? list.ReadLibrary(path) : list.Read(path)) != noErr) goto fail;
    for (int32_t i = 0; i < list.Count(); ++i) (list.IsFile(i) ? nFiles : nFolders)++;
    if ((err = SizeStringArray(files, nFiles)) != noErr || (err = SizeStringArray(folders, nFolders)) != noErr)
        goto fail;
    for (int32_t i = 0; i < list.Count(); ++i) {
        ConstPStr name = list.Name(i);
        // A null or empty pattern lets every name through.
        if (pat && *pat && (*pat)->cnt > 0 && !FStrFitsPat((*pat)->str, name + 1, (*pat)->cnt, name[0])) continue;
        bool file = list.IsFile(i);
        ArrayHandle* out = file ? files : folders;
        if (!out) continue;
        // The record type narrows files only; folders are listed whatever their contents.
        if (file && record) {
            PathCopy p(path);
            if (!p.Get()) {
                err = mFullErr;
                goto fail;
            }
            if (FAppendName(p.Get(), name) != noErr || !DatalogTypeFilter(p.Get(), &filter)) continue;
        }
        // k refers to the counter of the array chosen above and moves on only after the string is
        // stored, so rejected names leave no gaps.
        int32_t& k = file ? takenFiles : takenFolders;
        if ((err = SetString(StringElem(*out, k), name + 1, name[0])) != noErr) goto fail;
        ++k;
    }
    if (takenFiles < nFiles && (err = SizeStringArray(files, takenFiles)) != noErr) goto fail;
    if (takenFolders < nFolders && (err = SizeStringArray(folders, takenFolders)) != noErr) goto fail;
    return noErr;
fail:
    // The results of these calls are ignored so that the first error is the one returned.
    SizeStringArray(files, 0);
    SizeStringArray(folders, 0);
    return err;
}

extern "C" MgErr CopyNode(Path source, Path target, Path result) {
    return CopyOrMoveWorker(source, target, result, false);
}

extern "C" MgErr MoveNode(Path source, Path target, Path result) {
    return CopyOrMoveWorker(source, target, result, true);
}

extern "C" MgErr DeleteNode(Path path) { return DeleteTree(path, false); }

// ---- information ----

extern "C" MgErr FileInfoNode(Path path, uint8_t* folderOut, int32_t* sizeOut, uint32_t* dateOut) {
    FileInfoRec info{};
    MgErr err = FIsAPath(path) ? FGetInfo(path, &info) : mgArgErr;
    // Clearing the record makes all three outputs zero on an error.
    if (err) info = FileInfoRec{};
    PutOut<uint8_t>(folderOut, info.folder ? 1 : 0);
    PutOut(sizeOut, info.size);
    PutOut(dateOut, info.mdate);
    return err;
}

extern "C" MgErr TypeCreatorNode(Path path, const LStrHandle* newType, const LStrHandle* newCreator,
                                 LStrHandle* typeOut, LStrHandle* creatorOut) {
    // Each code is either absent or exactly four bytes long.
    auto fourChars = [](LStrHandle s) { return !s || !*s || (*s)->cnt == 4; };
    LStrHandle t = StringAt(newType), c = StringAt(newCreator);
    FileInfoRec info{};
    MgErr err = mgArgErr;
    if (FIsAPath(path) && fourChars(t) && fourChars(c)) {
        err = FGetInfo(path, &info);
        // Type and creator cannot be changed here.
        if (!err && (t || c)) err = 12;
        if (!err && typeOut) err = SetString(typeOut, &info.type, 4);
        if (!err && creatorOut) err = SetString(creatorOut, &info.creator, 4);
    }
    if (err) {
        DisposeString(typeOut);
        DisposeString(creatorOut);
    }
    return err;
}

extern "C" MgErr VolumeInfoNode(Path path, double* totalOut, double* usedOut, double* freeOut) {
    double freeBytes = 0, total = 0;
    MgErr err = FIsAPath(path) ? FMGetVolInfo(path, &freeBytes, &total) : mgArgErr;
    if (!err) {
        Path vol = nullptr;
        // path is both input and output: it is overwritten with the volume's path, so the sizes
        // have to be read from it first.
        err = FMGetVolPath(path, &vol);
        if (!err) err = FPathCpy(path, vol);
        if (vol) FDisposePath(vol);
    }
    if (err) {
        // Zeroing both also makes the used size 0 - 0 = 0.
        freeBytes = total = 0;
        NotAPath(path);
    }
    PutOut(totalOut, total);
    PutOut(usedOut, total - freeBytes);
    PutOut(freeOut, freeBytes);
    return err;
}

extern "C" MgErr AccessRightsNode(Path path, const LStrHandle* owner, const LStrHandle* group,
                                  const uint16_t* permissions, LStrHandle* ownerOut, LStrHandle* groupOut,
                                  uint16_t* permissionsOut) {
    uint8_t ob[256], gb[256];
    ConstPStr o = nullptr, g = nullptr;
    MgErr err = mgArgErr;
    uint8_t curOwner[256] = {0}, curGroup[256] = {0};
    uint32_t perm = 0;
    if (FIsAPath(path) && LStrToPStr(StringAt(owner), ob, &o) && LStrToPStr(StringAt(group), gb, &g)) {
        err = noErr;
        // With nothing to set this only reads. The rights are read back after any change, so the
        // outputs show what is in force afterwards.
        if (o || g || permissions) {
            uint32_t p = permissions ? GetIn(permissions) : 0;
            err = FSetAccessRights(path, o, g, permissions ? &p : nullptr);
        }
        if (!err) err = FGetAccessRights(path, curOwner, curGroup, &perm);
        if (!err && ownerOut) err = SetString(ownerOut, curOwner + 1, curOwner[0]);
        if (!err && groupOut) err = SetString(groupOut, curGroup + 1, curGroup[0]);
    }
    if (err) {
        DisposeString(ownerOut);
        DisposeString(groupOut);
        perm = 0;
    }
    PutOut<uint16_t>(permissionsOut, static_cast<uint16_t>(perm));
    return err;
}

// ---- paths ----

extern "C" void BuildPathNode(Path base, const void* value, const TD* valueType, Path result) {
    // A null base is replaced by an empty path made here and freed at the end; a base passed in is
    // never freed.
    Path own = base ? nullptr : FEmptyPath(nullptr);
    Path b = base ? base : own;
    Path rel = nullptr;
    MgErr err = FIsAPath(b) && valueType && value ? noErr : mgArgErr;
    if (!err) {
        switch (TDCode(TDSkipNamed(valueType).Get())) {
            case tc::String: err = FStringToPath(GetIn(static_cast<const LStrHandle*>(value)), &rel); break;
            // This path is borrowed from the caller, whereas the string and slice cases make a new
            // one. The cleanup below relies on that difference.
            case tc::Path: rel = GetIn(static_cast<const Path*>(value)); break;
            case tc::StrSlice: {
                StrSlice s;
                // Copied out bytewise, so value need not be aligned for the structure.
                memcpy(&s, value, sizeof s);
                err = s.kind == 1 && s.length >= 0 && (s.length == 0 || s.bytes) ? FTextToPath(s.bytes, s.length, &rel)
                                                                                   : mgArgErr;
                break;
            }
            default: err = mgArgErr; break;
        }
    }
    if (!err) err = FAddPath(b, rel, result);
    if (err) NotAPath(result);
    // Testing rel first matters: it is still null when valueType was null, so the type is not
    // looked at then.
    if (rel && TDCode(TDSkipNamed(valueType).Get()) != tc::Path) FDisposePath(rel);
    if (own) FDisposePath(own);
}

extern "C" void StripPathNode(Path path, Path folderOut, LStrHandle* nameOut) {
    uint8_t name[256];
    MgErr err = FIsAPath(path) && FDepth(path) >= 1 ? noErr : mgArgErr;
    if (folderOut && FIsAPathOrNotAPath(folderOut)) FEmptyPath(folderOut);
    if (!err) err = FNamePtr(path, name);
    if (!err && nameOut) err = SetString(nameOut, name + 1, name[0]);
    if (!err && folderOut) err = FDirName(path, folderOut);
    if (err) {
        if (folderOut) NotAPath(folderOut);
        DisposeString(nameOut);
    }
}

extern "C" void PathTypeNode(Path path, uint16_t* typeOut) {
    // Set beforehand so that a path whose type cannot be read is reported as not-a-path.
    int32_t type = kNotAPath;
    FGetPathType(path, &type);
    // Callers see network paths as plain absolute ones.
    if (type == kUNCPath) type = kAbsPath;
    PutOut<uint16_t>(typeOut, static_cast<uint16_t>(type));
}

extern "C" MgErr PathToArrayNode(Path path, uint8_t* relativeOut, ArrayHandle* names) {
    // An invalid path gets depth -1 and so fails the check on the next line, while an empty path
    // of depth 0 gives an empty array.
    int32_t depth = FIsAPathOrNotAPath(path) ? FDepth(path) : -1;
    MgErr err = depth >= 0 && names ? SizeStringArray(names, depth) : mgArgErr;
    uint8_t buf[256];
    for (int32_t i = 0; !err && i < depth; ++i) {
        err = FNthName(path, i, buf);
        if (!err) err = SetString(StringElem(*names, i), buf + 1, buf[0]);
    }
    int32_t type = kNotAPath;
    FGetPathType(path, &type);
    if (err) SizeStringArray(names, 0);
    PutOut<uint8_t>(relativeOut, !err && type == kRelPath ? 1 : 0);
    return err;
}

// Appends the names one by one to an emptied result. An empty string means one level up: a, b, ""
// gives a. Where no named level is left it is kept as an empty name, so the relative array a, "",
// "" ends as a single empty name.
extern "C" MgErr ArrayToPathNode(const ArrayHandle* names, int32_t relative, Path result) {
    // Only the low byte counts, so 0x100 reads as absolute here.
    bool rel = (relative & 0xFF) != 0;
    MgErr err = FEmptyPath(result) ? FSetPathType(result, rel ? kRelPath : kAbsPath) : mgArgErr;
    ArrayHandle a = names ? *names : nullptr;
    int32_t n = a && *a ? (*a)->dimSize[0] : 0;
    // The count must agree with the handle's block.
    if (!err && a && *a &&
        (n < 0 || int64_t(AlignDatum(StringTD(), 4)) + int64_t(n) * 4 > DSGetHandleSize(reinterpret_cast<UHandle>(a))))
        err = mgArgErr;
    uint8_t buf[256];
    for (int32_t i = 0; !err && i < n; ++i) {
        LStrHandle s = *StringElem(a, i);
        int32_t len = s && *s ? (*s)->cnt : 0;
        // The length has to fit the single length byte of the name buffer.
        if (len < 0 || len > 255) {
            err = mgArgErr;
            break;
        }
        int32_t depth = FDepth(result);
        if (len == 0) {
            // Strips a level only if the last name is not itself empty; otherwise a second step up
            // would cancel the first.
            if (depth > 0 && (err = FNthName(result, depth - 1, buf)) == noErr && buf[0] != 0) {
                err = FDirName(result, result);
            } else if (!err) {
                buf[0] = 0;
                err = FAppendName(result, buf);
            }
        } else {
            buf[0] = static_cast<uint8_t>(len);
            memcpy(buf + 1, (*s)->str, static_cast<size_t>(len));
            err = FAppendName(result, buf);
        }
    }
    // An absolute path cannot begin with a step up, as there is nothing above its first name.
    if (!err && !rel && FDepth(result) > 0 && (err = FNthName(result, 0, buf)) == noErr && buf[0] == 0) err = mgArgErr;
    if (!err) err = FNormalizePath(result);
    if (err) NotAPath(result);
    return err;
}

extern "C" MgErr RefnumToPathNode(uint32_t refnum, Path* path) {
    if (!path) return noErr;
    // A path is made when the caller has none, and it then belongs to the caller even if the
    // lookup fails.
    if (!*path && !(*path = FNotAPath(nullptr))) return mFullErr;
    MgErr err = FRefNumToPath(refnum, *path);
    // mgArgErr from the lookup is reported as success; other errors pass through.
    return err == mgArgErr ? noErr : err;
}

extern "C" void CopyPathNode(Path source, Path target) {
    if (!source || FPathCpy(target, source) != noErr) NotAPath(target);
}

extern "C" void FPVILib(Path path) {
    if (GetVILibDirPath(path) != noErr) NotAPath(path);
}

extern "C" void TempFolderNode(Path path) {
    if (GetTempDirPath(path) != noErr) NotAPath(path);
}

extern "C" void DataFolderNode(Path path) {
    if (GetDefaultDataDirPath(path) != noErr) NotAPath(path);
}

// ---- dates and times ----

extern "C" void DateStringNode(LStrHandle* text, uint32_t secs, int32_t format) {
    char buf[kTimeTextSize];
    // Out-of-range formats go to the nearest style: -3 becomes 0 and 7 becomes 2.
    int32_t style = format < 0 ? 0 : format > 2 ? 2 : format;
    DateCStringBuf(secs, style, buf);
    if (text) SetString(text, buf, static_cast<int32_t>(strlen(buf)));
}

extern "C" void TimeStringNode(LStrHandle* text, uint32_t secs, int32_t format) {
    char buf[kTimeTextSize];
    TimeCStringBuf(secs, format, buf);
    if (text) SetString(text, buf, static_cast<int32_t>(strlen(buf)));
}

// ---- exports ----

extern "C" MgErr FPathToArr(Path path, int32_t* relativeOut, ArrayHandle names) {
    // The handle comes by value, so one made here could not reach the caller; it must exist
    // already.
    if (!names) return mgArgErr;
    ArrayHandle a = names;
    uint8_t rel = 0;
    MgErr err = PathToArrayNode(path, &rel, &a);
    PutOut<int32_t>(relativeOut, rel);
    return err;
}

extern "C" MgErr FArrToPath(ArrayHandle names, int32_t relative, Path result) {
    // Reduced to 0 or 1 first because the callee looks at the low byte only: 0x100 still counts as
    // relative through this entry.
    return ArrayToPathNode(&names, relative != 0, result);
}
