// Coercion of arrays and array slices (coerce.h): array into array, slice
// into array, the views that slices of either make, and the strided walk
// under them. Numbers walk through one conversion loop per kind pair.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/coerce.h"
#include "qvsource/data/coercenum.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/tdcompare.h"

using dataops::DimWord;
using dataops::NDims;
using dataops::Report;

namespace {

// An array or slice TD with what the walks need of it.
struct Shape {
    const TD* td;
    const TD* elem;
    int32_t nd, hdr, es;
};

Shape ShapeOf(const TD* arrayTD) {
    const TD* td = TDSkipNamed(arrayTD).Get();
    const TD* elem = dataops::ElemTD(td);
    return {td, elem, NDims(td), ArrayHeaderSize(td), DataSize(elem)};
}

// A layout of nd {size, stride} pairs: a few on the stack, more on the heap.
class Dims {
  public:
    explicit Dims(int32_t nd) : p_(nd <= kInline ? inline_ : (big_.resize(static_cast<size_t>(nd)), big_.data())) {}
    ArraySliceDim* get() { return p_; }
    ArraySliceDim& operator[](int32_t i) { return p_[i]; }

  private:
    static constexpr int32_t kInline = 8;
    ArraySliceDim inline_[kInline];
    std::vector<ArraySliceDim> big_;
    ArraySliceDim* p_;
};

// The contiguous layout of these sizes, es bytes an element.
void Contiguous(ArraySliceDim* out, int32_t nd, const int32_t* sizes, int32_t es) {
    int64_t stride = es;
    for (int32_t i = nd - 1; i >= 0; --i) {
        out[i] = {sizes[i], static_cast<int32_t>(stride)};
        stride *= std::max(0, sizes[i]);
    }
}

// The same element type of data without handles: bytes can be moved.
bool SameFlatElements(const TD* se, const TD* de) {
    return !TDHasDataHandles(de) && (TDCompareVariantOK(se, de) & ~kTDDiffLabel) == 0;
}

// The conversion loop of two numeric element TDs, or null where elements
// need more than a numeric conversion (enums, unit kinds moved as values).
NumConvertLoop NumericLoop(const TD* se, const TD* de) {
    se = TDSkipNamed(se).Get();
    de = TDSkipNamed(de).Get();
    uint32_t sc = TDCode(se), dc = TDCode(de);
    if (!TDIsNumericCode(sc) || !TDIsNumericCode(dc) || TDIsEnumCode(dc)) return nullptr;
    NumKind sk = sc & ~0x10u, dk = dc & ~0x10u;
    // Same kind under two codes converts as a value; same code moves bytes.
    if (sc != dc && sk == dk && NumKindClass(sk) >= kNumClassFloat) return nullptr;
    return NumConvertLoopFor(sk, dk);
}

int32_t* Sizes(ArrayHandle h) { return (*h)->dimSize; }
uint8_t* Elements(ArrayHandle h, int32_t hdr) { return reinterpret_cast<uint8_t*>(*h) + hdr; }
int32_t BlockSize(ArrayHandle h) { return h ? DSGetHandleSize(reinterpret_cast<UHandle>(h)) : 0; }

void ZeroSizes(ArrayHandle h, int32_t nd) {
    if (h) memset(Sizes(h), 0, static_cast<size_t>(4 * nd));
}

// The fixed element count of a destination: -1 variable, else the word of
// TDArrayPreallocElems (bit 31 for bounded); 0x80000000 cannot be held.
constexpr int32_t kCountOverflow = static_cast<int32_t>(0x80000000u);

// Whether a fixed destination's block holds exactly its TD's capacity.
bool HasCapacity(ArrayHandle h, const Shape& d, int32_t n) {
    int32_t want = n & 0x7FFFFFFF;
    if (d.es <= 0) return true;
    int32_t cap = h ? std::max(0, BlockSize(h) - d.hdr) / d.es : 0;
    return cap == want;
}

// The sizes a fixed destination takes for a source of these sizes: a
// preallocated dimension the smaller of the two, a bounded one its TD's
// size (which the destination must already hold).
void FixedSizes(const Shape& d, ArrayHandle h, const int32_t* src, int32_t* out) {
    for (int32_t i = 0; i < d.nd; ++i) {
        int32_t w = DimWord(d.td, i);
        if (w >= 0) {
            out[i] = std::min(std::max(0, src[i]), w);
        } else {
            out[i] = w & 0x7FFFFFFF;
            if (Sizes(h)[i] != out[i]) Report(__LINE__, "CoerceArray: a bounded array without its sizes");
        }
    }
}

int32_t Count(int32_t nd, const int32_t* sizes) { return std::max(0, NumElemsFromDims(nd, sizes)); }

// Coerces into a fixed destination of these new sizes over its own
// contiguous layout and resets the rest of its block. Only the elements the
// sizes make live hold handles (dispose walks those alone): new live ones
// are made before the walk writes them, those the sizes drop disposed after
// it (a slice of the destination's own block may be read from them), and
// the rest of a block of such elements is left without handles.
MgErr CoerceIntoFixed(const Shape& s, const Shape& d, const uint8_t* src, const ArraySliceDim* srcDims,
                      ArrayHandle dst, int32_t capacity, const int32_t* sizes) {
    int32_t live = Count(d.nd, sizes);
    bool handles = TDHasDataHandles(d.elem) != 0;
    int32_t had = handles ? dataops::ArrayLiveCount(d.td, dst, __LINE__) : 0;
    if (live > had) {
        if (MgErr err = SetLiveElements(d.elem, Elements(dst, d.hdr), d.es, had, live)) return err;
    }
    Dims dd(d.nd);
    Contiguous(dd.get(), d.nd, sizes, d.es);
    MgErr err = CoerceStrided(s.elem, d.elem, src, Elements(dst, d.hdr), d.nd, srcDims, dd.get());
    if (had > live) SetLiveElements(d.elem, Elements(dst, d.hdr), d.es, had, live);
    memcpy(Sizes(dst), sizes, static_cast<size_t>(4 * d.nd));
    if (err != noErr || handles) return err;
    ArraySliceDim rest = {capacity - live, d.es};
    return ResetStrided(d.elem, Elements(dst, d.hdr) + static_cast<int64_t>(live) * d.es, 1, &rest);
}

// ---- array into array ----

MgErr CopyFlatArray(const Shape& d, ArrayHandle src, ArrayHandle* dst) {
    if (src == *dst) return noErr;
    if (src) return DSCopyHandle(reinterpret_cast<UHandle*>(dst), reinterpret_cast<UHandle>(src));
    if (!*dst) return noErr;
    MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(*dst), d.hdr);
    memset(**dst, 0, static_cast<size_t>(std::min(d.hdr, BlockSize(*dst))));
    return err;
}

