// Transpose, rotate, reverse and the strided copy (see arrayprims.h).
#include "qvsource/data/arrayprims.h"

#include <algorithm>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"

namespace {

constexpr char kSrc[] = "datasupp";
constexpr int32_t kParkBytes = 4096;
constexpr int32_t kStridedParkBytes = 1024;

// ---- element moves by the widest word the element size allows ----

template <class T>
void CopyElem(uint8_t* dst, const uint8_t* src, int32_t words) {
    for (int32_t i = 0; i < words; ++i) {
        T v;
        memcpy(&v, src + i * sizeof(T), sizeof v);
        memcpy(dst + i * sizeof(T), &v, sizeof v);
    }
}

template <class T>
void SwapElem(uint8_t* a, uint8_t* b, int32_t words) {
    for (int32_t i = 0; i < words; ++i) {
        T x, y;
        memcpy(&x, a + i * sizeof(T), sizeof x);
        memcpy(&y, b + i * sizeof(T), sizeof y);
        memcpy(a + i * sizeof(T), &y, sizeof y);
        memcpy(b + i * sizeof(T), &x, sizeof x);
    }
}

// Calls f.template operator()<T>(words) with the word type for size s:
// 1, 2 and 4 as one word, multiples of 4 and 2 as runs of those words.
template <class F>
void BySize(int32_t s, F f) {
    if (s % 4 == 0) f.template operator()<uint32_t>(s / 4);
    else if (s % 2 == 0) f.template operator()<uint16_t>(s / 2);
    else f.template operator()<uint8_t>(s);
}

// Elements of a view: element i at first + i x stride.
struct View {
    uint8_t* first;
    int64_t stride;
    uint8_t* At(int64_t i) const { return first + i * stride; }
};

void SwapElems(const View& v, int64_t i, int64_t j, int32_t s) {
    BySize(s, [&]<class T>(int32_t words) { SwapElem<T>(v.At(i), v.At(j), words); });
}

// Swaps the runs of len elements at i and j (which do not overlap).
void SwapRuns(const View& v, int64_t i, int64_t j, int64_t len, int32_t s) {
    for (int64_t x = 0; x < len; ++x) SwapElems(v, i + x, j + x, s);
}

// Rotation towards the start by k of n elements by block swaps in place:
// the shorter block is swapped into its final place, and the remainder is
// rotated in turn.
void RotateLeftInPlace(View v, int64_t n, int64_t k, int32_t s) {
    while (k > 0 && k < n) {
        if (k <= n - k) {
            SwapRuns(v, 0, k, k, s);
            v.first = v.At(k);
            n -= k;
        } else {
            int64_t m = n - k;
            SwapRuns(v, 0, k, m, s);
            v.first = v.At(m);
            n = k;
            k -= m;
        }
    }
}

// Rotation towards the start (left) or the end by k, the k wrapping
// elements parked in a buffer of at least k x s bytes.
void RotateParked(const View& v, int64_t n, int64_t k, bool left, int32_t s, uint8_t* park) {
    bool contiguous = v.stride == s;
    auto put = [&](uint8_t* dst, const uint8_t* src) {
        BySize(s, [&]<class T>(int32_t words) { CopyElem<T>(dst, src, words); });
    };
    if (left) {
        for (int64_t i = 0; i < k; ++i) put(park + i * s, v.At(i));
        if (contiguous) memmove(v.first, v.At(k), static_cast<size_t>((n - k) * s));
        else
            for (int64_t i = k; i < n; ++i) put(v.At(i - k), v.At(i));
        for (int64_t i = 0; i < k; ++i) put(v.At(n - k + i), park + i * s);
    } else {
        for (int64_t i = 0; i < k; ++i) put(park + i * s, v.At(n - k + i));
        if (contiguous) memmove(v.At(k), v.first, static_cast<size_t>((n - k) * s));
        else
            for (int64_t i = n - k - 1; i >= 0; --i) put(v.At(i + k), v.At(i));
        for (int64_t i = 0; i < k; ++i) put(v.At(i), park + i * s);
    }
}

void Rotate(int32_t k, int32_t n, const View& v, int32_t s, int32_t parkLimit) {
    if (s <= 0) {
        DBAssert(kSrc, __LINE__, "Rotate: element size 0", kEmptyCtx);
        return;
    }
    if (n < 2) return;
    int64_t r = k % n;  // keeps k's sign
    if (r == 0) return;
    // A positive remainder rotates towards the end; the shorter way round.
    bool left = r < 0;
    int64_t by = left ? -r : r;
    if (by > n / 2) {
        by = n - by;
        left = !left;
    }
    if (by * s <= parkLimit) {
        alignas(8) uint8_t park[kParkBytes];
        RotateParked(v, n, by, left, s, park);
    } else {
        RotateLeftInPlace(v, n, left ? by : n - by, s);
    }
}

template <class T>
void TransposeInto(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t words) {
    const int32_t s = words * static_cast<int32_t>(sizeof(T));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            CopyElem<T>(dst + (static_cast<int64_t>(c) * rows + r) * s, src + (static_cast<int64_t>(r) * cols + c) * s,
                        words);
}

MgErr CopyView(const TD* elemTD, int32_t* remaining, const uint8_t* src, uint8_t** dst, int32_t ndims,
               const ArraySliceDim* dims, int32_t dstStride) {
    if (ndims <= 0) {
        if (*remaining <= 0) return noErr;
        MgErr err = CopyData(elemTD, src, *dst);
        *dst += dstStride;
        --*remaining;
        return err;
    }
    MgErr first = noErr;
    for (int32_t i = 0; i < dims[0].size && *remaining > 0; ++i) {
        MgErr err = CopyView(elemTD, remaining, src + static_cast<int64_t>(i) * dims[0].stride, dst, ndims - 1,
                             dims + 1, dstStride);
        if (first == noErr) first = err;
    }
    return first;
}

}  // namespace

