// The flattened form's size computation and writer, the string entry points
// of compiled code, arrays written from pieces, the flat element unit, the
// least flattened size that bounds the readers, and the flattened form of a
// TD. The writer trusts the data it is given (it is the engine's own); the
// readers in unflatten.cpp and unflatread.cpp check what they are given.
//
// Unions (whose form the format leaves open) are written as the selected
// element's form taken from the union's data, nothing for a selector outside
// the elements; peers and files made by earlier writers keep their bytes.
// Arrays of the older two-byte Boolean are held packed in memory and go out
// as they lie, rows x ceil(last size / 16) words; size and readers agree.
#include "qvsource/data/flatten.h"

#include <algorithm>

#include "mgsource/fpu.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/flatcommon.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

using namespace flat;

// Flattening takes two passes over the same TD and value: Size adds up the bytes, the caller finds
// that much room, then Write makes the same walk and returns the advanced output pointer. Write
// takes no buffer length, so its caller must have measured with the same TD, value and flags, and
// a type code changed in one walk has to change in the other. SizeFromTD answers from the TD alone
// when there is no value, or when an array's elements cannot differ in size. Least and Refused
// look only at a TD, before any flattened bytes are read with it. The one piece of changeable
// shared state is the gEnsureBytesLeft hook.
const char kUnFlattenDeprecatedVariant[] = "UnFlatten Deprecated Variant";
const char kUnFlattenReadDataDeprecatedVariant[] = "UnFlattenReadData Deprecated Variant";

namespace {

// Null until SetFEnsureBytesLeftHook installs a procedure; until then FEnsureBytesLeft answers
// noErr whatever count is asked for.
FEnsureBytesLeftProc gEnsureBytesLeft = nullptr;

// The number of significant bits: 1 gives 1, 16 gives 5. Zero is tested apart because
// __builtin_clz is undefined for it. Two factors whose lengths add up to at most 30 have a product
// below 2^30, which is how the overflow checks below use it.
inline int32_t BitLen(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }

// Element counts of the engine's own arrays: an invalid product is reported
// and counts as no elements, so that size and writer agree.
int32_t DataElemCount(int32_t ndims, const int32_t* sizes) {
    int32_t n = ElemCount(ndims, sizes);
    if (n < 0) {
        Assert(kSrcSupp, __LINE__, "FlattenData: element count overflows");
        return 0;
    }
    return n;
}

// The width of the fixed codes, or -1 for the others.
int32_t FixedWidth(uint8_t code, int32_t flags) {
    switch (code) {
        case tc::I8:
        case tc::U8:
        case tc::EB: return 1;
        case tc::I16:
        case tc::U16:
        case tc::EW:
        case tc::OldBoolean: return 2;
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::EL:
        case tc::SGLUnit: return 4;
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::DBLUnit:
        case tc::CSG:
        case tc::CSGUnit: return 8;
        // Flattened widths, not memory widths: an extended number goes out in 16 bytes, while
        // Write finds the second part of a CXT only 10 bytes after the first.
        case tc::EXT:
        case tc::EXTUnit:
        case tc::CDB:
        case tc::CDBUnit: return 16;
        case tc::CXT:
        case tc::CXTUnit: return 32;
        // The one code here whose width depends on the flags, so a size measured without
        // kFlatOldBoolean is too small for a write made with it.
        case tc::Boolean: return (flags & kFlatOldBoolean) ? 2 : 1;
        default: return -1;
    }
}

// The element count of an array slice's sizes.
int32_t SliceCount(const ArraySlice* s, int32_t ndims) {
    uint32_t product = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        int32_t d = s->dims[i].size;
        // The test works on bit lengths before multiplying, so the product cannot wrap, and it
        // errs on the strict side. For 1000 x 1000 x 1024 the first two sizes pass (10 + 10 bits),
        // but 1000000 has 20 bits and 1024 has 11, and 31 is refused although the product would
        // still fit. A size of 0 makes the product 0, and later sizes are still checked for being
        // negative.
        if (d < 0 || BitLen(product) + BitLen(static_cast<uint32_t>(d)) >= 31) {
            Assert(kSrcSupp, __LINE__, "FlattenData: element count overflows");
            return 0;
        }
        product *= static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(product);
}

// The selector of a union's data, its first 16-bit word; -1 when the union
// is too small to hold one.
int16_t UnionSelector(const TD* td, const uint8_t* data) {
    if (DataSize(td) < 2) return -1;
    int16_t sel;
    memcpy(&sel, data, 2);
    return sel;
}

// ---- size ----

bool HoldsUnion(const TD* td) {
    // Looks through wrappers and nested clusters only. An array met on the way is not entered: its
    // data is a handle, and handles are the other half of the test in VariesInSize.
    td = Inner(td);
    uint8_t code = TDCode(td);
    if (code == tc::Union) return true;
    if (code != tc::Cluster) return false;
    int32_t n = TDNumElts(td);
    for (int32_t i = 0; i < n; ++i)
        if (HoldsUnion(NthTDPtr(td, i))) return true;
    return false;
}
// Elements whose flattened size depends on their value: handles, and
// unions, which write their selected element only.
bool VariesInSize(const TD* elem) { return TDHasHandles(elem) || HoldsUnion(elem); }

// Declared ahead because ArraySize and SliceSize call back into it for elements that vary in size.
int64_t Size(const TD* td, const uint8_t* data, int32_t flags);

// The size of the smallest value as far as the TD fixes it.
int64_t SizeFromTD(const TD* td, int32_t flags) {
    // Must not need a value, since FlatSizeEx calls it when data is null. ArraySize and SliceSize
    // also multiply its result by the element count, which holds only because they have ruled out
    // varying elements first.
    td = Inner(td);
    uint8_t code = TDCode(td);
    int32_t w = FixedWidth(code, flags);
    if (w >= 0) return w;
    switch (code) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            int32_t L = TDGetI32(td, 4);
            // Only a negative word other than -1 adds bytes, taken from its low 31 bits:
            // 0x80000005 gives 4 + 5 = 9, while 5 and -1 both give just the 4 bytes of the count.
            return L < -1 ? 4 + (static_cast<int64_t>(L) & 0x7FFFFFFF) : 4;
        }
        case tc::Path:
        case tc::StrSlice: {
            int32_t L = TDGetI32(td, 4);
            // Unlike the string case above, a positive word counts too: 5 and 0x80000005 both give
            // 9, and only -1 gives 4.
            return L != -1 ? 4 + (static_cast<int64_t>(L) & 0x7FFFFFFF) : 4;
        }
        case tc::AZHandle: return 0;
        case tc::Array:
        case tc::ArraySlice: {
            int32_t n = TDArrayPreallocElems(td);
            // Both values mean that no element count can be taken from the TD. Otherwise the top
            // bit is dropped and the rest is the count: 0x80000003 with I16 elements gives 3 x 2 =
            // 6.
            if (n == -1 || n == static_cast<int32_t>(0x80000000u)) return 0;
            n &= 0x7FFFFFFF;
            const TD* elem = ElemTD(td);
            if (n == 0 || !TDIsFixedSize(elem)) return 0;
            return static_cast<int64_t>(n) * SizeFromTD(elem, flags);
        }
        case tc::Cluster: {
            int64_t sum = 0;
            int32_t n = TDNumElts(td);
            for (int32_t i = 0; i < n; ++i) sum += SizeFromTD(NthTDPtr(td, i), flags);
            return sum;
        }
        case tc::Union: {
            // Without a value there is no selector to follow, so the largest element stands for
            // the union: elements of 2 and 8 bytes give 8, and a union without elements gives 0.
            int64_t most = 0;
            int32_t n = TDNumElts(td);
            for (int32_t i = 0; i < n; ++i) most = std::max(most, SizeFromTD(NthTDPtr(td, i), flags));
            return most;
        }
        case tc::QvVariant: return VariantFlatSize(nullptr, flags);
        case tc::Refnum: return 4;
        case tc::OleVariant: return (flags & kFlatOldVariant) ? 16 : 4;
        case tc::ConPane:
        case tc::CodeF2: return 0;
        default: return DataSize(td);
    }
}

