// The deep copy of typed data and the copies it stands on: strings into
// variable, preallocated and bounded strings, slices, paths, AZ handles,
// arrays without handles, and the two Boolean forms (see dataops.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"

using namespace dataops;

namespace {

// The TDs whose alignment places a Boolean array's elements.
constexpr TD kOldBooleanTD[4] = {4, 0, tc::OldBoolean, 0};
constexpr TD kBooleanTD[4] = {4, 0, tc::Boolean, 0};

// Null handles and negative counts both read as 0, so the length handed on to the text copiers is
// never negative.
int32_t LStrCount(LStrHandle h) { return h ? std::max(0, (*h)->cnt) : 0; }

// A private copy of the TD (taken by its size word) with every Boolean
// switched: to 0x20 when it holds a 0x21 Boolean, else to 0x21. Null when
// out of memory; freed with DSDisposePtr.
TD* SwitchedBooleanCopy(const TD* td) {
    int32_t size = TDSize(td);
    TD* copy = static_cast<TD*>(static_cast<void*>(DSNewPtr(size)));
    if (!copy) return nullptr;
    memcpy(copy, td, static_cast<size_t>(size));
    TDSetBooleanCode(copy, TDContainsBoolean(td) ? tc::OldBoolean : tc::Boolean);
    return copy;
}

// Declared ahead because the cluster, array and union copiers call back into it for each nested
// datum, to whatever depth the TD goes.
MgErr Copy(const TD* td, const uint8_t* src, uint8_t* dst, int32_t flags);

// Walks the source TD and its switched copy in step, with an offset for each side because the two
// Boolean forms differ in size. For a cluster of two 0x21 Booleans the source offsets are 0 and 1,
// while the destination's words lie at 0 and 2.
MgErr CopyClusterSwitched(const TD* td, const uint8_t* src, uint8_t* dst, int32_t flags) {
    TD* dtd = SwitchedBooleanCopy(td);
    if (!dtd) return mFullErr;
    MgErr err = noErr;
    // A cluster TD holds its element count as a 16-bit word at byte 4, and the element TDs follow
    // one another from byte 6.
    int32_t n = TDGetU16(td, 4);
    const TD* se = td + 6;
    const TD* de = dtd + 6;
    int32_t so = 0, dof = 0;
    // An error ends the loop through its condition instead of returning, so that the switched TD
    // is still disposed below.
    for (int32_t i = 0; i < n && err == noErr; ++i, se += TDSize(se), de += TDSize(de)) {
        so = AlignDatum(se, so);
        dof = AlignDatum(de, dof);
        err = Copy(se, src + so, dst + dof, flags);
        so += DataSize(se);
        dof += DataSize(de);
    }
    DSDisposePtr(dtd);
    return err;
}

// Picks the cheapest way that is still correct: switched layout when Booleans convert, one block
// move when no element owns a handle, otherwise element by element. In the last case the first
// error stops the walk, and the elements copied before it stay copied.
MgErr CopyCluster(const TD* td, const uint8_t* src, uint8_t* dst, int32_t flags) {
    if (flags & kCopyConvertBooleans) return CopyClusterSwitched(td, src, dst, flags);
    if (!TDHasDataHandles(td)) {
        // One move carries the padding between the elements along with them.
        memmove(dst, src, static_cast<size_t>(DataSize(td)));
        return noErr;
    }
    MgErr err = noErr;
    int32_t off = 0;
    int32_t n = TDGetU16(td, 4);
    const TD* e = td + 6;
    for (int32_t i = 0; i < n && err == noErr; ++i, e += TDSize(e)) {
        // Each offset is aligned for its own element before use and advanced by that element's
        // size afterwards. Source and destination share it because the layout is the same on both
        // sides.
        off = AlignDatum(e, off);
        err = Copy(e, src + off, dst + off, flags);
        off += DataSize(e);
    }
    return err;
}

// One cluster element by its precomputed fields: plain fields moved as
// bytes, the others copied; the first error stops.
MgErr CopyFields(const ClusterLayout& lay, const uint8_t* src, uint8_t* dst) {
    for (int32_t k = 0; k < lay.count; ++k) {
        const FieldLayout& f = lay.fields[k];
        if (!f.handles) {
            memmove(dst + f.offset, src + f.offset, static_cast<size_t>(f.size));
            continue;
        }
        // The flags are 0 because CopyArray comes here only when no Booleans convert; with
        // conversion the precomputed offsets would not fit the destination.
        MgErr err = Copy(f.td, src + f.offset, dst + f.offset, 0);
        if (err != noErr) return err;
    }
    return noErr;
}

// Arrays of fixed dimensions: both blocks must have exactly the capacity.
// Elements with handles are copied as far as the source's sizes make them
// live; the destination's live elements become as many, so that dispose,
// which walks the live ones, finds every handle the copy made.
MgErr CopyFixedArray(const TD* td, int32_t n, ArrayHandle src, ArrayHandle* dst, int32_t flags) {
    const TD* elem = ElemTD(td);
    int32_t s = DataSize(elem);
    int32_t hdr = ArrayHeaderSize(td);
    // Masking the top bit off this value would leave a capacity of 0, so it is refused before the
    // mask is applied.
    if (static_cast<uint32_t>(n) == 0x80000000u) return mFullErr;
    // The low 31 bits are the capacity: a word of 0x80000005 and a word of 5 both ask for room for
    // 5 elements.
    int32_t want = n & 0x7FFFFFFF;
    UHandle us = reinterpret_cast<UHandle>(src), ud = reinterpret_cast<UHandle>(*dst);
    if (s > 0 && (ArrayCapacity(us, hdr, s) != want || ArrayCapacity(ud, hdr, s) != want)) return mFullErr;
    if (!ud) return noErr;
    bool handles = TDHasDataHandles(elem) != 0;
    // Counted while the destination still has its old sizes, since both the disposal and the
    // adjustment below need to know how many elements were live before the copy.
    int32_t had = handles ? ArrayLiveCount(td, *dst, __LINE__) : 0;
    // A null source empties the destination but keeps its block: the live elements are disposed
    // first, and then the dimension sizes alone are set to zero.
    if (!us) {
        if (handles) DisposeElementRange(elem, *ud + hdr, s, 0, had);
        memset(*ud, 0, static_cast<size_t>(4 * NDims(td)));
        return noErr;
    }
    if (!handles) {
        // Moves the header and the full capacity, including elements beyond the present sizes.
        // That is possible because both blocks were found to have the same capacity.
        memmove(*ud, *us, static_cast<size_t>(hdr) + static_cast<size_t>(want) * static_cast<size_t>(s));
        return noErr;
    }
    int32_t live = ArrayLiveCount(td, src, __LINE__);
    // Done before the header is copied, so that a failure here returns with the destination's old
    // sizes still in place.
    if (MgErr err = SetLiveElements(elem, *ud + hdr, s, had, live)) return err;
    memmove(*ud, *us, static_cast<size_t>(hdr));
    for (int32_t i = 0; i < live; ++i) {
        // Both blocks have the same header and element size, so element i lies at hdr + i * s in
        // each of them.
        MgErr err = Copy(elem, *us + hdr + i * s, *ud + hdr + i * s, flags);
        if (err != noErr) return err;
    }
    return noErr;
}

// Sends preallocated arrays to CopyFixedArray and plain elements to the block copy of
// CopyNumArrayHandle. What remains, elements with handles or Booleans to convert, is resized first
// and then copied one element at a time.
MgErr CopyArray(const TD* td, ArrayHandle src, ArrayHandle* dst, int32_t flags) {
    const TD* elem = ElemTD(td);
    int32_t ndims = NDims(td);
    int32_t n = TDArrayPreallocElems(td);
    // -1 marks an array of variable size; other values are the word that holds the fixed capacity.
    if (n != -1) return CopyFixedArray(td, n, src, dst, flags);
    int32_t s = DataSize(elem);
    int32_t hdr = ArrayHeaderSize(td);
    bool handles = TDHasDataHandles(elem) != 0;
    if (!handles && !(flags & kCopyConvertBooleans))
        return CopyNumArrayHandle(hdr, reinterpret_cast<UHandle>(src), reinterpret_cast<UHandle*>(dst), ndims, s);
    int32_t count = ArrayElemCount(src, ndims);
    if (count < 0) return mFullErr;
    // A source without elements leaves a null destination null. The exception is a source for
    // which EmptyWithSizes holds: it goes on to the resize although there is no element to copy.
    if (count == 0 && !*dst && !(src && EmptyWithSizes(ndims, (*src)->dimSize, 0))) return noErr;
    TD* dElem = nullptr;
    if (flags & kCopyConvertBooleans) {
        dElem = SwitchedBooleanCopy(elem);
        if (!dElem) return mFullErr;
    }
    const TD* de = dElem ? dElem : elem;
    // The resize works from the destination's element TD, which is the switched one when Booleans
    // convert, so that the new block has room for the converted elements.
    MgErr err = ArrayResizeLike(de, ndims, dst, src);
    if (err == noErr && *dst && count > 0) {
        // Header and stride are worked out again for the destination, because a switched element
        // can differ from the source's in alignment and in size. The dimension sizes take 4 *
        // ndims bytes, and the first element starts at the next offset that suits it.
        int32_t dhdr = AlignDatum(de, 4 * ndims), ds = DataSize(de);
        const uint8_t* sp = reinterpret_cast<const uint8_t*>(*src) + hdr;
        uint8_t* dp = reinterpret_cast<uint8_t*>(**dst) + dhdr;
        ClusterLayout lay;
        // The field layout is worked out once and used for each element, which spares a walk over
        // the element's TD every time. It describes one layout for both sides, so it can't serve
        // when Booleans convert.
        if (!(flags & kCopyConvertBooleans) && LayoutOf(elem, &lay)) {
            for (int32_t i = 0; i < count && err == noErr; ++i) err = CopyFields(lay, sp + i * s, dp + i * ds);
        } else {
            for (int32_t i = 0; i < count && err == noErr; ++i) err = Copy(elem, sp + i * s, dp + i * ds, flags);
        }
    }
    if (dElem) DSDisposePtr(dElem);
    return err;
}

// Copies the element that the source's selector picks; a selector that matches no element copies
// nothing and still returns noErr.
MgErr CopyUnion(const TD* td, const uint8_t* src, uint8_t* dst, int32_t flags) {
    const TD* e = SelectedElement(td, src);
    if (!e) return noErr;
    // With another selector the destination's bytes belong to a different element. Its handles are
    // disposed and the datum cleared, so that the copy below finds null handles and not leftovers
    // it would take for its own. With equal selectors the existing handles are reused.
    if (Selector(dst) != Selector(src) && TDHasDataHandles(td)) {
        int32_t size = DataSize(td);
        DisposeData(td, dst, dst + size);
        memset(dst, 0, static_cast<size_t>(size));
    }
    return Copy(e, src, dst, flags);
}

// The dispatch on the type code, after named wrappers are skipped. The destination must already
// hold a valid value of the type: its handles are read, then resized, refilled or disposed, so
// uninitialised memory must not be passed. Flags travel down through clusters, arrays and unions.
MgErr Copy(const TD* td, const uint8_t* src, uint8_t* dst, int32_t flags) {
    td = TDSkipNamed(td).Get();
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::Void:
        case tc::Wrap62: return noErr;
        case tc::OldBoolean: {
            uint16_t w;
            memcpy(&w, src, 2);
            *dst = (w & 0x8000) ? 1 : 0;
            return noErr;
        }
        case tc::Boolean:
            // Converting widens the byte into a 16-bit word whose top bit is the value: a source
            // byte of 0 gives 0, and any other byte gives 0x8000. Two bytes are then written at
            // dst, one without conversion.
            if (flags & kCopyConvertBooleans) {
                uint16_t w = *src ? 0x8000 : 0;
                memcpy(dst, &w, 2);
            } else {
                *dst = *src;
            }
            return noErr;
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            LStrHandle s = Get<LStrHandle>(src);
            Field<LStrHandle> d(dst);
            // A length word of -1 means a string of variable length; with other values the
            // destination's handle must already have the capacity the word names.
            int32_t L = StrLengthWord(td);
            if (L != -1) return CopyToBoundedString(s, d.addr(), L);
            if (code == tc::String) return CopyLStrHandle(s, d.addr());
            // These codes' comparison tells a null handle from an empty text:
            // the copy keeps which the source is, so that it equals it.
            if (!s) return DSDisposeAndNull(reinterpret_cast<UHandle*>(d.addr()));
            return CopyString(s, d.addr());
        }
        case tc::AZHandle: {
            Field<UHandle> d(dst);
            return CopyAZHandle(Get<UHandle>(src), d.addr());
        }
        case tc::Path: {
            Field<Path> d(dst);
            return CopyPathHandle(Get<Path>(src), d.addr());
        }
        // Copied as plain bytes, so a pointer inside such a datum still refers to the same memory
        // afterwards.
        case tc::StrSlice:
        case tc::ArraySlice:
        case tc::FixedBlock:
        case tc::Wrap61:
        case tc::OpaqueBlock: memmove(dst, src, static_cast<size_t>(DataSize(td))); return noErr;
        case tc::Array: {
            ArrayHandle s = Get<ArrayHandle>(src);
            Field<ArrayHandle> d(dst);
            uint8_t ec = TDCode(TDSkipNamed(ElemTD(td)).Get());
            // Boolean arrays convert as a whole because the 0x20 form packs sixteen elements into
            // a word, so single elements have no address that Copy could be given.
            if ((flags & kCopyConvertBooleans) && (ec == tc::Boolean || ec == tc::OldBoolean))
                return ConvertBooleanArray(td, reinterpret_cast<UHandle>(s), reinterpret_cast<UHandle*>(d.addr()));
            return CopyArray(td, s, d.addr(), flags);
        }
        case tc::Cluster: return CopyCluster(td, src, dst, flags);
        case tc::Union: return CopyUnion(td, src, dst, flags);
        case tc::QvVariant: {
            Field<QvVariant*> d(dst);
            return CopyQvVariant(Get<QvVariant*>(src), d.addr());
        }
        case tc::WDT: {
            int16_t k = WDTKind(td);
            return ConvertMeasureData(src, dst, k, k);
        }
        case tc::Refnum: memmove(dst, src, 4); return noErr;
        case tc::OleVariant:
            // A nonzero result ends the copy as a success without calling the hook.
            if (ReportNoData(td, __LINE__)) return noErr;
            return gDataHooks.oleCopy(src, dst);
        case tc::ConPane:
        case tc::CodeF2: ReportNoData(td, __LINE__); return noErr;
        default:
        {
            // The low four bits of the code select the numeric kind, and its size is the number of
            // bytes moved. A code that is not numeric is reported, and the count is then limited
            // to the datum's own size.
            int32_t n = NumKindSize(static_cast<NumKind>(code & 15));
            if (!TDIsNumericCode(code)) {
                Report(__LINE__, "CopyData: no copy rule for this type code");
                n = std::min(n, std::max(0, DataSize(td)));  // never past the datum
            }
            memmove(dst, src, static_cast<size_t>(n));
            return noErr;
        }
    }
}

