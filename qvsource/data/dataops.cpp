// Default value, default test, dispose, empty, deallocation, reset and deep
// copy of typed data (see dataops.h). The string, path, handle and Boolean
// copies are in datacopy.cpp, the saved defaults of a data space in
// dsdefaults.cpp.
#include "qvsource/data/dataops.h"

#include <algorithm>
#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataopsint.h"

namespace dataops {

void Report(int32_t line, const char* msg) { DBAssert(kSrc, line, msg, kEmptyCtx); }

// Answers true when the caller must leave the datum alone and return its neutral result, so the
// report is made once here and the walkers stay short. An OLE variant of kind 1 passes and goes on
// to its hook. The code is read without unwrapping, so td must already be past any named wrapper.
bool ReportNoData(const TD* td, int32_t line) {
    uint8_t code = TDCode(td);
    if (code == tc::ConPane || code == tc::CodeF2) {
        Report(line, "a connector pane met as data");
        return true;
    }
    if (code == tc::OleVariant && TDGetU16(td, 4) != 1) {
        Report(line, "an OLE variant of a kind other than 1");
        return true;
    }
    return false;
}

// Whole elements that fit behind the header: a 30-byte block with a 4-byte header and 8-byte
// elements gives 26 / 8 = 3. A block shorter than its header gives 0, and the early return for s
// <= 0 also keeps the division from meeting zero.
int32_t ArrayCapacity(UHandle h, int32_t hdr, int32_t s) {
    if (!h || s <= 0) return 0;
    return std::max(0, DSGetHandleSize(h) - hdr) / s;
}

// The count every element walk in this code must use, since the stored sizes and the block can
// disagree. A null handle has no elements, and a negative count is reported and taken as 0, so the
// result can bound a loop directly.
int32_t ArrayLiveCount(const TD* arrayTD, ArrayHandle h, int32_t line) {
    if (!h) return 0;
    int32_t n = ArrayElemCount(h, NDims(arrayTD));
    if (n < 0) {
        Report(line, "negative element count of an array");
        return 0;
    }
    // Never past the block, whatever the sizes say.
    UHandle uh = reinterpret_cast<UHandle>(h);
    const TD* elem = ElemTD(arrayTD);
    int32_t s = DataSize(elem);
    // Elements without a size have no meaningful capacity, so their count is left as the sizes
    // give it.
    if (s > 0) n = std::min(n, ArrayCapacity(uh, ArrayHeaderSize(arrayTD), s));
    return n;
}

// Flattens a cluster TD into offsets and sizes once, so that a loop over many elements need not
// parse the TD again for each. False means the caller has to take the general walk: the TD is not
// a cluster, or it has more fields than the fixed table holds. That check comes before the first
// write into the table.
bool LayoutOf(const TD* td, ClusterLayout* out) {
    td = TDSkipNamed(td).Get();
    if (TDCode(td) != tc::Cluster || TDGetU16(td, 4) > kMaxLayoutFields) return false;
    out->count = 0;
    int32_t off = 0;
    const TD* e = td + 6;
    // The element TDs lie back to back after the 6-byte head, so each one's own size leads to the
    // next.
    for (int32_t i = 0; i < TDGetU16(td, 4); ++i, e += TDSize(e)) {
        // The offset is aligned before the field is recorded and advanced by its size afterwards;
        // the padding so found has to agree with the general cluster walk, or the two would touch
        // different bytes.
        off = AlignDatum(e, off);
        int32_t size = DataSize(e);
        out->fields[out->count++] = {e, off, size, TDHasDataHandles(e) != 0};
        off += size;
    }
    return true;
}

}  // namespace dataops

using namespace dataops;

// The sizes take 4 bytes a dimension, so two dimensions start from 8, and the result is then
// raised to whatever alignment the element needs. Code that allocates, measures or indexes an
// array block has to use this value and not 4 * NDims.
int32_t ArrayHeaderSize(const TD* arrayTD) {
    const TD* td = TDSkipNamed(arrayTD).Get();
    return AlignDatum(ElemTD(td), 4 * NDims(td));
}

