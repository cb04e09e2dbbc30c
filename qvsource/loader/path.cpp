// Standard folders and symbolic paths (see path.h). The folder paths live
// in the settings block: the default block keeps the defaults that start-up
// builds, the live block the paths in use, several of them caches that are
// rebuilt from the application folder on every request. Everything here
// runs on the main thread but the temporary folder's copy, which the
// library table may ask for on any thread after start-up.
#include "qvsource/loader/path.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/sort.h"
#include "mgsource/support.h"
#include "platform/drive.h"
#include "qvsource/loader/path_seam.h"
#include "qvsource/loader/pref.h"

namespace {

constexpr char kSrc[] = "path";
constexpr char kSharedFolderText[] = "C:\\TB-RT\\SYSTEM\\SHARED";
constexpr uint8_t kLibDirKey[] = "\x06" "libdir";
constexpr uint8_t kMenuSetupKey[] = "\x09" "menuSetup";
constexpr uint8_t kDefaultMenuSetup[] = "\x07" "default";
constexpr int32_t kTempFolderKey = 1;
constexpr int32_t kDataFolderKey = 2;
constexpr int32_t kMenusFolderKey = 176;

constexpr uint8_t kVILibName[] = "\x06" "vi.lib";
constexpr uint8_t kControlLibName[] = "\x0b" "control.lib";
constexpr uint8_t kHelpName[] = "\x04" "help";
constexpr uint8_t kProjectName[] = "\x07" "project";
constexpr uint8_t kTemplatesName[] = "\x09" "templates";
constexpr uint8_t kMenusName[] = "\x05" "menus";
constexpr uint8_t kRTMenusName[] = "\x07" "rtmenus";
constexpr uint8_t kDataName[] = "\x04" "data";
constexpr uint8_t kToolsName[] = "\x05" "tools";
constexpr uint8_t kInstrLibName[] = "\x09" "instr.lib";
constexpr uint8_t kUserLibName[] = "\x08" "user.lib";

// The symbolic folder names, in table order, each with its one-name path
// (built on first use).
struct SymbolicRow {
    const uint8_t* name;
    int32_t kind;
    Path oneName;
};
SymbolicRow gSymbolic[] = {
    {reinterpret_cast<const uint8_t*>("\x07<menus>"), kStdDirMenus, nullptr},
    {reinterpret_cast<const uint8_t*>("\x07<vilib>"), kStdDirVILib, nullptr},
    {reinterpret_cast<const uint8_t*>("\x09<userlib>"), kStdDirUserLib, nullptr},
    {reinterpret_cast<const uint8_t*>("\x0a<instrlib>"), kStdDirInstrLib, nullptr},
    {reinterpret_cast<const uint8_t*>("\x09<helpdir>"), kStdDirHelp, nullptr},
    {reinterpret_cast<const uint8_t*>("\x08<libdir>"), kStdDirAppFolder, nullptr},
    {reinterpret_cast<const uint8_t*>("\x07<topvi>"), kStdDirTopVI, nullptr},
    {reinterpret_cast<const uint8_t*>("\x0b<rtmenudir>"), kStdDirRTMenus, nullptr},
};

// The caches that are not settings words, and the top-level VI's folder.
Path gInstrLib = nullptr;
Path gUserLib = nullptr;
Path gTopVIFolder = nullptr;

Path Word(const int32_t* block, int32_t w) { return SettingsPath(block, w); }
void SetWord(int32_t* block, int32_t w, Path p) { SetSettingsHandle(block, w, p); }

void FreeWord(int32_t* block, int32_t w) {
    Path p = Word(block, w);
    block[w] = 0;
    if (IsHandleWord(static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)))) FDisposePath(p);
}

void FreePath(Path* p) {
    if (*p) FDisposePath(*p);
    *p = nullptr;
}

// A new path: a copy of p, null when p is null or memory fails.
Path CopyOf(Path p) {
    if (!p) return nullptr;
    Path q = p;
    return FPathToPath(&q) == noErr ? q : nullptr;
}

// A copy of the default block's application folder with name appended.
Path UnderAppFolder(ConstPStr name) {
    Path p = CopyOf(Word(gDefaultBlock, kSetAppFolder));
    if (p && FAppendName(p, name) != noErr) FreePath(&p);
    return p;
}

