// VI flex data: writer, reader, waveform detection and the variant
// operations built on them (viflexdata.h).
#include "qvsource/data/viflexdata.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/exporttab.h"
#include "mgsource/fpu.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/qvattributes.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

namespace {

using dataops::Get;
using dataops::Put;

// The name handed to DBAssert and DevAssertSite, so a failed check tells which source it comes
// from.
constexpr char kSrc[] = "viflexdata";
// Indexes into BuiltinTDs; the two TDs are needed where a value has no TD at hand, such as an
// attribute's name and value.
constexpr int32_t kStringSlot = 15, kVariantSlot = 265;
// Stays 15 below INT32_MAX, so a permitted count still fits an int32_t after the 4 bytes of the
// block's own length are added.
constexpr int64_t kMaxCount = 0x7FFFFFF0;
// An exclusive upper bound on an entry's length in StepEntries; a longer entry makes the
// description unreadable even when the block is large enough.
constexpr int32_t kMaxEntryLength = 0x10000000;

const TD* StringTD() { return BuiltinTDs[kStringSlot]; }
const TD* VariantTD() { return BuiltinTDs[kVariantSlot]; }


// ---- the tags of the scalar types ----
struct ScalarTag {
    uint16_t tag;
    uint8_t code;   // the code read back
    uint8_t bytes;  // value bytes in the form
};
constexpr ScalarTag kScalarTags[] = {
    {0x0100, tc::I8, 1},   {0x0101, tc::U8, 1},   {0x0102, tc::Boolean, 1}, {0x0200, tc::I16, 2},
    {0x0201, tc::U16, 2},  {0x0202, tc::OldBoolean, 2}, {0x0300, tc::I32, 4}, {0x0301, tc::U32, 4},
    {0x0302, tc::SGL, 4},  {0x0303, tc::I32, 4},  {0x0304, tc::I32, 4},     {0x0305, tc::I32, 4},
    {0x0306, tc::I32, 4},  {0x0402, tc::DBL, 8},  {0x0403, tc::CSG, 8},     {0x0500, tc::EXT, 16},
    {0x0501, tc::CDB, 16}, {0x0600, tc::CXT, 32},
};

// The code and value bytes a scalar tag reads as; false for other tags.
// Unlisted tags of the size classes 1-8 bytes read as a DBL whose leading
// bytes receive the value.
bool ScalarOfTag(uint16_t tag, uint8_t* code, int32_t* bytes) {
    // The listed tags have to be tried first: 0x0300 must come back as an I32 and not as the DBL
    // that the size-class rule below would give.
    for (const ScalarTag& s : kScalarTags) {
        if (s.tag == tag) {
            *code = s.code;
            *bytes = s.bytes;
            return true;
        }
    }
    // The high byte is the size class. Tag 0x0307 is not listed, has class 3 and so reads as a DBL
    // with 1 << 2 = 4 value bytes. The limit of 4 keeps the value within the 8 bytes of a DBL.
    uint32_t sizeClass = tag >> 8;
    if (sizeClass < 1 || sizeClass > 4) return false;
    *code = tc::DBL;
    *bytes = 1 << (sizeClass - 1);
    return true;
}

enum class TagKind { Scalar, String, String16, Raw16, Array, Cluster, Variant, PassedOver, Bad };

TagKind KindOfTag(uint16_t tag) {
    uint8_t code;
    int32_t bytes;
    // Answered before the other tests because ScalarOfTag refuses an unlisted tag of class 5 and
    // no case below names it, so it would end as Bad.
    if (tag == 0x0502) return TagKind::Raw16;
    if (ScalarOfTag(tag, &code, &bytes)) return TagKind::Scalar;
    switch (tag) {
        case 0x0800: return TagKind::Array;
        case 0x0801: return TagKind::Cluster;
        case 0x0900:
        case 0x0901:
        case 0x0904: return TagKind::String;
        case kFlexVariantTag: return TagKind::Variant;
        case 0x0A00: return TagKind::String16;
        default: break;
    }
    // Tested after the switch, so that 0x0A00 has already been taken as String16 and just the rest
    // of its class, 0x0A01 for example, is passed over.
    if ((tag >> 8) == 0x0A) return TagKind::PassedOver;
    return TagKind::Bad;
}

// ======================= the writer =======================

// The output position: writes when it has a place, counts always.
struct Out {
    // A reference to the caller's pointer: nested writers move the same position, while each keeps
    // its own count in n. A null pointer stays null throughout, so the counting pass and the
    // writing pass run the same code and arrive at the same number.
    uint8_t*& at;
    int64_t n = 0;
    void Bytes(const void* p, int64_t len) {
        if (at && len > 0) {
            memcpy(at, p, static_cast<size_t>(len));
            at += len;
        }
        n += len;
    }
    void U16(uint16_t v) { Bytes(&v, 2); }
    void I32(int32_t v) { Bytes(&v, 4); }
    void Zero() { U8(0); }
    void U8(uint8_t v) { Bytes(&v, 1); }
    // A length placeholder: the place, or null when only counting.
    uint8_t* Mark() {
        // The address is taken before the zero is written, as I32 moves the position past it. The
        // true length goes in through Fill once the part behind it has been written.
        uint8_t* m = at;
        I32(0);
        return m;
    }
    static void Fill(uint8_t* mark, int64_t v) {
        // In a counting pass Mark gave null, and there is nothing to fill.
        if (mark) Put(mark, static_cast<int32_t>(v));
    }
    // The count of a nested write, or false when it failed.
    bool Add(int64_t sub) {
        // The nested writer has already moved the shared position, so just the count is added
        // here. A negative count is a failure and has to be passed up at once.
        if (sub < 0) return false;
        n += sub;
        return n <= kMaxCount;
    }
};

// Declared ahead because arrays, clusters and variants call back into it for their parts. Counts
// are 64-bit, so a sum can pass the 32-bit range and still be compared with kMaxCount.
int64_t Write(const TD* td, const uint8_t* data, uint8_t*& out, int32_t flags, int32_t depth);

// Writes the tag, the value or both, as the flags ask. Descriptions and data of clusters and
// arrays are written in separate runs, so the two halves must work alone.
int64_t WriteScalar(const TD* td, uint8_t code, const uint8_t* data, uint8_t*& out, int32_t flags) {
    Out o{out};
    if (flags & kFlexTypes) o.U16(FlexTagOfCode(code));
    if (!(flags & kFlexData)) return o.n;
    int32_t size = DataSize(td);
    if (code == tc::Boolean) {
        // Any non-zero byte in memory becomes 0xFF, so the form has one single true value.
        o.U8(data[0] ? 0xFF : 0x00);
    } else if (code == tc::EXT || code == tc::EXTUnit || code == tc::CXT || code == tc::CXTUnit) {
        // Takes one turn for each extended part, so the parts of a CXT are converted one by one.
        // Memory advances by kExtSize and the form by kFlatExtSize.
        for (int32_t at = 0; at < size; at += kExtSize) {
            uint8_t flat[kFlatExtSize];
            ExtToFlatExt(data + at, flat);
            o.Bytes(flat, kFlatExtSize);
        }
    } else {
        o.Bytes(data, size);
    }
    // A one-byte value gets a zero behind it: tag and value make 3 bytes, padded to 4. Array
    // elements are written without kFlexPad, so they stay packed and the array is padded once at
    // its end.
    if (size == 1 && (flags & kFlexPad) && (o.n & 1)) o.Zero();
    return o.n;
}

int64_t WriteString(uint8_t code, const uint8_t* data, uint8_t*& out, int32_t flags) {
    Out o{out};
    if (flags & kFlexTypes) o.U16(FlexTagOfCode(code));
    if (!(flags & kFlexData)) return o.n;
    const uint8_t* bytes = nullptr;
    int32_t n = 0;
    // A slice holds a pointer and a length in place of a handle; a null pointer counts as an empty
    // string whatever the length says.
    if (code == tc::StrSlice) {
        StrSlice s = Get<StrSlice>(data);
        bytes = s.bytes;
        n = s.bytes ? s.length : 0;
    } else if (LStrHandle h = Get<LStrHandle>(data)) {
        bytes = (*h)->str;
        n = (*h)->cnt;
    }
    o.I32(n);
    o.Bytes(bytes, n);
    // The stored length leaves the pad out. The string "abc" without a tag takes 4 + 3 = 7 bytes
    // and a zero makes it 8; ReadStringValue rounds its position up to match.
    if (o.n & 1) o.Zero();
    return o.n;
}

// Gathers n elements that lie stride bytes apart into packed output. N is a compile-time constant,
// so each memcpy has a fixed size, and it needs no alignment on either side.
template <int N>
uint8_t* CopyRun(uint8_t* out, const uint8_t* p, int32_t n, int32_t stride) {
    for (int32_t i = 0; i < n; ++i, p += stride, out += N) memcpy(out, p, N);
    return out;
}

// Two dimensions whose second lies element after element in memory: the
// transposition goes a block of columns at a time, so each row is read once
// a block and the block's columns are written side by side.
template <int N>
uint8_t* TransposeBlocked(uint8_t* out, const uint8_t* p, int32_t rows, int32_t cols, int32_t rowStride) {
    constexpr int32_t kBlock = 8;
    int32_t c = 0;
    // With 3 rows and 10 columns, this loop handles columns 0 to 7 and the last loop columns 8 and
    // 9. Element (row 1, column 2) lands at 2 * 3 + 1 = 7, which is its place when the first index
    // runs fastest.
    for (; c + kBlock <= cols; c += kBlock) {
        const uint8_t* row = p + static_cast<int64_t>(c) * N;
        for (int32_t r = 0; r < rows; ++r, row += rowStride)
            for (int32_t j = 0; j < kBlock; ++j) memcpy(out + (static_cast<int64_t>(j) * rows + r) * N, row + j * N, N);
        out += static_cast<int64_t>(kBlock) * rows * N;
    }
    // Fewer than eight columns remain; each goes out as a run down the rows, continuing where the
    // last block ended.
    for (; c < cols; ++c) out = CopyRun<N>(out, p + static_cast<int64_t>(c) * N, rows, rowStride);
    return out;
}

// Elements the form holds byte for byte as memory does, in runs along the
// first dimension.
int64_t WritePlainElements(const uint8_t* first, int32_t size, int32_t k, const int32_t* sizes,
                           const int32_t* strides, int64_t total, uint8_t*& out) {
    int64_t bytes = total * size;
    if (bytes > kMaxCount) return -1;
    // The counting pass ends here without touching an element, since the size follows from the
    // total alone.
    if (!out) return bytes;
    // The blocked copy reads the columns of a row side by side, which holds only if the second
    // stride equals the element size. Other slices go through the general loop.
    if (k == 2 && strides[1] == size) {
        switch (size) {
            case 1: out = TransposeBlocked<1>(out, first, sizes[0], sizes[1], strides[0]); return bytes;
            case 2: out = TransposeBlocked<2>(out, first, sizes[0], sizes[1], strides[0]); return bytes;
            case 4: out = TransposeBlocked<4>(out, first, sizes[0], sizes[1], strides[0]); return bytes;
            case 8: out = TransposeBlocked<8>(out, first, sizes[0], sizes[1], strides[0]); return bytes;
            default: break;
        }
    }
    // Without dimensions there is one element, treated as a run of one.
    int32_t run = k > 0 ? sizes[0] : 1, stride = k > 0 ? strides[0] : size;
    int32_t idx[kFlexMaxDepth] = {};
    const uint8_t* p = first;
    for (int64_t done = 0; done < total; done += run) {
        switch (size) {
            case 1: out = CopyRun<1>(out, p, run, stride); break;
            case 2: out = CopyRun<2>(out, p, run, stride); break;
            case 4: out = CopyRun<4>(out, p, run, stride); break;
            case 8: out = CopyRun<8>(out, p, run, stride); break;
            default:
                // Sizes without a case of their own, such as a 16-byte CDB, are copied with the
                // length given at run time.
                for (int32_t i = 0; i < run; ++i, out += size) memcpy(out, p + static_cast<int64_t>(i) * stride, static_cast<size_t>(size));
        }
        // The carry starts at dimension 1 because the run has used up dimension 0 without moving
        // p. Sizes {2, 3, 4} give 12 runs of 2; after the third, dimension 1 wraps to 0 and
        // dimension 2 moves on by one.
        for (int32_t d = 1; d < k; ++d) {
            p += strides[d];
            if (++idx[d] < sizes[d]) break;
            p -= static_cast<int64_t>(strides[d]) * sizes[d];
            idx[d] = 0;
        }
    }
    return bytes;
}

// The elements of an array, first index fastest. Elements that the form
// holds byte for byte as memory does are copied without a nested write.
int64_t WriteElements(const TD* elem, const uint8_t* first, int32_t k, const int32_t* sizes,
                      const int32_t* strides, uint8_t*& out, int32_t depth) {
    Out o{out};
    int64_t total = NumElemsFromDims(k, sizes);
    // No elements is a valid result of zero bytes; a negative total is a failed count and is
    // passed on as such.
    if (total <= 0) return total < 0 ? -1 : 0;
    uint8_t code = TDCode(TDSkipNamed(elem).Get());
    int32_t size = DataSize(elem);
    // Extended types have another layout in the form than in memory, so they must go through
    // WriteScalar for conversion and cannot be copied as bytes.
    bool plain = TDIsNumericCode(code) && code != tc::EXT && code != tc::EXTUnit && code != tc::CXT &&
                 code != tc::CXTUnit;
    // Must stand before the plain path as well: WritePlainElements has an index array of the same
    // size and does not check k itself.
    if (k > kFlexMaxDepth) return -1;
    if (plain) return WritePlainElements(first, size, k, sizes, strides, total, out);
    int32_t idx[kFlexMaxDepth] = {};
    const uint8_t* p = first;
    for (int64_t i = 0; i < total; ++i) {
        // A variant element carries its own type, so it is written as a full item behind a length.
        // The length counts its own 4 bytes, hence start lies before the mark.
        if (code == tc::QvVariant) {
            uint8_t* mark = o.Mark();
            int64_t start = o.n - 4;
            if (!o.Add(Write(elem, p, out, kFlexItem, depth + 1))) return -1;
            Out::Fill(mark, o.n - start);
        } else {
            // The elements share one description, so just the data is written, and without
            // kFlexPad one-byte values follow each other directly.
            if (!o.Add(Write(elem, p, out, kFlexData | kFlexElement, depth))) return -1;
        }
        // The next index, first dimension fastest.
        for (int32_t d = 0; d < k; ++d) {
            // For sizes {2, 3} and strides {12, 4} the offsets visited are 0, 12, 4, 16, 8, 20:
            // when an index reaches its size, the whole distance is taken back and the next
            // dimension moves.
            p += strides[d];
            if (++idx[d] < sizes[d]) break;
            p -= static_cast<int64_t>(strides[d]) * sizes[d];
            idx[d] = 0;
        }
    }
    return o.n <= kMaxCount ? o.n : -1;
}

int64_t WriteArray(const TD* td, uint8_t code, const uint8_t*& data, uint8_t*& out, int32_t flags, int32_t depth) {
    Out o{out};
    int32_t k = TDGetU16(td, 4);
    const TD* elem = TDArrayElemTD(td).Get();
    // The size and stride arrays below have kFlexMaxDepth places, so more dimensions cannot be
    // handled.
    if (k > kFlexMaxDepth) return -1;
    if (flags & kFlexTypes) {
        o.U16(0x0800);
        o.U16(static_cast<uint16_t>(k));
        uint8_t* mark = o.Mark();
        const TD* t = elem;
        // kFlexElement makes a variant element write its bare tag, since its held type differs
        // from element to element. The address of out is passed on, so the shared position moves
        // with the nested write.
        int64_t sub = FlattenToVIFlexData(nullptr, &t, nullptr, &out, kFlexTypes | kFlexElement, depth + 1);
        if (!o.Add(sub)) return -1;
        // The length counts itself. An array of DBL has a 2-byte element description, so 6 is
        // stored and the whole description takes 2 + 2 + 4 + 2 = 10 bytes.
        Out::Fill(mark, sub + 4);
    }
    if (!(flags & kFlexData)) return o.n;
    int32_t sizes[kFlexMaxDepth] = {}, strides[kFlexMaxDepth] = {};
    const uint8_t* first = nullptr;
    // A slice describes memory it does not own: a pointer to the first element, then a size and a
    // stride for each dimension. The strides are taken as they stand and need not be contiguous.
    if (code == tc::ArraySlice) {
        first = Get<uint8_t*>(data);
        for (int32_t d = 0; d < k; ++d) {
            ArraySliceDim dim = Get<ArraySliceDim>(data + 4 + 8 * d);
            sizes[d] = dim.size;
            strides[d] = dim.stride;
        }
        data += ArraySliceSize(k);
    } else {
        ArrayHandle h = Get<ArrayHandle>(data);
        data += 4;
        // A null handle leaves first null and the sizes zero, so the array is written as k zero
        // sizes without elements.
        if (h) {
            int32_t size = DataSize(elem);
            // Runs from the last dimension back because each stride is built from the one after
            // it. Sizes {2, 3} with 8-byte elements give strides {24, 8}.
            for (int32_t d = k - 1; d >= 0; --d) {
                sizes[d] = (*h)->dimSize[d];
                strides[d] = d == k - 1 ? size : strides[d + 1] * sizes[d + 1];
            }
            // The elements begin after the k sizes, at the first offset the element type's
            // alignment permits.
            first = reinterpret_cast<const uint8_t*>(*h) + AlignDatum(elem, 4 * k);
        }
    }
    // The sizes are written even when the array is empty, as ReadArrayValue takes k of them before
    // it looks at the count.
    for (int32_t d = 0; d < k; ++d) o.I32(sizes[d]);
    if (first && !o.Add(WriteElements(elem, first, k, sizes, strides, out, depth + 1))) return -1;
    // Three one-byte elements in one dimension make 4 + 3 = 7 bytes and get one zero, so what
    // follows starts at an even offset again.
    if (o.n & 1) o.Zero();
    return o.n;
}

int64_t WriteCluster(const TD* td, const uint8_t*& data, uint8_t*& out, int32_t flags, int32_t depth) {
    Out o{out};
    int32_t m = TDGetU16(td, 4);
    if (flags & kFlexTypes) {
        o.U16(0x0801);
        o.U16(static_cast<uint16_t>(m));
        const TD* elem = TDFirstElem(td).Get();
        for (int32_t i = 0; i < m; ++i) {
            uint8_t* mark = o.Mark();
            // This call also moves elem to the next TD, which is why the loop has no step of its
            // own for it.
            int64_t sub = FlattenToVIFlexData(nullptr, &elem, nullptr, &out,
                                              kFlexTypes | kFlexPad | kFlexElement, depth + 1);
            if (!o.Add(sub)) return -1;
            // The length counts its own 4 bytes, so a reader gets from one element to the next by
            // adding it to the place of the length.
            Out::Fill(mark, sub + 4);
        }
    }
    if (!(flags & kFlexData)) return o.n;
    const TD* elem = TDFirstElem(td).Get();
    int32_t offset = 0;
    for (int32_t i = 0; i < m; ++i) {
        // In memory each element starts at its own alignment, while in the form the elements
        // follow each other directly. The offset has to be aligned before the element is used and
        // then moved by its size.
        offset = AlignDatum(elem, offset);
        // kFlexPad is set here, unlike for array elements: a one-byte element of a cluster takes
        // two bytes, and ReadClusterValue skips the second.
        if (!o.Add(Write(elem, data + offset, out, kFlexData | kFlexPad | kFlexElement, depth + 1))) return -1;
        offset += DataSize(elem);
        elem = TDNext(elem).Get();
    }
    data += DataSize(td);
    return o.n;
}

// Entries of the variant's attribute list, last to first.
int64_t WriteAttributes(const QvVariant* v, uint8_t*& out, int32_t depth) {
    Out o{out};
    if (!v->attributes) return 0;
    const QvAttributeList* list = reinterpret_cast<const QvAttributeList*>(*v->attributes);
    for (int32_t i = list->count - 1; i >= 0; --i) {
        const QvAttributeEntry e = list->entry[i];
        o.U16(kFlexAttributeEntry);
        uint8_t* l1 = o.Mark();
        int64_t start = o.n - 4;
        o.U16(kFlexAttributeName);
        uint8_t* l2 = o.Mark();
        // The datum of a string is its handle, so the address of the entry's field serves as the
        // data position.
        int64_t name = Write(StringTD(), reinterpret_cast<const uint8_t*>(&e.name), out, kFlexItem, depth + 1);
        if (!o.Add(name)) return -1;
        // For the name "ab" the string item takes 2 + 4 + 2 = 8 bytes and 12 is stored. The value
        // starts right after that, where ApplyAttribute begins to read it.
        Out::Fill(l2, name + 4);
        if (!o.Add(Write(VariantTD(), reinterpret_cast<const uint8_t*>(&e.value), out, kFlexItem, depth + 1)))
            return -1;
        // Measured from the entry's length field to the end of the value, so that StepEntries can
        // pass the whole entry without knowing what is inside.
        Out::Fill(l1, o.n - start);
    }
    return o.n;
}

// A variant: at the top of an item its attribute entries and the held
// value's description, then the held value's data; wrapped (a length and
// the held value as an item) in an element context or when it holds a
// variant, which is what the reader expects after 0x0902.
int64_t WriteVariant(const uint8_t* data, uint8_t*& out, int32_t flags, int32_t depth) {
    Out o{out};
    if (depth > kFlexMaxDepth) return -1;
    // The datum is a pointer to the variant, not the variant itself. With no data position, or a
    // null pointer, the variant is treated as empty.
    const QvVariant* v = data ? Get<const QvVariant*>(data) : nullptr;
    const TD* held = v ? v->td : nullptr;
    bool element = (flags & kFlexElement) != 0;
    // A variant without a held type is wrapped too: there is no description that could stand in
    // place of the variant tag.
    bool wrapped = element || !held || TDCode(TDSkipNamed(held).Get()) == tc::QvVariant;
    if (flags & kFlexTypes) {
        if (!element && v && !o.Add(WriteAttributes(v, out, depth))) return -1;
        if (wrapped) {
            o.U16(kFlexVariantTag);
        } else {
            const TD* t = held;
            // Writes the description alone. The held value's data must come after the whole
            // description, so it is left to the second half below.
            if (!o.Add(FlattenToVIFlexData(v, &t, nullptr, &out, flags & ~(kFlexData | kFlexElement), depth + 1)))
                return -1;
        }
    }
    if (!(flags & kFlexData)) return o.n;
    if (!held || !v->data) {
        // The empty variant takes 4 + 2 + 4 = 10 bytes, and the length says so. ReadVariantValue
        // knows it by the tag and steps over exactly 10.
        o.I32(10);
        o.U16(kFlexEmptyVariant);
        o.I32(0);
    } else if (wrapped) {
        uint8_t* mark = o.Mark();
        int64_t sub = Write(held, v->data, out, kFlexItem, depth + 1);
        if (!o.Add(sub)) return -1;
        // The length counts itself as well as the item behind it.
        Out::Fill(mark, sub + 4);
    } else if (!o.Add(Write(held, v->data, out, (flags & ~(kFlexTypes | kFlexElement)), depth + 1))) {
        return -1;
    }
    return o.n;
}

// One value (or its description) of the TD; the count or -1.
int64_t Write(const TD* td, const uint8_t* data, uint8_t*& out, int32_t flags, int32_t depth) {
    // Bounds the recursion; values nested deeper fail as a whole instead of being cut off.
    if (depth > kFlexMaxDepth) return -1;
    uint8_t code = TDCode(td);
    switch (code) {
        // A name adds no level to the form, so the inner type is written at the same depth and the
        // name is lost.
        case tc::Named: return Write(TDNamedInner(td).Get(), data, out, flags, depth);
        // The wrapped type's TD follows 6 bytes into this one and is written in its place; the
        // reader finds waveforms again by their pattern.
        case tc::WDT: return Write(td + 6, data, out, flags, depth);
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice: return WriteString(code, data, out, flags);
        case tc::Array:
        case tc::ArraySlice: return WriteArray(td, code, data, out, flags, depth);
        case tc::Cluster: return WriteCluster(td, data, out, flags, depth);
        case tc::QvVariant: return WriteVariant(data, out, flags, depth);
        default: break;
    }
    if (TDIsNumericCode(code) || code == tc::Boolean || code == tc::OldBoolean) {
        // Without a tag the reader could not tell the type, so the write fails even if just the
        // data was asked for.
        if (FlexTagOfCode(code) == 0) return -1;
        return WriteScalar(td, code, data, out, flags);
    }
    return -1;
}

// ======================= the reader =======================

// The block being read: positions are offsets from its first byte.
struct Block {
    const uint8_t* base;
    int64_t length;
    // Neither of these checks the length. Callers compare the position with their limit first, or
    // use positions that the sizing pass has already been over.
    uint16_t U16(int64_t at) const { return Get<uint16_t>(base + at); }
    int32_t I32(int64_t at) const { return Get<int32_t>(base + at); }
};

// kNoData is not a failure everywhere: ReadVariantValue accepts it and stores an empty variant.
enum : int32_t { kReadOK = 0, kNoData = 1, kReadMemory = 2, kUnreadable = -1, kFillFailed = -2 };

// Rounds up to the next even position: 7 becomes 8, and 8 stays 8.
int64_t Even(int64_t at) { return (at + 1) & ~int64_t{1}; }

// Steps over the entries before a type tag; false when one passes limit,
// a tag of another class stands there, or onEntry (tag, start, end of
// each entry) answers false.
template <class F>
bool StepEntries(const Block& b, int64_t& pos, int64_t limit, F&& onEntry) {
    for (;;) {
        // On success this check also covers the type tag at pos, so callers read it without
        // testing the limit again.
        if (pos + 2 > limit) return false;
        uint16_t tag = b.U16(pos);
        // The top three bits tell the kind: 0 is a type tag and ends the walk, 0x4000 is an entry
        // with a length behind its tag.
        uint16_t cls = tag & 0xE000;
        if ((tag & 0x1FFF) == 0x1FFF) return false;
        if (cls == 0) return true;
        if (cls != 0x4000 || pos + 6 > limit) return false;
        int32_t l = b.I32(pos + 2);
        // The length counts from its own place, two bytes after the tag, so the entry ends at pos
        // + 2 + l. As l is at least 4, each turn moves on by 6 bytes or more and the walk must
        // end.
        if (l < 4 || l >= kMaxEntryLength || pos + 2 + l > limit) return false;
        if (!onEntry(tag, pos, pos + 2 + l)) return false;
        pos += 2 + l;
    }
}

// The TD under construction: its bytes when writing, its size always.
struct TDOut {
    TD* td;       // null in the sizing pass
    int32_t used;  // bytes so far, never above kFlexMaxTDSize
    bool Reserve(int32_t n) {
        // Added in 64 bits, so that a large n cannot wrap around and pass the comparison.
        if (static_cast<int64_t>(used) + n > kFlexMaxTDSize) return false;
        used += n;
        return true;
    }
    // Null in the sizing pass, which makes the stores behind it fall away while the reservations
    // are still counted. Both passes have to reserve the same amounts, since the first one sets
    // the block's size.
    TD* At(int32_t at) const { return td ? td + at : nullptr; }
};

// For arrays and clusters this runs after their elements have been read, because the size includes
// the elements and is not known earlier.
void PutHeader(TD* at, int32_t size, uint8_t code) {
    if (!at) return;
    TDPutU16(at, 0, static_cast<uint16_t>(size));
    at[2] = code;
    at[3] = 0;
}

// Where a type description stands: an element type has to describe a
// type, and an array's element is never an array (the data operations
// know no arrays of arrays).
enum class Context { Item, ClusterElement, ArrayElement };
int32_t ReadTypeDesc(const Block& b, int64_t& pos, int64_t limit, TDOut& out, int32_t depth, Context where);

// Waveform pattern of the six element descriptions of a cluster.
bool IsLeaf(const Block& b, int64_t at, uint16_t tag) { return b.U16(at) == tag; }
// Compares the first tag of each element alone, so an element with an entry before its type tag
// does not match. The positions have already been checked by ReadClusterDesc.
bool IsClusterOf(const Block& b, int64_t at, std::initializer_list<uint16_t> tags) {
    if (b.U16(at) != 0x0801 || b.U16(at + 2) != tags.size()) return false;
    int64_t p = at + 4;
    for (uint16_t t : tags) {
        int32_t l = b.I32(p);
        // A length below 6 has no room for a tag after its own 4 bytes, so the tag is not read.
        if (l < 6 || b.U16(p + 4) != t) return false;
        p += l;
    }
    return true;
}
// Answers 0 for a cluster that is not a waveform. The first two elements must be DBL, and the
// third an array whose dimensions and element type choose the kind.
int16_t WaveformKind(const Block& b, const int64_t e[6]) {
    if (!IsLeaf(b, e[0], 0x0402) || !IsLeaf(b, e[1], 0x0402) || b.U16(e[2]) != 0x0800) return 0;
    if (!IsClusterOf(b, e[3], {0x0102, 0x0300, 0x0900}) || !IsClusterOf(b, e[4], {0x0402, 0x0402}) ||
        !IsLeaf(b, e[5], kFlexVariantTag))
        return 0;
    // In an array description the number of dimensions stands at offset 2 and, after the 4-byte
    // length, the element's tag at offset 8.
    uint16_t k = b.U16(e[2] + 2);
    uint16_t elem = b.U16(e[2] + 8);
    if (k == 1 && elem == 0x0402) return kWaveformDBL;
    if (k == 1 && elem == 0x0200) return kWaveformI16;
    if (k == 2 && elem == 0x0101) return kWaveformDigital;
    return 0;
}

int32_t ReadArrayDesc(const Block& b, int64_t& pos, int64_t limit, TDOut& out, int32_t depth) {
    if (pos + 8 > limit) return kUnreadable;
    int32_t k = b.U16(pos + 2);
    int32_t l = b.I32(pos + 4);
    // An array has at least one dimension: the data operations know no
    // other.
    if (k == 0 || k > kFlexMaxDepth || l < 4 || pos + 4 + l > limit) return kUnreadable;
    int32_t at = out.used;
    // A 4-byte header, the 2-byte dimension count and 4 bytes for each dimension: 14 bytes for two
    // dimensions. The element's TD follows directly.
    if (!out.Reserve(6 + 4 * k)) return kUnreadable;
    if (TD* td = out.At(at)) {
        TDPutU16(td, 4, static_cast<uint16_t>(k));
        for (int32_t d = 0; d < k; ++d) TDPutI32(td, 6 + 4 * d, -1);
    }
    int64_t elem = pos + 8;
    int32_t err = ReadTypeDesc(b, elem, pos + 4 + l, out, depth + 1, Context::ArrayElement);
    // An element has to give a real type, so any other answer, kNoData included, makes the whole
    // array unreadable.
    if (err != kReadOK) return kUnreadable;
    PutHeader(out.At(at), out.used - at, tc::Array);
    // Moves by the declared length and not to where the element ended, so bytes left between the
    // two are passed over. ReadArrayValue goes to the same place.
    pos += 4 + l;
    return kReadOK;
}

int32_t ReadClusterDesc(const Block& b, int64_t& pos, int64_t limit, TDOut& out, int32_t depth) {
    if (pos + 4 > limit) return kUnreadable;
    int32_t m = b.U16(pos + 2);
    if (m == 0) return kUnreadable;
    int32_t at = out.used;
    if (!out.Reserve(6)) return kUnreadable;
    if (TD* td = out.At(at)) TDPutU16(td, 4, static_cast<uint16_t>(m));
    int64_t p = pos + 4;
    int64_t elems[6] = {};
    for (int32_t i = 0; i < m; ++i) {
        if (p + 4 > limit) return kUnreadable;
        int32_t l = b.I32(p);
        // Each element must lie within the parent's limit, and its own end then becomes the limit
        // for reading it.
        if (l < 4 || p + l > limit) return kUnreadable;
        int64_t e = p + 4;
        // The first six positions are kept for WaveformKind, which needs them after all elements
        // have been checked.
        if (i < 6) elems[i] = e;
        if (ReadTypeDesc(b, e, p + l, out, depth + 1, Context::ClusterElement) != kReadOK) return kUnreadable;
        p += l;
    }
    pos = p;
    int16_t kind = m == 6 ? WaveformKind(b, elems) : 0;
    if (kind == 0) {
        PutHeader(out.At(at), out.used - at, tc::Cluster);
        return kReadOK;
    }
    // The engine's own waveform TD of the kind, labels included.
    const TD* wdt = nullptr;
    WaveformTD(&wdt, kind);
    // Goes back to the cluster's start, so the waveform TD replaces what was built for the
    // elements. The choice depends on the block alone, so both passes make the same one.
    out.used = at;
    if (!out.Reserve(TDSize(wdt))) return kUnreadable;
    if (TD* td = out.At(at)) memcpy(td, wdt, static_cast<size_t>(TDSize(wdt)));
    return kReadOK;
}

// One type description at pos (its entries stepped over) into out; pos
// moves past it. kNoData for a passed-over tag at the top of an item.
int32_t ReadTypeDesc(const Block& b, int64_t& pos, int64_t limit, TDOut& out, int32_t depth, Context where) {
    if (depth > kFlexMaxDepth) return kUnreadable;
    // Entries are just stepped over here; the filling pass comes by again and applies the
    // attributes.
    if (!StepEntries(b, pos, limit, [](uint16_t, int64_t, int64_t) { return true; })) return kUnreadable;
    uint16_t tag = b.U16(pos);
    int32_t at = out.used;
    uint8_t code = 0;
    int32_t bytes = 0;
    switch (KindOfTag(tag)) {
        case TagKind::Scalar:
            ScalarOfTag(tag, &code, &bytes);
            if (!out.Reserve(4)) return kUnreadable;
            PutHeader(out.At(at), 4, code);
            pos += 2;
            return kReadOK;
        case TagKind::String:
        case TagKind::String16:
        case TagKind::Raw16:
            if (!out.Reserve(8)) return kUnreadable;
            // Only 0x0904 keeps its own code. The 16-bit and the raw form are turned into bytes by
            // ReadStringValue and therefore get a plain String TD.
            PutHeader(out.At(at), 8, tag == 0x0904 ? tc::String33 : tc::String);
            if (TD* td = out.At(at)) TDPutI32(td, 4, -1);
            pos += 2;
            return kReadOK;
        case TagKind::Variant:
            // The content is read one level deeper in the filling pass, so a variant that would
            // exceed the depth is refused before anything is allocated.
            if (depth + 1 > kFlexMaxDepth || !out.Reserve(4)) return kUnreadable;
            PutHeader(out.At(at), 4, tc::QvVariant);
            pos += 2;
            return kReadOK;
        case TagKind::Array:
            if (where == Context::ArrayElement) return kUnreadable;
            return ReadArrayDesc(b, pos, limit, out, depth);
        case TagKind::Cluster: return ReadClusterDesc(b, pos, limit, out, depth);
        case TagKind::PassedOver:
            // Only where no type must stand: a cluster's count or an
            // array's element would be left without its TD.
            if (where != Context::Item) return kUnreadable;
            pos += 2;
            return kNoData;
        case TagKind::Bad: break;
    }
    return kUnreadable;
}

int32_t ReadItem(const Block& b, int64_t start, int64_t limit, QvVariant* target, int64_t* stop, int32_t depth);

// Where the filling pass reads values: position and the end of the parent.
struct Values {
    int64_t pos;
    int64_t limit;
    bool Take(int64_t n) {
        // The position moves only when all n bytes lie before the limit; after a refusal it stands
        // where it was.
        if (n < 0 || pos + n > limit) return false;
        pos += n;
        return true;
    }
};

// The attribute entry [at, end) into the target's list; entries without a
// String name are passed over. What its value reads as is stored, even
// when reading the value failed.
int32_t ApplyAttribute(const Block& b, int64_t at, int64_t end, QvVariant* target, int32_t depth) {
    if (depth > kFlexMaxDepth) return kUnreadable;
    // Skips the entry's own tag and length; the name is then looked for among the parts inside.
    int64_t p = at + 6;
    for (;;) {
        if (p + 2 > end) return kReadOK;
        uint16_t tag = b.U16(p);
        if (tag == kFlexAttributeName) break;
        if ((tag & 0xE000) == 0) return kReadOK;
        // Tags of this class have no length behind them, so just the tag's two bytes are skipped.
        if ((tag & 0xE000) == 0x8000) {
            p += 2;
            continue;
        }
        if ((tag & 0xE000) != 0x4000 || p + 6 > end) return kUnreadable;
        int32_t l = b.I32(p + 2);
        if (l < 4 || p + 2 + l > end) return kUnreadable;
        p += 2 + l;
    }
    if (p + 6 > end) return kUnreadable;
    int32_t l2 = b.I32(p + 2);
    int64_t nameEnd = p + 2 + l2;
    if (l2 < 4 || nameEnd > end) return kUnreadable;
    // The name is a string item: its tag at p + 6, its length at p + 8, its bytes from p + 12. A
    // name of another type is no error, and the entry is left out.
    if (p + 12 > nameEnd || b.U16(p + 6) != 0x0900) return kReadOK;
    int32_t n = b.I32(p + 8);
    // The bytes must end within the name part, not just within the entry, since the value begins
    // at nameEnd.
    if (n < 0 || p + 12 + n > nameEnd) return kUnreadable;
    LStrHandle name = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
    if (!name) return kReadMemory;
    (*name)->cnt = n;
    memcpy((*name)->str, b.base + p + 12, static_cast<size_t>(n));
    QvVariant* value = NewQvVariant();
    int32_t result = value ? kReadOK : kReadMemory;
    if (value) {
        int64_t stop = 0;
        int32_t r = ReadItem(b, nameEnd, end, value, &stop, depth);
        // Of the possible failures only this one stops the whole read. After the others value is
        // still stored, which keeps the attribute's name.
        if (r == kReadMemory) result = kReadMemory;
        // An attribute with an empty name is read but not stored.
        if (result == kReadOK && n > 0) {
            MgErr err = target->SetAttribute(name, &value, VariantTD(), nullptr);
            // Other errors from SetAttribute lose the one attribute and let the read go on.
            if (err == mFullErr) result = kReadMemory;
        }
        // The value and the name are freed here whatever SetAttribute answered.
        DestroyQvVariant(value, kQvVariantFreeFlag);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return result;
}

int32_t ReadVariantValue(const Block& b, Values& v, uint8_t* dst, int32_t depth) {
    int64_t start = v.pos;
    if (start + 4 > v.limit) return kUnreadable;
    int32_t l = b.I32(start);
    int64_t end = start + l;
    if (l < 4 || end > v.limit) return kUnreadable;
    QvVariant* value = nullptr;
    // The tag is looked at only when the length leaves room for it; with l of 4 or 5 the read goes
    // on to ReadItem, which finds no tag and fails.
    if (l >= 6 && b.U16(start + 4) == kFlexEmptyVariant) {
        if (!v.Take(10)) return kUnreadable;
    } else {
        value = NewQvVariant();
        if (!value) return kReadMemory;
        int64_t stop = start + 4;
        int32_t r = ReadItem(b, start + 4, end, value, &stop, depth + 1);
        // kNoData passes, with value still empty, and ends as a null pointer below.
        if (r != kReadOK && r != kNoData) {
            DestroyQvVariant(value, kQvVariantFreeFlag);
            return r == kReadMemory ? kReadMemory : kUnreadable;
        }
        // Goes to where the item really ended. The declared end is compared with it further down.
        v.pos = stop;
        // A variant read as the item is stored itself, not inside another.
        if (value->td && TDCode(TDSkipNamed(value->td).Get()) == tc::QvVariant) {
            QvVariant* inner = Get<QvVariant*>(value->data);
            // The pointer is taken out of the outer variant before that is destroyed; otherwise
            // its destruction would free the inner one as well.
            Put<QvVariant*>(value->data, nullptr);
            DestroyQvVariant(value, kQvVariantFreeFlag);
            value = inner;
        }
        // An empty variant is represented by a null pointer, whichever way it was read.
        if (value && value->IsEmpty()) {
            DestroyQvVariant(value, kQvVariantFreeFlag);
            value = nullptr;
        }
    }
    Put(dst, value);
    // A declared length that differs from what was read is reported through DevAssert, and the
    // position stays where the item ended.
    if (v.pos != end) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "UnflattenFromVIFlexData: screwed up on a variant!!!");
    }
    return kReadOK;
}