// Copies count characters (and the count) into an existing or new handle;
// makeEmpty says whether a null destination gets a handle for no text.
MgErr CopyText(const uint8_t* bytes, int32_t n, void* at, bool makeEmpty) {
    Field<LStrHandle> field(at);
    LStrHandle* dst = field.addr();
    if (!*dst) {
        if (n == 0 && !makeEmpty) return noErr;
        // Four bytes hold the count and the text follows. The handle reaches the destination only
        // once it exists, so a failed allocation leaves the destination null.
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
        if (!h) return mFullErr;
        *dst = h;
    } else if ((**dst)->cnt != n) {
        MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(*dst), n + 4);
        if (err != noErr) return err;
    }
    // The test matters because callers pass null bytes for a null source. A string copied onto its
    // own handle arrives here without a resize, since the counts agree, and its bytes move onto
    // themselves.
    if (n) memmove((**dst)->str, bytes, static_cast<size_t>(n));
    (**dst)->cnt = n;
    return noErr;
}

// Into a fixed string of capacity L & 0x7FFFFFFF; mismatch is the result
// for a handle that does not have exactly that capacity.
MgErr CopyTextBounded(const uint8_t* bytes, int32_t count, void* at, int32_t L, MgErr mismatch) {
    if (!at) return mgArgErr;
    Field<LStrHandle> field(at);
    LStrHandle* dst = field.addr();
    int32_t c = L & 0x7FFFFFFF;
    if (!*dst && c != 0) Report(__LINE__, "a fixed string without its handle");
    // The capacity is the handle's size less the four bytes of the count; a null handle has
    // capacity 0 and so matches only a length word that asks for 0.
    int32_t have = *dst ? DSGetHandleSize(reinterpret_cast<UHandle>(*dst)) - 4 : 0;
    if (have != c) return mismatch;
    if (!*dst) return noErr;
    // Text longer than the capacity is cut: 8 characters into a capacity of 5 leave the first 5.
    int32_t n = std::min(count, c);
    if (n) memmove((**dst)->str, bytes, static_cast<size_t>(n));
    // The top bit of the length word separates the two kinds. With L = 10, copying 3 characters
    // sets the count to 3 and leaves the remaining bytes as they were. With L = 0x8000000A the
    // capacity is also 10, but the other 7 bytes are cleared and the count becomes 10.
    if (L >= -1) {
        (**dst)->cnt = n;
    } else {
        memset((**dst)->str + n, 0, static_cast<size_t>(c - n));
        (**dst)->cnt = c;
    }
    return noErr;
}

}  // namespace

