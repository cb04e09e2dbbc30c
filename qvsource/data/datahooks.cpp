// The hook table of variants, waveforms, OLE variants and RefObjs, with
// the stand-ins that serve until their components fill it, and the
// waveform hooks of measuredata (datahooks.h).
#include "qvsource/data/datahooks.h"

#include <cstring>

#include "qvsource/data/dataops.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/olevariant.h"

// Supplies the default hooks and the live table, gDataHooks, which starts as a copy of them. The
// variant defaults keep no content: they store null, flatten to twelve fixed bytes and read back
// only those. The OLE entries pass on to the OleVar functions, while the RefObj entries report
// that there is none. The C functions at the end look up their entry at each call, so an entry
// replaced in the table takes effect with the next call.
const uint8_t kEmptyVariantFlat[kEmptyVariantFlatSize] = {0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};

namespace {

// The empty form as the readers see it with flag 0x10 (native order).
constexpr uint8_t kEmptyVariantNative[kEmptyVariantFlatSize] = {12, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t kFlagNativeOrder = 0x10;

// Both forms hold the same fields in different byte order: the length 12 reads 0, 0, 0, 12 without
// the flag and 12, 0, 0, 0 with it.
const uint8_t* EmptyForm(int32_t flags) {
    return (flags & kFlagNativeOrder) ? kEmptyVariantNative : kEmptyVariantFlat;
}

// ---- variants: always the empty (null) variant ----
// The variant's pointer may lie at any address in packed data.
void StoreNull(QvVariant** v) {
    QvVariant* none = nullptr;
    memcpy(v, &none, sizeof none);
}
MgErr VariantInit(QvVariant** v) {
    StoreNull(v);
    return noErr;
}
int32_t VariantDestroy(QvVariant** v) {
    StoreNull(v);
    return 0;
}
int32_t VariantClear(QvVariant**) { return 0; }
int32_t VariantIsEmpty(const QvVariant* v) { return v == nullptr; }
int32_t VariantMemSize(const QvVariant*) { return 0; }
MgErr VariantCopy(const QvVariant*, QvVariant** dst) {
    if (!dst) return mgArgErr;
    StoreNull(dst);
    return noErr;
}
// Coercion into or out of a variant is not possible yet; the destination
// stays as it was.
MgErr VariantSet(const void*, const TD* const*, int32_t, QvVariant**) { return mgNotSupported; }
MgErr VariantGet(const QvVariant*, void*, const TD* const*, int32_t) { return mgNotSupported; }
int32_t VariantFlatten(const QvVariant*, uint8_t* out, int32_t) {
    if (out) memcpy(out, kEmptyVariantFlat, kEmptyVariantFlatSize);
    return kEmptyVariantFlatSize;
}
int32_t VariantUnflatten(const uint8_t* in, QvVariant** v, int32_t remaining, int32_t flags) {
    // Added as unsigned because signed overflow is undefined. With 11 bytes remaining the result
    // is 12, more than there was, which tells the caller that the form was not accepted.
    int32_t overrun = static_cast<int32_t>(static_cast<uint32_t>(remaining) + 1);
    // The length is tested first, so the comparison never reads beyond the bytes that remain.
    if (remaining < kEmptyVariantFlatSize || memcmp(in, EmptyForm(flags), kEmptyVariantFlatSize) != 0)
        return overrun;
    if (v) StoreNull(v);
    return kEmptyVariantFlatSize;
}
// Reads in two steps, the length word and then the rest, because passing over a form needs only
// its length. The variant is set after all twelve bytes have matched, so an error leaves it as it
// was.
MgErr VariantRead(QvVariant** v, DataReadProc read, void* context, int32_t flags) {
    uint8_t form[kEmptyVariantFlatSize];
    MgErr err = read(form, 4, context);
    if (err != noErr) return err;
    if (!v) {
        uint32_t t;
        memcpy(&t, form, 4);
        if (!(flags & kFlagNativeOrder)) t = __builtin_bswap32(t);
        // The total counts its own four bytes, so a length of 12 leaves 8 to pass over. Lengths
        // below 4 are refused, as are those with the top bit set, which turn negative here.
        if (static_cast<int32_t>(t) < 4) return mgArgErr;
        return read(nullptr, static_cast<int32_t>(t) - 4, context);
    }
    // Checked before the remaining eight bytes are requested, so a form of another length fails
    // with only its first word consumed.
    if (memcmp(form, EmptyForm(flags), 4) != 0) return mgArgErr;
    err = read(form + 4, kEmptyVariantFlatSize - 4, context);
    if (err != noErr) return err;
    if (memcmp(form, EmptyForm(flags), kEmptyVariantFlatSize) != 0) return mgArgErr;
    StoreNull(v);
    return noErr;
}

// ---- OLE variants: the placeholders' hooks ----
uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
MgErr OleInit(void* value) { return OleVarInitData(value); }
int32_t OleIsDefault(const void*) { return 0; }
MgErr OleFree(void* value) { return OleVarFreeData(value); }
int32_t OleShrink(void* value) { return OleVarShrinkData(value); }
// OleVarCopy takes both addresses as 32-bit numbers, hence the conversion through Word.
MgErr OleCopy(const void* src, void* dst) { return OleVarCopy(Word(src), Word(dst)); }
int32_t OleFlatten(const void* value, uint8_t* out) { return OleVarFlatten(value, out); }
int32_t OleUnflatten(const uint8_t* in, void* value, int32_t remaining) {
    return OleVarUnflatten(Word(in), Word(value), remaining);
}

// ---- RefObjs: none exists yet ----
int32_t NoRefObjValue(const void*) { return 0; }
const uint8_t* NoRefObjData(const void*) { return nullptr; }
MgErr NoRefObjObtain(const uint8_t*, void*, const TD*) { return mgNotSupported; }

}  // namespace

// The entries are matched by position and must follow the field order of DataHooks. The compiler
// would not notice every swap: variantDestroy and variantClear, for instance, have the same
// signature.
const DataHooks kDefaultDataHooks = {
    VariantInit,    VariantDestroy, VariantClear,     VariantIsEmpty,    VariantMemSize, VariantCopy,
    VariantSet,     VariantGet,     VariantFlatten,   VariantUnflatten,  VariantRead,    InitWaveformData,
    IsDefaultWaveformData, ConvertMeasureData, OleInit,      OleIsDefault,      OleFree,        OleShrink,
    OleCopy,        OleFlatten,     OleUnflatten,     NoRefObjValue,     NoRefObjData,   NoRefObjObtain,
};

// A separate copy, so replacing entries here leaves the defaults intact.
DataHooks gDataHooks = kDefaultDataHooks;

// The kind is the signed 16-bit word at byte 4 of the unwrapped TD.
int16_t WDTKind(const TD* wdt) { return TDGetI16(TDSkipNamed(wdt).Get(), 4); }

extern "C" {

MgErr CopyQvVariant(const QvVariant* src, QvVariant** dst) { return gDataHooks.copyQvVariant(src, dst); }
MgErr SetQvVariantFromData(const void* data, const TD* const* tdBlock, int32_t tdOffset, QvVariant** dst) {
    return gDataHooks.setQvVariantFromData(data, tdBlock, tdOffset, dst);
}
MgErr GetQvVariantData(const QvVariant* v, void* dst, const TD* const* tdBlock, int32_t tdOffset) {
    return gDataHooks.getQvVariantData(v, dst, tdBlock, tdOffset);
}
int32_t RefObjGetValue(const void* refnum) { return gDataHooks.refObjGetValue(refnum); }
const uint8_t* RefObjGetDataPtr(const void* refnum) { return gDataHooks.refObjGetDataPtr(refnum); }
MgErr RefObjObtain(const uint8_t* countedName, void* refnumOut, const TD* refnumTD) {
    return gDataHooks.refObjObtain(countedName, refnumOut, refnumTD);
}

}  // extern "C"