int32_t ReadStringValue(const Block& b, uint16_t tag, Values& v, uint8_t* dst) {
    // The raw form has no length in front of it: it is 16 bytes, taken as a string of 16
    // characters.
    int64_t n = 16, bytes = 16;
    if (tag != 0x0502) {
        if (v.pos + 4 > v.limit) return kUnreadable;
        n = b.I32(v.pos);
        // The 16-bit form counts characters, so 5 characters take 10 bytes. The 64-bit type keeps
        // the doubling from overflowing.
        bytes = tag == 0x0A00 ? 2 * n : n;
        v.pos += 4;
    }
    if (n < 0 || v.pos + bytes > v.limit) return kUnreadable;
    UHandle h = DSNewHandle(static_cast<int32_t>(n + 4));
    if (!h) return kReadMemory;
    Put(dst, h);
    LStrHandle s = reinterpret_cast<LStrHandle>(h);
    (*s)->cnt = static_cast<int32_t>(n);
    const uint8_t* src = b.base + v.pos;
    if (tag == 0x0A00) {
        // The first byte of each pair is kept and the second dropped, so n characters become n
        // bytes.
        for (int64_t i = 0; i < n; ++i) (*s)->str[i] = src[2 * i];
    } else {
        memcpy((*s)->str, src, static_cast<size_t>(n));
    }
    v.pos += bytes;
    // The length does not count the pad after an odd string. Three characters from offset 10 end
    // at 13, and reading goes on at 14.
    if (tag != 0x0502) v.pos = Even(v.pos);
    return kReadOK;
}