namespace {

// ---- default value ----

// Whether some dimension word asks for a handle even with no elements.
bool DimsAskForHandle(const TD* arrayTD) {
    for (int32_t i = 0; i < NDims(arrayTD); ++i) {
        int32_t d = DimWord(arrayTD, i);
        // A word of -1 is a variable dimension, a positive one is preallocated, and any lower
        // negative one is bounded with its size in the low 31 bits. So 5 and 0x80000005 ask for a
        // handle, while -1, 0 and 0x80000000 do not.
        if (d > 0 || (d < -1 && (d & 0x7FFFFFFF) != 0)) return true;
    }
    return false;
}

// The sizes of a fixed array with no element yet: a bounded dimension's
// size, 0 for the others.
void SetFixedSizes(const TD* arrayTD, ArrayHandle h) {
    // With the dimension words 0x80000003 and 5 the sizes become 3 and 0: one dimension that is
    // not bounded leaves the whole array without live elements. The block must already have room
    // for all the size words, which is not checked here.
    for (int32_t i = 0; i < NDims(arrayTD); ++i) {
        int32_t d = DimWord(arrayTD, i);
        (*h)->dimSize[i] = d < -1 ? (d & 0x7FFFFFFF) : 0;
    }
}

// The fixed element count as a number of elements (-1 counts as 0), or
// -1 when it cannot be represented.
int32_t FixedCount(const TD* arrayTD, int32_t s) {
    int32_t n = TDArrayPreallocElems(arrayTD);
    // This test has to come before the mask below, which would turn -1 into 0x7FFFFFFF elements.
    if (n == -1) return 0;
    if (static_cast<uint32_t>(n) == 0x80000000u) return -1;
    n &= 0x7FFFFFFF;
    // Dividing the limit instead of multiplying the count avoids the overflow being tested for. A
    // count that passes gives n * s below kMaxArrayBytes, so callers may multiply in 32 bits.
    if (s > 0 && n >= kMaxArrayBytes / s) return -1;
    return n;
}

MgErr Init(const TD* td, uint8_t* data, int32_t mode);

// A handle that is already there is kept with its text, which is what lets inflation run over a
// value that is partly filled.
MgErr InitString(const TD* td, uint8_t* data, int32_t mode) {
    Field<LStrHandle> h(data);
    if (*h) return noErr;
    int32_t L = StrLengthWord(td);
    int32_t cap = StrCapacity(L);
    // InitData leaves a string without capacity as a null handle, which readers take as empty;
    // inflation goes on and makes a 4-byte handle with a count of 0.
    if (cap == 0 && mode == kDataInitMode) return noErr;
    // The block is the 4-byte count and then the characters, so a capacity within 4 of the 32-bit
    // limit would overflow the sum.
    if (cap > 0x7FFFFFFF - 4) return mFullErr;
    // A bounded string starts with its count equal to its capacity, any other with 0. The handle
    // is stored only once its count is set.
    LStrHandle nh = reinterpret_cast<LStrHandle>(DSNewHClr(cap + 4));
    if (!nh) return mFullErr;
    (*nh)->cnt = StrBounded(L) ? cap : 0;
    *h = nh;
    return noErr;
}

// Makes the block when there is none, then fills in the live elements. When the array already
// exists, its own sizes decide how many elements are visited and the block is not resized.
MgErr InitArray(const TD* td, uint8_t* data, int32_t mode) {
    Field<ArrayHandle> h(data);
    const TD* elem = ElemTD(td);
    int32_t s = DataSize(elem);
    int32_t n = FixedCount(td, s);
    if (n < 0) return mFullErr;
    int32_t hdr = ArrayHeaderSize(td);
    int32_t count = n;
    if (!*h) {
        // Mode matters here: InitData leaves a plain variable array null, while inflation makes a
        // block of just the header with sizes of 0.
        if (mode == kDataInitMode && n == 0 && !DimsAskForHandle(td)) return noErr;
        UHandle nh = DSNewHClr(hdr + n * s);
        if (!nh) return mFullErr;
        *h = reinterpret_cast<ArrayHandle>(nh);
        SetFixedSizes(td, *h);
        // Only the elements the sizes make live: those past them (the spare
        // room of a preallocated array) are never disposed, so handles made
        // for them would be lost.
        count = ArrayLiveCount(td, *h, __LINE__);
    } else {
        count = ArrayLiveCount(td, *h, __LINE__);
    }
    // Without handles inside the elements there is nothing left to make: a new block was requested
    // cleared, and the contents of an existing one are to be kept.
    if (!TDHasDataHandles(elem)) return noErr;
    uint8_t* first = reinterpret_cast<uint8_t*>(**h) + hdr;
    count = std::min(count, ArrayCapacity(reinterpret_cast<UHandle>(*h), hdr, s));
    for (int32_t i = 0; i < count; ++i) {
        MgErr err = Init(elem, first + i * s, mode);
        // Nothing is rolled back on failure. The block is already stored in the value, so the
        // handles made so far stay reachable and can be released by disposing the value.
        if (err != noErr) return err;
    }
    return noErr;
}

// Shared by InitData and InflateData. It makes what is missing and writes no plain scalars, so the
// zeros of a default value come from InitData's memset, and inflation leaves existing numbers as
// they are. Waveforms go to their hook here, whereas dispose and reset unwrap them and walk the
// inner cluster.
MgErr Init(const TD* td, uint8_t* data, int32_t mode) {
    td = TDSkipNamed(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return InitString(td, data, mode);
        case tc::AZHandle: {
            Field<UHandle> h(data);
            if (*h) return noErr;
            *h = AZNewHandle(0);
            return *h ? noErr : mFullErr;
        }
        case tc::Path: {
            Field<Path> p(data);
            if (*p) return noErr;
            *p = FEmptyPath(nullptr);
            return *p ? noErr : mFullErr;
        }
        case tc::Array: return InitArray(td, data, mode);
        case tc::Cluster: {
            MgErr err = noErr;
            ForEachElement(td, data, [&](const TD* e, uint8_t* d) {
                err = Init(e, d, mode);
                // Returning false ends the walk, so the first error is the one kept in err and
                // later elements are not made.
                return err == noErr;
            });
            return err;
        }
        case tc::Union: return Init(NthTDPtr(td, 0), data, mode);
        case tc::QvVariant: {
            Field<QvVariant*> v(data);
            // An existing variant survives inflation; InitData has zeroed the pointer beforehand,
            // so there is none to lose in that mode.
            if (mode == kDataInflateMode && *v) return noErr;
            return gDataHooks.variantInit(v.addr());
        }
        case tc::WDT: return gDataHooks.waveformInit(td, data, mode);
        case tc::OleVariant:
            if (ReportNoData(td, __LINE__)) return noErr;
            return gDataHooks.oleInit(data);
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return noErr;
        default: return noErr;
    }
}

// The bytes Init makes beyond the value's own DataSize bytes, counted
// in 64 bits and saturating at kSaturated: what a TD from outside would
// make the engine allocate before any data is read.
constexpr int64_t kSaturated = int64_t(1) << 40;
constexpr int64_t kSmallBlock = 64;    // a path, an empty handle, a variant
constexpr int64_t kHandleBytes = 16;   // a handle's header and master pointer

int64_t Saturate(int64_t v) { return std::min(v, kSaturated); }

// Follows the same cases as Init but allocates nothing, so a TD can be priced before it is used. A
// change to what Init makes for a type has to be matched here.
int64_t PreallocBytes(const TD* td) {
    td = TDSkipNamed(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
            // The older string form has no length word (the flat-form
            // conversions check TDs before they turn it into this one). A
            // variable string counts its handle too: a reset makes one, and
            // millions of small handles cost their headers.
            return (TDSize(td) >= 8 ? int64_t(StrCapacity(StrLengthWord(td))) : 0) + 4 + kHandleBytes;
        case tc::AZHandle:
        case tc::Path:
        case tc::QvVariant:
        case tc::OleVariant: return kSmallBlock;
        case tc::Array: {
            const TD* elem = ElemTD(td);
            int64_t n = TDArrayPreallocElems(td);
            if (n == -1) n = 0;
            else if (static_cast<uint32_t>(n) == 0x80000000u) return kSaturated;
            n &= 0x7FFFFFFF;
            // An element costs its own bytes in the block and also what it preallocates itself. A
            // path element, for instance, counts its DataSize plus kSmallBlock.
            int64_t each = std::max(0, DataSize(elem)) + PreallocBytes(elem);
            return Saturate(ArrayHeaderSize(td) + Saturate(n * std::min(each, kSaturated)));
        }
        case tc::Cluster: {
            int64_t sum = 0;
            for (int32_t i = 0, n = TDNumElts(td); i < n; ++i) sum = Saturate(sum + PreallocBytes(NthTDPtr(td, i)));
            return sum;
        }
        // Init makes the first element of a union, so that is the one counted.
        case tc::Union: return PreallocBytes(NthTDPtr(td, 0));
        // The inner TD of a waveform starts 6 bytes into its own TD.
        case tc::WDT: return PreallocBytes(td + 6);
        default: return 0;
    }
}

// ---- default test ----

bool AllZero(const uint8_t* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Walks the value without changing it and stops at the first part that differs. A null handle
// counts as the default for strings, paths and arrays alike, just as an empty one does.
bool IsDefault(const TD* td, const uint8_t* data) {
    td = TDSkipNamed(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            LStrHandle h = Get<LStrHandle>(data);
            return !h || (*h)->cnt == 0;
        }
        case tc::AZHandle: {
            UHandle h = Get<UHandle>(data);
            return !h || AZGetHandleSize(h) == 0;
        }
        case tc::Path: {
            Path p = Get<Path>(data);
            // Being empty is not enough for a path: its type must also be 0, so an empty path of
            // another type is a value worth keeping.
            return !p || (FIsEmptyPath(p) && reinterpret_cast<const PathRec*>(*p)->type == 0);
        }
        case tc::Array: {
            ArrayHandle h = Get<ArrayHandle>(data);
            if (!h) return true;
            // The sizes are tested one by one, not their product: sizes of 0 by 5 hold no
            // elements, yet the array is not the default because the 5 would be lost.
            for (int32_t i = 0; i < NDims(td); ++i)
                if ((*h)->dimSize[i] != 0) return false;
            return true;
        }
        case tc::Cluster: {
            bool all = true;
            // The walk takes a non-const pointer because it also serves the operations that write;
            // the cast is sound as long as this callback goes on only reading.
            ForEachElement(td, const_cast<uint8_t*>(data), [&](const TD* e, uint8_t* d) {
                all = IsDefault(e, d);
                return all;
            });
            return all;
        }
        case tc::Union: return IsDefault(NthTDPtr(td, 0), data);
        case tc::QvVariant: return gDataHooks.variantIsEmpty(Get<QvVariant*>(data)) != 0;
        case tc::WDT: return gDataHooks.waveformIsDefault(td, data) != 0;
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            // Refnums of these two kinds are judged by the value they hold; one of any other kind
            // counts as default whatever its bytes are.
            if (kind == 14 || kind == 15) return RefObjGetValue(data) == 0;
            return true;
        }
        case tc::OleVariant:
            if (ReportNoData(td, __LINE__)) return true;
            return gDataHooks.oleIsDefault(data) != 0;
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return true;
        default: {
            int32_t n = DataSize(td);
            // This compares bytes, not numbers, so a floating-point minus zero, which has its sign
            // bit set, is not the default.
            return n <= 0 || AllZero(data, n);
        }
    }
}

