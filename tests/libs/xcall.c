/* Functions that external calls reach: each records the bytes of its
 * arguments as it sees them and answers a fixed value of its result type,
 * so that two callers (the engine and an independent one) can be shown to
 * pass and read the same. Built twice over: the plain names are cdecl,
 * the "_s" names the same functions as stdcall. */
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static unsigned char gRecord[512];
static int gRecordLen;

EXPORT const unsigned char* XcallRecord(int* len) {
    *len = gRecordLen;
    return gRecord;
}
EXPORT void XcallReset(void) {
    memset(gRecord, 0, sizeof gRecord);
    gRecordLen = 0;
}

static void Put(const void* p, int n) {
    if (gRecordLen + n > (int)sizeof gRecord) return;
    memcpy(gRecord + gRecordLen, p, n);
    gRecordLen += n;
}
#define PUT(v) Put(&(v), sizeof(v))
/* An extended value is 10 bytes; the other two of its 12 are padding. */
#define PUTEXT(v) Put(&(v), 10)

typedef struct {
    int32_t a;
    double b;
    uint8_t c;
} Cluster;
typedef struct {
    int32_t a, b, c;
} Triple;

/* Each function exists as cdecl NAME and stdcall NAME_s. */
#define TWIN(ret, name, params, ...)                      \
    EXPORT ret name params __VA_ARGS__                    \
    EXPORT __attribute__((stdcall)) ret name##_s params __VA_ARGS__

TWIN(void, x_void_i8, (int8_t a), { PUT(a); })
TWIN(int8_t, x_i8_u8, (uint8_t a), { PUT(a); return -1; })
TWIN(uint8_t, x_u8_i16, (int16_t a), { PUT(a); return 0xFF; })
TWIN(int16_t, x_i16_u16, (uint16_t a), { PUT(a); return -2; })
TWIN(uint16_t, x_u16_i32, (int32_t a), { PUT(a); return 0xFFFE; })
TWIN(int32_t, x_i32_u32, (uint32_t a), { PUT(a); return -3; })
TWIN(uint32_t, x_u32_i64, (int64_t a), { PUT(a); return 0xFFFFFFFDu; })
TWIN(int64_t, x_i64_u64, (uint64_t a), { PUT(a); return -0x123456789LL; })
TWIN(uint64_t, x_u64_bool, (uint8_t a), { PUT(a); return 0xFEDCBA9876543210ULL; })
TWIN(float, x_sgl_sgl, (float a), { PUT(a); return -1.5f; })
TWIN(double, x_dbl_dbl, (double a), { PUT(a); return 1.0 / 3.0; })
TWIN(long double, x_ext_ext, (long double a), { PUTEXT(a); return 1.0L / 3.0L; })
/* A pointer written back, and answered. */
TWIN(int32_t*, x_ptr_ptr, (int32_t* p), {
    PUT(*p);
    *p = *p * 2 + 1;
    return p;
})
/* Array data as the engine hands it over (the handle's data, count first). */
TWIN(int32_t, x_array, (double* data, int32_t n), {
    PUT(n);
    for (int32_t i = 0; i < n; ++i) {
        PUT(data[i]);
        data[i] = -data[i];
    }
    return n;
})
TWIN(double, x_cluster, (Cluster* c), {
    PUT(c->a);
    PUT(c->b);
    PUT(c->c);
    c->a += 1;
    return c->b * 2;
})
TWIN(double, x_mixed,
     (int8_t a, double b, uint16_t c, float d, int64_t e, long double f, uint8_t g, int32_t* h, uint32_t i,
      double j, int16_t k, uint64_t l),
     {
         PUT(a);
         PUT(b);
         PUT(c);
         PUT(d);
         PUT(e);
         PUTEXT(f);
         PUT(g);
         PUT(*h);
         PUT(i);
         PUT(j);
         PUT(k);
         PUT(l);
         return b + j;
     })
/* Four words, for the call's own cost. */
TWIN(int32_t, x_four, (int32_t a, int32_t b, int32_t c, int32_t d), { return a + b + c + d; })
/* Eight arguments of the usual kinds. */
TWIN(double, x_eight,
     (int32_t a, double b, int32_t c, float d, uint32_t e, double f, int16_t g, int32_t* h),
     { return a + b + c + d + e + f + g + (h ? *h : 0); })

/* A struct answered by value (a hidden pointer the callee pops). */
TWIN(Triple, x_triple, (int32_t a), {
    PUT(a);
    Triple t = {a, a + 1, a + 2};
    return t;
})

/* Keeps a 16-byte aligned SSE local: movaps faults on a misaligned stack. */
TWIN(double, x_movaps, (double a, double b), {
    __m128d v[2] __attribute__((aligned(16)));
    volatile __m128d* pv = v;
    pv[0] = _mm_set_pd(a, b);
    pv[1] = _mm_add_pd(pv[0], pv[0]);
    double out[2];
    _mm_storeu_pd(out, pv[1]);
    return out[0] + out[1];
})

/* Break the x87 state compiled code needs. */
EXPORT void x_set_cw(uint32_t cw) {
    uint16_t w = (uint16_t)cw;
    __asm__ volatile("fldcw %0" : : "m"(w));
}
EXPORT void x_leave_st0(void) { __asm__ volatile("fld1"); }
EXPORT int32_t x_fault(volatile int32_t* p) { return *p; }
/* A routine of the external-call slot: routine(base). */
EXPORT void x_store_base(uint8_t* base) { *(uint32_t*)(base + 0x200) = 0x5EED; }
/* Routines of the external-call slot that fault, or break the x87 state. */
EXPORT void x_null(void* base) {
    (void)base;
    *(volatile int32_t*)0 = 1;
}
EXPORT void x_break_fpu(void* base) {
    (void)base;
    uint16_t w = 0x27F;
    __asm__ volatile("fldcw %0\n\tfldpi" : : "m"(w));
}

/* The engine's compatibility table, handed over whenever the engine looks
 * a function of this library up. */
typedef int32_t (*Routine)();
static Routine* gTable;
EXPORT void __attribute__((stdcall)) PatchQVRTGlobal(Routine* table) { gTable = table; }

/* Grows a handle of a 1-D DBL array to n elements through the table's slot
 * 887 and fills it with 0, 0.5, 1, ...; -1 without a table. */
TWIN(int32_t, x_grow, (void*** h, int32_t n), {
    PUT(n);
    if (!gTable) return -1;
    int32_t err = ((int32_t (*)(int32_t, int32_t, void***, int32_t))gTable[887])(0x0A, 1, h, n);
    if (err) return err;
    int32_t* count = (int32_t*)**h;
    *count = n;
    double* d = (double*)(count + 1);
    for (int32_t i = 0; i < n; ++i) d[i] = i * 0.5;
    return 0;
})

/* A series of like functions, told apart by their number in the record. */
#define SERIES(k)                                                           \
    TWIN(int32_t, x_series##k, (int32_t a, double b), {                     \
        int32_t n = k;                                                      \
        PUT(n);                                                             \
        PUT(a);                                                             \
        PUT(b);                                                             \
        return a * 3 + n;                                                   \
    })
SERIES(0)
SERIES(1)
SERIES(2)
SERIES(3)
SERIES(4)
SERIES(5)
SERIES(6)
SERIES(7)
SERIES(8)
SERIES(9)
SERIES(10)
SERIES(11)