extern "C" {

MgErr TransposeArray2D(UHandle* array, int32_t s) {
    if (!array || !*array || s < 0) return noErr;
    int32_t* sizes = reinterpret_cast<int32_t*>(**array);
    int32_t rows = sizes[0], cols = sizes[1];
    if (rows < 2 || cols < 2) {
        std::swap(sizes[0], sizes[1]);
        return noErr;
    }
    int64_t bytes = static_cast<int64_t>(rows) * cols * s;
    if (bytes + 8 > 0x7FFFFFFF) return mFullErr;
    if (bytes + 8 > DSGetHandleSize(*array)) return mgArgErr;  // sizes beyond the block
    UHandle tmp = DSNewHandle(static_cast<int32_t>(bytes + 8));
    if (!tmp) return mFullErr;
    const uint8_t* src = **array + 8;
    uint8_t* dst = *tmp + 8;
    BySize(s, [&]<class T>(int32_t words) { TransposeInto<T>(src, dst, rows, cols, words); });
    reinterpret_cast<int32_t*>(*tmp)[0] = cols;
    reinterpret_cast<int32_t*>(*tmp)[1] = rows;
    memcpy(**array, *tmp, static_cast<size_t>(bytes + 8));
    DSDisposeHandle(tmp);
    return noErr;
}

void RotateBlock(int32_t k, int32_t n, void* first, int32_t s) {
    Rotate(k, n, View{static_cast<uint8_t*>(first), s}, s, kParkBytes);
}

void RotateStrided(int32_t k, const ArraySlice* view, int32_t s) {
    if (!view) return;
    View v{view->first, view->dims[0].stride};
    Rotate(k, view->dims[0].size, v, s, v.stride == s ? kParkBytes : kStridedParkBytes - 1);
}

void ReverseBlock(int32_t n, void* first, int32_t s) {
    if (n < 2 || s <= 0) return;
    uint8_t* p = static_cast<uint8_t*>(first);
    BySize(s, [&]<class T>(int32_t words) {
        for (int64_t i = 0, j = n - 1; i < j; ++i, --j) SwapElem<T>(p + i * s, p + j * s, words);
    });
}

MgErr CopyStridedElements(const TD* elemTD, int32_t* remaining, const void* src, uint8_t** dst, int32_t ndims,
                          const ArraySliceDim* dims, int32_t dstStride) {
    if (!remaining || !dst || !*dst || (ndims > 0 && !dims)) return mgArgErr;
    return CopyView(elemTD, remaining, static_cast<const uint8_t*>(src), dst, ndims, dims, dstStride);
}

}  // extern "C"