int64_t ArraySize(const TD* td, const uint8_t* data, int32_t flags) {
    int32_t ndims = NDims(td);
    int64_t size = 4 * static_cast<int64_t>(ndims);
    // The handle is copied out rather than read in place, because packed data may leave it
    // unaligned. The string, path and handle cases below do the same.
    ArrayHandle h;
    memcpy(&h, data, sizeof h);
    // An array without a handle still has its dimension words, which WriteSizes puts out as zeros:
    // a two-dimensional one takes 8 bytes.
    if (!h || !*h) return size;
    const int32_t* sizes = (*h)->dimSize;
    const TD* elem = ElemTD(td);
    uint8_t ec = TDCode(Inner(elem));
    // Packed Booleans are counted in words by row, not by element. For 3 rows of 20, each row
    // needs ceil(20 / 16) = 2 words, so 6 words or 12 bytes follow the 8 bytes of sizes, 20 in
    // all. An invalid word count adds nothing, as in WriteArray.
    if (ec == tc::OldBoolean || (ec == tc::Boolean && (flags & kFlatOldBoolean)))
        return size + 2 * std::max<int64_t>(0, PackedWords(ndims, sizes));
    int32_t n = DataElemCount(ndims, sizes);
    // When the elements cannot differ in size, one multiplication replaces the walk: 500 DBL in
    // one dimension give 4 + 500 x 8 = 4004 bytes.
    if (!VariesInSize(elem)) return size + n * SizeFromTD(elem, flags);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h) + ArrayHeader(td);
    int32_t step = DataSize(elem);
    for (int32_t i = 0; i < n; ++i, p += step) size += Size(elem, p, flags);
    return size;
}

// Calls visit(element address) for each element of an array slice, in row
// order.
template <class Visit>
void WalkSlice(const ArraySlice* s, int32_t ndims, int32_t dim, const uint8_t* base, Visit& visit) {
    // Strides are byte distances added straight to the address, so neighbouring elements and rows
    // need not touch. The first size is read at once, so callers must turn away slices of zero
    // dimensions before they get here.
    int32_t n = s->dims[dim].size, stride = s->dims[dim].stride;
    for (int32_t i = 0; i < n; ++i, base += stride) {
        if (dim + 1 == ndims) visit(base);
        else WalkSlice(s, ndims, dim + 1, base, visit);
    }
}

