// Array reshape and initialisation (see reshape.h).
//
// Both reshape forms run the same steps over the destination: check the
// sizes, make or grow its block once, initialise new elements that have
// preallocated parts, write the sizes, bring in the source's elements, set
// the rest to the default value and shrink the block. Elements past the new
// end are disposed before anything is copied, so an error part-way leaves
// every element inside the sizes holding valid data and none outside.
#include "qvsource/data/reshape.h"

#include <algorithm>
#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"

namespace {

constexpr char kSrc[] = "datasupp";
// The built-in String TD an array of string slices is made of.
constexpr int32_t kBuiltinStringSlot = 15;

bool CountFits(int32_t n, int32_t s) { return s <= 0 || n < kMaxArrayBytes / s; }

uint8_t* Elems(ArrayHandle h, int32_t hdr) { return reinterpret_cast<uint8_t*>(*h) + hdr; }

MgErr InitRange(const TD* elem, uint8_t* first, int32_t s, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
        MgErr err = InitData(elem, first + static_cast<int64_t>(i) * s);
        if (err != noErr) return err;
    }
    return noErr;
}

// The destination of a reshape: its element, header sizes and counts.
struct Target {
    const TD* elem;
    int32_t s;        // element size
    int32_t h;        // new header
    int32_t hOld;     // header the old elements lie behind
    int32_t old;      // old element count
    int32_t n;        // new element count
    bool handles;     // elements hold data handles
    bool prealloc;    // elements have preallocated parts
    int64_t NewBlock() const { return h + static_cast<int64_t>(n) * s; }
    int64_t OldBlock() const { return hOld + static_cast<int64_t>(old) * s; }
};

Target MakeTarget(const TD* elem, int32_t hOld, int32_t h, int32_t old, int32_t n) {
    return {elem, DataSize(elem), h, hOld, old, n, TDHasDataHandles(elem) != 0, TDHasPrealloc(elem)};
}

// The new element count. Sizes that give none (a negative size, a product
// that cannot be represented) count 0 with their negative entries set to 0;
// *valid tells the two apart.
int32_t NewCount(int32_t ndims, int32_t* sizes, bool* valid) {
    int32_t n = NumElemsFromDims(ndims, sizes);
    *valid = n >= 0;
    if (n >= 0) return n;
    for (int32_t i = 0; i < ndims; ++i) sizes[i] = std::max(0, sizes[i]);
    return 0;
}

void WriteSizes(ArrayHandle h, int32_t ndims, const int32_t* sizes) {
    for (int32_t i = 0; i < ndims; ++i) (*h)->dimSize[i] = std::max(0, sizes[i]);
}

// Every element disposed, the handle freed and nulled.
void FreeArray(const Target& t, ArrayHandle* dst) {
    if (!*dst) return;
    if (t.handles) DisposeElementRange(t.elem, Elems(*dst, t.hOld), t.s, 0, t.old);
    DSDisposeHandle(reinterpret_cast<UHandle>(*dst));
    *dst = nullptr;
}

// Makes the destination, or grows its block with the new elements zeroed,
// when the new block is larger; a destination of no bytes of elements still
// gets its header.
MgErr Grow(const Target& t, ArrayHandle* dst) {
    if (*dst && t.NewBlock() <= t.OldBlock()) return noErr;
    UHandle* var = reinterpret_cast<UHandle*>(dst);
    bool made = !*var;
    MgErr err = DSSetHSzClrOrNew(var, static_cast<int32_t>(t.NewBlock()));
    if (err != noErr) return err;
    // The block may have held bytes past its elements (spare capacity).
    if (!made && t.hOld == t.h) {
        int64_t from = t.OldBlock();
        memset(**var + from, 0, static_cast<size_t>(t.NewBlock() - from));
    }
    return noErr;
}

MgErr Shrink(const Target& t, ArrayHandle* dst) {
    if (t.NewBlock() >= t.OldBlock()) return noErr;
    return DSSetHSzClr(reinterpret_cast<UHandle>(*dst), static_cast<int32_t>(t.NewBlock()));
}

