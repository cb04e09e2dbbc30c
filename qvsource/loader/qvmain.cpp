// The application (see qvmain.h): its record, its event handler with the
// table of deferred requests, the quit procedure, the idle step, the
// out-of-memory routine, the built-in VIs and its exports. All state here
// is the main thread's; other threads only post events.
#include "qvsource/loader/qvmain.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mgsource/config.h"
#include "mgsource/devtick.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "mgsource/timedate.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/wdtobject.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/asyncreq.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exectick.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/rtmenu.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/host/fpserver.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/host/hostproto.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/dsstats.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/openvi.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain_seam.h"
#include "qvsource/net/asyncsocket.h"
#include "qvsource/net/tcpserver.h"
#include "qvsource/net/usersession.h"
#include "qvsource/net/viserver.h"

namespace {

constexpr char kSrc[] = "qvmain";
constexpr char kAppName[] = "qvrt";
// Treated as "nothing more for now" rather than a failure: ConnectionMessages and request 15 both
// let it pass quietly, for reads and, in ConnectionMessages, for writes too.
constexpr int32_t kPendingRead = 55;
constexpr int32_t kQuitList = 14537;
constexpr int32_t kArchiveAlertList = 14545;
constexpr int32_t kMemFullList = 317;
constexpr int32_t kQuitCancel = 2;
constexpr int32_t kDefaultPosition = -32768;
constexpr int32_t kShortStringText = 53;
constexpr uint32_t kQuitRetryMs = 1000;
constexpr uint32_t kRemotePanelVI = 0x40000000;
constexpr uint32_t kVINoQuitConfirm = 4;  // bit 2 of flags2
constexpr ResType kArchiveType = MemTag("QVAR");
constexpr ResType kTemplateVI = MemTag("sVIN");
constexpr ResType kTemplateControl = MemTag("sVCC");
constexpr ResType kVIType = MemTag("QVIN");
// A Pascal string: the first byte is the length, here 13. The literal is split in two because a
// hex escape takes as many hex digits as follow it, and the A of the key would otherwise be read
// as part of the length byte.
constexpr uint8_t kAutoLaunchKey[] = "\x0d" "AutoLaunchVIs";
constexpr uint8_t kPurgeStartupKey[] = "\x21" " RTTarget.PurgeStartupAppWhenDone";
constexpr char kMemFullText[] =
    "Application memory full.  Saving and closing VIs can free memory.  You might need to increase the virtual "
    "memory in your system.";

// ---- main-thread state ----
Bool32 gInitialised = 0;      // read by the signal path on the main thread
// Set by RequestQuit and read by the wake event, which quits only while it is set. AppQuit clears
// it when the quit is called off or done, but leaves it set when the quit is merely put off or
// handed to the notification installers.
Bool32 gQuitRequested = 0;
Bool32 gNoQuitConfirm = 0;    // set by no key
// Fired when a quit is called off, so that whoever obtained it through InstallQuitNotification
// learns that the engine stays up. It is 0 until the first such call.
Occurrence gQuitOcc = 0;
UHandle gQuitNotifications = nullptr;  // object list of occurrences
// The quit tried again a second later (the host link keeps the engine up,
// or a nested main loop must unwind first), without a busy loop.
Occurrence gRetryOcc = 0;
OccurHdlr gRetryHdlr = 0;
// The idle step: its re-entry flag and the idle mode switch and word.
Bool32 gInIdleStep = 0;
// While on, each idle step sets gIdleMode from its argument. The first step that finds the
// engine's tick running turns it off and fixes the mode at 0; only the exit event turns it on
// again.
Bool32 gIdleModeSwitch = 1;
int32_t gIdleMode = 2;
WindowHandle gStartupWindow = nullptr;
void* gStartupDialog = nullptr;

template <typename T>
uint32_t WordOf(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void Print(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

// ---- the quit ----

void AppQuitCallback(uint32_t, uint32_t, uint32_t, uint32_t) { AppQuit(); }

// Runs from the occurrence handler, inside the idle step's servicing of occurrences. It therefore
// only posts the quit again and leaves AppQuit itself to the root loop.
void RetryQuit(uint32_t) { PostQuit(); }

// The occurrence and its handler are made once and kept for later retries. The handler is armed
// before the time is set, so the occurrence cannot fire with nobody waiting. If either allocation
// or either call fails, the quit is posted at once, since otherwise it would be lost.
void PostQuitLater() {
    if (!gRetryOcc) gRetryOcc = AllocOccur();
    if (gRetryOcc && !gRetryHdlr) gRetryHdlr = AllocOccurHdlr(gRetryOcc, RetryQuit, 0);
    if (!gRetryHdlr || OnOccurrence(gRetryHdlr, 1) != noErr ||
        OccurAtTime(gRetryOcc, MilliSecs() + kQuitRetryMs) != noErr) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "AppQuit: cannot wait to quit again");
        PostQuit();
    }
}

void FireQuitOccurrence() {
    if (gQuitOcc) Occur(gQuitOcc);
}

// An object list is a handle to an int32 count followed by 32-bit items. A null or emptied handle
// counts as an empty list, so callers need no check of their own.
int32_t ListCount(UHandle h) { return h && *h ? *reinterpret_cast<int32_t*>(*h) : 0; }

// The items start after the 4-byte count, so item 2 lies at offset 12. The index is not checked:
// callers keep it below ListCount.
uint32_t ListItem(UHandle h, int32_t i) {
    uint32_t item;
    memcpy(&item, *h + 4 + 4 * i, sizeof item);
    return item;
}

bool IsRunningTopLevel(VIHandle vi) {
    // Only the low four bits hold the state; the bits above them are masked off before the
    // comparison.
    uint32_t state = (*vi)->execState & 0xF;
    return state == 2 || state == 6 || state == 14;
}

// Step 3: the first running top-level VI that may ask before quitting.
VIHandle RunningVIToAsk() {
    // A VI that has bit 2 of flags2 set, or that is not purgeable, is passed over, so null can
    // also mean that VIs run but none of them qualifies.
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded)
        if (IsRunningTopLevel(vi) && !((*vi)->flags2 & kVINoQuitConfirm) && IsVIPurgeable(vi)) return vi;
    return nullptr;
}

