// Short, C and long strings. The checks of the list and
// line-end routines report under the source name "support2", the component
// these routines belong to.
#include "mgsource/mgstring.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/numkind.h"
#include "mgsource/memory.h"

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define MG_STR_SSE2 1
#endif

namespace {

constexpr char kSrc[] = "support2";
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

inline int32_t Low(int32_t c) { return ToLower(c); }

// The file manager's NextCharOffset: on the board every character is one
// byte, and the matcher's position sets rely on it.
inline int32_t CharLen(const uint8_t*) { return 1; }

// ---- first difference of two byte ranges ----

int32_t FirstDiffScalar(const uint8_t* a, const uint8_t* b, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t x, y;
        memcpy(&x, a + i, 4);
        memcpy(&y, b + i, 4);
        if (x != y) break;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

#ifdef MG_STR_SSE2
bool HaveSse2() {
    static int have = -1;  // computed once; every thread computes the same value
    int h = __atomic_load_n(&have, __ATOMIC_RELAXED);
    if (h < 0) {
        __builtin_cpu_init();
        h = __builtin_cpu_supports("sse2") ? 1 : 0;
        __atomic_store_n(&have, h, __ATOMIC_RELAXED);
    }
    return h != 0;
}

__attribute__((target("sse2"))) inline __m128i Eq16(const uint8_t* a, const uint8_t* b) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}

__attribute__((target("sse2"))) int32_t FirstDiffSse2(const uint8_t* a, const uint8_t* b, int32_t n) {
    int32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i e = _mm_and_si128(_mm_and_si128(Eq16(a + i, b + i), Eq16(a + i + 16, b + i + 16)),
                                  _mm_and_si128(Eq16(a + i + 32, b + i + 32), Eq16(a + i + 48, b + i + 48)));
        if (_mm_movemask_epi8(e) != 0xFFFF) break;  // the loops below find the byte
    }
    for (; i + 32 <= n; i += 32) {
        __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
        if (_mm_movemask_epi8(_mm_and_si128(e0, e1)) != 0xFFFF) {
            uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(e0));
            if (m0 != 0xFFFF) return i + __builtin_ctz(~m0);
            return i + 16 + __builtin_ctz(~static_cast<uint32_t>(_mm_movemask_epi8(e1)));
        }
    }
    for (; i + 16 <= n; i += 16) {
        uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)))));
        if (m != 0xFFFF) return i + __builtin_ctz(~m);
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}
#endif

// The index of the first differing byte, n when the ranges are equal.
inline int32_t FirstDiff(const uint8_t* a, const uint8_t* b, int32_t n) {
#ifdef MG_STR_SSE2
    if (n >= 16 && HaveSse2()) return FirstDiffSse2(a, b, n);
#endif
    return FirstDiffScalar(a, b, n);
}

// ---- C-string comparison steps ----

// One step of the StrCmp rules; true when the result is decided.
inline bool CStep(uint8_t ca, uint8_t cb, int32_t* r) {
    if (ca == 0) {
        *r = -static_cast<int32_t>(cb);
        return true;
    }
    if (cb == 0) {
        *r = 1;
        return true;
    }
    if (ca != cb) {
        *r = static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
        return true;
    }
    return false;
}

inline bool CCaseStep(uint8_t ca, uint8_t cb, int32_t* r) {
    if (ca == 0) {
        *r = -static_cast<int32_t>(cb);
        return true;
    }
    if (cb == 0) {
        *r = 1;
        return true;
    }
    int32_t la = Low(ca), lb = Low(cb);
    if (la != lb) {
        *r = la - lb;
        return true;
    }
    return false;
}

int32_t StrCmpScalar(const uint8_t* a, const uint8_t* b) {
    for (int32_t r;; ++a, ++b)
        if (CStep(*a, *b, &r)) return r;
}

#if defined(MG_STR_SSE2) && !defined(RTCORE_SANITIZED)
// Sixteen bytes at a time. The loads of a are aligned, so they never leave
// the page of a's NUL; b's unaligned load is made only when it stays inside
// one page, else those 16 bytes go one by one. The bytes read beyond a NUL
// are never used, but the sanitizer builds would see them, so they use the
// scalar loop.
__attribute__((target("sse2"))) int32_t StrCmpSse2(const uint8_t* a, const uint8_t* b) {
    int32_t r = 0;
    while (reinterpret_cast<uintptr_t>(a) & 15) {
        if (CStep(*a, *b, &r)) return r;
        ++a;
        ++b;
    }
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
        if ((reinterpret_cast<uintptr_t>(b) & 4095) > 4096 - 16) {
            for (int k = 0; k < 16; ++k, ++a, ++b)
                if (CStep(*a, *b, &r)) return r;
            continue;
        }
        __m128i va = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        // equal and not a's NUL
        __m128i go = _mm_andnot_si128(_mm_cmpeq_epi8(va, zero), _mm_cmpeq_epi8(va, vb));
        uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(go));
        if (m != 0xFFFF) {
            int i = __builtin_ctz(~m);
            CStep(a[i], b[i], &r);
            return r;
        }
        a += 16;
        b += 16;
    }
}
#endif

