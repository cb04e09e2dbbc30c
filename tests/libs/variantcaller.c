/* External code driving variants as a library built from a VI does: values
 * are made and attributes handled through the compiled-code callback table
 * (cdecl), everything else through the variant's own table of 56 stdcall
 * slots, each called with exactly its listed arguments. After every slot
 * call the stack pointer must be what it was before the pushes (the callee
 * pops its own arguments). The string objects handed to the string slots
 * are this library's own. RunVariantCases answers 0, or the number of the
 * first check that failed (1000 + slot for a slot that left the stack
 * wrong). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "callchecked.h"

typedef struct Variant {
    const void* const* table;
    const uint8_t* td;
    uint8_t* data;
    void* attributes;
    int32_t refCount;
    int32_t lockCount;
} Variant;

typedef void** Handle;
typedef struct {
    Handle (*newHandle)(int32_t);
    int32_t (*disposeHandle)(Handle);
} Managers;

static int gBadSlot;
static uint32_t gSlotsCalled[2]; /* one bit per slot 0-55 */

/* Slot s of v with n argument words after this. */
static uint32_t CallSlot(Variant* v, int32_t s, int32_t n, const uint32_t* words) {
    uint32_t args[9];
    int32_t same = 0;
    args[0] = (uint32_t)(uintptr_t)v;
    memcpy(args + 1, words, (size_t)n * 4);
    uint32_t r = CallChecked(v->table[s], n + 1, args, &same);
    if (!same && !gBadSlot) gBadSlot = 1000 + s;
    gSlotsCalled[s / 32] |= 1u << (s % 32);
    return r;
}
#define W(x) ((uint32_t)(uintptr_t)(x))
static uint32_t S0(Variant* v, int32_t s) { return CallSlot(v, s, 0, NULL); }
static uint32_t S1(Variant* v, int32_t s, uint32_t a) { return CallSlot(v, s, 1, &a); }
static uint32_t S2(Variant* v, int32_t s, uint32_t a, uint32_t b) {
    uint32_t w[2] = {a, b};
    return CallSlot(v, s, 2, w);
}
static uint32_t SDouble(Variant* v, int32_t s, double x) {
    uint32_t w[2];
    memcpy(w, &x, 8);
    return CallSlot(v, s, 2, w);
}
static uint32_t S64(Variant* v, int32_t s, uint64_t x) {
    uint32_t w[2] = {(uint32_t)x, (uint32_t)(x >> 32)};
    return CallSlot(v, s, 2, w);
}
static uint32_t SFloats(Variant* v, int32_t s, float re, float im) {
    uint32_t w[2];
    memcpy(w, &re, 4);
    memcpy(w + 1, &im, 4);
    return CallSlot(v, s, 2, w);
}
static uint32_t SDoubles(Variant* v, int32_t s, double re, double im) {
    uint32_t w[4];
    memcpy(w, &re, 8);
    memcpy(w + 2, &im, 8);
    return CallSlot(v, s, 4, w);
}

#define CHECK(n, cond)                 \
    do {                               \
        if (gBadSlot) return gBadSlot; \
        if (!(cond)) return n;         \
    } while (0)

/* ---- this library's string object: the eight slots over a buffer ---- */
typedef struct {
    const void* const* table;
    int32_t length;
    uint8_t bytes[64];
} Text;
static int32_t __attribute__((stdcall)) TextFail(Text* t, void* a, void* b) {
    (void)t, (void)a, (void)b;
    return (int32_t)0x80004005u;
}
static int32_t __attribute__((stdcall)) TextZero(Text* t) {
    (void)t;
    return 0;
}
static uint8_t* __attribute__((stdcall)) TextBytes(Text* t) { return t->bytes; }
static int32_t __attribute__((stdcall)) TextLength(Text* t) { return t->length; }
static int32_t __attribute__((stdcall)) TextSetLength(Text* t, int32_t n, int32_t ignored) {
    (void)ignored;
    if (n < 0 || n > (int32_t)sizeof t->bytes) return (int32_t)0x80004005u;
    t->length = n;
    return 0;
}
static int32_t __attribute__((stdcall)) TextDestroy(Text* t, int32_t flags) {
    (void)flags;
    t->length = 0;
    return 0;
}
static const void* const kTextTable[8] = {(const void*)TextFail,   (const void*)TextZero,     (const void*)TextZero,
                                          (const void*)TextBytes,  (const void*)TextLength,   (const void*)TextBytes,
                                          (const void*)TextSetLength, (const void*)TextDestroy};