// ---- dispose and empty ----

int32_t Dispose(const TD* td, uint8_t* data, const uint8_t* end, bool dispose);

// Disposes (or, with dispose clear, empties) the live elements.
int32_t DisposeElements(const TD* arrayTD, ArrayHandle h, bool dispose = true) {
    const TD* elem = ElemTD(arrayTD);
    if (!TDHasDataHandles(elem)) return 0;
    int32_t n = ArrayLiveCount(arrayTD, h, __LINE__);
    int32_t s = DataSize(elem);
    uint8_t* first = reinterpret_cast<uint8_t*>(*h) + ArrayHeaderSize(arrayTD);
    int32_t freed = 0;
    ClusterLayout lay;
    // With a layout, fields that hold no handles are skipped outright: in a cluster of a number
    // and a string, only the string is visited in each element.
    if (LayoutOf(elem, &lay)) {
        for (int32_t i = 0; i < n; ++i) {
            uint8_t* e = first + i * s;
            for (int32_t k = 0; k < lay.count; ++k) {
                const FieldLayout& f = lay.fields[k];
                if (f.handles) freed += Dispose(f.td, e + f.offset, e + f.offset + f.size, dispose);
            }
        }
        return freed;
    }
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* e = first + i * s;
        freed += Dispose(elem, e, e + s, dispose);
    }
    return freed;
}

