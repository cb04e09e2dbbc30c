// Diagnostics: debug printing and the reports that every manager makes
// (DevAssert for oddities, DBAssert and DBMgErr through the fatal path).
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

extern "C" {
int32_t DBPrintf(const char* fmt, ...);  // the engine's directives: "%p" is a short string
int32_t DevAssert(DevAssertSite* site, const char* fmt, ...);
int32_t DBAssert(const char* file, int32_t line, const char* msg, const char* ctx);
int32_t DBAssertNoCtx(const char* file, int32_t line, const char* msg);
int32_t DBMgErr(const char* file, int32_t line, MgErr err, const char* msg, const char* ctx);
int32_t StopHere(const char* text);
}

// The shared empty context text of this engine's source files.
extern const char kEmptyCtx[];

// Switches and hooks of the diagnostics.
void DBSetDebugPrinting(Bool32 on);
void DBSetStopSwitch(Bool32 on);
// Tests see every report and every printed line through these hooks; a
// fatal hook also keeps the fatal path from exiting.
typedef void (*DBFatalHook)(const char* report);
typedef void (*DBLineHook)(const char* line);
void DBSetFatalHook(DBFatalHook hook);
void DBSetLineHook(DBLineHook hook);
