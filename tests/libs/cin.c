/* A code interface node in library form: its code header (GetQVSBHeader)
 * names it a CIN of interface version 4 with an entry table whose init,
 * dispose and query entries count their calls. CIN_QUERY_VALUE is what the
 * query reports (0 asks for a unit-access object); CIN_KIND_OTHER makes it
 * a code resource that is not a CIN; CIN_INIT_FAULT one whose init faults. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))
#ifndef CIN_QUERY_VALUE
#define CIN_QUERY_VALUE 0
#endif

/* The engine's debug output, bound by name: the test counts the lines,
 * which outlive the library. */
int32_t DBPrintf(const char* fmt, ...);

static int32_t gInits, gDisposes, gQueries;
static uint32_t gInitFile;

static int32_t Init(uint32_t file) {
    ++gInits;
    gInitFile = file;
#ifdef CIN_INIT_FAULT
    *(volatile int32_t*)0 = 1;
#endif
    DBPrintf("cin init %ld", (long)file);
    return 0;
}
static int32_t Dispose(void) {
    ++gDisposes;
    DBPrintf("cin dispose");
    return 0;
}
static int32_t Query(int32_t selector, int32_t* out) {
    ++gQueries;
    DBPrintf("cin query");
    if (selector != 0) return 1;
    *out = CIN_QUERY_VALUE;
    return 0;
}

/* The node's own entry, what links from other code resources get. */
static int32_t Main(void) { return 4; }

static void* gTable[8] = {(void*)Main, 0, 0, 0, (void*)Init, 0, (void*)Dispose, (void*)Query};

static uint32_t gHeader[16];

EXPORT uint32_t* GetQVSBHeader(void) {
#ifdef CIN_KIND_OTHER
    gHeader[2] = 0x58585858; /* "XXXX" */
#else
    gHeader[2] = 0x204E4943; /* "CIN " in reading order */
#endif
    gHeader[3] = 4;
    gHeader[4] = (uint32_t)(uintptr_t)gTable;
    return gHeader;
}

EXPORT int32_t cin_inits(void) { return gInits; }
EXPORT int32_t cin_disposes(void) { return gDisposes; }
EXPORT int32_t cin_queries(void) { return gQueries; }
EXPORT uint32_t cin_init_file(void) { return gInitFile; }