// Disposing frees the elements and then the block. Emptying depends on the dimensions: all bounded
// keeps every element live, all variable shrinks the block to its header, and a mixed or
// preallocated array keeps the block and changes its sizes.
int32_t DisposeArray(const TD* td, uint8_t* data, bool dispose) {
    Field<ArrayHandle> h(data);
    if (!*h) return 0;
    UHandle uh = reinterpret_cast<UHandle>(*h);
    // Taken now because the handle cannot be asked for its size once it is disposed or shrunk.
    int32_t size = DSGetHandleSize(uh);
    int32_t hdr = ArrayHeaderSize(td);
    int32_t n = TDArrayPreallocElems(td);
    // Apart from -1, a negative count has the top bit set, which marks an array whose dimensions
    // are all bounded.
    if (!dispose && n != -1 && n < 0) {
        // Every dimension bounded: the sizes stay and so every element stays
        // live, so elements with handles are emptied in place (a fixed string
        // keeps its handle, which the readers require); the others zeroed.
        if (TDHasDataHandles(ElemTD(td))) return DisposeElements(td, *h, false);
        memset(*uh + hdr, 0, static_cast<size_t>(std::max(0, size - hdr)));
        return 0;
    }
    // This has to precede any change to the block or its sizes, because the elements are found
    // through both.
    int32_t freed = DisposeElements(td, *h);
    if (dispose) {
        DSDisposeHandle(uh);
        *h = nullptr;
        return freed + size;
    }
    if (n == -1) {
        // A 44-byte block with a 4-byte header is cut to 4 and adds 40 to the result. If the
        // resize fails, nothing is added, but the sizes are still zeroed below, so the array is
        // empty either way.
        if (size > hdr && DSSetHandleSize(uh, hdr) == noErr) freed += size - hdr;
        // The master pointer is read again here because resizing may have moved the block.
        memset(*uh, 0, static_cast<size_t>(std::min(hdr, DSGetHandleSize(uh))));
    } else if (size >= 4 * NDims(td)) {
        // Preallocated dimensions become 0 and bounded ones keep their size
        // (the readers require it): no element is live any more.
        SetFixedSizes(td, *h);
    }
    return freed;
}