extern "C" {

MgErr CopyData(const TD* td, const void* src, void* dst) { return CopyDataEx(td, src, dst, 0); }

// Refuses null data pointers before the recursion starts, since Copy reads and writes through both
// without testing them.
MgErr CopyDataEx(const TD* td, const void* src, void* dst, int32_t flags) {
    if (!src || !dst) return mgArgErr;
    return Copy(td, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), flags);
}

MgErr CopyDataAt(const TD* const* tdBlock, int32_t tdOffset, const void* src, void* dst, int32_t flags) {
    return CopyDataEx(TDFromRef(tdBlock, tdOffset), src, dst, flags);
}

// A null or empty source still gives the destination a handle with count 0, allocated if there was
// none.
MgErr CopyString(LStrHandle src, LStrHandle* dst) {
    if (!dst) return mgArgErr;
    return CopyText(src ? (*src)->str : nullptr, LStrCount(src), dst, true);
}

// Unlike CopyString, leaves a null destination null when there is no text. A destination that has
// a handle keeps it, resized to an empty string.
MgErr CopyLStrHandle(LStrHandle src, LStrHandle* dst) {
    if (!dst) return mgArgErr;
    return CopyText(src ? (*src)->str : nullptr, LStrCount(src), dst, false);
}

MgErr CopyToBoundedString(LStrHandle src, LStrHandle* dst, int32_t lengthWord) {
    return CopyTextBounded(src ? (*src)->str : nullptr, LStrCount(src), dst, lengthWord, mgArgErr);
}