// The steps after the block is sized, for a source other than the
// destination: copyIn(first, k) brings in the first k source elements.
template <class CopyIn>
MgErr FillFromSource(const Target& t, ArrayHandle* dst, int32_t dstDims, const int32_t* sizes, int32_t srcCount,
                     CopyIn copyIn) {
    MgErr err = Grow(t, dst);
    if (err != noErr) return err;
    uint8_t* first = Elems(*dst, t.h);
    if (t.handles) DisposeElementRange(t.elem, first, t.s, t.n, t.old);
    // New elements with preallocated parts are made before anything is
    // copied into them, and only once.
    if (t.prealloc) err = InitRange(t.elem, first, t.s, t.old, t.n);
    WriteSizes(*dst, dstDims, sizes);
    if (err != noErr) return err;
    int32_t k = std::min(t.n, srcCount);
    err = copyIn(first, k);
    if (err != noErr) return err;
    if (!t.handles) {
        memset(first + static_cast<int64_t>(k) * t.s, 0, static_cast<size_t>(static_cast<int64_t>(t.n - k) * t.s));
    } else {
        // Old elements the source did not overwrite go back to the default.
        for (int32_t i = k; i < t.n; ++i) {
            uint8_t* e = first + static_cast<int64_t>(i) * t.s;
            if (i < t.old) DisposeData(t.elem, e, e + t.s);
            if (i < t.old || !t.prealloc) {
                err = InitData(t.elem, e);
                if (err != noErr) return err;
            }
        }
    }
    return Shrink(t, dst);
}

// The source is the destination's own handle: its elements stay, moved to
// the new header when the dimension counts differ.
MgErr ReshapeInPlace(const Target& t, ArrayHandle* dst, int32_t dstDims, const int32_t* sizes) {
    MgErr err = Grow(t, dst);
    if (err != noErr) return err;
    if (t.handles) DisposeElementRange(t.elem, Elems(*dst, t.hOld), t.s, t.n, t.old);
    int32_t keep = std::min(t.n, t.old);
    uint8_t* first = Elems(*dst, t.h);
    memmove(first, Elems(*dst, t.hOld), static_cast<size_t>(static_cast<int64_t>(keep) * t.s));
    memset(first + static_cast<int64_t>(keep) * t.s, 0,
           static_cast<size_t>(static_cast<int64_t>(t.n - keep) * t.s));
    WriteSizes(*dst, dstDims, sizes);
    if (t.handles || t.prealloc) {
        err = InitRange(t.elem, first, t.s, keep, t.n);
        if (err != noErr) return err;
    }
    return Shrink(t, dst);
}

// Walks the view's dimensions in row order, copying elements to
// consecutive places while *remaining is above 0.
MgErr CopyViewElements(const TD* elem, int32_t s, bool handles, const uint8_t* base, int32_t dim, int32_t ndims,
                       const ArraySliceDim* pairs, uint8_t** out, int32_t* remaining) {
    int32_t size = pairs[dim].size, stride = pairs[dim].stride;
    if (dim == ndims - 1 && !handles && stride == s) {
        int32_t m = std::min(size, *remaining);
        memmove(*out, base, static_cast<size_t>(static_cast<int64_t>(m) * s));
        *out += static_cast<int64_t>(m) * s;
        *remaining -= m;
        return noErr;
    }
    for (int32_t i = 0; i < size && *remaining > 0; ++i, base += stride) {
        if (dim < ndims - 1) {
            MgErr err = CopyViewElements(elem, s, handles, base, dim + 1, ndims, pairs, out, remaining);
            if (err != noErr) return err;
            continue;
        }
        if (handles) {
            MgErr err = CopyData(elem, base, *out);
            if (err != noErr) return err;
        } else {
            memmove(*out, base, static_cast<size_t>(s));
        }
        *out += s;
        --*remaining;
    }
    return noErr;
}

// InitializeArray's element count: negative sizes count 0; 2 when the
// bit lengths of a size and the running product reach 31.
MgErr InitCount(int32_t ndims, const int32_t* sizes, int32_t* count) {
    int32_t product = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        int32_t f = std::max(0, sizes[i]);
        if (BitLength(f) + BitLength(product) >= 31) return mFullErr;
        product *= f;
    }
    *count = product;
    return noErr;
}

// Plain elements: the value in the first, then the filled part doubled.
void FillPlain(uint8_t* first, const void* value, int32_t s, int32_t n) {
    size_t size = static_cast<size_t>(s);
    memcpy(first, value, size);
    size_t filled = 1, total = static_cast<size_t>(n);
    while (filled <= total - filled) {
        memcpy(first + filled * size, first, filled * size);
        filled *= 2;
    }
    if (filled < total) memcpy(first + filled * size, first, (total - filled) * size);
}