// The confirmation: strings 1-3 of list 14537 (message, quit, cancel);
// true when the user cancelled.
bool QuitCancelled() {
    uint8_t message[256], quit[256], cancel[256];
    RsrcRefnum file = EngineRsrcFile();
    // A string that cannot be read becomes empty instead of stopping the quit, so the alert still
    // appears, with that text or button label blank.
    for (int32_t i = 1; i <= 3; ++i) {
        PStr out = i == 1 ? message : i == 2 ? quit : cancel;
        if (RGetIndString(file, out, kQuitList, i) != noErr) out[0] = 0;
    }
    return TwoButtonAlert(kShortStringText, message, quit, cancel, 1, kDefaultPosition, kDefaultPosition) ==
           kQuitCancel;
}

// ---- the deferred requests with work of their own ----

bool IsLoadedVI(uint32_t word) { return ::IsLoadedVI(reinterpret_cast<VIHandle>(static_cast<uintptr_t>(word))) != 0; }

// 1 and 2: a subVI's panel opens or closes while its caller's QE waits.
void SubVIPanel(const uint32_t* a, bool open) {
    VIHandle vi = reinterpret_cast<VIHandle>(static_cast<uintptr_t>(a[0]));
    QElement* qe = reinterpret_cast<QElement*>(static_cast<uintptr_t>(a[1]));
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(static_cast<uintptr_t>(a[2]));
    // The request may be stale by the time it is handled. The run counter must still be the one
    // the request was posted with, and the element must still wait in the matching state: 3 for an
    // opening, 4 for a closing. Otherwise nothing is touched, so an element is not released twice.
    if (!qe || !ds || ds->runCounter != a[3] || qe->state != (open ? 3 : 4)) return;
    // Leaving the waiting state first makes a second copy of the same request fail the check
    // above.
    qe->state = 1;
    if (qe->index != kTopLevelQEIndex) {
        if (open) {
            ShowVIPanelWindow(vi, 1);
            ds->subVIPanelShown = 1;
        } else {
            if (vi && *vi && (*vi)->panelWindow) VIPanelChanged(vi);
            ds->subVIPanelShown = 0;
        }
        void* connection = nullptr;
        uint32_t word = 0;
        // A caller watched over a connection gets its own message there. The host is then told so
        // by the last argument, which is 0 for a watched caller and 1 for the others.
        bool watched = FPFindWatchedCaller(a[2], &connection, &word) != 0;
        if (watched) {
            if (open)
                FPPSendOpenSubVIPanel(connection, a[0], a[1]);
            else
                FPPSendCloseSubVIPanel(connection, a[0], a[1]);
        }
        // With panels on the host, the message goes out and the element is not scheduled here. In
        // the other cases, and for a top-level element, control falls through to ScheduleQE so
        // that the caller runs on.
        if (RQVPanelsOnHost()) {
            if (open)
                RQVSendOpenSubVIPanel(a[0], 1, a[1], watched ? 0 : 1);
            else
                RQVSendCloseSubVIPanel(a[0], 1, a[1], watched ? 0 : 1);
            return;
        }
    }
    ScheduleQE(qe);
}

// 23: a VI that nothing uses is closed.
void CloseVIIfUnused(uint32_t word) {
    VIHandle vi = reinterpret_cast<VIHandle>(static_cast<uintptr_t>(word));
    // The bracketing calls to PurgeUnusedVIs differ only in their argument, 0 before and 1 after.
    // The VI is made purgeable before CanDisposeVI is asked, and it is closed only if that agrees.
    PurgeUnusedVIs(0);
    SetPurgeability(vi, 1);
    if (CanDisposeVI(vi)) CloseInstrument(vi, 0, 1, 0);
    PurgeUnusedVIs(1);
}

// 25: a VI's run-time menu goes (a library posts it: the VI is checked).
void DisposeRunTimeMenu(uint32_t word) {
    // The word must be checked against the loaded-VI list before it is dereferenced, because the
    // VI may have been closed between the posting and the handling of the request.
    if (!IsLoadedVI(word)) {
        DBPrintf("AppEventHandler: request 25 names 0x%lx, which is no loaded VI", static_cast<unsigned long>(word));
        return;
    }
    VIHandle vi = reinterpret_cast<VIHandle>(static_cast<uintptr_t>(word));
    // Nothing is done unless the VI has a run-time menu and bit 16 of menuOptions is set. The
    // window is told of the change before the menu is disposed of.
    if (!(*vi)->runTimeMenu || !(((*vi)->menuOptions >> 16) & 1)) return;
    if ((*vi)->panelWindow) WMenuBarChanged((*vi)->panelWindow);
    RTMenuDispose(vi);
}

void ConnectionMessages(uint32_t id, bool read) {
    // The request carries an id, not a pointer, so a connection that has gone in the meantime
    // simply resolves to null and the request is dropped.
    void* connection = ResolveConnID(id);
    if (!connection) return;
    MgErr err = read ? FPReadPendingMsges(connection) : FPWritePendingMsgs(connection);
    if (err == noErr || err == kPendingRead) return;
    printf(read ? "err while FPPReadPendingMsgsForConnection err = %lx\n" : "err while FPPWritePendingMsges err = %lx\n",
           static_cast<unsigned long>(err));
    fflush(stdout);
}

