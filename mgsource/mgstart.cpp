// Manager start-up and shutdown. The orders of MgPreInit, MgInit and
// MgShutdown are fixed: managers come up in the order the later ones need
// the earlier ones and go down in the order that lets each find what it
// still uses (memory last, with its report of what was never freed). Only
// four steps of MgInit can stop start-up; nothing is undone there, the
// caller's MgShutdown takes down what came up.
#include "mgsource/mgstart.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/config.h"
#include "mgsource/devmgr.h"
#include "mgsource/devtick.h"
#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/eventq.h"
#include "mgsource/evlog.h"
#include "mgsource/extcode.h"
#include "mgsource/filemgr.h"
#include "mgsource/fpu.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/occur.h"
#include "mgsource/resource.h"
#include "mgsource/pathmgr.h"
#include "mgsource/sinks.h"
#include "mgsource/support.h"
#include "mgsource/threads.h"
#include "platform/console.h"
#include "platform/dirs.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "platform/loader.h"
#include "platform/signals.h"
#include "platform/version.h"

namespace {

constexpr char kSrc[] = "mgstart";
constexpr char kExceptionText[] = "Exception Occured in RT Engine";
constexpr char kHaltedText[] =
    "rtcore: the main thread has halted after an exception and cannot quit in order; a second Ctrl-C ends rtcore\n";
constexpr uint8_t kHighWaterKey[] = "\x13" "CheckHighWaterMarks";

// The open-document event's data, as the application's handler reads it.
#pragma pack(push, 1)
struct OpenDocData {
    uint32_t path;
    uint16_t flags;
    int32_t window;
};
#pragma pack(pop)
static_assert(sizeof(OpenDocData) == 10);
static_assert(offsetof(OpenDocData, path) == 0 && offsetof(OpenDocData, flags) == 4 &&
              offsetof(OpenDocData, window) == 6);

int32_t gPreInit = 0;
int32_t gInitCount = 0;  // changed only atomically
ThMutex* gMgMutex = nullptr;
// Written on the main thread only (initialise handler, MgStopApp).
int32_t gStartDone = 0;
MgErr gStartupErr = noErr;
int32_t gExitSending = 0;

bool gOSProbed = false;
uint8_t gOSMajor = 0;
uint8_t gOSMinor = 0;
int32_t gOSIsNT = 0;

HMODULE gEngineModule = nullptr;
char gLaunchName[kLaunchNameMax + 1] = "";

std::mutex gAppPathLock;
char gAppPathCache[kLaunchNameMax + 1] = "";

MgStepHook gStepHook = nullptr;
// The step in progress, and the one whose failure stopped the start-up
// (null: none, or the application's own initialisation).
const char* gStep = nullptr;
const char* gStoppedAt = nullptr;

// Quit request from a signal: the handler fires gQuitOcc (interrupt-safe);
// its occurrence handler runs on the main loop and calls WQuit there.
int32_t gQuitRequested = 0;
int32_t gQuitDone = 0;
Occurrence gQuitOcc = 0;
OccurHdlr gQuitHdlr = 0;
// Set once the main thread has halted after an exception: nothing will
// service a quit request any more.
int32_t gHalted = 0;

void Step(const char* name) {
    gStep = name;
    MgStepHook hook = __atomic_load_n(&gStepHook, __ATOMIC_ACQUIRE);
    if (hook) hook(name);
}

// A step that stops the start-up: its error, remembered with its name.
MgErr StoppedBy(MgErr err) {
    gStoppedAt = gStep;
    return err;
}

// Steps whose failure does not stop start-up still say so.
void NoteStepError(const char* step, MgErr err) {
    if (err) DBPrintf("MgInit: %s failed with error %ld", step, static_cast<long>(err));
}

int32_t AppWindowHandler(WEventRec* event, uint32_t userData) {
    (void)userData;
    AppEventHandlerProc handler = gAppRecord.handler;
    return handler ? handler(event) : 0;
}

void QuitOnMainThread() {
    if (__atomic_exchange_n(&gQuitDone, 1, __ATOMIC_ACQ_REL)) return;
    printf("rtcore: quit requested by a signal\n");
    fflush(stdout);
    // Once the engine runs, its own quit: running VIs are aborted and
    // closed first.
    if (AppInitialised())
        RequestQuit();
    else
        WQuit();
}

void QuitOccurred(uint32_t arg) {
    (void)arg;
    QuitOnMainThread();
}

// Signal context: atomics, InterruptSafeOccur and the console's own write.
void OnQuitSignal() {
    if (__atomic_load_n(&gHalted, __ATOMIC_ACQUIRE)) {
        // The user waits for a quit that cannot come: say what the next
        // signal does (the signal layer ends the process on it).
        ConsoleWrite(kHaltedText, sizeof kHaltedText - 1);
        return;
    }
    __atomic_store_n(&gQuitRequested, 1, __ATOMIC_RELEASE);
    Occurrence occ = __atomic_load_n(&gQuitOcc, __ATOMIC_ACQUIRE);
    if (occ) InterruptSafeOccur(occ);
}

void ArmQuitRequest() {
    Occurrence occ = AllocOccur();
    OccurHdlr hdlr = occ ? AllocOccurHdlr(occ, QuitOccurred, 0) : 0;
    if (!hdlr || OnOccurrence(hdlr, 0) != noErr) {
        // Without it a signal still counts: the second one ends the process.
        DBPrintf("MgRun: no occurrence for the quit request");
        if (hdlr) DeallocOccurHdlr(hdlr);
        if (occ) DeallocOccur(occ);
        return;
    }
    gQuitHdlr = hdlr;
    __atomic_store_n(&gQuitOcc, occ, __ATOMIC_RELEASE);
}

void DisarmQuitRequest() {
    Occurrence occ = __atomic_exchange_n(&gQuitOcc, 0, __ATOMIC_ACQ_REL);
    if (gQuitHdlr) DeallocOccurHdlr(gQuitHdlr);
    gQuitHdlr = 0;
    if (occ) DeallocOccur(occ);
}

// What the entry does when an exception or a processor fault reaches it:
// the host sees the failure, and the text is printed whatever the debug
// switch said before. A fault may have stopped the main thread inside
// stdio, the heap or DBPrintf, holding their locks, so the report writes
// preformatted text with the console's own write and takes no lock.
void ReportEngineException() {
    __atomic_store_n(&gHalted, 1, __ATOMIC_RELEASE);
    DBSetDebugPrinting(1);
    RTBoardShowStatus(1, kExceptionText);
    DBFaultPrint(kExceptionText);
}

// The one line a failed start-up ends with, after its shutdown.
void SayStartUpFailed(MgErr err) {
    fflush(stdout);
    if (gStoppedAt)
        fprintf(stderr, "rtcore: start-up failed: %s returned error %ld\n", gStoppedAt, static_cast<long>(err));
    else
        fprintf(stderr, "rtcore: start-up failed: the application's initialisation returned error %ld\n",
                static_cast<long>(err));
    fflush(stderr);
}

void OnMainFault(int signo) {
    (void)signo;
    ReportEngineException();
}

// The kernel's answers about itself and its modules.
void KernelVersion(uint8_t* major, uint8_t* minor, int32_t* platformId, uint16_t* build);
HMODULE KernelModuleHandle();
int32_t KernelModuleFileName(HMODULE module, char* buffer, int32_t size);
typedef DWORD(WINAPI* LongPathNameProc)(LPCSTR shortPath, LPSTR longPath, DWORD size);
LongPathNameProc KernelLongPathNameProc();
bool KernelFindLongName(const char* path, char* name, int32_t size);

}  // namespace