// ---- long-string helpers ----

inline int32_t Count(const LStr* s) { return s && s->cnt > 0 ? s->cnt : 0; }

// The LStrCmp rules over two byte ranges; a null pointer is empty.
int32_t RangeCmp(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, bool ignoreCase) {
    if (na < 0) na = 0;
    if (nb < 0) nb = 0;
    if (!a) na = 0;
    if (!b) nb = 0;
    if (a == b && na == nb) return 0;
    if (!a || !b) {
        if (!a && !b) return 0;
        if (!a) return nb ? -1 : 0;
        return na ? 1 : 0;
    }
    int32_t n = na < nb ? na : nb;
    if (!ignoreCase) {
        int32_t i = FirstDiff(a, b, n);
        if (i < n) return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            int32_t la = Low(a[i]), lb = Low(b[i]);
            if (la != lb) return la - lb;
        }
    }
    return na - nb;
}

inline const uint8_t* Body(const LStr* s) { return s ? s->str : nullptr; }

int32_t LCmp(const LStr* a, const LStr* b, bool ignoreCase) {
    if (a == b) return 0;
    return RangeCmp(Body(a), Count(a), Body(b), Count(b), ignoreCase);
}

int32_t HCmp(LStrHandle a, LStrHandle b, bool ignoreCase) {
    const LStr* pa = a ? *a : nullptr;
    const LStr* pb = b ? *b : nullptr;
    int32_t ca = Count(pa), cb = Count(pb);
    if (ca == 0 || cb == 0) return ca - cb;
    return LCmp(pa, pb, ignoreCase);
}

int32_t PCmp(ConstPStr a, ConstPStr b, bool ignoreCase) {
    if (a == b) return 0;
    int32_t na = a ? a[0] : 0, nb = b ? b[0] : 0;
    int32_t n = na < nb ? na : nb;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t x = a[i], y = b[i];
        if (ignoreCase) {
            x = Low(x);
            y = Low(y);
        }
        if (x != y) return x - y;
    }
    return na - nb;
}

inline int32_t GetSize(UHandle h, bool inAZ) { return inAZ ? AZGetHandleSize(h) : DSGetHandleSize(h); }
inline MgErr SetSize(UHandle h, int32_t size, bool inAZ) {
    return inAZ ? AZSetHandleSize(h, size) : DSSetHandleSize(h, size);
}

inline UHandle H(LStrHandle h) { return reinterpret_cast<UHandle>(h); }
inline UHandle H(CPStrHandle h) { return reinterpret_cast<UHandle>(h); }

// ---- short-string lists ----

inline int32_t ListCount(const CPStr* p) { return p->cnt > 0 ? p->cnt : 0; }

// Byte offset of the index-th string (index <= count).
int32_t ListOffset(const CPStr* p, int32_t index) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    int32_t off = 4;
    for (int32_t i = 0; i < index; ++i) off += 1 + b[off];
    return off;
}

// The checks of the list and line-end routines: the handle, its data and the string.
bool ListOK(CPStrHandle h, int32_t line) {
    if (h && *h) return true;
    DBAssert(kSrc, line, "CPStr handle is null", kEmptyCtx);
    return false;
}
bool StringOK(ConstPStr s, int32_t line) {
    if (s) return true;
    DBAssert(kSrc, line, "PStr is null", kEmptyCtx);
    return false;
}

// ---- line ends ----

inline uint32_t GetCh(const uint8_t* p, int32_t i, int32_t cs) {
    if (cs == 1) return p[i];
    uint16_t v;
    memcpy(&v, p + 2 * i, 2);
    return v;
}
inline void PutCh(uint8_t* p, int32_t i, int32_t cs, uint32_t c) {
    if (cs == 1) {
        p[i] = static_cast<uint8_t>(c);
        return;
    }
    uint16_t v = static_cast<uint16_t>(c);
    memcpy(p + 2 * i, &v, 2);
}
inline bool IsEnd(uint32_t c) { return c == kCR || c == kLF; }
inline uint32_t Partner(uint32_t c) { return c == kCR ? kLF : kCR; }

}  // namespace

// ---- bytes that a resize may move ----

SafeSource::SafeSource(UHandle h, int32_t blockSize, const void* src, int32_t n)
    : src_(static_cast<const uint8_t*>(src)) {
    const uint8_t* q = src_;
    if (n > 0 && h && *h && q >= *h && q < *h + blockSize) {
        copy_ = DSNewPtr(n);
        if (copy_) memcpy(copy_, src, static_cast<size_t>(n));
        failed_ = !copy_;
        src_ = copy_;
    }
}

SafeSource::~SafeSource() {
    if (copy_) DSDisposePtr(copy_);
}

// ===================== C-support routines =====================