int64_t SliceSize(const TD* td, const uint8_t* data, int32_t flags) {
    const ArraySlice* s = reinterpret_cast<const ArraySlice*>(data);
    int32_t ndims = NDims(td);
    int64_t size = 4 * static_cast<int64_t>(ndims);
    const TD* elem = ElemTD(td);
    int32_t n = SliceCount(s, ndims);
    if (!s->first || n == 0 || !ndims) return size;
    // Booleans in a slice are counted singly, not packed by row as ArraySize does: under
    // kFlatOldBoolean 40 of them take 40 x 2 = 80 bytes after the sizes. Write puts out the same
    // two bytes for a single Boolean.
    if (!VariesInSize(elem)) return size + n * SizeFromTD(elem, flags);
    auto visit = [&](const uint8_t* p) { size += Size(elem, p, flags); };
    if (ndims) WalkSlice(s, ndims, 0, s->first, visit);
    return size;
}

int64_t Size(const TD* td, const uint8_t* data, int32_t flags) {
    td = Inner(td);
    uint8_t code = TDCode(td);
    // Fixed codes are settled before the data is touched; the switch is left with those whose size
    // depends on the value, the flags or the TD.
    int32_t w = FixedWidth(code, flags);
    if (w >= 0) return w;
    switch (code) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            LStrHandle h;
            memcpy(&h, data, sizeof h);
            // The 4 bytes hold the count. A null handle measures like an empty string, and Write
            // puts out a zero count for it.
            return 4 + (h && *h ? static_cast<int64_t>((*h)->cnt) : 0);
        }
        case tc::StrSlice: return 4 + static_cast<int64_t>(reinterpret_cast<const StrSlice*>(data)->length);
        case tc::AZHandle: {
            UHandle h;
            memcpy(&h, data, sizeof h);
            // These handles carry no count of their own, so the length comes from the size of the
            // memory block.
            return 4 + (h ? AZGetHandleSize(h) : 0);
        }
        case tc::Path: {
            Path p;
            memcpy(&p, data, sizeof p);
            return FFlattenPath(p, nullptr);
        }
        case tc::Array: return ArraySize(td, data, flags);
        case tc::ArraySlice: return SliceSize(td, data, flags);
        case tc::Cluster: {
            int64_t sum = 0;
            // The offset follows the memory layout, padding included, but only the elements' own
            // flattened bytes are summed. A U8 followed by an I32 aligned to 4 lies at offsets 0
            // and 4, yet flattens to 1 + 4 = 5 bytes.
            int32_t n = TDNumElts(td), off = 0;
            for (int32_t i = 0; i < n; ++i) {
                const TD* e = NthTDPtr(td, i);
                off = AlignDatum(e, off);
                sum += Size(e, data + off, flags);
                off += DataSize(e);
            }
            return sum;
        }
        case tc::Union: {
            // The selected element is read from the union's own address, so its first 16 bits are
            // the selector itself. A selector out of range takes no bytes, and Write must likewise
            // put out none.
            int16_t sel = UnionSelector(td, data);
            if (sel < 0 || sel >= TDNumElts(td)) return 0;
            return Size(NthTDPtr(td, sel), data, flags);
        }
        case tc::QvVariant: return VariantFlatSize(data, flags);
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            // Kinds 14 and 15 flatten as a counted name instead of a number, so their size follows
            // the object they refer to. The others take 4 bytes; for kinds 6 and 10 a missing flag
            // is reported but does not change the size.
            if (kind == 14 || kind == 15) return 4 + static_cast<int64_t>(RefObjNameCount(data));
            if ((kind == 6 || kind == 10) && !(flags & kFlatVoidRefnums))
                Assert(kSrcData, __LINE__, "FlatSize: refnum of kind 6 or 10 without flag 0x20");
            return 4;
        }
        case tc::OleVariant:
            if (TDGetU16(td, 4) != 1) {
                Assert(kSrcData, __LINE__, "FlatSize: OleVariant of a kind other than 1");
                return 0;
            }
            return (flags & kFlatOldVariant) ? 16 : OleFlatSize(data);
        case tc::ConPane:
        case tc::CodeF2: Assert(kSrcData, __LINE__, "FlatSize: connector pane met as data"); return 0;
        default: return DataSize(td);
    }
}

// Sums are kept in 64 bits and cut to the largest int32 only here, so a value too large to flatten
// shows as 0x7FFFFFFF instead of wrapping. FlattenToLStrHandle turns that result into mFullErr.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, 0x7FFFFFFF)); }

// ---- writer ----

uint8_t* Write(uint8_t* out, const TD* td, const uint8_t* data, int32_t flags);

uint8_t* WriteCounted(uint8_t* out, const uint8_t* bytes, int32_t n) {
    PutBE32(out, static_cast<uint32_t>(n));
    // The test lets callers pass a null pointer with a count of 0, as Write does for strings and
    // handles that do not exist.
    if (n > 0) memcpy(out + 4, bytes, static_cast<size_t>(n));
    return out + 4 + std::max(n, 0);
}

