/* An add-on library as VIs load it: it binds the engine's functions by name
   at run time through the engine's module (GetProcAddress), and also calls
   some directly through the engine's dynamic symbols. */
#include <stdint.h>
#include <string.h>

#define WINAPI __attribute__((stdcall))
typedef void* HMODULE;
typedef int(WINAPI* FARPROC)(void);

/* The kernel's module calls, bound by their ELF names. */
HMODULE WINAPI GetModuleHandleA(const char* name);
FARPROC WINAPI GetProcAddress(HMODULE module, const char* name);
/* A manager function bound directly. */
int32_t StrLen(const char* s);

typedef struct {
    int32_t cnt;
    uint8_t str[8];
} SmallLStr;

static uint8_t** (*pDSNewHandle)(int32_t);
static int32_t (*pDSDisposeHandle)(uint8_t**);
static int32_t (*pLStrCmp)(const void*, const void*);
static int32_t (*pSPrintf)(char*, const char*, ...);
static void (WINAPI* pSleep)(uint32_t);
static const uint32_t* pVersion;

static HMODULE gEngine;
static int32_t gModuleSet;
static void* gPatched;

void SetQVRTModule(HMODULE module) {
    gEngine = module;
    gModuleSet = 1;
}
int32_t addon_module_set(void) { return gModuleSet; }
HMODULE addon_module(void) { return gEngine; }

void WINAPI PatchQVRTGlobal(void* table) { gPatched = table; }
void* addon_patched(void) { return gPatched; }

/* Binds through GetModuleHandleA(module name); 0 when everything is there. */
int32_t addon_bind(const char* moduleName) {
    HMODULE m = GetModuleHandleA(moduleName);
    if (!m) return 1;
    pDSNewHandle = (uint8_t * *(*)(int32_t))(void*)GetProcAddress(m, "DSNewHandle");
    pDSDisposeHandle = (int32_t(*)(uint8_t**))(void*)GetProcAddress(m, "DSDisposeHandle");
    pLStrCmp = (int32_t(*)(const void*, const void*))(void*)GetProcAddress(m, "LStrCmp");
    pSPrintf = (int32_t(*)(char*, const char*, ...))(void*)GetProcAddress(m, "SPrintf");
    pSleep = (void(WINAPI*)(uint32_t))(void*)GetProcAddress(m, "Sleep@4");
    pVersion = (const uint32_t*)(void*)GetProcAddress(m, "gQVRTVersion");
    if (!pDSNewHandle || !pDSDisposeHandle || !pLStrCmp || !pSPrintf || !pSleep) return 2;
    if (!pVersion) return 3;
    return 0;
}

/* Uses what addon_bind bound; 0 when every call answered as expected. */
int32_t addon_exercise(void) {
    uint8_t** h = pDSNewHandle(16);
    if (!h || !*h) return 1;
    memset(*h, 0x5A, 16);
    char text[32];
    if (pSPrintf(text, "%d-%s", 42, "ok") != 5 || strcmp(text, "42-ok") != 0) return 2;
    SmallLStr a = {3, "abc"}, b = {3, "abc"}, c = {3, "abd"};
    if (pLStrCmp(&a, &b) != 0 || pLStrCmp(&a, &c) >= 0) return 3;
    pSleep(0);
    if (pDSDisposeHandle(h) != 0) return 4;
    return 0;
}

uint32_t addon_version(void) { return pVersion ? *pVersion : 0; }
int32_t addon_direct(void) { return StrLen("abcd"); }

/* The code header of a library-form code resource. */
static uint32_t gHeader[11] = {0, 0, 0, 4, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
void* GetQVSBHeader(void) { return gHeader; }
