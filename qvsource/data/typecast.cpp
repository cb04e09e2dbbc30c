// The type cast (see typecast.h). The driver classifies both sides, builds
// the source's image (or takes a string source as it is), fills the
// destination from it and frees the image when it made one. Every refusal
// is decided before anything is built, so a refused cast touches nothing.
//
// Arrays of direct codes go through one pass each way: the source's
// elements are copied into the image already byte-reversed, and the image
// is copied into the destination and put back into the machine's order.
#include "qvsource/data/typecast.h"

#include <algorithm>
#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "mgsource/support.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"

namespace {

constexpr int32_t kOldBooleanFlagBit = 22;
constexpr int32_t kLStrHeader = 4;

// How a side's elements meet the image.
enum class Form { String, Direct, Flat };

struct Side {
    const TD* td;    // the value's TD, named wrappers skipped
    const TD* elem;  // the element's (the TD itself for a scalar)
    bool array;
    int32_t ndims;
    Form form;
    bool oldBoolean;  // a 0x21 element under the older Boolean form
    int32_t width;    // image bytes of a direct element; flattened size otherwise
};

bool IsStringCode(uint32_t c) { return c == tc::String || c == tc::String33 || c == tc::DAQChannel; }

// The codes whose image is their memory bytes reversed.
bool IsDirectCode(uint32_t c) {
    switch (c) {
        case tc::I8:
        case tc::I16:
        case tc::I32:
        case tc::U8:
        case tc::U16:
        case tc::U32:
        case tc::SGL:
        case tc::EB:
        case tc::EW:
        case tc::EL:
        case tc::SGLUnit:
        case tc::Boolean:
        case tc::Refnum: return true;
        default: return false;
    }
}

// Classifies one side; false when the cast is not defined for it.
bool Classify(const TD* given, bool isDestination, int32_t flag, Side* side) {
    const TD* td = TDSkipNamed(given).Get();
    uint32_t code = TDCode(td);
    *side = {td, td, false, 0, Form::String, false, 0};
    if (IsStringCode(code)) return true;
    if (code == tc::Array) {
        side->array = true;
        side->ndims = TDGetU16(td, 4);
        if (side->ndims < 1 || (isDestination && side->ndims != 1)) return false;
        side->elem = TDSkipNamed(TDArrayElemTD(td)).Get();
    }
    uint32_t ec = TDCode(side->elem);
    if (IsDirectCode(ec)) {
        side->form = Form::Direct;
        side->oldBoolean = ec == tc::Boolean && flag;
        side->width = side->oldBoolean ? 2 : DataSize(side->elem);
        return true;
    }
    // Slices and handles have no image of a size the TD alone gives.
    if (TDIsSlice(side->elem) || TDHasHandles(side->elem)) return false;
    side->form = Form::Flat;
    side->width = FlatSizeEx(side->elem, nullptr, flag);
    return !(isDestination && side->width <= 0);
}

// A string TD's length word, -1 (variable) for the older form without one.
int32_t StringLengthWord(const TD* td) { return TDSize(td) >= 8 ? TDGetI32(td, 4) : -1; }

uint8_t* Bytes(LStrHandle h) { return (*h)->str; }
int32_t ImageCount(LStrHandle h) { return h ? std::max(0, (*h)->cnt) : 0; }

// Copies count elements of width bytes, reversing each (1, 2 or 4 bytes);
// in and out may be the same place.
void CopyReversed(const uint8_t* in, uint8_t* out, int32_t count, int32_t width) {
    size_t n = static_cast<size_t>(count);
    if (width == 4) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t v;
            memcpy(&v, in + 4 * i, 4);
            v = __builtin_bswap32(v);
            memcpy(out + 4 * i, &v, 4);
        }
    } else if (width == 2) {
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            memcpy(&v, in + 2 * i, 2);
            v = __builtin_bswap16(v);
            memcpy(out + 2 * i, &v, 2);
        }
    } else {
        if (in != out) memmove(out, in, n * static_cast<size_t>(width));
    }
}

