// Array insert and delete, string splice and search-replace (see ainsert.h).
#include "qvsource/data/ainsert.h"

#include <algorithm>
#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"

namespace {

constexpr char kSrc[] = "datasupp";
constexpr int64_t kMaxBlock = 0x7FFFFFFF;
// Products of sizes saturate here: far beyond any block, far below overflow.
constexpr int64_t kSaturated = int64_t(1) << 40;

int64_t SatMul(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

int32_t* Sizes(UHandle h) { return reinterpret_cast<int32_t*>(*h); }

// An array seen around dimension d: outer blocks, each of sd slices of
// inner bytes.
struct Around {
    int64_t outer;
    int64_t sd;
    int64_t innerElems;  // elements of one slice of dimension d
    int64_t inner;       // its bytes
    int64_t count;       // elements
};

// The array's sizes around d; false when a size is negative or the block
// does not hold the elements its sizes give.
bool ReadAround(UHandle a, int32_t ndims, int32_t s, int32_t h, int32_t d, Around* g) {
    const int32_t* sz = Sizes(a);
    g->outer = 1;
    g->innerElems = 1;
    g->count = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        if (sz[i] < 0) return false;
        if (i < d) g->outer = SatMul(g->outer, sz[i]);
        if (i > d) g->innerElems = SatMul(g->innerElems, sz[i]);
        g->count = SatMul(g->count, sz[i]);
    }
    g->sd = sz[d];
    g->inner = SatMul(g->innerElems, s);
    return DSGetHandleSize(a) >= SatMul(g->count, s) + h;
}

bool ArrayArgsOK(int32_t ndims, int32_t s, int32_t h, int32_t d) {
    return ndims >= 1 && ndims <= 0xFFFF && d >= 0 && d < ndims && s >= 0 && h >= 4 * ndims;
}

// The insert's element walk, from the end of the block towards its start
// so that nothing is overwritten before it has moved: per outer block the
// part after p moves up by n slices, n slices are zeroed, and the part
// before p moves to the block's new start. Returns the walk's position.
uint8_t* SpreadForInsert(uint8_t* base, const Around& g, int64_t p, int64_t n) {
    int64_t newSd = g.sd + n;
    uint8_t* w = base + g.outer * newSd * g.inner;
    for (int64_t o = g.outer - 1; o >= 0; --o) {
        const uint8_t* src = base + o * g.sd * g.inner;
        int64_t after = (g.sd - p) * g.inner;
        w -= after;
        memmove(w, src + p * g.inner, static_cast<size_t>(after));
        w -= n * g.inner;
        memset(w, 0, static_cast<size_t>(n * g.inner));
        w -= p * g.inner;
        memmove(w, src, static_cast<size_t>(p * g.inner));
    }
    return w;
}

void FreeElements(const TD* elemTD, uint8_t* first, int32_t s, int64_t bytes) {
    if (s <= 0) return;
    for (int64_t off = 0; off + s <= bytes; off += s) FreeData(elemTD, first + off);
}

// The delete's element walk in row order: per outer block the part before
// p and the part after the deleted run close up, the run goes to del (or
// is freed by elemTD). Returns the walk's position.
uint8_t* CloseForDelete(uint8_t* base, const Around& g, int64_t p, int64_t n, int32_t s, uint8_t* del,
                        const TD* elemTD) {
    uint8_t* w = base;
    for (int64_t o = 0; o < g.outer; ++o) {
        uint8_t* src = base + o * g.sd * g.inner;
        memmove(w, src, static_cast<size_t>(p * g.inner));
        w += p * g.inner;
        uint8_t* run = src + p * g.inner;
        int64_t runBytes = n * g.inner;
        if (del) {
            memcpy(del, run, static_cast<size_t>(runBytes));
            del += runBytes;
        } else if (elemTD) {
            FreeElements(elemTD, run, s, runBytes);
        }
        int64_t after = (g.sd - p - n) * g.inner;
        memmove(w, run + runBytes, static_cast<size_t>(after));
        w += after;
    }
    return w;
}

// Gives back what a block no longer needs. The data is complete by then:
// a shrink that fails only leaves spare room, so it is not an error of
// the operation (reporting one would tell the caller nothing changed).
void ShrinkTo(UHandle h, int64_t size) { (void)DSSetHandleSize(h, static_cast<int32_t>(size)); }

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The element TD that frees deleted elements, or null.
const TD* DeleteElemTD(const TD* const* tdBlock, int32_t tdOffset) {
    if (!tdBlock || !*tdBlock || tdOffset <= 0) return nullptr;
    const TD* a = TDSkipNamed(TDFromRef(tdBlock, tdOffset)).Get();
    if (TDCode(a) != tc::Array) return nullptr;
    const TD* e = TDArrayElemTD(a).Get();
    return TDHasDataHandles(e) ? e : nullptr;
}

// ---- strings ----

int32_t StrLen(LStrHandle s) { return s ? (*s)->cnt : 0; }
uint8_t* Text(LStrHandle s) { return (*s)->str; }

void FreeStr(LStrHandle* s) {
    if (*s) DSDisposeHandle(reinterpret_cast<UHandle>(*s));
    *s = nullptr;
}

// Makes room for len bytes of text, keeping the text; a new handle
// starts empty. made: whether the handle was made here.
MgErr RoomFor(LStrHandle* s, int64_t len, bool* made) {
    *made = false;
    if (len + 4 > kMaxBlock) return mFullErr;
    int32_t size = static_cast<int32_t>(len + 4);
    if (*s) return DSGetHandleSize(reinterpret_cast<UHandle>(*s)) >= size ? noErr
                                                                         : DSSetHandleSize(reinterpret_cast<UHandle>(*s), size);
    UHandle h = DSNewHandle(size);
    if (!h) return mFullErr;
    *s = reinterpret_cast<LStrHandle>(h);
    (**s)->cnt = 0;
    *made = true;
    return noErr;
}

// Sets the new length: a length of 0 frees the string; otherwise the
// block shrinks to fit.
MgErr SetShorter(LStrHandle* s, int64_t len) {
    if (len == 0) {
        FreeStr(s);
        return noErr;
    }
    (**s)->cnt = static_cast<int32_t>(len);
    ShrinkTo(reinterpret_cast<UHandle>(*s), len + 4);
    return noErr;
}

// The next occurrence of the m bytes of pat in [from, end), or null.
const uint8_t* FindNext(const uint8_t* from, const uint8_t* end, const uint8_t* pat, int32_t m) {
    if (end - from < m) return nullptr;
    return static_cast<const uint8_t*>(memmem(from, static_cast<size_t>(end - from), pat, static_cast<size_t>(m)));
}

int64_t CountOccurrences(const uint8_t* from, const uint8_t* end, const uint8_t* pat, int32_t m, bool all) {
    int64_t k = 0;
    while (const uint8_t* hit = FindNext(from, end, pat, m)) {
        ++k;
        if (!all) break;
        from = hit + m;
    }
    return k;
}

}  // namespace