extern "C" int32_t Abs(int32_t x) {
    uint32_t u = static_cast<uint32_t>(x);
    return static_cast<int32_t>(x < 0 ? 0u - u : u);
}
extern "C" int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
extern "C" int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

extern "C" Bool32 IsDigit(int32_t c) {
    c &= 0xFF;
    return c >= '0' && c <= '9';
}
extern "C" Bool32 IsAlpha(int32_t c) {
    c &= 0xFF;
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
extern "C" Bool32 IsPunct(int32_t c) {
    c &= 0xFF;
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
extern "C" Bool32 IsLower(int32_t c) {
    c &= 0xFF;
    return c != ToUpper(c);
}
extern "C" Bool32 IsUpper(int32_t c) {
    c &= 0xFF;
    return c != ToLower(c);
}
extern "C" int32_t ToLower(int32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
extern "C" int32_t ToUpper(int32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

extern "C" int32_t StrLen(ConstCStr s) { return static_cast<int32_t>(strlen(s)); }

extern "C" int32_t StrCat(CStr dst, ConstCStr src) {
    size_t la = strlen(dst), lb = strlen(src);
    memmove(dst + la, src, lb + 1);
    return static_cast<int32_t>(la + lb);
}

extern "C" CStr StrCpy(CStr dst, ConstCStr src) {
    memmove(dst, src, strlen(src) + 1);
    return dst;
}

extern "C" CStr StrNCpy(CStr dst, ConstCStr src, int32_t n) {
    int32_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

extern "C" int32_t StrCmp(ConstCStr a, ConstCStr b) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
#if defined(MG_STR_SSE2) && !defined(RTCORE_SANITIZED)
    if (HaveSse2()) return StrCmpSse2(p, q);
#endif
    return StrCmpScalar(p, q);
}

extern "C" int32_t StrNCmp(ConstCStr a, ConstCStr b, int32_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
    int32_t r;
    for (int32_t i = 0; i < n; ++i)
        if (CStep(p[i], q[i], &r)) return r;
    return 0;
}

extern "C" Bool32 StrNEqual(ConstCStr a, ConstCStr b, int32_t n) { return StrNCmp(a, b, n) == 0; }

extern "C" int32_t CStrCaseCmp(ConstCStr a, ConstCStr b) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
    for (int32_t r;; ++p, ++q)
        if (CCaseStep(*p, *q, &r)) return r;
}

extern "C" int32_t CStrNCaseCmp(ConstCStr a, ConstCStr b, int32_t n) { return StrNCaseCmp(a, b, n); }

extern "C" int32_t StrNCaseCmp(ConstCStr a, ConstCStr b, int32_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
    int32_t r;
    for (int32_t i = 0; i < n; ++i)
        if (CCaseStep(p[i], q[i], &r)) return r;
    return 0;
}

extern "C" Bool32 StrNCaseEqual(ConstCStr a, ConstCStr b, int32_t n) { return StrNCaseCmp(a, b, n) == 0; }

// The difference of the first differing bytes, as unsigned values.
extern "C" int32_t BlockCmp(const void* a, const void* b, int32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(a);
    const uint8_t* q = static_cast<const uint8_t*>(b);
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return static_cast<int32_t>(p[i]) - static_cast<int32_t>(q[i]);
    }
    return 0;
}

extern "C" MgErr LinkDdeCallback(void) { return mgNotSupported; }

// ===================== Short strings =====================

extern "C" PStr PStrCpy(PStr dst, ConstPStr src) {
    memmove(dst, src, static_cast<size_t>(src[0]) + 1);
    return dst;
}

extern "C" int32_t PStrCat(PStr dst, ConstPStr src) {
    int32_t la = dst[0], n = src[0];
    if (n > 255 - la) n = 255 - la;
    memmove(dst + 1 + la, src + 1, static_cast<size_t>(n));
    dst[0] = static_cast<uint8_t>(la + n);
    return la + n;
}

extern "C" PStr PStrNCpy(PStr dst, ConstPStr src, int32_t n) {
    if (n < 1) return dst;  // no room even for the length byte
    int32_t m = src[0] + 1;
    if (m > n) m = n;
    memmove(dst, src, static_cast<size_t>(m));
    dst[0] = static_cast<uint8_t>(m - 1);
    return dst;
}

extern "C" int32_t PStrCmp(ConstPStr a, ConstPStr b) { return PCmp(a, b, false); }
extern "C" int32_t PStrCaseCmp(ConstPStr a, ConstPStr b) { return PCmp(a, b, true); }
extern "C" Bool32 PStrEqual(ConstPStr a, ConstPStr b) {
    return (a ? a[0] : 0) == (b ? b[0] : 0) && PCmp(a, b, false) == 0;
}
extern "C" Bool32 PStrCaseEqual(ConstPStr a, ConstPStr b) {
    return (a ? a[0] : 0) == (b ? b[0] : 0) && PCmp(a, b, true) == 0;
}
extern "C" int32_t PPStrCmp(const ConstPStr* a, const ConstPStr* b) { return PCmp(*a, *b, false); }
extern "C" int32_t PPStrCaseCmp(const ConstPStr* a, const ConstPStr* b) { return PCmp(*a, *b, true); }

extern "C" int32_t PToCStr(ConstPStr src, CStr dst) {
    int32_t n = src ? src[0] : 0;
    if (n) memmove(dst, src + 1, static_cast<size_t>(n));
    dst[n] = 0;
    return n;
}

extern "C" int32_t CToPStr(ConstCStr src, PStr dst) {
    int32_t n = src ? static_cast<int32_t>(strnlen(src, 255)) : 0;
    if (n) memmove(dst + 1, src, static_cast<size_t>(n));
    dst[0] = static_cast<uint8_t>(n);
    return n;
}

extern "C" PStr PStrDup(ConstPStr src) {
    if (!src) return nullptr;
    int32_t size = src[0] + 1;
    PStr p = DSNewPtr(size);
    if (!p) {
        DBPrintf("PStrDup FAILED:%p, size %ld, %lx", src, static_cast<long>(size), 0L);
        return nullptr;
    }
    memcpy(p, src, static_cast<size_t>(size));
    return p;
}

// PJW (ELF) hash; with ignoreCase, of the upper-cased bytes.
extern "C" uint32_t PStrHash(ConstPStr s, Bool32 ignoreCase) {
    if (!s) return 0;
    uint32_t h = 0;
    for (int32_t i = 1; i <= s[0]; ++i) {
        uint32_t c = ignoreCase ? static_cast<uint32_t>(ToUpper(s[i])) : s[i];
        h = (h << 4) + c;
        uint32_t g = h & 0xF0000000u;
        if (g) h = (h ^ (g >> 24)) & 0x0FFFFFFFu;
    }
    return h;
}

// ===================== Long strings =====================

extern "C" int32_t LStrCmp(const LStr* a, const LStr* b) { return LCmp(a, b, false); }
extern "C" int32_t LStrCaseCmp(const LStr* a, const LStr* b) { return LCmp(a, b, true); }
extern "C" int32_t HLStrCmp(LStrHandle a, LStrHandle b) { return HCmp(a, b, false); }
extern "C" int32_t HLStrCaseCmp(LStrHandle a, LStrHandle b) { return HCmp(a, b, true); }

extern "C" int32_t BufLenCmp(const void* a, int32_t na, const void* b, int32_t nb) {
    return RangeCmp(static_cast<const uint8_t*>(a), na, static_cast<const uint8_t*>(b), nb, false);
}
extern "C" int32_t BufLenCaseCmp(const void* a, int32_t na, const void* b, int32_t nb) {
    return RangeCmp(static_cast<const uint8_t*>(a), na, static_cast<const uint8_t*>(b), nb, true);
}

extern "C" int32_t LToPStr(const LStr* src, PStr dst) {
    int32_t n = Count(src);
    if (n > 255) n = 255;
    if (n) memmove(dst + 1, src->str, static_cast<size_t>(n));
    dst[0] = static_cast<uint8_t>(n);
    return n;
}

extern "C" int32_t PToLStr(ConstPStr src, LStr* dst) {
    int32_t n = src ? src[0] : 0;
    if (n) memmove(dst->str, src + 1, static_cast<size_t>(n));
    dst->cnt = n;
    return n;
}

extern "C" int32_t LStrToCStr(const LStr* src, CStr dst) {
    int32_t n = Count(src);
    if (n) memmove(dst, src->str, static_cast<size_t>(n));
    dst[n] = 0;
    return n;
}

extern "C" int32_t CStrToLStr(ConstCStr src, LStr* dst) {
    int32_t n = src ? static_cast<int32_t>(strlen(src)) : 0;
    if (n) memmove(dst->str, src, static_cast<size_t>(n));
    dst->cnt = n;
    return n;
}

extern "C" MgErr LStrHSet(LStrHandle* ph, int32_t len, const void* bytes) {
    if (!ph) return mgArgErr;
    if (len == 0 || !bytes) {
        if (*ph) DSDisposeHandle(H(*ph));
        *ph = nullptr;
        return noErr;
    }
    if (len < 0) return mgArgErr;
    if (len > INT32_MAX - 4) return mFullErr;
    if (*ph) {
        SafeSource src(H(*ph), DSGetHandleSize(H(*ph)), bytes, len);
        if (src.Failed()) return mFullErr;
        MgErr err = DSSetHandleSize(H(*ph), len + 4);
        if (err) return err;
        memmove((**ph)->str, src.Bytes(), static_cast<size_t>(len));
    } else {
        UHandle h = DSNewHandle(len + 4);
        if (!h) return mFullErr;
        *ph = reinterpret_cast<LStrHandle>(h);
        memcpy((**ph)->str, bytes, static_cast<size_t>(len));
    }
    (**ph)->cnt = len;
    return noErr;
}

extern "C" MgErr LStrHAppend(LStrHandle h, const LStr* s) {
    if (!h || !*h) return mgArgErr;
    int32_t n = Count(s);
    if (n == 0) return noErr;
    int32_t cnt = Count(*h);
    int64_t newCnt = static_cast<int64_t>(cnt) + n;
    if (newCnt > INT32_MAX - 4) return mFullErr;
    int32_t block = DSGetHandleSize(H(h));
    if (block < newCnt + 4) {
        SafeSource src(H(h), block, s->str, n);
        if (src.Failed()) return mFullErr;
        MgErr err = DSSetHandleSize(H(h), static_cast<int32_t>(newCnt + 4));
        if (err) return err;
        memmove((*h)->str + cnt, src.Bytes(), static_cast<size_t>(n));
    } else {
        memmove((*h)->str + cnt, s->str, static_cast<size_t>(n));
    }
    (*h)->cnt = static_cast<int32_t>(newCnt);
    return noErr;
}

extern "C" MgErr LStrHAppendTrim(LStrHandle h, const LStr* s) {
    MgErr err = LStrHAppend(h, s);
    if (err) return err;
    return DSSetHandleSize(H(h), Count(*h) + 4);
}

extern "C" MgErr LStrHAppendCStr(LStrHandle* ph, ConstCStr s, Bool32 inAZ) {
    if (!ph || !*ph || !**ph || !s) return noErr;
    UHandle h = H(*ph);
    size_t len = strlen(s);
    int32_t cnt = Count(**ph);
    if (static_cast<uint64_t>(cnt) + len > static_cast<uint64_t>(INT32_MAX - 4)) return mFullErr;
    int32_t n = static_cast<int32_t>(len);
    SafeSource src(h, GetSize(h, inAZ), s, n);
    if (src.Failed()) return mFullErr;
    MgErr err = SetSize(h, cnt + n + 4, inAZ);
    if (err) return err;
    if (n) memmove((**ph)->str + cnt, src.Bytes(), static_cast<size_t>(n));
    (**ph)->cnt = cnt + n;
    return noErr;
}

extern "C" MgErr LStrHAppendNul(LStrHandle h, Bool32 inDS) {
    if (!h || !*h) return mgArgErr;
    bool inAZ = !inDS;
    int32_t cnt = Count(*h);
    int64_t size = static_cast<int64_t>(GetSize(H(h), inAZ)) + 1;
    if (size < static_cast<int64_t>(cnt) + 5) size = static_cast<int64_t>(cnt) + 5;  // a block short of its count
    if (size > INT32_MAX) return mFullErr;
    MgErr err = SetSize(H(h), static_cast<int32_t>(size), inAZ);
    if (err) return err;
    (*h)->str[cnt] = 0;
    (*h)->cnt = cnt + 1;
    return noErr;
}

extern "C" void UpperLStr(LStrHandle h) {
    if (h && *h) UpperBuf((*h)->str, (*h)->cnt);
}
extern "C" void LowerLStr(LStrHandle h) {
    if (h && *h) LowerBuf((*h)->str, (*h)->cnt);
}
extern "C" void UpperBuf(void* p, int32_t len) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int32_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(ToUpper(b[i]));
}
extern "C" void LowerBuf(void* p, int32_t len) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int32_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(ToLower(b[i]));
}