// A wrong kind word is only reported, and the copy goes on. Null bytes or a negative length count
// as no text, and a capacity that doesn't match returns mFullErr where CopyToBoundedString returns
// mgArgErr.
MgErr CopyStrSliceToBoundedString(const StrSlice* sliceAt, LStrHandle* dst, int32_t lengthWord) {
    if (!sliceAt) return mgArgErr;
    StrSlice copy = Get<StrSlice>(sliceAt);
    const StrSlice* slice = &copy;
    if (slice->kind != 1) Report(__LINE__, "a string slice whose kind word is not 1");
    int32_t n = slice->bytes ? std::max(0, slice->length) : 0;
    return CopyTextBounded(slice->bytes, n, dst, lengthWord, mFullErr);
}

MgErr CopyStrSliceToLStr(const StrSlice* sliceAt, LStrHandle* dstAt) {
    if (!sliceAt || !dstAt) return mgArgErr;
    StrSlice copy = Get<StrSlice>(sliceAt);
    const StrSlice* slice = &copy;
    if (slice->length < 0) return mgArgErr;
    int32_t n = slice->length;
    // An empty slice needs neither bytes nor the right kind word, because nothing is read through
    // it.
    if (n > 0 && (!slice->bytes || slice->kind != 1)) return mgArgErr;
    LStrHandle d = Get<LStrHandle>(dstAt);
    LStrHandle* dst = &d;
    if (*dst && n > 0) {
        const uint8_t* text = (**dst)->str;
        int32_t cnt = (**dst)->cnt;
        // The slice may be part of the destination's own text. The characters are then moved to
        // the front before the handle shrinks, since resizing first could cut off or move the
        // bytes still to be read. For the text abcdef and a slice of 3 from offset 2, cde moves to
        // the front, the count becomes 3 and the size 7.
        if (slice->bytes >= text && slice->bytes + n <= text + cnt) {
            memmove((**dst)->str, slice->bytes, static_cast<size_t>(n));
            (**dst)->cnt = n;
            DSSetHandleSize(reinterpret_cast<UHandle>(*dst), n + 4);
            return noErr;
        }
    }
    // Keeps n + 4 within 32 bits: the longest slice let through has 0x7FFFFFFB bytes.
    if (n > 0x7FFFFFFF - 4) return mFullErr;
    return CopyText(slice->bytes, n, dstAt, false);
}

