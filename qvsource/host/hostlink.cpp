// The host link's part in start-up: the temporary folder and the engine's
// environment, and the configuration file's path; and the exported alerts,
// which go to the host. The link itself (the host
// connection, its send queue, the boot-time download service) comes later;
// until then no host is ever connected.
#include "qvsource/host/hostlink.h"
#include "qvsource/host/hostlink_seam.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/enginecalls.h"
#include "mgsource/libtable.h"
#include "mgsource/mgstart.h"
#include "mgsource/timedate.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "platform/lowregion.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/scriptnode.h"
#include "qvsource/standincalls.h"

namespace {
constexpr char kTempDir[] = "C:\\temp";
}

// TMPDIR is set only when the folder is known to exist, whether made now or left from an earlier
// run; any other failure is printed and start-up goes on.
extern "C" void RQVInitTempDir(void) {
    SetEnvironmentVariableA("OS", "PharLap");
    // The console is the process's standard output, and the board's file
    // system is the drive folder that the entry chose.
    if (CreateDirectoryA(kTempDir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        SetEnvironmentVariableA("TMPDIR", kTempDir);
    else
        printf("Failed to Create tmp Directory on RamDisk\n");
    // The root of the drive is always the engine's current folder.
    printf("rtcore: memory: low region 0x%08lx-0x%08lx, %lu KiB free\n", static_cast<unsigned long>(kLowRegionStart),
           static_cast<unsigned long>(kLowRegionEnd - 1), static_cast<unsigned long>(LowRegionFreeBytes() / 1024));
    // Standard output may be fully buffered when it is not a terminal; the flush makes these
    // start-up lines appear at once.
    fflush(stdout);
}

// The buffer must offer kConfigPathSize bytes, since that size is passed on for the root folder
// and the file name is then appended in place. The path is complete before the download step runs,
// and that step's result is what the caller gets.
extern "C" MgErr RQVPrepareConfigFile(char* buffer) {
    if (!buffer) return mgArgErr;
    RQVGetRootDir(buffer, kConfigPathSize);
    strcat(buffer, kConfigFileName);
    return RunKitfeedDownload();
}

extern "C" MgErr OneButtonAlert(int32_t textKind, const void* message, ConstPStr button, int32_t x, int32_t y) {
    return RQVSendOneButtonAlert(textKind, message, button, x, y);
}

extern "C" int32_t TwoButtonAlert(int32_t textKind, const void* message, ConstPStr button1, ConstPStr button2,
                                  int32_t defaultButton, int32_t x, int32_t y) {
    return RQVSendTwoButtonAlert(textKind, message, button1, button2, defaultButton, x, y);
}

namespace {
const ExportEntry kEntries[] = {
    {"OneButtonAlert", RoutineOf(OneButtonAlert)},
    {"TwoButtonAlert", RoutineOf(TwoButtonAlert)},
};
}  // namespace

// Only the two unprefixed alert names are exported here; the RQV routines they forward to are not
// in this section.
const ExportSection kHostLinkExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

extern "C" void RQVNoteError(int32_t err, int32_t value) {
    (void)err;
    (void)value;
}

// ---- Stand-in until the host protocol exists ----

extern "C" MgErr RunKitfeedDownload(void) { return noErr; }
extern "C" void RQVDisconnect(int32_t wait) { StandInCall("RQVDisconnect", static_cast<uint32_t>(wait)); }
extern "C" int32_t RQVHasQueuedMsgs(void) { return 0; }
extern "C" void RQVPumpSendQueue(void) {}
extern "C" MgErr RQVSendOneButtonAlert(int32_t, const void*, ConstPStr, int32_t, int32_t) { return mgNoHost; }
namespace {
// Zero stands for no host. Any other value is returned unchanged as the alert's answer, so answer
// and error share one return value.
int32_t gTwoButtonAnswer = 0;
}  // namespace
void HostSetTwoButtonAnswer(int32_t button) { gTwoButtonAnswer = button; }
extern "C" int32_t RQVSendTwoButtonAlert(int32_t, const void*, ConstPStr, ConstPStr, int32_t, int32_t, int32_t) {
    StandInCall("RQVSendTwoButtonAlert");
    return gTwoButtonAnswer ? gTwoButtonAnswer : mgNoHost;
}

FPProtoSrvrConnection* gRQVConn = nullptr;
int32_t gRQVConnState = 0;
int32_t gRQVDisconnectErr = 0;

namespace {
// Kept by pointer, not copied: the record must stay alive until another one or null is set.
const HostLinkFake* gFake = nullptr;

struct DownloadLogEntry {
    int32_t words[4];  // w0, w1, w2, w4
    uint32_t time;
    std::string text;
};
// Guards the log's entries. It is not recursive, so code that holds it must not call the log
// routines below, each of which takes it.
std::mutex gLogLock;  // "RQVErrorListMutex"
// Made on first use and never freed, so entries can still be added late in process exit. Callers
// hold gLogLock before they touch the result.
std::vector<DownloadLogEntry>& DownloadLog() {
    static auto* v = new std::vector<DownloadLogEntry>;
    return *v;
}
}  // namespace

void HostLinkSetFake(const HostLinkFake* fake) { gFake = fake; }

// No host sends an error table yet; a test may stand for one.
namespace {
UHandle gHostErrorCodes = nullptr;
UHandle gHostErrorTexts = nullptr;
}  // namespace

// Either pointer may be null when the caller wants one list only. The acquire loads pair with the
// release stores in HostSetErrorLists, so a reader that sees a handle also sees the contents
// written before it was set.
void HostErrorLists(UHandle* codes, UHandle* texts) {
    if (codes) *codes = __atomic_load_n(&gHostErrorCodes, __ATOMIC_ACQUIRE);
    if (texts) *texts = __atomic_load_n(&gHostErrorTexts, __ATOMIC_ACQUIRE);
}

void HostSetErrorLists(UHandle codes, UHandle texts) {
    __atomic_store_n(&gHostErrorCodes, codes, __ATOMIC_RELEASE);
    __atomic_store_n(&gHostErrorTexts, texts, __ATOMIC_RELEASE);
}

// A request goes out only with a connection state of at least 3, no recorded disconnect error and
// a fake that takes requests; otherwise the caller gets mgNoHost and nothing is sent.
extern "C" MgErr RQVSendDLLRequest(const char* fullName, const char* targetFile) {
    if (gRQVConnState < 3 || gRQVDisconnectErr != 0 || !gFake || !gFake->sendDLLRequest) return mgNoHost;
    return gFake->sendDLLRequest(fullName, targetFile);
}

extern "C" MgErr RQVReadPendingMsges(int32_t sync) {
    (void)sync;
    if (!gRQVConn) return mgNoHost;
    // Starting a read moves state 1 to 4 and state 5 to 6; other states stay as they are. The
    // change comes before the callback, so a packet delivered from readPending already finds the
    // new state.
    if (gRQVConn->readState == 1) gRQVConn->readState = 4;
    else if (gRQVConn->readState == 5) gRQVConn->readState = 6;
    if (gFake && gFake->readPending) gFake->readPending();
    return noErr;
}

extern "C" void RQVHandleDLLImage(const void* payload, uint32_t length) {
    ReceiveDllImage(static_cast<const DllImageMsg*>(payload), length);
}

extern "C" MgErr RQVAppendLogEntry(int32_t w0, int32_t w1, int32_t w2, int32_t w4, const char* text) {
    std::lock_guard<std::mutex> g(gLogLock);
    // A full log refuses new entries and keeps the oldest: with 100 stored, the next call returns
    // mFullErr and changes nothing.
    if (static_cast<int32_t>(DownloadLog().size()) >= kDownloadLogMax) return mFullErr;
    DownloadLog().push_back({{w0, w1, w2, w4}, TimeInSecs(), text ? text : ""});
    return noErr;
}

// Does nothing unless the launch-at-boot setting is on. Code 1 is logged as 1079 and code 101 as
// 1080; other codes leave no entry.
extern "C" void RQVLogLoadEvent(int32_t code) {
    if (!gSettingsBlock[kSetLaunchAppAtBoot]) return;
    int32_t logCode = code == 1 ? 1079 : code == 101 ? 1080 : 0;
    if (logCode) RQVAppendLogEntry(1, 0, logCode, 2, "");
}

extern "C" void RQVLogDLLHandle(HMODULE module) {
    // Large enough for the 7 characters of the prefix, 16 hex digits of a 64-bit value and the
    // terminator, 24 bytes in all.
    char text[32];
    snprintf(text, sizeof text, "Handle=%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)));
    RQVAppendLogEntry(2, 0, 3, 2, text);
}

int32_t RQVDownloadLogCount() {
    std::lock_guard<std::mutex> g(gLogLock);
    return static_cast<int32_t>(DownloadLog().size());
}

// Copies the entry out under the lock, so the caller's data stays valid if the log is cleared
// afterwards. Null words or text are skipped, and long text is cut to fit with its terminator:
// "Handle=1f" with size 4 gives "Han".
bool RQVDownloadLogEntry(int32_t i, int32_t words[4], char* text, int32_t size) {
    std::lock_guard<std::mutex> g(gLogLock);
    if (i < 0 || i >= static_cast<int32_t>(DownloadLog().size())) return false;
    const DownloadLogEntry& e = DownloadLog()[static_cast<size_t>(i)];
    if (words) memcpy(words, e.words, sizeof e.words);
    if (text && size > 0) snprintf(text, static_cast<size_t>(size), "%s", e.text.c_str());
    return true;
}

void RQVDownloadLogClear() {
    std::lock_guard<std::mutex> g(gLogLock);
    DownloadLog().clear();
}

// A null record counts as lacking. If only an entry outside kRequired is null, strict mode answers
// 1 and the normal mode 0; a null kQvsnExecute gives 1 in both.
int32_t ScriptServerLacksEntries(const ScriptServer* server, int32_t strict, int32_t zero) {
    (void)zero;
    if (!server) return 1;
    static constexpr ScriptEntry kRequired[] = {kQvsnInitNew,  kQvsnCleanup,       kQvsnSetScript,
                                                kQvsnExecute, kQvsnSetQuenvoData, kQvsnGetQuenvoData};
    if (strict) {
        for (void* e : server->entries)
            if (!e) return 1;
        return 0;
    }
    for (ScriptEntry e : kRequired)
        if (!server->entries[e]) return 1;
    return 0;
}
