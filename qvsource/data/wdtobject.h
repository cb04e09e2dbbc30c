// Waveform objects for external code: small reference-counted objects whose
// first word points to a table of stdcall operations, one kind for a
// single waveform (a MeasureData record), one for a 1-D array of
// waveforms, and one that shows a single waveform as a collection of one.
// Compiled code gets the tables through callback slot 517; libraries move
// waveform data between objects and engine data with the two BldDll
// conversions. An object is used by one caller at a time.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

typedef uint32_t WDTResult;
constexpr WDTResult kWDTOK = 0;
constexpr WDTResult kWDTOutOfMemory = 0x8007000E;
constexpr WDTResult kWDTFail = 0x80004005;

enum : int32_t {
    kWDTView = 2,       // data owned elsewhere
    kWDTTemporary = 3,  // on the stack during one array operation
    kWDTOwnsRecord = 4,
    kWDTOwnsArray = 5,
};
enum : int32_t { kWDTClassDBL = 6, kWDTClassI16 = 8 };
// WaveformInfo flag: on input, resize the samples to the record's count.
constexpr int32_t kWaveformInfoResize = 0x1000;

struct WDTObject {
    const void* const* methods;
    int32_t count;
    void* data;  // a MeasureData record, or a cell holding an array handle
    const TD* td;
    int32_t ownership;
    int32_t elementClass;
};
static_assert(sizeof(WDTObject) == 24);
static_assert(offsetof(WDTObject, methods) == 0 && offsetof(WDTObject, count) == 4 &&
              offsetof(WDTObject, data) == 8 && offsetof(WDTObject, td) == 12 &&
              offsetof(WDTObject, ownership) == 16 && offsetof(WDTObject, elementClass) == 20);

struct WaveformInfo {
    double dt;
    double t0;
    int32_t flags;
    int32_t sampleCount;
    int32_t elementClass;
    double* firstSample;  // null when there are none
    int32_t elementSize;  // 8
    int32_t errorCode;
    WDTObject* object;    // null after GetWaveformInfos
    int32_t one;
    int32_t zero[2];
};
static_assert(sizeof(WaveformInfo) == 56);
static_assert(offsetof(WaveformInfo, dt) == 0 && offsetof(WaveformInfo, t0) == 8 &&
              offsetof(WaveformInfo, flags) == 16 && offsetof(WaveformInfo, sampleCount) == 20 &&
              offsetof(WaveformInfo, elementClass) == 24 && offsetof(WaveformInfo, firstSample) == 28 &&
              offsetof(WaveformInfo, elementSize) == 32 && offsetof(WaveformInfo, errorCode) == 36 &&
              offsetof(WaveformInfo, object) == 40 && offsetof(WaveformInfo, one) == 44 &&
              offsetof(WaveformInfo, zero) == 48);

struct InterfaceId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(InterfaceId) == 16);
extern const InterfaceId kWaveformInterfaceId;       // {55DF0406-AE32-11D3-AD4D-00500416959D}
extern const InterfaceId kWaveformArrayInterfaceId;  // {55DF040B-AE32-11D3-AD4D-00500416959D}

constexpr int32_t kWDTMethodCount = 17;
constexpr int32_t kWDTArrayMethodCount = 11;
constexpr int32_t kWDTCollectionMethodCount = 9;

extern "C" {

// 1 the single-waveform table, 2 the array table, 3 the collection table;
// null otherwise.
const void* const* GetWDTMethodTable(int32_t k);
int32_t WDTElementClass(const TD* td);
WDTResult MgErrToResult(MgErr err);
// New owning objects of DBL waveforms; the class kind has no effect.
WDTResult CreateWDTInstance(WDTObject** out, int32_t classKind);
WDTResult CreateWDTStringInstance(WDTObject** out, int32_t classKind);
// Mode 0: one waveform (a WDT TD on both sides); mode 1: a deep copy of
// the object's data, whose TD must equal td labels aside.
MgErr BldDllConvertTBCOMToQVData(WDTObject* object, const TD* td, void* dst, int32_t mode);
MgErr BldDllConvertQVDataToTBCOM(const void* src, const TD* td, WDTObject* object, int32_t mode);

}  // extern "C"

struct CallbackSlot;
struct ExportSection;
extern const CallbackSlot kWDTObjectSlots[];
extern const int32_t kWDTObjectSlotCount;
extern const ExportSection kWDTObjectExports;