void DeferredRequest(const WEventRec* event) {
    // The first data word is the sub-code and its arguments follow, so a[0] here is data[1]. The
    // two flush filters read the same layout: a sub-code whose arguments change here, or a new one
    // that names a VI or a data space, must be changed there as well.
    int32_t sub = static_cast<int32_t>(event->data[0]);
    const uint32_t* a = event->data + 1;  // a1..a7
    switch (sub) {
        case 1: SubVIPanel(a, true); break;
        case 2: SubVIPanel(a, false); break;
        case 3: CompleteAsyncRequest(a[0]); break;
        // Requests 6, 8 and 18 name a data space by its handle, while 7 and 11 name it by its
        // pointer. FilterDSHeaderEvents depends on this difference.
        case 6: HandleTopLevelRunEnd(a[0]); break;
        case 7: HandleDSFinishRequest(a[0]); break;
        // The VI of this request is in a[1], not in a[0], which holds the data space's handle.
        case 8: HandleStopVIRequest(a[0], a[1], a[2], a[3], a[4]); break;
        case 9: UpdateSubVIRunState(a[0]); break;
        // a[0] is not passed on, but it still matters: FilterInstrHandleEvents compares it with
        // the VI that is going away.
        case 10: HandleSubVIEnterNotify(a[1], a[2], a[3]); break;
        case 11: HandleDebugDisplayRequest(a[0], a[1]); break;
        case 12: FPDrainUpdateQueue(a[0], a[1], 1); break;
        case 13:
            if (IsLoadedVI(a[0]))
                RefreshVIWindowTitle(a[0]);
            else
                DBPrintf("AppEventHandler: the VI 0x%lx of request 13 no longer exists",
                         static_cast<unsigned long>(a[0]));
            break;
        case 14: HandleBreakpointHitRequest(a[0], a[1], a[2], a[3]); break;
        case 15: {
            MgErr err = RQVReadPendingMsges(0);
            // Any real read error ends the host link; the pending code only means that the rest is
            // still to come.
            if (err != noErr && err != kPendingRead) RQVDisconnect(1);
            break;
        }
        case 16: RQVHandlePostedSend(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
        case 17: RQVPayloadReadDone(a[0], a[1]); break;
        case 18: HandleAbortTopLevelRequest(a[0]); break;
        case 19: RQVHandleHostEcho(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
        case 21: RQVSendStepSuspended(a[0]); break;
        case 22: ReleaseThisVIRef(a[0]); break;
        case 23: CloseVIIfUnused(a[0]); break;
        case 25: DisposeRunTimeMenu(a[0]); break;
        case 29: ProfPurgeStats(); break;
        case 34: ConnectionMessages(a[0], true); break;
        case 35: ConnectionMessages(a[0], false); break;
        case 36: HandleRemoteVIEvent(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
        default: break;  // 4, 5, 20, 24, 26-28, 30-33: no action; others are not sub-codes
    }
}

// ---- the events ----

void AppInitEvent() {
    MgErr err = InitQV();
    if (err == noErr) {
        // Stored for the record; the allocators never call it.
        AZSetMemFullProc(reinterpret_cast<MemFullProc>(reinterpret_cast<void*>(AppMemFullProc)));
        // The auto-launch VIs are opened before the flag is set, so AppInitialised still answers 0
        // while they load. Their result is ignored: a missing or bad list does not fail the
        // start-up.
        RunAutoLaunchVIs();
        gInitialised = 1;
    }
    // Reported on success and on failure alike, with InitQV's error. After a failure gInitialised
    // stays 0.
    MgStartupDone(err);
}

}  // namespace

void DisposeQuitState() {
    // The handler goes before the occurrence it is attached to. Every global is reset as it is
    // released, so a second call does nothing and a later initialise event can allocate afresh.
    if (gRetryHdlr) DeallocOccurHdlr(gRetryHdlr);
    if (gRetryOcc) DeallocOccur(gRetryOcc);
    gRetryHdlr = 0;
    gRetryOcc = 0;
    if (gQuitNotifications) AZDisposeHandle(gQuitNotifications);
    gQuitNotifications = nullptr;
    if (gQuitOcc) DeallocOccur(gQuitOcc);
    gQuitOcc = 0;
    gQuitRequested = 0;
}

namespace {

void AppExitEvent() {
    // Cleared first, so that AppInitialised answers 0 during the whole shutdown. The cleanup
    // procedures run while the components are still up, and the quit state goes only after ExitQV.
    // The idle mode returns to its starting values in case the engine is initialised again.
    gInitialised = 0;
    RunCleanupProcs(nullptr);
    ExitQV();
    DisposeQuitState();
    AZSetMemFullProc(nullptr);
    gIdleModeSwitch = 1;
    gIdleMode = 2;
}

// The open document's data: path, option bits, progress-text index.
#pragma pack(push, 1)
struct OpenDocData {
    uint32_t path;
    uint16_t options;
    int32_t progress;
};
#pragma pack(pop)
// The record is copied byte for byte out of the event's data, so the 4-byte progress field must
// follow the 2-byte options directly, at offset 6, without padding.
static_assert(sizeof(OpenDocData) == 10);
static_assert(offsetof(OpenDocData, options) == 4 && offsetof(OpenDocData, progress) == 6);

// A relative document path made absolute: under the current folder, or
// under the application folder when it names no file there. The relative
// path is freed; null when it cannot be made.
Path AbsoluteDocPath(Path rel) {
    // Owns rel from the start: each way out frees it, and the caller gets either a new path to own
    // or null.
    Path cur = nullptr;
    if (FCurDirPath(&cur) != noErr) {
        Print("weOpenDoc: relPath: Couldn't get working dir");
        if (cur) FDisposePath(cur);
        FDisposePath(rel);
        return nullptr;
    }
    Path abs = FEmptyPath(nullptr);
    MgErr err = abs ? FAddPath(cur, rel, abs) : mFullErr;
    // Only an answer of 1 keeps the path under the current folder. The second path is not tested:
    // if the document is in neither folder, the one under the application folder is returned and
    // the failure shows up when it is opened.
    if (err == noErr && FExists(abs) != 1) {
        Path app = FEmptyPath(nullptr);
        err = app ? GetAppDirPath(app) : mFullErr;
        if (!err) err = FAddPath(app, rel, abs);
        if (app) FDisposePath(app);
    }
    FDisposePath(cur);
    FDisposePath(rel);
    if (err) {
        if (abs) FDisposePath(abs);
        return nullptr;
    }
    return abs;
}

uint32_t FileType(Path path) {
    FileInfoRec info = {};
    // A folder, or a path whose information cannot be read, gets its type from its extension
    // instead.
    if (FGetInfo(path, &info) == noErr && !info.folder) return info.type;
    return HasRezExt(path);
}

void OpenDocument(WEventRec* event) {
    OpenDocData d;
    memcpy(&d, event->data, sizeof d);
    // Clearing the word keeps whoever disposes of the event from freeing the path a second time.
    event->data[0] = 0;  // the path is this handler's from here on
    Path path = reinterpret_cast<Path>(static_cast<uintptr_t>(d.path));
    if (!path) return;
    int32_t o = d.options;
    // Bit 0 is set for every document. Option bits 0 and 1 move up to bits 1 and 2, and option bit
    // 2 moves to bit 8. Options of 5, for example, give 1 + 2 + 256 = 259.
    int32_t flags = 1 | (o & 3) << 1 | (o & 4) << 6;
    // AbsoluteDocPath has already freed the relative path when it answers null, so there is
    // nothing left to release on this return.
    if (!FIsAnAbsPath(path) && !(path = AbsoluteDocPath(path))) return;
    ResolveSymbolicPath(path);
    bool archive = FileType(path) == kArchiveType;
    FCanonicalizePath(path);
    int32_t token = 0;
    // An index of -2 asks for no progress display. The token from LoadProgressBegin must be given
    // back to LoadProgressEnd, so both calls hang on this one flag.
    bool progress = d.progress != -2;
    if (progress) token = LoadProgressBegin(d.progress);
    if (archive) {
        // Both branches hand the path over: OpenArchiveTopVIs frees it at its end and OpenVIByPath
        // takes it. It must not be used after this point.
        OpenArchiveTopVIs(path, flags);
    } else {
        uint32_t type = FileType(path);
        if (type == kTemplateVI || type == kTemplateControl) SetTemplateMode(o & kOpenDocTemplateAsIs ? 3 : 1);
        OpenVIByPath(path, flags);
    }
    if (progress) LoadProgressEnd(token);
    CloseStartupWindow();
}

// The boolean key " RTTarget.PurgeStartupAppWhenDone": as spelled, then
// without its blank (an INI line drops a key's leading blanks).
Bool32 PurgeStartupApp() {
    Bool32 on = 0;
    if (CfgGetDefault(kCfgBool, kPurgeStartupKey, &on) == noErr) return on;
    uint8_t bare[sizeof kPurgeStartupKey];
    // The stored key has length 33, including its leading blank. The shorter form gets length 32,
    // and the copy starts at byte 2, past the length byte and the blank.
    bare[0] = static_cast<uint8_t>(kPurgeStartupKey[0] - 1);
    memcpy(bare + 1, kPurgeStartupKey + 2, bare[0]);
    // Reset because the failed first read may have written to it.
    on = 0;
    if (CfgGetDefault(kCfgBool, bare, &on) != noErr) on = 0;
    return on;
}

void EndOfStartUp() {
    // A panel that is already open, from an auto-launch VI or a document for instance, means there
    // is something to show, so neither the archive nor the default VI is opened.
    if (!AnyVIPanelOpen()) {
        CloseStartupWindow();
        if (EngineFileHasArchive()) {
            // The two values share bit 0 and differ in one other bit: 17 is 1 + 16 and 513 is 1 +
            // 512. The null path selects the engine's own archive.
            OpenArchiveTopVIs(nullptr, PurgeStartupApp() ? 17 : 513);
            RQVCheckStartupLinks();
        } else {
            OpenVIByPath(nullptr, 1);
        }
    }
    Print("Welcome to Embedded Quenvo");
}

void TimerEvent(int32_t value) {
    switch (value) {
        case kTimerDeferredQueues: FPRunDeferredQueues(); break;
        case kTimerChannelTimeouts: FPCheckChannelTimeouts(); break;
        case kTimerNothing: break;
        default: {
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "AppEventHandler: unknown timer value %ld", static_cast<long>(value));
            break;
        }
    }
}

// ---- the idle step ----

bool QueueEmpty(const PrEQ* q) {
    // Both lists must be empty, the main one and the deferred one. Other threads can queue
    // elements, so the answer holds only for the moment of the loads; the acquire order makes what
    // was written before the count visible.
    return __atomic_load_n(&q->mainList->count, __ATOMIC_ACQUIRE) == 0 &&
           __atomic_load_n(&q->deferred->count, __ATOMIC_ACQUIRE) == 0;
}

bool ContextBusy(const ExecContext* c) { return ExecUIInKernel() || __atomic_load_n(&c->inKernel, __ATOMIC_ACQUIRE); }

// The calling thread's context as the main loop asks for it on every
// pass: the main thread's (context 0) is remembered for as long as the
// context table still holds it; any other is looked up each time.
ExecContext* LoopContext() {
    thread_local ExecContext* tMain = nullptr;
    ExecContext** table = ExecContexts();
    if (table && tMain && tMain == table[0]) return tMain;
    ExecContext* c = GetCurrentEC();
    tMain = table && c == table[0] ? c : nullptr;
    return c;
}

// Step 5 of the idle step.
int32_t IdleLevel(const ExecContext* c) {
    // 2 means there is work to run now, 1 that something is alive but waiting, and 0 that nothing
    // needs the loop. With a VI running, the level is 1 only if no element is current and both
    // queue lists are empty.
    if (AnyVIRunning()) return !c->currentQE && QueueEmpty(c->runQueue) ? 1 : 2;
    if (RQVHasQueuedMsgs()) return 1;
    return VIServerIsBusy() ? 1 : 0;
}

}  // namespace

// ---- the record and the handler ----

extern "C" void AppSetup(AppRecord* rec, const char* launchName) {
    if (!launchName || !launchName[0]) DBAssert(kSrc, __LINE__, "AppSetup: empty launch name", kEmptyCtx);
    // Done before the test for a null record, so the preference defaults are set even when there
    // is no record to fill.
    SetManagerPrefDefaults();
    if (!rec) return;
    // A handler supplied by name replaces AppEventHandler entirely. The record also receives the
    // address of the refnum variable, not its value, so it sees the file that is opened later.
    AppEventHandlerProc handler = AppNamedEventHandler();
    rec->rsrcRefnumVar = &gEngineRsrcRefnum;
    rec->handler = handler ? handler : AppEventHandler;
    rec->name = kAppName;
}

// Answers noErr for every event, unknown codes included. Errors are dealt with inside the
// individual handlers, and the start-up error travels through MgStartupDone instead.
extern "C" MgErr AppEventHandler(WEventRec* event) {
    if (!event) return noErr;
    switch (event->code) {
        case kEvInitialise: AppInitEvent(); break;
        case kEvExit: AppExitEvent(); break;
        case kEvAutoLaunch: RunAutoLaunchVIs(); break;
        case kEvOpenDocument: OpenDocument(event); break;
        case kEvLaunchDone: EndOfStartUp(); break;
        case kEvWake:
            // Also the manager layer's wake, which quits nothing.
            if (gQuitRequested) AppMenuCommand(10, 0, 22, 0);
            break;
        case kEvMenuQuit: AppMenuCommand(10, 0, 22, 0); break;
        case kEvMenu:
            AppMenuCommand(static_cast<int32_t>(event->data[0]), static_cast<int32_t>(event->data[1]),
                           static_cast<int32_t>(event->data[2]), 0);
            break;
        case kEvTimer: TimerEvent(static_cast<int32_t>(event->data[0])); break;
        case kEvDeferredRequest:
        case kEvHostRequest: DeferredRequest(event); break;
        default: break;  // 6, 28, 29, -106 and every other code: no action
    }
    return noErr;
}

extern "C" Bool32 AppInitialised(void) { return gInitialised; }

MgErr PostDeferredRequest(int32_t window, int32_t subCode, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                          uint32_t a5, int32_t unique, int32_t mode) {
    // Zeroed first, so arguments 6 and 7, which this call cannot carry, arrive as 0 in the
    // requests that read seven.
    WEventRec event = {};
    event.code = kEvDeferredRequest;
    event.window = window;
    event.data[0] = static_cast<uint32_t>(subCode);
    event.data[1] = a1;
    event.data[2] = a2;
    event.data[3] = a3;
    event.data[4] = a4;
    event.data[5] = a5;
    return WPostEvent(&event, unique, mode);
}

// ---- the quit ----

void PostQuit() {
    Print("Posted Quit Message");
    // AppQuit runs as a callback from the root loop, not in the caller's stack, so this may be
    // called from inside handlers that the quit would otherwise tear down beneath them.
    WPostCallback(AppQuitCallback, 1, kWPostRootOnly, 0, 0, 0, 0);
}

extern "C" void RequestQuit(void) {
    // The flag must be set before the event is posted: the same wake event comes from the manager
    // layer too, and the handler quits only if it finds the flag set.
    gQuitRequested = 1;
    WEventRec event = {};
    event.code = kEvWake;
    event.window = kWDefaultWindow;
    WPostEvent(&event, 1, kWPostRootOnly);
    gIdleMode = 0;
}

// Each attempt starts again from step 1, so the early steps may run several times for one quit and
// must bear repetition. Three outcomes leave the engine up: put off for a second, handed to the
// notification installers, or called off. Only the last one fires the quit occurrence and clears
// gQuitRequested.
void AppQuit() {
    // 1. The host link keeps the engine up: a second later again.
    if (RQVDisconnectAtExit()) {
        PostQuitLater();
        return;
    }
    // 2. The installers of quit notifications decide.
    if (ListCount(gQuitNotifications) > 0) {
        // The count is read again on each turn, so the loop stays within the list if it shrinks.
        // As long as one installer is registered, this function goes no further; an installer that
        // wants the quit to proceed has to remove its entry first.
        for (int32_t i = 0; i < ListCount(gQuitNotifications); ++i)
            Occur(static_cast<Occurrence>(ListItem(gQuitNotifications, i)));
        return;
    }
    // 3. A running VI may ask first.
    VIHandle running = AnyVIRunning() ? RunningVIToAsk() : nullptr;
    // The conditions run from cheap to costly, and the alert comes last, so the user is asked only
    // when nothing else rules the question out: a built application does not ask, nor does a VI
    // with the remote-panel bit.
    if (running && !gNoQuitConfirm && !RunsAsBuiltApp() && !((*running)->flags2 & kRemotePanelVI) &&
        QuitCancelled()) {
        FireQuitOccurrence();
        gQuitRequested = 0;
        return;
    }
    // 4. The exit VI, which the board cannot run: the servers stop.
    if (RunBuiltInVI(7, 1, nullptr) != noErr) {
        TSStopServer();
        CleanUPFPPConnections();
    }
    // 5. Every running top-level VI is aborted.
    if (running) {
        for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded)
            if (IsRunningTopLevel(vi) && (*vi)->dataSpace && *(*vi)->dataSpace) AbortDS(*(*vi)->dataSpace, 1);
    }
    // 6. A nested main loop unwinds first, then the quit comes again.
    if (WNestedLoopCount() > 0) {
        // The nested loop is told to leave, and the quit is tried again a second later. Closing
        // the VIs here would pull them from under the code that is still on the stack.
        WEventRec leave = {};
        leave.code = kEvLeaveNestedLoop;
        leave.window = kWDefaultWindow;
        WPostEvent(&leave, 1, kWPostRootOnly);
        PostQuitLater();
        return;
    }
    // A non-zero answer calls the quit off, even though the servers may have been stopped by then.
    if (CloseAllVIs(1)) {
        FireQuitOccurrence();
        gQuitRequested = 0;
        return;
    }
    DBPrintf("AppQuit: quitting");
    WQuit();
    gQuitRequested = 0;
}

