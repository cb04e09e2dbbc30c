// Array and handle resizing (see arrayresize.h).
#include "qvsource/data/arrayresize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"

using dataops::DSDisposeAndNull;
using dataops::Field;

namespace {

constexpr char kSrc[] = "datasupp";
// The caller passes its own __LINE__, so the assertion names the place of the failed check and not
// this helper.
void Report(int32_t line, const char* msg) { DBAssert(kSrc, line, msg, kEmptyCtx); }

// Reads the size words at the start of the block. The pointer goes stale when the handle is
// resized, so callers go through the handle again after each resize.
int32_t* Sizes(UHandle h) { return reinterpret_cast<int32_t*>(*h); }

// Whether n elements of s bytes stay below the byte limit.
bool CountFits(int32_t n, int32_t s) { return s <= 0 || n < kMaxArrayBytes / s; }

// Element count with the bit-length rule: each factor >= 0, and the bit
// lengths of factor and running product add up to less than 31.
template <class SizeAt>
int32_t CountOf(int32_t ndims, SizeAt sizeAt) {
    // No dimensions give the empty product 1. PackedBitArrayWords relies on this for the row count
    // of a 1-D array.
    if (ndims <= 0) return 1;
    int32_t product = sizeAt(0);
    if (product < 0) return -1;
    for (int32_t i = 1; i < ndims; ++i) {
        int32_t f = sizeAt(i);
        if (f < 0) return -1;
        // Factors below 2^p and 2^q with p + q <= 30 have a product below 2^30, so the
        // multiplication cannot overflow. The rule is stricter than the true limit: 32768 x 32767
        // has 16 + 15 = 31 bits and is refused although it would fit.
        if (BitLength(f) + BitLength(product) >= 31) return -1;
        product *= f;
    }
    return product;
}

// On a failure the elements made so far are disposed again: the caller
// has not written the new sizes, so nothing else would reach them.
MgErr InitElements(const TD* elemTD, uint8_t* first, int32_t s, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
        MgErr err = InitData(elemTD, first + static_cast<int64_t>(i) * s);
        if (err != noErr) {
            // The range ends at i + 1 so that it takes in the element whose initialisation failed,
            // which may already hold some of its parts.
            DisposeElementRange(elemTD, first, s, from, i + 1);
            return err;
        }
    }
    return noErr;
}

// The flat resize of FlatVectorResize to a count given as a number.
MgErr FlatVectorResizeTo(int32_t s, int32_t hdr, UHandle* hAt, int32_t n) {
    if (!hAt) return mgArgErr;
    Field<UHandle> field(hAt);
    UHandle* h = field.addr();
    if (hdr < 4) return mgArgErr;  // the count word lives in the header
    if (n < 0 || !CountFits(n, s)) return mFullErr;
    // This stays within 32 bits for the elements: n x s is below 0x40000000, and the rounding adds
    // at most 31 elements of up to 8 bytes, 7 of up to 128 or 3 of up to 4096. With s = 4, hdr = 4
    // and n = 5 the capacity is 32 and the block 132 bytes.
    int32_t block = hdr + s * FlatCapacity(n, s);
    if (*h) {
        int32_t old = Sizes(*h)[0];
        if (old == n) {
            Sizes(*h)[0] = n;
            return noErr;
        }
        // A vector of no elements is represented by a null handle, so the block goes away
        // altogether.
        if (n == 0) {
            return DSDisposeAndNull(h);
        }
        // Within one granule the block keeps its size and no memory call is made: 4-byte elements
        // going from 5 to 20 stay at a capacity of 32.
        if (DSGetHandleSize(*h) != block) {
            MgErr err = DSSetHandleSize(*h, block);
            if (err != noErr) return err;
        }
        // The spare bytes are zeroed before the count is written, so elements that appear by
        // growing read as zero. The count changes only after the resize has succeeded.
        ClearFlatTail(*h, s, hdr, old, n, block);
        Sizes(*h)[0] = n;
        return noErr;
    }
    if (n == 0) return noErr;
    UHandle nh = DSNewHClr(block);
    if (!nh) return mFullErr;
    Sizes(nh)[0] = n;
    *h = nh;
    return noErr;
}