MgErr CoerceIntoVariable(const Shape& s, const Shape& d, ArrayHandle src, ArrayHandle* dst, int32_t count) {
    MgErr err = ArrayResizeLike(d.elem, d.nd, dst, src);
    if (err != noErr || !src || !*dst) return err;
    count = std::min(count, std::max(0, ArrayElemCount(*dst, d.nd)));
    ArraySliceDim sd = {count, s.es}, dd = {count, d.es};
    return CoerceStrided(s.elem, d.elem, Elements(src, s.hdr), Elements(*dst, d.hdr), 1, &sd, &dd);
}

MgErr CoerceArrayFixed(const Shape& s, const Shape& d, int32_t n, ArrayHandle src, ArrayHandle* dst,
                       int32_t count, bool flat) {
    if (!HasCapacity(*dst, d, n)) return mFullErr;
    int32_t want = n & 0x7FFFFFFF;
    if (!*dst) {
        if (n != 0) Report(__LINE__, "CoerceArray: a fixed array without its handle");
        return noErr;
    }
    if (!src) {
        ZeroSizes(*dst, d.nd);
        return noErr;
    }
    if (flat) {
        if (count == want) {
            int64_t bytes = d.hdr + static_cast<int64_t>(want) * d.es;
            bytes = std::min<int64_t>({bytes, BlockSize(src), BlockSize(*dst)});
            memmove(**dst, *src, static_cast<size_t>(bytes));
            return noErr;
        }
        // Then element by element below, which stays inside both blocks.
        Report(__LINE__, "CoerceArray: a fixed array given another number of elements");
    }
    Dims sd(s.nd);
    Contiguous(sd.get(), s.nd, Sizes(src), s.es);
    // Never past the source's block, whatever its sizes say.
    if (count < std::max(0, ArrayElemCount(src, s.nd))) sd[0].size = 0;
    std::vector<int32_t> sizes(static_cast<size_t>(d.nd));
    FixedSizes(d, *dst, Sizes(src), sizes.data());
    return CoerceIntoFixed(s, d, Elements(src, s.hdr), sd.get(), *dst, want, sizes.data());
}