int32_t AppMenuCommand(int32_t menu, int32_t word, int32_t item, int32_t flag) {
    (void)word;
    if (menu == 10 || menu == 15) {
        switch (item) {
            case 3: {
                RunBuiltInVI(5, 1, nullptr);
                // The template mode is global, so it is saved, set to 1 for this one opening and
                // then put back.
                int32_t mode = TemplateMode();
                SetTemplateMode(1);
                OpenVIByPath(nullptr, 1);
                SetTemplateMode(mode);
                break;
            }
            case 4:
                if (!flag) WActiveDocWind(0);
                break;
            case 5: PurgeUnusedVIs(0); break;
            case 22:
            case 23: AppQuit(); break;
            default: break;
        }
    } else if (menu == 21) {
        if (item == 20) MenuItemHook(-1, nullptr);
        if (item == 21) MenuItemAltHook(-1);
    }
    return 1;
}

// ---- the start-up window ----

void CloseStartupWindow() {
    if (gStartupWindow) WDestroy(gStartupWindow);
    gStartupWindow = nullptr;
    // The global is cleared before the dialog is disposed of, so a call that comes back here
    // during the disposal finds no dialog and does not dispose of it twice.
    void* dialog = gStartupDialog;
    gStartupDialog = nullptr;
    if (dialog) DlgDispose(dialog, 0, 1);
}