// ---- pre-initialisation, start-up and shutdown ----

extern "C" MgErr MgPreInit(void) {
    if (__atomic_load_n(&gPreInit, __ATOMIC_ACQUIRE)) return noErr;
    Step("MgProbeOSVersion");
    if (!MgProbeOSVersion()) return StoppedBy(mgNotSupported);
    Step("MemInit");
    MgErr err = MemInit();
    if (err) return StoppedBy(err);
    Step("StringOutputInit");
    err = StringOutputInit();
    if (err) return StoppedBy(err);
    Step("WEventQInit(1)");
    err = WEventQInit(1);
    if (err) return StoppedBy(err);
    Step("NCPreInit");
    NCPreInit();
    Step("ManagerMutex");
    if (!gMgMutex) err = ThMutexCreate(&gMgMutex, nullptr);
    if (err) return StoppedBy(err);
    __atomic_store_n(&gPreInit, 1, __ATOMIC_RELEASE);
    return noErr;
}

extern "C" MgErr MgInit(int32_t argc, char** argv) {
    MgPreInit();
    if (__atomic_add_fetch(&gInitCount, 1, __ATOMIC_ACQ_REL) != 1) return noErr;
    ThMutexGuard lock(gMgMutex);

    Step("PrefRecordReset");
    PrefRecordSetDefault(kPrefWordOldOS, gOSMajor < 5 ? 1 : 0);
    PrefRecordReset();
    Step("CfgSetupPrefFile");
    CfgSetupPrefFile();
    Step("EventLoggingInit");
    EventLoggingInit();
    Step("DBInit");
    DBInit();
    Step("ThInit");
    ThInit();
    Step("SupportInit");
    MgErr err = SupportInit();
    if (err) return StoppedBy(err);
    Step("RInit");
    NoteStepError("RInit", RInit());
    Step("FMInit");
    NoteStepError("FMInit", FMInit());
    Step("OccurInit");
    NoteStepError("OccurInit", OccurInit());
    Step("WTimerInit");
    err = WTimerInit();
    if (err) return StoppedBy(err);
    Step("DevInit");
    NoteStepError("DevInit", DevInit());
    Step("WInit");
    err = WInit();
    if (err) return StoppedBy(err);
    Step("WSetWorkPending");
    WSetWorkPending();
    // The network layer's mutexes and poll occurrence are what its later
    // calls rest on, so a failure here stops start-up.
    Step("NCInitPoll");
    err = NCInitPoll();
    if (err) return StoppedBy(err);
    Step("GetLaunchArgs");
    GetLaunchArgs(argc, argv);
    Step("ExtCodeInit");
    err = ExtCodeInit();
    if (err) return StoppedBy(err);
    Step("CheckHighWaterMarks");
    Bool32 highWater = 0;
    if (CfgGetDefault(kCfgBool, kHighWaterKey, &highWater) == noErr) MemSetHighWater(highWater);
    return noErr;
}