int32_t ReadScalarValue(const Block& b, uint16_t tag, Values& v, uint8_t* dst, int32_t flags) {
    uint8_t code = 0;
    int32_t bytes = 0;
    ScalarOfTag(tag, &code, &bytes);
    // Taken before Take, which moves the position past the value.
    const uint8_t* src = b.base + v.pos;
    if (!v.Take(bytes)) return kUnreadable;
    if (code == tc::EXT || code == tc::CXT) {
        for (int32_t i = 0; i < bytes / kFlatExtSize; ++i) FlatExtToExt(dst + kExtSize * i, src + kFlatExtSize * i);
    } else {
        // For a size-class tag the DBL can be larger than the bytes copied; the others stay zero,
        // as the data blocks are allocated cleared.
        memcpy(dst, src, static_cast<size_t>(bytes));
    }
    // The pad is present in clusters and single items. ReadArrayValue passes no flags, because its
    // elements are packed.
    if (bytes == 1 && (flags & kFlexSkipPad) && !v.Take(1)) return kUnreadable;
    return kReadOK;
}

int32_t UnflattenFromVIFlexData(const Block& b, int64_t& desc, int64_t descLimit, Values& v, const TD* td,
                                uint8_t* dst, int32_t flags, int32_t depth, QvVariant* target);