extern "C" {

MgErr AInsert(UHandle* array, int32_t ndims, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n) {
    if (!array || !ArrayArgsOK(ndims, s, h, d) || n < 1) return mgArgErr;
    if (!*array) {
        if (p != 0) return mgArgErr;
        int64_t bytes = static_cast<int64_t>(n) * s + h;
        if (bytes > kMaxBlock) return mFullErr;
        UHandle nh = DSNewHClr(static_cast<int32_t>(bytes));
        if (!nh) return mFullErr;
        // The new slices are there: an empty array with n slices of d.
        Sizes(nh)[d] = n;
        *array = nh;
        return noErr;
    }
    Around g;
    if (!ReadAround(*array, ndims, s, h, d, &g) || p < 0 || p > g.sd) return mgArgErr;
    int64_t newCount = SatMul(SatMul(g.outer, g.sd + n), g.innerElems);
    int64_t bytes = SatMul(newCount, s) + h;
    if (bytes > kMaxBlock) return mFullErr;
    // Nothing has changed yet: a block that cannot grow leaves the array as it was.
    if (DSSetHSzClr(*array, static_cast<int32_t>(bytes)) != noErr) return mFullErr;
    uint8_t* base = **array + h;
    if (g.count == 0) {
        memset(base, 0, static_cast<size_t>(bytes - h));
    } else {
        uint8_t* end = SpreadForInsert(base, g, p, n);
        if (end != base) {
            DBPrintf("AInsert: wild pointer! a=%08x, p=%08x", Addr(base), Addr(end));
            DBAssert(kSrc, __LINE__, "AInsert: wild pointer", kEmptyCtx);
        }
    }
    Sizes(*array)[d] += n;
    return noErr;
}

MgErr ADelete(UHandle* array, int32_t dimWord, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n,
              int32_t delHdr, UHandle* deleted, const TD* const* tdBlock, int32_t tdOffset) {
    int32_t ndims = static_cast<int32_t>(static_cast<uint32_t>(dimWord) >> 16);
    int32_t delDims = dimWord & 0xFFFF;
    const TD* elemTD = DeleteElemTD(tdBlock, tdOffset);
    if (!array || !*array || !ArrayArgsOK(ndims, s, h, d)) return mgArgErr;
    Around g;
    if (!ReadAround(*array, ndims, s, h, d, &g) || p < 0 || p >= g.sd || n < 1) return mgArgErr;
    n = static_cast<int32_t>(std::min<int64_t>(n, g.sd - p));
    bool wanted = delHdr != 0;
    bool dropDim = wanted && delDims < ndims;
    int32_t delSizes = dropDim ? ndims - 1 : ndims;
    if (wanted && (!deleted || delHdr < 4 * delSizes)) return mgArgErr;
    int64_t delBytes = SatMul(SatMul(g.outer, n), g.inner);
    uint8_t* del = nullptr;
    if (wanted) {
        if (delBytes == 0) {
            if (*deleted) DSDisposeHandle(*deleted);
            *deleted = nullptr;
            return noErr;
        }
        if (delBytes + delHdr > kMaxBlock) return mFullErr;
        int32_t size = static_cast<int32_t>(delBytes + delHdr);
        if (!*deleted) {
            UHandle nh = DSNewHandle(size);
            if (!nh) return mFullErr;
            *deleted = nh;
        } else if (MgErr err = DSSetHandleSize(*deleted, size)) {
            return err;
        }
        memset(**deleted, 0, static_cast<size_t>(delHdr));
        int32_t* out = Sizes(*deleted);
        for (int32_t i = 0, j = 0; i < ndims; ++i) {
            if (i == d && dropDim) continue;
            out[j++] = i == d ? n : Sizes(*array)[i];
        }
        del = **deleted + delHdr;
    }
    uint8_t* base = **array + h;
    int64_t newCount = SatMul(SatMul(g.outer, g.sd - n), g.innerElems);
    uint8_t* expected = base + newCount * s;
    uint8_t* end = CloseForDelete(base, g, p, n, s, del, del ? nullptr : elemTD);
    Sizes(*array)[d] -= n;
    if (end != expected) {
        DBPrintf("ADelete: wild pointer: a=%08x, e=%08x, p=%08x\n", Addr(base), Addr(expected), Addr(end));
        DBAssert(kSrc, __LINE__, "ADelete: wild pointer", kEmptyCtx);
    }
    if (newCount == 0) {
        DSDisposeHandle(*array);
        *array = nullptr;
        return noErr;
    }
    ShrinkTo(*array, newCount * s + h);
    return noErr;
}

MgErr ReplaceStringSubset(LStrHandle* str, const uint8_t* rep, int32_t r, int32_t offset, int32_t length,
                          LStrHandle* removed) {
    if (!str || r < 0 || (r > 0 && !rep)) return mgArgErr;
    int64_t L = StrLen(*str);
    if (offset < 0 || offset > L) {
        if (removed) FreeStr(removed);
        return noErr;
    }
    int64_t o = offset;
    int64_t l = std::min<int64_t>(std::max(length, 0), L - o);
    int64_t newLen = L + r - l;
    // Every block is had before anything moves: first the string's room,
    // then the removed text's handle.
    bool made = false;
    if (r > l) {
        if (MgErr err = RoomFor(str, newLen, &made)) return err;
    }
    if (removed) {
        if (l == 0) {
            FreeStr(removed);
        } else {
            MgErr err = noErr;
            if (*removed) {
                err = DSSetHandleSize(reinterpret_cast<UHandle>(*removed), static_cast<int32_t>(l + 4));
            } else if (UHandle nh = DSNewHandle(static_cast<int32_t>(l + 4))) {
                *removed = reinterpret_cast<LStrHandle>(nh);
            } else {
                err = mFullErr;
            }
            if (err) {
                if (made) FreeStr(str);
                return err;
            }
            (**removed)->cnt = static_cast<int32_t>(l);
            memcpy(Text(*removed), Text(*str) + o, static_cast<size_t>(l));
        }
    }
    if (!*str) return noErr;  // empty before and after
    uint8_t* t = Text(*str);
    memmove(t + o + r, t + o + l, static_cast<size_t>(L - o - l));
    if (r) memcpy(t + o, rep, static_cast<size_t>(r));
    if (r < l) return SetShorter(str, newLen);
    (**str)->cnt = static_cast<int32_t>(newLen);
    return noErr;
}

MgErr SearchReplaceString(LStrHandle* str, const uint8_t* search, int32_t m, const uint8_t* rep, int32_t r,
                          int32_t offset, int32_t all, int32_t* out) {
    if (!str || m < 0 || r < 0 || (m > 0 && !search) || (r > 0 && !rep)) return mgArgErr;
    if (!*str && m != 0) {
        if (out) *out = -1;
        return noErr;
    }
    int64_t L = StrLen(*str);
    int64_t o = std::clamp<int64_t>(offset, 0, L);
    if (m == 0) {
        // An empty search string matches once, at the offset.
        if (r > 0) {
            bool made;
            if (MgErr err = RoomFor(str, L + r, &made)) return err;
            uint8_t* t = Text(*str);
            memmove(t + o + r, t + o, static_cast<size_t>(L - o));
            memcpy(t + o, rep, static_cast<size_t>(r));
            (**str)->cnt = static_cast<int32_t>(L + r);
        }
        if (out) *out = static_cast<int32_t>(o + r);
        return noErr;
    }
    int64_t k = CountOccurrences(Text(*str) + o, Text(*str) + L, search, m, all != 0);
    if (k == 0) {
        if (out) *out = -1;
        return noErr;
    }
    int64_t newLen = L + k * (r - m);
    int64_t shift = 0;
    if (r > m) {
        bool made;
        if (MgErr err = RoomFor(str, newLen, &made)) return err;
        // The text after o moves to the end of the grown block first; the
        // forward rebuild then never writes past what it has read.
        shift = newLen - L;
        memmove(Text(*str) + o + shift, Text(*str) + o, static_cast<size_t>(L - o));
    }
    uint8_t* t = Text(*str);
    uint8_t* w = t + o;
    const uint8_t* rd = t + o + shift;
    const uint8_t* end = t + L + shift;
    for (int64_t i = 0; i < k; ++i) {
        const uint8_t* hit = FindNext(rd, end, search, m);
        memmove(w, rd, static_cast<size_t>(hit - rd));
        w += hit - rd;
        memcpy(w, rep, static_cast<size_t>(r));
        w += r;
        rd = hit + m;
    }
    int32_t after = static_cast<int32_t>(w - t);
    memmove(w, rd, static_cast<size_t>(end - rd));
    if (out) *out = after;
    if (r < m) return SetShorter(str, newLen);
    (**str)->cnt = static_cast<int32_t>(newLen);
    return noErr;
}

}  // extern "C"

const CallbackSlot kAInsertSlots[] = {{542, RoutineOf(AInsert)}, {543, RoutineOf(ADelete)}};
const int32_t kAInsertSlotCount = static_cast<int32_t>(sizeof kAInsertSlots / sizeof kAInsertSlots[0]);