// ---- slice into array ----

int32_t SliceSize(const ArraySlice* sl, int32_t i) { return std::max(0, sl->dims[i].size); }

// An empty slice of two or more dimensions that still has sizes.
bool HasSizes(const ArraySlice* sl, int32_t nd) {
    for (int32_t i = 0; nd >= 2 && i < nd; ++i)
        if (sl->dims[i].size != 0) return true;
    return false;
}

bool IsContiguous(const ArraySlice* sl, int32_t nd, int32_t es) {
    int64_t want = es;
    for (int32_t i = nd - 1; i >= 0; --i) {
        if (sl->dims[i].stride != want) return false;
        want *= SliceSize(sl, i);
    }
    return true;
}

// The bytes a slice covers, [lo, hi).
void SliceSpan(const ArraySlice* sl, int32_t nd, int32_t es, const uint8_t** lo, const uint8_t** hi) {
    int64_t low = 0, high = es;
    for (int32_t i = 0; i < nd; ++i) {
        int64_t reach = static_cast<int64_t>(SliceSize(sl, i) - 1) * sl->dims[i].stride;
        if (SliceSize(sl, i) == 0) high = low;  // empty: covers nothing
        else if (reach < 0) low += reach;
        else high += reach;
    }
    *lo = sl->first + low;
    *hi = sl->first + std::max(low, high);
}

enum class Overlap { None, InPlace, Copy };

// Where a slice lies against the destination's block: outside it, inside
// it where the walk may write over bytes it has read (each element's new
// place at or before its old one, into a block big enough), or inside it
// in a way that needs the slice copied out first.
Overlap SliceOverlap(const ArraySlice* sl, const Shape& s, const Shape& d, ArrayHandle dst, int32_t count) {
    if (!dst || !sl->first || count == 0) return Overlap::None;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*dst);
    const uint8_t* end = base + BlockSize(dst);
    const uint8_t *lo, *hi;
    SliceSpan(sl, s.nd, s.es, &lo, &hi);
    if (hi <= base || lo >= end) return Overlap::None;
    // Only over elements the destination already holds: the walk writes
    // into them before the resize.
    bool forward = sl->first >= base + d.hdr && lo == sl->first && hi <= end && d.es <= s.es &&
                   count <= std::max(0, ArrayElemCount(dst, d.nd)) &&
                   d.hdr + static_cast<int64_t>(count) * d.es <= end - base;
    for (int32_t i = s.nd - 1, inner = s.es; forward && i >= 0; --i) {
        forward = sl->dims[i].stride >= inner;
        inner = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, static_cast<int64_t>(sl->dims[i].stride) * SliceSize(sl, i)));
    }
    return forward ? Overlap::InPlace : Overlap::Copy;
}