int32_t ReadArrayValue(const Block& b, int64_t& desc, Values& v, const TD* td, uint8_t* dst, int32_t depth) {
    int32_t k = b.U16(desc + 2);
    // The description's lengths were checked by the sizing pass, so they are used here without a
    // new test.
    int64_t elemDesc = desc + 8, elemLimit = desc + 4 + b.I32(desc + 4);
    const TD* elem = TDArrayElemTD(td).Get();
    if (k > kFlexMaxDepth || v.pos + 4 * static_cast<int64_t>(k) > v.limit) return kUnreadable;
    int32_t sizes[kFlexMaxDepth] = {};
    for (int32_t d = 0; d < k; ++d) {
        sizes[d] = b.I32(v.pos + 4 * d);
        if (sizes[d] < 0) return kUnreadable;
    }
    v.pos += 4 * k;
    int32_t count = NumElemsFromDims(k, sizes);
    // Every element takes at least one byte of the form.
    if (count < 0 || count > v.limit - v.pos) return kUnreadable;
    int32_t size = DataSize(elem), header = AlignDatum(elem, 4 * k);
    int64_t total = header + static_cast<int64_t>(count) * size;
    if (total > kMaxCount) return kUnreadable;
    // Cleared, so that elements not yet reached hold null and can be freed along with the finished
    // ones when a later element fails.
    UHandle h = DSNewHClr(static_cast<int32_t>(total));
    if (!h) return kReadMemory;
    // Stored before the elements are read: on a failure ReadItem frees the data from the top, and
    // it can reach this array only through dst.
    Put(dst, h);
    memcpy(*h, sizes, 4 * static_cast<size_t>(k));
    int32_t strides[kFlexMaxDepth] = {}, idx[kFlexMaxDepth] = {};
    for (int32_t d = k - 1; d >= 0; --d) strides[d] = d == k - 1 ? size : strides[d + 1] * sizes[d + 1];
    int64_t offset = header;
    for (int32_t i = 0; i < count; ++i) {
        // A fresh copy each time, since the call moves it and all elements share the one
        // description.
        int64_t e = elemDesc;
        int32_t err = UnflattenFromVIFlexData(b, e, elemLimit, v, elem, *h + offset, 0, depth + 1, nullptr);
        if (err != kReadOK) return err;
        for (int32_t d = 0; d < k; ++d) {
            // Walks memory with the first index fastest, as WriteElements does. The array itself
            // is stored with the last index fastest, so the elements cannot simply be placed in a
            // row.
            offset += strides[d];
            if (++idx[d] < sizes[d]) break;
            offset -= static_cast<int64_t>(strides[d]) * sizes[d];
            idx[d] = 0;
        }
    }
    desc = elemLimit;
    v.pos = Even(v.pos);
    return kReadOK;
}

