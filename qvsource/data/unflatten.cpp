// The flattened-data reader over a buffer (UnFlatten and its checked and
// string forms). The bytes come from peers and files: every read is checked
// against the remaining length first, so that a short or malformed buffer
// is never read past, scalars read as zero and report their full width,
// and structured codes answer exactly remaining + 1. Memory follows what is
// there: an array asks for no more elements than its remaining bytes can
// hold at each element's least flattened size, and strings and handles for
// no more than their bytes.
#include <algorithm>

#include "mgsource/fpu.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/flatcommon.h"
#include "qvsource/data/readbudget.h"

using namespace flat;

namespace {

// Passed by value: no reader moves a shared position. Each returns how many bytes it used, and the
// caller builds the next In from that.
struct In {
    const uint8_t* p;  // the value's first byte
    int64_t rem;       // bytes from p to the buffer's end
};

// A result above in.rem means failure; there is no other error channel. With null data the value
// is measured and nothing is stored. The count is 64-bit so that sums of sizes can be compared
// before being narrowed.
int64_t Read(const TD* td, In in, uint8_t* data, int32_t flags);

// The smallest result that fails the test against rem. Each level answers for its own length: an
// element with 10 bytes left returns 11, and the array around it, with 30 left, returns 31.
inline int64_t Overrun(int64_t rem) { return rem + 1; }

// When the bytes are short, zeros are stored and the full width is still returned. The caller
// notices because the width exceeds its remaining length.
int64_t ReadScalar(const TD* td, uint8_t code, In in, uint8_t* data, int32_t flags, int32_t width) {
    uint8_t tmp[8] = {};
    bool there = in.rem >= width;
    if (there) memcpy(tmp, in.p, static_cast<size_t>(width));
    ScalarToMemory(td, code, tmp, width, flags, there);
    if (data) memcpy(data, tmp, static_cast<size_t>(width));
    return width;
}

// Elements are 10 bytes apart in memory and 10 or 16 apart in the buffer. The size returned does
// not depend on whether the bytes were there.
int64_t ReadExt(In in, uint8_t* data, int32_t flags, int32_t parts) {
    bool native = (flags & kFlatNativeOrder) != 0;
    if (in.rem < 16 * parts) {
        if (data) memset(data, 0, static_cast<size_t>(10 * parts));
    } else if (data) {
        for (int32_t i = 0; i < parts; ++i) {
            if (native) memcpy(data + 10 * i, in.p + 10 * i, 10);
            else FlatExtToExt(data + 10 * i, in.p + 16 * i);
        }
    }
    return (native ? 10 : 16) * parts;
}

int64_t ReadString(const TD* td, In in, uint8_t* data, int32_t flags) {
    if (in.rem < 4) return Overrun(in.rem);
    // t counts the length word and the characters. Widening before the addition keeps a length of
    // 0x7FFFFFFF positive, and a negative one lands at 3 or less: -1 gives 3 and is refused by the
    // next line.
    int64_t t = static_cast<int64_t>(static_cast<int32_t>(GetFlat32(in.p, flags))) + 4;
    if (!(t > 3 && t <= in.rem)) return Overrun(in.rem);
    if (!data) return t;
    int32_t L = TDGetI32(td, 4);
    // The same word carries form and capacity: -1 is variable, and 0x80000010 is bounded to 16
    // characters.
    bool variable = L == -1;
    bool bounded = L < -1;
    int64_t c = variable ? 0 : (static_cast<int64_t>(L) & 0x7FFFFFFF);
    LStrHandle h;
    memcpy(&h, data, sizeof h);
    if (!h) {
        if (!variable && c != 0) Assert(kSrcData, __LINE__, "UnFlatten: fixed string without its handle");
        // An empty text needs no block, so a null handle stays null.
        if (t == 4) return 4;
        if (!variable && c == 0) return t;
        // A missing block is made here for fixed strings as well, at their full capacity, whereas
        // the reader over a read routine skips the text in that case.
        h = reinterpret_cast<LStrHandle>(DSNewHClr(static_cast<int32_t>(variable ? t : c + 4)));
        if (!h) return Overrun(in.rem);
        memcpy(data, &h, sizeof h);
    } else if (!variable) {
        if (DSGetHandleSize(reinterpret_cast<UHandle>(h)) != c + 4) {
            // A wrong capacity is not written into: its block would be overrun.
            Assert(kSrcData, __LINE__, "UnFlatten: fixed string of a wrong capacity");
            return Overrun(in.rem);
        }
    } else if (DSSetHSzClr(reinterpret_cast<UHandle>(h), static_cast<int32_t>(t))) {
        return Overrun(in.rem);
    }
    // Both sides include the count word. With a capacity of 10, a text of 15 characters gives t =
    // 19 and copies n = 14 bytes.
    int64_t n = variable ? t : std::min(t, c + 4);
    uint8_t* block = reinterpret_cast<uint8_t*>(*h);
    memcpy(block, in.p, static_cast<size_t>(n));
    // The count was copied in the buffer's order together with the characters and is turned here.
    // It still gives the length in the data, 15 in that example, so the branches below set it to
    // what the block holds.
    if (!(flags & kFlatNativeOrder)) Rev32(block);
    if (bounded) {
        int32_t have = static_cast<int32_t>(n - 4);
        // A text of 6 in a bounded string of 10 gets 4 zero bytes, so no characters of an earlier,
        // longer value remain.
        memset(block + 4 + have, 0, static_cast<size_t>(c - have));
        (*h)->cnt = static_cast<int32_t>(c);
    } else if (!variable && (*h)->cnt > c) {
        (*h)->cnt = static_cast<int32_t>(c);
    }
    // The full flattened length is returned even if characters were dropped, so the caller
    // continues after the text.
    return t;
}

int64_t ReadAZHandle(In in, uint8_t* data, int32_t flags) {
    if (in.rem < 4) return Overrun(in.rem);
    int64_t n = static_cast<int32_t>(GetFlat32(in.p, flags));
    // The length word is already known to be there, so rem - 4 cannot be negative. Nothing is
    // allocated until n passes.
    if (n < 0 || n > in.rem - 4) return Overrun(in.rem);
    if (data) {
        UHandle h;
        memcpy(&h, data, sizeof h);
        if (h) {
            // A failure of memory has no code of its own here and is reported like a short buffer.
            if (AZSetHSzClr(h, static_cast<int32_t>(n))) return Overrun(in.rem);
        } else {
            h = AZNewHClr(static_cast<int32_t>(n));
            if (!h) return Overrun(in.rem);
            memcpy(data, &h, sizeof h);
        }
        memcpy(*h, in.p + 4, static_cast<size_t>(n));
    }
    return n + 4;
}

// Three forms: zeroed under the skip flag, a counted name for kinds 14 and 15, and a 4-byte value
// otherwise. The first and last return 4 without refusing a short buffer, leaving that test to the
// caller.
int64_t ReadRefnum(const TD* td, In in, uint8_t* data, int32_t flags) {
    if (flags & kFlatSkipRefnums) {
        if (data) memset(data, 0, 4);
        return 4;
    }
    uint32_t kind = TDGetU16(td, 4);
    if (kind == 14 || kind == 15) {
        if (in.rem < 4) return Overrun(in.rem);
        int64_t n = static_cast<int32_t>(GetBE32(in.p));  // always big-endian
        if (n < 0 || n + 4 > in.rem) return Overrun(in.rem);
        // Measuring a name does not look it up, so a name that cannot be found still measures
        // well.
        if (!data) return n + 4;
        uint8_t* name = DSNewPtr(static_cast<int32_t>(n + 4));
        if (!name) return Overrun(in.rem);
        // The count is written again in memory order, since the buffer's copy is big-endian
        // whatever the flags.
        Store32(name, static_cast<uint32_t>(n));
        memcpy(name + 4, in.p + 4, static_cast<size_t>(n));
        MgErr err = RefObjFind(name, data, td);
        DSDisposePtr(name);
        // The lookup writes into data itself; its error can be told only as an overrun.
        return err ? Overrun(in.rem) : n + 4;
    }
    uint32_t v = in.rem >= 4 ? GetBE32(in.p) : 0;  // always reversed
    if (data) Store32(data, v);
    return 4;
}

// The old form takes 16 bytes in the buffer and 4 in memory. Its contents are not looked at, so
// the value becomes zero, and a short buffer shows when the caller compares the 16.
int64_t ReadOldVariant(uint8_t* data) {
    if (data) memset(data, 0, 4);
    DBPrintf("%s", kUnFlattenDeprecatedVariant);
    return 16;
}

// ---- arrays ----

struct ArrayRead {
    // What stays the same for every element of one array, bundled so that the recursive walk
    // passes it along unchanged.
    const TD* elem;
    int32_t step;   // DataSize of the element
    int32_t flags;
};

// count elements read one by one into consecutive slots (null: into
// nothing); the bytes consumed or an overrun.
int64_t ReadElements(const ArrayRead& a, In in, uint8_t* slot, int64_t count) {
    // used is relative to in.p, and each element gets a window that starts there, so it cannot see
    // more than what its predecessors left.
    int64_t used = 0;
    for (int64_t i = 0; i < count; ++i) {
        In at{in.p + used, in.rem - used};
        // Once the bytes run out, an element that takes memory ends the run at once, so a large
        // count does not go on through an exhausted buffer.
        if (at.rem <= 0 && a.step) return Overrun(in.rem);
        int64_t r = Read(a.elem, at, slot, a.flags);
        if (r > at.rem) return Overrun(in.rem);
        used += r;
        if (slot) slot += a.step;
        // Elements without data or bytes: the rest read the same nothing.
        if (r == 0 && a.step == 0) break;
    }
    return used;
}

// Resets count consecutive elements.
MgErr ResetElements(const ArrayRead& a, uint8_t* slot, int64_t count) {
    for (int64_t i = 0; i < count; ++i, slot += a.step)
        if (ResetData(a.elem, slot)) return mFullErr;
    return noErr;
}

// Returns 1 for an empty range, which makes the stride of the last dimension exactly one element.
int64_t Product(const int32_t* sizes, int32_t from, int32_t ndims) {
    int64_t p = 1;
    for (int32_t i = from; i < ndims; ++i) p *= sizes[i];
    return p;
}

// The flattened block of sizes flat[] read over a destination laid out by
// have[], from dimension dim on: indices below both are read into place,
// those only in the destination reset, those only in the data read into
// nothing. Each of the last two is one run of elements, so that the walk
// visits no more indices than the destination holds and the data's
// elements cost what reading them costs (nothing for elements without
// bytes), however large the sizes.
int64_t ReadOverlap(const ArrayRead& a, In in, uint8_t* dst, const int32_t* flat, const int32_t* have,
                    int32_t ndims, int32_t dim) {
    // All dimensions are fixed at this point, so in and dst stand at a single element.
    if (dim == ndims) {
        int64_t r = Read(a.elem, in, dst, a.flags);
        return r > in.rem ? Overrun(in.rem) : r;
    }
    // For data of {3, 2} over a destination of {2, 4}, each of the two shared rows reads 2
    // elements and resets 2. The data's third row, 2 elements, is then read into nothing.
    int64_t haveBlock = Product(have, dim, ndims);
    int64_t flatBlock = Product(flat, dim, ndims);
    // With no room in this block, its elements are still walked, because their flattened length is
    // known only by reading them.
    if (haveBlock == 0) return ReadElements(a, in, nullptr, flatBlock);
    // The data has no elements here, so the block is reset and no bytes are used.
    if (flatBlock == 0) return ResetElements(a, dst, haveBlock) ? Overrun(in.rem) : 0;
    int64_t haveInner = Product(have, dim + 1, ndims);
    int64_t haveStride = haveInner * a.step;
    int32_t both = std::min(flat[dim], have[dim]);
    int64_t used = 0;
    for (int32_t i = 0; i < both; ++i) {
        In at{in.p + used, in.rem - used};
        int64_t r = ReadOverlap(a, at, dst + i * haveStride, flat, have, ndims, dim + 1);
        if (r > at.rem) return Overrun(in.rem);
        used += r;
    }
    // These are whole rows beyond the data's last one; surplus columns were already reset inside
    // the recursion.
    if (ResetElements(a, dst + both * haveStride, (have[dim] - both) * haveInner)) return Overrun(in.rem);
    In at{in.p + used, in.rem - used};
    int64_t r = ReadElements(a, at, nullptr, (flat[dim] - both) * Product(flat, dim + 1, ndims));
    if (r > at.rem) return Overrun(in.rem);
    // r is at most what was left after used, so the sum stays within in.rem.
    return used + r;
}

// Sizes and their byte needs are checked before data is touched, and the block is then resized or
// verified. The elements are read last, by the cheapest way their type allows. The result counts
// the size words as well as the elements.
int64_t ReadArray(const TD* td, In in, uint8_t* data, int32_t flags) {
    int32_t ndims = NDims(td);
    if (in.rem < 4 * static_cast<int64_t>(ndims)) return Overrun(in.rem);
    // One scratch block serves both lists: the first half is the data's sizes, the second half,
    // have, the destination's.
    int32_t* sizes = ndims ? static_cast<int32_t*>(static_cast<void*>(DSNewPtr(8 * ndims))) : nullptr;
    if (ndims && !sizes) return Overrun(in.rem);
    int64_t result = 0;
    int32_t* have = sizes + ndims;
    for (int32_t i = 0; i < ndims; ++i) sizes[i] = static_cast<int32_t>(GetFlat32(in.p + 4 * i, flags));
    In body{in.p + 4 * ndims, in.rem - 4 * static_cast<int64_t>(ndims)};
    const TD* elem = ElemTD(td);
    uint8_t ec = TDCode(Inner(elem));
    bool packedOld = ec == tc::OldBoolean;
    bool packedNew = ec == tc::Boolean && (flags & kFlatOldBoolean);
    ArrayRead a{elem, DataSize(elem), flags};
    int32_t count = ElemCount(ndims, sizes);
    // Every return below goes through this, which releases the scratch block; a plain return added
    // later would leak it.
    auto done = [&](int64_t r) {
        DSDisposePtr(sizes);
        return r;
    };
    if (count < 0) return done(Overrun(in.rem));
    bool emptyWithSizes = false;
    // Sizes such as {0, 5} describe an empty array whose shape still matters, so the resize is
    // given -1 and not 0.
    for (int32_t i = 0; ndims >= 2 && count == 0 && i < ndims; ++i) emptyWithSizes |= sizes[i] != 0;

    int32_t fixed = TDArrayPreallocElems(td);
    bool variable = (flags & kFlatVariableArrays) || fixed == -1;
    // Tested whether or not there is a destination, so measuring such a type fails as well.
    if (!variable && fixed == static_cast<int32_t>(0x80000000u)) return done(Overrun(in.rem));

    int64_t packedBytes = (packedOld || packedNew) ? 2 * PackedWords(ndims, sizes) : 0;
    if (packedBytes < 0) return done(Overrun(in.rem));  // no word count (no dimension, say)
    // A lower limit, not the exact length: 1000 elements of at least 4 bytes need 4000 here, and
    // longer elements are checked as they are read. Packed arrays get their exact size.
    int64_t need = (packedOld || packedNew) ? packedBytes : count * TDLeastFlatSize(elem, flags, false);
    if (need > body.rem) return done(Overrun(in.rem));

    ArrayHandle h = nullptr;
    if (data) memcpy(&h, data, sizeof h);
    int32_t header = ArrayHeader(td);
    uint8_t* first = nullptr;
    if (data && variable) {
        // New elements' preallocated parts have no bytes behind them: the
        // read's budget bounds them before any is made.
        if (TDHasPrealloc(elem) &&
            !ReadBudgetCharge(count - std::max(0, ArrayElemCount(h, ndims)), DataPreallocBytes(elem)))
            return done(Overrun(in.rem));
        if (ArrayHandleResize(elem, ndims, reinterpret_cast<ArrayHandle*>(data), emptyWithSizes ? -1 : count)) {
            KeepReachable(reinterpret_cast<ArrayHandle*>(data), header, a.step, ndims, sizes, count);
            return done(Overrun(in.rem));
        }
        // Loaded again because the resize works on the handle in data. The sizes are written after
        // it, when the block is known to have room for them.
        memcpy(&h, data, sizeof h);
        if (h) memcpy((*h)->dimSize, sizes, 4 * static_cast<size_t>(ndims));
    } else if (data) {
        int64_t capacity = fixed & 0x7FFFFFFF;
        int64_t handleCap = 0;
        // Elements that fit after the header, with 0 for a null handle or for elements without
        // memory. An exact match is required because the writes below rely on the type's capacity
        // and not on the block.
        if (h) handleCap = a.step ? std::max<int64_t>(0, DSGetHandleSize(reinterpret_cast<UHandle>(h)) - header) / a.step : 0;
        if (h && packedOld) handleCap = capacity;  // packed: its block was sized for the words
        if (handleCap != capacity) return done(Overrun(in.rem));
        bool differ = false;
        for (int32_t i = 0; i < ndims; ++i) {
            // A word below -1 fixes the destination's size, so shorter data leaves elements to
            // reset. Otherwise the type's size is a limit: with 5, data of 3 gives 3 and data of 8
            // gives 5. A word of -1 masks to 0x7FFFFFFF and so limits nothing.
            int32_t word = TDGetI32(td, 6 + 4 * i);
            int32_t tdSize = word & 0x7FFFFFFF;
            if (word < -1) {
                if (h && (*h)->dimSize[i] != tdSize) {
                    Assert(kSrcData, __LINE__, "UnFlatten: bounded dimension does not hold its size");
                    return done(Overrun(in.rem));
                }
                have[i] = tdSize;
            } else {
                have[i] = std::min(sizes[i], tdSize);
            }
            differ |= have[i] != sizes[i];
        }
        // Old packed arrays skip this, and their dimension words are not written on this path.
        if (h && !packedOld && SetLiveSizes(td, h, have)) return done(Overrun(in.rem));
        if (differ) {
            // Bits cannot be placed or dropped singly by the element walk, so packed arrays must
            // match in every size.
            if (packedOld || packedNew || !h) return done(Overrun(in.rem));
            int64_t r = ReadOverlap(a, body, reinterpret_cast<uint8_t*>(*h) + header, sizes, have, ndims, 0);
            // The walk counts from the body, so the size words are added to give a length from
            // in.p.
            return done(r > body.rem ? Overrun(in.rem) : 4 * ndims + r);
        }
    }
    if (h && data) first = reinterpret_cast<uint8_t*>(*h) + header;
    if (data && !h && count > 0) Assert(kSrcData, __LINE__, "UnFlatten: array without its handle");

    int64_t used;
    if (packedOld) {
        // The words are kept exactly as in the buffer, with no byte swapping.
        if (first) memcpy(first, body.p, static_cast<size_t>(packedBytes));
        used = packedBytes;
    } else if (packedNew) {
        if (first) {
            int32_t row = ndims ? sizes[ndims - 1] : count;
            const uint8_t* w = body.p;
            int32_t i = 0;
            while (i < count) {
                // A row ends its word even if bits are left over. Sizes of {2, 20} use 16 bits and
                // then 4 in each row, so the loop reads 4 words, 8 bytes in all.
                int32_t rowEnd = row > 0 ? std::min(count, i + row) : count;
                while (i < rowEnd) {
                    uint16_t word = GetFlat16(w, flags);
                    w += 2;
                    for (uint16_t bit = 0x8000; bit && i < rowEnd; bit >>= 1, ++i) first[i] = (word & bit) ? 1 : 0;
                }
                if (row <= 0) break;
            }
        }
        // Taken from the sizes and not from the loop, so measuring without a destination gives the
        // same length.
        used = packedBytes;
    } else if (TDFlatElementUnit(td, flags) == 1) {
        if (count > body.rem) return done(Overrun(in.rem));
        if (first) memcpy(first, body.p, static_cast<size_t>(count));
        used = count;
    } else if (int32_t w = SwappedWordWidth(ec)) {
        // The quick check above saw all of them there.
        int64_t bytes = static_cast<int64_t>(count) * a.step;
        if (first && (flags & kFlatNativeOrder)) memcpy(first, body.p, static_cast<size_t>(bytes));
        else if (first) CopySwapped(first, body.p, bytes / w, w);
        // The swap above works on words and not elements: with a step of 8 and a w of 4, 100
        // elements are 200 words.
        used = bytes;
    } else {
        // The general case, for elements whose length may vary. Each one is checked against what
        // is left as it is read.
        used = ReadElements(a, body, first, count);
        if (used > body.rem) return done(Overrun(in.rem));
    }
    result = 4 * static_cast<int64_t>(ndims) + used;
    return done(result);
}

// Fields lie back to back in the buffer but aligned in memory, so used and off advance separately.
// The first field that passes the end stops the walk, and later fields keep their old contents.
int64_t ReadCluster(const TD* td, In in, uint8_t* data, int32_t flags) {
    int32_t n = TDNumElts(td), off = 0;
    int64_t used = 0;
    for (int32_t i = 0; i < n; ++i) {
        const TD* e = NthTDPtr(td, i);
        off = AlignDatum(e, off);
        In at{in.p + used, in.rem - used};
        int64_t r = Read(e, at, data ? data + off : nullptr, flags);
        used += r;
        if (used > in.rem) return Overrun(in.rem);
        off += DataSize(e);
    }
    return used;
}

int64_t ReadUnion(const TD* td, In in, uint8_t* data, int32_t flags) {
    if (in.rem < 2) return Overrun(in.rem);
    int32_t sel = static_cast<int16_t>(GetFlat16(in.p, flags));
    if (sel < 0 || sel >= TDNumElts(td)) return Overrun(in.rem);
    // The element gets the same In, selector included, because the selector is also its own first
    // word.
    int64_t r = Read(NthTDPtr(td, sel), in, data, flags);
    return r > in.rem ? Overrun(in.rem) : r;
}

int64_t Read(const TD* td, In in, uint8_t* data, int32_t flags) {
    td = Inner(td);
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::I8:
        case tc::U8:
        case tc::EB: return ReadScalar(td, code, in, data, flags, 1);
        case tc::I16:
        case tc::U16:
        case tc::EW: return ReadScalar(td, code, in, data, flags, 2);
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::EL:
        case tc::SGLUnit: return ReadScalar(td, code, in, data, flags, 4);
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::DBLUnit: return ReadScalar(td, code, in, data, flags, 8);
        case tc::EXT:
        case tc::EXTUnit: return ReadExt(in, data, flags, 1);
        case tc::CXT:
        case tc::CXTUnit: return ReadExt(in, data, flags, 2);
        case tc::CSG:
        case tc::CSGUnit:
        case tc::CDB:
        case tc::CDBUnit: {
            int32_t w = (code == tc::CSG || code == tc::CSGUnit) ? 4 : 8;
            // Both halves count as missing unless both are there. With 6 bytes left, a pair of
            // 4-byte parts reads as two zeros although the first was complete, and 8 is returned.
            In part{in.p, in.rem >= 2 * w ? in.rem : 0};
            ReadScalar(td, code, part, data, flags, w);
            ReadScalar(td, code, In{in.p + w, part.rem ? in.rem - w : 0}, data ? data + w : nullptr, flags, w);
            return 2 * w;
        }
        case tc::Boolean:
            if (flags & kFlatOldBoolean) {
                // A short buffer reads as false, and the 2 returned tells the caller of it.
                uint16_t word = in.rem >= 2 ? GetFlat16(in.p, flags) : 0;
                if (data) *data = (word & 0x8000) ? 1 : 0;
                return 2;
            }
            if (data) *data = in.rem >= 1 ? in.p[0] : 0;
            return 1;
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return ReadString(td, in, data, flags);
        case tc::AZHandle: return ReadAZHandle(in, data, flags);
        case tc::Path: {
            int32_t rem = static_cast<int32_t>(std::min<int64_t>(in.rem, kUnboundedFlatLen));
            // The path's handle may lie unaligned in packed data.
            Path p = nullptr;
            if (data) memcpy(&p, data, sizeof p);
            // With null data the parser gets no place for a path and is used for the length alone.
            // Otherwise the handle it leaves in p goes back to data, even after a failure.
            int64_t r = FUnFlattenPathEx(in.p, data ? &p : nullptr, rem, !(flags & kFlatNativeOrder));
            if (data) memcpy(data, &p, sizeof p);
            return r > rem ? Overrun(in.rem) : r;
        }
        case tc::StrSlice:
        case tc::ArraySlice: Assert(kSrcData, __LINE__, "UnFlatten: slice met by the reader"); return 0;
        case tc::Array: return ReadArray(td, in, data, flags);
        case tc::Cluster: return ReadCluster(td, in, data, flags);
        case tc::Union: return ReadUnion(td, in, data, flags);
        case tc::QvVariant:
            if (flags & kFlatOldVariant) return ReadOldVariant(data);
            {
                // Capped one below the largest 32-bit value, so that rem + 1 still fits in one.
                int32_t rem = static_cast<int32_t>(std::min<int64_t>(in.rem, 0x7FFFFFFE));
                int64_t r = VariantUnflatten(in.p, data, rem, flags);
                return r > rem ? Overrun(in.rem) : r;
            }
        case tc::Refnum: return ReadRefnum(td, in, data, flags);
        case tc::OleVariant: {
            if (TDGetU16(td, 4) != 1) {
                Assert(kSrcData, __LINE__, "UnFlatten: OleVariant of a kind other than 1");
                return 0;
            }
            if (flags & kFlatOldVariant) return ReadOldVariant(data);
            int32_t rem = static_cast<int32_t>(std::min<int64_t>(in.rem, 0x7FFFFFFE));
            int64_t r = OleUnflatten(in.p, data, rem);
            return r > rem ? Overrun(in.rem) : r;
        }
        case tc::ConPane:
        case tc::CodeF2: Assert(kSrcData, __LINE__, "UnFlatten: connector pane met as data"); return 0;
        default: {
            // Types without a case of their own are copied unchanged, or zeroed as a whole if any
            // byte is missing.
            int32_t n = std::max(DataSize(td), 0);
            if (data) {
                if (in.rem >= n) memcpy(data, in.p, static_cast<size_t>(n));
                else memset(data, 0, static_cast<size_t>(n));
            }
            return n;
        }
    }
}

}  // namespace