// Booleans held one per byte, packed 16 to a big-endian word from bit 15
// down, each row of the last dimension starting a new word.
uint8_t* WritePackedBooleans(uint8_t* out, const uint8_t* bytes, int32_t count, int32_t rowLength) {
    int32_t i = 0;
    while (i < count) {
        // Stopping at the row's end leaves the unused low bits of its last word zero. Two rows of
        // 3, each true, false, true, give the words 0xA000 and 0xA000, not one word holding all
        // six.
        int32_t rowEnd = rowLength > 0 ? std::min(count, i + rowLength) : count;
        while (i < rowEnd) {
            uint16_t word = 0;
            // The mask is 16 bits wide, so shifting it right after bit 0 makes it 0, and that ends
            // the word after 16 Booleans.
            for (uint16_t bit = 0x8000; bit && i < rowEnd; bit >>= 1, ++i)
                if (bytes[i]) word |= bit;
            out[0] = static_cast<uint8_t>(word >> 8);
            out[1] = static_cast<uint8_t>(word);
            out += 2;
        }
        if (rowLength <= 0) break;
    }
    return out;
}

uint8_t* WriteElements(uint8_t* out, const TD* elem, const uint8_t* p, int32_t n, int32_t flags) {
    int32_t step = DataSize(elem);
    for (int32_t i = 0; i < n; ++i, p += step) {
        uint8_t* next = Write(out, elem, p, flags);
        // Elements without data or bytes: the rest write the same nothing
        // (a count of 2^31 would otherwise be walked one by one).
        if (step == 0 && next == out) break;
        out = next;
    }
    return out;
}

uint8_t* WriteSizes(uint8_t* out, int32_t ndims, const int32_t* sizes) {
    // Null sizes write zeros, the form of an array that has no handle.
    for (int32_t i = 0; i < ndims; ++i, out += 4) PutBE32(out, sizes ? static_cast<uint32_t>(sizes[i]) : 0);
    return out;
}

// After the sizes the elements go out by the first method that fits: words already packed, a plain
// copy of one-byte units, Booleans packed by row, a loop of reversed words, and last one Write
// call per element. The earlier methods are shortcuts and have to give the bytes that ArraySize
// counted.
uint8_t* WriteArray(uint8_t* out, const TD* td, const uint8_t* data, int32_t flags) {
    int32_t ndims = NDims(td);
    ArrayHandle h;
    memcpy(&h, data, sizeof h);
    if (!h || !*h) return WriteSizes(out, ndims, nullptr);
    const int32_t* sizes = (*h)->dimSize;
    out = WriteSizes(out, ndims, sizes);
    const TD* elem = ElemTD(td);
    const uint8_t* first = reinterpret_cast<const uint8_t*>(*h) + ArrayHeader(td);
    if (TDCode(Inner(elem)) == tc::OldBoolean) {
        int64_t words = std::max<int64_t>(0, PackedWords(ndims, sizes));
        memcpy(out, first, static_cast<size_t>(2 * words));
        return out + 2 * words;
    }
    int32_t n = DataElemCount(ndims, sizes);
    int32_t unit = TDFlatElementUnit(td, flags);
    // A unit of 1 is not limited to numbers: a cluster whose only element is a U8 has it too,
    // since memory and flattened form are then the same bytes.
    if (unit == 1) {
        memcpy(out, first, static_cast<size_t>(n));
        return out + n;
    }
    // Packed words as the size counts them: none without a word count.
    if (unit == -1) return PackedWords(ndims, sizes) < 0 ? out : WritePackedBooleans(out, first, n, sizes[ndims - 1]);
    uint8_t ec = TDCode(Inner(elem));
    if (int32_t w = SwappedWordWidth(ec)) {
        // A complex number is two words, each reversed by itself: CDB has 16 / 8 = 2 parts, so 10
        // elements are copied as 20 words, 160 bytes. Real numbers have one part.
        int32_t parts = DataSize(Inner(elem)) / w;
        CopySwapped(out, first, static_cast<int64_t>(n) * parts, w);
        return out + static_cast<int64_t>(n) * parts * w;
    }
    return WriteElements(out, elem, first, n, flags);
}

uint8_t* WriteSlice(uint8_t* out, const TD* td, const uint8_t* data, int32_t flags) {
    const ArraySlice* s = reinterpret_cast<const ArraySlice*>(data);
    int32_t ndims = NDims(td);
    // Only the sizes go out. The strides describe memory, and the flattened elements follow one
    // another in row order.
    for (int32_t i = 0; i < ndims; ++i, out += 4) PutBE32(out, static_cast<uint32_t>(s->dims[i].size));
    const TD* elem = ElemTD(td);
    int32_t n = SliceCount(s, ndims);
    if (!s->first || n == 0 || !ndims) return out;
    int32_t unit = TDFlatElementUnit(td, flags);
    bool contiguous = s->dims[ndims - 1].stride == 1;
    for (int32_t i = 0; contiguous && i + 1 < ndims; ++i)
        contiguous = s->dims[i].stride == s->dims[i + 1].stride * s->dims[i + 1].size;
    if (unit == 1 && contiguous) {
        memcpy(out, s->first, static_cast<size_t>(n));
        return out + n;
    }
    if (unit == -1) {
        // Gathered first: packing works on consecutive bytes.
        uint8_t* bytes = DSNewPtr(n);
        if (!bytes) {
            int64_t words = static_cast<int64_t>(n / s->dims[ndims - 1].size) * ((s->dims[ndims - 1].size + 15) / 16);
            memset(out, 0, static_cast<size_t>(2 * words));
            return out + 2 * words;
        }
        uint8_t* at = bytes;
        auto gather = [&](const uint8_t* p) { *at++ = *p; };
        WalkSlice(s, ndims, 0, s->first, gather);
        out = WritePackedBooleans(out, bytes, n, s->dims[ndims - 1].size);
        DSDisposePtr(bytes);
        return out;
    }
    // The callback holds out by reference, so the pointer returned for one element is where the
    // next one starts.
    auto visit = [&](const uint8_t* p) { out = Write(out, elem, p, flags); };
    WalkSlice(s, ndims, 0, s->first, visit);
    return out;
}