int32_t ReadClusterValue(const Block& b, int64_t& desc, Values& v, const TD* td, uint8_t* dst, int32_t depth) {
    // A waveform's TD wraps its cluster 6 bytes in. The block itself describes a plain cluster, so
    // the elements match one to one.
    const TD* cluster = TDCode(td) == tc::WDT ? td + 6 : td;
    int32_t m = b.U16(desc + 2);
    int64_t p = desc + 4;
    const TD* elem = TDFirstElem(cluster).Get();
    int32_t offset = 0;
    for (int32_t i = 0; i < m; ++i) {
        int64_t l = b.I32(p), e = p + 4;
        offset = AlignDatum(elem, offset);
        // The null target means that attribute entries inside an element are stepped over and not
        // stored.
        int32_t err = UnflattenFromVIFlexData(b, e, p + l, v, elem, dst + offset, kFlexSkipPad, depth + 1, nullptr);
        if (err != kReadOK) return err;
        offset += DataSize(elem);
        elem = TDNext(elem).Get();
        p += l;
    }
    desc = p;
    return kReadOK;
}

// The filling pass over one item: the description at desc (measured and
// turned into td by the sizing pass), its value at the value position
// into dst; attribute entries before the tag go to the target when there
// is one. 0, -1 unreadable, 2 memory.
int32_t UnflattenFromVIFlexData(const Block& b, int64_t& desc, int64_t descLimit, Values& v, const TD* td,
                                uint8_t* dst, int32_t flags, int32_t depth, QvVariant* target) {
    // Keeps the reason when an attribute stops the walk, because StepEntries answers false for
    // that and for a malformed entry alike.
    int32_t applied = kReadOK;
    auto onEntry = [&](uint16_t tag, int64_t at, int64_t end) {
        if (tag == kFlexAttributeEntry && target) applied = ApplyAttribute(b, at, end, target, depth + 1);
        return applied == kReadOK;
    };
    if (!StepEntries(b, desc, descLimit, onEntry)) return applied != kReadOK ? applied : kUnreadable;
    uint16_t tag = b.U16(desc);
    // The tags in the block and the TD are walked side by side: the tag says how to read the
    // bytes, the TD where they go. Names exist in the TD alone and have to be skipped to stay in
    // step.
    td = TDSkipNamed(td).Get();
    switch (KindOfTag(tag)) {
        case TagKind::Scalar: desc += 2; return ReadScalarValue(b, tag, v, dst, flags);
        case TagKind::String:
        case TagKind::String16:
        case TagKind::Raw16: desc += 2; return ReadStringValue(b, tag, v, dst);
        case TagKind::Variant: desc += 2; return ReadVariantValue(b, v, dst, depth);
        case TagKind::Array: return ReadArrayValue(b, desc, v, td, dst, depth);
        case TagKind::Cluster: return ReadClusterValue(b, desc, v, td, dst, depth);
        default: break;
    }
    return kUnreadable;
}

