/* External code using variants through their stdcall tables and the
 * export FlattenToVIFlexDataDLL, as a library built from a VI does. The
 * stack pointer is checked around every call: a stdcall slot pops its own
 * arguments, the export (cdecl) pops none. RunFlexCases answers 0, or the
 * number of the first check that failed. */
#include <stdint.h>
#include <string.h>

#include "callchecked.h"

typedef struct {
    const void* const* table;
} Obj;
typedef struct {
    int32_t cnt;
    uint8_t str[1];
} LStr, *LStrPtr, **LStrHandle;
typedef void (*ExportFn)(Obj**, LStrHandle*);


static int gBadCall;

static uint32_t Slot(Obj* o, int32_t slot, int32_t n, uint32_t a) {
    uint32_t args[2] = {(uint32_t)(uintptr_t)o, a};
    int32_t popped = -1;
    uint32_t r = CallMeasured(o->table[slot], n + 1, args, &popped);
    if (popped != 4 * (n + 1) && !gBadCall) gBadCall = 1000 + slot;
    return r;
}
static void Export(ExportFn fn, Obj** v, LStrHandle* s) {
    uint32_t args[2] = {(uint32_t)(uintptr_t)v, (uint32_t)(uintptr_t)s};
    int32_t popped = -1;
    CallMeasured((const void*)fn, 2, args, &popped);
    if (popped != 0 && !gBadCall) gBadCall = 2000;
}

/* A string object of our own: slot 3 the bytes, 5 the writable bytes, 6
 * the length. */
typedef struct {
    const void* const* table;
    uint8_t bytes[64];
    int32_t length;
} Str;
static uint8_t* __attribute__((stdcall)) StrBytes(Str* s) { return s->bytes; }
static int32_t __attribute__((stdcall)) StrLength(Str* s) { return s->length; }
static int32_t __attribute__((stdcall)) StrSetLength(Str* s, int32_t n, int32_t ignored) {
    (void)ignored;
    if (n < 0 || n > (int32_t)sizeof s->bytes) return (int32_t)0x80004005u;
    s->length = n;
    return 0;
}
static const void* const kStrTable[8] = {0, 0, 0, (const void*)StrBytes, (const void*)StrLength,
                                         (const void*)StrBytes, (const void*)StrSetLength, 0};

#define CHECK(n, cond)                 \
    do {                               \
        if (gBadCall) return gBadCall; \
        if (!(cond)) return n;         \
    } while (0)

enum { kSetFromFlexData = 29, kFlattenToSink = 30, kGetFlexType = 34 };

/* v holds a Boolean true; unwritable cannot be written; *s is a string
 * of the engine. */
int RunFlexCases(ExportFn flatten, Obj* v, Obj* unwritable, LStrHandle* s) {
    static const uint8_t kTrue[8] = {8, 0, 0, 0, 0x02, 0x01, 0xFF, 0};
    CHECK(1, Slot(v, kGetFlexType, 0, 0) == 0x0102);
    Export(flatten, &v, s);
    CHECK(2, *s && (**s)->cnt == 8 && memcmp((**s)->str, kTrue, 8) == 0);

    /* Nothing written: the string stays as it was, the same handle. */
    LStrHandle before = *s;
    Export(flatten, &unwritable, s);
    CHECK(3, *s == before && (**s)->cnt == 8 && memcmp((**s)->str, kTrue, 8) == 0);
    Obj* none = 0;
    Export(flatten, &none, s);
    CHECK(4, *s == before && (**s)->cnt == 8);

    /* Our own objects as source and sink. */
    Str src = {kStrTable, {10, 0, 0, 0, 0x00, 0x03, 7, 0, 0, 0}, 10};
    CHECK(5, Slot(v, kSetFromFlexData, 1, (uint32_t)(uintptr_t)&src) == 0);
    CHECK(6, Slot(v, kGetFlexType, 0, 0) == 0x0902);
    Str sink = {kStrTable, {0}, 0};
    CHECK(7, Slot(v, kFlattenToSink, 1, (uint32_t)(uintptr_t)&sink) == 0);
    /* The variant now holds a variant, written as the value it holds. */
    CHECK(8, sink.length == 10 && memcmp(sink.bytes, src.bytes, 10) == 0);
    CHECK(9, Slot(unwritable, kFlattenToSink, 1, (uint32_t)(uintptr_t)&sink) == 42 && sink.length == 10);
    return 0;
}