uint8_t* Write(uint8_t* out, const TD* td, const uint8_t* data, int32_t flags) {
    td = Inner(td);
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::I8:
        case tc::U8:
        case tc::EB: *out = *data; return out + 1;
        case tc::I16:
        case tc::U16:
        case tc::EW:
            // Copied first and reversed in the output, so the source stays unchanged and neither
            // address has to be aligned. The wider numbers below work the same way.
            memcpy(out, data, 2);
            Rev16(out);
            return out + 2;
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::EL:
        case tc::SGLUnit:
            memcpy(out, data, 4);
            Rev32(out);
            return out + 4;
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::DBLUnit:
            memcpy(out, data, 8);
            Rev64(out);
            return out + 8;
        case tc::EXT:
        case tc::EXTUnit: ExtToFlatExt(data, out); return out + 16;
        case tc::CSG:
        case tc::CSGUnit:
            memcpy(out, data, 8);
            // Reversed as two words of 4 bytes: reversing all 8 at once would also exchange the
            // two parts of the number.
            Rev32(out);
            Rev32(out + 4);
            return out + 8;
        case tc::CDB:
        case tc::CDBUnit:
            memcpy(out, data, 16);
            Rev64(out);
            Rev64(out + 8);
            return out + 16;
        case tc::CXT:
        case tc::CXTUnit:
            ExtToFlatExt(data, out);
            // The parts lie 10 bytes apart in memory but 16 apart in the output.
            ExtToFlatExt(data + 10, out + 16);
            return out + 32;
        case tc::Boolean:
            if (flags & kFlatOldBoolean) {
                // Any nonzero byte becomes the bytes 0x80 0x00, with the value in the top bit of a
                // big-endian word. That is also the first bit WritePackedBooleans fills.
                out[0] = *data ? 0x80 : 0;
                out[1] = 0;
                return out + 2;
            }
            *out = *data;
            return out + 1;
        // Copied without reversal, as WriteArray does for whole arrays of this code.
        case tc::OldBoolean: memcpy(out, data, 2); return out + 2;
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: {
            LStrHandle h;
            memcpy(&h, data, sizeof h);
            if (!h || !*h) return WriteCounted(out, nullptr, 0);
            return WriteCounted(out, (*h)->str, (*h)->cnt);
        }
        case tc::StrSlice: {
            const StrSlice* s = reinterpret_cast<const StrSlice*>(data);
            if (s->kind != 1) Assert(kSrcData, __LINE__, "FlattenData: string slice of a kind other than 1");
            return WriteCounted(out, s->bytes, s->length);
        }
        case tc::AZHandle: {
            UHandle h;
            memcpy(&h, data, sizeof h);
            if (!h) return WriteCounted(out, nullptr, 0);
            return WriteCounted(out, *h, AZGetHandleSize(h));
        }
        case tc::Path: {
            Path p;
            memcpy(&p, data, sizeof p);
            return out + FFlattenPathEx(p, out, 1);
        }
        case tc::Array: return WriteArray(out, td, data, flags);
        case tc::ArraySlice: return WriteSlice(out, td, data, flags);
        case tc::Cluster: {
            int32_t n = TDNumElts(td), off = 0;
            for (int32_t i = 0; i < n; ++i) {
                const TD* e = NthTDPtr(td, i);
                off = AlignDatum(e, off);
                out = Write(out, e, data + off, flags);
                off += DataSize(e);
            }
            return out;
        }
        case tc::Union: {
            int16_t sel = UnionSelector(td, data);
            if (sel < 0 || sel >= TDNumElts(td)) return out;
            return Write(out, NthTDPtr(td, sel), data, flags);
        }
        case tc::QvVariant: return VariantFlatten(out, data, flags);
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            // When the refnum has no object data, both helpers report nothing (a null pointer and
            // a count of 0), so an empty name is written.
            if (kind == 14 || kind == 15) return WriteCounted(out, RefObjNameBytes(data), RefObjNameCount(data));
            if (kind == 6 || kind == 10) {
                if (!(flags & kFlatVoidRefnums))
                    Assert(kSrcData, __LINE__, "FlattenData: refnum of kind 6 or 10 without flag 0x20");
                // The refnum's own value is never written for these kinds, with or without the
                // flag; four zero bytes keep the place that Size counted.
                memset(out, 0, 4);
                return out + 4;
            }
            memcpy(out, data, 4);
            Rev32(out);
            return out + 4;
        }
        case tc::OleVariant:
            if (TDGetU16(td, 4) != 1) {
                Assert(kSrcData, __LINE__, "FlattenData: OleVariant of a kind other than 1");
                return out;
            }
            if (flags & kFlatOldVariant) {
                // Under this flag the variant's contents are not stored: 16 zero bytes stand for
                // it, the number Size returns for the same flag.
                memset(out, 0, 16);
                return out + 16;
            }
            return OleFlatten(out, data);
        case tc::ConPane:
        case tc::CodeF2: Assert(kSrcData, __LINE__, "FlattenData: connector pane met as data"); return out;
        default: {
            // Codes without a rule of their own go out as raw memory, with no byte reversal.
            int32_t n = DataSize(td);
            memcpy(out, data, static_cast<size_t>(std::max(n, 0)));
            return out + std::max(n, 0);
        }
    }
}