// The item at [start, limit) into the empty target: the sizing pass, the
// TD and data blocks, the filling pass. 0, 1 no data, 2 memory for the
// blocks, -1 malformed, -2 the filling pass failed; *stop is where the
// value ends.
int32_t ReadItem(const Block& b, int64_t start, int64_t limit, QvVariant* target, int64_t* stop, int32_t depth) {
    if (depth > kFlexMaxDepth) return kUnreadable;
    int64_t pos = start;
    TDOut sizing{nullptr, 0};
    int32_t r = ReadTypeDesc(b, pos, limit, sizing, depth, Context::Item);
    if (r == kNoData) *stop = pos;
    if (r != kReadOK) return r;
    // The value starts where the description ends, and only the first pass can tell where that is.
    int64_t descEnd = pos;
    TDOut build{DSNewPtr(sizing.used), 0};
    if (!build.td) return kReadMemory;
    pos = start;
    // The same walk over the same bytes, now storing into a block of just the size the first pass
    // counted.
    ReadTypeDesc(b, pos, limit, build, depth, Context::Item);
    // The TD is checked before DataSize and the filling pass rely on it.
    if (TDValidate(build.td, build.used, kTDNativeOrder, gQVRTVersion, 1) != noErr) {
        DSDisposePtr(build.td);
        return kUnreadable;
    }
    int32_t size = DataSize(build.td);
    // Cleared for the sake of FreeData, which may meet handles and pointers that the filling pass
    // never got to.
    uint8_t* data = size > 0 ? DSNewPClr(size) : nullptr;
    if (!data) {
        DSDisposePtr(build.td);
        return size > 0 ? kReadMemory : kNoData;
    }
    int64_t desc = start;
    Values v{descEnd, limit};
    r = UnflattenFromVIFlexData(b, desc, limit, v, build.td, data, kFlexSkipPad, depth, target);
    if (r != kReadOK) {
        // What the data owns goes first, then the data block, and the TD last, because FreeData
        // needs it to find the owned parts.
        FreeData(build.td, data);
        DSDisposePtr(data);
        DSDisposePtr(build.td);
        // Whatever went wrong while filling, memory included, is reported as this one code.
        return kFillFailed;
    }
    *stop = v.pos;
    // A variant TD holding the empty variant is the empty variant itself,
    // as the writer writes it.
    if (TDCode(TDSkipNamed(build.td).Get()) == tc::QvVariant && !Get<QvVariant*>(data)) {
        DSDisposePtr(data);
        DSDisposePtr(build.td);
        return kReadOK;
    }
    // The target takes over both blocks. It must hold no value of its own, as the old pointers are
    // overwritten.
    target->td = build.td;
    target->data = data;
    return kReadOK;
}

}  // namespace