// FlatArrayResize to sizes given as an array (null: none).
MgErr FlatArrayResizeTo(int32_t s, int32_t hdr, int32_t ndims, UHandle* hAt, const int32_t* sizes) {
    if (!hAt) return mgArgErr;
    Field<UHandle> field(hAt);
    UHandle* h = field.addr();
    if (!h || ndims < 1) return mgArgErr;
    if (hdr < 4 * ndims) return mgArgErr;  // the sizes live in the header
    // Without sizes the target is an array of no elements, whose size words become 0 if the handle
    // stays.
    int32_t n = sizes ? NumElemsFromDims(ndims, sizes) : 0;
    if (n < 0 || !CountFits(n, s)) return mFullErr;
    // Sizes such as {0, 5} hold no elements but must be remembered, so the header block is kept
    // for them. With {0, 0} there is nothing to remember.
    bool keepSizes = sizes && EmptyWithSizes(ndims, sizes, n);
    int32_t block = hdr + s * FlatCapacity(n, s);
    if (!*h) {
        if (n == 0 && !keepSizes) return noErr;
        UHandle nh = DSNewHClr(block);
        if (!nh) return mFullErr;
        *h = nh;
    } else {
        // Invalid stored sizes give -1 here. That differs from every accepted n, and ClearFlatTail
        // then counts it as no old elements and clears all of them.
        int32_t old = NumElemsFromDims(ndims, Sizes(*h));
        // With equal counts just the sizes are rewritten, as from {2, 6} to {3, 4}. An existing
        // empty array that is given all-zero sizes also passes here and keeps its handle.
        if (old != n) {
            if (n == 0 && !keepSizes) {
                MgErr err = DSDisposeHandle(*h);
                *h = nullptr;
                return err;
            }
            if (DSGetHandleSize(*h) != block) {
                MgErr err = DSSetHandleSize(*h, block);
                if (err != noErr) return err;
            }
            ClearFlatTail(*h, s, hdr, old, n, block);
        }
    }
    // The sizes are written last, after every exit with an error, so they never describe a block
    // that could not be made.
    for (int32_t i = 0; i < ndims; ++i) Sizes(*h)[i] = sizes ? sizes[i] : 0;
    return noErr;
}

int32_t FirstWord(UHandle h) { return h ? Sizes(h)[0] : 0; }

}  // namespace

// An empty or reversed range does nothing. The offset is computed in 64 bits so that index times
// size cannot overflow. The elements are disposed in place; their bytes and the array's sizes are
// left to the caller.
void DisposeElementRange(const TD* elemTD, uint8_t* first, int32_t s, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
        uint8_t* e = first + static_cast<int64_t>(i) * s;
        DisposeData(elemTD, e, e + s);
    }
}

MgErr SetLiveElements(const TD* elemTD, uint8_t* first, int32_t s, int32_t old, int32_t n) {
    if (n < old) {
        // Elements without handles own nothing outside the block, so dropping them needs no work.
        if (TDHasDataHandles(elemTD)) DisposeElementRange(elemTD, first, s, n, old);
        return noErr;
    }
    return TDHasPrealloc(elemTD) ? InitElements(elemTD, first, s, old, n) : noErr;
}

int32_t ArrayElemCount(ArrayHandle h, int32_t ndims) {
    if (!h) return 0;
    // A block too short for its sizes holds no elements.
    if (DSGetHandleSize(reinterpret_cast<UHandle>(h)) < 4 * static_cast<int64_t>(ndims)) return 0;
    // A 1-D size is returned as stored, without the check for negative values, so callers must be
    // ready for any negative number and not just -1.
    if (ndims == 1) return (*h)->dimSize[0];
    return NumElemsFromDims(ndims, (*h)->dimSize);
}

bool EmptyWithSizes(int32_t ndims, const int32_t* sizes, int32_t count) {
    // An invalid count of -1 is not 0 and so gives false. A 1-D array never qualifies, since its
    // one size is 0 when it is empty.
    if (ndims < 2 || count != 0) return false;
    for (int32_t i = 0; i < ndims; ++i)
        if (sizes[i] != 0) return true;
    return false;
}