// Only forgets the window and the dialog. It is for the case where they are already gone or belong
// to someone else; CloseStartupWindow is the one that destroys them.
void ClearStartupWindow() {
    gStartupWindow = nullptr;
    gStartupDialog = nullptr;
}


// ---- start-up VIs and archives ----

MgErr RunAutoLaunchVIs() {
    UHandle list = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)));
    if (!list) return mFullErr;
    MgErr err = CfgGetDefault(kCfgPathList, kAutoLaunchKey, &list);
    if (err == noErr) {
        // Last to first, each entry taken out of the list.
        while (ListCount(list) > 0) {
            // Taking an entry out of the list passes its path to this loop, which hands it to
            // OpenVIByPath or frees it. A list of A, B, C is opened as C, B, A. Null entries are
            // skipped, and one that fails to open does not stop the rest.
            Path p = reinterpret_cast<Path>(static_cast<uintptr_t>(HObjListDelete(list, ListCount(list) - 1)));
            if (!p) continue;
            if (FIsAnAbsPath(p)) {
                ResolveSymbolicPath(p);
                OpenVIByPath(p, 12);
                continue;
            }
            char line[512];
            SPrintfSized(line, sizeof line, "AutoLaunch VI %z has a bad path type", p);
            Print(line);
            FDisposePath(p);
        }
    }
    // What the read left (a read that failed in part).
    while (ListCount(list) > 0)
        if (uint32_t item = HObjListDelete(list, ListCount(list) - 1))
            FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(item)));
    AZDisposeHandle(list);
    return err;
}