// Whether the view starts inside the destination's block: the block may move
// and its elements be disposed before the view is read.
bool ViewInBlock(const ArraySlice* src, const ArrayHandle* dstVar) {
    ArrayHandle h;
    memcpy(&h, dstVar, sizeof h);
    if (!h || !*h) return false;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*h);
    int32_t size = DSGetHandleSize(reinterpret_cast<UHandle>(h));
    return src->first >= base && src->first < base + size;
}

// A view into the destination itself is read into a plain array first.
MgErr ReshapeOwnView(const TD* const* tdBlock, int32_t tdOffset, const TD* elem, const ArraySlice* src,
                     ArrayHandle* dstVar, int32_t srcDims, int32_t dstDims, int32_t* sizes, int32_t srcCount) {
    ArrayHandle copy = nullptr;
    int32_t count[1] = {srcCount};
    MgErr err = ReshapeArrayFromSlice(tdBlock, tdOffset, src, &copy, srcDims, 1, count);
    int32_t h = AlignDatum(elem, 4);
    if (err == noErr) {
        struct {
            uint8_t* first;
            ArraySliceDim dim;
        } view{Elems(copy, h), {srcCount, DataSize(elem)}};
        err = ReshapeArrayFromSlice(tdBlock, tdOffset, reinterpret_cast<const ArraySlice*>(&view), dstVar, 1, dstDims,
                                    sizes);
    }
    FreeArray(MakeTarget(elem, h, h, copy ? ArrayElemCount(copy, 1) : 0, 0), &copy);
    return err;
}

}  // namespace