// A variable array TD of the slice's element type, for a copy of the slice.
std::vector<uint8_t> ArrayTDOfSlice(const Shape& s) {
    std::vector<uint8_t> td(s.td, s.td + TDSize(s.td));
    td[2] = tc::Array;
    for (int32_t i = 0; i < s.nd; ++i) TDPutI32(td.data(), 6 + 4 * i, -1);
    return td;
}

MgErr CoerceThroughCopy(const Shape& s, const TD* dstTD, const ArraySlice* sl, ArrayHandle* dst) {
    std::vector<uint8_t> td = ArrayTDOfSlice(s);
    ArrayHandle tmp = nullptr;
    MgErr err = CoerceSliceToArray(s.td, td.data(), sl, &tmp);
    if (err == noErr) err = CoerceArray(td.data(), dstTD, tmp, dst);
    DisposeData(td.data(), &tmp, &tmp + 1);
    return err;
}

// Resizes a variable destination to the slice's sizes, keeping a handle
// for an empty array that has sizes.
MgErr ResizeLikeSlice(const Shape& d, ArrayHandle* dst, const ArraySlice* sl, int32_t count) {
    MgErr err = ArrayHandleResize(d.elem, d.nd, dst, count == 0 && HasSizes(sl, d.nd) ? -1 : count);
    if (err != noErr || !*dst) return err;
    for (int32_t i = 0; i < d.nd; ++i) Sizes(*dst)[i] = SliceSize(sl, i);
    return noErr;
}

// Same flat elements from a contiguous slice: one move.
MgErr MoveContiguous(const Shape& d, int32_t n, const ArraySlice* sl, ArrayHandle* dst, int32_t count,
                     bool inside) {
    int32_t bytes = count * d.es;
    if (n == -1) {
        if (count == 0 && !HasSizes(sl, d.nd)) {
            if (*dst) DSDisposeHandle(reinterpret_cast<UHandle>(*dst));
            *dst = nullptr;
            return noErr;
        }
        if (!*dst) {
            UHandle h = DSNewHClr(d.hdr + bytes);
            if (!h) return mFullErr;
            *dst = reinterpret_cast<ArrayHandle>(h);
        } else if (!inside && DSSetHandleSize(reinterpret_cast<UHandle>(*dst), d.hdr + bytes) != noErr) {
            return mFullErr;
        }
    }
    if (!*dst) return noErr;
    if (count > 0) memmove(Elements(*dst, d.hdr), sl->first, static_cast<size_t>(bytes));
    for (int32_t i = 0; i < d.nd; ++i) Sizes(*dst)[i] = n != -1 && count == 0 ? 0 : SliceSize(sl, i);
    if (inside) return DSSetHandleSize(reinterpret_cast<UHandle>(*dst), d.hdr + bytes);
    return noErr;
}

MgErr SliceStrided(const Shape& s, const Shape& d, int32_t n, const ArraySlice* sl, ArrayHandle* dst,
                   int32_t count, bool inside) {
    if (count == 0 && !*dst && (n != -1 || !HasSizes(sl, d.nd))) return noErr;
    int32_t old = *dst ? std::max(0, ArrayElemCount(*dst, d.nd)) : 0;
    if (n == -1 && !inside) {
        MgErr err = ResizeLikeSlice(d, dst, sl, count);
        if (err != noErr) return err;
    }
    if (!*dst) {
        if (n != -1 && n != 0) Report(__LINE__, "CoerceSliceToArray: a fixed array without its handle");
        return noErr;
    }
    std::vector<int32_t> sizes(static_cast<size_t>(d.nd));
    for (int32_t i = 0; i < d.nd; ++i) sizes[i] = SliceSize(sl, i);
    if (n != -1) {
        std::vector<int32_t> fixed(sizes.size());
        FixedSizes(d, *dst, sizes.data(), fixed.data());
        return CoerceIntoFixed(s, d, sl->first, sl->dims, *dst, n & 0x7FFFFFFF, fixed.data());
    }
    Dims dd(d.nd);
    Contiguous(dd.get(), d.nd, sizes.data(), d.es);
    MgErr err = CoerceStrided(s.elem, d.elem, sl->first, Elements(*dst, d.hdr), d.nd, sl->dims, dd.get());
    if (err != noErr || !inside) return err;
    memcpy(Sizes(*dst), sizes.data(), static_cast<size_t>(4 * d.nd));
    // The resize that waited for the walk: dropped elements first.
    if (old > count && TDHasDataHandles(d.elem)) {
        uint8_t* first = Elements(*dst, d.hdr);
        for (int32_t i = count; i < old; ++i) DisposeData(d.elem, first + i * d.es, first + (i + 1) * d.es);
    }
    return DSSetHandleSize(reinterpret_cast<UHandle>(*dst), d.hdr + count * d.es);
}

