// Opening a VI by its path (see openvi.h): the top-level load of a VI and
// its hierarchy with the found-folder cache and the archive cache around
// it, the run options of an open request and their clean-ups, the type and
// template checks of a path, and the connector-pane types of a VI file.
#include "qvsource/loader/openvi.h"

#include <atomic>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/openvi_seam.h"
#include "qvsource/loader/vifind.h"

namespace {

constexpr ResType kAnyVIType = MemTag("VI* ");
constexpr ResType kVIType = MemTag("QVIN");
constexpr ResType kControlType = MemTag("QVCC");
constexpr ResType kVITemplate = MemTag("sVIN");
constexpr ResType kControlTemplate = MemTag("sVCC");
constexpr int32_t kLoadAlertList = 14545;
constexpr int32_t kTemplateOpenEntry = 13;
constexpr int32_t kLockedAlertList = 21750;
constexpr int32_t kDefaultPosition = -32768;
constexpr int32_t kShortStringText = 53;
constexpr int32_t kCleanupAtRunEnd = 2;
constexpr uint32_t kVI2Locked = 0x80000;
// The header records a VI file may hold, and where their words lie.
constexpr int32_t kQVSRSize = 68;
constexpr int32_t kQVSRVersionAt = 0, kQVSRFlags2At = 8;
constexpr int32_t kQVINSize = 404;
constexpr int32_t kQVINVersionAt = 96, kQVINFlags2At = 400;

std::atomic<OpenVIObserver> gObserver{nullptr};

Path CopyPath(Path p) {
    Path c = p;
    return p && FPathToPath(&c) == noErr ? c : nullptr;
}

bool TypeMatches(ResType wanted, ResType got) {
    return got == wanted || (wanted == kAnyVIType && (got == kVIType || got == kControlType));
}

uint32_t BE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void AlertFromList(RsrcRefnum file, int32_t list, int32_t entry) {
    uint8_t text[256];
    if (!file || RGetIndString(file, text, list, entry) != noErr) return;
    OneButtonAlert(kShortStringText, text, nullptr, kDefaultPosition, kDefaultPosition);
}

// ---- LoadVIByPath's steps ----

// 2. The top-VI folder becomes the folder of path.
void SetTopFolderOf(Path path) {
    Path folder = CopyPath(path);
    if (folder && FDepth(folder) > 0 && FDirName(folder, folder) == noErr) SetTopVIFolder(folder);
    if (folder) FDisposePath(folder);
}

// 4. The load of a VI not loaded yet, the found-folder cache empty before
// and after. The load's verdict; the VI, when one is loaded, in *vi.
int32_t LoadNewVI(ConstPStr name, Path path, VIHandle* vi) {
    EmptyFoundVIFolders();
    int32_t verdict = LoadLinkedVI(name, path, kAnyVIType, path, kLinkNoneCode, nullptr, 0);
    *vi = LinkFindVI(name);
    EmptyFoundVIFolders();
    return verdict;
}

// 7. A template shown again, and the naming of new untitled instances.
void AfterTemplateLoad(VIHandle vi, int32_t flags, bool already) {
    if (vi && (flags & kOpenShow) && already && VIIsTemplate(vi) && TemplateMode() != 1)
        AlertFromList(EngineRsrcFile(), kLoadAlertList, kTemplateOpenEntry);
    if (TemplateMode() == 2) {
        NameUntitledInstances();
        SetTemplateMode(0);
    }
}

// ---- OpenVIFromPath's clean-ups ----

MgErr MakePurgeableAgain(uint32_t data) {
    SetPurgeability(reinterpret_cast<VIHandle>(static_cast<uintptr_t>(data)), 1);
    return noErr;
}

MgErr CloseWhenStopped(uint32_t data) {
    PostCloseVIIfUnused(reinterpret_cast<VIHandle>(static_cast<uintptr_t>(data)));
    return noErr;
}

bool ShouldRun(VIHandle vi, int32_t flags) {
    if (flags & kOpenNoRun) return false;
    if (flags & kOpenRun) return true;
    return !(flags & kOpenNoRunWhenOpened) && ((*vi)->flags & kVIRunWhenOpened);
}

// 6. Runs the VI as the flags ask, with the clean-up its run needs.
void RunAsOpened(VIHandle vi, int32_t flags) {
    if (!ShouldRun(vi, flags)) return;
    bool keep = flags & kOpenKeepLoaded;
    if (keep) SetPurgeability(vi, 0);
    DSHandle ds = (*vi)->dataSpace;
    bool started = ds && DoRunCommand(*ds, 0, (flags & kOpenRunRestart) ? -1 : 0) == noErr;
    uint8_t name[256] = {0};
    const LinkName* ln = static_cast<const LinkName*>((*vi)->linkName);
    if (ln) memcpy(name, ln->name, 1 + ln->name[0]);
    uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vi));
    if (started && keep) {
        if (SetCleanupProcByName(name, MakePurgeableAgain, word, kCleanupAtRunEnd)) return;
    } else if (started && (flags & kOpenCloseWhenDone)) {
        SetCleanupProcByName(name, CloseWhenStopped, word, kCleanupAtRunEnd);
    }
    // A VI kept loaded for a run that did not start, or whose clean-up
    // could not be registered, would never become purgeable again.
    if (keep) SetPurgeability(vi, 1);
}

