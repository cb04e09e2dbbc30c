// Engine initialisation and shutdown (see qvinit.h). InitQV and ExitQV are
// drivers over their numbered steps: each step is named to the test seam's
// hook before it runs (a non-zero answer becomes the step's error), and the
// driver alone decides which step's error ends the start-up (12, 18, 29, 30
// and 34; 40's is the result); the others are printed and start-up goes
// on. ExitQV runs all its steps, each tolerating a component that never
// started. Both run on the main thread.
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/extcode.h"
#include "mgsource/fileinfo.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/support.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/data/units.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/progmenu.h"
#include "qvsource/exec/refobj.h"
#include "qvsource/exec/transact.h"
#include "qvsource/host/fpserver.h"
#include "qvsource/host/hostproto.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerhooks.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/objmgr.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/tag.h"
#include "qvsource/net/automgr.h"
#include "qvsource/net/flowpost.h"
#include "qvsource/net/tcpserver.h"
#include "qvsource/net/usersession.h"
#include "qvsource/net/viserver.h"
#include "qvsource/net/visa.h"

EngineGlobals gEngineGlobals = {nullptr, 0, 0, 0};

namespace {

constexpr char kSrc[] = "qvinit";
constexpr uint8_t kEngineRsrcName[] = "\x09" "qvapp.rsc";
constexpr uint8_t kHiddenWindowTitle[] = "\x06" "Closed";
constexpr uint8_t kCacheAlignKey[] = "\x0f" "i386_CacheAlign";
constexpr uint8_t kCachedArcKey[] = "\x12" "gCachedArc.extreme";
constexpr ResType kVersType = MemTag("vers");
constexpr ResType kExtlType = MemTag("EXTL");
constexpr ResType kFlagType = MemTag("FLAG");
constexpr int32_t kAppPathKey = 242;
constexpr int32_t kTempHookKey = 46;
constexpr int32_t kReleaseStageList = 11600;
constexpr int32_t kReleaseStageFlag = 1000;
constexpr int32_t kDefaultCacheAlign = 32;
constexpr int32_t kMaxCacheAlign = 4096;
constexpr int32_t kEngineRsrcSlots = 6;
constexpr int32_t kDocIcon = 100;

// The engine's resource files: the engine resource file first; the first
// empty slot ends the array.
RsrcRefnum gRsrcFiles[kEngineRsrcSlots] = {};
RsrcRefnum gAppFile = 0;

uint32_t gEngineVersion = kEngineVersion;
uint8_t gVersionText[256] = {0};
uint8_t gReleaseStageText[256] = {0};
uint32_t gThirdVersion = 0;
uint32_t gOldestLoadable = kOldestLoadableVersion;
UHandle gVersRsrc5 = nullptr;
UHandle gExtTables[2] = {nullptr, nullptr};

CookieJar gAsyncSocketJar = nullptr;
WindowHandle gHiddenWindow = nullptr;
Path gTempFolder = nullptr;  // InitQV's steps 12-41

QVInitStepHook gStepHook = nullptr;

// ---- the drivers' steps ----

// Names the step to the hook; the hook's non-zero answer replaces the
// step's own error.
template <typename Body>
MgErr Step(int32_t phase, int32_t n, const char* name, Body body) {
    QVInitStepHook hook = __atomic_load_n(&gStepHook, __ATOMIC_ACQUIRE);
    MgErr forced = hook ? hook(phase, n, name) : noErr;
    MgErr err = body();
    return forced ? forced : err;
}

void NoteInitError(const char* name, MgErr err) {
    if (!err) return;
    printf("InitQV: %s failed with error %ld\n", name, static_cast<long>(err));
    fflush(stdout);
}

void NoteExitError(const char* name, MgErr err) {
    if (!err) return;
    printf("ExitQV: %s failed with error %ld\n", name, static_cast<long>(err));
    fflush(stdout);
}

// ---- resources ----

uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A resource of the engine resource file, detached (the caller's from now
// on); null when it cannot be had.
UHandle DetachedRsrc(ResType type, int32_t id, MgErr* errOut) {
    UHandle h = nullptr;
    MgErr err = RGet(EngineRsrcFile(), type, id, &h);
    if (!err) err = RDetach(h);
    if (err) h = nullptr;
    if (errOut) *errOut = err;
    return h;
}

int32_t SizeOf(UHandle h) { return h && *h ? AZGetHandleSize(h) : 0; }

// A 'vers' resource's leading number, and its region code, in native order.
void SwapVers(UHandle h) {
    int32_t size = SizeOf(h);
    if (size >= 4) RevBL(reinterpret_cast<uint32_t*>(*h));
    if (size >= 6) SwapBW(reinterpret_cast<uint16_t*>(*h + 4));
}

// The first word of 'vers' id in host order; dflt when it is missing or
// shorter than a word.
uint32_t VersNumber(int32_t id, uint32_t dflt) {
    UHandle h = nullptr;
    if (RGet(EngineRsrcFile(), kVersType, id, &h) != noErr || !h) return dflt;
    int32_t size = 0;
    uint32_t v = dflt;
    if (RSize(h, &size) == noErr && size >= 4 && *h) v = BigEndian32(*h);
    RRelease(h);
    return v;
}

// An extension table: a big-endian count, then 8-byte entries; a count
// that is negative or runs past the table is refused.
UHandle ExtensionTable(int32_t id) {
    UHandle h = DetachedRsrc(kExtlType, id, nullptr);
    if (!h) return nullptr;
    int32_t size = SizeOf(h);
    int64_t count = size >= 4 ? static_cast<int32_t>(BigEndian32(*h)) : -1;
    if (count < 0 || 4 + count * static_cast<int64_t>(sizeof(RezExtEntry)) > size) {
        printf("qvapp.rsc: 'EXTL' %ld holds a count of %lld that its %ld bytes cannot hold; not installed\n",
               static_cast<long>(id), static_cast<long long>(count), static_cast<long>(size));
        fflush(stdout);
        AZDisposeHandle(h);
        return nullptr;
    }
    RevBL(reinterpret_cast<uint32_t*>(*h));
    return h;
}

// The first byte of 'FLAG' id of a resource file; -1 when it cannot be read.
int32_t FlagByte(RsrcRefnum file, int32_t id, MgErr* errOut) {
    UHandle h = nullptr;
    MgErr err = file ? RGet(file, kFlagType, id, &h) : rNotFound;
    int32_t size = 0;
    int32_t byte = -1;
    if (!err) err = RSize(h, &size);
    if (!err && size >= 1 && *h) byte = (*h)[0];
    if (h) RRelease(h);
    if (errOut) *errOut = err;
    return byte;
}

// ---- steps of InitQV with work of their own ----

// 10: the live application folder, a copy of the default block's.
void GiveAppFolderItsCopy() {
    Path p = SettingsPath(gDefaultBlock, kSetAppFolder);
    Path copy = p;
    if (p && FPathToPath(&copy) != noErr) copy = nullptr;
    Path old = SettingsPath(gSettingsBlock, kSetAppFolder);
    SetSettingsHandle(gSettingsBlock, kSetAppFolder, copy);
    if (old) FDisposePath(old);
}

// 12: the temporary folder path, and the hook of key 46.
MgErr TempFolderStep() {
    if (gTempFolder) FDisposePath(gTempFolder);
    gTempFolder = FEmptyPath(nullptr);
    MgErr err = gTempFolder ? GetTempDirPath(gTempFolder) : mFullErr;
    if (err) DBPrintf("InitQV: no temporary folder (error %ld)", static_cast<long>(err));
    ConstPStr key = GetCfgKeyName(kTempHookKey);
    int32_t on = gSettingsBlock[kSetTempHook];
    if (key[0] && CfgGetDefault(kCfgBool, key, &on) == noErr) gSettingsBlock[kSetTempHook] = on;
    return gSettingsBlock[kSetTempHook] ? TempFolderHook(gTempFolder) : noErr;
}

// 13: the document icon, the hidden window, no start-up window.
void HiddenWindowStep() {
    WSetDocIcon(EngineRsrcFile(), kDocIcon);
    if (!gHiddenWindow) gHiddenWindow = WCreate(0, kHiddenWindowTitle, nullptr, nullptr, 0, 0, 0);
    ClearStartupWindow();
}

// 23: the archive cache option.
void CachedArcStep() {
    Bool32 on = 1;
    if (CfgGetDefault(kCfgBool, kCachedArcKey, &on) != noErr) on = 1;
    gCachedArcExtreme = on;
}

// 25: packed data, and the code alignment: 0 or a power of two up to 4096.
void AlignmentStep() {
    gDataAlignment = 1;
    gI386CacheAlign = kDefaultCacheAlign;
    int32_t align = kDefaultCacheAlign;
    if (CfgGetDefault(kCfgLong, kCacheAlignKey, &align) == noErr) {
        if (align == 0 || (align > 0 && align <= kMaxCacheAlign && (align & (align - 1)) == 0)) {
            gI386CacheAlign = align;
        } else {
            printf("i386_CacheAlign: %ld is not 0 or a power of two up to %ld; 32 is kept\n",
                   static_cast<long>(align), static_cast<long>(kMaxCacheAlign));
            fflush(stdout);
        }
    }
    gClusterAlignSwitch = 0;
}

// 37: the asynchronous-socket object jar.
void CookieJarStep() {
    if (gAsyncSocketJar) DBAssert(kSrc, __LINE__, "InitCookieJar: the jar already exists", kEmptyCtx);
    if (!gAsyncSocketJar) gAsyncSocketJar = MCNewJar();
    printf("InitCookieJar: jar = 0x%06lx, err = %ld\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gAsyncSocketJar)),
           static_cast<long>(gAsyncSocketJar ? noErr : mFullErr));
    fflush(stdout);
}

void FreeTempFolder() {
    if (gTempFolder) FDisposePath(gTempFolder);
    gTempFolder = nullptr;
}

// The values of the version resources, as they are without the file.
void ResetVersionValues() {
    gEngineVersion = kEngineVersion;
    gVersionText[0] = 0;
    gReleaseStageText[0] = 0;
    gThirdVersion = 0;
    gOldestLoadable = kOldestLoadableVersion;
}

// The start-up ends here with err (the temporary folder path goes too).
MgErr EndInitQV(MgErr err) {
    FreeTempFolder();
    return err;
}

// ---- steps of ExitQV with work of their own ----

void DisposeCookieJarStep() {
    CookieJar jar = gAsyncSocketJar;
    gAsyncSocketJar = nullptr;
    if (jar) MCDisposeJar(jar);
}

void DestroyHiddenWindowStep() {
    WindowHandle w = gHiddenWindow;
    gHiddenWindow = nullptr;
    if (w) WDestroy(w);
}

// One temporary file of the loader: closed, then its file deleted.
void CloseTempFile(RsrcRefnum file, Path path, const char* closeText, const char* deleteText) {
    if (!file && !path) return;
    if (file) {
        MgErr err = RCloseFile(file);
        if (err) printf(closeText, static_cast<int>(err));
    }
    if (path) {
        MgErr err = FRemove(path);
        if (err) printf(deleteText, static_cast<int>(err));
        FDisposePath(path);
    }
    fflush(stdout);
}

void CloseTempFilesStep() {
    RsrcRefnum file = 0;
    Path path = nullptr;
    TakeTempRsrcFile(&file, &path);
    CloseTempFile(file, path, "error closing tmp resfile: %d\n", "error deleting tmp resfile: %d\n");
    TakeTempCodeRsrcFile(&file, &path);
    CloseTempFile(file, path, "error closing tmp qvsb resfile: %d\n", "error deleting tmp qvsb resfile: %d\n");
}

}  // namespace

// ---- the engine resource file ----

MgErr OpenEngineResourceFile(RsrcRefnum* refnum, int32_t* opened) {
    if (refnum) *refnum = 0;
    if (opened) *opened = 0;
    Path path = FEmptyPath(nullptr);
    if (!path) return mFullErr;
    MgErr err = GetExeDirPath(path);
    if (!err) err = FAppendName(path, kEngineRsrcName);
    RsrcRefnum file = 0;
    if (!err) err = ROpenFileOrApp(path, 1, &file);
    FDisposePath(path);
    if (err) return err;
    gRsrcFiles[0] = file;
    gEngineRsrcRefnum = static_cast<int32_t>(file);
    if (refnum) *refnum = file;
    if (opened) *opened = 1;

    // The application resource file named by key 242.
    ConstPStr key = GetCfgKeyName(kAppPathKey);
    if (!key[0]) return noErr;
    Path app = FEmptyPath(nullptr);
    if (!app) return mFullErr;
    err = CfgGetDefault(kCfgPath, key, &app);
    MgErr result = noErr;
    if (!err && FIsAnAbsPath(app) && FExists(app) == 1) {
        RsrcRefnum appFile = 0;
        err = ROpenFileOrApp(app, 1, &appFile);
        if (!err)
            gAppFile = appFile;
        else if (err != rFNotFound)
            result = err;
    }
    FDisposePath(app);
    return result;
}

void CloseEngineResourceFiles() {
    RsrcRefnum engine = gRsrcFiles[0];
    for (int32_t i = 0; i < kEngineRsrcSlots && gRsrcFiles[i]; ++i) {
        RCloseFile(gRsrcFiles[i]);
        gRsrcFiles[i] = 0;
    }
    if (gAppFile && gAppFile != engine) RCloseFile(gAppFile);
    gAppFile = 0;
    gEngineRsrcRefnum = 0;
    SetRezExtTables(nullptr, nullptr);
    for (UHandle& t : gExtTables) {
        if (t) AZDisposeHandle(t);
        t = nullptr;
    }
    if (gVersRsrc5) AZDisposeHandle(gVersRsrc5);
    gVersRsrc5 = nullptr;
}

RsrcRefnum EngineRsrcFile() { return gRsrcFiles[0]; }
RsrcRefnum AppRsrcFile() { return gAppFile; }

int32_t FlagResource(int32_t id, int32_t dflt) {
    int32_t byte = FlagByte(gAppFile, id, nullptr);
    return byte < 0 ? dflt : byte & 1;
}

// ---- the version resources ----

MgErr ReadEngineVersion() {
    MgErr err = noErr;
    UHandle h = DetachedRsrc(kVersType, 1, &err);
    if (!h) DBMgErr(kSrc, __LINE__, err, "InitQV: cannot read 'vers' 1", kEmptyCtx);
    uint32_t version = 0;
    if (SizeOf(h) >= 4) {
        SwapVers(h);
        memcpy(&version, *h, sizeof version);
    }
    if (h) AZDisposeHandle(h);
    gEngineVersion = version;
    if (version == kEngineVersion) return noErr;
    // A missing or short resource is a mismatch as well.
    uint8_t mine[256], theirs[256], text[256];
    VersionToPStr(kEngineVersion, mine);
    VersionToPStr(version, theirs);
    PPrintf(text, "Executable version (%p) doesn't match resource file (%p).\nCheck your configuration.", mine,
            theirs);
    WAlert(text, 0);
    return 1;
}

void ReadVersionText() {
    gVersionText[0] = 0;
    UHandle h = DetachedRsrc(kVersType, 2, nullptr);
    int32_t size = SizeOf(h);
    if (size >= 4) SwapVers(h);
    // The short version text follows the number and the region code; one
    // that runs past the resource reads as empty.
    if (size >= 7 && 7 + (*h)[6] <= size) memcpy(gVersionText, *h + 6, 1u + (*h)[6]);
    if (h) AZDisposeHandle(h);
}

MgErr LoadReleaseStageText() {
    uint32_t vers2 = VersNumber(2, 0);
    uint32_t stage = (vers2 >> 8) & 0xFF;
    MgErr err = noErr;
    int32_t flag = FlagByte(EngineRsrcFile(), kReleaseStageFlag, &err);
    int32_t index = 0;
    if (flag > 0) {
        index = flag;
    } else if (stage != 0x80) {
        index = stage == 0x60 ? 3 : stage == 0x40 ? 4 : stage == 0x20 ? 5 : 0;
    }
    gReleaseStageText[0] = 0;
    if (RGetIndString(EngineRsrcFile(), gReleaseStageText, kReleaseStageList, index + 1) != noErr)
        gReleaseStageText[0] = 0;
    return err;
}

void ReadVersionNumbers() {
    gThirdVersion = VersNumber(3, 0);
    uint32_t oldest = VersNumber(4, kOldestLoadableVersion);
    // The standardiser takes no older layout than its threshold, whatever
    // the file says.
    gOldestLoadable = oldest < kOldestLoadableVersion ? kOldestLoadableVersion : oldest;
}

void ReadRegionRsrc() {
    if (gVersRsrc5) AZDisposeHandle(gVersRsrc5);
    gVersRsrc5 = DetachedRsrc(kVersType, 5, nullptr);
    if (gVersRsrc5 && SizeOf(gVersRsrc5) < 6) {
        AZDisposeHandle(gVersRsrc5);
        gVersRsrc5 = nullptr;
    }
    SwapVers(gVersRsrc5);
}

void InstallExtensionTables() {
    for (int32_t i = 0; i < 2; ++i) {
        if (gExtTables[i]) AZDisposeHandle(gExtTables[i]);
        gExtTables[i] = ExtensionTable(i);
    }
    SetRezExtTables(reinterpret_cast<RezExtTableHandle>(gExtTables[0]),
                    reinterpret_cast<RezExtTableHandle>(gExtTables[1]));
}

uint32_t EngineVersion() { return gEngineVersion; }
ConstPStr EngineVersionText() { return gVersionText; }
ConstPStr ReleaseStageText() { return gReleaseStageText; }
uint32_t ThirdVersionNumber() { return gThirdVersion; }
uint32_t OldestLoadableVersion() { return gOldestLoadable; }
UHandle EngineVersionRsrc() { return gVersRsrc5; }

// ---- small steps ----

void InitEngineGlobals() {
    gEngineGlobals.loadedVIs = LoadedVIListHeadAddress();
    gEngineGlobals.version = gEngineVersion;
    gEngineGlobals.counter1 = 0;
    gEngineGlobals.counter2 = 0;
    SetEngineRunFlag(0);
    ResetMutationVersion();
}

CookieJar AsyncSocketJar() { return gAsyncSocketJar; }

MgErr TempFolderHook(Path tempFolder) {
    (void)tempFolder;
    return noErr;
}

void EmptyInitHook() {}

MgErr GetAppDefaultText(LStrHandle* text) {
    if (!text) return mgArgErr;
    return CopyLStrHandle(gEmptyLStr, text);
}

// ---- the manager layer's memory hook ----

extern "C" void AZPreAlloc(int32_t flag) {
    if (flag) {
        LinkerPreAlloc(1);
        TransactBufferAlloc(1);
        return;
    }
    LinkerPreAlloc(0);
    TransactBufferAlloc(0);
    ExtCodeSetCompatTable(nullptr);
}

// ---- the drivers ----

MgErr InitQV() {
    const int32_t I = 0;
    ResetVersionValues();
    NoteInitError("CopyDefaultSettings",
                  Step(I, 1, "CopyDefaultSettings", [] { CopyDefaultSettings(); return noErr; }));
    NoteInitError("SetUpStandardFolders",
                  Step(I, 2, "SetUpStandardFolders", [] { SetUpStandardFolders(); return noErr; }));
    RsrcRefnum file = 0;
    int32_t opened = 0;
    MgErr err = Step(I, 3, "OpenEngineResourceFile", [&] { return OpenEngineResourceFile(&file, &opened); });
    if (err) {
        if (!opened) {
            printf("InitQV: the engine resource file qvapp.rsc cannot be opened (error %ld); "
                   "starting without its texts and version resources\n",
                   static_cast<long>(err));
        } else {
            NoteInitError("OpenEngineResourceFile", err);
        }
        fflush(stdout);
        ResetVersionValues();
    } else {
        NoteInitError("SetRezExtTables",
                      Step(I, 4, "SetRezExtTables", [] { InstallExtensionTables(); return noErr; }));
        err = Step(I, 5, "ReadEngineVersion", [] { return ReadEngineVersion(); });
        if (gEngineVersion != kEngineVersion) return EndInitQV(1);
        NoteInitError("ReadEngineVersion", err);
        NoteInitError("ReadVersionText", Step(I, 6, "ReadVersionText", [] { ReadVersionText(); return noErr; }));
        NoteInitError("LoadReleaseStageText",
                      Step(I, 7, "LoadReleaseStageText", [] { return LoadReleaseStageText(); }));
        NoteInitError("ReadVersionNumbers",
                      Step(I, 8, "ReadVersionNumbers", [] { ReadVersionNumbers(); return noErr; }));
        NoteInitError("ReadRegionRsrc", Step(I, 9, "ReadRegionRsrc", [] { ReadRegionRsrc(); return noErr; }));
    }
    NoteInitError("GiveAppFolderItsCopy",
                  Step(I, 10, "GiveAppFolderItsCopy", [] { GiveAppFolderItsCopy(); return noErr; }));
    NoteInitError("InitFolderSettings", Step(I, 11, "InitFolderSettings", [] { return InitFolderSettings(); }));
    if ((err = Step(I, 12, "TempFolderHook", [] { return TempFolderStep(); })) != noErr) return EndInitQV(err);
    NoteInitError("HiddenWindow", Step(I, 13, "HiddenWindow", [] { HiddenWindowStep(); return noErr; }));
    NoteInitError("FPServerStart", Step(I, 14, "FPServerStart", [] { FPServerStart(); return noErr; }));
    NoteInitError("ReadConfiguration", Step(I, 15, "ReadConfiguration", [] { ReadConfiguration(); return noErr; }));
    NoteInitError("FPPSupportInit", Step(I, 16, "FPPSupportInit", [] { FPPSupportInit(); return noErr; }));
    NoteInitError("InitLinker", Step(I, 17, "InitLinker", [] { InitLinker(); return noErr; }));
    // No start without the execution systems.
    if ((err = Step(I, 18, "InitExec", [] { return InitExec(); })) != noErr) {
        NoteInitError("InitExec", err);
        return EndInitQV(err);
    }
    NoteInitError("AutoMgrInit", Step(I, 19, "AutoMgrInit", [] { AutoMgrInit(); return noErr; }));
    NoteInitError("InitFileIO", Step(I, 20, "InitFileIO", [] { return InitFileIO(); }));
    NoteInitError("InitQvVariants", Step(I, 21, "InitQvVariants", [] { InitQvVariants(); return noErr; }));
    NoteInitError("QVUserSessionManagerInit",
                  Step(I, 22, "QVUserSessionManagerInit", [] { QVUserSessionManagerInit(); return noErr; }));
    NoteInitError("gCachedArc.extreme", Step(I, 23, "gCachedArc.extreme", [] { CachedArcStep(); return noErr; }));
    NoteInitError("InitEngineGlobals", Step(I, 24, "InitEngineGlobals", [] { InitEngineGlobals(); return noErr; }));
    NoteInitError("i386_CacheAlign", Step(I, 25, "i386_CacheAlign", [] { AlignmentStep(); return noErr; }));
    NoteInitError("InitUnits", Step(I, 26, "InitUnits", [] { InitUnits(); return noErr; }));
    NoteInitError("UIInitHook", Step(I, 27, "UIInitHook", [] { return UIInitHook(); }));
    NoteInitError("InitGenCodeCallbacks",
                  Step(I, 28, "InitGenCodeCallbacks", [] { InitGenCodeCallbacks(); return noErr; }));
    if ((err = Step(I, 29, "TransactInit", [] { return TransactInit(); })) != noErr) return EndInitQV(err);
    if ((err = Step(I, 30, "InitVIServer(1)", [] { return InitVIServer(1); })) != noErr) return EndInitQV(err);
    NoteInitError("VisaInit", Step(I, 31, "VisaInit", [] { VisaInit(); return noErr; }));
    NoteInitError("TCPServerStartup", Step(I, 32, "TCPServerStartup", [] { TCPServerStartup(); return noErr; }));
    NoteInitError("RQVNewConnJar", Step(I, 33, "RQVNewConnJar", [] { return RQVNewConnJar(); }));
    if ((err = Step(I, 34, "FPProtoSrvrStart", [] { return FPProtoSrvrStart(); })) != noErr) return EndInitQV(err);
    NoteInitError("InitMeasureData", Step(I, 35, "InitMeasureData", [] { return InitMeasureData(); }));
    NoteInitError("FlowpostRefInit", Step(I, 36, "FlowpostRefInit", [] { FlowpostRefInit(); return noErr; }));
    NoteInitError("InitCookieJar", Step(I, 37, "InitCookieJar", [] { CookieJarStep(); return noErr; }));
    NoteInitError("RQVLoadStartupDLLs", Step(I, 38, "RQVLoadStartupDLLs", [] { RQVLoadStartupDLLs(); return noErr; }));
    NoteInitError("EmptyInitHook", Step(I, 39, "EmptyInitHook", [] { EmptyInitHook(); return noErr; }));
    MgErr result = Step(I, 40, "MechFactoryInit", [] { return MechFactoryInit(); });
    NoteInitError("FreeTempFolderPath", Step(I, 41, "FreeTempFolderPath", [] { FreeTempFolder(); return noErr; }));
    return result;
}

void ExitQV() {
    const int32_t X = 1;
    NoteExitError("ExitProbes", Step(X, 1, "ExitProbes", [] { ExitProbes(); return noErr; }));
    NoteExitError("DisposeClassOperators",
                  Step(X, 2, "DisposeClassOperators", [] { DisposeClassOperators(); return noErr; }));
    NoteExitError("InitVIServer(0)", Step(X, 3, "InitVIServer(0)", [] { return InitVIServer(0); }));
    NoteExitError("TSDisposeServer", Step(X, 4, "TSDisposeServer", [] { TSDisposeServer(); return noErr; }));
    NoteExitError("FinishExec", Step(X, 5, "FinishExec", [] { FinishExec(); return noErr; }));
    NoteExitError("GPIBResetAllBoards", Step(X, 6, "GPIBResetAllBoards", [] { GPIBResetAllBoards(); return noErr; }));
    NoteExitError("VisaExit", Step(X, 7, "VisaExit", [] { VisaExit(); return noErr; }));
    NoteExitError("DisposeKpzTagList", Step(X, 8, "DisposeKpzTagList", [] { DisposeKpzTagList(); return noErr; }));
    NoteExitError("RefObjListDispose", Step(X, 9, "RefObjListDispose", [] { RefObjListDispose(); return noErr; }));
    NoteExitError("DisposeCookieJar", Step(X, 10, "DisposeCookieJar", [] { DisposeCookieJarStep(); return noErr; }));
    NoteExitError("FlowpostRefExit", Step(X, 11, "FlowpostRefExit", [] { FlowpostRefExit(); return noErr; }));
    NoteExitError("RQVDisposeConnJar", Step(X, 12, "RQVDisposeConnJar", [] { RQVDisposeConnJar(); return noErr; }));
    NoteExitError("QVUserSessionManagerUninit",
                  Step(X, 13, "QVUserSessionManagerUninit", [] { QVUserSessionManagerUninit(); return noErr; }));
    NoteExitError("DisposeVIServerOMClasses",
                  Step(X, 14, "DisposeVIServerOMClasses", [] { DisposeVIServerOMClasses(); return noErr; }));
    NoteExitError("DisposeOMClasses", Step(X, 15, "DisposeOMClasses", [] { DisposeOMClasses(); return noErr; }));
    NoteExitError("ExitQvVariants", Step(X, 16, "ExitQvVariants", [] { ExitQvVariants(); return noErr; }));
    NoteExitError("ExitFileIO", Step(X, 17, "ExitFileIO", [] { ExitFileIO(); return noErr; }));
    NoteExitError("ExitUnits", Step(X, 18, "ExitUnits", [] { ExitUnits(); return noErr; }));
    NoteExitError("DestroyHiddenWindow",
                  Step(X, 19, "DestroyHiddenWindow", [] { DestroyHiddenWindowStep(); return noErr; }));
    MgErr err = Step(X, 20, "CleanUpArchive", [] { return CleanUpArchive(); });
    if (err) {
        printf("error from CleanUpArchive: %d\n", static_cast<int>(err));
        fflush(stdout);
    }
    NoteExitError("CloseTempResFiles", Step(X, 21, "CloseTempResFiles", [] { CloseTempFilesStep(); return noErr; }));
    NoteExitError("RTMenuExit", Step(X, 22, "RTMenuExit", [] { RTMenuExit(); return noErr; }));
    NoteExitError("ShutdownLinker", Step(X, 23, "ShutdownLinker", [] { ShutdownLinker(); return noErr; }));
    NoteExitError("DisposeConfigValues",
                  Step(X, 24, "DisposeConfigValues", [] { DisposeConfigValues(); return noErr; }));
    NoteExitError("RQVShutdown", Step(X, 25, "RQVShutdown", [] { RQVShutdown(); return noErr; }));
    NoteExitError("CloseEngineResourceFiles",
                  Step(X, 26, "CloseEngineResourceFiles", [] { CloseEngineResourceFiles(); return noErr; }));
    NoteExitError("DisposeFolderCaches",
                  Step(X, 27, "DisposeFolderCaches", [] { DisposeFolderCaches(); return noErr; }));
    NoteExitError("DisposeStandardFolders",
                  Step(X, 28, "DisposeStandardFolders", [] { DisposeStandardFolders(); return noErr; }));
    NoteExitError("DismantleFactories", Step(X, 29, "DismantleFactories", [] {
                      NotifierFactoryDismantle(0);
                      QueueFactoryDismantle(0);
                      return noErr;
                  }));
}

void QVInitSetStepHook(QVInitStepHook hook) { __atomic_store_n(&gStepHook, hook, __ATOMIC_RELEASE); }

MgErr QVInitFolderSteps() {
    CopyDefaultSettings();
    SetUpStandardFolders();
    GiveAppFolderItsCopy();
    return InitFolderSettings();
}