extern "C" {

int32_t BitLength(int32_t x) {
    // The negation is done unsigned so that the smallest int32 has a magnitude, 2^31, and gives
    // 32. Zero is handled apart because __builtin_clz is undefined for it. For 5 there are 29
    // leading zeros, which gives 3.
    uint32_t v = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    return v ? 32 - __builtin_clz(v) : 0;
}

int32_t NumElemsFromDims(int32_t ndims, const int32_t* sizes) {
    return CountOf(ndims, [&](int32_t i) { return sizes[i]; });
}

int32_t NumElemsFromDimPairs(int32_t ndims, const ArraySliceDim* pairs) {
    return CountOf(ndims, [&](int32_t i) { return pairs[i].size; });
}

int32_t PackedBitArrayWords(int32_t ndims, const int32_t* sizes) {
    if (ndims < 1) return -1;
    // The last dimension is left out of the product because each row is padded to whole 16-bit
    // words by itself. Sizes {3, 20} give 3 rows of (20 + 15) / 16 = 2 words, so 6 words.
    int32_t rows = NumElemsFromDims(ndims - 1, sizes);
    int32_t last = sizes[ndims - 1];
    if (rows < 0 || last < 0) return -1;
    int32_t perRow = static_cast<int32_t>((static_cast<int64_t>(last) + 15) / 16);
    if (BitLength(rows) + BitLength(perRow) >= 31) return -1;
    return rows * perRow;
}

int32_t FlatCapacity(int32_t count, int32_t s) {
    // Small elements get large granules. A count of 33 becomes 64 for 4-byte elements, a count of
    // 5 becomes 8 for 100-byte elements, and above 4096 bytes there is no spare capacity.
    int32_t g = s <= 8 ? 32 : s <= 128 ? 8 : s <= 4096 ? 4 : 1;
    int64_t cap = (static_cast<int64_t>(count) + g - 1) / g * g;
    // Rounding adds at most g - 1, so 31, to a count of 0 or more. A negative count is reported
    // and handed back unchanged.
    if (count < 0 || cap < count || cap > static_cast<int64_t>(count) + 32) {
        Report(__LINE__, "FlatCapacity: capacity outside count .. count + 32");
        return count;
    }
    return static_cast<int32_t>(cap);
}

void ClearFlatTail(UHandle h, int32_t s, int32_t hdr, int32_t oldCount, int32_t newCount, int32_t blockSize) {
    if (!h) return;
    // Only elements present both before and after keep their bytes. With s = 4, hdr = 4 and a
    // change from 5 to 20, clearing starts at 4 + 5 x 4 = 24. The end is limited by the real
    // handle size, so a block smaller than announced is not overrun.
    int64_t keep = std::max<int64_t>(0, std::min(oldCount, newCount));
    int64_t from = hdr + keep * s;
    int64_t to = std::min<int64_t>(blockSize, DSGetHandleSize(h));
    if (from < to) memset(*h + from, 0, static_cast<size_t>(to - from));
}

// Resizes the block and looks after the elements' handles, but does not write the new sizes: the
// old count is read from the header, and the caller stores the new sizes after success. The
// exception is a shrink to 0, which zeroes them.
MgErr ArrayHandleResize(const TD* elemTD, int32_t ndims, ArrayHandle* hAt, int32_t n) {
    if (!hAt) return mgArgErr;
    Field<ArrayHandle> field(hAt);
    ArrayHandle* h = field.addr();
    if (TDIsArray(elemTD)) Report(__LINE__, "ArrayHandleResize: the element is an array");
    int32_t s = DataSize(elemTD);
    // The elements start at the first offset after the sizes that suits their alignment. If that
    // is 8 bytes, a 1-D array has a header of 8 and not 4.
    int32_t hdr = AlignDatum(elemTD, 4 * ndims);
    int32_t old = ArrayElemCount(*h, ndims);
    if (old < 0) {
        Report(__LINE__, "ArrayHandleResize: negative element count");
        old = 0;
    }
    bool holdOn = n == -1;
    if (holdOn) n = 0;
    else if (n < 0) return mFullErr;
    if (!CountFits(n, s)) return mFullErr;
    int32_t block = hdr + n * s;
    UHandle uh = reinterpret_cast<UHandle>(*h);
    if (uh && old >= n) {
        if (old == n) return noErr;
        // The dropped elements must be disposed before the block shrinks, because their handles
        // are stored in the bytes that are cut off.
        if (TDHasDataHandles(elemTD)) DisposeElementRange(elemTD, *uh + hdr, s, n, old);
        // With -1 the old sizes stay, since that caller writes its own, such as {0, 5}. The
        // smaller of the two lengths keeps the clearing inside a block shorter than its aligned
        // header.
        if (n == 0 && !holdOn) memset(*uh, 0, static_cast<size_t>(std::min(hdr, DSGetHandleSize(uh))));
        return DSSetHandleSize(uh, block);
    }
    if (uh) {
        MgErr err = DSSetHSzClr(uh, block);
        if (err != noErr) return err;
    } else {
        if (n == 0 && !holdOn) return noErr;
        uh = DSNewHClr(block);
        if (!uh) return mFullErr;
        *h = reinterpret_cast<ArrayHandle>(uh);
    }
    // Cleared bytes are enough for other elements. If initialisation fails the block is already
    // larger, but its sizes still describe the old elements.
    if (TDHasPrealloc(elemTD)) return InitElements(elemTD, *uh + hdr, s, old, n);
    return noErr;
}

MgErr SetArraySize(const TD* const* tdBlock, int32_t tdOffset, int32_t ndims, ArrayHandle* h, int32_t n) {
    return ArrayHandleResize(TDFromRef(tdBlock, tdOffset), ndims, h, n);
}

MgErr SetArraySzAndInflateNewElt(const TD* const* tdBlock, int32_t tdOffset, int32_t ndims, ArrayHandle* hAt,
                                 int32_t n) {
    if (!hAt) return mgArgErr;
    Field<ArrayHandle> field(hAt);
    ArrayHandle* h = field.addr();
    const TD* elemTD = TDFromRef(tdBlock, tdOffset);
    // The old count has to be taken before the resize, as it marks where the new elements begin.
    int32_t old = std::max(0, ArrayElemCount(*h, ndims));
    MgErr err = ArrayHandleResize(elemTD, ndims, h, n);
    if (err != noErr) return err;
    // Elements with preallocated parts were initialised by the resize; a
    // second InitData would make their handles anew and lose the first.
    if (!*h || n <= old || TDHasPrealloc(elemTD)) return noErr;
    int32_t hdr = AlignDatum(elemTD, 4 * ndims);
    // The block is reached through the handle again because the resize may have moved it.
    return InitElements(elemTD, reinterpret_cast<uint8_t*>(**h) + hdr, DataSize(elemTD), old, n);
}

MgErr NumericArrayResize(int32_t code, int32_t ndims, UHandle* hAt, int32_t n) {
    if (!hAt) return mgArgErr;
    Field<UHandle> field(hAt);
    UHandle* h = field.addr();
    if (code <= 0 || code > 30 || ndims < 1 || !h) return mgArgErr;
    // Enums and unit numbers have the layout of their numeric kind.
    int32_t kind = code & 15;
    if (kind < 1 || kind > 14) return mgArgErr;
    const TD* elemTD = BuiltinTDs[kind];
    // ArrayHandleResize would leave a null handle null for n = 0, so the header-only block is made
    // here.
    if (n == 0 && !*h) {
        UHandle nh = DSNewHClr(AlignDatum(elemTD, 4 * ndims));
        if (!nh) return mFullErr;
        *h = nh;
        return noErr;
    }
    return ArrayHandleResize(elemTD, ndims, reinterpret_cast<ArrayHandle*>(h), n);
}

MgErr SetVectorLength(const TD* elemTD, ArrayHandle* hAt, int32_t n) {
    if (!hAt) return mgArgErr;
    Field<ArrayHandle> field(hAt);
    ArrayHandle* h = field.addr();
    MgErr err = ArrayHandleResize(elemTD, 1, h, n);
    // The request -1 is stored as length 0. A null handle with length 0 stays null and has no size
    // to write.
    if (err == noErr && *h) (**h)->dimSize[0] = std::max(0, n);
    return err;
}

MgErr VectorResize(const TD* elemTD, ArrayHandle* h, UHandle count) {
    return SetVectorLength(elemTD, h, FirstWord(count));
}

MgErr ArrayResizeLike(const TD* elemTD, int32_t ndims, ArrayHandle* hAt, ArrayHandle src) {
    if (!hAt) return mgArgErr;
    Field<ArrayHandle> field(hAt);
    ArrayHandle* h = field.addr();
    int32_t n = ArrayElemCount(src, ndims);
    // An invalid source must be refused before the next line, where -1 takes on the meaning of an
    // empty array that keeps its handle.
    if (n < 0) return mFullErr;
    if (src && EmptyWithSizes(ndims, (*src)->dimSize, n)) n = -1;
    MgErr err = ArrayHandleResize(elemTD, ndims, h, n);
    if (err != noErr || !*h) return err;
    for (int32_t i = 0; i < ndims; ++i) (**h)->dimSize[i] = src ? (*src)->dimSize[i] : 0;
    return noErr;
}

MgErr FlatHandleResize(int32_t s, int32_t hdr, UHandle* hAt, int32_t n) {
    if (!hAt) return mgArgErr;
    Field<UHandle> field(hAt);
    UHandle* h = field.addr();
    bool holdOn = n == -1;
    if (holdOn) n = 0;
    else if (n < 0) return mFullErr;
    if (!CountFits(n, s)) return mFullErr;
    // Without a header there is no count to tell used from spare elements, so the block gets
    // exactly s x n bytes.
    int32_t block = hdr ? hdr + s * FlatCapacity(n, s) : s * n;
    if (*h) {
        if (n == 0 && !holdOn) {
            return DSDisposeAndNull(h);
        }
        if (hdr) {
            // The caller must write the new count after this call, since the old one is read here.
            // A header too short for a count takes n as the old count, so just the bytes beyond n
            // are cleared.
            int32_t old = hdr >= 4 ? Sizes(*h)[0] : n;
            if (DSGetHandleSize(*h) != block) {
                MgErr err = DSSetHandleSize(*h, block);
                if (err != noErr) return err;
            }
            ClearFlatTail(*h, s, hdr, old, n, block);
        } else if (DSGetHandleSize(*h) != block) {
            return DSSetHSzClr(*h, block);
        }
        return noErr;
    }
    if (n == 0 && !holdOn) return noErr;
    UHandle nh = DSNewHClr(block);
    if (!nh) return mFullErr;
    *h = nh;
    return noErr;
}

MgErr FlatVectorResize(int32_t s, int32_t hdr, UHandle* h, UHandle count) {
    return FlatVectorResizeTo(s, hdr, h, FirstWord(count));
}

MgErr FlatVectorResize2(int32_t s, int32_t hdr, UHandle* h, UHandle count1, UHandle count2) {
    // A null count reads as 0, so one missing count is enough to empty the vector.
    return FlatVectorResizeTo(s, hdr, h, std::min(FirstWord(count1), FirstWord(count2)));
}

MgErr FlatArrayResize(int32_t s, int32_t hdr, int32_t ndims, UHandle* h, UHandle sizes) {
    return FlatArrayResizeTo(s, hdr, ndims, h, sizes ? Sizes(sizes) : nullptr);
}

MgErr FlatArrayResize2(int32_t s, int32_t hdr, int32_t ndims, UHandle* h, UHandle sizes1, UHandle sizes2) {
    // Unlike in FlatVectorResize2, a missing operand does not empty the result: the other one
    // alone decides. If both are null the array becomes empty.
    if (!sizes1 || !sizes2) return FlatArrayResize(s, hdr, ndims, h, sizes1 ? sizes1 : sizes2);
    if (ndims < 1 || ndims > 0xFFFF) return mgArgErr;
    std::vector<int32_t> smaller(static_cast<size_t>(ndims));
    // The minimum is taken for each dimension, not for the counts: {4, 6} and {5, 3} give {4, 3},
    // so 12 elements.
    for (int32_t i = 0; i < ndims; ++i) smaller[i] = std::min(Sizes(sizes1)[i], Sizes(sizes2)[i]);
    return FlatArrayResizeTo(s, hdr, ndims, h, smaller.data());
}

MgErr SetLStrLength(LStrHandle* s, int32_t length) {
    // A string is a flat vector of 1-byte elements behind a 4-byte length. Length 10 takes a block
    // of 4 + 32 bytes, and length 0 disposes the handle.
    return FlatVectorResizeTo(1, 4, reinterpret_cast<UHandle*>(s), length);
}

// Size 0 and a null handle stand for each other. Unlike the flat resizes, this clears no bytes
// itself, so the caller must fill what it adds.
MgErr DSHandleResizeOrNew(UHandle* hAt, int32_t size) {
    if (!hAt) return mgArgErr;
    Field<UHandle> field(hAt);
    UHandle* h = field.addr();
    if (!h || size < 0) return mgArgErr;
    if (*h) {
        if (size > 0) return DSSetHandleSize(*h, size);
        return DSDisposeAndNull(h);
    }
    if (size == 0) return noErr;
    *h = DSNewHandle(size);
    return *h ? noErr : mFullErr;
}

MgErr CINSetArraySize(UHandle h, const TD* clusterTD, int32_t k, int32_t n) {
    const TD* cluster = TDSkipNamed(clusterTD).Get();
    int32_t count = TDNumElts(cluster);
    if (k < 0 || k >= count) {
        DBPrintf("SetCINArraySize, elmtNum %ld out of range 0 <= elmtNum < %ld", static_cast<long>(k),
                 static_cast<long>(count));
        return mgArgErr;
    }
    // The handle is passed by value, so a newly made one could not be given back to the caller.
    if (!h) return mgArgErr;
    const TD* elem = TDSkipNamed(NthTDPtr(cluster, k)).Get();
    if (TDIsArray(elem)) {
        const TD* inner = TDArrayElemTD(elem).Get();
        ArrayHandle ah = reinterpret_cast<ArrayHandle>(h);
        // The resize works on a local copy of the handle, which is enough because a handle that is
        // not null is resized in place. The sizes remain for the caller to write.
        return SetArraySize(&inner, 0, *TDArrayNDimsPtr(elem), &ah, n);
    }
    if (TDIsStringOrSlice(elem)) {
        if (n < 0) return mgArgErr;
        if (n > 0x7FFFFFFF - 4) return mFullErr;
        // A string's block is its length word plus n bytes, without granules. The length word
        // itself is not changed here.
        return DSSetHandleSize(h, n + 4);
    }
    DBPrintf("non-array detected");
    return mgArgErr;
}

}  // extern "C"

namespace {
// The exported name is the text of the function's name, so renaming a function here also renames
// its export.
#define E(f) {#f, RoutineOf(f)}
const ExportEntry kEntries[] = {
    E(NumericArrayResize), E(SetArraySize),     E(SetArraySzAndInflateNewElt), E(VectorResize),
    E(FlatHandleResize),   E(FlatVectorResize), E(FlatVectorResize2),          E(FlatArrayResize),
    E(FlatArrayResize2),   E(CINSetArraySize),
};
#undef E
}  // namespace

const ExportSection kArrayResizeExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

// Each entry carries its slot number, so the order in this table has no meaning, but the numbers
// must stay with their routines.
const CallbackSlot kArrayResizeSlots[] = {
    {496, RoutineOf(FlatArrayResize)}, {497, RoutineOf(FlatVectorResize)}, {498, RoutineOf(FlatHandleResize)},
    {501, RoutineOf(SetArraySize)},    {531, RoutineOf(NumElemsFromDims)}, {532, RoutineOf(NumElemsFromDimPairs)},
};
const int32_t kArrayResizeSlotCount = static_cast<int32_t>(sizeof kArrayResizeSlots / sizeof kArrayResizeSlots[0]);