static void SetText(Text* t, const char* s) {
    t->table = kTextTable;
    t->length = (int32_t)strlen(s);
    memcpy(t->bytes, s, (size_t)t->length);
}

/* A flex source: slot 3 answers the address of a block, here the Boolean
 * true of the flex form. */
typedef struct {
    const void* const* table;
} FlexSource;
static const uint8_t kTrueBlock[8] = {8, 0, 0, 0, 0x02, 0x01, 0xFF, 0x00};
static const void* __attribute__((stdcall)) SourceBlock(FlexSource* s) {
    (void)s;
    return kTrueBlock;
}
static const void* const kSourceTable[8] = {(const void*)TextFail, (const void*)TextZero, (const void*)TextZero,
                                            (const void*)SourceBlock, 0, 0, 0, 0};

/* ---- TDs as external code writes them: {u16 size, code, flags, ...} ---- */
static const uint8_t kI32TD[4] = {4, 0, 0x03, 0};
static const uint8_t kDBLTD[4] = {4, 0, 0x0A, 0};
static const uint8_t kBoolTD[4] = {4, 0, 0x21, 0};
static const uint8_t kStringTD[8] = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
static const uint8_t kI32ArrayTD[14] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x03, 0};

enum { kSetFromData = 523, kGetData = 524, kSetAttr = 525, kGetAttr = 526, kDeleteAttr = 527, kListAttrs = 528 };
typedef int32_t (*SetFromDataFn)(const void*, const uint8_t* const*, int32_t, Variant**);
typedef int32_t (*GetDataFn)(Variant*, void*, const uint8_t* const*, int32_t);
typedef int32_t (*SetAttrFn)(Variant**, Handle, const void*, const uint8_t* const*, int32_t, uint8_t*);
typedef int32_t (*DeleteAttrFn)(Variant**, Handle, uint8_t*);
typedef int32_t (*ListAttrsFn)(Variant*, Handle*, Handle*);

static Variant* Make(void* const* cb, const void* value, const uint8_t* td) {
    Variant* v = NULL;
    const uint8_t* block = td;
    if (((SetFromDataFn)cb[kSetFromData])(value, &block, 0, &v) != 0) return NULL;
    return v;
}

static Handle NewText(const Managers* m, const char* s) {
    int32_t n = (int32_t)strlen(s);
    Handle h = m->newHandle(4 + n);
    if (h) {
        memcpy(*h, &n, 4);
        memcpy((uint8_t*)*h + 4, s, (size_t)n);
    }
    return h;
}

/* The slots whose answers do not depend on the value held. */
static int Placeholders(Variant* v) {
    const uint32_t fail = 0x80004005u, notImpl = 0x80004001u;
    void* out = &out;
    CHECK(70, S2(v, 0, 0, W(&out)) == fail && out == &out);
    CHECK(71, S1(v, 31, 5) == 1 && S1(v, 32, 5) == 1 && S1(v, 33, 5) == 1 && S1(v, 35, 5) == 1);
    uint32_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    CHECK(72, CallSlot(v, 36, 7, seven) == 1 && CallSlot(v, 37, 5, seven) == 1 && CallSlot(v, 38, 3, seven) == 1);
    CHECK(73, S2(v, 42, 1, 2) == 1 && S1(v, 43, 1) == 1 && S1(v, 45, 1) == 1);
    CHECK(74, S2(v, 44, 1, 2) == fail && S1(v, 46, 1) == 0 && S0(v, 47) == 0);
    out = &out;
    CHECK(75, S2(v, 48, 1, W(&out)) == fail && out == NULL);
    out = &out;
    CHECK(76, S2(v, 49, 1, W(&out)) == fail && out == NULL);
    out = &out;
    CHECK(77, S1(v, 50, W(&out)) == fail && out == NULL);
    for (int32_t s = 51; s <= 54; ++s) CHECK(78, S2(v, s, 1, 2) == notImpl);
    CHECK(79, S1(v, 3, 9) == 0 && v->lockCount == 1 && S0(v, 4) == 0 && v->lockCount == 0);
    CHECK(80, S0(v, 1) == 0 && v->refCount == 2 && S0(v, 2) == 0 && v->refCount == 1);
    return 0;
}

