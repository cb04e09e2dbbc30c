// Finding a VI's file (see vifind.h): the places in their order, the tries
// in one folder or VI library, the walk of a folder tree, the found-folder
// cache of the current top-level load, the user's step and the
// built-application check. Every try leaves the caller's path as it was
// unless it finds the file; a found file is open and the path holds it.
#include "qvsource/loader/vifind.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/mgerrors.h"
#include "mgsource/pathmgr.h"
#include "mgsource/sort.h"
#include "mgsource/timedate.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/vifind_seam.h"

namespace {

constexpr ResType kAnyVIType = MemTag("VI* ");
constexpr ResType kVIType = MemTag("QVIN");
constexpr ResType kControlType = MemTag("QVCC");
constexpr ResType kLibraryType = MemTag("QVAR");
constexpr uint8_t kAnyName[] = "\x01" "*";
// After the user cancels, a filter may still end the load for a while.
constexpr uint32_t kCancelPollMs = 2000;
constexpr int32_t kCancelPollStepMs = 10;

std::atomic<VIFindTryHook> gTryHook{nullptr};

void Fault(int32_t line, const char* text) {
    DevAssertSite site("linker", line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// A path this file owns, freed when it goes.
class OwnPath {
  public:
    explicit OwnPath(Path p) : p_(p) {}
    ~OwnPath() {
        if (p_) FDisposePath(p_);
    }
    OwnPath(const OwnPath&) = delete;
    OwnPath& operator=(const OwnPath&) = delete;
    Path get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    Path p_;
};

Path CopyPath(Path p) {
    Path c = p;
    return p && FPathToPath(&c) == noErr ? c : nullptr;
}

bool TypeMatches(ResType wanted, ResType got) {
    return got == wanted || (wanted == kAnyVIType && (got == kVIType || got == kControlType));
}

// A name that can stand for one file in one folder.
bool NameUsable(ConstPStr name) {
    if (!name || name[0] == 0) return false;
    if ((name[0] == 1 && name[1] == '.') || (name[0] == 2 && name[1] == '.' && name[2] == '.')) return false;
    return FCheckNewName(name, nullptr) == 0;
}

bool LastNameIs(Path p, ConstPStr name) {
    uint8_t last[256];
    return FDepth(p) > 0 && FNamePtr(p, last) == noErr && last[0] == name[0] &&
           memcmp(last + 1, name + 1, name[0]) == 0;
}

// The file-dialog filter's answer that decides a try (3 to 6); 0 goes on.
int32_t FilterVerdict(Path folder, ResType type) {
    int32_t a = CallFDFilter2(0, folder, type);
    return a >= kFileCancelled && a <= kFileFilterStop ? a : kFileNotFound;
}

Path ListPath(UHandle list, int32_t i) {
    uint32_t item;
    memcpy(&item, *list + 4 + 4 * i, sizeof item);
    return reinterpret_cast<Path>(static_cast<uintptr_t>(item));
}

int32_t ListLength(UHandle list) { return list && *list ? *reinterpret_cast<int32_t*>(*list) : 0; }

// ---- the found-folder cache ----

bool CacheInUse() { return FoundVIPosition() >= 0 && FoundVIFolders() != nullptr; }

// The folder of a file found through the search path goes into the cache
// once, as a tree when the cache's own entry is one. Without memory the
// cache only misses it.
void RememberFoundFolder(Path file) {
    if (!CacheInUse()) return;
    OwnPath folder(CopyPath(file));
    if (!folder || FDirName(folder.get(), folder.get()) != noErr) return;
    if (FoundVIRecursive() && FAppendName(folder.get(), kAnyName) != noErr) return;
    UHandle cache = FoundVIFolders();
    for (int32_t i = 0; i < ListLength(cache); ++i)
        if (FPathCmp(ListPath(cache, i), folder.get()) == 0) return;
    Path keep = CopyPath(folder.get());
    if (keep && HObjListInsert(cache, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(keep)), 0x7FFFFFFF) != noErr)
        FDisposePath(keep);
}

// ---- one folder ----

// The file in folder, which is a folder (kind 2) or a VI library (kind 1):
// kFileFoundAtPath with the file open and folder holding its path; else
// folder as it was.
int32_t TryInFolder(Path folder, int32_t kind, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                    int32_t* fromArchive) {
    if ((kind != 1 && kind != 2) || FAppendName(folder, name) != noErr) return kFileNotFound;
    ResType got = 0, creator = 0;
    MgErr err = kind == 2 ? ROpenFile(folder, openMode, file, &got, &creator)
                          : OpenArchivedVIFile(folder, nullptr, file, &got, nullptr);
    if (err == noErr && !TypeMatches(type, got)) {
        RCloseFile(*file);
        err = fNotFound;
    }
    if (err != noErr) {
        *file = 0;
        FDirName(folder, folder);
        return kFileNotFound;
    }
    if (fromArchive) *fromArchive = kind == 1;
    return kFileFoundAtPath;
}

// ---- the application archive ----

int32_t FromApplicationArchive(Path path, ConstPStr name, ResType type, RsrcRefnum* file, int32_t* fromAppArchive) {
    if (!IsBuiltApplication()) return kFileNotFound;
    RsrcRefnum app = AppRsrcFile();
    if (!app) return kFileNotFound;
    ResType entryType = 0;
    if (FindArchiveEntry(app, name, &entryType, nullptr, nullptr) != noErr || !TypeMatches(type, entryType))
        return kFileNotFound;
    OwnPath at(CopyPath(SettingsPath(gSettingsBlock, kSetAppPath)));
    if (!at || !FIsAnAbsPath(at.get()) || FAppendName(at.get(), name) != noErr) return kFileNotFound;
    if (ExtractArchiveEntry(app, name, nullptr, file, entryType) != noErr || !*file) {
        *file = 0;
        return kFileNotFound;
    }
    if (FPathCpy(path, at.get()) != noErr) {
        RCloseFile(*file);
        *file = 0;
        return kFileNotFound;
    }
    *fromAppArchive = 1;
    return kFileFound;
}

// ---- the tree walk ----

// The folders one walk has been in, by identity: a link back into the tree
// (to an ancestor, a sibling or itself) is not followed a second time.
class SeenFolders {
  public:
    // False when the folder was seen before, or cannot be told (then it is
    // not entered either: a walk that cannot tell could go round for ever).
    // listed: its identity from its listing, when that could tell it.
    bool Enter(Path folder, const FolderId* listed) {
        FolderId id{};
        if (listed)
            id = *listed;
        else if (FGetFolderId(folder, &id) != noErr)
            return false;
        try {
            if (seen_.insert(id).second) return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
        DBPrintf("not following ancestor dir link %z", folder);
        return false;
    }

  private:
    struct IdHash {
        size_t operator()(const FolderId& id) const {
            return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
        }
    };
    std::unordered_set<FolderId, IdHash> seen_;
};

struct TreeSearch {
    ConstPStr name;
    ResType type;
    int32_t openMode;
    RsrcRefnum* file;
    Bool32 preCheck;
    int32_t* fromArchive;
    SeenFolders seen;
};

// A folder's listing by name, types from the names' extensions, and the
// folder's identity from the same look at it.
class Listing {
  public:
    explicit Listing(Path folder) {
        names_ = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
        types_ = reinterpret_cast<DirEntryTypeHandle>(AZNewHClr(0));
        ok_ = names_ && types_ && FListDirWithId(folder, names_, types_, 2, &id_, &idKnown_) == noErr;
    }
    // The folder's identity, or null when the listing did not tell it.
    const FolderId* Id() const { return ok_ && idKnown_ ? &id_ : nullptr; }
    ~Listing() {
        if (names_) AZDisposeHandle(reinterpret_cast<UHandle>(names_));
        if (types_) AZDisposeHandle(reinterpret_cast<UHandle>(types_));
    }
    bool Ok() const { return ok_; }
    int32_t Count() const { return ok_ ? (*names_)->cnt : 0; }
    // Whether a file of the name (ignoring case, as the drive does) is listed.
    bool HasFile(ConstPStr name) const {
        const uint8_t* at = (*names_)->str;
        for (int32_t i = 0; i < Count(); ++i, at += 1 + at[0])
            if (((*types_)[i].flags & kDirIsFile) && PStrCaseEqual(at, name)) return true;
        return false;
    }
    // Entry i's name into out and its type record; entries are read one by
    // one, so nothing points into the handles while the walk goes deeper.
    DirEntryType Entry(int32_t i, PStr out) {
        if (i < next_) {
            next_ = 0;
            offset_ = 0;
        }
        const uint8_t* s = (*names_)->str;
        for (; next_ < i; ++next_) offset_ += 1 + s[offset_];
        memcpy(out, s + offset_, 1 + s[offset_]);
        return (*types_)[i];
    }

  private:
    CPStrHandle names_ = nullptr;
    DirEntryTypeHandle types_ = nullptr;
    bool ok_ = false;
    FolderId id_{};
    bool idKnown_ = false;
    int32_t next_ = 0;
    int32_t offset_ = 0;
};

int32_t WalkTree(TreeSearch& s, Path folder) {
    // The listing says first whether the folder has the name at all: a
    // search over many folders then opens nothing where nothing is. It is
    // read before the folder is entered, which takes its identity from it.
    Listing list(folder);
    if (!s.seen.Enter(folder, list.Id())) return kFileNotFound;
    if (s.preCheck) {
        int32_t v = FilterVerdict(folder, s.type);
        if (v == kFileSkipPlace) return kFileNotFound;
        if (v) return v;
    }
    if (VIFindTryHook hook = gTryHook.load(std::memory_order_acquire)) hook(folder);
    if (!list.Ok() || list.HasFile(s.name)) {
        int32_t v = TryInFolder(folder, list.Ok() ? 2 : FExists(folder), s.name, s.type, s.openMode, s.file,
                                s.fromArchive);
        if (v == kFileFoundAtPath) return v;
    }
    for (int32_t i = 0; i < list.Count(); ++i) {
        uint8_t entry[256];
        DirEntryType t = list.Entry(i, entry);
        bool sub = !(t.flags & kDirIsFile);
        bool library = (t.flags & kDirIsFile) && (t.flags & kDirTypeKnown) && t.type == kLibraryType;
        if (!sub && !library) continue;
        if (FAppendName(folder, entry) != noErr) continue;
        int32_t v = sub ? WalkTree(s, folder)
                        : OpenVIFileInFolder(folder, s.name, s.type, s.openMode, s.file, s.preCheck, s.fromArchive);
        if (v == kFileFoundAtPath) return v;  // folder holds the file's path
        FDirName(folder, folder);
        if (v == kFileCancelled || v == kFileFilterAbort || v == kFileFilterStop) return v;
    }
    return kFileNotFound;
}

// ---- the search path ----

// One entry of the search path (or of the cache): its symbolic folders
// resolved, a tree when its last name is "*". Found: *found holds the path.
int32_t TrySearchEntry(Path entry, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                       int32_t* fromArchive, Path* found) {
    OwnPath at(CopyPath(entry));
    if (!at) return kFileNotFound;
    ResolveSymbolicPath(at.get());
    if (!FIsAnAbsPath(at.get())) return kFileNotFound;
    int32_t v;
    if (LastNameIs(at.get(), kAnyName)) {
        if (FDirName(at.get(), at.get()) != noErr) return kFileNotFound;
        v = FindVIFileInTree(at.get(), name, type, openMode, file, 1, fromArchive);
    } else {
        v = OpenVIFileInFolder(at.get(), name, type, openMode, file, 1, fromArchive);
    }
    if (v == kFileFoundAtPath) *found = CopyPath(at.get());
    if (v == kFileFoundAtPath && !*found) {
        RCloseFile(*file);
        *file = 0;
        return kFileNotFound;
    }
    return v;
}

// Walks the search path, the cache at its place. kFileFoundAtPath with the
// file's path in *found, or what ended the walk (0, 3, 5, 6).
int32_t SearchPathWalk(ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file, int32_t* fromArchive,
                       Path* found, bool* fromCache) {
    UHandle list = SettingsHandle(gSettingsBlock, kSetSearchPath);
    int32_t cachePos = CacheInUse() ? FoundVIPosition() : -1;
    for (int32_t i = 0; i < ListLength(list); ++i) {
        int32_t v = kFileNotFound;
        if (i == cachePos) {
            UHandle cache = FoundVIFolders();
            for (int32_t k = 0; k < ListLength(cache); ++k) {
                v = TrySearchEntry(ListPath(cache, k), name, type, openMode, file, fromArchive, found);
                if (v != kFileNotFound && v != kFileSkipPlace) break;
            }
            *fromCache = true;
        } else {
            v = TrySearchEntry(ListPath(list, i), name, type, openMode, file, fromArchive, found);
            *fromCache = false;
        }
        if (v == kFileFoundAtPath || v == kFileCancelled || v == kFileFilterAbort || v == kFileFilterStop) return v;
    }
    return kFileNotFound;
}

// After the user cancelled: a filter may still answer within 2000 ms;
// with none installed (always on the board) nothing can change, so at once.
int32_t PollFilterAfterCancel(Path path, ResType type) {
    if (!FDFilterInstalled()) return kFileNotFound;
    uint32_t start = MilliSecs();
    for (;;) {
        int32_t a = CallFDFilter2(0, path, type);
        if (a != 1) return a;
        if (MilliSecs() - start >= kCancelPollMs) return kFileNotFound;
        WSleep(kCancelPollStepMs);
    }
}

// ---- the built-application check ----

constexpr uint8_t kTrailerTag[4] = {'A', 'P', 'P', 'B'};
constexpr int32_t kTrailerSize = 16;

// 0 built, 42 the key off, 101 a bad trailer, 1 the file missing or short.
// The trailer is that of the file the application archive is read from.
int32_t BuiltApplicationOutcome() {
    if (!gSettingsBlock[kSetLaunchAppAtBoot]) return 42;
    if (!IsHandleWord(gSettingsBlock[kSetAppPath])) return 1;
    Path app = SettingsPath(gSettingsBlock, kSetAppPath);
    if (!FIsAnAbsPath(app)) return 1;
    FileRefnum fd = nullptr;
    if (FMOpen(&fd, app, openReadOnly, denyNeither) != noErr) return 1;
    uint8_t t[kTrailerSize];
    int32_t size = 0, got = 0;
    bool read = FGetEOF(fd, &size) == noErr && size >= kTrailerSize &&
                FMSeek(fd, size - kTrailerSize, fStart) == noErr && FMRead(fd, kTrailerSize, &got, t) == noErr &&
                got == kTrailerSize;
    FMClose(fd);
    if (!read) return 1;
    uint32_t version = static_cast<uint32_t>(t[4]) | static_cast<uint32_t>(t[5]) << 8 |
                       static_cast<uint32_t>(t[6]) << 16 | static_cast<uint32_t>(t[7]) << 24;
    if (memcmp(t, kTrailerTag, 4) != 0 || version != 4 || !(t[8] & 1)) return 101;
    return 0;
}

std::mutex gBuiltLock;
int32_t gBuilt = -1;  // under gBuiltLock; -1 not yet asked

}  // namespace

void VIFindSetTryHook(VIFindTryHook hook) { gTryHook.store(hook, std::memory_order_release); }

void VIFindForgetBuiltApplication() {
    std::lock_guard<std::mutex> g(gBuiltLock);
    gBuilt = -1;
}

Bool32 IsBuiltApplication() {
    std::lock_guard<std::mutex> g(gBuiltLock);
    if (gBuilt < 0) {
        int32_t outcome = BuiltApplicationOutcome();
        RQVLogLoadEvent(outcome);
        gBuilt = outcome == 0;
    }
    return gBuilt;
}

int32_t OpenVIFileInFolder(Path folder, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                           Bool32 preCheck, int32_t* fromArchive) {
    if (file) *file = 0;
    if (!folder || !file || !NameUsable(name)) return kFileNotFound;
    if (preCheck) {
        int32_t v = FilterVerdict(folder, type);
        if (v) return v;
    }
    if (VIFindTryHook hook = gTryHook.load(std::memory_order_acquire)) hook(folder);
    return TryInFolder(folder, FExists(folder), name, type, openMode, file, fromArchive);
}

int32_t FindVIFileInTree(Path folder, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                         Bool32 preCheck, int32_t* fromArchive) {
    if (file) *file = 0;
    if (!folder || !file || !NameUsable(name)) return kFileNotFound;
    TreeSearch s{name, type, openMode, file, preCheck, fromArchive, {}};
    return WalkTree(s, folder);
}

int32_t AskUserForVIFile(Path, ConstPStr, ResType, int32_t, RsrcRefnum* file, int32_t*) {
    if (file) *file = 0;
    return kFileCancelled;
}

int32_t FindVIFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                   int32_t* fromAppArchive) {
    int32_t fromArchive = 0;
    if (!fromAppArchive) fromAppArchive = &fromArchive;
    *fromAppArchive = 0;
    if (file) *file = 0;
    if (!file || !NameUsable(name)) return kFileNotFound;
    if (!path || !FIsAPath(path)) {
        Fault(__LINE__, "FindVIFile: no path to search from");
        return kFileNotFound;
    }
    // 1. The application's own archive.
    int32_t v = FromApplicationArchive(path, name, type, file, fromAppArchive);
    if (v) return v;
    // 2. The path's own folder.
    OwnPath folder(CopyPath(path));
    if (!folder) return kFileNotFound;
    bool deep = FDepth(folder.get()) > 0 && FDirName(folder.get(), folder.get()) == noErr;
    if (deep && FIsAnAbsPath(folder.get())) {
        v = OpenVIFileInFolder(folder.get(), name, type, openMode, file, 0, fromAppArchive);
        if (v == kFileFoundAtPath) {
            if (FPathCpy(path, folder.get()) == noErr) return kFileFoundAtPath;
            RCloseFile(*file);
            *file = 0;
            return kFileNotFound;
        }
    }
    // 3. The folder's library form, or the library's folder form.
    uint8_t last[256];
    if (deep && FIsAnAbsPath(folder.get()) && FDepth(folder.get()) > 0 && FNamePtr(folder.get(), last) == noErr) {
        bool swapped = PStrHasRezExt(last) == kLibraryType ? PStrStripRezExt(last, kLibraryType) > 0
                                                            : PStrAppendRezExt(last, kLibraryType) == noErr;
        OwnPath other(swapped ? CopyPath(folder.get()) : nullptr);
        if (other && last[0] && FDirName(other.get(), other.get()) == noErr &&
            FAppendName(other.get(), last) == noErr && FIsAnAbsPath(other.get())) {
            v = OpenVIFileInFolder(other.get(), name, type, openMode, file, 0, fromAppArchive);
            if (v == kFileFoundAtPath) {
                if (FPathCpy(path, other.get()) == noErr) return kFileFound;
                RCloseFile(*file);
                *file = 0;
                return kFileNotFound;
            }
        }
    }
    // 4. The search path, with the folders this load found files in.
    Path found = nullptr;
    bool fromCache = false;
    v = SearchPathWalk(name, type, openMode, file, fromAppArchive, &found, &fromCache);
    if (v == kFileFoundAtPath) {
        OwnPath f(found);
        if (FPathCpy(path, f.get()) != noErr) {
            RCloseFile(*file);
            *file = 0;
            return kFileNotFound;
        }
        if (!fromCache) RememberFoundFolder(f.get());
        return kFileFound;
    }
    if (v != kFileNotFound) return v;
    // 5. The user, who is never asked on the board.
    v = AskUserForVIFile(path, name, type, openMode, file, fromAppArchive);
    if (v == kFileCancelled) v = PollFilterAfterCancel(path, type);
    // 6.
    if (v == kFileFilterAbort || v == kFileFilterStop) return v;
    if (v == kFileFound || v == kFileFoundAtPath) {
        RememberFoundFolder(path);
        return kFileFound;
    }
    return kFileNotFound;
}

Bool32 FindControlFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file) {
    if (file) *file = 0;
    if (!file) return 0;
    int32_t fromArchive = 0;
    if (path && FIsAPath(path) && FDepth(path) > 0) {
        OwnPath folder(CopyPath(path));
        if (folder && FDirName(folder.get(), folder.get()) == noErr &&
            OpenVIFileInFolder(folder.get(), name, type, openMode, file, 0, &fromArchive) == kFileFoundAtPath) {
            if (FPathCpy(path, folder.get()) == noErr) return 1;
            RCloseFile(*file);
            *file = 0;
            return 0;
        }
    }
    OwnPath lib(FEmptyPath(nullptr));
    if (!lib) {
        DBPrintf("memory error");
        return 0;
    }
    if (GetControlLibDirPath(lib.get()) != noErr) {
        DBPrintf("FCtrlLibDir error");
        return 0;
    }
    if (FindVIFileInTree(lib.get(), name, type, openMode, file, 0, &fromArchive) != kFileFoundAtPath) return 0;
    if (!path || FPathCpy(path, lib.get()) == noErr) return 1;
    RCloseFile(*file);
    *file = 0;
    return 0;
}