// ===================== Concatenated short-string lists =====================

extern "C" int32_t CPStrSize(const CPStr* p) {
    if (!p) return 0;
    return ListOffset(p, ListCount(p));
}

extern "C" int32_t CPStrCmp(const CPStr* a, const CPStr* b) {
    int32_t na = ListCount(a), nb = ListCount(b);
    int32_t n = na < nb ? na : nb;
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a) + 4;
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b) + 4;
    for (int32_t i = 0; i < n; ++i) {
        int32_t r = PStrCmp(pa, pb);
        if (r) return r;
        pa += 1 + pa[0];
        pb += 1 + pb[0];
    }
    return na - nb;
}

extern "C" Bool32 CPStrEqual(const CPStr* a, const CPStr* b) {
    return ListCount(a) == ListCount(b) && CPStrCmp(a, b) == 0;
}

extern "C" MgErr CPStrInsert(CPStrHandle h, ConstPStr s, int32_t index) { return CPStrInsertEx(h, s, index, 1); }

extern "C" MgErr CPStrInsertEx(CPStrHandle h, ConstPStr s, int32_t index, Bool32 alwaysResize) {
    if (!ListOK(h, __LINE__) || !StringOK(s, __LINE__)) return mgArgErr;
    uint8_t copy[256];  // the string may lie in the list itself
    int32_t add = s[0] + 1;
    memcpy(copy, s, static_cast<size_t>(add));
    int32_t cnt = ListCount(*h);
    int32_t off = ListOffset(*h, Pin(index, 0, cnt));
    int32_t size = CPStrSize(*h);
    if (size > INT32_MAX - add) return mFullErr;
    if (alwaysResize || AZGetHandleSize(H(h)) < size + add) {
        MgErr err = AZSetHandleSize(H(h), size + add);
        if (err) return err;
    }
    uint8_t* d = reinterpret_cast<uint8_t*>(*h);
    MoveBlock(d + off, d + off + add, size - off);
    memcpy(d + off, copy, static_cast<size_t>(add));
    (*h)->cnt = cnt + 1;
    return noErr;
}