// The live word gets its own copy of the default block's.
void GiveLiveCopy(int32_t w) {
    FreeWord(gSettingsBlock, w);
    SetWord(gSettingsBlock, w, CopyOf(Word(gDefaultBlock, w)));
}

// A copy of a word's path into out; an unset word is an internal error.
MgErr CopyWordInto(int32_t w, Path out, int32_t line) {
    Path p = Word(gSettingsBlock, w);
    if (!p) {
        DBAssert(kSrc, line, "the folder of this settings word was never set", kEmptyCtx);
        return mgArgErr;
    }
    if (!out) return mgArgErr;
    return FPathCpy(out, p);
}

// A cache that is a settings word of the live block.
MgErr CachedWord(int32_t w, ConstPStr name, Path out) {
    Path cache = Word(gSettingsBlock, w);
    MgErr err = CachedFolderPath(&cache, name, out);
    SetWord(gSettingsBlock, w, cache);
    return err;
}

// Kind 0: the live word 115 once set; else the folder of key 176 when it is
// an existing one; else "menus" under the application folder.
MgErr MenusFolder(Path out) {
    if (!out) return mgArgErr;
    if (Path cached = Word(gSettingsBlock, kSetMenus)) return FPathCpy(out, cached);
    ConstPStr key = GetCfgKeyName(kMenusFolderKey);
    if (key[0]) {
        Path p = nullptr;
        if (CfgGetDirPath(key, &p, nullptr) == noErr && p) {
            SetWord(gSettingsBlock, kSetMenus, p);
            return FPathCpy(out, p);
        }
        FreePath(&p);
    }
    return CachedWord(kSetMenus, kMenusName, out);
}

MgErr TopVIFolder(Path out) {
    if (!out) return mgArgErr;
    if (!gTopVIFolder) return fNotFound;
    return FPathCpy(out, gTopVIFolder);
}

// The place a folder link leads to: the path rebuilt through its native
// text, with every link on the way (the last included) followed as the
// board's file system follows it. The rebuilt path alone when nothing there
// can be followed.
Path ResolveLink(Path p) {
    Path r = FResolvePath(nullptr, p);
    if (!r) return nullptr;
    char native[kNativeNameMax + 1];
    char real[kNativeNameMax + 1];
    if (FPathToNative(r, native) != noErr || !DriveResolveLinks(native, real, sizeof real)) return r;
    Path q = nullptr;
    if (FTextToPath(reinterpret_cast<const uint8_t*>(real), static_cast<int32_t>(strlen(real)), &q) != noErr) {
        FreePath(&q);
        return r;
    }
    FDisposePath(r);
    return q;
}

// Whether the resolved candidate equals cmp or is one of its ancestors.
bool SameOrAncestor(Path cmp, Path candidate) {
    int32_t c = FPathCmp(cmp, candidate);
    if (c == 0) return true;
    int32_t depth = FDepth(candidate);
    return depth >= 0 && c == depth + 1 && FDepth(cmp) > depth;
}

// ---- object lists of paths ----
int32_t ListCount(UHandle h) { return h && *h ? *reinterpret_cast<int32_t*>(*h) : 0; }
Path ListItem(UHandle h, int32_t i) {
    uint32_t item;
    memcpy(&item, *h + 4 + 4 * i, sizeof item);
    return reinterpret_cast<Path>(static_cast<uintptr_t>(item));
}

}  // namespace

// ---- start-up and exit ----