int32_t DisposeString(const TD* td, uint8_t* data, bool dispose) {
    Field<LStrHandle> h(data);
    if (!*h) return 0;
    UHandle uh = reinterpret_cast<UHandle>(*h);
    int32_t size = DSGetHandleSize(uh);
    if (dispose) {
        DSDisposeHandle(uh);
        *h = nullptr;
        return size;
    }
    int32_t L = StrLengthWord(td);
    // A length word of -1 means a variable string, which gives back its room: a 24-byte handle
    // shrinks to the 4-byte count and the result is 20.
    if (L == -1) {
        if (DSSetHandleSize(uh, 4) != noErr) return 0;
        (**h)->cnt = 0;
        return size - 4;
    }
    // A preallocated string keeps its block for later use, so just the count falls to 0 and no
    // bytes are reported as freed.
    if (L >= 0) (**h)->cnt = 0;
    return 0;
}

// One walk for both DisposeData and EmptyData: with dispose set the handles are released and
// nulled, otherwise they are kept and emptied where they stand. The result leaves out AZ handles,
// paths and OLE variants, which contribute 0, so it is not a full account of the memory released.
int32_t Dispose(const TD* td, uint8_t* data, const uint8_t* end, bool dispose) {
    // The end is exclusive and is compared with where the datum begins, so a handle that starts
    // below it is handled whole. A null data pointer is accepted and frees nothing.
    if (!data || data >= end) return 0;
    td = TDSkipNamedAndWDT(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return DisposeString(td, data, dispose);
        case tc::AZHandle: {
            Field<UHandle> h(data);
            if (!*h) return 0;
            if (dispose) {
                AZDisposeHandle(*h);
                *h = nullptr;
            } else {
                AZSetHandleSize(*h, 0);
            }
            return 0;
        }
        case tc::Path: {
            Field<Path> p(data);
            if (!*p) return 0;
            if (dispose) {
                FDisposePath(*p);
                *p = nullptr;
            } else {
                FEmptyPath(*p);
            }
            return 0;
        }
        case tc::Array: return DisposeArray(td, data, dispose);
        case tc::Cluster: {
            int32_t freed = 0;
            ForEachElement(td, data, [&](const TD* e, uint8_t* d) {
                if (d >= end) return false;
                // The inner walk gets the nearer of the caller's end and the element's own end, so
                // it can run past neither.
                freed += Dispose(e, d, std::min<const uint8_t*>(end, d + DataSize(e)), dispose);
                return true;
            });
            return freed;
        }
        case tc::Union: {
            // The selector word in the data picks the element, so it must still be intact here.
            // Without a selected element the bytes cannot be interpreted and are left alone.
            const TD* e = SelectedElement(td, data);
            if (!e) return 0;
            return Dispose(e, data, std::min<const uint8_t*>(end, data + DataSize(e)), dispose);
        }
        case tc::QvVariant: {
            Field<QvVariant*> v(data);
            // Measured first, because after the destroy or clear the old size can no longer be
            // found.
            int32_t before = gDataHooks.variantMemSize(*v);
            if (dispose) {
                gDataHooks.variantDestroy(v.addr());
                *v = nullptr;
                return before;
            }
            gDataHooks.variantClear(v.addr());
            return before - gDataHooks.variantMemSize(*v);
        }
        case tc::OleVariant:
            if (!ReportNoData(td, __LINE__)) gDataHooks.oleFree(data);
            return 0;
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return 0;
        default: return 0;
    }
}