// A null source gives the destination the path that FNotAPath returns, not a null one. An existing
// path is overwritten in place by FPathCpy.
MgErr CopyPathHandle(Path src, Path* dstAt) {
    if (!dstAt) return mgArgErr;
    Field<Path> field(dstAt);
    Path* dst = field.addr();
    if (!src) {
        Path p = FNotAPath(*dst);
        if (!p) return mFullErr;
        *dst = p;
        return noErr;
    }
    if (*dst) return FPathCpy(*dst, src);
    // FPathToPath replaces the path in the variable it is given with a duplicate, so the local
    // carries the source in and the new path out. The destination is set only on success.
    Path p = src;
    MgErr err = FPathToPath(&p);
    if (err == noErr) *dst = p;
    return err;
}

// A null source counts as size 0: an existing destination is resized to 0, and a null one gets a
// new handle of size 0.
MgErr CopyAZHandle(UHandle src, UHandle* dstAt) {
    if (!dstAt) return mgArgErr;
    Field<UHandle> field(dstAt);
    UHandle* dst = field.addr();
    int32_t n = src ? AZGetHandleSize(src) : 0;
    if (*dst == src && src) return noErr;
    if (*dst) {
        MgErr err = AZSetHandleSize(*dst, n);
        if (err != noErr) return err;
    } else {
        UHandle h = AZNewHandle(n);
        if (!h) return mFullErr;
        *dst = h;
    }
    if (n) memmove(**dst, *src, static_cast<size_t>(n));
    return noErr;
}