MgErr OpenArchiveTopVIs(Path path, int32_t flags) {
    // 1. The archive: the engine's own, or the file given.
    bool own = !path && EngineFileHasArchive();
    RsrcRefnum archive = 0;
    ResType type = 0, creator = 0;
    Path archivePath = path;
    MgErr err = noErr;
    if (own) {
        // This refnum belongs to the engine's initialisation, not to this function, which is why
        // the clean-up below compares with it before closing.
        archive = AppRsrcFile();
        archivePath = FEmptyPath(nullptr);
        if (archivePath && (err = FEngineDirPath(archivePath)) == noErr) {
            uint8_t name[256];
            // The entries need a path to sit under, so the archive is named as the launch name
            // within the engine's folder.
            CToPStr(MgLaunchName(), name);
            err = FAppendName(archivePath, name);
        }
        if (!archivePath) err = mFullErr;
    } else if (path) {
        err = ROpenFile(path, 1, &archive, &type, &creator);
    } else {
        err = mgArgErr;
    }

    // 2. The top-level entries, in order, up to the first that is not one.
    UHandle names = nullptr, info = nullptr;
    int32_t entries = 0, opened = 0;
    if (!err) err = ListArchive(archive, &names, &info, nullptr, 0, 0);
    if (!err && names && info) {
        entries = ListCount(names);
        // Each info record is 12 bytes, with the flags at offset 0 and the type at offset 4. The
        // count is cut to the shorter of the two lists: five names with 36 bytes of info give
        // three entries, so no record is read past the end.
        int32_t infoEntries = AZGetHandleSize(info) / 12;
        if (entries > infoEntries) entries = infoEntries;
        CPStrHandle list = reinterpret_cast<CPStrHandle>(names);
        for (int32_t i = 0; i < entries; ++i) {
            uint32_t entryFlags, entryType;
            memcpy(&entryFlags, *info + 12 * i, 4);
            memcpy(&entryType, *info + 12 * i + 4, 4);
            if (!(entryFlags & 0x10)) break;
            Path entryPath = archivePath;
            // Replaces the pointer with a copy, so that appending the entry's name leaves
            // archivePath intact for the next turn.
            if (FPathToPath(&entryPath) != noErr) {
                err = mFullErr;
                break;
            }
            if ((err = FAppendName(entryPath, CPStrIndex(list, i))) != noErr) {
                FDisposePath(entryPath);
                break;
            }
            if (entryType == kTemplateVI || entryType == kTemplateControl) SetTemplateMode(3);
            // The copy is OpenVIByPath's from here on, also when it fails, so it is not freed on
            // the break. The first failure ends the loop, but entries opened earlier stay open.
            if ((err = OpenVIByPath(entryPath, flags)) != noErr) break;
            ++opened;
        }
    }

    // 3. Nothing opened.
    if (opened == 0) {
        if (own) {
            uint8_t text[256];
            // The text depends on whether the archive had entries at all: string 10 if it listed
            // some but none opened, string 11 if it listed none.
            if (RGetIndString(EngineRsrcFile(), text, kArchiveAlertList, entries > 0 ? 10 : 11) != noErr) text[0] = 0;
            OneButtonAlert(kShortStringText, text, nullptr, kDefaultPosition, kDefaultPosition);
        } else if (archive) {
            CloseStartupWindow();
            // The file opened but yielded no top-level entry. If its type says it is itself a VI,
            // it is opened as one, through a copy because archivePath is still freed below. Any
            // other type gives cancelError, which replaces the listing's own error.
            if (type == kVIType || type == kTemplateVI) {
                Path self = archivePath;
                err = FPathToPath(&self) == noErr ? OpenVIByPath(self, flags) : mFullErr;
            } else {
                err = cancelError;
            }
        }
    }

    // 4. Lists, paths and the archive go.
    if (names) AZDisposeHandle(names);
    if (info) AZDisposeHandle(info);
    if (archive && archive != AppRsrcFile()) RCloseFile(archive);
    if (archivePath) FDisposePath(archivePath);
    return err;
}

// ---- the idle step ----

