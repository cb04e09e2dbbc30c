// Waveform data: the built-in waveform TDs by kind, the hooks of type code
// 0x54 and the start-up check of the MeasureData layout (measuredata.h).
//
// MeasureData is packed, so its handle and pointer fields are rarely
// aligned: they are read into locals and written back with byte copies,
// and the handle copies get the address of a local.
#include "qvsource/data/measuredata.h"

#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"

namespace {

// Operates on waveform records through fixed byte offsets, while their type descriptors come from
// a built-in table picked by kind. The start-up check walks those descriptors and compares them
// with the offsets that the other routines rely on. Conversion handles the samples first, choosing
// a routine by the two kinds, and then hands the remaining fields to CopyWaveformFields. A
// destination must already be initialised, because the handles it holds are passed on to the copy
// routines and written back.
constexpr char kSrc[] = "measuredata";
constexpr int32_t kRecordSize = static_cast<int32_t>(sizeof(MeasureData));
// Offsets of the cluster's six elements with no padding: the error cluster at 20 takes 1 + 4 + 4
// bytes, so the high-resolution time starts at 29; its 16 bytes put the attributes at 45, and four
// more give 49.
constexpr int32_t kElementOffsets[6] = {0, 8, 16, 20, 29, 45};

bool KindInRange(int16_t kind) { return kind >= 1 && kind <= 4; }

void ReportKind(int32_t line, const char* what) { DBAssert(kSrc, line, what, kEmptyCtx); }

// The first dimension's size, 0 for a null handle.
int32_t FirstDimSize(UHandle h) {
    if (!h) return 0;
    int32_t n;
    memcpy(&n, *h, sizeof n);
    return n;
}

// A DBL truncated toward zero to 64 bits, keeping its low 16 bits; what
// has no 64-bit value (NaN, beyond the range) gives 0.
int16_t DoubleToI16Wrapped(double v) {
    constexpr double kTwo63 = 9223372036854775808.0;
    // Written as a negated range test because every comparison with NaN is false, which sends NaN
    // here too. The cast below would be undefined for such values.
    if (!(v > -kTwo63 && v < kTwo63)) return 0;
    // The result wraps and does not saturate: 70000.9 becomes 70000, then 70000 - 65536 = 4464;
    // -1.5 becomes -1.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}

MgErr ConvertI16ToDBL(UHandle src, UHandle* dst) {
    int32_t n = FirstDimSize(src);
    MgErr err = FlatHandleResize(8, 4, dst, n);
    if (err != noErr || n == 0) return err;
    // The blocks are dereferenced only after the resize, since that call may replace or move the
    // destination. The samples follow the 4-byte dimension size.
    uint8_t* out = reinterpret_cast<uint8_t*>(**dst);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(*src) + 4;
    memcpy(out, &n, 4);
    double* d = reinterpret_cast<double*>(out + 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(in);
    for (int32_t i = 0; i < n; ++i) d[i] = s[i];
    return noErr;
}

// 100 samples go from 4 + 800 bytes to 4 + 200. The count is written only when there are samples;
// an empty source is left to the resize alone.
MgErr ConvertDBLToI16(UHandle src, UHandle* dst) {
    int32_t n = FirstDimSize(src);
    MgErr err = FlatHandleResize(2, 4, dst, n);
    if (err != noErr || n == 0) return err;
    uint8_t* out = reinterpret_cast<uint8_t*>(**dst);
    memcpy(out, &n, 4);
    int16_t* d = reinterpret_cast<int16_t*>(out + 4);
    const double* s = reinterpret_cast<const double*>(reinterpret_cast<const uint8_t*>(*src) + 4);
    for (int32_t i = 0; i < n; ++i) d[i] = DoubleToI16Wrapped(s[i]);
    return noErr;
}

// The samples of one kind into another; kinds are 1-3 here.
MgErr ConvertSamples(UHandle src, UHandle* dst, int16_t sk, int16_t dk) {
    // Kind 4 must have been folded into kind 1 by the caller, or it would land in the default case
    // and be copied as digital: two dimension sizes and one-byte elements, where the analog kinds
    // have one size.
    if (sk == dk) {
        switch (sk) {
            case kWaveformDBL: return CopyNumArrayHandle(4, src, dst, 1, 8);
            case kWaveformI16: return CopyNumArrayHandle(4, src, dst, 1, 2);
            default: return CopyNumArrayHandle(8, src, dst, 2, 1);
        }
    }
    // The caller has refused digital mixed with analog, so the only pairs left are I16 to DBL and
    // DBL to I16.
    if (sk == kWaveformI16) return ConvertI16ToDBL(src, dst);
    return ConvertDBLToI16(src, dst);
}

const TD* InnerCluster(const TD* wdt) { return TDSkipNamedAndWDT(wdt).Get(); }

// One kind's inner cluster against the fixed record; the failures found.
int32_t CheckLayout(int16_t kind) {
    const TD* wdt = nullptr;
    WaveformTD(&wdt, kind);
    const TD* cluster = InnerCluster(wdt);
    int32_t failures = 0;
    if (DataSize(cluster) != kRecordSize) {
        DBPrintf("waveform cluster wrong size");
        ++failures;
    }
    int32_t offset = 0;
    for (int32_t i = 0; i < 6; ++i) {
        const TD* elem = NthTDPtr(cluster, i);
        // The expected offsets are packed, so any padding that the alignment adds shows up here as
        // a failure.
        int32_t aligned = TDAlign(elem, offset);
        if (aligned != kElementOffsets[i]) {
            DBPrintf("waveform cluster alignment failure i=%ld, dso=0x%lx, ofst=0x%lx", static_cast<long>(i),
                     static_cast<long>(aligned), static_cast<long>(kElementOffsets[i]));
            ++failures;
        }
        // Continues from the offset found, not the expected one, so one misplaced element can make
        // later ones fail as well.
        offset = aligned + DataSize(elem);
    }
    return failures;
}

// Only names are skipped, not the WDT itself, because the kind is read from it.
Bool32 IsWaveformOfKind(const TD* td, int16_t kind) {
    if (!td) return 0;
    const TD* t = TDSkipNamed(td).Get();
    return TDCode(t) == tc::WDT && WDTKind(t) == kind;
}

}  // namespace

extern "C" {

MgErr WaveformArrayTD(const TD** out, int16_t kind) {
    if (!out || !KindInRange(kind)) return mgArgErr;
    *out = BuiltinWaveformArrayTDs[static_cast<size_t>(kind - 1)];
    return noErr;
}

MgErr WaveformTD(const TD** out, int16_t kind) {
    const TD* array = nullptr;
    // On failure the caller's holder is left untouched.
    MgErr err = WaveformArrayTD(&array, kind);
    if (err != noErr) return err;
    *out = TDSkipNamed(TDArrayElemTD(array)).Get();
    return noErr;
}

MgErr InitWaveformData(const TD* wdt, void* data, int32_t mode) {
    int16_t kind = WDTKind(wdt);
    if (!KindInRange(kind)) ReportKind(__LINE__, "InitWaveformData: waveform kind out of range");
    const TD* inner = InnerCluster(wdt);
    // InflateData takes a descriptor block and an offset, so the address of the local pointer
    // serves as a block with offset 0.
    MgErr err = mode == kDataInflateMode ? InflateData(&inner, 0, data) : InitData(inner, data);
    // Must follow the initialisation, which fills the whole cluster and would overwrite dt. With a
    // kind out of range the cluster is still initialised but dt is not set.
    if (err == noErr && KindInRange(kind)) MeasureDataSet(data, offsetof(MeasureData, dt), 1.0);
    return err;
}

// Null and empty both count as default for the samples and the source string. A waveform whose dt
// is 0.5 is not default, even if all else is untouched.
Bool32 IsDefaultWaveformData(const TD* wdt, const void* data) {
    int16_t kind = WDTKind(wdt);
    if (!KindInRange(kind)) {
        ReportKind(__LINE__, "IsDefaultWaveformData: waveform kind out of range");
        return IsDefaultData(InnerCluster(wdt), data);
    }
    LStrHandle source = MeasureDataGet<LStrHandle>(data, offsetof(MeasureData, source));
    return MeasureDataGet<double>(data, offsetof(MeasureData, t0)) == 0.0 &&
           MeasureDataGet<double>(data, offsetof(MeasureData, dt)) == 1.0 &&
           FirstDimSize(MeasureDataGet<UHandle>(data, offsetof(MeasureData, samples))) == 0 &&
           MeasureDataGet<uint8_t>(data, offsetof(MeasureData, status)) == 0 &&
           MeasureDataGet<int32_t>(data, offsetof(MeasureData, code)) == 0 && (!source || (*source)->cnt == 0) &&
           gDataHooks.variantIsEmpty(MeasureDataGet<QvVariant*>(data, offsetof(MeasureData, attributes))) != 0;
}

MgErr ConvertMeasureData(const void* src, void* dst, int16_t sk, int16_t dk) {
    if (!KindInRange(sk) || !KindInRange(dk)) {
        ReportKind(__LINE__, "ConvertMeasureData: waveform kind out of range");
        return mgArgErr;
    }
    // Done before the kinds are compared, so that 4 to 1 is a plain copy and not a mismatch.
    if (sk == kWaveformDBL2) sk = kWaveformDBL;
    if (dk == kWaveformDBL2) dk = kWaveformDBL;
    if (sk != dk && (sk == kWaveformDigital || dk == kWaveformDigital)) {
        // Digital samples have no analog reading; nothing is converted.
        ReportKind(__LINE__, "ConvertMeasureData: digital and analog waveforms do not convert");
        return mgArgErr;
    }
    UHandle samples = MeasureDataGet<UHandle>(dst, offsetof(MeasureData, samples));
    MgErr err = ConvertSamples(MeasureDataGet<UHandle>(src, offsetof(MeasureData, samples)), &samples, sk, dk);
    // Written back even after an error, because the conversion may already have changed the handle
    // in the local; the record would otherwise keep the old one.
    MeasureDataSet(dst, offsetof(MeasureData, samples), samples);
    if (err != noErr) return err;
    return CopyWaveformFields(src, dst);
}

MgErr CopyWaveformFields(const void* src, void* dst) {
    // A record copied onto itself would pass its own source and attributes as both ends of the
    // copy.
    if (src == dst) return noErr;
    MeasureDataSet(dst, offsetof(MeasureData, t0), MeasureDataGet<double>(src, offsetof(MeasureData, t0)));
    MeasureDataSet(dst, offsetof(MeasureData, dt), MeasureDataGet<double>(src, offsetof(MeasureData, dt)));
    memcpy(static_cast<uint8_t*>(dst) + offsetof(MeasureData, hiResT0),
           static_cast<const uint8_t*>(src) + offsetof(MeasureData, hiResT0), 16);
    MeasureDataSet(dst, offsetof(MeasureData, status), MeasureDataGet<uint8_t>(src, offsetof(MeasureData, status)));
    MeasureDataSet(dst, offsetof(MeasureData, code), MeasureDataGet<int32_t>(src, offsetof(MeasureData, code)));
    LStrHandle source = MeasureDataGet<LStrHandle>(dst, offsetof(MeasureData, source));
    MgErr err = CopyLStrHandle(MeasureDataGet<LStrHandle>(src, offsetof(MeasureData, source)), &source);
    // Stored before the error test for the same reason as the samples. On an error the plain
    // fields above are already copied, while the attributes are still the destination's own.
    MeasureDataSet(dst, offsetof(MeasureData, source), source);
    if (err != noErr) return err;
    QvVariant* attributes = MeasureDataGet<QvVariant*>(dst, offsetof(MeasureData, attributes));
    err = CopyQvVariant(MeasureDataGet<QvVariant*>(src, offsetof(MeasureData, attributes)), &attributes);
    MeasureDataSet(dst, offsetof(MeasureData, attributes), attributes);
    return err;
}

// A failure raises an alert but start-up goes on, since the result is noErr either way.
MgErr InitMeasureData(void) {
    int32_t failures = CheckLayout(kWaveformDBL) + CheckLayout(kWaveformI16);
    if (failures) {
        static const char kText[] = "MeasureData Alignment check failed.";
        // A length-prefixed string: the length byte 35, then the 35 characters. The space of the
        // terminating zero goes to the length byte.
        uint8_t message[sizeof kText];
        message[0] = static_cast<uint8_t>(sizeof kText - 1);
        memcpy(message + 1, kText, sizeof kText - 1);
        WAlert(message, 1);
    }
    return noErr;
}

Bool32 IsDBLWaveformTD(const TD* td) { return IsWaveformOfKind(td, kWaveformDBL); }
Bool32 IsI16WaveformTD(const TD* td) { return IsWaveformOfKind(td, kWaveformI16); }
Bool32 IsAnalogWaveformTD(const TD* td) { return IsDBLWaveformTD(td) || IsI16WaveformTD(td); }

}  // extern "C"

const CallbackSlot kMeasureDataSlots[] = {
    {516, RoutineOf(ConvertMeasureData)},
};
// Computed from the table, so an added slot is counted without further change.
const int32_t kMeasureDataSlotCount = static_cast<int32_t>(sizeof kMeasureDataSlots / sizeof kMeasureDataSlots[0]);