extern "C" {

// A result of at most remaining is the number of bytes used; a larger one means failure. remaining
// counts from offset, not from the start of the buffer. Handles found in data are reused, so it
// must hold a valid value or nulls beforehand.
int32_t UnFlatten(const void* buffer, int32_t offset, const TD* td, void* data, int32_t remaining, int32_t flags) {
    // A negative length answers 1, which is above it and therefore still reads as a failure.
    if (!td || !buffer || remaining < 0) return remaining < 0 ? 1 : remaining + 1;
    In in{static_cast<const uint8_t*>(buffer) + offset, remaining};
    // Opened once here, so nested arrays charge within the same scope.
    ReadBudgetScope budget;
    int64_t r = Read(td, in, static_cast<uint8_t*>(data), flags);
    return static_cast<int32_t>(std::min<int64_t>(r, 0x7FFFFFFF));
}

// A failed read can leave some parts new and others old, so the whole value is emptied before the
// overrun is returned.
int32_t UnFlattenChecked(const void* buffer, int32_t offset, const TD* td, void* data, int32_t remaining,
                         int32_t flags) {
    int32_t r = UnFlatten(buffer, offset, td, data, remaining, flags);
    if (r > remaining && data && td) {
        uint8_t* p = static_cast<uint8_t*>(data);
        EmptyData(td, p, p + DataSize(td));
    }
    return r;
}

// The type is found at tdOffset within the block that tdBlock points to.
MgErr UnFlattenFromString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, void* data, int32_t flags) {
    static const uint8_t kEmpty[4] = {};
    // Just bit 22 of the flags is used, moved down to bit 0: 0x00400000 becomes 1, and all other
    // bits are dropped.
    int32_t f = (flags >> 22) & 1;
    // A missing string is read as an empty one. kEmpty supplies an address that is not null, since
    // UnFlatten refuses a null buffer, so types that need no bytes still succeed.
    const uint8_t* text = s && *s ? (*s)->str : kEmpty;
    int32_t len = s && *s ? (*s)->cnt : 0;
    int32_t r = UnFlattenChecked(text, 0, *tdBlock + tdOffset, data, len, f);
    // Bytes left over after the value are not an error; a result above the length is.
    return r > len ? mgArgErr : noErr;
}

}  // extern "C"
