// The flattened-data reader that pulls its bytes through a read routine
// (UnFlattenReadData), as the run-time file operations read flattened data
// from a file. The form and per-code rules are those of the buffer reader;
// there is no remaining length, so a short source shows as the read
// routine's error, and before any request for a megabyte or more of memory
// (a long string, handle or path, a large array) the source is asked
// whether that many bytes remain (FEnsureBytesLeft). An array's request
// counts each element at its least flattened size.
#include <algorithm>

#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/flatcommon.h"
#include "qvsource/data/readbudget.h"

using namespace flat;

namespace {

// One Src lives for one whole read and is passed by reference, because the source's position is
// kept behind context and cannot be moved back. Two bytes looked at too early therefore have to
// wait in pending.
struct Src {
    DataReadProc read;
    void* context;
    int32_t flags;
    // Bytes handed back by a union for its element to read first.
    uint8_t pending[2];
    // From 0 to 2; pending[0] is the next byte out.
    int32_t pendingCount;
};

// All plain bytes come through here, so pending bytes go out before new ones are requested. A null
// dst discards: pending bytes are dropped and the read routine is called with a null destination
// for the rest. A count of zero or less succeeds without touching the source.
MgErr Take(Src& s, void* dst, int32_t n) {
    if (n <= 0) return noErr;
    uint8_t* out = static_cast<uint8_t*>(dst);
    // With two bytes pending, a request for 1 returns the first and moves the second down, while a
    // request for 4 uses both and leaves 2 for the read routine.
    while (s.pendingCount && n) {
        if (out) *out++ = s.pending[0];
        s.pending[0] = s.pending[1];
        --s.pendingCount;
        --n;
    }
    return n ? s.read(out, n, s.context) : noErr;
}

// Called with a length taken from the data, before memory is sized by it. Lengths beyond 31 bits
// are refused because FEnsureBytesLeft is given a 32-bit count.
MgErr Ensure(Src& s, int64_t n) {
    if (n < kFlatEnsureThreshold) return noErr;
    if (n > 0x7FFFFFFF) return mFullErr;
    return FEnsureBytesLeft(s.context, static_cast<int32_t>(n));
}

// Declared early because arrays, unions and clusters recurse into it. With null data the value's
// bytes are still consumed, so the source ends up at the next value either way.
MgErr Read(const TD* td, Src& s, uint8_t* data);

// alwaysBig is for the lengths of refnum names, which stay big-endian even when the flags ask for
// native order. On error *v is left unset, so callers must return before using it.
MgErr ReadWord32(Src& s, int32_t* v, bool alwaysBig) {
    uint8_t b[4];
    if (MgErr err = Take(s, b, 4)) return err;
    *v = static_cast<int32_t>(alwaysBig ? GetBE32(b) : GetFlat32(b, s.flags));
    return noErr;
}

// The bytes are converted in tmp and then copied, so data needs no alignment and stays untouched
// if the read fails. The width must not exceed the 8 bytes of tmp.
MgErr ReadScalar(const TD* td, uint8_t code, Src& s, uint8_t* data, int32_t width) {
    uint8_t tmp[8];
    if (MgErr err = Take(s, tmp, width)) return err;
    ScalarToMemory(td, code, tmp, width, s.flags, true);
    if (data) memcpy(data, tmp, static_cast<size_t>(width));
    return noErr;
}

// A part takes 10 bytes in memory but 10 or 16 in the data, depending on the byte order flag. A
// complex value (two parts) thus fills 20 bytes of memory from 20 native or 32 converted bytes.
MgErr ReadExt(Src& s, uint8_t* data, int32_t parts) {
    for (int32_t i = 0; i < parts; ++i) {
        uint8_t tmp[16];
        if (s.flags & kFlatNativeOrder) {
            if (MgErr err = Take(s, tmp, 10)) return err;
            if (data) memcpy(data + 10 * i, tmp, 10);
        } else {
            if (MgErr err = Take(s, tmp, 16)) return err;
            if (data) FlatExtToExt(data + 10 * i, tmp);
        }
    }
    return noErr;
}

MgErr ReadString(const TD* td, Src& s, uint8_t* data) {
    int32_t n;
    if (MgErr err = ReadWord32(s, &n, false)) return err;
    if (n < 0) return mgArgErr;
    if (MgErr err = Ensure(s, n)) return err;
    if (!data) return Take(s, nullptr, n);
    // The type word gives the string's form: -1 is variable, below -1 is bounded with its capacity
    // in the low 31 bits, anything else is a plain capacity. For example 0x8000000A is bounded to
    // 10 characters, and 10 holds up to 10.
    int32_t L = TDGetI32(td, 4);
    bool variable = L == -1, bounded = L < -1;
    int32_t c = variable ? 0 : (L & 0x7FFFFFFF);
    LStrHandle h;
    memcpy(&h, data, sizeof h);
    if (variable) {
        // An empty string leaves a null handle null, so nothing is allocated for it.
        if (!h && n == 0) return noErr;
        if (h) {
            if (MgErr err = DSSetHSzClr(reinterpret_cast<UHandle>(h), n + 4)) return err;
        } else {
            // The new handle is stored in data before the characters are read. If that read fails,
            // the caller's value already owns the block and it can still be freed. The 4 extra
            // bytes hold the count.
            h = reinterpret_cast<LStrHandle>(DSNewHClr(n + 4));
            if (!h) return mFullErr;
            memcpy(data, &h, sizeof h);
        }
        (*h)->cnt = n;
        return Take(s, (*h)->str, n);
    }
    if (!h) {
        if (c != 0) Assert(kSrcData, __LINE__, "UnFlattenReadData: fixed string without its handle");
        // Without a block the characters are still consumed, so that the next value starts at the
        // right byte.
        return Take(s, nullptr, n);
    }
    // The writes below trust the capacity in the type, so the block must match it exactly before
    // anything is stored.
    if (DSGetHandleSize(reinterpret_cast<UHandle>(h)) != c + 4) {
        Assert(kSrcData, __LINE__, "UnFlattenReadData: fixed string of a wrong capacity");
        return mgArgErr;
    }
    // Characters beyond the capacity are read and dropped. With a capacity of 10, a text of 12
    // stores 10 and discards 2. A text of 6 stores 6, and then a bounded string is padded with 4
    // zeros and counts 10, while a plain one counts 6.
    int32_t keep = std::min(n, c);
    if (MgErr err = Take(s, (*h)->str, keep)) return err;
    if (MgErr err = Take(s, nullptr, n - keep)) return err;
    if (bounded) {
        memset((*h)->str + keep, 0, static_cast<size_t>(c - keep));
        (*h)->cnt = c;
    } else {
        (*h)->cnt = keep;
    }
    return noErr;
}

// The block holds the bytes alone, with no count in front, so its size is set to exactly n. Unlike
// a variable string, a null handle gets a block even when n is 0.
MgErr ReadAZHandle(Src& s, uint8_t* data) {
    int32_t n;
    if (MgErr err = ReadWord32(s, &n, false)) return err;
    if (n < 0) return mgArgErr;
    if (MgErr err = Ensure(s, n)) return err;
    if (!data) return Take(s, nullptr, n);
    UHandle h;
    memcpy(&h, data, sizeof h);
    if (h) {
        if (MgErr err = AZSetHSzClr(h, n)) return err;
    } else {
        h = AZNewHClr(n);
        if (!h) return mFullErr;
        memcpy(data, &h, sizeof h);
    }
    // The block's address is taken from the handle here, after any resize, since resizing may move
    // the block.
    return Take(s, *h, n);
}

// The tagged form only; the record is checked by the buffer parser of paths
// so that a path read either way holds together.
MgErr ReadPath(Src& s, uint8_t* data) {
    uint8_t head[8];
    if (MgErr err = Take(s, head, 4)) return err;
    if (memcmp(head, "PTH0", 4) != 0) return mgArgErr;
    int32_t n;
    if (MgErr err = ReadWord32(s, &n, false)) return err;
    if (n < 4) return mgArgErr;
    if (MgErr err = Ensure(s, n)) return err;
    if (!data) return Take(s, nullptr, n);
    // Room for the tag, the length word and n bytes of body, so that the whole record can be
    // rebuilt in memory for the parser.
    uint8_t* buf = DSNewPtr(n + 8);
    if (!buf) return mFullErr;
    bool swap = !(s.flags & kFlatNativeOrder);
    memcpy(buf, "PTH0", 4);
    // ReadWord32 has already turned the length into memory order, so it is swapped back here to
    // match the body, which is still in the source's order. The parser, told to swap, then reads
    // the same n again.
    Store32(buf + 4, swap ? __builtin_bswap32(static_cast<uint32_t>(n)) : static_cast<uint32_t>(n));
    MgErr err = Take(s, buf + 8, n);
    if (!err) {
        // The path's handle may lie unaligned in packed data.
        Path p;
        memcpy(&p, data, sizeof p);
        // The parser reports an overrun as a size larger than the one it was given. Whatever
        // handle it leaves in p is copied back in either case, so that data does not keep an
        // outdated one.
        if (FUnFlattenPathEx(buf, &p, n + 8, swap) > n + 8) err = mgArgErr;
        memcpy(data, &p, sizeof p);
    }
    DSDisposePtr(buf);
    return err;
}

MgErr ReadRefnum(const TD* td, Src& s, uint8_t* data) {
    // Tested before the kind, so under this flag a refnum of any kind takes 4 bytes and becomes
    // zero.
    if (s.flags & kFlatSkipRefnums) {
        if (data) memset(data, 0, 4);
        return Take(s, nullptr, 4);
    }
    uint32_t kind = TDGetU16(td, 4);
    // These two kinds are flattened as a counted name instead of a 4-byte value. The name is
    // rebuilt as a count followed by its bytes, and RefObjFind turns it into the refnum. With null
    // data it is skipped without a lookup.
    if (kind == 14 || kind == 15) {
        int32_t n;
        if (MgErr err = ReadWord32(s, &n, true)) return err;
        if (n < 0) return mgArgErr;
        if (MgErr err = Ensure(s, n)) return err;
        if (!data) return Take(s, nullptr, n);
        uint8_t* name = DSNewPtr(n + 4);
        if (!name) return mFullErr;
        Store32(name, static_cast<uint32_t>(n));
        MgErr err = Take(s, name + 4, n);
        if (!err) err = RefObjFind(name, data, td);
        DSDisposePtr(name);
        return err;
    }
    uint8_t b[4];
    if (MgErr err = Take(s, b, 4)) return err;
    if (data) Store32(data, GetBE32(b));  // always reversed
    return noErr;
}

// ---- arrays ----

// Elements that take neither bytes nor memory all read the same nothing:
// one read stands for any count of them.
bool ReadsNothing(const TD* elem, int32_t flags) {
    // Both tests are needed: an element without memory may still have bytes in the data, and those
    // must be consumed once per element.
    return DataSize(elem) == 0 && TDLeastFlatSize(elem, flags, true) == 0;
}

// A null slot stays null for the whole run, which discards count elements. The first error ends
// the run and leaves the later slots as they were.
MgErr ReadElements(const TD* elem, Src& s, uint8_t* slot, int64_t count) {
    int32_t step = DataSize(elem);
    // The count comes from the data. Without this, a huge count of empty clusters would cost one
    // call each while using no bytes.
    if (count > 1 && ReadsNothing(elem, s.flags)) count = 1;
    for (int64_t i = 0; i < count; ++i) {
        if (MgErr err = Read(elem, s, slot)) return err;
        if (slot) slot += step;
    }
    return noErr;
}

// Used for destination slots that the data has no element for; it takes nothing from the source.
MgErr ResetElements(const TD* elem, uint8_t* slot, int64_t count) {
    int32_t step = DataSize(elem);
    for (int64_t i = 0; i < count; ++i, slot += step)
        if (MgErr err = ResetData(elem, slot)) return err;
    return noErr;
}

// An empty range gives 1, so past the last dimension a block is a single element. The 64-bit
// result lets 32-bit sizes multiply further than 32 bits.
int64_t Product(const int32_t* sizes, int32_t from, int32_t ndims) {
    int64_t p = 1;
    for (int32_t i = from; i < ndims; ++i) p *= sizes[i];
    return p;
}

// The overlapping block, as the buffer reader walks it: indices only in
// the destination or only in the data are one run of elements each, so the
// walk visits no more indices than the destination holds.
MgErr ReadOverlap(const TD* elem, Src& s, uint8_t* dst, const int32_t* flat, const int32_t* have, int32_t ndims,
                  int32_t dim) {
    if (dim == ndims) return Read(elem, s, dst);
    // For data of {2, 3} over a destination of {2, 2}, each of the two rows recurses, reads two
    // elements into place and discards the third. For data of {1, 2} over {3, 2}, one row is read
    // and the remaining 4 elements are reset.
    int64_t haveBlock = Product(have, dim, ndims);
    int64_t flatBlock = Product(flat, dim, ndims);
    if (haveBlock == 0) return ReadElements(elem, s, nullptr, flatBlock);
    if (flatBlock == 0) return ResetElements(elem, dst, haveBlock);
    int64_t haveInner = Product(have, dim + 1, ndims);
    int64_t haveStride = haveInner * DataSize(elem);
    int32_t both = std::min(flat[dim], have[dim]);
    for (int32_t i = 0; i < both; ++i)
        if (MgErr err = ReadOverlap(elem, s, dst + i * haveStride, flat, have, ndims, dim + 1)) return err;
    if (MgErr err = ResetElements(elem, dst + both * haveStride, (have[dim] - both) * haveInner)) return err;
    // The surplus rows follow the shared ones in the source, so they can be discarded only after
    // the loop. The reset before this takes no bytes and does not disturb that order.
    return ReadElements(elem, s, nullptr, (flat[dim] - both) * Product(flat, dim + 1, ndims));
}

// The sizes are read and checked first, then the block is made or verified, and the elements come
// last. sizes and have each hold one entry per dimension and are null when there are none. sizes
// describes the data, have what the destination will hold.
MgErr ReadArrayBody(const TD* td, Src& s, uint8_t* data, int32_t* sizes, int32_t* have) {
    int32_t ndims = NDims(td);
    for (int32_t i = 0; i < ndims; ++i)
        if (MgErr err = ReadWord32(s, &sizes[i], false)) return err;
    const TD* elem = ElemTD(td);
    uint8_t ec = TDCode(Inner(elem));
    // Both forms pack sixteen Booleans to a word. The old type keeps the words packed in memory
    // too, while the new one is unpacked to one byte per element.
    bool packedOld = ec == tc::OldBoolean;
    bool packedNew = ec == tc::Boolean && (s.flags & kFlatOldBoolean);
    int32_t count = ElemCount(ndims, sizes);
    if (count < 0) return mgArgErr;
    bool emptyWithSizes = false;
    // Sizes of {0, 5} hold no elements, yet the 5 should not be lost. The resize is then told -1
    // instead of 0, and the sizes are written if there is a handle.
    for (int32_t i = 0; ndims >= 2 && count == 0 && i < ndims; ++i) emptyWithSizes |= sizes[i] != 0;
    int32_t step = DataSize(elem);
    int64_t packedBytes = (packedOld || packedNew) ? 2 * PackedWords(ndims, sizes) : 0;
    if (packedBytes < 0) return mgArgErr;  // no word count (no dimension, say)
    int64_t least = TDLeastFlatSize(elem, s.flags, true);
    int64_t need = (packedOld || packedNew) ? packedBytes : count * least;
    int64_t memory = static_cast<int64_t>(count) * step;
    // Either figure can be the large one. At 100,000 elements of 16 bytes in memory and at least 4
    // in the data, memory is 1,600,000 and the source is asked for 400,000.
    if (memory >= kFlatEnsureThreshold || need >= kFlatEnsureThreshold) {
        if (need > 0x7FFFFFFF) return mFullErr;
        if (MgErr err = FEnsureBytesLeft(s.context, static_cast<int32_t>(need))) return err;
    }

    int32_t fixed = TDArrayPreallocElems(td);
    bool variable = (s.flags & kFlatVariableArrays) || fixed == -1;
    ArrayHandle h = nullptr;
    if (data) memcpy(&h, data, sizeof h);
    int32_t header = ArrayHeader(td);
    if (data && variable) {
        // New elements' preallocated parts have no bytes behind them: the
        // read's budget bounds them before any is made.
        if (TDHasPrealloc(elem) &&
            !ReadBudgetCharge(count - std::max(0, ArrayElemCount(h, ndims)), DataPreallocBytes(elem)))
            return mgArgErr;
        if (MgErr err = ArrayHandleResize(elem, ndims, reinterpret_cast<ArrayHandle*>(data), emptyWithSizes ? -1 : count)) {
            KeepReachable(reinterpret_cast<ArrayHandle*>(data), header, step, ndims, sizes, count);
            return err;
        }
        // The resize works on the handle in data, so the local copy is loaded again before use. It
        // may still be null for an empty array.
        memcpy(&h, data, sizeof h);
        if (h) memcpy((*h)->dimSize, sizes, 4 * static_cast<size_t>(ndims));
    } else if (data) {
        if (fixed == static_cast<int32_t>(0x80000000u)) return mFullErr;
        int64_t capacity = fixed & 0x7FFFFFFF;
        int64_t handleCap = 0;
        // The capacity is worked out from the block itself: with a header of 8 and elements of 4,
        // a block of 48 bytes holds 10. A null handle counts as 0, so it passes only where the
        // type's capacity is 0.
        if (h) handleCap = step ? std::max<int64_t>(0, DSGetHandleSize(reinterpret_cast<UHandle>(h)) - header) / step : 0;
        if (h && packedOld) handleCap = capacity;
        if (handleCap != capacity) return mgArgErr;
        bool differ = false;
        for (int32_t i = 0; i < ndims; ++i) {
            // The dimension words start at byte 6 of the type. 0x80000005 is bounded, so the
            // destination keeps 5 whatever the data says. A plain 5 is an upper limit: data of 3
            // gives 3, data of 8 gives 5.
            int32_t word = TDGetI32(td, 6 + 4 * i);
            int32_t tdSize = word & 0x7FFFFFFF;
            if (word < -1) {
                if (h && (*h)->dimSize[i] != tdSize) {
                    Assert(kSrcData, __LINE__, "UnFlattenReadData: bounded dimension does not hold its size");
                    return mgArgErr;
                }
                have[i] = tdSize;
            } else {
                have[i] = std::min(sizes[i], tdSize);
            }
            differ |= have[i] != sizes[i];
        }
        if (h && !packedOld) {
            // The live sizes are stored before any element is read, so the array already has its
            // new shape if a later read fails.
            if (MgErr err = SetLiveSizes(td, h, have)) return err;
        }
        if (differ) {
            // Packed elements share words and cannot be read or dropped one at a time, so a
            // difference in sizes is refused for them.
            if (packedOld || packedNew || !h) return mgArgErr;
            return ReadOverlap(elem, s, reinterpret_cast<uint8_t*>(*h) + header, sizes, have, ndims, 0);
        }
    }
    // Null when there is no destination; the reads below then consume the same bytes and store
    // nothing.
    uint8_t* first = h && data ? reinterpret_cast<uint8_t*>(*h) + header : nullptr;
    if (data && !h && count > 0) Assert(kSrcData, __LINE__, "UnFlattenReadData: array without its handle");
    if (packedOld) return Take(s, first, static_cast<int32_t>(packedBytes));
    if (packedNew) {
        // Each row of the last dimension starts a new word, with the highest bit first. Sizes of
        // {2, 3} take two words, and the low 13 bits of each are ignored.
        int32_t row = ndims ? sizes[ndims - 1] : count;
        int32_t i = 0;
        while (i < count) {
            int32_t rowEnd = row > 0 ? std::min(count, i + row) : count;
            while (i < rowEnd) {
                uint8_t w[2];
                if (MgErr err = Take(s, w, 2)) return err;
                uint16_t word = GetFlat16(w, s.flags);
                for (uint16_t bit = 0x8000; bit && i < rowEnd; bit >>= 1, ++i)
                    if (first) first[i] = (word & bit) ? 1 : 0;
            }
            if (row <= 0) break;
        }
        return noErr;
    }
    if (TDFlatElementUnit(td, s.flags) == 1) return Take(s, first, count);
    return ReadElements(elem, s, first, count);
}

// Holds the scratch block for both size lists, 4 bytes per entry and two entries per dimension.
// The body is a separate function so that its many early returns all come back to the one release
// here.
MgErr ReadArray(const TD* td, Src& s, uint8_t* data) {
    int32_t ndims = NDims(td);
    int32_t* sizes = nullptr;
    if (ndims) {
        sizes = static_cast<int32_t*>(static_cast<void*>(DSNewPtr(8 * ndims)));
        if (!sizes) return mFullErr;
    }
    MgErr err = ReadArrayBody(td, s, data, sizes, sizes ? sizes + ndims : nullptr);
    if (sizes) DSDisposePtr(sizes);
    return err;
}

MgErr ReadUnion(const TD* td, Src& s, uint8_t* data) {
    uint8_t b[2];
    if (MgErr err = Take(s, b, 2)) return err;
    // The sign matters: 0xFFFF becomes -1 and is refused by the next test.
    int32_t sel = static_cast<int16_t>(GetFlat16(b, s.flags));
    if (sel < 0 || sel >= TDNumElts(td)) return mgArgErr;
    // The selector is the element's own first word: the element reads it.
    s.pending[0] = b[0];
    // The Take above emptied pending before succeeding, so nothing is overwritten here, even when
    // the chosen element itself begins with a union.
    s.pending[1] = b[1];
    s.pendingCount = 2;
    MgErr err = Read(NthTDPtr(td, sel), s, data);
    if (!err && s.pendingCount) err = mgArgErr;  // an element shorter than its selector
    // Cleared on errors too, so that leftover selector bytes cannot be taken for the start of
    // another value.
    s.pendingCount = 0;
    return err;
}

// The switch works on the code behind Inner, so the helpers receive the inner type and not its
// wrapper.
MgErr Read(const TD* td, Src& s, uint8_t* data) {
    td = Inner(td);
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::I8:
        case tc::U8:
        case tc::EB: return ReadScalar(td, code, s, data, 1);
        case tc::I16:
        case tc::U16:
        case tc::EW: return ReadScalar(td, code, s, data, 2);
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::EL:
        case tc::SGLUnit: return ReadScalar(td, code, s, data, 4);
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::DBLUnit: return ReadScalar(td, code, s, data, 8);
        case tc::EXT:
        case tc::EXTUnit: return ReadExt(s, data, 1);
        case tc::CXT:
        case tc::CXTUnit: return ReadExt(s, data, 2);
        case tc::CSG:
        case tc::CSGUnit:
        case tc::CDB:
        case tc::CDBUnit: {
            int32_t w = (code == tc::CSG || code == tc::CSGUnit) ? 4 : 8;
            if (MgErr err = ReadScalar(td, code, s, data, w)) return err;
            return ReadScalar(td, code, s, data ? data + w : nullptr, w);
        }
        case tc::Boolean:
            if (s.flags & kFlatOldBoolean) {
                uint8_t w[2];
                if (MgErr err = Take(s, w, 2)) return err;
                // The top bit alone decides: 0x8000 is true and 0x0001 is false.
                if (data) *data = (GetFlat16(w, s.flags) & 0x8000) ? 1 : 0;
                return noErr;
            }
            return Take(s, data, 1);
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return ReadString(td, s, data);
        case tc::AZHandle: return ReadAZHandle(s, data);
        case tc::Path: return ReadPath(s, data);
        case tc::StrSlice:
        case tc::ArraySlice: Assert(kSrcData, __LINE__, "UnFlattenReadData: slice met by the reader"); return noErr;
        case tc::Array: return ReadArray(td, s, data);
        case tc::Cluster: {
            int32_t n = TDNumElts(td), off = 0;
            for (int32_t i = 0; i < n; ++i) {
                const TD* e = NthTDPtr(td, i);
                // Padding exists in memory but not in the data. Where a 4-byte integer aligns to
                // 4, a byte followed by one puts it at offset 4 while the source gives up 5 bytes
                // in a row.
                off = AlignDatum(e, off);
                if (MgErr err = Read(e, s, data ? data + off : nullptr)) return err;
                off += DataSize(e);
            }
            return noErr;
        }
        case tc::Union: return ReadUnion(td, s, data);
        case tc::QvVariant: return VariantReadData(data, s.read, s.context, s.flags);
        case tc::Refnum: return ReadRefnum(td, s, data);
        case tc::OleVariant:
            if (TDGetU16(td, 4) != 1) {
                Assert(kSrcData, __LINE__, "UnFlattenReadData: OleVariant of a kind other than 1");
                return noErr;
            }
            if (!(s.flags & kFlatOldVariant)) return mgArgErr;  // the writer wrote 16 bytes
            if (data) memset(data, 0, 4);
            DBPrintf("%s", kUnFlattenReadDataDeprecatedVariant);
            return Take(s, nullptr, 16);
        case tc::ConPane:
        case tc::CodeF2: Assert(kSrcData, __LINE__, "UnFlattenReadData: connector pane met as data"); return noErr;
        // Other types are copied as they come, without any byte swapping, and a negative size
        // counts as no bytes.
        default: return Take(s, data, std::max(DataSize(td), 0));
    }
}

}  // namespace

extern "C" {

// Handles already in data are reused and resized, so data must hold a valid value, with null for a
// missing handle, before the call. On error it may be left partly filled.
MgErr UnFlattenReadData(const TD* td, void* data, DataReadProc read, void* context, int32_t flags) {
    if (!td || !read) return mgArgErr;
    Src s{read, context, flags, {0, 0}, 0};
    // Lives until the return, so the charges made by nested arrays fall within the same scope.
    ReadBudgetScope budget;
    return Read(td, s, static_cast<uint8_t*>(data));
}

// After an error the whole value is emptied, including the parts that were read before it. A null
// data has nothing to empty.
MgErr UnFlattenReadDataChecked(const TD* td, void* data, DataReadProc read, void* context, int32_t flags) {
    MgErr err = UnFlattenReadData(td, data, read, context, flags);
    if (err && data && td) {
        uint8_t* p = static_cast<uint8_t*>(data);
        EmptyData(td, p, p + DataSize(td));
    }
    return err;
}

}  // extern "C"