// ---- views ----

// A view's size of one dimension: cut by a preallocated word, set by a
// bounded one (never beyond the source), the source's own for -1.
int32_t ViewSize(const TD* d, int32_t i, int32_t srcSize) {
    int32_t w = DimWord(d, i);
    if (w >= 0) return std::min(srcSize, w);
    if (w == -1) return srcSize;
    int32_t b = w & 0x7FFFFFFF;
    if (b > srcSize) {
        Report(__LINE__, "a bounded slice beyond its source");
        return srcSize;
    }
    return b;
}

void NullView(ArraySlice* out, int32_t nd) {
    out->first = nullptr;
    for (int32_t i = 0; i < nd; ++i) out->dims[i] = {0, 0};
}

}  // namespace

extern "C" {

MgErr CoerceArray(const TD* srcTD, const TD* dstTD, ArrayHandle src, ArrayHandle* dst) {
    if (!dst || !srcTD || !dstTD) return mgArgErr;
    Shape s = ShapeOf(srcTD), d = ShapeOf(dstTD);
    if (TDCode(s.td) != tc::Array || TDCode(d.td) != tc::Array || s.nd != d.nd) {
        Report(__LINE__, "CoerceArray: not arrays of one dimension count");
        return mgArgErr;
    }
    bool flat = SameFlatElements(s.elem, d.elem);
    if (src && src == *dst && !flat && (TDCompareVariantOK(s.elem, d.elem) & ~kTDDiffLabel) != 0) {
        Report(__LINE__, "CoerceArray: an array into its own handle as another type");
        return mgArgErr;
    }
    int32_t count = src ? dataops::ArrayLiveCount(s.td, src, __LINE__) : 0;
    int32_t n = TDArrayPreallocElems(d.td);
    if (n == kCountOverflow) return mFullErr;
    if (n == -1) return flat ? CopyFlatArray(d, src, dst) : CoerceIntoVariable(s, d, src, dst, count);
    return CoerceArrayFixed(s, d, n, src, dst, count, flat);
}

MgErr CoerceSliceToArray(const TD* srcTD, const TD* dstTD, const ArraySlice* src, ArrayHandle* dst) {
    if (!dst || !srcTD || !dstTD || !src) return mgArgErr;
    Shape s = ShapeOf(srcTD), d = ShapeOf(dstTD);
    if (TDCode(s.td) != tc::ArraySlice || TDCode(d.td) != tc::Array || s.nd != d.nd) {
        Report(__LINE__, "CoerceSliceToArray: not a slice and an array of one dimension count");
        return mgArgErr;
    }
    int32_t n = TDArrayPreallocElems(d.td);
    if (n == kCountOverflow) return mFullErr;
    if (n != -1 && !HasCapacity(*dst, d, n)) return mFullErr;
    int32_t count = NumElemsFromDimPairs(s.nd, src->dims);
    if (count < 0) return mFullErr;
    if (!src->first) {
        // No elements to read: an empty array (a fixed one keeps its handle).
        if (n == -1) return ArrayHandleResize(d.elem, d.nd, dst, 0);
        ZeroSizes(*dst, d.nd);
        return noErr;
    }
    Overlap where = SliceOverlap(src, s, d, *dst, count);
    if (where == Overlap::Copy) return CoerceThroughCopy(s, dstTD, src, dst);
    bool inside = where == Overlap::InPlace;
    if (SameFlatElements(s.elem, d.elem) && IsContiguous(src, s.nd, s.es)) {
        if (n == -1 || count == (n & 0x7FFFFFFF)) return MoveContiguous(d, n, src, dst, count, inside);
        Report(__LINE__, "CoerceSliceToArray: a fixed array given another number of elements");
    }
    return SliceStrided(s, d, n, src, dst, count, inside);
}

void ArrayToSliceView(const TD* srcTD, const TD* dstTD, ArrayHandle src, ArraySlice* dst) {
    if (!dst || !dstTD) return;
    const TD* d = TDSkipNamed(dstTD).Get();
    int32_t nd = NDims(d);
    if (!src || !srcTD) return NullView(dst, nd);
    Shape s = ShapeOf(srcTD);
    dst->first = Elements(src, s.hdr);
    int64_t stride = s.es;
    for (int32_t i = nd - 1; i >= 0; --i) {
        int32_t size = i < s.nd ? std::max(0, Sizes(src)[i]) : 0;
        dst->dims[i] = {ViewSize(d, i, size), static_cast<int32_t>(stride)};
        stride *= size;
    }
}

void SliceToSliceView(const TD*, const TD* dstTD, const ArraySlice* src, ArraySlice* dst) {
    if (!dst || !dstTD) return;
    const TD* d = TDSkipNamed(dstTD).Get();
    int32_t nd = NDims(d);
    if (!src) return NullView(dst, nd);
    dst->first = src->first;
    for (int32_t i = 0; i < nd; ++i)
        dst->dims[i] = {ViewSize(d, i, std::max(0, src->dims[i].size)), src->dims[i].stride};
}

MgErr CoerceStrided(const TD* srcElemTD, const TD* dstElemTD, const uint8_t* src, uint8_t* dst, int32_t ndims,
                    const ArraySliceDim* srcDims, const ArraySliceDim* dstDims) {
    if (ndims <= 0) return CoerceData(srcElemTD, dstElemTD, src, dst);
    int32_t dn = std::max(0, dstDims[0].size), sn = std::min(dn, std::max(0, srcDims[0].size));
    int32_t ss = srcDims[0].stride, ds = dstDims[0].stride;
    int32_t i = 0;
    if (ndims == 1) {
        if (NumConvertLoop loop = NumericLoop(srcElemTD, dstElemTD)) {
            loop(src, ss, dst, ds, sn);
            i = sn;
        }
    }
    for (; i < sn; ++i) {
        MgErr err = CoerceStrided(srcElemTD, dstElemTD, src + static_cast<int64_t>(i) * ss,
                                  dst + static_cast<int64_t>(i) * ds, ndims - 1, srcDims + 1, dstDims + 1);
        if (err != noErr) return err;
    }
    for (; i < dn; ++i) {
        MgErr err = ResetStrided(dstElemTD, dst + static_cast<int64_t>(i) * ds, ndims - 1, dstDims + 1);
        if (err != noErr) return err;
    }
    return noErr;
}

MgErr ResetStrided(const TD* elemTD, uint8_t* p, int32_t ndims, const ArraySliceDim* dims) {
    if (ndims <= 0) return ResetData(elemTD, p);
    for (int32_t i = 0; i < dims[0].size; ++i) {
        MgErr err = ResetStrided(elemTD, p + static_cast<int64_t>(i) * dims[0].stride, ndims - 1, dims + 1);
        if (err != noErr) return err;
    }
    return noErr;
}

}  // extern "C"
