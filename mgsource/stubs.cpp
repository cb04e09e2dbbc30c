// TEMPORARY stand-ins; see stubs.h. Replaced piece by piece as the managers
// they belong to land.
#include "mgsource/stubs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <string>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/printf.h"
#include "mgsource/threads.h"
#include "qvsource/placeholders.h"

// ---- diagnostics ----

const char kEmptyCtx[] = "";

namespace {
int32_t gDebugPrinting = 0;
int32_t gStopSwitch = 1;
int32_t gLineCount = 0;
DBFatalHook gFatalHook = nullptr;
DBLineHook gLineHook = nullptr;
std::recursive_mutex gPrintLock;
thread_local bool tPrinting = false;

void PrintLine(const char* text) {
    if (gLineHook) gLineHook(text);
    fprintf(stdout, "%s\n", text);
    fflush(stdout);
}

const char* BaseName(const char* path) {
    const char* b = path ? path : "";
    for (const char* p = b; *p; ++p)
        if (*p == '\\' || *p == '/') b = p + 1;
    return b;
}

void FatalPath(const char* report) {
    if (MemGetFull(nullptr)) MemReportFull(0, 7);
    if (gFatalHook) {
        gFatalHook(report);
        return;
    }
    fprintf(stdout, "\n\n Quenvo RT engine is Shutting down due to internal error: %s\n", report);
    fflush(stdout);
    if (!gStopSwitch) exit(1);
    StopHere(nullptr);
}
}  // namespace

void DBSetDebugPrinting(Bool32 on) { gDebugPrinting = on; }
void DBSetStopSwitch(Bool32 on) { gStopSwitch = on; }
void DBSetFatalHook(DBFatalHook hook) { gFatalHook = hook; }
void DBSetLineHook(DBLineHook hook) { gLineHook = hook; }

extern "C" int32_t DBPrintf(const char* fmt, ...) {
    if (!gDebugPrinting || tPrinting) return 0;
    std::lock_guard<std::recursive_mutex> g(gPrintLock);
    tPrinting = true;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    SPrintfvSized(buf, sizeof buf, fmt, ap);
    va_end(ap);
    PrintLine(buf);
    tPrinting = false;
    return ++gLineCount;
}

extern "C" int32_t DevAssert(DevAssertSite* site, const char* fmt, ...) {
    uint8_t ps[256];
    ps[0] = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        PPrintfv(ps, fmt, ap);
        va_end(ap);
    }
    DBPrintf("DevAssert \"%s\" line %ld: %p", site ? site->file : "", site ? static_cast<long>(site->line) : 0L, ps);
    return 0;
}

extern "C" int32_t DBAssert(const char* file, int32_t line, const char* msg, const char* ctx) {
    (void)ctx;
    char report[256];
    snprintf(report, sizeof report, "Failure %s: \"%s\" line %ld", msg ? msg : "", BaseName(file), static_cast<long>(line));
    FatalPath(report);
    return 0;
}

extern "C" int32_t DBAssertNoCtx(const char* file, int32_t line, const char* msg) {
    return DBAssert(file, line, msg, kEmptyCtx);
}

extern "C" int32_t DBMgErr(const char* file, int32_t line, MgErr err, const char* msg, const char* ctx) {
    (void)ctx;
    if (err == 0) return 0;
    char report[256];
    snprintf(report, sizeof report, "Error #%ld: %s \"%s\" line %ld", static_cast<long>(err), msg ? msg : "",
             BaseName(file), static_cast<long>(line));
    FatalPath(report);
    return 1;
}

extern "C" int32_t StopHere(const char* text) {
    DBPrintf("StopHere: %s", text ? text : "");
    return 0;
}

// ---- placeholders ----

extern "C" void WAlert(ConstPStr message, int32_t flags) {
    (void)flags;
    char text[256];
    int l = message ? message[0] : 0;
    memcpy(text, message ? message + 1 : reinterpret_cast<const uint8_t*>(""), static_cast<size_t>(l));
    text[l] = 0;
    printf("Error Message =%s\n", text);
    fflush(stdout);
    StopHere(text);
}

// ---- configuration ----

namespace {
std::mutex gCfgLock;
std::map<std::string, std::string>& CfgValues() {
    static auto* m = new std::map<std::string, std::string>;
    return *m;
}
}  // namespace

void StubCfgSet(const char* key, const char* text) {
    std::lock_guard<std::mutex> g(gCfgLock);
    if (text)
        CfgValues()[key] = text;
    else
        CfgValues().erase(key);
}

extern "C" MgErr CfgGetDefault(int32_t type, ConstPStr key, void* value) {
    if (type < 0 || type > 10) return cfgBadType;
    if (!key || !value) return cfgMissing;
    std::string k(reinterpret_cast<const char*>(key + 1), key[0]);
    k = k.c_str();  // keys are C text up to the first NUL
    std::lock_guard<std::mutex> g(gCfgLock);
    auto it = CfgValues().find(k);
    if (it == CfgValues().end() || it->second.empty()) return cfgMissing;
    const std::string& t = it->second;
    if (type == kCfgLong) {
        char* end;
        long v = strtol(t.c_str(), &end, 10);
        if (end == t.c_str()) return cfgBadValue;
        *static_cast<int32_t*>(value) = static_cast<int32_t>(v);
        return noErr;
    }
    if (type == kCfgBool) {
        if (!strcasecmp(t.c_str(), "true") || !strcasecmp(t.c_str(), "yes") || !strcasecmp(t.c_str(), "on"))
            *static_cast<int32_t*>(value) = 1;
        else if (!strcasecmp(t.c_str(), "false") || !strcasecmp(t.c_str(), "no") || !strcasecmp(t.c_str(), "off"))
            *static_cast<int32_t*>(value) = 0;
        else
            return cfgBadValue;
        return noErr;
    }
    return cfgMissing;
}

// ---- main loop ----

namespace {
int32_t gPumps = 0;
}
int32_t StubMainLoopPumps() { return __atomic_load_n(&gPumps, __ATOMIC_SEQ_CST); }

extern "C" int32_t WMainLoop(int32_t wait, int32_t dispatch) {
    (void)wait;
    (void)dispatch;
    __atomic_add_fetch(&gPumps, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// ---- linker and event logging ----

extern "C" void AZPreAlloc(int32_t flag) { (void)flag; }

BOOL EngineSetThreadPriority(HANDLE thread, int priority) { return SetThreadPriority(thread, priority); }
