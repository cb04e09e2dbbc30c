// The entry of coercion (coerce.h): the source code's table, numbers and
// enums, strings and string slices, clusters, unions, blocks, refnums, the
// variant, waveform and OLE hooks, and a waveform read as its samples.
// Arrays, slices and strided blocks are in coercearray.cpp.
#include "qvsource/data/coerce.h"

#include <algorithm>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/numkind.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/olevariant.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/desktopcalls.h"

using dataops::Report;

namespace {

// A pairing the TD comparison should have refused: reported, nothing done.
MgErr Mismatch(int32_t line, const char* msg) {
    // The caller passes its own __LINE__, so the report names the case that refused the pair.
    Report(line, msg);
    return mgArgErr;
}

// ---- numbers and enums ----

// A numeric code's kind: enums as U8, U16, U32, unit numbers as their kind.
inline NumKind KindOf(uint32_t code) { return static_cast<NumKind>(code & ~0x10u); }
inline bool KindIsNumber(NumKind k) { return k >= kNumI8 && k <= kNumCExt; }

// Enum values are worked out as U16 here and then stored at the width of the destination's kind.
void StoreU16(uint16_t v, NumKind kind, void* dst) { ConvertNum(kNumU16, &v, kind, dst); }

// An enum source whose names differ from the destination's: by name.
void EnumByName(const TD* s, const TD* d, const void* src, void* dst) {
    NumKind dk = KindOf(TDCode(d));
    uint16_t v;
    ConvertNum(KindOf(TDCode(s)), src, kNumU16, &v);
    int32_t sn = TDGetU16(s, 4), dn = TDGetU16(d, 4);
    // A value past the source's last item has no name to look up and becomes item 0.
    if (v >= sn) return StoreU16(0, dk, dst);
    int16_t found = TDEnumFindItem(TDEnumItem(s, v), d);
    if (found >= 0) return StoreU16(static_cast<uint16_t>(found), dk, dst);
    // A name the destination lacks keeps its number if the destination has that many items, else
    // it becomes 0. From {A, B, X} into {B, A}, A (0) becomes 1 by name, while X (2) is not found
    // and, as 2 is not below 2, becomes 0.
    StoreU16(v < dn ? v : 0, dk, dst);
}

// Any other number into an enum: pinned to the last item.
void IntoEnum(const TD* d, NumKind sk, const void* src, void* dst) {
    int32_t v;
    // Signed sources go through I16 so that a negative value is seen as negative and becomes item
    // 0; read as unsigned it could land on the last item.
    if (NumKindClass(sk) == kNumClassSigned) {
        int16_t w;
        ConvertNum(sk, src, kNumI16, &w);
        v = std::max<int32_t>(0, w);
    } else {
        uint16_t w;
        ConvertNum(sk, src, kNumU16, &w);
        v = w;
    }
    int32_t count = TDGetU16(d, 4);
    // With 3 items a value of 7 becomes 2. An enum without items gives 0, as the outer max keeps
    // count - 1 from going negative.
    if (v >= count) v = std::max(0, count - 1);
    StoreU16(static_cast<uint16_t>(v), KindOf(TDCode(d)), dst);
}

MgErr CoerceNumber(const TD* s, const TD* d, const void* src, void* dst) {
    uint32_t sc = TDCode(s), dc = TDCode(d);
    if (!TDIsNumericCode(dc)) return Mismatch(__LINE__, "CoerceData: a number into a code that is not one");
    NumKind sk = KindOf(sc), dk = KindOf(dc);
    if (!KindIsNumber(sk) || !KindIsNumber(dk))
        return Mismatch(__LINE__, "CoerceData: a numeric code without a numeric kind");
    if (TDIsEnumCode(dc)) {
        // Two enums with the same items need no name lookup and take the numeric path, which still
        // pins the value to the last item.
        if (TDIsEnumCode(sc) && TDEnumItemsDiffer(s, d)) EnumByName(s, d, src, dst);
        else IntoEnum(d, sk, src, dst);
    } else if (sc == dc) {
        // Equal codes are copied as raw bytes, so the value goes through no conversion.
        memcpy(dst, src, static_cast<size_t>(NumKindSize(sk)));
    } else {
        ConvertNum(sk, src, dk, dst);
    }
    return noErr;
}

// ---- strings ----

// A slice cut by the slice TD's length word; never past the bytes it had.
void ClampStrSlice(StrSlice* sl, int32_t L) {
    // The low 31 bits of a bounded word are the limit: 10 cuts a slice of 25 bytes to 10 and
    // leaves one of 4 alone. A negative word that is not bounded sets no limit.
    if (dataops::StrBounded(L)) sl->length = std::min(sl->length, L & 0x7FFFFFFF);
    else if (L >= 0) sl->length = std::min(sl->length, L);
}

// The slice points into the string's own block and nothing is copied, so it holds only while that
// block stays in place and unchanged. A null handle gives a null pointer with length 0.
MgErr StringToSlice(const TD* d, LStrHandle h, StrSlice* out) {
    out->bytes = h ? (*h)->str : nullptr;
    out->length = h ? std::max(0, (*h)->cnt) : 0;
    out->kind = 1;
    ClampStrSlice(out, dataops::StrLengthWord(d));
    return noErr;
}

MgErr CoerceString(const TD* s, const TD* d, const void* src, void* dst) {
    uint32_t sc = TDCode(s), dc = TDCode(d);
    LStrHandle h = *static_cast<const LStrHandle*>(src);
    if (dc == tc::StrSlice) {
        if (sc != tc::String) return Mismatch(__LINE__, "CoerceData: a string slice from a code that has none");
        return StringToSlice(d, h, static_cast<StrSlice*>(dst));
    }
    if (dc != tc::String && dc != tc::String33 && dc != tc::DAQChannel)
        return Mismatch(__LINE__, "CoerceData: a string into a code that is not one");
    // 0x30 and 0x37 meet; 0x33 only itself, though its data is the same handle.
    bool pair = sc == dc || (sc != tc::String33 && dc != tc::String33);
    // This is only reported; the copy below still runs, since all three codes hold a string
    // handle.
    if (!pair) Report(__LINE__, "CoerceData: strings of codes that do not meet");
    int32_t L = dataops::StrLengthWord(d);
    LStrHandle* out = static_cast<LStrHandle*>(dst);
    // A length word of -1 means no length is set, and the string is copied whole.
    return L != -1 ? CopyToBoundedString(h, out, L) : CopyString(h, out);
}

MgErr CoerceStrSlice(const TD* d, const StrSlice* src, void* dst) {
    uint32_t dc = TDCode(d);
    int32_t L = dataops::StrLengthWord(d);
    if (dc == tc::String) {
        LStrHandle* out = static_cast<LStrHandle*>(dst);
        return L != -1 ? CopyStrSliceToBoundedString(src, out, L) : CopyStrSliceToLStr(src, out);
    }
    if (dc != tc::StrSlice) return Mismatch(__LINE__, "CoerceData: a string slice into a code that takes none");
    StrSlice* out = static_cast<StrSlice*>(dst);
    *out = *src;
    // The clamp works on the destination's copy, so the source slice keeps its length, while both
    // go on pointing at the same bytes.
    ClampStrSlice(out, L);
    return noErr;
}

// ---- clusters and unions ----

MgErr CoerceCluster(const TD* s, const TD* d, const uint8_t* src, uint8_t* dst) {
    int32_t n = TDGetU16(s, 4), m = TDGetU16(d, 4);
    // Differing counts are reported, yet the elements both sides have are still converted; extra
    // destination elements are left untouched.
    if (n != m) Report(__LINE__, "CoerceData: clusters of different element counts");
    // The element TDs lie back to back after the cluster's own header, so adding TDSize leads from
    // one to the next.
    const TD* se = s + 6;
    const TD* de = d + 6;
    int32_t so = 0, dof = 0;
    for (int32_t i = 0; i < std::min(n, m); ++i, se += TDSize(se), de += TDSize(de)) {
        // Each side keeps its own offset, because the same element can differ in size and
        // alignment: an I16 going into a DBL moves the source on by 2 bytes and the destination by
        // 8.
        so = AlignDatum(se, so);
        dof = AlignDatum(de, dof);
        MgErr err = CoerceData(se, de, src + so, dst + dof);
        // Elements converted before the failure stay converted; there is no roll-back.
        if (err != noErr) return err;
        so += DataSize(se);
        dof += DataSize(de);
    }
    return noErr;
}

MgErr CoerceUnion(const TD* s, const TD* d, const uint8_t* src, uint8_t* dst) {
    if (TDGetU16(s, 4) != TDGetU16(d, 4)) Report(__LINE__, "CoerceData: unions of different element counts");
    const TD* se = dataops::SelectedElement(s, src);
    if (!se) return noErr;
    int16_t sel = dataops::Selector(src);
    // Tested before the destination is disposed, so a selector it cannot take leaves its old data
    // intact.
    if (sel >= TDGetU16(d, 4)) return mgArgErr;  // no element of that index to take it
    // The old data may belong to another element, whose bytes would be misread as the new
    // element's handles. It is disposed by the union's own TD and zeroed before the new element is
    // written.
    if (TDHasDataHandles(d)) {
        int32_t size = DataSize(d);
        DisposeData(d, dst, dst + size);
        memset(dst, 0, static_cast<size_t>(size));
    }
    return CoerceData(se, NthTDPtr(d, sel), src, dst);
}

// ---- waveforms ----

// Waveforms of other kinds until the waveform component converts them:
// the inner clusters element by element, so samples saturate.
MgErr CoerceWaveform(const TD* s, const TD* d, const void* src, void* dst) {
    // A hook that differs from the default one means a converter is installed, and it gets the
    // whole records together with both kinds. Otherwise the inner clusters go back through
    // CoerceData.
    if (gDataHooks.convertMeasureData != kDefaultDataHooks.convertMeasureData)
        return ConvertMeasureData(src, dst, WDTKind(s), WDTKind(d));
    return CoerceData(TDSkipNamedAndWDT(s).Get(), TDSkipNamedAndWDT(d).Get(), src, dst);
}

// A waveform read as its samples: a number gets the last sample of the
// analog kinds, anything else the sample array itself.
MgErr WaveformSamples(const TD* s, const TD* d, const uint8_t* src, void* dst) {
    const TD* inner = TDSkipNamedAndWDT(s).Get();
    // The walk below needs three elements in the order t0, dt, samples, so a shorter cluster is
    // refused before their TDs are read.
    if (TDCode(inner) != tc::Cluster || TDGetU16(inner, 4) < 3)
        return Mismatch(__LINE__, "CoerceData: a waveform without its samples");
    const TD* t0 = inner + 6;
    const TD* dt = t0 + TDSize(t0);
    const TD* y = TDSkipNamed(dt + TDSize(dt)).Get();
    // Finds the samples' offset by the same align-then-add steps as CoerceCluster. If t0 and dt
    // take 8 bytes each, the samples' handle is at 16.
    int32_t off = AlignDatum(y, AlignDatum(dt, AlignDatum(t0, 0) + DataSize(t0)) + DataSize(dt));
    ArrayHandle h = *reinterpret_cast<const ArrayHandle*>(src + off);
    // Without a sample array there is no value to pass on, so the destination is reset by its own
    // type.
    if (!h) return ResetData(d, dst);
    int16_t kind = WDTKind(s);
    bool analog = kind == 1 || kind == 2 || kind == 4;
    // Digital waveforms, and destinations that are not numbers, get the sample array coerced as a
    // whole; only an analog waveform going into a number reaches the lines below.
    if (!analog || !TDIsNumericCode(TDCode(d))) return CoerceData(y, d, src + off, dst);
    if (TDCode(y) != tc::Array) return Mismatch(__LINE__, "CoerceData: waveform samples that are not an array");
    int32_t n = dataops::ArrayLiveCount(y, h, __LINE__);
    // Must come before the address is worked out, as n - 1 would point into the array's header.
    if (n == 0) return ResetData(d, dst);
    const TD* e = dataops::ElemTD(y);
    // With 5 samples of 8 bytes, the last one starts 32 bytes past the array's header.
    const uint8_t* last = reinterpret_cast<const uint8_t*>(*h) + ArrayHeaderSize(y) + (n - 1) * DataSize(e);
    return CoerceData(e, d, last, dst);
}

// ---- refnums, blocks, OLE variants ----

MgErr CoerceRefnum(const TD* s, const TD* d, const void* src, void* dst) {
    if (TDCode(d) != tc::Refnum) return Mismatch(__LINE__, "CoerceData: a refnum into a code that is not one");
    uint32_t sk = TDGetU16(s, 4), dk = TDGetU16(d, 4);
    // A source of kind 0 goes into any refnum without a report. Other differing kinds are
    // reported, but the value is copied all the same.
    if (sk != 0 && sk != dk) Report(__LINE__, "CoerceData: refnums of different kinds");
    memcpy(dst, src, 4);
    return noErr;
}

MgErr CoerceBlock(const TD* s, const TD* d, const void* src, void* dst) {
    uint32_t sc = TDCode(s), dc = TDCode(d);
    if (sc == tc::FixedBlock || sc == tc::OpaqueBlock) {
        if (dc != sc) return Mismatch(__LINE__, "CoerceData: a block into another code");
        int32_t n = TDGetI32(s, 4);
        // The bytes are moved unconverted, so both blocks must have the same size, and a negative
        // size must not reach the cast to size_t.
        if (n != TDGetI32(d, 4) || n < 0) return mgArgErr;
        memmove(dst, src, static_cast<size_t>(n));
        return noErr;
    }
    constexpr int32_t kIncompatible = kTDDiffCount | kTDDiffUnits | kTDDiffDims | kTDDiffIncompatible |
                                      kTDDiffCoercible | kTDDiffLength;  // 0x1718
    // Either wrap code goes into either one. The comparison may return other difference bits as
    // well; just those in the mask stop the copy.
    if ((dc != tc::Wrap61 && dc != tc::Wrap62) || (TDCompareVariantOK(s, d) & kIncompatible))
        return Mismatch(__LINE__, "CoerceData: wrapped data of incompatible types");
    memmove(dst, src, static_cast<size_t>(DataSize(d)));
    return noErr;
}

// Narrows a pointer to the 32-bit word that OleVarCoerce takes, which loses nothing only where
// pointers are 4 bytes, as the 16-byte ChartHistory also requires.
uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

MgErr CoerceOle(const TD* s, const TD* d, const void* src, void* dst) {
    if (TDCode(d) == tc::OleVariant && TDGetU16(d, 4) == 1) return OleVarCoerce(Word(s), Word(d), Word(src), Word(dst));
    return ConvertToQvData(src, dst, d);
}

}  // namespace