extern "C" MgErr CPStrRemove(CPStrHandle h, int32_t index) {
    if (!ListOK(h, __LINE__)) return mgArgErr;
    int32_t cnt = ListCount(*h);
    if (cnt == 0) return mgArgErr;  // the pinned index names no string
    int32_t off = ListOffset(*h, Pin(index, 0, cnt - 1));
    int32_t size = CPStrSize(*h);
    uint8_t* d = reinterpret_cast<uint8_t*>(*h);
    int32_t len = 1 + d[off];
    uint8_t removed[256];
    memcpy(removed, d + off, static_cast<size_t>(len));
    MoveBlock(d + off + len, d + off, size - off - len);
    MgErr err = AZSetHandleSize(H(h), size - len);
    if (err) {  // put it back: the list stays as it was
        d = reinterpret_cast<uint8_t*>(*h);
        MoveBlock(d + off, d + off + len, size - off - len);
        memcpy(d + off, removed, static_cast<size_t>(len));
        return err;
    }
    (*h)->cnt = cnt - 1;
    return noErr;
}

extern "C" MgErr CPStrClear(CPStrHandle h) {
    if (!h) return mgArgErr;
    MgErr err = AZSetHandleSize(H(h), 4);
    if (err) return err;
    (*h)->cnt = 0;
    return noErr;
}