// Element unit by the element's code (strings are not one-byte units here:
// an array of strings goes element by element).
int32_t ElementUnit(const TD* td, int32_t flags) {
    // The result is a byte count, -1 for Booleans that must be packed into words, or 0 when the
    // elements have no simple unit. A unit above 1 says only that the sizes match; the words
    // inside still need reversing.
    td = TDSkipNamed(td).Get();
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::I8:
        case tc::U8:
        case tc::EB: return 1;
        case tc::I16:
        case tc::U16:
        case tc::EW: return 2;
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::EL:
        case tc::SGLUnit: return 4;
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::CSG:
        case tc::DBLUnit:
        case tc::CSGUnit: return 8;
        case tc::CDB:
        case tc::CDBUnit: return 16;
        case tc::Boolean: return (flags & kFlatOldBoolean) ? -1 : 1;
        case tc::Cluster:
        case tc::Union: {
            // The old form doubles the width of each Boolean, so memory and flattened sizes can no
            // longer match.
            if ((flags & kFlatOldBoolean) && TDContainsBoolean(td)) return 0;
            if (TDHasHandles(td) || TDContainsEXT(td)) return 0;
            int32_t ds = DataSize(td);
            // Padding rules a cluster out. Two I32 take 8 bytes both ways and give 8, but a U8
            // with an I32 aligned to 4 takes 8 bytes in memory and 5 flattened, so it gives 0.
            return ds == SizeFromTD(td, flags) ? ds : 0;
        }
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            return kind == 14 || kind == 15 ? 0 : 4;
        }
        default: return 0;
    }
}

// ---- least flattened size ----

int64_t Least(const TD* td, int32_t flags, bool routine) {
    td = Inner(td);
    uint8_t code = TDCode(td);
    int64_t n;
    switch (code) {
        case tc::EXT:
        // In native order an extended number takes 10 bytes instead of the 16-byte portable form.
        // A bound of 16 there would turn away input that is complete.
        case tc::EXTUnit: n = (flags & kFlatNativeOrder) ? 10 : 16; break;
        case tc::CXT:
        case tc::CXTUnit: n = (flags & kFlatNativeOrder) ? 20 : 32; break;
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice:
        case tc::AZHandle:
        case tc::Path:
        case tc::QvVariant:
        case tc::Refnum:
        case tc::OleVariant: n = 4; break;
        case tc::Array:
        case tc::ArraySlice: n = 4 * static_cast<int64_t>(NDims(td)); break;
        case tc::Cluster: {
            n = 0;
            int32_t k = TDNumElts(td);
            for (int32_t i = 0; i < k; ++i) n += Least(NthTDPtr(td, i), flags, routine);
            break;
        }
        case tc::Union: {
            int32_t k = TDNumElts(td);
            // A lower bound has to allow for whichever element is selected, so the smallest
            // counts. Elements of 1 and 8 bytes give 1, or 3 when a read routine is used and 2
            // bytes are added.
            n = k ? INT64_MAX : 0;
            for (int32_t i = 0; i < k; ++i) n = std::min(n, Least(NthTDPtr(td, i), flags, routine));
            if (routine) n += 2;
            break;
        }
        case tc::ConPane:
        case tc::CodeF2: n = 0; break;
        default: {
            int32_t w = FixedWidth(code, flags);
            n = w >= 0 ? w : std::max(DataSize(td), 0);
        }
    }
    // A value that takes up memory is charged at least one byte even when its form could be empty,
    // such as an array TD with zero dimensions. A count limited by this size then stays tied to
    // the length of the input.
    if (n == 0 && code != tc::ConPane && code != tc::CodeF2 && DataSize(td) > 0) n = 1;
    return n;
}

