// What the flattened-data writer and its two readers share: byte reversal
// of the flattened words, element counts of arrays in memory, the walk of a
// TD past named wrappers and waveforms, and the calls into the hooks of the
// codes whose form another component owns (variants, OLE variants, named
// refnums). Internal to qvsource/data/flatten.cpp, unflatten.cpp and
// unflatread.cpp.
#pragma once
#include <algorithm>
#include <cstring>

#include "mgsource/memory.h"

#include "mgsource/diag.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/flatten.h"

namespace flat {

constexpr const char kSrcData[] = "data";
constexpr const char kSrcSupp[] = "datasupp";
inline void Assert(const char* src, int32_t line, const char* msg) { DBAssert(src, line, msg, ""); }

inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void Store16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void Rev16(uint8_t* p) { Store16(p, __builtin_bswap16(Load16(p))); }
inline void Rev32(uint8_t* p) { Store32(p, __builtin_bswap32(Load32(p))); }
inline void Rev64(uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
inline void PutBE32(uint8_t* p, uint32_t v) { Store32(p, __builtin_bswap32(v)); }
inline uint32_t GetBE32(const uint8_t* p) { return __builtin_bswap32(Load32(p)); }
// A 32-bit word of flattened data in the order the flags say.
inline uint32_t GetFlat32(const uint8_t* p, int32_t flags) {
    return (flags & kFlatNativeOrder) ? Load32(p) : GetBE32(p);
}
inline uint16_t GetFlat16(const uint8_t* p, int32_t flags) {
    return (flags & kFlatNativeOrder) ? Load16(p) : __builtin_bswap16(Load16(p));
}

// The width of numbers that flatten as one byte-reversed word (complex
// numbers as two), 0 for the others: arrays of them move in one loop.
inline int32_t SwappedWordWidth(uint8_t code) {
    switch (code) {
        case tc::I16:
        case tc::U16: return 2;
        case tc::I32:
        case tc::U32:
        case tc::SGL:
        case tc::SGLUnit:
        case tc::CSG:
        case tc::CSGUnit: return 4;
        case tc::I64:
        case tc::U64:
        case tc::DBL:
        case tc::DBLUnit:
        case tc::CDB:
        case tc::CDBUnit: return 8;
        default: return 0;
    }
}
// n words of width w copied from src to dst, each byte-reversed (n fits
// in memory: a native index keeps the loop tight).
inline void CopySwapped(uint8_t* dst, const uint8_t* src, int64_t count, int32_t w) {
    size_t n = static_cast<size_t>(count);
    if (w == 2) {
        for (size_t i = 0; i < n; ++i) Store16(dst + 2 * i, __builtin_bswap16(Load16(src + 2 * i)));
    } else if (w == 4) {
        for (size_t i = 0; i < n; ++i) Store32(dst + 4 * i, __builtin_bswap32(Load32(src + 4 * i)));
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint64_t v;
            memcpy(&v, src + 8 * i, 8);
            v = __builtin_bswap64(v);
            memcpy(dst + 8 * i, &v, 8);
        }
    }
}

// A scalar's flattened bytes in tmp turned into its memory form: reversed
// unless the data is in native order, enums beyond their item list clamped
// to the last item.
template <class T>
T ClampEnum(const TD* td, T v) {
    uint32_t items = TDGetU16(td, 4);
    if (items && static_cast<uint64_t>(v) >= items) v = static_cast<T>(items - 1);
    return v;
}
inline void ScalarToMemory(const TD* td, uint8_t code, uint8_t* tmp, int32_t width, int32_t flags, bool reverse) {
    if (reverse && !(flags & kFlatNativeOrder)) {
        if (width == 2) Rev16(tmp);
        else if (width == 4) Rev32(tmp);
        else if (width == 8) Rev64(tmp);
    }
    if (code == tc::EB) tmp[0] = ClampEnum(td, tmp[0]);
    if (code == tc::EW) Store16(tmp, ClampEnum(td, Load16(tmp)));
    if (code == tc::EL) Store32(tmp, ClampEnum(td, Load32(tmp)));
}

// Named wrappers and waveforms stand for their inner TD here.
inline const TD* Inner(const TD* td) {
    for (;;) {
        uint8_t c = TDCode(td);
        if (c == tc::Named) td = TDNamedInner(td).Get();
        else if (c == tc::WDT) td = td + 6;
        else return td;
    }
}
inline int32_t NDims(const TD* arrayTD) { return TDGetU16(arrayTD, 4); }
inline const TD* ElemTD(const TD* arrayTD) { return arrayTD + 6 + 4 * NDims(arrayTD); }
inline int32_t ArrayHeader(const TD* arrayTD) { return AlignDatum(ElemTD(arrayTD), 4 * NDims(arrayTD)); }

// The element count of sizes, -1 when a size is negative or the product
// needs 31 bits or more.
inline int32_t ElemCount(int32_t ndims, const int32_t* sizes) { return NumElemsFromDims(ndims, sizes); }
// Words of a packed Boolean array: rows x ceil(last size / 16); -1 invalid.
inline int64_t PackedWords(int32_t ndims, const int32_t* sizes) { return PackedBitArrayWords(ndims, sizes); }

// After a resize that failed part way (new elements' parts made, then
// memory ran out), the sizes go into a block that holds them, so that
// disposing the array reaches what was made.
// The handle may lie anywhere in packed data: it is read by a copy.
inline void KeepReachable(ArrayHandle* h, int32_t header, int32_t step, int32_t ndims, const int32_t* sizes,
                          int32_t count) {
    ArrayHandle a;
    memcpy(&a, h, sizeof a);
    if (!a || !*a) return;
    if (DSGetHandleSize(reinterpret_cast<UHandle>(a)) < header + static_cast<int64_t>(count) * step) return;
    memcpy((*a)->dimSize, sizes, 4 * static_cast<size_t>(ndims));
}

// A fixed array's handle takes the sizes `have` (no more than its TD's):
// elements that stop being live are disposed and new ones initialised
// first, as a variable array's resize does, since only live elements hold
// handles. A failed initialisation leaves the old sizes.
inline MgErr SetLiveSizes(const TD* arrayTD, ArrayHandle h, const int32_t* have) {
    int32_t ndims = NDims(arrayTD);
    const TD* elem = ElemTD(arrayTD);
    int32_t step = DataSize(elem);
    uint8_t* first = reinterpret_cast<uint8_t*>(*h) + ArrayHeader(arrayTD);
    int32_t had = ElemCount(ndims, (*h)->dimSize);
    int32_t room = step > 0 ? (DSGetHandleSize(reinterpret_cast<UHandle>(h)) - ArrayHeader(arrayTD)) / step : had;
    had = std::max(0, std::min(had, room));
    if (MgErr err = SetLiveElements(elem, first, step, had, ElemCount(ndims, have))) return err;
    memcpy((*h)->dimSize, have, 4 * static_cast<size_t>(ndims));
    return noErr;
}

// ---- hooks of the codes other components own ----
// Variant pointers and refnums may lie unaligned in packed data: the hooks
// get an aligned copy, stored back afterwards.
inline const QvVariant* VariantIn(const void* data) {
    const QvVariant* v;
    memcpy(&v, data, sizeof v);
    return v;
}
inline int32_t VariantFlatSize(const void* data, int32_t flags) {
    if (!data) return kEmptyVariantFlatSize;
    return gDataHooks.variantFlatten(VariantIn(data), nullptr, flags);
}
inline uint8_t* VariantFlatten(uint8_t* out, const void* data, int32_t flags) {
    return out + gDataHooks.variantFlatten(VariantIn(data), out, flags);
}
inline int32_t VariantUnflatten(const uint8_t* in, void* data, int32_t remaining, int32_t flags) {
    if (!data) return gDataHooks.variantUnflatten(in, nullptr, remaining, flags);
    QvVariant* v = const_cast<QvVariant*>(VariantIn(data));
    int32_t r = gDataHooks.variantUnflatten(in, &v, remaining, flags);
    memcpy(data, &v, sizeof v);
    return r;
}
inline MgErr VariantReadData(void* data, DataReadProc read, void* context, int32_t flags) {
    if (!data) return gDataHooks.variantRead(nullptr, read, context, flags);
    QvVariant* v = const_cast<QvVariant*>(VariantIn(data));
    MgErr err = gDataHooks.variantRead(&v, read, context, flags);
    memcpy(data, &v, sizeof v);
    return err;
}
inline int32_t OleFlatSize(const void* data) { return gDataHooks.oleFlatten(data, nullptr); }
inline uint8_t* OleFlatten(uint8_t* out, const void* data) { return out + gDataHooks.oleFlatten(data, out); }
inline int32_t OleUnflatten(const uint8_t* in, void* data, int32_t remaining) {
    return gDataHooks.oleUnflatten(in, data, remaining);
}
// The RefObj of a refnum of kind 14 or 15: its name's count and bytes.
inline int32_t RefObjNameCount(const void* refnum) {
    return gDataHooks.refObjGetDataPtr(refnum) ? gDataHooks.refObjGetValue(refnum) : 0;
}
inline const uint8_t* RefObjNameBytes(const void* refnum) {
    const uint8_t* p = gDataHooks.refObjGetDataPtr(refnum);
    return p ? p + 4 : nullptr;
}
// name is a counted string; 0 and the refnum, or an error.
inline MgErr RefObjFind(const uint8_t* name, void* refnum, const TD* td) {
    uint32_t r;
    memcpy(&r, refnum, 4);
    MgErr err = gDataHooks.refObjObtain(name, &r, td);
    memcpy(refnum, &r, 4);
    return err;
}

}  // namespace flat