// ======================= tags and operations =======================

uint16_t FlexTagOfCode(uint32_t code) {
    switch (code) {
        case tc::I8: return 0x0100;
        case tc::U8:
        // The EB, EW and EL types are written as the unsigned integers of their size, and the
        // reader gives back U8, U16 and U32.
        case tc::EB: return 0x0101;
        case tc::Boolean: return 0x0102;
        case tc::I16:
        // An OldBoolean goes out with the tag of an I16 and reads back as one, although the reader
        // also knows 0x0202.
        case tc::OldBoolean: return 0x0200;
        case tc::U16:
        case tc::EW: return 0x0201;
        case tc::I32: return 0x0300;
        case tc::U32:
        case tc::EL: return 0x0301;
        case tc::SGL:
        // Types with a unit share the tag of the plain type, so the unit does not survive a round
        // trip.
        case tc::SGLUnit: return 0x0302;
        case tc::DBL:
        case tc::DBLUnit: return 0x0402;
        case tc::CSG:
        case tc::CSGUnit: return 0x0403;
        case tc::EXT:
        case tc::EXTUnit: return 0x0500;
        case tc::CDB:
        case tc::CDBUnit: return 0x0501;
        case tc::CXT:
        case tc::CXTUnit: return 0x0600;
        case tc::Array:
        case tc::ArraySlice: return 0x0800;
        case tc::Cluster:
        case tc::WDT: return 0x0801;
        case tc::String:
        case tc::StrSlice:
        case tc::DAQChannel: return 0x0900;
        case tc::QvVariant: return kFlexVariantTag;
        case tc::String33: return 0x0904;
        // Zero means the form has no tag for the type, and Write fails on it.
        default: return 0;
    }
}