// ---- the connector-pane types of a file ----

// The version and flags2 of the VI in the open file; false when neither
// header record is there whole.
bool ReadVIHeader(RsrcRefnum file, uint32_t* version, uint32_t* flags2) {
    UHandle h = nullptr;
    if (RGet(file, MemTag("QVSR"), 0, &h) == noErr && h) {
        if (AZGetHandleSize(h) < kQVSRSize) return false;
        *version = BE32(*h + kQVSRVersionAt);
        *flags2 = BE32(*h + kQVSRFlags2At);
        return true;
    }
    if (RGet(file, kVIType, 0, &h) != noErr || !h || AZGetHandleSize(h) < kQVINSize) return false;
    *version = BE32(*h + kQVINVersionAt);
    *flags2 = BE32(*h + kQVINFlags2At);
    return true;
}

// Every TD of the map checked, then brought to the native, current form.
bool StandardizeConPane(UHandle map, uint32_t version) {
    int64_t len = AZGetHandleSize(map);
    if (len < 4) return false;
    for (int64_t at = 0; at < len;) {
        if (len - at < 4) return false;
        int32_t size = static_cast<int32_t>((*map)[at]) << 8 | (*map)[at + 1];
        if (size < 4 || at + size > len) return false;
        if (TDValidate(*map + at, size, kTDStandardOrder, version, 0) != noErr) return false;
        TDStandardizeEx(*map + at, 0, version);
        at += size;
    }
    return MutateTypeMap(map, 0, 1) == noErr;
}

UHandle ReadConPaneOfFile(RsrcRefnum file) {
    uint32_t version = 0, flags2 = 0;
    if (!ReadVIHeader(file, &version, &flags2)) return nullptr;
    if (flags2 & kVI2Locked) {
        AlertFromList(AppRsrcFile(), kLockedAlertList, 1);
        return nullptr;
    }
    UHandle map = nullptr;
    if (RGet(file, MemTag("CPTM"), 0, &map) != noErr || !map) return nullptr;
    uint32_t attrs = 0;
    if (RGetAttrs(map, &attrs) == noErr && (attrs & kResChanged)) {
        // A map the file marks changed stays the file's: take a copy.
        UHandle copy = AZNewHandle(AZGetHandleSize(map));
        if (!copy) return nullptr;
        memcpy(*copy, *map, static_cast<size_t>(AZGetHandleSize(copy)));
        map = copy;
    } else if (RDetach(map) != noErr) {
        return nullptr;
    }
    uint32_t saved = SetMutationVersion(version);
    bool ok = StandardizeConPane(map, version);
    SetMutationVersion(saved);
    if (ok) return map;
    AZDisposeHandle(map);
    return nullptr;
}

UHandle CopyHandle(UHandle h) {
    if (!h) return nullptr;
    UHandle c = AZNewHandle(AZGetHandleSize(h));
    if (c) memcpy(*c, *h, static_cast<size_t>(AZGetHandleSize(h)));
    return c;
}

}  // namespace

void OpenVISetObserver(OpenVIObserver observer) { gObserver.store(observer, std::memory_order_release); }

Bool32 LoadVIByPath(ConstPStr name, Path path, VIHandle* out, int32_t flags, int32_t* alreadyLoaded) {
    if (out) *out = nullptr;
    if (alreadyLoaded) *alreadyLoaded = 0;
    if (!name || !name[0] || !path) return 0;
    // 1. The progress indication; none is shown on the board.
    int32_t progress = LoadProgressBegin(0);
    if (!progress) {
        int32_t a = CallFDFilter2(0, path, kAnyVIType);
        if (a == kFileFilterAbort || a == kFileFilterStop) return 0;
    }
    // 2.
    HoldArchiveCache();
    SetCurrentLoad(0, nullptr);
    SetTopFolderOf(path);
    // 3, 4.
    VIHandle vi = LinkFindVI(name);
    bool already = vi != nullptr;
    int32_t verdict = already ? kFileFoundAtPath : LoadNewVI(name, path, &vi);
    // 5.
    if (already && (flags & kOpenShow) && !alreadyLoaded) ShowVIPanelWindow(vi, 1);
    LoadProgressEnd(progress);
    ReleaseArchiveCache();
    // 6. A load the filter failed takes back what it loaded.
    if (verdict == kFileFilterAbort) {
        if (vi) CloseInstrument(vi, 1);
        vi = nullptr;
        PurgeUnusedVIs(1);
    }
    // 7, 8.
    AfterTemplateLoad(vi, flags, already);
    if (vi) UpdateDSExecSystem(vi);
    if (out) *out = vi;
    if (alreadyLoaded) *alreadyLoaded = already;
    return vi != nullptr;
}