// ---- deallocation of a data space ----

int32_t Dealloc(const TD* td, uint8_t* data, const uint8_t* end, bool keep) {
    if (!data || data >= end) return 0;
    // The flags are tested on the wrapper here and again on the inner TD after unwrapping, so a
    // mark on either one protects the value.
    if (TDFlags(td) & (kTDNoDeallocFlag | kTDDefaultFlag)) return 0;
    td = TDSkipNamedAndWDT(td).Get();
    if (TDFlags(td) & (kTDNoDeallocFlag | kTDDefaultFlag)) return 0;
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            Field<LStrHandle> h(data);
            // Preallocated and bounded strings must keep their handles, so a variable one is the
            // only kind released.
            if (keep || !*h || StrLengthWord(td) != -1) return 0;
            int32_t size = DSGetHandleSize(reinterpret_cast<UHandle>(*h));
            // A handle of 4 bytes holds just the count; it is left in place because there is no
            // text to reclaim.
            if (size <= 4) return 0;
            DSDisposeHandle(reinterpret_cast<UHandle>(*h));
            *h = nullptr;
            return size;
        }
        case tc::AZHandle: {
            UHandle h = Get<UHandle>(data);
            if (keep || !h) return 0;
            int32_t size = AZGetHandleSize(h);
            // The handle itself stays, with size 0, and bytes are counted only if the resize
            // succeeded.
            if (size < 1 || AZSetHandleSize(h, 0) != noErr) return 0;
            return size;
        }
        case tc::Path: {
            Path p = Get<Path>(data);
            if (keep || !p) return 0;
            int32_t before = FPathDataSize(p);
            // A path no larger than its head has no components to give back.
            if (before <= kPathHeadSize) return 0;
            FEmptyPath(p);
            return before - FPathDataSize(p);
        }
        case tc::Array: {
            Field<ArrayHandle> h(data);
            if (!*h) return 0;
            const TD* elem = ElemTD(td);
            bool variable = DimWord(td, 0) == -1;
            int32_t freed = 0;
            if (TDHasDataHandles(elem)) {
                int32_t n = ArrayLiveCount(td, *h, __LINE__);
                int32_t s = DataSize(elem);
                uint8_t* first = reinterpret_cast<uint8_t*>(**h) + ArrayHeaderSize(td);
                for (int32_t i = 0; i < n; ++i) {
                    uint8_t* e = first + i * s;
                    // When the block is about to go, its elements are disposed outright, and
                    // Dispose does not look at the flags tested above. When the block stays, each
                    // element is trimmed by the same rules as a top-level value.
                    freed += variable && !keep ? Dispose(elem, e, e + s, true) : Dealloc(elem, e, e + s, keep);
                }
            }
            if (variable && !keep) {
                DSDisposeHandle(reinterpret_cast<UHandle>(*h));
                *h = nullptr;
                freed += ArrayHeaderSize(td) + 4;
            }
            return freed;
        }
        // Zeroed even with keep set, and counted as no bytes freed.
        case tc::ArraySlice: memset(data, 0, static_cast<size_t>(DataSize(td))); return 0;
        case tc::Cluster: {
            int32_t freed = 0;
            ForEachElement(td, data, [&](const TD* e, uint8_t* d) {
                if (d >= end) return false;
                freed += Dealloc(e, d, std::min<const uint8_t*>(end, d + DataSize(e)), keep);
                return true;
            });
            return freed;
        }
        case tc::Union: {
            const TD* e = SelectedElement(td, data);
            return e ? Dealloc(e, data, std::min<const uint8_t*>(end, data + DataSize(e)), keep) : 0;
        }
        case tc::QvVariant: {
            Field<QvVariant*> v(data);
            int32_t before = gDataHooks.variantMemSize(*v);
            gDataHooks.variantClear(v.addr());
            return before - gDataHooks.variantMemSize(*v);
        }
        case tc::OleVariant:
            if (ReportNoData(td, __LINE__) || keep) return 0;
            return gDataHooks.oleShrink(data);
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return 0;
        default: return 0;
    }
}