// Not interchangeable with the writer's FlexTagOfCode: an OldBoolean is 0x0102 here, and several
// types that the writer accepts give 0.
int32_t GetFlexType(uint32_t code) {
    switch (code) {
        case tc::OldBoolean: return 0x0102;
        case tc::EB:
        case tc::EW:
        case tc::EL:
        case tc::String33:
        case tc::DAQChannel: return 0;
        default: return FlexTagOfCode(code);
    }
}

// Two passes are usual: with a null out it counts, and with a position it writes and moves that
// position to the end. The TD moves to the next one in both, and the data position moves when data
// is asked for.
int32_t FlattenToVIFlexData(const QvVariant* context, const TD** td, const uint8_t** data, uint8_t** out,
                            int32_t flags, int32_t depth) {
    (void)context;
    const TD* t = *td;
    *td = TDNext(t).Get();
    if ((flags & kFlexData) && (!data || !*data)) {
        DBAssert(kSrc, __LINE__, "FlattenToVIFlexData: data written without a data position", kEmptyCtx);
        return -1;
    }
    // Stands in for the output position when there is none, and being null it makes the writers
    // count only.
    uint8_t* none = nullptr;
    uint8_t*& o = out ? *out : none;
    const uint8_t* d = data ? *data : nullptr;
    int64_t n = Write(t, d, o, flags, depth);
    // Write gets the position by value, so the caller's own is moved here, by the size the value
    // has in memory.
    if (data && *data && (flags & kFlexData)) *data += DataSize(t);
    return n >= 0 && n <= kMaxCount ? static_cast<int32_t>(n) : -1;
}

MgErr SetFromFlexBlock(QvVariant* target, const uint8_t* block) {
    target->Clear();
    if (!block || (reinterpret_cast<uintptr_t>(block) & 1)) {
        DBAssert(kSrc, __LINE__, "SetFromFlexBlock: block at an odd address", kEmptyCtx);
        return mgNotAFolder;
    }
    // The block begins with its whole length, counting these 4 bytes, so the item starts at offset
    // 4. A single DBL makes 4 + 2 + 8 = 14.
    Block b{block, Get<int32_t>(block)};
    // The smallest block that can hold the length and one tag.
    if (b.length < 6) return mgNotAFolder;
    int64_t stop = 0;
    int32_t r = ReadItem(b, 4, b.length, target, &stop, 0);
    if (r == kReadOK) return noErr;
    // Attributes may have been stored before the read failed, so the target is emptied again.
    target->Clear();
    if (r == kNoData) return mgArgErr;
    if (r == kReadMemory) return mFullErr;
    return mgNotAFolder;
}

namespace {
typedef const uint8_t*(QV_STDCALL* SourceBytesProc)(QvStringObject*);
typedef uint8_t*(QV_STDCALL* SinkBytesProc)(QvStringObject*);
typedef int32_t(QV_STDCALL* SinkSetLengthProc)(QvStringObject*, int32_t, int32_t);
template <class P>
P Slot(QvStringObject* s, int32_t slot) {
    return reinterpret_cast<P>(const_cast<void*>(s->table[slot]));
}
}  // namespace

int32_t QvVariantSetFromFlexData(QvVariant* v, QvStringObject* source) {
    QvVariant* temp = NewQvVariant();
    if (!temp) return mFullErr;
    // A read error is kept and not returned at once: the target is still set, to a variant that
    // SetFromFlexBlock left empty.
    int32_t result = SetFromFlexBlock(temp, Slot<SourceBytesProc>(source, kQvStrSlotBytes)(source));
    v->Clear();
    MgErr err = v->SetData(&temp, VariantTD(), true);
    DestroyQvVariant(temp, kQvVariantFreeFlag);
    // A failure to store the value takes precedence over a failure to read it.
    return err != noErr ? err : result;
}

int32_t QvVariantFlattenToSink(QvVariant* v, QvStringObject* sink) {
    if (!v->td) return mgNotAFolder;  // void has no tag
    const TD* td = v->td;
    const uint8_t* data = v->data;
    // The counting pass, as no output position is given. It finds any failure before the sink is
    // touched.
    int32_t n = FlattenToVIFlexData(v, &td, &data, nullptr, kFlexItem, 0);
    if (n < 0 || n > kMaxCount - 4) return mgNotAFolder;
    int32_t err = Slot<SinkSetLengthProc>(sink, kQvStrSlotSetLength)(sink, n + 4, 1);
    if (err != 0) return err;
    // Asked for only after the length has been set, so that the address belongs to the string at
    // its final size.
    uint8_t* bytes = Slot<SinkBytesProc>(sink, kQvStrSlotWritable)(sink);
    uint8_t* out = bytes + 4;
    // The first pass moved both past the value, so they have to be set back before the second.
    td = v->td;
    data = v->data;
    FlattenToVIFlexData(v, &td, &data, &out, kFlexItem, 0);
    // The position has been moved to the end of the item, and the difference counts the 4 bytes of
    // the length itself. This is what SetFromFlexBlock expects at the start of a block.
    Put(bytes, static_cast<int32_t>(out - bytes));
    return noErr;
}

extern "C" void FlattenToVIFlexDataDLL(QvVariant** v, LStrHandle* str) {
    if (!v || !str) return;
    // The writer runs over a copy, so a failure leaves the caller's string.
    FlexStringSink* sink = NewFlexStringSink(*str);
    if (!sink) return;
    QvVariant* variant = *v;
    // A null variant is treated like one without a type and gives the same error, without a call
    // through its table.
    int32_t err = variant ? variant->iface->FlattenToSink(variant, sink->AsStringObject()) : mgNotAFolder;
    if (err == noErr)
        DSCopyHandle(reinterpret_cast<UHandle*>(str), reinterpret_cast<UHandle>(sink->Handle()));
    // Runs on both outcomes, after the handle's contents have been copied out on success.
    sink->iface->Destroy(sink, kTBLStrFreeFlag);
}

// A const object at namespace scope is local to its source file in C++; this declaration gives the
// definition below external linkage.
extern const ExportSection kVIFlexDataExports;
namespace {
const ExportEntry kEntries[] = {
    {"FlattenToVIFlexDataDLL", reinterpret_cast<const void*>(FlattenToVIFlexDataDLL)},
};
}  // namespace
const ExportSection kVIFlexDataExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
