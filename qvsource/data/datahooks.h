// The one table through which the data operations reach the codes whose
// form another component owns: variants (0x53), waveforms (0x54), OLE
// variants of kind 1 (0x84) and the RefObjs that refnums of kinds 14 and 15
// name. Initialising, copying, disposing, flattening and coercing data all
// call through it, so that each of those components fills its entries once
// and every data operation sees them.
//
// The waveform entries are measuredata's and the RefObj entries refobj's.
// Until the variant component lands, the defaults stand in: a variant is
// always null (written as the 12-byte empty form, and only that form reads
// back), and the OLE entries are olevariant's hooks.
//
// Components fill their entries during start-up, before any data operation
// runs; nothing here is locked.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct QvVariant;

// The read routine of the flattened-data readers: count bytes into dst, or
// passed over when dst is null; 0 or an error code.
typedef MgErr (*DataReadProc)(void* dst, int32_t count, void* context);

// Init modes of the waveform's init hook.
enum : int32_t { kDataInitMode = 0, kDataInflateMode = 1 };

// The bytes of an empty variant in the flattened form: total length 12,
// the void TD (size 4, code 0, flags 0), no attributes.
constexpr int32_t kEmptyVariantFlatSize = 12;
extern const uint8_t kEmptyVariantFlat[kEmptyVariantFlatSize];

struct DataHooks {
    // ---- 0x53: data is one QvVariant pointer, null the empty variant ----
    MgErr (*variantInit)(QvVariant** v);              // stores the empty variant
    int32_t (*variantDestroy)(QvVariant** v);         // frees and nulls; bytes freed
    int32_t (*variantClear)(QvVariant** v);           // empties in place; bytes freed
    int32_t (*variantIsEmpty)(const QvVariant* v);    // 1 when empty (null is)
    int32_t (*variantMemSize)(const QvVariant* v);    // bytes the variant holds
    // Null source: destroys the destination and stores null; else a deep copy.
    MgErr (*copyQvVariant)(const QvVariant* src, QvVariant** dst);
    // Data of the TD by reference into the variant; 0 or an error.
    MgErr (*setQvVariantFromData)(const void* data, const TD* const* tdBlock, int32_t tdOffset, QvVariant** dst);
    // The variant's value as data of the TD by reference; on failure the
    // destination is reset to its type's empty value.
    MgErr (*getQvVariantData)(const QvVariant* v, void* dst, const TD* const* tdBlock, int32_t tdOffset);
    // Flattened form: out null only measures; the bytes written.
    int32_t (*variantFlatten)(const QvVariant* v, uint8_t* out, int32_t flags);
    // Bytes consumed, or remaining + 1 when the form is short or malformed;
    // v null passes over the form.
    int32_t (*variantUnflatten)(const uint8_t* in, QvVariant** v, int32_t remaining, int32_t flags);
    // v null reads past the form; 0, 1 malformed, 2 memory, or the routine's error.
    MgErr (*variantRead)(QvVariant** v, DataReadProc read, void* context, int32_t flags);

    // ---- 0x54: data of the waveform TD's inner cluster ----
    MgErr (*waveformInit)(const TD* wdt, void* data, int32_t mode);
    int32_t (*waveformIsDefault)(const TD* wdt, const void* data);  // 1 when default
    // Copy with kind conversion (kinds 1-4; the copy hook passes the TD's
    // kind as both).
    MgErr (*convertMeasureData)(const void* src, void* dst, int16_t srcKind, int16_t dstKind);

    // ---- 0x84 of kind 1: four bytes ----
    MgErr (*oleInit)(void* value);
    int32_t (*oleIsDefault)(const void* value);  // 0: never the default
    MgErr (*oleFree)(void* value);
    int32_t (*oleShrink)(void* value);           // bytes freed
    MgErr (*oleCopy)(const void* src, void* dst);
    int32_t (*oleFlatten)(const void* value, uint8_t* out);  // out null only measures
    int32_t (*oleUnflatten)(const uint8_t* in, void* value, int32_t remaining);

    // ---- RefObjs named by refnums of kinds 14 and 15 ----
    // The first word of the RefObj's data (its name's byte count), 0 for none.
    int32_t (*refObjGetValue)(const void* refnum);
    // The RefObj's data (a count and the name's bytes), null for none.
    const uint8_t* (*refObjGetDataPtr)(const void* refnum);
    // The refnum of the RefObj of the counted name and type; 0 or an error.
    MgErr (*refObjObtain)(const uint8_t* countedName, void* refnumOut, const TD* refnumTD);
};

// The table every data operation reads.
extern DataHooks gDataHooks;
// The stand-ins described above.
extern const DataHooks kDefaultDataHooks;

// The entries by their own names, for the coercion and copy code and the
// callback table.
extern "C" {
MgErr CopyQvVariant(const QvVariant* src, QvVariant** dst);
MgErr SetQvVariantFromData(const void* data, const TD* const* tdBlock, int32_t tdOffset, QvVariant** dst);
MgErr GetQvVariantData(const QvVariant* v, void* dst, const TD* const* tdBlock, int32_t tdOffset);
MgErr ConvertMeasureData(const void* src, void* dst, int16_t srcKind, int16_t dstKind);  // measuredata
int32_t RefObjGetValue(const void* refnum);
const uint8_t* RefObjGetDataPtr(const void* refnum);
MgErr RefObjObtain(const uint8_t* countedName, void* refnumOut, const TD* refnumTD);
}

// The kind word of a waveform TD (named wrappers skipped).
int16_t WDTKind(const TD* wdt);