// ---- reset ----

MgErr Reset(const TD* td, uint8_t* data);

MgErr ResetArray(const TD* td, uint8_t* data) {
    Field<ArrayHandle> h(data);
    const TD* elem = ElemTD(td);
    int32_t s = DataSize(elem);
    int32_t n = FixedCount(td, s);
    if (n < 0) return mFullErr;
    if (!*h) {
        // Only a report: the missing block is not made here, and the reset carries on with the
        // rest of the value.
        if (n > 0) Report(__LINE__, "ResetData: a fixed array without its handle");
        return noErr;
    }
    UHandle uh = reinterpret_cast<UHandle>(*h);
    if (n == 0) {
        if (DimsAskForHandle(td)) return noErr;
        // Elements go before the block that holds their handles. The null handle left behind is
        // what InitData gives such an array.
        DisposeElements(td, *h);
        DSDisposeHandle(uh);
        *h = nullptr;
        return noErr;
    }
    int32_t hdr = ArrayHeaderSize(td);
    // The TD may name more elements than the block holds; the capacity bounds the memset and the
    // loop below.
    n = std::min(n, ArrayCapacity(uh, hdr, s));
    uint8_t* first = *uh + hdr;
    // A block too short for its size words must not have them written.
    bool sized = DSGetHandleSize(uh) >= 4 * NDims(td);
    if (!TDHasDataHandles(elem)) {
        if (sized) SetFixedSizes(td, *h);
        // The whole preallocated room is cleared, not just the live part, so no old values show
        // when the sizes grow later.
        memset(first, 0, static_cast<size_t>(n) * static_cast<size_t>(s));
        return noErr;
    }
    // Only live elements hold handles: those the new sizes leave out are
    // disposed, new ones made (before the sizes change, so that a failure
    // leaves the old ones live), and the live ones reset. The new sizes
    // leave every element live when all dimensions are bounded, else none.
    int32_t had = ArrayLiveCount(td, *h, __LINE__);
    // The count of -1 has already left through the n == 0 branch, so a negative one here means all
    // dimensions are bounded. For a preallocated array of 10 with 4 live elements, had is 4 and
    // live is 0, so the four are disposed and the loop below does nothing.
    int32_t live = TDArrayPreallocElems(td) < 0 ? n : 0;
    if (MgErr err = SetLiveElements(elem, first, s, had, live)) return err;
    if (sized) SetFixedSizes(td, *h);
    for (int32_t i = 0; i < live; ++i) {
        MgErr err = Reset(elem, first + i * s);
        if (err != noErr) return err;
    }
    return noErr;
}

// Brings an existing value back to its default while reusing handles where it can. The data must
// therefore be valid already, unlike the raw memory InitData accepts. On an error the parts
// already reset stay reset.
MgErr Reset(const TD* td, uint8_t* data) {
    td = TDSkipNamedAndWDT(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            Field<LStrHandle> h(data);
            int32_t L = StrLengthWord(td);
            // Copying a null source leaves an empty string in a 4-byte handle, so a reset variable
            // string is not null as it would be after InitData.
            if (L == -1) return CopyString(nullptr, h.addr());
            CopyToBoundedString(nullptr, h.addr(), L);
            return noErr;
        }
        case tc::AZHandle: {
            UHandle h = Get<UHandle>(data);
            return h ? AZSetHandleSize(h, 0) : noErr;
        }
        case tc::Path: {
            Path p = Get<Path>(data);
            if (p) FEmptyPath(p);
            return noErr;
        }
        case tc::Array: return ResetArray(td, data);
        case tc::Cluster: {
            MgErr err = noErr;
            ForEachElement(td, data, [&](const TD* e, uint8_t* d) {
                err = Reset(e, d);
                return err == noErr;
            });
            return err;
        }
        case tc::Union: {
            // Checked before anything is written, so a union whose selector names no element is
            // returned unchanged with the error.
            if (!SelectedElement(td, data)) return mgArgErr;
            // When another element is selected, its handles are disposed while the selector still
            // names it, and then all the bytes are zeroed, which selects element 0. Zeroing first
            // would lose the handles. A selector of 0 skips this, and the element is reset in
            // place.
            if (Selector(data) != 0) {
                int32_t size = DataSize(td);
                if (TDHasDataHandles(td)) Dispose(td, data, data + size, true);
                memset(data, 0, static_cast<size_t>(size));
            }
            return Reset(NthTDPtr(td, 0), data);
        }
        case tc::QvVariant: {
            Field<QvVariant*> v(data);
            gDataHooks.variantClear(v.addr());
            return noErr;
        }
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return noErr;
        default: memset(data, 0, static_cast<size_t>(std::max(0, DataSize(td)))); return noErr;
    }
}

}  // namespace