extern "C" PStr CPStrIndex(CPStrHandle h, int32_t index) {
    if (!ListOK(h, __LINE__)) return nullptr;
    int32_t cnt = ListCount(*h);
    int32_t i = cnt ? Pin(index, 0, cnt - 1) : 0;
    return reinterpret_cast<uint8_t*>(*h) + ListOffset(*h, i);
}

extern "C" MgErr CPStrReplace(CPStrHandle h, ConstPStr s, int32_t index) {
    if (!ListOK(h, __LINE__) || !StringOK(s, __LINE__)) return mgArgErr;
    int32_t cnt = ListCount(*h);
    if (cnt == 0) return mgArgErr;  // the pinned index names no string
    uint8_t copy[256];
    int32_t newLen = s[0] + 1;
    memcpy(copy, s, static_cast<size_t>(newLen));
    int32_t off = ListOffset(*h, Pin(index, 0, cnt - 1));
    int32_t size = CPStrSize(*h);
    uint8_t* d = reinterpret_cast<uint8_t*>(*h);
    int32_t oldLen = 1 + d[off];
    int32_t tail = size - off - oldLen;
    if (newLen > oldLen) {
        if (size > INT32_MAX - (newLen - oldLen)) return mFullErr;
        MgErr err = AZSetHandleSize(H(h), size + newLen - oldLen);
        if (err) return err;
        d = reinterpret_cast<uint8_t*>(*h);
        MoveBlock(d + off + oldLen, d + off + newLen, tail);
        memcpy(d + off, copy, static_cast<size_t>(newLen));
    } else if (newLen < oldLen) {
        uint8_t old[256];
        memcpy(old, d + off, static_cast<size_t>(oldLen));
        memcpy(d + off, copy, static_cast<size_t>(newLen));
        MoveBlock(d + off + oldLen, d + off + newLen, tail);
        MgErr err = AZSetHandleSize(H(h), size + newLen - oldLen);
        if (err) {  // put the old string back
            d = reinterpret_cast<uint8_t*>(*h);
            MoveBlock(d + off + newLen, d + off + oldLen, tail);
            memcpy(d + off, old, static_cast<size_t>(oldLen));
            return err;
        }
    } else {
        memcpy(d + off, copy, static_cast<size_t>(newLen));
    }
    return noErr;
}

// ===================== Matching =====================

extern "C" int32_t PatNextWildcard(ConstCStr pattern, int32_t* index, int32_t plen, uint8_t esc) {
    if (!esc) esc = '`';
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern);
    int32_t i = *index < 0 ? 0 : *index;
    while (i < plen) {
        uint8_t c = p[i];
        if (c == '*' || c == '?' || c == esc) {
            *index = i;
            return 1;
        }
        i += CharLen(p + i);
    }
    *index = plen;
    return 0;
}

