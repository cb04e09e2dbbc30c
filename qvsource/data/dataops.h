// The data operations that walk a TD and act on the data it describes: the
// default value (init and inflate), the default test, dispose and empty,
// the deallocation of a data space, reset, and the deep copy with its
// string, path, handle and Boolean-form copies; and the saved defaults of
// a data space. Every other data operation (flattening, coercion, resizing,
// comparison) stands on these.
//
// A named wrapper stands for its inner TD, a waveform for its inner
// cluster, a union for its selected element (the first 16-bit word of its
// data). A connector pane carries no data: meeting one is reported through
// DBAssert with source "data" and nothing else happens; so are an OLE
// variant of a kind other than 1, a slice with a bad kind word and a fixed
// string or array without its handle, after which the operation goes on.
// TDs from outside pass TDValidate first, so these reports mean a fault of
// the engine's own TDs.
//
// Results: 0, 1 (a null argument or a capacity that does not match) or 2
// (out of memory, or a size that cannot be represented).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Flag of the copies: 0x21 Booleans become 0x20 words and back.
constexpr int32_t kCopyConvertBooleans = 0x01;
// Flag of FlattenDataSpaceDefaults: store every element that has a saved
// default, whether or not it is the default value.
constexpr int32_t kDSDefaultsStoreAll = 0x04;

extern "C" {

// ---- default value and default test ----
MgErr InitData(const TD* td, void* data);
// The bytes a default value of this TD takes: its DataSize and what InitData
// preallocates (bounded strings, fixed and preallocated arrays), counted in
// 64 bits and saturating far above any memory.
int64_t DataPreallocBytes(const TD* td);
// Only what is missing is made: null handles, missing element handles.
MgErr InflateData(const TD* const* tdBlock, int32_t tdOffset, void* data);
MgErr ReInitData(const TD* const* tdBlock, int32_t tdOffset, void* data);
int32_t IsDefaultData(const TD* td, const void* data);

// ---- dispose, empty, deallocation, reset ----
// The walks touch only data that begins below end; the bytes freed.
int32_t DisposeData(const TD* td, void* data, const void* end);
int32_t EmptyData(const TD* td, void* data, const void* end);
int32_t DisposeDataAt(const TD* const* tdBlock, int32_t tdOffset, void* data, const void* end);
int32_t EmptyDataAt(const TD* const* tdBlock, int32_t tdOffset, void* data, const void* end);
int32_t FreeData(const TD* td, void* data);  // the whole value
int32_t DeallocData(const TD* td, void* data, const void* end, int32_t keep);
MgErr ResetData(const TD* td, void* data);

// ---- deep copy ----
MgErr CopyData(const TD* td, const void* src, void* dst);  // exported
MgErr CopyDataEx(const TD* td, const void* src, void* dst, int32_t flags);
MgErr CopyDataAt(const TD* const* tdBlock, int32_t tdOffset, const void* src, void* dst, int32_t flags);

// ---- strings, paths and handles ----
// A null source copies the empty string; CopyString makes a 4-byte handle
// for it where CopyLStrHandle leaves a null destination null.
MgErr CopyString(LStrHandle src, LStrHandle* dst);  // exported
MgErr CopyLStrHandle(LStrHandle src, LStrHandle* dst);
// Into a preallocated or bounded string of the TD's length word, whose
// handle must have exactly its capacity (else 1).
MgErr CopyToBoundedString(LStrHandle src, LStrHandle* dst, int32_t lengthWord);
MgErr CopyStrSliceToLStr(const StrSlice* slice, LStrHandle* dst);
MgErr CopyStrSliceToBoundedString(const StrSlice* slice, LStrHandle* dst, int32_t lengthWord);
MgErr CopyPathHandle(Path src, Path* dst);
MgErr CopyAZHandle(UHandle src, UHandle* dst);
// An array whose elements hold no handles: header bytes, then elements.
MgErr CopyNumArrayHandle(int32_t header, UHandle src, UHandle* dst, int32_t ndims, int32_t elemSize);

// ---- the two Boolean forms ----
MgErr ConvertBooleanArray(const TD* arrayTD, UHandle src, UHandle* dst);
// dstCode 0x20 packs bytes into words (16 a word from bit 15, each row of
// rowLength starting a new word); 0x21 unpacks.
void BooleanBitCopy(uint16_t* words, uint8_t* bytes, int32_t count, int32_t rowLength, int32_t dstCode);

// ---- saved defaults of a data space ----
// dataSpace is the data-space's data; *tdHandle holds its cluster TD,
// whose element flags (0x08) are updated. *out gets a new AZ handle of the
// flattened stored elements, or null when nothing is stored.
MgErr FlattenDataSpaceDefaults(const void* dataSpace, UHandle* tdHandle, int32_t flags, UHandle* out);
// A new data-space handle (DSHNewHandle) holding the defaults, with the TD
// handle in its second word; null on failure.
UHandle NewDataSpaceFromFlat(UHandle* tdHandle, UHandle defaults, int32_t flags);

}  // extern "C"

// The TD a TD reference names (the block pointer may lie in packed data).
inline const TD* TDFromRef(const TD* const* tdBlock, int32_t tdOffset) {
    const TD* block;
    memcpy(&block, tdBlock, sizeof block);
    return block + tdOffset;
}
// Bytes before an array's first element: the sizes, aligned for the element.
int32_t ArrayHeaderSize(const TD* arrayTD);

// The callback-table slots and export-table entries of this component.
struct CallbackSlot;
struct ExportSection;
extern const CallbackSlot kDataOpsSlots[];
extern const int32_t kDataOpsSlotCount;
extern const ExportSection kDataOpsExports;