// A null source disposes the destination, and a null destination receives a duplicate of the whole
// handle. Otherwise the block is resized if need be and overwritten. The elements must not own
// handles, since their bytes are moved as they are.
MgErr CopyNumArrayHandle(int32_t header, UHandle src, UHandle* dstAt, int32_t ndims, int32_t elemSize) {
    if (!dstAt) return mgArgErr;
    Field<UHandle> field(dstAt);
    UHandle* dst = field.addr();
    if (!src) return DSDisposeAndNull(dst);
    if (!*dst) return DSCopyHandle(dst, src);
    if (*dst == src) return noErr;
    int32_t n = NumElemsFromDims(ndims, reinterpret_cast<int32_t*>(*src));
    // Dividing the limit tests the size without a product that could overflow: n below
    // kMaxArrayBytes / elemSize keeps n * elemSize below kMaxArrayBytes.
    if (n < 0 || (elemSize > 0 && n >= kMaxArrayBytes / elemSize)) return mFullErr;
    int32_t bytes = header + n * elemSize;
    // Only the number of elements matters here, not the shape: 2 by 3 over 3 by 2 needs no resize
    // when the handle is large enough, as the new sizes arrive with the header.
    if (NumElemsFromDims(ndims, reinterpret_cast<int32_t*>(*dst)) != n || DSGetHandleSize(*dst) < bytes) {
        MgErr err = DSSetHandleSize(*dst, bytes);
        if (err != noErr) return err;
    }
    memmove(**dst, *src, static_cast<size_t>(bytes));
    return noErr;
}