// StrMatchPattern reads the pattern one element at a time (a literal run,
// '?', an escaped character, a star) and keeps the set of text positions at
// which the part read so far can end. A literal run, '?' and an escape move
// each position on when the text there matches; a star spreads each
// position over the positions it may cover. That is the recursion of one
// call per wildcard with all its branches taken at once: the answers are
// the same, and the work is at most the product of the two lengths instead
// of growing with every star. A first-fit search for each star is not
// enough here: a single star's reach ends at the next stop character, so a
// later place for the text before it can be the one that matches.
namespace {

// Text positions 0 .. tlen, one bit each; bits outside [lo, hi] are 0, and
// lo > hi when none is set.
struct PosSet {
    uint32_t* bits;
    int32_t lo, hi;
    bool Empty() const { return lo > hi; }
    bool Has(int32_t i) const { return i >= lo && i <= hi && (bits[i >> 5] >> (i & 31) & 1u); }
    void Put(int32_t i, bool on) {
        uint32_t m = 1u << (i & 31);
        if (on) bits[i >> 5] |= m;
        else bits[i >> 5] &= ~m;
    }
};

struct MatchInput {
    const uint8_t* p;
    const uint8_t* t;
    int32_t plen, tlen;
    StrNCmpProc cmp;
    uint8_t esc, stop;
    ConstCStr P(int32_t i) const { return reinterpret_cast<ConstCStr>(p + i); }
    ConstCStr T(int32_t j) const { return reinterpret_cast<ConstCStr>(t + j); }
};

// Moves every position j on by n where j + n stays within the text and
// fits(j) holds; the others drop out. Walked downwards, so that each bit is
// read before a lower one moves onto it.
template <class Fits>
void Advance(PosSet& s, int32_t n, int32_t tlen, Fits fits) {
    int32_t lo = INT32_MAX, hi = -1;
    for (int32_t j = s.hi; j >= s.lo; --j) {
        if (!(s.bits[j >> 5] >> (j & 31) & 1u)) continue;
        s.Put(j, false);
        if (j + n <= tlen && fits(j)) {
            s.Put(j + n, true);
            if (hi < 0) hi = j + n;
            lo = j + n;
        }
    }
    s.lo = lo;
    s.hi = hi;
}

// A star with more pattern after it: every position j spreads to j .. the
// text's end, or for a confined (single, with a stop character) star up to
// the next stop character. The rest is never tried against the empty rest
// of the text.
void Spread(PosSet& s, const MatchInput& m, bool confined) {
    bool on = false;
    int32_t lo = INT32_MAX, hi = -1;
    for (int32_t j = s.lo; j < m.tlen && (on || j <= s.hi); ++j) {
        on = on || (s.bits[j >> 5] >> (j & 31) & 1u);
        s.Put(j, on);
        if (on) {
            if (hi < 0) lo = j;
            hi = j;
        }
        if (confined && m.t[j] == m.stop) on = false;
    }
    if (s.hi >= m.tlen) s.Put(m.tlen, false);
    s.lo = lo;
    s.hi = hi;
}

// A star that ends the pattern: it takes the rest of the text from some
// position, a confined star only when no stop character lies in it.
bool EndStar(const PosSet& s, const MatchInput& m, bool confined) {
    if (!confined) return !s.Empty();
    int32_t lastStop = m.tlen - 1;
    while (lastStop >= 0 && m.t[lastStop] != m.stop) --lastStop;
    return s.hi > lastStop;
}

Bool32 MatchElements(PosSet& s, const MatchInput& m) {
    int32_t i = 0;
    while (!s.Empty()) {
        int32_t w = i;
        bool wild = PatNextWildcard(m.P(0), &w, m.plen, m.esc) != 0;
        if (w > i) {  // the literal run up to the wildcard
            int32_t n = w - i;
            if (!wild) {  // the last one must end with the text
                int32_t j = m.tlen - n;
                return s.Has(j) && m.cmp(m.P(i), m.T(j), n) == 0;
            }
            Advance(s, n, m.tlen, [&](int32_t j) { return m.cmp(m.P(i), m.T(j), n) == 0; });
            i = w;
            continue;
        }
        if (!wild) return s.Has(m.tlen);
        uint8_t c = m.p[w];
        if (c == '?') {
            Advance(s, CharLen(m.t), m.tlen, [&](int32_t j) { return !(m.stop && m.t[j] == m.stop); });
            i = w + 1;
        } else if (c == m.esc) {
            int32_t lit = w + 1 < m.plen ? w + 1 : w;  // a trailing escape stands for itself
            int32_t n = CharLen(m.p + lit);
            Advance(s, n, m.tlen, [&](int32_t j) { return StrNEqual(m.P(lit), m.T(j), n) != 0; });
            i = lit + n;
        } else {  // '*'; a doubled star may cross the stop character
            bool dbl = w + 1 < m.plen && m.p[w + 1] == '*';
            bool confined = m.stop && !dbl;
            i = w + (dbl ? 2 : 1);
            if (i >= m.plen) return EndStar(s, m, confined);
            Spread(s, m, confined);
        }
    }
    return 0;
}

// Texts up to this many bytes keep their position set on the stack.
constexpr int32_t kMatchStackWords = 128;

}  // namespace