bool Refused(const TD* td, int32_t depth) {
    // Tested before the TD is looked at, so deeply nested input ends the recursion here instead of
    // using up the stack.
    if (depth > kTDMaxDepth) return true;
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::ConPane:
        case tc::CodeF2:
        case tc::StrSlice:
        case tc::ArraySlice:
        // Codes that only name a header: the readers and the writer take
        // them as 4 bytes, but the copy and the comparison know no rule.
        case tc::Code34:
        case tc::Code35:
        case tc::Array41:
        case tc::Code71:
        case tc::Code72:
        case tc::Code80:
        case tc::Code81:
        case tc::Wrap83: return true;
        case tc::OleVariant: return TDGetU16(td, 4) != 1;
        case tc::Refnum: {
            // Kinds 6 and 10 flatten only under a flag the writer of a
            // reply does not pass.
            uint32_t kind = TDGetU16(td, 4);
            return kind == 6 || kind == 10;
        }
        case tc::Named: return Refused(TDNamedInner(td).Get(), depth + 1);
        case tc::WDT: return Refused(td + 6, depth + 1);
        case tc::Wrap61: return Refused(td + 4, depth + 1);  // its data is the inner TD's
        case tc::Array: {
            // Fixed dimensions whose sizes make no valid element count would
            // give data that no array operation accepts.
            int32_t n = NDims(td);
            uint32_t product = 1;
            for (int32_t i = 0; i < n; ++i) {
                int32_t word = TDGetI32(td, 6 + 4 * i);
                uint32_t m = word == -1 ? 0 : static_cast<uint32_t>(word) & 0x7FFFFFFF;
                if (BitLen(product) + BitLen(m) >= 31) return true;
                // A size that is variable or 0 counts as 1, so it cannot hide the others. With
                // 100000, variable, 100000 the product stays 100000 after the second size, and the
                // third is refused because 17 + 17 bits reach 31. Multiplying by 0 instead would
                // let any later size pass.
                product *= m ? m : 1;
            }
            // The array operations know no arrays of arrays.
            if (TDIsArray(ElemTD(td))) return true;
            return Refused(ElemTD(td), depth + 1);
        }
        case tc::Union:
            // Its data must hold the selector, its first 16-bit word, and
            // no element's handle, which the selector would overlap.
            if (DataSize(td) < 2) return true;
            for (int32_t i = 0, n = TDNumElts(td); i < n; ++i)
                if (TDHasDataHandles(NthTDPtr(td, i))) return true;
            [[fallthrough]];
        case tc::Cluster: {
            int32_t n = TDNumElts(td);
            for (int32_t i = 0; i < n; ++i)
                if (Refused(NthTDPtr(td, i), depth + 1)) return true;
            return false;
        }
        default: return false;
    }
}

// Slices become a string and an array throughout, flags unchanged.
void ReplaceSlices(TD* td) {
    switch (TDCode(td)) {
        case tc::StrSlice: td[2] = tc::String; break;
        // Only the code byte changes. The TD keeps its length and its dimension words, so ElemTD
        // still finds the element afterwards.
        case tc::ArraySlice: td[2] = tc::Array; ReplaceSlices(const_cast<TD*>(ElemTD(td))); break;
        case tc::Array: ReplaceSlices(const_cast<TD*>(ElemTD(td))); break;
        case tc::Named: ReplaceSlices(const_cast<TD*>(TDNamedInner(td).Get())); break;
        case tc::WDT: ReplaceSlices(td + 6); break;
        case tc::Cluster:
        case tc::Union: {
            int32_t n = TDNumElts(td);
            for (int32_t i = 0; i < n; ++i) ReplaceSlices(const_cast<TD*>(NthTDPtr(td, i)));
            break;
        }
        default: break;
    }
}

void SwapWords(TD* td, int32_t n) {
    // n counts bytes, not words. Swapping twice restores the TD, so one function serves both
    // directions.
    for (int32_t i = 0; i + 1 < n; i += 2) std::swap(td[i], td[i + 1]);
}

}  // namespace

// ---- public operations ----

void SetFEnsureBytesLeftHook(FEnsureBytesLeftProc proc) { gEnsureBytesLeft = proc; }
MgErr FEnsureBytesLeft(void* context, int32_t count) {
    return gEnsureBytesLeft ? gEnsureBytesLeft(context, count) : noErr;
}

int32_t TDFlatElementUnit(const TD* td, int32_t flags) {
    // Tested before names are skipped, and only for the TD itself: a bare string is made of
    // one-byte units, while an array of strings or a named string goes through ElementUnit and
    // gets 0.
    if (TDCode(td) == tc::String || TDCode(td) == tc::StrSlice) return 1;
    td = TDSkipNamed(td).Get();
    uint8_t code = TDCode(td);
    // The elements of a slice may lie apart in memory, so it has no unit, and WriteSlice follows
    // the strides one element at a time.
    if (code == tc::ArraySlice) return 0;
    if (code == tc::DAQChannel) return 1;
    if (code == tc::Array) return ElementUnit(ElemTD(td), flags);
    return ElementUnit(td, flags);
}

int64_t TDLeastFlatSize(const TD* td, int32_t flags, bool viaReadRoutine) { return Least(td, flags, viaReadRoutine); }

// The order matters: Refused limits the nesting and the dimensions before DataPreallocBytes is
// asked about the same TD. The second test refuses a TD that is well formed but would need too
// much memory for its preallocated parts.
bool FlatTDRefused(const TD* td) { return Refused(td, 0) || DataPreallocBytes(td) > kFlatMaxValueBytes; }

void TDToFlatFormVersion(TD* td, int32_t direction, uint32_t version) {
    if (direction) {
        ReplaceSlices(td);
        // The size must be read while the TD is still in native order. Once standardised, its
        // bytes are reversed on this host, and a size of 0x0010 would read as 0x1000.
        int32_t n = TDSize(td);
        TDStandardizeEx(td, 1, version);
        SwapWords(td, n);
    } else {
        // Swapped words read in host order give the size itself.
        SwapWords(td, TDSize(td));
        TDStandardizeEx(td, 0, version);
    }
}