extern "C" int32_t WBackground(int32_t flag) {
    // 1. Occurrence handlers, remote panels, the host's send queue.
    OccurServiceGroup(OccurMainGroup());
    FPFlushConnections();
    if (RQVHasQueuedMsgs()) RQVPumpSendQueue();

    // 2. Nothing to run, or running already.
    ExecContext* c = LoopContext();
    // A kernel pass can come back to the main loop and so to this function. The flag and the busy
    // test keep a second pass from starting inside the first; the servicing above has still been
    // done.
    if (gInIdleStep || !c || ContextBusy(c)) return 0;

    // 3. The idle mode, until the engine's tick runs.
    if (gIdleModeSwitch && ExecTickRan()) {
        gIdleModeSwitch = 0;
        gIdleMode = 0;
    }
    if (gIdleModeSwitch) gIdleMode = flag ? 1 : 2;

    // 4. One kernel pass, with the main loop's event countdown loaded.
    // With nothing to run the pass would only find its queue empty (its
    // occurrence group is the main group, serviced in step 1). Once a pass
    // has marked the queue idle (only this thread marks queue 0), an element
    // queued meanwhile wakes the loop, which runs it next pass.
    if (!c->currentQE && __atomic_load_n(&c->runQueue->idle, __ATOMIC_ACQUIRE) > 0 && QueueEmpty(c->runQueue))
        return IdleLevel(c);
    gInIdleStep = 1;
    // The pass may change the context's inline request, so it is set aside and put back
    // afterwards. If that element is being profiled, its timer is stopped meanwhile, so the pass
    // is not charged to it.
    QElement* pending = c->inlineRequestQE;
    bool profiling = pending && ProfSwitchOn();
    if (profiling) ProfStopQETimer(pending);
    uint32_t* countdown = DevTickCountdownWord();
    // The countdown is loaded only for the length of the pass and zeroed straight after it, so the
    // tick finds nothing to count between passes.
    __atomic_store_n(countdown, ExecEventCheckReload(), __ATOMIC_RELAXED);
    KernelRun(c, 0);
    __atomic_store_n(countdown, 0, __ATOMIC_RELAXED);
    c->inlineRequestQE = pending;
    if (profiling) ProfStartQETimer(pending);
    gInIdleStep = 0;

    // 5. The idle level.
    return IdleLevel(c);
}

// Answers without running anything. Unlike IdleLevel, it gives 0 whenever no VI runs, even if host
// messages are queued or the VI server is busy.
extern "C" int32_t AppIdleLevel(void) {
    // The run flag first: the main loop asks on every pass.
    if (!AnyVIRunning()) return 0;
    ExecContext* c = LoopContext();
    if (!c || ContextBusy(c)) return 0;
    if (c->currentQE) return 2;
    return QueueEmpty(c->runQueue) ? 1 : 2;
}

// The run states own the flag (any VI running).
Bool32 EngineRunFlag() { return AnyVIRunning(); }
void SetEngineRunFlag(Bool32 on) { SetAnyVIRunning(on); }
Bool32 QuitRequestedFlag() { return gQuitRequested; }
int32_t IdleModeWord() { return gIdleMode; }

// ---- flush filters ----

namespace {
bool IsDeferred(const WEventRec* e) { return e->code == kEvDeferredRequest || e->code == kEvHostRequest; }
}  // namespace

// Answers 1 for an event that must be dropped because it names the VI being disposed of. The
// position of the VI differs by request: a[1] for 8 and 12, a[0] for the others listed. Only those
// two are reported with a line.
Bool32 FilterInstrHandleEvents(WEventRec* e, uint32_t vi) {
    if (!e || !IsDeferred(e)) return 0;
    int32_t sub = static_cast<int32_t>(e->data[0]);
    const uint32_t* a = e->data + 1;
    switch (sub) {
        case 1: case 2: case 9: case 10: case 13: case 14: case 21: case 23: case 25: return a[0] == vi;
        case 8:
        case 12:
            if (a[1] != vi) return 0;
            printf("FilterInstrHandleEvents: Got rid of user event %d\n", static_cast<int>(sub));
            fflush(stdout);
            return 1;
        default: return 0;
    }
}

Bool32 FilterDSHeaderEvents(WEventRec* e, uint32_t handle) {
    if (!e || !handle) return 0;
    // A completion posted for a request of the data space would run for a
    // clump that has gone: its request is released with it, without a line.
    if (FlushAsyncRequestEvent(e, handle)) return 1;
    if (!IsDeferred(e)) return 0;
    // The handle is dereferenced to get the pointer, so the filter must run while the data space
    // still exists. Both forms are needed: some requests carry the handle and others the pointer.
    uint32_t ds = WordOf(*reinterpret_cast<DSHandle>(static_cast<uintptr_t>(handle)));
    int32_t sub = static_cast<int32_t>(e->data[0]);
    const uint32_t* a = e->data + 1;
    bool match;
    switch (sub) {
        case 1: case 2: match = a[2] == ds; break;
        case 6: case 8: case 18: match = a[0] == handle; break;
        case 7: case 11: match = a[0] == ds; break;
        case 10: match = a[1] == ds || a[2] == ds; break;
        // It outlived its data space either way: neutralised without a line.
        case 12: return a[0] == ds || a[1] == ds;
        default: return 0;
    }
    if (match) {
        printf("FilterDSHeaderEvents: Got rid of user event %d\n", static_cast<int>(sub));
        fflush(stdout);
    }
    return match ? 1 : 0;
}

// ---- memory ----

int32_t AppMemFullProc(int32_t size, int32_t mode) {
    int32_t freed = UIMemoryPurge();
    int32_t detail = MemFullDetail();
    AZRequestIdleCheck();
    freed += PurgeIdleVIData();
    // The alert appears only when neither purge freed anything and the caller passed mode 1.
    // Otherwise the number of bytes or items freed, as the two purges count it, is simply
    // returned.
    if (freed == 0 && mode == 1) {
        uint8_t text[256];
        // The built-in English text stands in when the resource string is missing or empty, so the
        // alert is never blank.
        if (RGetIndString(EngineRsrcFile(), text, kMemFullList, 2) != noErr || text[0] == 0)
            CToPStr(kMemFullText, text);
        WAlert(text, 0);
        MemNoteFull(static_cast<uint32_t>(size), static_cast<uint32_t>(detail));
    }
    return freed;
}

// ---- exports ----

extern "C" VIHandle FindVIByName(ConstPStr name) {
    if (!name) return nullptr;
    // The first match in list order wins, and case is ignored. The reported name comes as a C
    // string and is turned into a Pascal string for the comparison; the 256-byte buffer keeps it
    // within the 255 characters a length byte can hold.
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded) {
        char text[256];
        VIReportName(vi, text, sizeof text);
        uint8_t own[256];
        CToPStr(text, own);
        if (PStrCaseEqual(own, name)) return vi;
    }
    return nullptr;
}