extern "C" MgErr MgInitAndStart(void) {
    MgErr err = MgInit(0, nullptr);
    if (err) return err;
    return MgStartApp(0);
}

extern "C" MgErr MgStartApp(int32_t send) {
    if (gStartDone) return gStartupErr;
    WSetEventHandler(WDefaultRef(), AppWindowHandler);
    WEventRec event = {};
    event.code = kEvInitialise;
    event.window = kWDefaultWindow;
    if (!send) return WPostEvent(&event, 1, kWPostRootOnly);
    WSendEvent(&event);
    WEventQFlushCode(kEvInitialise);
    return gStartupErr;
}

extern "C" void MgStartupDone(MgErr err) {
    if (gStartupErr == noErr && err != noErr) {
        gStartupErr = err;
        WQuit();
    }
    __atomic_store_n(&gStartDone, 1, __ATOMIC_RELEASE);
}

extern "C" void MgStopApp(void) {
    // At most once per start, also when the exit handler itself stops the
    // application again.
    if (!gStartDone || gExitSending) return;
    gExitSending = 1;
    WEventRec event = {};
    event.code = kEvExit;
    event.window = kWDefaultWindow;
    WSendEvent(&event);
    __atomic_store_n(&gStartDone, 0, __ATOMIC_RELEASE);
    gExitSending = 0;
}