int RunVariantCases(void* const* cb, const Managers* m) {
    int r;
    int32_t i = 7;
    Variant* num = Make(cb, &i, kI32TD);
    CHECK(1, num && num->refCount == 1);
    if ((r = Placeholders(num)) != 0) return r;

    /* ---- numbers: converted into the type held, never changing it ---- */
    int32_t i32 = 0;
    uint32_t u32 = 0;
    CHECK(2, S1(num, 8, W(&i32)) == 0 && i32 == 7);
    CHECK(3, S1(num, 7, (uint32_t)-3) == 0 && S1(num, 8, W(&i32)) == 0 && i32 == -3);
    CHECK(4, S1(num, 9, 40) == 0 && S1(num, 10, W(&u32)) == 0 && u32 == 40);
    double d = 0, re = 9, im = 9;
    CHECK(5, SDouble(num, 15, 12.0) == 0 && S1(num, 16, W(&d)) == 0 && d == 12.0);
    CHECK(6, S1(num, 8, W(&i32)) == 0 && i32 == 12 && num->td[2] == 0x03);
    int64_t i64 = 5;
    CHECK(7, S64(num, 11, 0x100000002ull) == 8383 && S1(num, 12, W(&i64)) == 8383 && i64 == 5);
    CHECK(8, S64(num, 13, 1) == 8383 && S1(num, 14, W(&i64)) == 8383);
    float fre = 9, fim = 9;
    CHECK(9, SFloats(num, 17, 3.0f, 4.0f) == 0 && S2(num, 18, W(&fre), W(&fim)) == 0 && fre == 3.0f && fim == 0.0f);
    CHECK(10, SDoubles(num, 19, 5.0, 6.0) == 0 && S2(num, 20, W(&re), W(&im)) == 0 && re == 5.0 && im == 0.0);
    int32_t b = 9;
    CHECK(11, S1(num, 5, 1) == 8383 && S1(num, 6, W(&b)) == 8383 && b == 0);
    Text text;
    SetText(&text, "abc");
    CHECK(12, S1(num, 21, W(&text)) == 8383 && S1(num, 22, W(&text)) == 8383);
    for (int32_t s = 23; s <= 26; ++s) CHECK(13, S1(num, s, 1) == 8383);
    CHECK(14, S0(num, 39) == 0 && S0(num, 40) == 0 && (int32_t)S1(num, 41, 0) == -1);
    /* The flex type depends on the form's writer; only the stack counts. */
    (void)S0(num, 34);

    /* ---- a Boolean and a DBL, and copies between variants ---- */
    uint8_t no = 0;
    Variant* flag = Make(cb, &no, kBoolTD);
    CHECK(20, flag && S1(flag, 5, 2) == 0 && S1(flag, 6, W(&b)) == 0 && b == 1);
    CHECK(21, S1(flag, 5, 0) == 0 && S1(flag, 6, W(&b)) == 0 && b == 0);
    double x = 2.5;
    Variant* dbl = Make(cb, &x, kDBLTD);
    CHECK(22, dbl && S1(dbl, 16, W(&d)) == 0 && d == 2.5);
    CHECK(23, SDoubles(dbl, 19, -1.5, 8.0) == 0 && S1(dbl, 16, W(&d)) == 0 && d == -1.5);
    CHECK(24, S1(dbl, 27, W(num)) == 0 && num->td[2] == 0x0A && S1(num, 16, W(&d)) == 0 && d == -1.5);
    CHECK(25, S1(flag, 28, W(dbl)) == 0 && flag->td[2] == 0x0A && S1(flag, 16, W(&d)) == 0 && d == -1.5);
    CHECK(26, S1(dbl, 27, W(dbl)) == 0 && S1(dbl, 28, W(dbl)) == 0);
    double got = 0;
    const uint8_t* dblBlock = kDBLTD;
    CHECK(27, ((GetDataFn)cb[kGetData])(flag, &got, &dblBlock, 0) == 0 && got == -1.5);

    /* ---- a string through this library's string objects ---- */
    Handle none = NULL;
    Variant* str = Make(cb, &none, kStringTD);
    CHECK(30, str != NULL);
    SetText(&text, "from outside");
    CHECK(31, S1(str, 21, W(&text)) == 0);
    Text back;
    SetText(&back, "");
    CHECK(32, S1(str, 22, W(&back)) == 0 && back.length == 12 && memcmp(back.bytes, "from outside", 12) == 0);
    for (int32_t s = 23; s <= 26; ++s) CHECK(33, S1(str, s, 1) == 0);
    Text sink;
    SetText(&sink, "");
    /* The flex writer and reader may or may not be there: only the stack. */
    (void)S1(str, 30, W(&sink));
    FlexSource source = {kSourceTable};
    (void)S1(flag, 29, W(&source));

    /* ---- an array ---- */
    Handle arr = m->newHandle(16);
    CHECK(40, arr != NULL);
    int32_t cells[4] = {3, 10, 20, 30};
    memcpy(*arr, cells, 16);
    Variant* array = Make(cb, &arr, kI32ArrayTD);
    m->disposeHandle(arr);
    CHECK(41, array && S0(array, 39) == 1 && S0(array, 40) == 3 && S1(array, 41, 0) == 3);
    CHECK(42, (int32_t)S1(array, 41, 1) == -1 && (int32_t)S1(array, 41, (uint32_t)-1) == -1);
    CHECK(43, S1(array, 8, W(&i32)) == 8383);

    /* ---- attributes through the callback table ---- */
    Handle name = NewText(m, "gain");
    CHECK(50, name != NULL);
    uint8_t replaced = 9, found = 9, done = 9;
    double value = 4.25, out = 0;
    const uint8_t* block = kDBLTD;
    CHECK(51, ((SetAttrFn)cb[kSetAttr])(&str, name, &value, &block, 0, &replaced) == 0 && replaced == 0);
    value = 8.5;
    CHECK(52, ((SetAttrFn)cb[kSetAttr])(&str, name, &value, &block, 0, &replaced) == 0 && replaced == 1);
    CHECK(53, ((SetAttrFn)cb[kGetAttr])(&str, name, &out, &block, 0, &found) == 0 && found == 1 && out == 8.5);
    Handle names = NULL;
    CHECK(54, ((ListAttrsFn)cb[kListAttrs])(str, &names, NULL) == 0 && names && *(int32_t*)*names == 1);
    Handle listed = ((Handle*)((uint8_t*)*names + 4))[0];
    CHECK(55, *(int32_t*)*listed == 4 && memcmp((uint8_t*)*listed + 4, "gain", 4) == 0);
    m->disposeHandle(listed);
    m->disposeHandle(names);
    CHECK(56, ((DeleteAttrFn)cb[kDeleteAttr])(&str, name, &done) == 0 && done == 1);
    CHECK(57, ((SetAttrFn)cb[kGetAttr])(&str, name, &out, &block, 0, &found) == 90 && found == 0);
    /* An attribute left on for the release to free. */
    CHECK(58, ((SetAttrFn)cb[kSetAttr])(&num, name, &value, &block, 0, &replaced) == 0 && num->attributes);
    m->disposeHandle(name);

    /* ---- release: the count reaches 0 and the variant frees itself;
     * slot 55 directly for the others ---- */
    CHECK(60, S0(num, 2) == 0);
    CHECK(61, S0(str, 2) == 0);
    CHECK(62, S1(flag, 55, 1) == 0);
    CHECK(63, S1(dbl, 55, 1) == 0 && S1(array, 55, 1) == 0);
    CHECK(64, gSlotsCalled[0] == 0xFFFFFFFFu && gSlotsCalled[1] == 0x00FFFFFFu);
    CHECK(99, 1);
    return 0;
}
