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
#include "qvsource/exec/rtmenu.h"
#include "qvsource/exec/refobj.h"
#include "qvsource/exec/transact.h"
#include "qvsource/host/fpserver.h"
#include "qvsource/host/hostproto.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/initlink.h"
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
constexpr int32_t kInitPhase = 0;
constexpr int32_t kExitPhase = 1;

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
    // A step whose error does not end the start-up says so and goes on; the
    // others' errors are looked at here.
    auto run = [](int32_t n, const char* name, auto body) {
        MgErr err = Step(kInitPhase, n, name, body);
        NoteInitError(name, err);
        return err;
    };
    auto done = [](auto f) { return [f] { f(); return noErr; }; };
    ResetVersionValues();
    run(1, "CopyDefaultSettings", done(CopyDefaultSettings));
    run(2, "SetUpStandardFolders", done(SetUpStandardFolders));
    RsrcRefnum file = 0;
    int32_t opened = 0;
    MgErr err = Step(kInitPhase, 3, "OpenEngineResourceFile", [&] { return OpenEngineResourceFile(&file, &opened); });
    if (err) {
        // The steps of the file's resources are passed over.
        if (!opened)
            printf("InitQV: the engine resource file qvapp.rsc cannot be opened (error %ld); "
                   "starting without its texts and version resources\n",
                   static_cast<long>(err));
        else
            NoteInitError("OpenEngineResourceFile", err);
        fflush(stdout);
        ResetVersionValues();
    } else {
        run(4, "SetRezExtTables", done(InstallExtensionTables));
        err = Step(kInitPhase, 5, "ReadEngineVersion", ReadEngineVersion);
        if (gEngineVersion != kEngineVersion) return EndInitQV(1);
        NoteInitError("ReadEngineVersion", err);
        run(6, "ReadVersionText", done(ReadVersionText));
        run(7, "LoadReleaseStageText", LoadReleaseStageText);
        run(8, "ReadVersionNumbers", done(ReadVersionNumbers));
        run(9, "ReadRegionRsrc", done(ReadRegionRsrc));
    }
    run(10, "GiveAppFolderItsCopy", done(GiveAppFolderItsCopy));
    run(11, "InitFolderSettings", InitFolderSettings);
    if ((err = Step(kInitPhase, 12, "TempFolderHook", TempFolderStep)) != noErr) return EndInitQV(err);
    run(13, "HiddenWindow", done(HiddenWindowStep));
    run(14, "FPServerStart", done(FPServerStart));
    run(15, "ReadConfiguration", done(ReadConfiguration));
    run(16, "FPPSupportInit", done(FPPSupportInit));
    run(17, "InitLinker", done(InitLinker));
    // No start without the execution systems.
    if ((err = run(18, "InitExec", InitExec)) != noErr) return EndInitQV(err);
    run(19, "AutoMgrInit", done(AutoMgrInit));
    run(20, "InitFileIO", InitFileIO);
    run(21, "InitQvVariants", done(InitQvVariants));
    run(22, "QVUserSessionManagerInit", done(QVUserSessionManagerInit));
    run(23, "gCachedArc.extreme", done(CachedArcStep));
    run(24, "InitEngineGlobals", done(InitEngineGlobals));
    run(25, "i386_CacheAlign", done(AlignmentStep));
    run(26, "InitUnits", done(InitUnits));
    run(27, "UIInitHook", UIInitHook);
    run(28, "InitGenCodeCallbacks", done(InitGenCodeCallbacks));
    if ((err = Step(kInitPhase, 29, "TransactInit", TransactInit)) != noErr) return EndInitQV(err);
    if ((err = Step(kInitPhase, 30, "InitVIServer(1)", [] { return InitVIServer(1); })) != noErr)
        return EndInitQV(err);
    run(31, "VisaInit", done(VisaInit));
    run(32, "TCPServerStartup", done(TCPServerStartup));
    run(33, "RQVNewConnJar", RQVNewConnJar);
    if ((err = Step(kInitPhase, 34, "FPProtoSrvrStart", FPProtoSrvrStart)) != noErr) return EndInitQV(err);
    run(35, "InitMeasureData", InitMeasureData);
    run(36, "FlowpostRefInit", done(FlowpostRefInit));
    run(37, "InitCookieJar", done(CookieJarStep));
    run(38, "RQVLoadStartupDLLs", done(RQVLoadStartupDLLs));
    run(39, "EmptyInitHook", done(EmptyInitHook));
    MgErr result = Step(kInitPhase, 40, "MechFactoryInit", MechFactoryInit);
    run(41, "FreeTempFolderPath", done(FreeTempFolder));
    return result;
}

void ExitQV() {
    // Every step runs; an error is printed.
    auto run = [](int32_t n, const char* name, auto body) {
        MgErr err = Step(kExitPhase, n, name, body);
        if (err) {
            printf("ExitQV: %s failed with error %ld\n", name, static_cast<long>(err));
            fflush(stdout);
        }
    };
    auto done = [](auto f) { return [f] { f(); return noErr; }; };
    run(1, "ExitProbes", done(ExitProbes));
    run(2, "DisposeClassOperators", done(DisposeClassOperators));
    run(3, "InitVIServer(0)", [] { return InitVIServer(0); });
    run(4, "TSDisposeServer", done(TSDisposeServer));
    run(5, "FinishExec", done(FinishExec));
    run(6, "GPIBResetAllBoards", done(GPIBResetAllBoards));
    run(7, "VisaExit", done(VisaExit));
    run(8, "DisposeKpzTagList", done(DisposeKpzTagList));
    run(9, "RefObjListDispose", done(RefObjListDispose));
    run(10, "DisposeCookieJar", done(DisposeCookieJarStep));
    run(11, "FlowpostRefExit", done(FlowpostRefExit));
    run(12, "RQVDisposeConnJar", done(RQVDisposeConnJar));
    run(13, "QVUserSessionManagerUninit", done(QVUserSessionManagerUninit));
    run(14, "DisposeVIServerOMClasses", done(DisposeVIServerOMClasses));
    run(15, "DisposeOMClasses", done(OMDisposeAllClasses));
    run(16, "ExitQvVariants", done(ExitQvVariants));
    run(17, "ExitFileIO", done(ExitFileIO));
    run(18, "ExitUnits", done(ExitUnits));
    run(19, "DestroyHiddenWindow", done(DestroyHiddenWindowStep));
    MgErr err = Step(kExitPhase, 20, "CleanUpArchive", CleanUpArchive);
    if (err) {
        printf("error from CleanUpArchive: %d\n", static_cast<int>(err));
        fflush(stdout);
    }
    run(21, "CloseTempResFiles", done(CloseTempFilesStep));
    run(22, "RTMenuExit", done(RTMenuExit));
    run(23, "ShutdownLinker", done(ShutdownLinker));
    run(24, "DisposeConfigValues", done(DisposeConfigValues));
    run(25, "RQVShutdown", done(RQVShutdown));
    run(26, "CloseEngineResourceFiles", done(CloseEngineResourceFiles));
    run(27, "DisposeFolderCaches", done(DisposeFolderCaches));
    run(28, "DisposeStandardFolders", done(DisposeStandardFolders));
    run(29, "DismantleFactories", done([] {
            NotifierFactoryDismantle(0);
            QueueFactoryDismantle(0);
        }));
}

void QVInitSetStepHook(QVInitStepHook hook) { __atomic_store_n(&gStepHook, hook, __ATOMIC_RELEASE); }

MgErr QVInitFolderSteps() {
    CopyDefaultSettings();
    SetUpStandardFolders();
    GiveAppFolderItsCopy();
    return InitFolderSettings();
}