extern "C" void MgShutdown(void) {
    int32_t left = __atomic_sub_fetch(&gInitCount, 1, __ATOMIC_ACQ_REL);
    if (left != 0) {
        // A shutdown without its MgInit leaves the count as it was.
        if (left < 0) __atomic_add_fetch(&gInitCount, 1, __ATOMIC_ACQ_REL);
        return;
    }
    Step("MgStopApp");
    MgStopApp();
    if (!MemStarted()) return;

    Step("CloseUserWindows");
    WCloseUserWindows();
    // The application has stopped, so nothing holds events back any more:
    // every queued one is taken, whatever its level.
    Step("DrainEvents");
    WindowHandle disposeWindow = WDisposeWindow();
    WEventRec event;
    while (WEventQTakeAny(&event)) {
        if (event.code != kEvDeferredDispose || !disposeWindow || event.window != WindowWord(disposeWindow)) {
            MgReleaseEvent(&event);
            continue;
        }
        // The dispose window's handler directly: after WQuit, WSendEvent
        // delivers nothing but the exit event.
        WEventHandler handler = (*disposeWindow)->handler;
        if (handler) handler(&event, (*disposeWindow)->userData);
    }

    Step("DevShutdown");
    DevShutdown();
    Step("NCShutdown");
    NCShutdown();
    Step("RExit");
    RExit();
    Step("DevStopTickThread");
    DevStopTickThread();
    // The timers rest on an occurrence: they go while the occurrences are
    // still there, so that nothing is left for OccurShutdown to report.
    Step("WTimerShutdown");
    WTimerShutdown();
    Step("OccurShutdown");
    OccurShutdown();
    Step("FMExit");
    FMExit();
    Step("SupportExit");
    SupportExit();
    Step("DBUninit");
    DBUninit();
    Step("ThShutdown");
    ThShutdown();
    Step("WShutdown");
    WShutdown();
    Step("WEventQInit(0)");
    WEventQInit(0);
    Step("EventLoggingShutdown");
    EventLoggingShutdown();
    Step("StringOutputShutdown");
    StringOutputShutdown();
    Step("AZPreAlloc(0)");
    AZPreAlloc(0);
    Step("MemShutdown");
    ThMutex* m = gMgMutex;
    gMgMutex = nullptr;
    ThMutexDestroy(m);
    MemShutdown();

    // A later MgPreInit starts again from the beginning, with a clean start.
    gStartupErr = noErr;
    __atomic_store_n(&gPreInit, 0, __ATOMIC_RELEASE);
}

extern "C" MgErr MgRun(int32_t argc, char** argv) {
    gStoppedAt = nullptr;
    AppSetup(&gAppRecord, gLaunchName);
    MgErr err = MgInit(argc, argv);
    if (!err) {
        ArmQuitRequest();
        err = MgStartApp(1);
        if (!err) {
            // A signal that came during start-up quits now: the loop then
            // returns at once, and is not said to run.
            if (__atomic_load_n(&gQuitRequested, __ATOMIC_ACQUIRE)) QuitOnMainThread();
            if (!WQuitting()) {
                printf("rtcore: main loop running\n");
                fflush(stdout);
            }
            WMainLoop(1, 1);
        }
        MgStopApp();
        DisarmQuitRequest();
    }
    MgShutdown();
    return err;
}

// ---- launch arguments ----

extern "C" Bool32 MgIsNSwitch(const char* text) {
    return text && (!strcmp(text, "/n") || !strcmp(text, "-n"));
}

extern "C" MgErr GetLaunchArgs(int32_t argc, char** argv) {
    if (argc > 1 && argv) {
        for (int32_t i = 1; i < argc; ++i) {
            const char* arg = argv[i];
            if (!arg) continue;
            if (!strcmp(arg, "--")) break;
            if (MgIsNSwitch(arg) && i + 1 < argc) {
                MgLaunchArg(argv[++i], 1);
                continue;
            }
            if (MgLaunchArg(arg, 0) != noErr) {
                printf("WPostEvent failed in GetLaunchArgs\n");
                fflush(stdout);
            }
        }
    }
    WEventRec event = {};
    event.code = kEvLaunchDone;
    event.window = kWDefaultWindow;
    return WPostEvent(&event, 0, kWPostRootOnly);
}

extern "C" MgErr MgLaunchArg(const char* text, int32_t flagged) {
    if (!text) return mgArgErr;
    Path path = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &path);
    if (err) {
        printf("couldn't convert arg \"%s\" to file path\n", text);
        fflush(stdout);
        return err;
    }
    OpenDocData data = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path)),
                        static_cast<uint16_t>(flagged ? kOpenDocFlagged : 0), kWDefaultWindow};
    WEventRec event = {};
    event.code = kEvOpenDocument;
    event.window = kWDefaultWindow;
    memcpy(event.data, &data, sizeof data);
    return WPostEvent(&event, 0, kWPostRootOnly);
}