// Converts between one byte per element and packed 16-bit words; the source's element code decides
// the direction. The checks on sizes and on the source's handle come before the destination is
// resized, so failing them leaves it untouched.
MgErr ConvertBooleanArray(const TD* arrayTD, UHandle src, UHandle* dstAt) {
    if (!dstAt) return mgArgErr;
    Field<UHandle> field(dstAt);
    UHandle* dst = field.addr();
    if (!src) return DSDisposeAndNull(dst);
    const TD* td = TDSkipNamed(arrayTD).Get();
    int32_t ndims = NDims(td);
    const int32_t* sizes = reinterpret_cast<const int32_t*>(*src);
    uint8_t ec = TDCode(TDSkipNamed(ElemTD(td)).Get());
    bool pack = ec == tc::Boolean;
    if (!pack && ec != tc::OldBoolean) Report(__LINE__, "ConvertBooleanArray: the element is not a Boolean");
    int32_t count = NumElemsFromDims(ndims, sizes);
    int32_t words = PackedBitArrayWords(ndims, sizes);
    int32_t srcHdr = AlignDatum(pack ? kBooleanTD : kOldBooleanTD, 4 * ndims);
    int32_t dstHdr = AlignDatum(pack ? kOldBooleanTD : kBooleanTD, 4 * ndims);
    int32_t body;
    if (pack) {
        // With fewer than 0x20000000 words the body stays below 0x40000000 bytes, so doubling
        // can't overflow.
        if (words < 0 || words >= 0x20000000) return mFullErr;
        body = 2 * words;
    } else {
        if (count < 0 || count >= kMaxArrayBytes) return mFullErr;
        body = count;
    }
    // The source must hold what its sizes say.
    int32_t srcBody = pack ? count : 2 * words;
    // The sum is formed in 64 bits so that a large body can't wrap round and pass the test.
    if (count < 0 || words < 0 || DSGetHandleSize(src) < srcHdr + static_cast<int64_t>(srcBody)) return mFullErr;
    // The two forms need different sizes, so converting in place would resize the source while it
    // is still to be read.
    if (*dst == src) return mgArgErr;
    if (*dst) {
        MgErr err = DSSetHSzClr(*dst, dstHdr + body);
        if (err != noErr) return err;
    } else {
        UHandle h = DSNewHClr(dstHdr + body);
        if (!h) return mFullErr;
        *dst = h;
    }
    // The last dimension is the row length, and each row begins a new word in the packed form.
    int32_t rowLength = ndims > 0 ? sizes[ndims - 1] : 0;
    if (pack)
        BooleanBitCopy(reinterpret_cast<uint16_t*>(**dst + dstHdr), *src + srcHdr, count, rowLength, tc::OldBoolean);
    else
        BooleanBitCopy(reinterpret_cast<uint16_t*>(*src + srcHdr), **dst + dstHdr, count, rowLength, tc::Boolean);
    memmove(**dst, *src, static_cast<size_t>(4 * ndims));
    return noErr;
}

// Words and bytes keep their argument places in both directions; dstCode tells which of the two is
// written. The first element goes to the top bit: bytes 1, 0, 1 in a row of 3 pack to 0xA000. With
// rows of 20, a count of 40 takes 4 words, since each row fills one word and 4 bits of the next.
void BooleanBitCopy(uint16_t* words, uint8_t* bytes, int32_t count, int32_t rowLength, int32_t dstCode) {
    if (dstCode != tc::OldBoolean && dstCode != tc::Boolean) {
        Report(__LINE__, "BooleanBitCopy: destination is not a Boolean code");
        dstCode = tc::Boolean;
    }
    // Returns before the first word is read, since an empty array need not have one.
    if (count <= 0 || rowLength <= 0) return;
    bool pack = dstCode == tc::OldBoolean;
    uint16_t* w = words;
    uint16_t bit = 0x8000;
    int32_t col = 0;
    uint16_t cur = pack ? 0 : *w;
    for (int32_t i = 0; i < count; ++i) {
        if (pack) {
            if (bytes[i]) cur |= bit;
        } else {
            bytes[i] = (cur & bit) ? 1 : 0;
        }
        bit >>= 1;
        if (++col == rowLength) col = 0;
        if (bit == 0 || col == 0) {
            // Next word: after 16 bits, and at each row's end (whose word's
            // lower bits stay clear).
            if (pack) *w = cur;
            ++w;
            bit = 0x8000;
            cur = 0;
            // The next word is read only while elements remain, so unpacking never reads beyond
            // the last word in use.
            if (!pack && i + 1 < count) cur = *w;
        }
    }
    // A word is still pending only when the count ends inside a row; after a full word or a
    // finished row the bit is back at 0x8000 and the word is already stored.
    if (pack && bit != 0x8000) *w = cur;
}

}  // extern "C"