extern "C" {

// Overwrites data without looking at it, so any handles already there would be lost; use
// ReInitData on a live value. After an error the value may be partly made.
MgErr InitData(const TD* td, void* data) {
    if (!data) return mgArgErr;
    // The clamp keeps a negative size from becoming a huge unsigned length. Init relies on these
    // zeros to see each handle as missing.
    memset(data, 0, static_cast<size_t>(std::max(0, DataSize(td))));
    return Init(td, static_cast<uint8_t*>(data), kDataInitMode);
}

int64_t DataPreallocBytes(const TD* td) { return Saturate(std::max(0, DataSize(td)) + PreallocBytes(td)); }

// Does not zero the data first, so each handle in it must be either null or valid.
MgErr InflateData(const TD* const* tdBlock, int32_t tdOffset, void* data) {
    if (!data) return mgArgErr;
    return Init(TDFromRef(tdBlock, tdOffset), static_cast<uint8_t*>(data), kDataInflateMode);
}

MgErr ReInitData(const TD* const* tdBlock, int32_t tdOffset, void* data) {
    const TD* td = TDFromRef(tdBlock, tdOffset);
    // The old handles have to be freed while they can still be reached, since InitData zeroes
    // them. Null data skips this step and gets its mgArgErr from InitData.
    if (data && TDHasDataHandles(td)) FreeData(td, data);
    return InitData(td, data);
}

int32_t IsDefaultData(const TD* td, const void* data) {
    // No data at all counts as the default.
    if (!data) return 1;
    return IsDefault(td, static_cast<const uint8_t*>(data)) ? 1 : 0;
}

int32_t DisposeData(const TD* td, void* data, const void* end) {
    return Dispose(td, static_cast<uint8_t*>(data), static_cast<const uint8_t*>(end), true);
}

// Unlike DisposeData this leaves the value usable: handles stay where they are, and fixed strings
// and arrays keep the blocks that readers require.
int32_t EmptyData(const TD* td, void* data, const void* end) {
    return Dispose(td, static_cast<uint8_t*>(data), static_cast<const uint8_t*>(end), false);
}

int32_t DisposeDataAt(const TD* const* tdBlock, int32_t tdOffset, void* data, const void* end) {
    return DisposeData(TDFromRef(tdBlock, tdOffset), data, end);
}

int32_t EmptyDataAt(const TD* const* tdBlock, int32_t tdOffset, void* data, const void* end) {
    return EmptyData(TDFromRef(tdBlock, tdOffset), data, end);
}

// Supplies the end from the TD, for callers that hold one whole value and not a stretch of a
// larger block. A TD whose data size is 0 gives an end equal to data, so nothing is touched.
int32_t FreeData(const TD* td, void* data) {
    if (!data) return 0;
    return DisposeData(td, data, static_cast<uint8_t*>(data) + DataSize(td));
}

int32_t DeallocData(const TD* td, void* data, const void* end, int32_t keep) {
    return Dealloc(td, static_cast<uint8_t*>(data), static_cast<const uint8_t*>(end), keep != 0);
}

MgErr ResetData(const TD* td, void* data) {
    if (!data) return mgArgErr;
    return Reset(td, static_cast<uint8_t*>(data));
}

}  // extern "C"

namespace {
const ExportEntry kEntries[] = {
    {"CopyData", RoutineOf(CopyData)},
    {"CopyString", RoutineOf(CopyString)},
};
}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its source file.
const ExportSection kDataOpsExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

const CallbackSlot kDataOpsSlots[] = {
    {510, RoutineOf(CopyLStrHandle)},     {511, RoutineOf(CopyStrSliceToLStr)},  {512, RoutineOf(CopyPathHandle)},
    {513, RoutineOf(CopyNumArrayHandle)}, {514, RoutineOf(CopyToBoundedString)},
};
// Computed here because the header declares the table without a bound, so code that includes it
// cannot apply sizeof to it.
const int32_t kDataOpsSlotCount = static_cast<int32_t>(sizeof kDataOpsSlots / sizeof kDataOpsSlots[0]);