// A non-zero install adds the occurrence, and zero removes it, with mgNotAFolder if it was not in
// the list. From the first entry on, AppQuit only fires the listed occurrences and leaves the
// decision to their owners. quitOcc, if given, receives the occurrence that announces a quit
// called off.
extern "C" MgErr InstallQuitNotification(Occurrence occurrence, int32_t install, Occurrence* quitOcc) {
    if (!gQuitOcc) gQuitOcc = AllocOccur();
    if (!gQuitNotifications) gQuitNotifications = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)));
    if (!gQuitNotifications) return mFullErr;
    if (quitOcc) *quitOcc = gQuitOcc;
    if (install) return HObjListInsert(gQuitNotifications, static_cast<uint32_t>(occurrence), 0);
    return HObjListSearchDelete(gQuitNotifications, static_cast<uint32_t>(occurrence)) ? noErr : mgNotAFolder;
}

extern "C" MgErr InstallFDFilter(...) { return mgNotSupported; }

namespace {
// Atomic because the filter may be set on one thread and called on another. The release store and
// the acquire load pair up, so a caller that sees the pointer also sees what was set up before it.
std::atomic<FDFilterSeam> gFDFilter2{nullptr};
}  // namespace

int32_t CallFDFilter1(...) { return 1; }
int32_t CallFDFilter2(...) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the filter is
    // removed in between. Without a filter the answer is 1.
    FDFilterSeam f = gFDFilter2.load(std::memory_order_acquire);
    return f ? f() : 1;
}
Bool32 FDFilterInstalled() { return gFDFilter2.load(std::memory_order_acquire) != nullptr; }
void QvMainSetFDFilter2(FDFilterSeam filter) { gFDFilter2.store(filter, std::memory_order_release); }

extern "C" void* CreateQVClassInstance(int32_t kind) {
    switch (kind) {
        case 1: return NewQvAsyncSocket();
        case 2: return GetQVUserSessionManager();
        case 3:
        case 4: {
            WDTObject* out = nullptr;
            WDTResult r = kind == 3 ? CreateWDTInstance(&out, 3) : CreateWDTStringInstance(&out, 4);
            if (r == 0) return out;
            // A failed creation may still have left an object behind, which is disposed of here so
            // that the caller gets null and nothing leaks.
            if (out) DSDisposePtr(out);
            return nullptr;
        }
        default: return nullptr;
    }
}

// Kept as an export so that libraries that import it can link; the arguments are ignored and
// nothing is printed.
extern "C" int32_t DbgPrintf(const char* format, ...) {
    (void)format;
    return 0;
}

extern "C" int32_t DbgPrintfv(const char* format, va_list args) {
    (void)format;
    (void)args;
    return 0;
}

namespace {
const ExportEntry kEntries[] = {
    {"WBackground", RoutineOf(WBackground)},
    {"FindVIByName", RoutineOf(FindVIByName)},
    {"InstallQuitNotification", RoutineOf(InstallQuitNotification)},
    {"InstallFDFilter", RoutineOf(InstallFDFilter)},
    {"CreateQVClassInstance", RoutineOf(CreateQVClassInstance)},
    {"DbgPrintf", RoutineOf(DbgPrintf)},
    {"DbgPrintfv", RoutineOf(DbgPrintfv)},
};
}  // namespace

// The count is computed from the table, so adding an entry above is enough to export it.
const ExportSection kQVMainExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

// ---- built-in VIs ----

namespace {
constexpr uint8_t kPluginsName[] = "\x07" "plugins";
constexpr int32_t kBuiltInNames = 18400;
constexpr int32_t kBuiltInOutputs = 18401;
}  // namespace

MgErr PluginsFolderPath(Path out) {
    MgErr err = GetExeDirPath(out);
    return err ? err : FAppendName(out, kPluginsName);
}

// Null stands for any failure: no string n in the list, an empty name, no memory or no folder
// path. A path that is returned belongs to the caller.
Path BuiltInVIPath(int32_t n) {
    uint8_t name[256];
    if (RGetIndString(EngineRsrcFile(), name, kBuiltInNames, n) != noErr || name[0] == 0) return nullptr;
    Path p = FEmptyPath(nullptr);
    if (p && (PluginsFolderPath(p) != noErr || FAppendName(p, name) != noErr)) {
        FDisposePath(p);
        p = nullptr;
    }
    return p;
}

MgErr RunBuiltInVI(int32_t n, int32_t call, int32_t* result) {
    Path path = BuiltInVIPath(n);
    if (!path) return mFullErr;
    // Without a call the VI is just opened, and the path passes to OpenVIByPath. VI 8 gets 4 where
    // the others get 5, that is, without bit 0.
    if (!call) return OpenVIByPath(path, n == 8 ? 4 : 5);
    uint8_t output[256];
    if (RGetIndString(EngineRsrcFile(), output, kBuiltInOutputs, 2) != noErr) output[0] = 0;
    int32_t value = 0;
    // One I32 output is described, under the name read from the resource list. CallInstrument only
    // borrows the path, so it is freed here, and result is written only on success.
    InstrParam param = {output, BuiltinTDs[tc::I32], &value};
    MgErr err = CallInstrument(path, 0, 0, 1, &param);
    FDisposePath(path);
    if (!err && result) *result = value;
    return err;
}

MgErr CallInstrument(Path path, int32_t showPanel, int32_t inputs, int32_t outputs, const InstrParam* params) {
    (void)showPanel;
    (void)inputs;
    (void)outputs;
    (void)params;
    if (!path) return mgArgErr;
    uint8_t name[256];
    if (FNamePtr(path, name) != noErr) name[0] = 0;
    uint32_t ref = 0;
    // The name is tried first and the path only if that fails. Once a reference is open, every way
    // out runs through ReleaseVIRef.
    MgErr err = OpenVIRefByName(-1, name, 0x200, &ref);
    if (err) err = OpenVIRefByPath(-1, path, 0x200, &ref);
    if (err) return err;
    VIHandle vi = FindVIByName(name);
    // The call needs the VI's panel window, which the board never has.
    err = vi ? OpenVIPanelWindow(vi) : mgArgErr;
    // No call is made even when the panel window opens, so this function has no successful result.
    // RunBuiltInVI passes the error on, and AppQuit relies on it to stop the servers itself.
    if (!err) err = mgNotSupported;
    ReleaseVIRef(ref);
    return err;
}