void MgReleaseEvent(const WEventRec* event) {
    if (!event || event->code != kEvOpenDocument) return;
    OpenDocData data;
    memcpy(&data, event->data, sizeof data);
    if (data.path) FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(data.path)));
}

// ---- the engine's own location ----

extern "C" int32_t MgProbeOSVersion(void) {
    if (!gOSProbed) {
        int32_t platformId = 0;
        uint16_t build = 0;
        KernelVersion(&gOSMajor, &gOSMinor, &platformId, &build);
        gOSIsNT = platformId == 2;
        gOSProbed = true;
    }
    return 1;
}

extern "C" DWORD WINAPI GetVersion(void) {
    uint8_t major = 0, minor = 0;
    int32_t platformId = 0;
    uint16_t build = 0;
    KernelVersion(&major, &minor, &platformId, &build);
    DWORD word = static_cast<DWORD>(major) | static_cast<DWORD>(minor) << 8 | static_cast<DWORD>(build) << 16;
    return word | 0x80000000u;
}

extern "C" int32_t MgGetModuleFileName(HMODULE module, char* buffer, int32_t size) {
    if (!buffer || size <= 0) return 0;
    int32_t n = KernelModuleFileName(module, buffer, size);
    static std::once_flag looked;
    static LongPathNameProc longPathName = nullptr;
    std::call_once(looked, [] {
        longPathName = KernelLongPathNameProc();
        // Loading the kernel module may leave the FPU as the module likes it.
        FPUInit();
    });
    if (longPathName) return static_cast<int32_t>(longPathName(buffer, buffer, static_cast<DWORD>(size)));
    char longName[kLaunchNameMax + 1];
    if (!KernelFindLongName(buffer, longName, static_cast<int32_t>(sizeof longName))) return n;
    char* slash = strrchr(buffer, '\\');
    int32_t keep = slash ? static_cast<int32_t>(slash - buffer) + 1 : 0;
    int32_t len = static_cast<int32_t>(strlen(longName));
    if (keep + len + 1 > size) return n;  // the long name does not fit: keep what we have
    memcpy(buffer + keep, longName, static_cast<size_t>(len) + 1);
    return keep + len;
}

extern "C" void MgGetLaunchName(HMODULE module, char* out) {
    if (!out) return;
    char buffer[kLaunchNameMax];
    int32_t n = MgGetModuleFileName(module, buffer, kLaunchNameMax);
    if (n <= 6) DBAssert(kSrc, __LINE__, "MgGetLaunchName: module file name too short", kEmptyCtx);
    if (n < 0) n = 0;
    if (n >= kLaunchNameMax) n = kLaunchNameMax - 1;
    buffer[n] = 0;
    // A backslash among the last five characters (the extension) does not
    // count as a separator.
    int32_t start = 0;
    for (int32_t i = 0; i < n - 5; ++i)
        if (buffer[i] == '\\') start = i + 1;
    memmove(out, buffer + start, static_cast<size_t>(n - start) + 1);
}

extern "C" const char* EngineCommandLine(void) { return kEngineCommandLine; }

extern "C" int32_t RQVGetRootDir(char* buffer, int32_t size) {
    (void)size;
    if (!buffer) return 0;
    memcpy(buffer, kRootDir, sizeof kRootDir);
    return 1;
}

extern "C" void RQVSetAppPath(char* buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> g(gAppPathLock);
    if (gAppPathCache[0]) {
        memcpy(buffer, gAppPathCache, strlen(gAppPathCache) + 1);
        return;
    }
    RQVGetRootDir(buffer, kLaunchNameMax);
    if (!SetEnvironmentVariableA("PATH", buffer)) printf("Failed to Set env path to %s\n", buffer);
    strcat(buffer, kConfigFileName);
    printf("AppPath = %s\n", buffer);
    fflush(stdout);
    memcpy(gAppPathCache, buffer, strlen(buffer) + 1);
}

extern "C" int32_t MgNullHook(uint32_t a, uint32_t b) {
    (void)a;
    (void)b;
    return 0;
}

// ---- the entry ----