void SetUpStandardFolders() {
    // 1-2: the application folder and the folders under it.
    Path app = FEmptyPath(nullptr);
    if (app && FAppPath(app) != noErr) FreePath(&app);
    if (!app) DBAssert(kSrc, __LINE__, "SetUpStandardFolders: no application folder", kEmptyCtx);
    SetWord(gDefaultBlock, kSetAppFolder, app);
    SetWord(gDefaultBlock, kSetVILib, UnderAppFolder(kVILibName));
    SetWord(gDefaultBlock, kSetControlLib, UnderAppFolder(kControlLibName));
    SetWord(gDefaultBlock, kSetHelp, UnderAppFolder(kHelpName));
    SetWord(gDefaultBlock, kSetProject, UnderAppFolder(kProjectName));
    SetWord(gDefaultBlock, kSetTemplates, UnderAppFolder(kTemplatesName));
    for (int32_t w : {kSetVILib, kSetHelp, kSetProject, kSetTemplates}) GiveLiveCopy(w);

    // 3: the default data folder and the system's temporary folder.
    SetWord(gDefaultBlock, kSetDataFolder, CopyOf(app));
    Path temp = nullptr;
    if (FTempDirPath(&temp) != noErr) FreePath(&temp);
    SetWord(gDefaultBlock, kSetTempFolder, temp);

    // 4-6: menus, the menu set-up name, rtmenus and data.
    SetWord(gDefaultBlock, kSetMenus, UnderAppFolder(kMenusName));
    uint8_t* menuSetup = reinterpret_cast<uint8_t*>(&gSettingsBlock[kSetMenuSetup]);
    memcpy(menuSetup, kDefaultMenuSetup, sizeof kDefaultMenuSetup - 1 + 1);
    if (UHandle h = AZNewHClr(1)) {
        if (CfgGetDefault(kCfgPStr, kMenuSetupKey, &h) == noErr && AZGetHandleSize(h) >= 1 &&
            AZGetHandleSize(h) >= 1 + (*h)[0])
            memcpy(menuSetup, *h, 1 + (*h)[0]);
        AZDisposeHandle(h);
    }
    SetWord(gDefaultBlock, kSetRTMenus, UnderAppFolder(kRTMenusName));
    SetWord(gDefaultBlock, kSetData, UnderAppFolder(kDataName));
    GiveLiveCopy(kSetData);

    // 7: the shared folder, or an empty path and a line saying so.
    Path shared = nullptr;
    if (FTextToPath(reinterpret_cast<const uint8_t*>(kSharedFolderText), sizeof kSharedFolderText - 1, &shared) !=
            noErr ||
        FCheckDir(shared) != noErr) {
        Path empty = FEmptyPath(shared);
        if (!empty) {
            FreePath(&shared);
            DBAssert(kSrc, __LINE__, "SetUpStandardFolders: no empty path", kEmptyCtx);
        }
        shared = empty;
        printf("No Tb shared path defined.\n");
        fflush(stdout);
    }
    SetWord(gDefaultBlock, kSetShared, shared);
    GiveLiveCopy(kSetShared);

    // 8: an empty path.
    SetWord(gDefaultBlock, kSetEmptyPath, FEmptyPath(nullptr));
    GiveLiveCopy(kSetEmptyPath);
}

MgErr InitFolderSettings() {
    // The application folder named by "libdir", when it names a folder.
    Path lib = nullptr;
    if (CfgGetDirPath(kLibDirKey, &lib, nullptr) == noErr && lib) {
        FreeWord(gSettingsBlock, kSetAppFolder);
        SetWord(gSettingsBlock, kSetAppFolder, lib);
    } else {
        FreePath(&lib);
    }

    // 1: the temporary folder. A key without a name reads as a missing key.
    MgErr result = noErr;
    Path temp = Word(gSettingsBlock, kSetTempFolder);
    if (!temp || FCheckDir(temp) != noErr) {
        Path dflt = Word(gDefaultBlock, kSetTempFolder);
        ConstPStr key = GetCfgKeyName(kTempFolderKey);
        MgErr err;
        if (key[0]) {
            err = CfgGetDirPath(key, &temp, dflt);
        } else {
            if (!temp) temp = FEmptyPath(nullptr);
            err = temp && dflt ? FPathCpy(temp, dflt) : fNotFound;
        }
        if (err != noErr || !temp) {
            // The system's temporary folder again, for both blocks.
            FreePath(&temp);
            result = FTempDirPath(&dflt);
            if (result != noErr) FreePath(&dflt);
            SetWord(gDefaultBlock, kSetTempFolder, dflt);
            temp = CopyOf(dflt);
        }
        SetWord(gSettingsBlock, kSetTempFolder, temp);
    }

    // 2: the default data folder.
    if (!Word(gSettingsBlock, kSetDataFolder)) {
        Path data = FEmptyPath(nullptr);
        ConstPStr key = GetCfgKeyName(kDataFolderKey);
        if (data && (!key[0] || CfgGetDefault(kCfgPath, key, &data) != noErr) &&
            FPathCpy(data, Word(gDefaultBlock, kSetDataFolder)) != noErr)
            FreePath(&data);
        SetWord(gSettingsBlock, kSetDataFolder, data);
    }
    return result;
}