extern "C" {

int32_t FlatSize(const TD* td, const void* data) { return FlatSizeEx(td, data, 0); }

int32_t FlatSizeEx(const TD* td, const void* data, int32_t flags) {
    if (!td) return 0;
    // Without data the answer is what the TD alone fixes, which is also how many zero bytes
    // FlattenToLStrHandle then stores.
    if (!data) return Clamp32(SizeFromTD(td, flags));
    return Clamp32(Size(td, static_cast<const uint8_t*>(data), flags));
}

uint8_t* FlattenData(void* buffer, const TD* td, const void* data) { return FlattenDataEx(buffer, td, data, 0); }

uint8_t* FlattenDataEx(void* buffer, const TD* td, const void* data, int32_t flags) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // With any of these null nothing is written and the buffer address comes back unchanged, so a
    // caller that chains writes can go on from it.
    if (!td || !data || !out) return out;
    return Write(out, td, static_cast<const uint8_t*>(data), flags);
}

MgErr FlattenToLStrHandle(LStrHandle* s, const TD* td, const void* data, int32_t flags) {
    if (!s) return noErr;
    int32_t size = FlatSizeEx(td, data, flags);
    // Leaves room for the 4-byte count: 0x7FFFFFFB is the largest size for which size + 4 still
    // fits an int32. The limit that Clamp32 gives for oversized values lies above it and is
    // refused here as well.
    if (size > 0x7FFFFFFF - 4) return mFullErr;
    MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(s), size + 4);
    if (err) return err;
    (**s)->cnt = size;
    if (data) FlattenDataEx((**s)->str, td, data, flags);
    else memset((**s)->str, 0, static_cast<size_t>(size));
    return noErr;
}

UHandle FlattenToNewHandle(UHandle h, const TD* td, const void* data, int32_t flags) {
    int32_t size = FlatSizeEx(td, data, flags);
    if (h) {
        // If the resize fails, the caller still owns h: null is returned, but the handle has not
        // been disposed.
        if (AZSetHandleSize(h, size)) return nullptr;
    } else {
        h = AZNewHClr(size);
        if (!h) return nullptr;
    }
    if (data) FlattenDataEx(*h, td, data, flags);
    return h;
}

MgErr FlattenToString(LStrHandle* s, const TD* const* tdBlock, int32_t tdOffset, const void* data, int32_t flags) {
    // The TD is found by a byte offset into a block reached through a pointer, which is read again
    // on each call.
    return FlattenToLStrHandle(s, *tdBlock + tdOffset, data, flags);
}

MgErr FlattenIntoString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, const void* data,
                        int32_t flags) {
    LStrHandle h = s;
    MgErr err = FlattenToLStrHandle(&h, *tdBlock + tdOffset, data, flags);
    // The string is passed by value, so a handle made here for a null s could never reach the
    // caller and would leak. It is disposed even when flattening succeeded, and only the error
    // code remains.
    if (!s && h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return err;
}

// The sizes go out first, then the pieces in order with nothing between them: a size of 5 with
// pieces of 2 and 3 I16 gives 4 + 4 + 6 = 14 bytes. The caller provides the room and gets back the
// end of what was written.
uint8_t* FlattenArrayFromPieces(void* buffer, const TD* elemTD, int32_t ndims, const int32_t* sizes,
                                int32_t pieceCount, const FlatPiece* pieces) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (ndims <= 0) return out;
    out = WriteSizes(out, ndims, sizes);
    int64_t total = 0;
    int32_t unit = TDFlatElementUnit(elemTD, 0);
    for (int32_t i = 0; i < pieceCount; ++i) {
        const FlatPiece& p = pieces[i];
        total += p.count;
        if (p.count <= 0) continue;
        if (unit == 1) {
            memcpy(out, p.first, static_cast<size_t>(p.count));
            out += p.count;
        } else {
            out = WriteElements(out, elemTD, static_cast<const uint8_t*>(p.first), p.count, 0);
        }
    }
    // Checked only after the pieces are out, so a mismatch is reported but neither stops the write
    // nor corrects the sizes already stored.
    if (total != ElemCount(ndims, sizes))
        Assert(kSrcSupp, __LINE__, "FlattenArrayFromPieces: pieces do not add up to the array");
    return out;
}

void TDToFlatForm(TD* td, int32_t direction) {
    uint32_t version = GetMutationVersion();
    // An older version is reported and then used all the same; callers that want a particular
    // layout name it through TDToFlatFormVersion.
    if (VersionBefore4502005(version))
        Assert(kSrcSupp, __LINE__, "TDToFlatForm: the mutation version has the older string layout");
    TDToFlatFormVersion(td, direction, version);
}

}  // extern "C"

// Exported by name to libraries.
namespace {
// The addresses are stored as untyped pointers, so the compiler cannot notice when a changed
// signature no longer suits the libraries that look these names up.
const ExportEntry kFlattenEntries[] = {
    {"FlatSize", reinterpret_cast<const void*>(&FlatSize)},
    {"FlattenData", reinterpret_cast<const void*>(&FlattenData)},
};
}  // namespace
// A const object at namespace scope has internal linkage in C++. Declaring it extern first makes
// the definition below visible to other source files.
extern const ExportSection kFlattenExports;
const ExportSection kFlattenExports = {kFlattenEntries,
                                       static_cast<int32_t>(sizeof kFlattenEntries / sizeof kFlattenEntries[0])};