// The recursive centre of coercion: clusters, unions and waveforms call it again for their parts,
// so each nested pair passes the same checks. It strips names, deals with the pairs that cut
// across codes, then switches on the source code, and each case checks the destination's code or
// leaves that to its helper.
extern "C" MgErr CoerceData(const TD* srcTD, const TD* dstTD, const void* src, void* dst) {
    if (!srcTD || !dstTD || !src || !dst) return mgArgErr;
    const TD* s = TDSkipNamed(srcTD).Get();
    const TD* d = TDSkipNamed(dstTD).Get();
    uint32_t sc = TDCode(s), dc = TDCode(d);
    const uint8_t* sp = static_cast<const uint8_t*>(src);
    uint8_t* dp = static_cast<uint8_t*>(dst);
    // Any other source can be put into a variant, so this comes before the numeric path and the
    // switch, which would refuse the pair.
    if (dc == tc::QvVariant && sc != tc::QvVariant)
        return SetQvVariantFromData(src, &s, 0, static_cast<QvVariant**>(dst));
    // Numbers and enums leave here, which is why the switch has no case for them.
    if (TDIsNumericCode(sc)) return CoerceNumber(s, d, src, dst);
    bool arrays = (sc == tc::Array || sc == tc::ArraySlice) && (dc == tc::Array || dc == tc::ArraySlice);
    // Checked once for all four pairings of arrays and slices, before the cases below touch the
    // destination.
    if (arrays && dataops::NDims(s) != dataops::NDims(d))
        return Mismatch(__LINE__, "CoerceData: arrays of different dimension counts");
    switch (sc) {
        case tc::Void:
            if (dc != tc::Void) return Mismatch(__LINE__, "CoerceData: void into data");
            return noErr;
        case tc::Boolean:
            if (dc != tc::Boolean) return Mismatch(__LINE__, "CoerceData: a Boolean into another code");
            *dp = *sp;
            return noErr;
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return CoerceString(s, d, src, dst);
        case tc::AZHandle:
            if (dc != tc::AZHandle) return Mismatch(__LINE__, "CoerceData: a handle into another code");
            // The mismatch is reported, but the handle is still copied.
            if (TDGetU16(s, 4) != TDGetU16(d, 4)) Report(__LINE__, "CoerceData: handles of different types");
            return CopyAZHandle(*static_cast<const UHandle*>(src), static_cast<UHandle*>(dst));
        case tc::Path:
            if (dc != tc::Path) return Mismatch(__LINE__, "CoerceData: a path into another code");
            return CopyPathHandle(*static_cast<const Path*>(src), static_cast<Path*>(dst));
        case tc::StrSlice: return CoerceStrSlice(d, static_cast<const StrSlice*>(src), dst);
        case tc::Array:
            if (dc == tc::Array)
                return CoerceArray(s, d, *static_cast<const ArrayHandle*>(src), static_cast<ArrayHandle*>(dst));
            if (dc != tc::ArraySlice) return Mismatch(__LINE__, "CoerceData: an array into another code");
            ArrayToSliceView(s, d, *static_cast<const ArrayHandle*>(src), static_cast<ArraySlice*>(dst));
            return noErr;
        case tc::ArraySlice:
            if (dc == tc::Array)
                return CoerceSliceToArray(s, d, static_cast<const ArraySlice*>(src), static_cast<ArrayHandle*>(dst));
            if (dc != tc::ArraySlice) return Mismatch(__LINE__, "CoerceData: an array slice into another code");
            SliceToSliceView(s, d, static_cast<const ArraySlice*>(src), static_cast<ArraySlice*>(dst));
            return noErr;
        case tc::Cluster:
            if (dc != tc::Cluster) return Mismatch(__LINE__, "CoerceData: a cluster into another code");
            return CoerceCluster(s, d, sp, dp);
        case tc::Union:
            if (dc != tc::Union) return Mismatch(__LINE__, "CoerceData: a union into another code");
            return CoerceUnion(s, d, sp, dp);
        case tc::QvVariant:
            if (dc == tc::QvVariant)
                return CopyQvVariant(*static_cast<QvVariant* const*>(src), static_cast<QvVariant**>(dst));
            // A variant going into any other type is unpacked by the destination's TD, so the type
            // check is left to that call.
            return GetQvVariantData(*static_cast<QvVariant* const*>(src), dst, &d, 0);
        case tc::WDT:
            if (dc == tc::WDT) return CoerceWaveform(s, d, src, dst);
            // A destination that is not a waveform gets the samples, so a waveform can go into an
            // array or a number.
            return WaveformSamples(s, d, sp, dst);
        case tc::FixedBlock:
        case tc::OpaqueBlock:
        case tc::Wrap61:
        case tc::Wrap62: return CoerceBlock(s, d, src, dst);
        case tc::Refnum: return CoerceRefnum(s, d, src, dst);
        case tc::OleVariant: return CoerceOle(s, d, src, dst);
        case tc::ConPane:
        // Returns noErr after the report, so a cluster holding such an element goes on to its next
        // one instead of stopping.
        case tc::CodeF2: Report(__LINE__, "CoerceData: a connector pane met as data"); return noErr;
        default: return Mismatch(__LINE__, "CoerceData: a code that coercion does not take");
    }
}
