// The hook table of variants, waveforms, OLE variants and RefObjs, with
// the stand-ins that serve until their components fill it (datahooks.h).
#include "qvsource/data/datahooks.h"

#include <cstring>

#include "mgsource/diag.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/placeholders.h"

const uint8_t kEmptyVariantFlat[kEmptyVariantFlatSize] = {0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};

namespace {

constexpr char kSrc[] = "data";

// The empty form as the readers see it with flag 0x10 (native order).
constexpr uint8_t kEmptyVariantNative[kEmptyVariantFlatSize] = {12, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t kFlagNativeOrder = 0x10;

const uint8_t* EmptyForm(int32_t flags) {
    return (flags & kFlagNativeOrder) ? kEmptyVariantNative : kEmptyVariantFlat;
}

// ---- variants: always the empty (null) variant ----
MgErr VariantInit(QvVariant** v) {
    *v = nullptr;
    return noErr;
}
int32_t VariantDestroy(QvVariant** v) {
    *v = nullptr;
    return 0;
}
int32_t VariantClear(QvVariant**) { return 0; }
int32_t VariantIsEmpty(const QvVariant* v) { return v == nullptr; }
int32_t VariantMemSize(const QvVariant*) { return 0; }
MgErr VariantCopy(const QvVariant*, QvVariant** dst) {
    if (!dst) return mgArgErr;
    *dst = nullptr;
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
    int32_t overrun = static_cast<int32_t>(static_cast<uint32_t>(remaining) + 1);
    if (remaining < kEmptyVariantFlatSize || memcmp(in, EmptyForm(flags), kEmptyVariantFlatSize) != 0)
        return overrun;
    if (v) *v = nullptr;
    return kEmptyVariantFlatSize;
}
MgErr VariantRead(QvVariant** v, DataReadProc read, void* context, int32_t flags) {
    uint8_t form[kEmptyVariantFlatSize];
    MgErr err = read(form, 4, context);
    if (err != noErr) return err;
    if (!v) {
        uint32_t t;
        memcpy(&t, form, 4);
        if (!(flags & kFlagNativeOrder)) t = __builtin_bswap32(t);
        if (static_cast<int32_t>(t) < 4) return mgArgErr;
        return read(nullptr, static_cast<int32_t>(t) - 4, context);
    }
    if (memcmp(form, EmptyForm(flags), 4) != 0) return mgArgErr;
    err = read(form + 4, kEmptyVariantFlatSize - 4, context);
    if (err != noErr) return err;
    if (memcmp(form, EmptyForm(flags), kEmptyVariantFlatSize) != 0) return mgArgErr;
    *v = nullptr;
    return noErr;
}

// ---- waveforms: their inner cluster ----
MgErr WaveformInit(const TD* wdt, void* data, int32_t mode) {
    const TD* inner = TDSkipNamedAndWDT(wdt).Get();
    if (mode == kDataInflateMode) return InflateData(&inner, 0, data);
    return InitData(inner, data);
}
int32_t WaveformIsDefault(const TD* wdt, const void* data) {
    return IsDefaultData(TDSkipNamedAndWDT(wdt).Get(), data);
}
// Copies between waveforms of one kind; another kind pair comes with the
// waveform component.
MgErr WaveformConvert(const void* src, void* dst, int16_t sk, int16_t dk) {
    if (sk < 1 || sk > 4 || dk < 1 || dk > 4) {
        DBAssert(kSrc, __LINE__, "ConvertMeasureData: waveform kind out of range", kEmptyCtx);
        return mgArgErr;
    }
    if (sk == 4) sk = 1;
    if (dk == 4) dk = 1;
    if (sk != dk) return mgNotSupported;
    const TD* wdt = TDArrayElemTD(BuiltinWaveformArrayTDs[sk - 1]).Get();
    return CopyData(TDSkipNamedAndWDT(wdt).Get(), src, dst);
}

// ---- OLE variants: the placeholders' hooks ----
uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
MgErr OleInit(void* value) { return OleVarInitData(value); }
int32_t OleIsDefault(const void*) { return 0; }
MgErr OleFree(void* value) { return OleVarFreeData(value); }
int32_t OleShrink(void* value) { return OleVarShrinkData(value); }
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

const DataHooks kDefaultDataHooks = {
    VariantInit,    VariantDestroy, VariantClear,     VariantIsEmpty,    VariantMemSize, VariantCopy,
    VariantSet,     VariantGet,     VariantFlatten,   VariantUnflatten,  VariantRead,    WaveformInit,
    WaveformIsDefault, WaveformConvert, OleInit,      OleIsDefault,      OleFree,        OleShrink,
    OleCopy,        OleFlatten,     OleUnflatten,     NoRefObjValue,     NoRefObjData,   NoRefObjObtain,
};

DataHooks gDataHooks = kDefaultDataHooks;

int16_t WDTKind(const TD* wdt) { return TDGetI16(TDSkipNamed(wdt).Get(), 4); }

extern "C" {

MgErr CopyQvVariant(const QvVariant* src, QvVariant** dst) { return gDataHooks.copyQvVariant(src, dst); }
MgErr SetQvVariantFromData(const void* data, const TD* const* tdBlock, int32_t tdOffset, QvVariant** dst) {
    return gDataHooks.setQvVariantFromData(data, tdBlock, tdOffset, dst);
}
MgErr GetQvVariantData(const QvVariant* v, void* dst, const TD* const* tdBlock, int32_t tdOffset) {
    return gDataHooks.getQvVariantData(v, dst, tdBlock, tdOffset);
}
MgErr ConvertMeasureData(const void* src, void* dst, int16_t srcKind, int16_t dstKind) {
    return gDataHooks.convertMeasureData(src, dst, srcKind, dstKind);
}
int32_t RefObjGetValue(const void* refnum) { return gDataHooks.refObjGetValue(refnum); }
const uint8_t* RefObjGetDataPtr(const void* refnum) { return gDataHooks.refObjGetDataPtr(refnum); }
MgErr RefObjObtain(const uint8_t* countedName, void* refnumOut, const TD* refnumTD) {
    return gDataHooks.refObjObtain(countedName, refnumOut, refnumTD);
}

}  // extern "C"