MgErr OpenVIFromPath(Path path, VIHandle* out, int32_t flags) {
    if (out) *out = nullptr;
    if (OpenVIObserver observer = gObserver.load(std::memory_order_acquire)) observer(path, flags, TemplateMode());
    int32_t progress = (flags & kOpenProgress) ? LoadProgressBegin(0) : 0;
    VIHandle vi = nullptr;
    int32_t savedMode = TemplateMode();
    bool modeSet = false;
    if (!path) {
        RsrcRefnum file = 0;
        int32_t fromArchive = 0;
        AskUserForVIFile(nullptr, nullptr, kVIType, kRsrcReadOnly, &file, &fromArchive);  // cancelled
    } else if (VIPathHasType(path, kVIType)) {
        uint8_t name[256];
        if (FNamePtr(path, name) != noErr) name[0] = 0;
        // 3. A template opened by its path is the template itself.
        if (TemplateMode() != 3 && PStrHasRezExt(name) == kVITemplate) {
            SetTemplateMode(1);
            modeSet = true;
        }
        // 4.
        int32_t already = 0;
        LoadVIByPath(name, path, &vi, flags, &already);
        if (vi && already && (*vi)->path) ShowVIPanelWindow(vi, 1);
        // 5. A template still to be made an instance becomes untitled. Only
        // a template: a plain VI keeps the path its callers know it by.
        if (vi && TemplateMode() == 3 && VIIsTemplate(vi)) {
            SetTemplateMode(2);
            if ((*vi)->path) FDisposePath((*vi)->path);
            (*vi)->path = nullptr;
            LinkUpdateVI(vi);
        }
        // 6.
        if (vi) RunAsOpened(vi, flags);
    }
    // 7.
    if (path) FDisposePath(path);
    if (out) *out = vi;
    LoadProgressEnd(progress);
    if (modeSet) SetTemplateMode(savedMode);
    return vi ? noErr : fNotFound;
}

MgErr OpenVIByPath(Path path, int32_t flags) {
    VIHandle vi;
    return OpenVIFromPath(path, &vi, flags);
}

Bool32 VIPathHasType(Path path, ResType type) {
    uint8_t name[256];
    if (!path || !FIsAnAbsPath(path) || FDepth(path) < 1 || FNamePtr(path, name) != noErr) return 0;
    ResType got = 0;
    if (IsBuiltApplication() && AppRsrcFile() &&
        FindArchiveEntry(AppRsrcFile(), name, &got, nullptr, nullptr) == noErr && TypeMatches(type, got))
        return 1;
    Path folder = CopyPath(path);
    if (!folder) return 0;
    bool ok = false;
    if (FDirName(folder, folder) == noErr) {
        ResType creator = 0;
        switch (FExists(folder)) {
            case 2: ok = RProbeFileType(path, &got, &creator) == noErr; break;
            case 1: ok = GetArchivedEntryType(folder, name, &got) == noErr; break;
            default: break;
        }
    }
    FDisposePath(folder);
    return ok && TypeMatches(type, got);
}

Bool32 IsVITemplatePath(Path path) {
    uint8_t name[256];
    if (!path || FDepth(path) < 1 || FNamePtr(path, name) != noErr) return 0;
    uint32_t t = PStrHasRezExt(name);
    return t == kVITemplate || t == kControlTemplate;
}

UHandle ReadVIConPaneTypes(Path path) {
    uint8_t name[256];
    if (!path || FDepth(path) < 1 || FNamePtr(path, name) != noErr || !name[0]) return nullptr;
    // 1. The loaded VI of that name and path.
    VIHandle vi = LinkFindVI(name);
    if (vi && (*vi)->path && FPathCmp((*vi)->path, path) == 0) {
        if ((*vi)->flags2 & kVI2Locked) {
            AlertFromList(AppRsrcFile(), kLockedAlertList, 1);
            return nullptr;
        }
        return CopyHandle((*vi)->conPaneTypes);
    }
    // 2, 3. The file.
    Path at = CopyPath(path);
    if (!at) return nullptr;
    RsrcRefnum file = 0;
    int32_t fromArchive = 0;
    int32_t found = FindVIFile(at, name, kVIType, kRsrcReadOnly, &file, &fromArchive);
    FDisposePath(at);
    if (found != kFileFound && found != kFileFoundAtPath) return nullptr;
    UHandle map = ReadConPaneOfFile(file);
    RCloseFile(file);
    return map;
}