extern "C" {

MgErr ReshapeArray(const TD* const* tdBlock, int32_t tdOffset, const ArrayHandle* src, ArrayHandle* dstVar,
                   int32_t srcDims, int32_t dstDims, int32_t* sizes) {
    if (!tdBlock || !src || !dstVar || !sizes || srcDims < 1 || dstDims < 1) return mgArgErr;
    const TD* elem = TDFromRef(tdBlock, tdOffset);
    ArrayHandle from;
    memcpy(&from, src, sizeof from);
    dataops::Field<ArrayHandle> var(dstVar);
    ArrayHandle* dst = var.addr();
    bool same = from && from == *dst;
    int32_t srcCount = same || !from ? 0 : ArrayElemCount(from, srcDims);
    int32_t old = ArrayElemCount(*dst, same ? srcDims : dstDims);
    bool valid;
    int32_t n = NewCount(dstDims, sizes, &valid);
    int32_t hSrc = AlignDatum(elem, 4 * srcDims), h = AlignDatum(elem, 4 * dstDims);
    Target t = MakeTarget(elem, same ? hSrc : h, h, old, n);
    if (srcCount < 0 || old < 0 || !CountFits(n, t.s)) return mFullErr;
    if (n == 0) {
        FreeArray(t, dst);
        return noErr;
    }
    if (same) return ReshapeInPlace(t, dst, dstDims, sizes);
    return FillFromSource(t, dst, dstDims, sizes, srcCount, [&](uint8_t* first, int32_t k) -> MgErr {
        if (k <= 0) return noErr;
        const uint8_t* in = Elems(from, hSrc);
        if (!t.handles) {
            memcpy(first, in, static_cast<size_t>(static_cast<int64_t>(k) * t.s));
            return noErr;
        }
        for (int32_t i = 0; i < k; ++i) {
            MgErr err = CopyData(elem, in + static_cast<int64_t>(i) * t.s, first + static_cast<int64_t>(i) * t.s);
            if (err != noErr) return err;
        }
        return noErr;
    });
}

MgErr ReshapeArrayFromSlice(const TD* const* tdBlock, int32_t tdOffset, const ArraySlice* src, ArrayHandle* dstVar,
                            int32_t srcDims, int32_t dstDims, int32_t* sizes) {
    if (!src || srcDims < 1) {
        DBAssert(kSrc, __LINE__, "ReshapeArrayFromSlice: no view to read", kEmptyCtx);
        return mgArgErr;
    }
    if (!tdBlock || !dstVar || !sizes || dstDims < 1) return mgArgErr;
    const TD* elem = TDFromRef(tdBlock, tdOffset);
    int32_t srcCount = src->first ? NumElemsFromDimPairs(srcDims, src->dims) : 0;
    if (srcCount > 0 && ViewInBlock(src, dstVar)) return ReshapeOwnView(tdBlock, tdOffset, elem, src, dstVar, srcDims,
                                                                         dstDims, sizes, srcCount);
    dataops::Field<ArrayHandle> var(dstVar);
    ArrayHandle* dst = var.addr();
    int32_t old = ArrayElemCount(*dst, dstDims);
    bool valid;
    int32_t n = NewCount(dstDims, sizes, &valid);
    int32_t h = AlignDatum(elem, 4 * dstDims);
    Target t = MakeTarget(elem, h, h, old, n);
    if (srcCount < 0 || old < 0 || !CountFits(n, t.s)) return mFullErr;
    if (n == 0) {
        // Sizes such as {0, 5} stay, in a handle of only the header; sizes
        // that give no count at all leave no handle.
        bool keepSizes = valid && std::any_of(sizes, sizes + dstDims, [](int32_t d) { return d != 0; });
        if (!keepSizes) {
            FreeArray(t, dst);
            return noErr;
        }
        if (t.handles && *dst) DisposeElementRange(elem, Elems(*dst, h), t.s, 0, old);
        t.old = 0;  // what remains of the elements holds nothing
        MgErr err = DSSetHSzClrOrNew(reinterpret_cast<UHandle*>(dst), h);
        if (err != noErr) {
            if (*dst) memset(**dst, 0, static_cast<size_t>(4 * dstDims));
            return err;
        }
        WriteSizes(*dst, dstDims, sizes);
        return noErr;
    }
    return FillFromSource(t, dst, dstDims, sizes, srcCount, [&](uint8_t* first, int32_t k) -> MgErr {
        if (k <= 0) return noErr;
        uint8_t* out = first;
        int32_t remaining = k;
        return CopyViewElements(elem, t.s, t.handles, src->first, 0, srcDims, src->dims, &out, &remaining);
    });
}

MgErr InitializeArray(const TD* const* tdBlock, int32_t tdOffset, const void* value, ArrayHandle* hVar, int32_t ndims,
                      const int32_t* sizes) {
    if (!tdBlock || !value || !hVar || !sizes || ndims < 1) return mgArgErr;
    dataops::Field<ArrayHandle> var(hVar);
    ArrayHandle* h = var.addr();
    const TD* given = TDFromRef(tdBlock, tdOffset);
    bool fromSlice = TDCode(given) == tc::StrSlice;
    const TD* elem = fromSlice ? BuiltinTDs[kBuiltinStringSlot] : given;
    int32_t count;
    MgErr err = InitCount(ndims, sizes, &count);
    if (err != noErr) return err;
    bool keepSizes = count == 0 && ndims >= 2 && std::any_of(sizes, sizes + ndims, [](int32_t d) { return d > 0; });
    err = ArrayHandleResize(elem, ndims, h, keepSizes ? -1 : count);
    if (err != noErr) return err;
    if (!*h) return noErr;
    WriteSizes(*h, ndims, sizes);
    if (count == 0) return noErr;
    int32_t s = DataSize(elem);
    uint8_t* first = Elems(*h, AlignDatum(elem, 4 * ndims));
    if (!TDHasDataHandles(elem)) {
        if (s > 0) FillPlain(first, value, s, count);
        return noErr;
    }
    for (int32_t i = 0; i < count; ++i) {
        void* e = first + static_cast<int64_t>(i) * s;
        err = fromSlice ? CopyStrSliceToLStr(static_cast<const StrSlice*>(value), static_cast<LStrHandle*>(e))
                        : CopyData(elem, value, e);
        if (err != noErr) return err;
    }
    return noErr;
}

}  // extern "C"

const CallbackSlot kReshapeSlots[] = {
    {535, RoutineOf(ReshapeArray)},
    {536, RoutineOf(ReshapeArrayFromSlice)},
    {541, RoutineOf(InitializeArray)},
};
const int32_t kReshapeSlotCount = static_cast<int32_t>(sizeof kReshapeSlots / sizeof kReshapeSlots[0]);