int MgEngineMain(int argc, char** argv) {
    // From the first moment, a quit signal is a request, not a kill.
    __atomic_store_n(&gQuitRequested, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gQuitDone, 0, __ATOMIC_RELEASE);
    SignalsInstallQuit(OnQuitSignal);
    if (!DriveSetRoot(nullptr)) {
        fprintf(stderr, "rtcore: start-up failed: the folder for drive C: cannot be used\n");
        return 1;
    }
    printf("rtcore: drive C: is the folder \"%s\"\n", DriveRoot());
    fflush(stdout);
    RQVInitTempDir();
    __atomic_store_n(&gHalted, 0, __ATOMIC_RELEASE);
    gStoppedAt = nullptr;
    MgErr err = MgPreInit();
    if (err) {
        SayStartUpFailed(err);
        return err;
    }
    gEngineModule = KernelModuleHandle();
    MgGetLaunchName(gEngineModule, gLaunchName);
    DBPrintf("launchname=%s", gLaunchName);
    SignalsInstallMainFault(OnMainFault);
    try {
        err = MgRun(argc, argv);
    } catch (...) {
        ReportEngineException();
        SignalsHaltThread();
    }
    SignalsRemoveMainFault();
    // A run that ended returns 0; a start-up that failed says why and
    // returns 1, as a service that cannot start must.
    if (err) {
        SayStartUpFailed(err);
        return 1;
    }
    printf("rtcore: stopped\n");
    fflush(stdout);
    return 0;
}

// ---- state ----

Bool32 MgStartDone() { return __atomic_load_n(&gStartDone, __ATOMIC_ACQUIRE); }
MgErr MgStartupError() { return gStartupErr; }
Bool32 MgPreInitialised() { return __atomic_load_n(&gPreInit, __ATOMIC_ACQUIRE); }
int32_t MgInitCount() { return __atomic_load_n(&gInitCount, __ATOMIC_ACQUIRE); }
void MgGetOSVersion(uint8_t* major, uint8_t* minor) {
    MgProbeOSVersion();
    if (major) *major = gOSMajor;
    if (minor) *minor = gOSMinor;
}
Bool32 MgOSIsNT() {
    MgProbeOSVersion();
    return gOSIsNT;
}
HMODULE MgEngineModule() { return gEngineModule; }
const char* MgLaunchName() { return gLaunchName; }
Bool32 MgQuitRequested() { return __atomic_load_n(&gQuitRequested, __ATOMIC_ACQUIRE); }
void MgSetStepHook(MgStepHook hook) { __atomic_store_n(&gStepHook, hook, __ATOMIC_RELEASE); }

// ---- the kernel's answers about itself and its modules ----

namespace {
void KernelVersion(uint8_t* major, uint8_t* minor, int32_t* platformId, uint16_t* build) {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return;
    *major = static_cast<uint8_t>(info.dwMajorVersion);
    *minor = static_cast<uint8_t>(info.dwMinorVersion);
    *platformId = static_cast<int32_t>(info.dwPlatformId);
    *build = static_cast<uint16_t>(info.dwBuildNumber);
}

HMODULE KernelModuleHandle() { return GetModuleHandleA(nullptr); }

int32_t KernelModuleFileName(HMODULE module, char* buffer, int32_t size) {
    return static_cast<int32_t>(GetModuleFileNameA(module, buffer, static_cast<DWORD>(size)));
}

LongPathNameProc KernelLongPathNameProc() {
    HMODULE kernel = LoadLibraryA("kernel32.dll");
    return kernel ? ProcAs<LongPathNameProc>(GetProcAddress(kernel, "GetLongPathNameA")) : nullptr;
}

bool KernelFindLongName(const char* path, char* name, int32_t size) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    size_t n = strnlen(data.cFileName, sizeof data.cFileName);
    if (static_cast<int32_t>(n) + 1 > size) return false;
    memcpy(name, data.cFileName, n + 1);
    return true;
}
}  // namespace

// ---- Configuration values: CfgSetupPrefFile lives in config.cpp ----

// ---- Resource files: RInit and RExit live in resource.cpp ----

// ---- Open files: FMInit and FMExit live in filemgr.cpp ----

// ---- Devices: DevInit and DevShutdown live in devmgr.cpp ----

// Launch arguments become paths through the path manager's FTextToPath.
