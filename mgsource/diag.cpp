// Diagnostics: debug printing, the check reports and the fatal path (banner,
// alert, failure-log record, then StopHere or exit 1), and the thread dump
// that goes with a record. Every manager reports through here, so nothing
// here may wait for itself: a report made while the same thread prints is
// dropped.
#include "mgsource/diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mgsource/config.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/mgstart.h"
#include "mgsource/outputs.h"
#include "mgsource/printf.h"
#include "mgsource/sinks.h"
#include "mgsource/stackcap.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "platform/console.h"
#include "platform/debug.h"

const char kEmptyCtx[] = "";

namespace {

// Switches are read without the print lock by every thread.
int32_t gDebugPrinting = 0;
int32_t gStopSwitch = 1;
int32_t gAlertSwitch = 1;
DBFatalHook gFatalHook = nullptr;
DBLineHook gLineHook = nullptr;

// The DBPrintf mutex exists from DBInit to DBUninit; the buffer and the
// mirror are used only under it. Printing outside that span (a test, the
// main entry's exception report, the last shutdown steps) formats on its own
// stack and is serialised by a lock that needs no memory.
ThMutex* gPrintMutex = nullptr;
char gFormatBuf[kDBPrintfBufSize];
LStrOutput* gMirror = nullptr;
int32_t gLineCount = 0;
uint8_t gEarlyLock = 0;
// The printing thread: a report made from inside printing returns at once.
thread_local bool tPrinting = false;

// A debugger may change it to steer the caller of StopHere.
volatile int32_t gStopHereWord = 0;

const char kSupportText[] =
    "Please note the text above and the failure log in the temporary folder, and contact Quenvo technical "
    "support.";

int32_t Load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

void EarlyLock() {
    while (__atomic_test_and_set(&gEarlyLock, __ATOMIC_ACQUIRE)) Sleep(0);
}
void EarlyUnlock() { __atomic_clear(&gEarlyLock, __ATOMIC_RELEASE); }

void PStrToC(ConstPStr p, char* out) {
    size_t n = p ? p[0] : 0;
    if (n) memcpy(out, p + 1, n);
    out[n] = 0;
}

void CopyCut(char* dst, const char* src, size_t size) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

void Console(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Keeps the mirror within its bound, dropping the oldest texts: it is
// appended to for as long as the engine prints, and nothing else empties it.
// Halving it at once keeps the cost of the move per printed byte constant.
// Caller holds the DBPrintf mutex.
void TrimMirror(LStrOutput* mirror) {
    LStrHandle text = mirror->Text();
    int32_t cnt = (*text)->cnt;
    if (cnt <= kDBMirrorMax) return;
    const uint8_t* s = (*text)->str;
    int32_t from = cnt - kDBMirrorKeep;
    // The first text that starts at or after `from` (each ends in the two
    // characters backslash and n).
    int32_t cut = from;
    for (int32_t b = from; b < cnt; ++b)
        if (s[b - 2] == '\\' && s[b - 1] == 'n') {
            cut = b;
            break;
        }
    MoveBlock((*text)->str + cut, (*text)->str, cnt - cut);
    (*text)->cnt = cnt - cut;
    DSSetHandleSize(reinterpret_cast<UHandle>(text), cnt - cut + 4);  // a failure only keeps the room
}

}  // namespace

// ---- switches ----

void DBSetDebugPrinting(Bool32 on) { __atomic_store_n(&gDebugPrinting, on ? 1 : 0, __ATOMIC_RELEASE); }
Bool32 DBDebugPrinting() { return Load(gDebugPrinting); }
void DBSetStopSwitch(Bool32 on) { __atomic_store_n(&gStopSwitch, on ? 1 : 0, __ATOMIC_RELEASE); }
void DBSetAlertSwitch(Bool32 on) { __atomic_store_n(&gAlertSwitch, on ? 1 : 0, __ATOMIC_RELEASE); }
Bool32 DBAlertSwitch() { return Load(gAlertSwitch); }
void DBSetFatalHook(DBFatalHook hook) { __atomic_store_n(&gFatalHook, hook, __ATOMIC_RELEASE); }
void DBSetLineHook(DBLineHook hook) { __atomic_store_n(&gLineHook, hook, __ATOMIC_RELEASE); }
LStrOutput* DBMirrorSink() { return gMirror; }

// ---- the mirror, for the internal commands ----

namespace {

// Runs op on the mirror under the DBPrintf mutex; 1 without a mirror. The
// thread is marked as printing so that a report from inside does not wait
// for the lock it holds.
template <class F>
MgErr WithMirror(F op) {
    ThMutex* m = __atomic_load_n(&gPrintMutex, __ATOMIC_ACQUIRE);
    if (!m || tPrinting) return mgArgErr;
    ThMutexLock(m);
    MgErr err = mgArgErr;
    if (gMirror) {
        tPrinting = true;
        err = op(gMirror);
        tPrinting = false;
    }
    ThMutexUnlock(m);
    return err;
}

}  // namespace

Bool32 DBMirrorPresent() {
    return WithMirror([](LStrOutput*) { return noErr; }) == noErr;
}

MgErr DBMirrorWrite(const char* text) {
    return WithMirror([text](LStrOutput* mirror) {
        // As an argument: a format's backslash-n would become a line break.
        MgErr err = mirror->Printf("%s", text ? text : "");
        TrimMirror(mirror);
        return err;
    });
}

MgErr DBMirrorSetEnabled(Bool32 on) {
    return WithMirror([on](LStrOutput* mirror) {
        mirror->SetEnabled(on ? 1 : 0);
        return noErr;
    });
}

MgErr DBMirrorClear() {
    return WithMirror([](LStrOutput* mirror) {
        mirror->Reset();
        return noErr;
    });
}

MgErr DBMirrorCopyText(LStrHandle* out) {
    if (!out) return mgArgErr;
    return WithMirror([out](LStrOutput* mirror) {
        LStrHandle text = mirror->Text();
        return LStrHSet(out, (*text)->cnt, (*text)->str);
    });
}

// ---- set-up ----

extern "C" void DBInit(void) {
    int32_t on = 0;
    static const uint8_t kDebugging[] = "\x09" "debugging";
    if (CfgGetDefault(kCfgBool, kDebugging, &on) == noErr) DBSetDebugPrinting(on);
    if (__atomic_load_n(&gPrintMutex, __ATOMIC_ACQUIRE)) return;  // already set up
    LStrOutput* mirror = nullptr;
    try {
        mirror = new LStrOutput();
        mirror->SetEnabled(1);  // every printed text is collected from here on
    } catch (...) {
        mirror = nullptr;  // no mirror; printing goes on without it
    }
    ThMutex* m = nullptr;
    if (ThMutexCreate(&m, nullptr) != noErr) m = nullptr;
    if (!m) {
        delete mirror;  // the mirror is only ever used under the mutex
        return;
    }
    gMirror = mirror;
    __atomic_store_n(&gPrintMutex, m, __ATOMIC_RELEASE);
}

// Runs when no other thread prints any more (the shutdown order).
extern "C" void DBUninit(void) {
    ThMutex* m = __atomic_load_n(&gPrintMutex, __ATOMIC_ACQUIRE);
    if (!m) return;
    ThMutexLock(m);
    LStrOutput* mirror = gMirror;
    gMirror = nullptr;
    __atomic_store_n(&gPrintMutex, static_cast<ThMutex*>(nullptr), __ATOMIC_RELEASE);
    ThMutexUnlock(m);
    ThMutexDestroy(m);
    delete mirror;
}

// ---- printing ----

extern "C" void DBOutputLine(const char* text) {
    // "%s\n" in the line buffer: one write, so lines of threads never mix.
    char line[kDBPrintfBufSize + 1];
    size_t n = text ? strnlen(text, kDBPrintfBufSize - 1) : 0;
    if (n) memcpy(line, text, n);
    line[n] = '\n';
    line[n + 1] = 0;
    DBLineHook hook = __atomic_load_n(&gLineHook, __ATOMIC_ACQUIRE);
    if (hook) hook(text ? text : "");
    Console(line);
}

extern "C" int32_t DBPrintf(const char* fmt, ...) {
    if (!Load(gDebugPrinting) || !fmt || tPrinting) return 0;
    ThMutex* m = __atomic_load_n(&gPrintMutex, __ATOMIC_ACQUIRE);
    if (m)
        ThMutexLock(m);
    else
        EarlyLock();
    int32_t count;
    if (Load(gDebugPrinting)) {
        // Marked before the mirror is written: a report from the mirror's
        // formatting must not wait for the lock this thread holds.
        tPrinting = true;
        va_list ap;
        va_start(ap, fmt);
        if (m && gMirror) {
            va_list mirror;
            va_copy(mirror, ap);
            gMirror->VPrintf(fmt, mirror);
            va_end(mirror);
            gMirror->Printf("\\\\n");  // the two characters backslash and n
            TrimMirror(gMirror);
        }
        char local[kDBPrintfBufSize];
        char* buf = m ? gFormatBuf : local;
        SPrintfvSized(buf, kDBPrintfBufSize, fmt, ap);
        va_end(ap);
        DBOutputLine(buf);
        count = __atomic_add_fetch(&gLineCount, 1, __ATOMIC_ACQ_REL);
        tPrinting = false;
    } else {
        count = __atomic_load_n(&gLineCount, __ATOMIC_ACQUIRE);
    }
    if (m)
        ThMutexUnlock(m);
    else
        EarlyUnlock();
    return count;
}

void DBFaultPrint(const char* text) {
    if (!Load(gDebugPrinting)) return;
    char line[kDBPrintfBufSize];
    size_t n = text ? strnlen(text, kDBPrintfBufSize - 1) : 0;
    if (n) memcpy(line, text, n);
    line[n] = '\n';
    ConsoleWrite(line, n + 1);
    __atomic_add_fetch(&gLineCount, 1, __ATOMIC_ACQ_REL);
}

extern "C" int32_t DevAssert(DevAssertSite* site, const char* fmt, ...) {
    uint8_t msg[256];
    msg[0] = 0;
    if (fmt) {
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        int32_t n = SPrintfvSized(text, sizeof text, fmt, ap);
        va_end(ap);
        msg[0] = static_cast<uint8_t>(n);
        memcpy(msg + 1, text, static_cast<size_t>(n));
    }
    DBPrintf("DevAssert \"%s\" line %ld: %p", site && site->file ? site->file : "",
             static_cast<long>(site ? site->line : 0), msg);
    return 0;
}

// ---- reports ----

extern "C" void DBFileBaseName(char* path) {
    if (!path) return;
    char* last = strrchr(path, '\\');
    if (last) memmove(path, last + 1, strlen(last + 1) + 1);
}

extern "C" int32_t DBAssert(const char* file, int32_t line, const char* msg, const char* ctx) {
    if (MemGetFull(nullptr)) MemReportFull(0, 7);
    char base[261];
    CopyCut(base, file, sizeof base);
    DBFileBaseName(base);
    uint8_t report[256];
    PPrintf(report, "Failure %s: \"%s\" line %ld\n\n%s", msg ? msg : "", base, static_cast<long>(line), kSupportText);
    DBFatalError(report, ctx);
    return 0;
}

extern "C" int32_t DBAssertNoCtx(const char* file, int32_t line, const char* msg) {
    return DBAssert(file, line, msg, kEmptyCtx);
}

extern "C" int32_t DBMgErr(const char* file, int32_t line, MgErr err, const char* msg, const char* ctx) {
    if (err == noErr) return 0;
    if (MemGetFull(nullptr)) MemReportFull(0, 7);
    char base[261];
    CopyCut(base, file, sizeof base);
    DBFileBaseName(base);
    uint8_t report[256];
    PPrintf(report, "Error #%ld: %s \"%s\" line %ld\n\n%s", static_cast<long>(err), msg ? msg : "", base,
            static_cast<long>(line), kSupportText);
    DBFatalError(report, ctx);
    return 1;
}

extern "C" void DBFatalError(ConstPStr report, const char* ctx) {
    DBFatalHook hook = __atomic_load_n(&gFatalHook, __ATOMIC_ACQUIRE);
    if (hook) {
        char text[256];
        PStrToC(report, text);
        hook(text);
        return;
    }
    Console("\n\n Quenvo RT engine is Shutting down due to internal error: ");
    if (Load(gAlertSwitch)) WAlert(report, 0);
    DBWriteFailureLog(report, ctx, 1);
    if (!Load(gStopSwitch)) {
        fflush(nullptr);
        exit(1);
    }
    StopHere(nullptr);
}

extern "C" int32_t StopHere(const char* text) {
    PlatformDebugBreak();
    DBPrintf("StopHere: %s", text ? text : "");
    return gStopHereWord;
}

extern "C" void WAlert(ConstPStr message, int32_t flags) {
    (void)flags;
    char text[256];
    size_t n = message ? message[0] : 0;
    if (n) memcpy(text, message + 1, n);
    text[n] = 0;
    printf("Error Message =%s\n", text);
    fflush(stdout);
    StopHere(text);
}

// ---- failure log ----

namespace {

// The failure log's origin lines come from the managers that own them.
// The launch name kept by the manager start-up, into out (261 bytes).
void DBGetLaunchName(char* out) {
    const char* name = MgLaunchName();
    size_t n = strnlen(name, kLaunchNameMax);
    memcpy(out, name, n);
    out[n] = 0;
}

// ASCIITimeBuf's form of the current time, into out (256 bytes).
void DBCurrentDateText(char* out) { ASCIITimeBuf(TimeInSecs(), out); }

}  // namespace

extern "C" void DBWriteFailureLog(ConstPStr report, const char* ctx, int32_t toFile) {
    static const uint8_t kOSName[] = "\x07PharLap";
    PrintfOutput* sink = nullptr;
    try {
        if (toFile) {
            FileOutput* name = NewFileOutput(0, kFailureLogName, true);
            FailureLog* log = name ? NewFailureLog(name) : nullptr;
            delete name;
            if (log) log->Open(1);
            sink = log;
        } else {
            sink = new (std::nothrow) ForwardingOutput();
        }
    } catch (...) {
        sink = nullptr;  // no name for the file, or no memory: the lines are dropped
    }
    if (sink) {
        char date[256];
        DBCurrentDateText(date);
        uint8_t osVersion[256];
        osVersion[0] = 0;
        WGetOSVersion(osVersion);
        char launch[261];
        DBGetLaunchName(launch);
        uint8_t none[1] = {0};
        sink->Printf("\n\n####\n#Date: %s\n", date);
        sink->Printf("#Desc: %p\n", report ? report : none);
        sink->Printf("#RCS: %s\n#OSName: %p\n#OSVers: %p\n", ctx ? ctx : "unspecified", kOSName, osVersion);
        sink->Printf("#AppName: %s\n#AppKind: %s\n", launch, "AppLib");
    }
    DBDumpThreadState();
    FailureLogText stack;
    stack.Capture(4);
    ItemList* items = nullptr;
    stack.MakeItemList(&items);
    if (items && sink) {
        ItemEntries* entries = nullptr;
        items->GetItems(&entries);
        if (entries) {
            for (int32_t i = 0; i < entries->count; ++i) {
                const ItemEntry& e = entries->entries[i];
                char name[kItemNameSize];
                memcpy(name, e.name, sizeof name);
                sink->Printf("0x%08lx - %s + %lx\n", static_cast<unsigned long>(e.address), name,
                             static_cast<unsigned long>(e.offset));
            }
        }
        delete entries;
    }
    delete items;
    delete sink;  // closes the file
}

// The board's kernel kept a record of each thread; this host knows its id,
// name, stack and priority, and that the caller is the current thread.
extern "C" void DBDumpThreadState(void) {
    DWORD lastError = GetLastError();
    PlatformThreadInfo info;
    if (!PlatformGetThreadInfo(&info)) {
        Console("Cannot read thread info ");
        return;
    }
    int priority = GetThreadPriority(GetCurrentThread());
    char text[1024];
    snprintf(text, sizeof text,
             " Internal State for %s thread ID: %d,  Name=\"%s\"\n"
             " Current Thread,  Base Priority=%d, Current Priority=%d\n"
             " Suspend Count=%d, Last Error Code=%d, ExitCode=%d\n"
             " Stack of size %d bytes located at %X\n"
             " Current Thread!  Current registers not available.\n",
             ThCurrentThread() ? "Application" : "System", static_cast<int>(info.threadId),
             info.name[0] ? info.name : "None", priority, priority, 0, static_cast<int>(lastError),
             static_cast<int>(STILL_ACTIVE), static_cast<int>(info.stackSize), static_cast<unsigned>(info.stackBase));
    Console(text);
    SetLastError(lastError);
}