void DisposeFolderCaches() {
    for (int32_t w : {kSetAppFolder, kSetControlLib, kSetVILib, kSetTempFolder, kSetDataFolder, kSetHelp, kSetData, kSetShared, kSetEmptyPath, kSetMenus, kSetRTMenus, kSetProject,
                      kSetTools, kSetTemplates})
        FreeWord(gSettingsBlock, w);
    FreePath(&gInstrLib);
    FreePath(&gUserLib);
    FreePath(&gTopVIFolder);
    for (SymbolicRow& row : gSymbolic) FreePath(&row.oneName);
}

void DisposeStandardFolders() {
    for (int32_t w : {kSetAppFolder, kSetVILib, kSetControlLib, kSetHelp, kSetTemplates, kSetRTMenus, kSetProject,
                      kSetDataFolder, kSetData, kSetTempFolder, kSetMenus, kSetShared, kSetEmptyPath})
        FreeWord(gDefaultBlock, w);
}

// ---- the folders ----

MgErr GetAppDirPath(Path out) { return CopyWordInto(kSetAppFolder, out, __LINE__); }

extern "C" MgErr GetTempDirPath(Path out) { return CopyWordInto(kSetTempFolder, out, __LINE__); }

extern "C" Bool32 TempDirPathSet(void) { return Word(gSettingsBlock, kSetTempFolder) ? 1 : 0; }

MgErr GetExeDirPath(Path out) { return FEngineDirPath(out); }

MgErr GetVILibDirPath(Path out) { return CachedWord(kSetVILib, kVILibName, out); }

MgErr GetControlLibDirPath(Path out) { return CachedWord(kSetControlLib, kControlLibName, out); }

MgErr GetDefaultDataDirPath(Path out) {
    if (!out) return mgArgErr;
    if (Path p = Word(gSettingsBlock, kSetDataFolder)) return FPathCpy(out, p);
    return FEmptyPath(out) ? noErr : mFullErr;
}

MgErr GetStandardDir(int32_t kind, Path out) {
    switch (kind) {
        case kStdDirMenus: return MenusFolder(out);
        case kStdDirVILib: return GetVILibDirPath(out);
        case kStdDirControlLib: return GetControlLibDirPath(out);
        case kStdDirHelp: return CachedWord(kSetHelp, kHelpName, out);
        case kStdDirProject: return CachedWord(kSetProject, kProjectName, out);
        case kStdDirAppFolder: return GetAppDirPath(out);
        case kStdDirTopVI: return TopVIFolder(out);
        case kStdDirInstrLib: return CachedFolderPath(&gInstrLib, kInstrLibName, out);
        case kStdDirUserLib: return CachedFolderPath(&gUserLib, kUserLibName, out);
        case kStdDirRTMenus: return CachedWord(kSetRTMenus, kRTMenusName, out);
        case kStdDirTools: return CachedWord(kSetTools, kToolsName, out);
        case kStdDirStartup: return CopyWordInto(kSetEmptyPath, out, __LINE__);
        default:
            // 9 and 10 have no folder on the board; nor have 13 and any kind
            // past 14, which would otherwise leave out as it was.
            return mgNotSupported;
    }
}

MgErr CachedFolderPath(Path* cache, ConstPStr name, Path out) {
    if (!out) return mgArgErr;
    if (!*cache && !(*cache = FEmptyPath(nullptr))) return cfgNoMem;
    MgErr err = GetAppDirPath(*cache);
    if (!err) err = FAppendName(*cache, name);
    if (!err) err = FPathCpy(out, *cache);
    if (err) FreePath(cache);
    return err;
}

MgErr SetTopVIFolder(Path folder) {
    FreePath(&gTopVIFolder);
    if (!folder) return noErr;
    gTopVIFolder = CopyOf(folder);
    return gTopVIFolder ? noErr : mFullErr;
}

// ---- symbolic paths ----