// Booleans packed 16 to a big-endian word from bit 15 down are bits taken
// from each byte's top bit down; bytes is the packed size (even).
void PackBooleans(const uint8_t* in, int32_t count, uint8_t* out, int32_t bytes) {
    memset(out, 0, static_cast<size_t>(bytes));
    for (int32_t i = 0; i < count; ++i)
        if (in[i]) out[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
}
void UnpackBooleans(const uint8_t* in, int32_t count, uint8_t* out) {
    for (int32_t i = 0; i < count; ++i) out[i] = (in[i >> 3] >> (7 - (i & 7))) & 1;
}

// The source's elements: their count and where the first lies.
struct Elements {
    int32_t n;
    const uint8_t* first;
};

bool SourceElements(const Side& s, const void* src, Elements* out) {
    if (!s.array) {
        *out = {1, static_cast<const uint8_t*>(src)};
        return true;
    }
    ArrayHandle h = static_cast<ArrayHandle>(const_cast<void*>(src));
    int32_t n = ArrayElemCount(h, s.ndims);
    if (n < 0) return false;
    *out = {n, h ? reinterpret_cast<const uint8_t*>(*h) + AlignDatum(s.elem, 4 * s.ndims) : nullptr};
    return true;
}

// Makes the image handle (into *var, made when null) of count bytes.
MgErr SizeImage(LStrHandle* var, int32_t count) {
    UHandle h = reinterpret_cast<UHandle>(*var);
    if (!h) {
        h = DSNewHandle(count + kLStrHeader);
        if (!h) return mFullErr;
        *var = reinterpret_cast<LStrHandle>(h);
    } else {
        MgErr err = DSSetHSzClr(h, count + kLStrHeader);
        if (err != noErr) return err;
    }
    (**var)->cnt = count;
    return noErr;
}

// The image of direct elements.
MgErr BuildDirectImage(const Side& s, const Elements& e, LStrHandle* var) {
    if (e.n >= kMaxArrayBytes / s.width) return mFullErr;
    int32_t bytes = s.oldBoolean && s.array ? (e.n + 15) / 16 * 2 : e.n * s.width;
    MgErr err = SizeImage(var, bytes);
    if (err != noErr || e.n == 0) return err;
    uint8_t* out = Bytes(*var);
    if (s.oldBoolean && s.array) {
        PackBooleans(e.first, e.n, out, bytes);
    } else if (s.oldBoolean) {
        out[0] = *e.first ? 0x80 : 0;
        out[1] = 0;
    } else {
        CopyReversed(e.first, out, e.n, s.width);
    }
    return noErr;
}

// Whether element TDs of this code can flatten into more bytes than the TD
// alone gives (OLE variants, clusters holding them); numbers cannot.
bool MayOutgrowTDSize(const TD* elem) { return !TDIsNumericCode(TDCode(elem)); }

// The image of flattened elements, each written after the last.
MgErr BuildFlatImage(const Side& s, const Elements& e, int32_t flag, LStrHandle* var) {
    int32_t f = s.width;
    if (f <= 0) return SizeImage(var, 0);
    if (e.n >= kMaxArrayBytes / f) return mFullErr;
    int32_t stride = DataSize(s.elem);
    if (MayOutgrowTDSize(s.elem))
        for (int32_t i = 0; i < e.n; ++i)
            if (FlatSizeEx(s.elem, e.first + static_cast<int64_t>(i) * stride, flag) > f) return mgArgErr;
    MgErr err = SizeImage(var, e.n * f);
    if (err != noErr) return err;
    uint8_t* out = Bytes(*var);
    uint8_t* p = out;
    for (int32_t i = 0; i < e.n; ++i) p = FlattenDataEx(p, s.elem, e.first + static_cast<int64_t>(i) * stride, flag);
    // A union's selected element may take fewer bytes than its largest.
    memset(p, 0, static_cast<size_t>(out + static_cast<int64_t>(e.n) * f - p));
    return noErr;
}

// An enum value at or beyond its item count becomes the last item.
void ClampEnum(const TD* elem, uint8_t* p, int32_t width) {
    if (!TDIsEnumCode(TDCode(elem))) return;
    uint32_t items = TDGetU16(elem, 4), v = 0;
    memcpy(&v, p, static_cast<size_t>(width));  // little-endian: the low bytes
    if (v >= items) {
        uint32_t last = items - 1;
        memcpy(p, &last, static_cast<size_t>(width));
    }
}

// Puts a direct element back into the machine's order, clamped.
void FixElement(const TD* elem, uint8_t* p, int32_t width) {
    if (width == 4) RevBL(p);
    else if (width == 2) SwapBW(p);
    ClampEnum(elem, p, width);
}

// A named refnum from the source string as its name.
void CastToNamedRefnum(const Side& d, LStrHandle image, void* dst) {
    static const int32_t kNoName = 0;
    memset(dst, 0, 4);
    const uint8_t* name = image ? reinterpret_cast<const uint8_t*>(*image) : reinterpret_cast<const uint8_t*>(&kNoName);
    RefObjObtain(name, dst, d.elem);  // not reported: a failed obtain leaves 0
}

MgErr FillDirect(const Side& d, LStrHandle image, int32_t b, void* dst) {
    int32_t s = DataSize(d.elem);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (!d.array) {
        if (d.oldBoolean) {
            *out = b >= 1 && (Bytes(image)[0] & 0x80) ? 1 : 0;
            return noErr;
        }
        int32_t m = std::min(b, s);
        if (m < s) memset(out, 0, static_cast<size_t>(s));
        if (m > 0) memcpy(out, Bytes(image), static_cast<size_t>(m));
        FixElement(d.elem, out, s);
        return noErr;
    }
    UHandle* var = static_cast<UHandle*>(dst);
    int32_t hdr = AlignDatum(d.elem, 4);
    if (d.oldBoolean) {
        if (b >= kMaxArrayBytes / 8) return mFullErr;
        int32_t count = 8 * b;
        MgErr err = DSSetHSzOrNew(var, hdr + count);
        if (err != noErr) return err;
        UnpackBooleans(image ? Bytes(image) : nullptr, count, **var + hdr);
        reinterpret_cast<int32_t*>(**var)[0] = count;
        return noErr;
    }
    MgErr err = DSSetHSzOrNew(var, hdr + b);
    if (err != noErr) return err;
    // The image is read only now: it may be the destination's own block.
    int32_t count = s > 0 ? b / s : 0;
    if (b > 0) memmove(**var + hdr, Bytes(image), static_cast<size_t>(b));
    reinterpret_cast<int32_t*>(**var)[0] = count;
    uint8_t* first = **var + hdr;
    CopyReversed(first, first, count, s);
    if (TDIsEnumCode(TDCode(d.elem)))
        for (int32_t i = 0; i < count; ++i) ClampEnum(d.elem, first + static_cast<int64_t>(i) * s, s);
    return noErr;
}

MgErr FillFlat(const Side& d, LStrHandle image, int32_t b, int32_t flag, void* dst) {
    static const uint8_t kNothing[1] = {0};
    const uint8_t* in = image ? Bytes(image) : kNothing;
    int32_t f = d.width, m = b / f, s = DataSize(d.elem);
    if (!d.array) {
        if (m < 1) memset(dst, 0, static_cast<size_t>(s));
        UnFlatten(in, 0, d.elem, dst, b, flag);
        return noErr;
    }
    int32_t hdr = AlignDatum(d.elem, 4);
    int64_t block = hdr + static_cast<int64_t>(m) * s;
    if (block >= kMaxArrayBytes) return mFullErr;
    UHandle* var = static_cast<UHandle*>(dst);
    MgErr err = DSSetHSzOrNew(var, static_cast<int32_t>(block));
    if (err != noErr) return err;
    reinterpret_cast<int32_t*>(**var)[0] = m;
    // Zeroed first: a union's selector picks what is read.
    memset(**var + hdr, 0, static_cast<size_t>(block - hdr));
    int32_t offset = 0, remaining = b;
    for (int32_t i = 0; i < m && remaining > 0; ++i) {
        int32_t used = UnFlatten(in, offset, d.elem, **var + hdr + static_cast<int64_t>(i) * s, remaining, flag);
        offset += used;
        remaining -= used;
    }
    return remaining < 0 ? mgArgErr : noErr;
}

// The cast on classified sides; dst a local handle variable for a
// string or array destination.
MgErr CastInto(const Side& s, const Side& d, const void* src, void* dst, int32_t flag) {
    Elements e{0, nullptr};
    if (s.form != Form::String && !SourceElements(s, src, &e)) return mFullErr;
    if (s.form != Form::String && e.n > 0 && !e.first) return mgArgErr;

    // The image: the source string itself, else built in the destination
    // string's own handle when that may change size, else in a new one.
    LStrHandle image = nullptr;
    bool ownImage = false;
    LStrHandle* dstString = d.form == Form::String ? static_cast<LStrHandle*>(dst) : nullptr;
    int32_t dstLength = dstString ? StringLengthWord(d.td) : -1;
    if (s.form == Form::String) {
        image = static_cast<LStrHandle>(const_cast<void*>(src));
    } else {
        bool inDestination = dstString && dstLength == -1;
        LStrHandle* var = inDestination ? dstString : &image;
        MgErr err = s.form == Form::Direct ? BuildDirectImage(s, e, var) : BuildFlatImage(s, e, flag, var);
        if (inDestination) {
            image = *dstString;
        } else {
            ownImage = true;
        }
        if (err != noErr) {
            if (ownImage && image) DSDisposeHandle(reinterpret_cast<UHandle>(image));
            return err;
        }
    }

    int32_t b = ImageCount(image);
    MgErr err = noErr;
    if (d.form == Form::String) {
        if (dstLength != -1) {
            err = CopyToBoundedString(image, dstString, dstLength);
        } else if (image != *dstString) {
            err = CopyLStrHandle(image, dstString);
        }
    } else if (d.form == Form::Direct) {
        bool named = !d.array && TDCode(d.elem) == tc::Refnum && TDCode(s.td) == tc::String;
        uint32_t kind = named ? TDGetU16(d.elem, 4) : 0;
        if (named && (kind == 14 || kind == 15)) {
            CastToNamedRefnum(d, image, dst);
        } else {
            err = FillDirect(d, image, b, dst);
        }
    } else {
        err = FillFlat(d, image, b, flag, dst);
    }
    if (ownImage && image) DSDisposeHandle(reinterpret_cast<UHandle>(image));
    return err;
}

}  // namespace

