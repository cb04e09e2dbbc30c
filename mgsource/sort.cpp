// Sorting, searching and object lists.
//
// The quicksort keeps an explicit stack of pending ranges and always goes on
// with the shorter side, so its depth stays at log2 of the count whatever the
// comparison does; the exchange routine is picked once per sort from the size
// of what moves. Object lists grow and shrink their AZ block in 16-byte steps.
#include "mgsource/sort.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"

namespace {

const char kSource[] = "support";

thread_local int32_t tLastMaxDepth = 0;

// ---- exchange routines ----
// Elements need not be aligned (packed data), hence the memcpy moves; they
// compile to plain loads and stores.

template <typename Unit>
struct ExchangeUnits {
    size_t units;
    void operator()(uint8_t* a, uint8_t* b) const {
        size_t n = units;
        do {
            Unit x, y;
            memcpy(&x, a, sizeof x);
            memcpy(&y, b, sizeof y);
            memcpy(a, &y, sizeof y);
            memcpy(b, &x, sizeof x);
            a += sizeof(Unit);
            b += sizeof(Unit);
        } while (--n);
    }
};

// One 32-bit word, the commonest element: no loop at all.
struct ExchangeWord {
    void operator()(uint8_t* a, uint8_t* b) const {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(a, &y, 4);
        memcpy(b, &x, 4);
    }
};

struct PlainCompare {
    CompareProcPtr proc;
    int32_t operator()(const uint8_t* a, const uint8_t* b) const { return proc(a, b); }
};

struct ContextCompare {
    CompareCtxProcPtr proc;
    void* context;
    int32_t operator()(const uint8_t* a, const uint8_t* b) const { return proc(a, b, context); }
};

struct Range {
    uint8_t* lo;
    uint8_t* hi;
};

// [lo, hi] are the addresses of the first and last element of the range.
template <class Compare, class Exchange>
void SortRanges(uint8_t* lo, uint8_t* hi, size_t stride, Compare compare, Exchange exchange) {
    Range stack[kQSortStackRanges];
    int32_t depth = 0;
    int32_t maxDepth = 0;
    for (;;) {
        size_t span = static_cast<size_t>(hi - lo);
        if (span >= stride) {
            if (span == stride) {
                if (compare(lo, hi) > 0) exchange(lo, hi);
            } else {
                uint8_t* mid = lo + span / stride / 2 * stride;
                if (compare(lo, mid) > 0) exchange(lo, mid);
                if (compare(lo, hi) > 0) exchange(lo, hi);
                if (compare(mid, hi) > 0) exchange(mid, hi);
                if (span > 2 * stride) {
                    // lo <= pivot <= hi now, so neither end needs scanning; the
                    // bounds only guard against comparisons that contradict
                    // themselves. After an exchange both scans move on, so
                    // equal keys split the range in the middle.
                    uint8_t* pivot = hi - stride;
                    if (mid != pivot) exchange(mid, pivot);
                    uint8_t* i = lo;
                    uint8_t* j = pivot;
                    for (;;) {
                        do i += stride;
                        while (i < pivot && compare(i, pivot) < 0);
                        do j -= stride;
                        while (j > lo && compare(j, pivot) > 0);
                        if (i >= j) break;
                        exchange(i, j);
                    }
                    if (i != pivot) exchange(i, pivot);
                    uint8_t* p = i;
                    Range pending;
                    if (p - lo <= hi - p) {
                        pending = {p + stride, hi};
                        hi = p;
                    } else {
                        pending = {lo, p - stride};
                        lo = p;
                    }
                    if (pending.lo != pending.hi) {
                        if (depth < kQSortStackRanges) {
                            stack[depth++] = pending;
                            if (depth > maxDepth) maxDepth = depth;
                        } else {
                            // Cannot happen: each pushed range is at least as
                            // long as the one sorted next.
                            DBAssert(kSource, __LINE__, "QSort range stack full", kEmptyCtx);
                        }
                    }
                    continue;
                }
            }
        }
        if (depth == 0) break;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
    tLastMaxDepth = maxDepth;
}

// Checks the arguments and picks the exchange routine: bytes for an odd size,
// 16-bit units for an even size that is not a multiple of 4, else words.
template <class Compare>
void SortElements(void* base, int32_t count, int32_t exchSize, int32_t stride, Compare compare, bool haveCompare) {
    tLastMaxDepth = 0;
    if (count < 2) return;
    if (!base || !haveCompare || exchSize <= 0 || stride <= 0 || exchSize > stride) {
        DBAssert(kSource, __LINE__, "QSort: bad arguments", kEmptyCtx);
        return;
    }
    uint64_t last = static_cast<uint64_t>(count - 1) * static_cast<uint64_t>(stride);
    if (last > UINTPTR_MAX - reinterpret_cast<uintptr_t>(base)) {
        DBAssert(kSource, __LINE__, "QSort: array beyond the address space", kEmptyCtx);
        return;
    }
    uint8_t* lo = static_cast<uint8_t*>(base);
    uint8_t* hi = lo + static_cast<size_t>(last);
    size_t s = static_cast<size_t>(stride);
    size_t n = static_cast<size_t>(exchSize);
    if (n & 1)
        SortRanges(lo, hi, s, compare, ExchangeUnits<uint8_t>{n});
    else if (n & 2)
        SortRanges(lo, hi, s, compare, ExchangeUnits<uint16_t>{n / 2});
    else if (n == 4)
        SortRanges(lo, hi, s, compare, ExchangeWord{});
    else
        SortRanges(lo, hi, s, compare, ExchangeUnits<uint32_t>{n / 4});
}

// ---- object lists ----

int32_t ListCount(HObjList h) {
    int32_t n;
    memcpy(&n, *h, 4);
    return n;
}

void SetListCount(HObjList h, int32_t n) { memcpy(*h, &n, 4); }

uint32_t* ListItems(HObjList h) { return reinterpret_cast<uint32_t*>(*h + 4); }

// A null handle, or a count that does not fit the block (a handle that is no
// object list, or a damaged one), is reported; the caller then does nothing.
bool ListUsable(HObjList h, int32_t line) {
    if (!h || !*h) {
        DBAssert(kSource, line, "object list handle is null", kEmptyCtx);
        return false;
    }
    int32_t size = AZGetHandleSize(h);
    if (size < 4 || ListCount(h) < 0 || ListCount(h) > (size - 4) / 4) {
        DBAssert(kSource, line, "object list count does not fit its handle", kEmptyCtx);
        return false;
    }
    return true;
}

}  // namespace

int32_t QSortLastMaxDepth() { return tLastMaxDepth; }

extern "C" {

void QSort(void* base, int32_t count, int32_t elemSize, CompareProcPtr compare) {
    SortElements(base, count, elemSize, elemSize, PlainCompare{compare}, compare != nullptr);
}

void QSort2(void* base, int32_t count, int32_t exchSize, int32_t stride, CompareProcPtr compare) {
    SortElements(base, count, exchSize, stride, PlainCompare{compare}, compare != nullptr);
}

void QSortCtx(void* base, int32_t count, int32_t elemSize, CompareCtxProcPtr compare, void* context) {
    SortElements(base, count, elemSize, elemSize, ContextCompare{compare, context}, compare != nullptr);
}

int32_t BinSearch(const void* base, int32_t count, int32_t elemSize, const void* key, CompareProcPtr compare) {
    if (count <= 0) return ~0;
    if (!base || !compare || elemSize <= 0) {
        DBAssert(kSource, __LINE__, "BinSearch: bad arguments", kEmptyCtx);
        return ~0;
    }
    const uint8_t* elements = static_cast<const uint8_t*>(base);
    int32_t lo = 0;
    int32_t hi = count - 1;
    int32_t mid = 0;
    int32_t r = 0;
    while (lo <= hi) {
        mid = lo + (hi - lo) / 2;
        r = compare(key, elements + static_cast<size_t>(mid) * static_cast<size_t>(elemSize));
        if (r == 0) return mid;
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return r < 0 ? ~mid : ~(mid + 1);
}

MgErr HObjListInsert(HObjList h, uint32_t item, int32_t index) {
    if (!ListUsable(h, __LINE__)) return mgArgErr;
    int32_t count = ListCount(h);
    index = Pin(index, 0, count);
    int64_t size = AZGetHandleSize(h);
    if (size < int64_t{count} * 4 + 8) {
        int64_t grown = (size + 16) & ~int64_t{15};
        if (grown > INT32_MAX) return mFullErr;
        MgErr err = AZSetHandleSize(h, static_cast<int32_t>(grown));
        if (err) return err;
    }
    uint32_t* items = ListItems(h);
    memmove(items + index + 1, items + index, static_cast<size_t>(count - index) * 4);
    items[index] = item;
    SetListCount(h, count + 1);
    return noErr;
}

uint32_t HObjListDelete(HObjList h, int32_t index) {
    if (!ListUsable(h, __LINE__)) return 0;
    int32_t count = ListCount(h);
    if (count == 0) return 0;
    index = Pin(index, 0, count - 1);
    uint32_t* items = ListItems(h);
    uint32_t item = items[index];
    memmove(items + index, items + index + 1, static_cast<size_t>(count - 1 - index) * 4);
    items[count - 1] = 0;
    SetListCount(h, count - 1);
    int32_t size = AZGetHandleSize(h);
    if (size > int64_t{count} * 4 + 16) {
        // A failed shrink leaves the larger block, which is still a list.
        (void)AZSetHandleSize(h, (size & 15) == 0 ? size - 16 : size & ~15);
    }
    return item;
}

int32_t HObjListSearch(HObjList h, uint32_t item) {
    if (!ListUsable(h, __LINE__)) return -1;
    const uint32_t* items = ListItems(h);
    for (int32_t i = ListCount(h) - 1; i >= 0; --i)
        if (items[i] == item) return i;
    return -1;
}

Bool32 HObjListSearchDelete(HObjList h, uint32_t item) {
    int32_t index = HObjListSearch(h, item);
    if (index < 0) return 0;
    HObjListDelete(h, index);
    return 1;
}

Bool32 HObjListBringToFront(HObjList h, uint32_t item) {
    int32_t index = HObjListSearch(h, item);
    if (index < 0) {
        if (h && *h) DBPrintf("HObjListBringToFront: object not found!!!");
        return 0;
    }
    if (index == 0) return 0;
    uint32_t* items = ListItems(h);
    memmove(items + 1, items, static_cast<size_t>(index) * 4);
    items[0] = item;
    return 1;
}

void HCompactObjList(HObjList h) {
    if (!ListUsable(h, __LINE__)) return;
    int32_t count = ListCount(h);
    uint32_t* items = ListItems(h);
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        if (items[i] != 0) items[kept++] = items[i];
    for (int32_t i = kept; i < count; ++i) items[i] = 0;
    SetListCount(h, kept);
    int32_t want = (kept * 4 + 19) & ~15;
    if (AZGetHandleSize(h) > want) (void)AZSetHandleSize(h, want);
}

}  // extern "C"