int32_t ResolveSymbolicPath(Path path) {
    if (FDepth(path) < 1) return 0;
    Path first = FNewPathHandle(0);
    uint8_t name[256];
    MgErr err = first ? FVolName(path, first) : mFullErr;
    if (!err) err = FNamePtr(first, name);
    if (first) FDisposePath(first);
    if (err) return 0;
    SymbolicRow* row = nullptr;
    for (SymbolicRow& r : gSymbolic)
        if (PStrCaseEqual(r.name, name)) row = &r;
    if (!row) return 0;

    if (!row->oneName) row->oneName = FMakePath(nullptr, kAbsPath, row->name, nullptr);
    Path folder = row->oneName ? FEmptyPath(nullptr) : nullptr;
    Path rel = folder ? FNewPathHandle(0) : nullptr;
    bool ok = rel && GetStandardDir(row->kind, folder) == noErr && FIsAnAbsPath(folder) &&
              FRelPath(row->oneName, path, rel) == noErr && FAddPath(folder, rel, folder) == noErr &&
              FPathCpy(path, folder) == noErr;
    if (!ok) FNotAPath(path);
    if (rel) FDisposePath(rel);
    if (folder) FDisposePath(folder);
    return 1;
}

// ---- temporary file paths ----

Path MakeTempFilePath(const char* format, Path path) {
    Path p = path ? path : FEmptyPath(nullptr);
    if (!p) return nullptr;
    uint8_t name[256];
    PPrintf(name, format, static_cast<long>(gProcessId));
    if (GetTempDirPath(p) != noErr || FAppendName(p, name) != noErr) {
        FDisposePath(p);
        return nullptr;
    }
    return p;
}

// ---- path lists ----

void CopyPathList(UHandle destination, UHandle source) {
    if (!destination || !source) return;
    int32_t n = ListCount(source);
    for (int32_t i = 0; i < n; ++i) {
        Path s = ListItem(source, i);
        if (i < ListCount(destination)) {
            if (FPathCpy(ListItem(destination, i), s) != noErr)
                DBAssert(kSrc, __LINE__, "CopyPathList: cannot copy a path", kEmptyCtx);
            continue;
        }
        Path copy = CopyOf(s);
        if (!copy || HObjListInsert(destination, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy)),
                                    0x7FFFFFFF) != noErr) {
            if (copy) FDisposePath(copy);
            DBAssert(kSrc, __LINE__, "CopyPathList: cannot add a path", kEmptyCtx);
            return;
        }
    }
    while (ListCount(destination) > n) {
        uint32_t item = HObjListDelete(destination, ListCount(destination) - 1);
        if (item) FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(item)));
    }
}

int32_t PathListsDiffer(UHandle a, UHandle b) {
    int32_t n = ListCount(a);
    if (n != ListCount(b)) return 1;
    for (int32_t i = 0; i < n; ++i)
        if (FPathCmp(ListItem(a, i), ListItem(b, i)) != 0) return 1;
    return 0;
}

// ---- folder links ----

int32_t IsAncestorFolderLink(Path path, ConstPStr name) {
    Path candidate = CopyOf(path);
    Path cmp = CopyOf(path);
    bool made = candidate && cmp;
    if (made && name) made = FAppendName(candidate, name) == noErr;
    if (made && !name) made = FDirName(cmp, cmp) == noErr;
    Path resolved = made ? ResolveLink(candidate) : nullptr;
    Path resolvedCmp = resolved ? ResolveLink(cmp) : nullptr;
    int32_t answer = 1;
    if (resolved && resolvedCmp)
        answer = SameOrAncestor(cmp, resolved) || SameOrAncestor(resolvedCmp, resolved) ? 1 : 0;
    for (Path p : {candidate, cmp, resolved, resolvedCmp})
        if (p) FDisposePath(p);
    return answer;
}

// ---- for tests ----

int32_t FolderCacheCount() {
    int32_t n = 0;
    for (int32_t w : {kSetControlLib, kSetVILib, kSetHelp, kSetMenus, kSetRTMenus, kSetProject, kSetTools})
        if (Word(gSettingsBlock, w)) ++n;
    for (Path p : {gInstrLib, gUserLib})
        if (p) ++n;
    for (const SymbolicRow& row : gSymbolic)
        if (row.oneName) ++n;
    return n;
}
