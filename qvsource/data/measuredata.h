// Waveforms: the MeasureData record that a waveform's inner cluster lays
// out, the built-in waveform TDs by kind, and the hooks of type code 0x54
// that the data operations call (initialise, default test, copy with kind
// conversion). Start-up checks that the built-in TDs still produce the
// fixed record, since compiled code and these hooks read it at fixed
// offsets.
//
// Kinds: 1 DBL samples, 2 I16 samples, 3 digital (2-D U8 "Bus"), 4 DBL
// samples treated as kind 1 everywhere.
#pragma once
#include <cstring>

#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct QvVariant;

#pragma pack(push, 1)
struct MeasureData {
    double t0;
    double dt;             // 1.0 in a fresh waveform
    UHandle samples;       // "Y" (kind 3: "Bus"); null is empty
    uint8_t status;        // "error" cluster: status, code, source
    int32_t code;
    LStrHandle source;
    double hiResT0[2];     // "hi res t0"
    QvVariant* attributes; // null when there are none
};
#pragma pack(pop)
static_assert(sizeof(MeasureData) == 49);
static_assert(offsetof(MeasureData, t0) == 0 && offsetof(MeasureData, dt) == 8 &&
              offsetof(MeasureData, samples) == 16 && offsetof(MeasureData, status) == 20 &&
              offsetof(MeasureData, code) == 21 && offsetof(MeasureData, source) == 25 &&
              offsetof(MeasureData, hiResT0) == 29 && offsetof(MeasureData, attributes) == 45);

// A field of a record that may lie at any address, by its offset.
template <class T>
T MeasureDataGet(const void* record, size_t offset) {
    T v;
    memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}
template <class T>
void MeasureDataSet(void* record, size_t offset, const T& v) {
    memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v);
}

enum : int16_t { kWaveformDBL = 1, kWaveformI16 = 2, kWaveformDigital = 3, kWaveformDBL2 = 4 };

extern "C" {

// The built-in array-of-waveforms TD of a kind 1-4, and the WDT inside it;
// 0, or 1 (null holder, kind out of range: the holder is left alone).
MgErr WaveformArrayTD(const TD** out, int16_t kind);
MgErr WaveformTD(const TD** out, int16_t kind);

// The hooks of code 0x54 (mode: kDataInitMode or kDataInflateMode).
MgErr InitWaveformData(const TD* wdt, void* data, int32_t mode);
Bool32 IsDefaultWaveformData(const TD* wdt, const void* data);
MgErr ConvertMeasureData(const void* src, void* dst, int16_t srcKind, int16_t dstKind);
// Every field but the samples.
MgErr CopyWaveformFields(const void* src, void* dst);

// Start-up check of the record layout of kinds 1 and 2; always 0.
MgErr InitMeasureData(void);

Bool32 IsAnalogWaveformTD(const TD* td);
Bool32 IsDBLWaveformTD(const TD* td);
Bool32 IsI16WaveformTD(const TD* td);

}  // extern "C"

// The callback-table slot of this component.
struct CallbackSlot;
extern const CallbackSlot kMeasureDataSlots[];
extern const int32_t kMeasureDataSlotCount;
