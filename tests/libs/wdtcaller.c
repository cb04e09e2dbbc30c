/* External code calling waveform objects through their stdcall tables, as
 * a library built from a VI does: every call is made through the table,
 * and the stack pointer must be the same after each call as before it
 * (the callee pops its own arguments). RunWDTCases answers 0, or the
 * number of the first check that failed. */
#include <stddef.h>
#include <stdint.h>

#include "callchecked.h"

/* Calls go through methods, indexed by slot number. The cases never touch the other fields
   directly, and compare methods with what getTable answers to tell which kind of object was made. */
typedef struct {
    const void* const* methods;
    int32_t count;
    void* data;
    const void* td;
    int32_t ownership;
    int32_t elementClass;
} Obj;

/* Works in both directions: slot 4 fills it, and with 0x1000 it also takes sampleCount from the
   caller as the number of samples wanted. */
typedef struct {
    double dt, t0;
    int32_t flags, sampleCount, elementClass;
    double* firstSample;
    int32_t elementSize, errorCode;
    Obj* object;
    int32_t one, zero[2];
} Info;

typedef const void* const* (*GetTableFn)(int32_t);
typedef uint32_t (*CreateFn)(Obj**, int32_t);

static int gBadSlot;

/* All four words are filled but only n + 1 are pushed, so unused arguments never reach the callee.
   With n = 2 the callee must pop 12 bytes. Only the first slot that breaks this is kept, as 1000 +
   slot. */
static uint32_t Call(Obj* o, int32_t slot, int32_t n, uint32_t a, uint32_t b, uint32_t c) {
    uint32_t args[4] = {(uint32_t)(uintptr_t)o, a, b, c};
    int32_t same = 0;
    uint32_t r = CallChecked(o->methods[slot], n + 1, args, &same);
    if (!same && !gBadSlot) gBadSlot = 1000 + slot;
    return r;
}
#define W(x) ((uint32_t)(uintptr_t)(x))
#define CALL0(o, s) Call((o), (s), 0, 0, 0, 0)
#define CALL1(o, s, a) Call((o), (s), 1, W(a), 0, 0)
#define CALL2(o, s, a, b) Call((o), (s), 2, W(a), W(b), 0)
#define CALL3(o, s, a, b, c) Call((o), (s), 3, W(a), W(b), W(c))
/* gBadSlot is tested before cond runs, so a stack fault inside a passing cond is reported by the
   next CHECK. */
#define CHECK(n, cond)                 \
    do {                               \
        if (gBadSlot) return gBadSlot; \
        if (!(cond)) return n;         \
    } while (0)

static const uint8_t kArrayId[16] = {0x0B, 0x04, 0xDF, 0x55, 0x32, 0xAE, 0xD3, 0x11,
                                     0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D};

int RunWDTCases(GetTableFn getTable, CreateFn createOne, CreateFn createArray) {
    const uint32_t fail = 0x80004005u;
    Obj* o = NULL;
    CHECK(1, createOne(&o, 3) == 0 && o && o->methods == getTable(1));
    Info info;
    CHECK(2, CALL2(o, 4, 0, &info) == 0);
    CHECK(3, info.dt == 1.0 && info.t0 == 0.0 && info.sampleCount == 0 && info.firstSample == NULL &&
                 info.elementClass == 6 && info.errorCode == 0);
    info.sampleCount = 100;
    CHECK(4, CALL2(o, 4, 0x1000, &info) == 0);
    CHECK(5, info.flags == 0 && info.sampleCount == 100 && info.firstSample != NULL);
    /* Writing the last of the 100 samples and finding it again in check 7 shows that the buffer
       survives the calls between. */
    info.firstSample[99] = 2.5;
    CHECK(6, CALL2(o, 6, -5, 0) == 0);
    CHECK(7, CALL2(o, 4, 0, &info) == 0 && info.errorCode == -5 && info.firstSample[99] == 2.5);
    CHECK(8, CALL2(o, 6, 5, 0) == 0);
    int32_t v = 42;
    /* Before "unit" is set, slot 12 succeeds yet leaves v at 42; an unknown name such as "none"
       fails instead. */
    CHECK(9, CALL2(o, 12, "unit", &v) == 0 && v == 42);
    CHECK(10, CALL1(o, 8, "unit") == 1);
    /* Attributes: a double takes two words, pushed low word first. */
    union {
        double d;
        uint32_t w[2];
    } gain = {2.5};
    char text[8] = "";
    double back = 0;
    int32_t on = 5;
    CHECK(12, CALL2(o, 11, "unit", 7) == 0 && CALL2(o, 12, "unit", &v) == 0 && v == 7);
    CHECK(13, CALL1(o, 8, "unit") == 0 && CALL2(o, 12, "none", &v) == fail && v == 7);
    CHECK(14, Call(o, 13, 3, W("gain"), gain.w[0], gain.w[1]) == 0 && CALL2(o, 14, "gain", &back) == 0 &&
                  back == 2.5);
    /* "volts" has five characters, so its terminator lands at index 5 of the 8 bytes offered. */
    CHECK(15, CALL2(o, 9, "name", "volts") == 0 && CALL3(o, 10, "name", 8, text) == 0 && text[0] == 'v' &&
                  text[5] == 0);
    CHECK(16, CALL2(o, 15, "on", 1) == 0 && CALL2(o, 16, "on", &on) == 0 && on == 1);
    /* The two calls balance, so the last slot 2 call on o, in check 36, expects 1. */
    CHECK(11, CALL0(o, 1) == 1 && CALL0(o, 2) == 2);

    Obj* a = NULL;
    CHECK(20, createArray(&a, 4) == 0 && a && a->methods == getTable(2));
    int32_t n = -1;
    CHECK(21, CALL1(a, 3, &n) == 0 && n == 0);
    Obj* item = NULL;
    CHECK(22, CALL2(a, 4, 0, &item) == fail);
    CHECK(23, CALL3(a, 6, 8, 3, 10) == fail);
    /* Makes three items of 10 samples each: index 2 is then the last valid one and index 3 must
       fail. */
    CHECK(24, CALL3(a, 6, 1, 3, 10) == 0);
    CHECK(25, CALL1(a, 3, &n) == 0 && n == 3);
    CHECK(26, CALL2(a, 4, 3, &item) == fail);
    CHECK(27, CALL2(a, 4, 2, &item) == 0 && item);
    CHECK(28, CALL2(item, 4, 0, &info) == 0 && info.sampleCount == 10 && info.dt == 1.0);
    Obj* same = NULL;
    CHECK(29, CALL2(a, 0, kArrayId, &same) == 0 && same == a);
    CHECK(30, CALL2(o, 0, kArrayId, &same) == fail);
    CHECK(31, CALL0(item, 2) == 1);
    Info infos[3];
    /* Fills three consecutive Info records in one call, so infos must have room for all of them. */
    CHECK(32, Call(a, 9, 3, 3, 0, W(infos)) == 0);
    CHECK(33, infos[0].object == NULL && infos[2].sampleCount == 10);
    CHECK(34, CALL0(a, 7) == 0 && CALL1(a, 3, &n) == 0 && n == 0);
    CHECK(35, CALL0(a, 2) == 1);
    CHECK(36, CALL0(o, 2) == 1);
    /* Always true itself; it is here to report a stack fault from check 36. */
    CHECK(99, 1);
    return 0;
}