extern "C" {

MgErr TypeCastData(const TD* const* srcBlock, int32_t srcOffset, const TD* const* dstBlock, int32_t dstOffset,
                   const void* src, void* dst, int32_t flags) {
    if (!src) {
        if (!dstBlock || !dst) return mgArgErr;
        const TD* dtd = TDFromRef(dstBlock, dstOffset);
        int32_t size = DataSize(dtd);
        DisposeData(dtd, dst, static_cast<uint8_t*>(dst) + size);
        memset(dst, 0, static_cast<size_t>(size));
        return noErr;
    }
    return TypeCastDataEx(srcBlock, srcOffset, dstBlock, dstOffset, src, dst, (flags >> kOldBooleanFlagBit) & 1);
}

MgErr TypeCastDataEx(const TD* const* srcBlock, int32_t srcOffset, const TD* const* dstBlock, int32_t dstOffset,
                     const void* src, void* dst, int32_t flag) {
    if (!srcBlock || !dstBlock || !dst) return mgArgErr;
    flag &= 1;
    Side s, d;
    if (!Classify(TDFromRef(srcBlock, srcOffset), false, flag, &s) ||
        !Classify(TDFromRef(dstBlock, dstOffset), true, flag, &d))
        return mgArgErr;
    // A destination handle in packed data may lie at any address: the
    // cast works on a local copy of it.
    void* dstData = dst;
    UHandle local = nullptr;
    bool handleDst = d.form == Form::String || d.array;
    if (handleDst) {
        memcpy(&local, dst, sizeof local);
        dst = &local;
    }
    MgErr err = CastInto(s, d, src, dst, flag);
    if (handleDst) memcpy(dstData, &local, sizeof local);
    return err;
}

}  // extern "C"

const CallbackSlot kTypeCastSlots[] = {{495, RoutineOf(TypeCastData)}};
const int32_t kTypeCastSlotCount = static_cast<int32_t>(sizeof kTypeCastSlots / sizeof kTypeCastSlots[0]);