extern "C" Bool32 StrMatchPattern(ConstCStr pattern, ConstCStr text, int32_t plen, int32_t tlen, StrNCmpProc cmp,
                                  uint8_t esc, uint8_t stop) {
    if (plen < 0) plen = 0;
    if (tlen < 0) tlen = 0;
    MatchInput m{reinterpret_cast<const uint8_t*>(pattern), reinterpret_cast<const uint8_t*>(text), plen, tlen,
                 cmp ? cmp : StrNCaseCmp, esc ? esc : static_cast<uint8_t>('`'), stop};
    int32_t words = tlen / 32 + 1;
    uint32_t local[kMatchStackWords];
    uint32_t* bits = local;
    if (words > kMatchStackWords) {
        bits = reinterpret_cast<uint32_t*>(DSNewPtr(words * 4));
        if (!bits) {
            DBPrintf("StrMatchPattern FAILED: no room for a text of %ld bytes", static_cast<long>(tlen));
            return 0;
        }
    }
    std::memset(bits, 0, static_cast<size_t>(words) * 4);
    PosSet s{bits, 0, 0};
    s.Put(0, true);
    Bool32 r = MatchElements(s, m);
    if (bits != local) DSDisposePtr(bits);
    return r;
}

// ===================== Line ends =====================

namespace {

// The text of a line-end conversion: the handle's bytes from offset on, as
// whole characters of cs bytes (an odd last byte of a wide text stays
// behind them as rem).
struct LineEndText {
    int32_t size, cs, n, rem;
};

MgErr LineEndSpan(UHandle h, int32_t offset, Bool32 inAZ, Bool32 wide, int32_t line, LineEndText* t) {
    if (!h || !*h) {
        DBAssert(kSrc, line, "line-end handle is null", kEmptyCtx);
        return mgArgErr;
    }
    t->size = GetSize(h, inAZ);
    if (offset < 0 || offset > t->size) return mgArgErr;
    t->cs = wide ? 2 : 1;
    t->n = (t->size - offset) / t->cs;
    t->rem = (t->size - offset) % t->cs;
    return noErr;
}

}  // namespace

extern "C" MgErr HLineEndsToCRLF(UHandle h, int32_t offset, Bool32 inAZ, Bool32 wide) {
    LineEndText t;
    if (MgErr e = LineEndSpan(h, offset, inAZ, wide, __LINE__, &t)) return e;
    const int32_t size = t.size, cs = t.cs, n = t.n, rem = t.rem;
    const uint8_t* src = *h + offset;
    int32_t lone = 0;
    for (int32_t i = 0; i < n;) {
        uint32_t c = GetCh(src, i, cs);
        if (IsEnd(c) && i + 1 < n && GetCh(src, i + 1, cs) == Partner(c)) {
            i += 2;
            continue;
        }
        if (IsEnd(c)) ++lone;
        ++i;
    }
    // With no lone line end the size stays, but LF CR pairs still turn round.
    if (lone) {
        int64_t newSize = static_cast<int64_t>(size) + static_cast<int64_t>(lone) * cs;
        if (newSize > INT32_MAX) return mFullErr;
        MgErr err = SetSize(h, static_cast<int32_t>(newSize), inAZ);
        if (err) return err;
    }
    uint8_t* b = *h + offset;
    if (rem) memmove(b + (n + lone) * cs, b + n * cs, static_cast<size_t>(rem));
    // From the end backwards. A run of alternating CR and LF splits into as
    // many line ends read backwards as forwards, so the lone count above is
    // exactly the room needed and the writer never passes the reader.
    int32_t r = n, w = n + lone;
    while (r > 0) {
        uint32_t c = GetCh(b, r - 1, cs);
        if (!IsEnd(c)) {
            PutCh(b, --w, cs, c);
            --r;
            continue;
        }
        r -= (r >= 2 && GetCh(b, r - 2, cs) == Partner(c)) ? 2 : 1;
        PutCh(b, --w, cs, kLF);
        PutCh(b, --w, cs, kCR);
    }
    return noErr;
}

extern "C" MgErr HLineEndsToLF(UHandle h, int32_t offset, Bool32 inAZ, Bool32 wide) {
    LineEndText t;
    if (MgErr e = LineEndSpan(h, offset, inAZ, wide, __LINE__, &t)) return e;
    const int32_t cs = t.cs, n = t.n, rem = t.rem;
    uint8_t* b = *h + offset;
    int32_t w = 0;
    for (int32_t r = 0; r < n;) {
        uint32_t c = GetCh(b, r, cs);
        if (IsEnd(c)) {
            r += (r + 1 < n && GetCh(b, r + 1, cs) == Partner(c)) ? 2 : 1;
            c = kLF;
        } else {
            ++r;
        }
        PutCh(b, w++, cs, c);
    }
    if (rem) memmove(b + w * cs, b + n * cs, static_cast<size_t>(rem));
    return SetSize(h, offset + w * cs + rem, inAZ);
}
