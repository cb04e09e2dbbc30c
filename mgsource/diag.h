// Diagnostics: debug printing and the reports that every manager makes
// (DevAssert for oddities, DBAssert and DBMgErr through the fatal path:
// banner, alert, a record in the failure log, then StopHere or exit 1).
// Callers pass their component's source name and line explicitly.
#pragma once
#include "mgsource/mgtypes.h"

struct DevAssertSite {
    const char* file;
    const char* ctx;  // the source file's context text
    int32_t line;
    uint32_t zero;
    DevAssertSite(const char* f, int32_t l, const char* c, uint32_t z) : file(f), ctx(c), line(l), zero(z) {}
};
static_assert(sizeof(DevAssertSite) == 16);
static_assert(offsetof(DevAssertSite, file) == 0 && offsetof(DevAssertSite, ctx) == 4 &&
              offsetof(DevAssertSite, line) == 8 && offsetof(DevAssertSite, zero) == 12);

// The failure log: this name and ".txt" in the temporary folder.
constexpr char kFailureLogName[] = "Quenvo_Failure_Log";
// DBPrintf's format buffer; longer texts are cut to fit.
constexpr int32_t kDBPrintfBufSize = 512;

extern "C" {
void DBInit(void);
void DBUninit(void);
// The printed-line count after this line, or 0 when nothing was printed.
int32_t DBPrintf(const char* fmt, ...);  // the engine's directives: "%p" is a short string
void DBOutputLine(const char* text);
int32_t DevAssert(DevAssertSite* site, const char* fmt, ...);
int32_t DBAssert(const char* file, int32_t line, const char* msg, const char* ctx);
int32_t DBAssertNoCtx(const char* file, int32_t line, const char* msg);
// 0 when err is 0 (nothing reported), else 1 after the report.
int32_t DBMgErr(const char* file, int32_t line, MgErr err, const char* msg, const char* ctx);
void DBFileBaseName(char* path);  // drops everything up to the last backslash, in place
void DBFatalError(ConstPStr report, const char* ctx);
void DBWriteFailureLog(ConstPStr report, const char* ctx, int32_t toFile);
int32_t StopHere(const char* text);
// The fatal message: prints "Error Message =<text>" on the console and calls
// StopHere with the text; never ends the engine by itself. The flags are
// not looked at.
void WAlert(ConstPStr message, int32_t flags);
void DBDumpThreadState(void);
}

// DBPrintf for the main thread's fault report: the text as it is (no
// formatting, cut as DBPrintf cuts), one kernel write to the console, and
// no lock, allocation, mirror or line hook, so that a fault inside
// printing, stdio or the heap cannot make the report wait for itself.
// Prints only while the debug switch is on, and counts the line.
void DBFaultPrint(const char* text);

// The shared empty context text of this engine's source files.
extern const char kEmptyCtx[];

// Switches and hooks of the diagnostics.
void DBSetDebugPrinting(Bool32 on);
Bool32 DBDebugPrinting();
void DBSetStopSwitch(Bool32 on);
void DBSetAlertSwitch(Bool32 on);
Bool32 DBAlertSwitch();  // 0: alerts are suppressed
// Tests see every report and every printed line through these hooks; a
// fatal hook takes the place of the banner, alert, log and exit.
typedef void (*DBFatalHook)(const char* report);
typedef void (*DBLineHook)(const char* line);
void DBSetFatalHook(DBFatalHook hook);
void DBSetLineHook(DBLineHook hook);

// The mirror sink that collects every printed text (null before DBInit or
// when it could not be made). The internal debug commands read and reset it
// through the DBMirror calls below, which lock it; the sink itself is not
// locked, so other users touch it only on the main thread.
// It keeps the newest texts only: once it passes kDBMirrorMax bytes, the
// oldest whole texts go until at most kDBMirrorKeep bytes remain (a single
// text longer than that keeps its end).
class LStrOutput;
LStrOutput* DBMirrorSink();
constexpr int32_t kDBMirrorMax = 64 * 1024;
constexpr int32_t kDBMirrorKeep = 32 * 1024;

// The internal debug commands' only access to the mirror; they run on
// VI-server threads while others print, so each call holds the DBPrintf
// mutex. Each answers 1 when there is no mirror. A write, like printing,
// is kept only while the mirror is enabled.
Bool32 DBMirrorPresent();
MgErr DBMirrorWrite(const char* text);
MgErr DBMirrorSetEnabled(Bool32 on);
// Empties the log; its handle stays.
MgErr DBMirrorClear();
// The log into *out (made when null); 2 when memory runs out.
MgErr DBMirrorCopyText(LStrHandle* out);
