/* The stand-in script server "qvsnecho": takes each input's 32-bit value
 * and gives it back on the outputs, in order ("echo"), or gives their sum on
 * every output ("sum"). A script "fail LINE COLUMN TEXT" fails its run with
 * that line, column and text; a script starting with "!" is refused, and a
 * data call whose word C is 0xBAD0 fails. Every call is appended to a log
 * that qvsnEchoLog answers, so that a caller can see the order of calls.
 * Built with QVSNECHO_BARE it has no qvsnBeginExecute and qvsnEndExecute;
 * with QVSNECHO_LACKING it has no qvsnExecute. */
#include <stdint.h>

/* Built without the C library (the board's loader finds only libraries of
 * the drive): the few helpers it needs are here. */
#define EXPORT __attribute__((visibility("default")))
#define MAX_VALUES 64
#define MAX_SESSIONS 32
#define BAD_WORD 0xBAD0u

typedef struct {
    int32_t used;
    int32_t values[MAX_VALUES];
    int32_t count;
    int32_t next;
    int32_t sum;
    int32_t executed; /* the next input starts a new run */
    char script[256];
} Session;

static Session gSessions[MAX_SESSIONS];
static char gLog[4096];
static int32_t gLogUsed;

static void Fill(uint8_t* p, uint8_t v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) p[i] = v;
}

static void CopyText(char* dst, const char* src, int32_t size) {
    int32_t i = 0;
    for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

static int32_t StartsWith(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return 0;
    return 1;
}

/* A decimal number at *p, moving past it and one following space. */
#ifndef QVSNECHO_LACKING
static int32_t Number(const char** p, int32_t* ok) {
    int32_t v = 0, digits = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10 + (**p - '0');
        ++*p;
        ++digits;
    }
    if (**p == ' ') ++*p;
    *ok = *ok && digits > 0;
    return v;
}
#endif

/* Appends the text and, when hex is not negative, the number in hex. */
static void Log(const char* text, int64_t hex) {
    while (*text && gLogUsed < (int32_t)sizeof gLog - 16) gLog[gLogUsed++] = *text++;
    if (hex >= 0) {
        char digits[8];
        int32_t n = 0;
        uint32_t v = (uint32_t)hex;
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n) gLog[gLogUsed++] = digits[--n];
    }
    gLog[gLogUsed] = 0;
}

EXPORT const char* qvsnEchoLog(void) { return gLog; }
EXPORT void qvsnEchoLogClear(void) { gLog[gLogUsed = 0] = 0; }

EXPORT int32_t qvsnImplementsVersion(int32_t version) { return version == 1; }
EXPORT int32_t qvsnFirstImplementedVersion(void) { return 1; }
EXPORT int32_t qvsnLastImplementedVersion(void) { return 1; }

EXPORT void* qvsnInitNew(int32_t version) {
    Log("init ", version);
    Log(";", -1);
    for (int32_t i = 0; i < MAX_SESSIONS; ++i) {
        if (gSessions[i].used) continue;
        Fill((uint8_t*)&gSessions[i], 0, (int32_t)sizeof(Session));
        gSessions[i].used = 1;
        return &gSessions[i];
    }
    return 0;
}

EXPORT void qvsnCleanup(Session* s) {
    Log("cleanup;", -1);
    s->used = 0;
}

EXPORT void qvsnServerSupportTypes(int32_t* a, int32_t* b, uint8_t* block) {
    Log("types;", -1);
    *a = 1;
    *b = 2;
    Fill(block, 0x5A, 256);
}

#ifndef QVSNECHO_BARE
EXPORT void qvsnBeginExecute(Session* s) {
    (void)s;
    Log("begin;", -1);
}
EXPORT void qvsnEndExecute(Session* s) {
    (void)s;
    Log("end;", -1);
}
#endif

EXPORT int32_t qvsnSetQuenvoData(Session* s, const void* data, uint32_t c, const void* td) {
    (void)td;
    Log("set ", c);
    Log(";", -1);
    if (s->executed) s->count = s->executed = 0;
    if (c == BAD_WORD || s->count == MAX_VALUES) return 0;
    s->values[s->count++] = *(const int32_t*)data;
    return 1;
}

EXPORT int32_t qvsnSetScript(Session* s, const char* text) {
    Log("script;", -1);
    if (s->executed) s->count = s->executed = 0;
    if (text[0] == '!') return 0;
    CopyText(s->script, text, (int32_t)sizeof s->script);
    return 1;
}

#ifndef QVSNECHO_LACKING
EXPORT int32_t qvsnExecute(Session* s, int32_t* line, int32_t* column, char* text) {
    Log("exec ", (uint32_t)(*line * 16 + *column));
    Log(";", -1);
    s->next = 0;
    s->sum = 0;
    s->executed = 1;
    for (int32_t i = 0; i < s->count; ++i) s->sum += s->values[i];
    if (StartsWith(s->script, "fail ")) {
        const char* p = s->script + 5;
        int32_t ok = 1;
        *line = Number(&p, &ok);
        *column = Number(&p, &ok);
        CopyText(text, p, 1024);
        return 0;
    }
    return 1;
}
#endif

EXPORT int32_t qvsnGetQuenvoData(Session* s, void* data, uint32_t c, const void* td) {
    (void)td;
    Log("get ", c);
    Log(";", -1);
    if (c == BAD_WORD) return 0;
    int32_t v = StartsWith(s->script, "sum") ? s->sum : (s->next < s->count ? s->values[s->next] : 0);
    s->next++;
    *(int32_t*)data = v;
    return 1;
}

EXPORT int32_t qvsnGetScriptName(void) { return 0; }
EXPORT int32_t qvsnEditScript(void) { return 0; }
EXPORT int32_t qvsnFinishEdit(void) { return 0; }
EXPORT int32_t qvsnBringEditWinToFront(void) { return 0; }
EXPORT int32_t qvsnCompile(void) { return 0; }
EXPORT int32_t qvsnGetScript(void) { return 0; }
