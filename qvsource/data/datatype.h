// Type descriptors (TDs): the one place where the layout of a TD, the type
// codes and the layout of typed data in memory are fixed. A TD is a
// variable-length block in native (little-endian) order: a u16 size (the
// whole TD, label included), a u8 type code and a u8 flags byte, then the
// fields of its code; element TDs of compound codes follow each other back
// to back. This file owns the walkers over a TD (named wrappers, next and
// n-th element, fields), the size and alignment of data under the data
// alignment and the cluster alignment switch, the tests that ask what the
// data holds, and labels.
//
// The operations trust the TD they are given: a malformed one is reported
// through DBAssert (source "datatype") and the stated fallback answered.
// TDs from files, peers and libraries pass TDValidate (tdvalidate.h) first.
#pragma once
#include <cstring>

#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"

// A TD is addressed by its first byte.
typedef uint8_t TD;

namespace tc {
// The type codes. Codes absent here are not type codes.
enum TypeCode : uint8_t {
    Void = 0x00,
    I8 = 0x01,
    I16 = 0x02,
    I32 = 0x03,
    I64 = 0x04,
    U8 = 0x05,
    U16 = 0x06,
    U32 = 0x07,
    U64 = 0x08,
    SGL = 0x09,
    DBL = 0x0A,
    EXT = 0x0B,
    CSG = 0x0C,
    CDB = 0x0D,
    CXT = 0x0E,
    EB = 0x15,
    EW = 0x16,
    EL = 0x17,
    SGLUnit = 0x19,
    DBLUnit = 0x1A,
    EXTUnit = 0x1B,
    CSGUnit = 0x1C,
    CDBUnit = 0x1D,
    CXTUnit = 0x1E,
    OldBoolean = 0x20,
    Boolean = 0x21,
    String = 0x30,
    AZHandle = 0x31,
    Path = 0x32,
    String33 = 0x33,
    Code34 = 0x34,
    Code35 = 0x35,
    DAQChannel = 0x37,
    StrSlice = 0x3F,
    Array = 0x40,
    Array41 = 0x41,
    ArraySlice = 0x4F,
    Cluster = 0x50,
    Union = 0x52,
    QvVariant = 0x53,
    WDT = 0x54,
    FixedBlock = 0x60,
    Wrap61 = 0x61,
    Wrap62 = 0x62,
    OpaqueBlock = 0x63,
    Refnum = 0x70,
    Code71 = 0x71,
    Code72 = 0x72,
    Code80 = 0x80,
    Code81 = 0x81,
    Wrap83 = 0x83,
    OleVariant = 0x84,
    ConPane = 0xF0,
    Named = 0xF1,
    CodeF2 = 0xF2,
};
}  // namespace tc
using tc::TypeCode;

// Flags byte (offset 3).
constexpr uint8_t kTDLabelFlag = 0x40;         // a padded short string follows the fields and inner TDs
constexpr uint8_t kTDDefaultFlag = 0x20;       // the element has a saved default value
constexpr uint8_t kTDNoDeallocFlag = 0x10;     // a data-space TD whose elements need no deallocation
constexpr uint8_t kTDEmptyDefaultFlag = 0x08;  // the saved default is the empty value, not stored

// Refnum kinds 20 and up are invalid.
constexpr int32_t kRefnumKindLimit = 20;

// ---- reading and writing fields at byte offsets (TDs are packed) ----
inline uint16_t TDGetU16(const TD* td, int32_t off) {
    uint16_t v;
    memcpy(&v, td + off, 2);
    return v;
}
inline int16_t TDGetI16(const TD* td, int32_t off) { return static_cast<int16_t>(TDGetU16(td, off)); }
inline int32_t TDGetI32(const TD* td, int32_t off) {
    int32_t v;
    memcpy(&v, td + off, 4);
    return v;
}
inline void TDPutU16(TD* td, int32_t off, uint16_t v) { memcpy(td + off, &v, 2); }
inline void TDPutI32(TD* td, int32_t off, int32_t v) { memcpy(td + off, &v, 4); }

inline int32_t TDSize(const TD* td) { return TDGetU16(td, 0); }
inline uint8_t TDCode(const TD* td) { return td[2]; }
inline uint8_t TDFlags(const TD* td) { return td[3]; }
inline bool TDLabelled(const TD* td) { return (td[3] & kTDLabelFlag) != 0; }
// Bytes a short string takes inside a TD: length byte and text, padded to even.
inline int32_t PStrPaddedSize(const uint8_t* s) { return (s[0] + 2) & ~1; }
inline bool TDIsNumericCode(uint32_t code) { return code >= 0x01 && code <= 0x1E; }
inline bool TDIsEnumCode(uint32_t code) { return code >= tc::EB && code <= tc::EL; }
inline bool TDIsUnitCode(uint32_t code) { return code >= tc::SGLUnit && code <= tc::CXTUnit; }
// True for every code of the type-code table.
bool TDIsKnownCode(uint32_t code);

// The one-word holder through which the walkers hand TDs around.
class TDPtr {
  public:
    constexpr TDPtr(const TD* p = nullptr) : p_(p) {}
    constexpr const TD* Get() const { return p_; }

  private:
    const TD* p_;
};
static_assert(sizeof(TDPtr) == 4);

// ---- data in memory ----
// A string slice: someone else's bytes.
struct StrSlice {
    const uint8_t* bytes;
    int32_t length;
    int32_t kind;  // 1
};
static_assert(sizeof(StrSlice) == 12);
static_assert(offsetof(StrSlice, bytes) == 0 && offsetof(StrSlice, length) == 4 && offsetof(StrSlice, kind) == 8);

// An array slice: the first element, then {size, stride} per dimension
// (4 + 8n bytes for n dimensions).
struct ArraySliceDim {
    int32_t size;
    int32_t stride;
};
static_assert(sizeof(ArraySliceDim) == 8);
struct ArraySlice {
    uint8_t* first;
    ArraySliceDim dims[1];
};
static_assert(offsetof(ArraySlice, first) == 0 && offsetof(ArraySlice, dims) == 4);
inline int32_t ArraySliceSize(int32_t ndims) { return 4 + 8 * ndims; }

// Array data: a DS handle whose block holds an i32 size per dimension, then
// the elements from AlignDatum(element TD, 4 x n), DataSize(element TD)
// bytes apart. A null handle is an empty array.
struct ArrayData {
    int32_t dimSize[1];
};
static_assert(offsetof(ArrayData, dimSize) == 0);
typedef ArrayData** ArrayHandle;

// ---- globals every layout computation reads ----
// The largest alignment data ever gets; 1 or less packs all data (the
// engine runs packed: the application initialisation sets 1).
extern int16_t gDataAlignment;
// When non-zero, clusters and unions align to the full data alignment
// instead of their largest element's (the alignment override word that the
// application initialisation clears).
extern int32_t gClusterAlignSwitch;

// ---- walking and field access (named wrappers skipped first unless said) ----
TDPtr TDSkipNamed(TDPtr td);
TDPtr TDSkipNamedAndWDT(TDPtr td);  // and a WDT's inner cluster
TDPtr TDNext(TDPtr td);             // no skipping: td + its size
// The index-th element of a Cluster, Union or ConPane; index may equal the
// count (the position after the last element).
extern "C" const TD* NthTDPtr(const TD* td, int32_t index);
// The offset, in the block, of the index-th element of the cluster at
// offset in the block that *block points to (read through on every call).
int32_t TDElemOffset(const TD* const* block, int32_t offset, int32_t index);
int32_t TDNumElts(TDPtr td);
const uint16_t* TDWord4(TDPtr td);
TDPtr TDFirstElem(TDPtr td);  // offset 6
TDPtr TDInnerAt4(TDPtr td);   // offset 4
const uint8_t* TDAt8(TDPtr td);
TDPtr TDConPaneFirstTD(TDPtr td);  // 8 + 2 x count
TDPtr TDArrayElemTD(TDPtr td);     // 6 + 4 x dimension count
TDPtr TDNamedInner(TDPtr named);   // one level, no skipping
const uint16_t* TDCodeWordPtr(TDPtr td);  // no skipping

// Names other components use for the same operations.
inline const uint16_t* TDArrayNDimsPtr(TDPtr td) { return TDWord4(td); }
inline const uint16_t* TDNumEltsPtr(TDPtr td) { return TDWord4(td); }

// ---- size, alignment and content tests ----
extern "C" int32_t DataSize(const TD* td);
extern "C" int32_t AlignDatum(const TD* td, int32_t offset);
// The same measures in 64 bits and without reports, for checking TDs that
// come from outside.
int64_t DataSize64(const TD* td);
int64_t AlignDatum64(const TD* td, int64_t offset);
// The names other components use: the mode is accepted and not used (the
// data alignment global decides).
inline int32_t TDAlign(const TD* td, int32_t offset) { return AlignDatum(td, offset); }
inline int32_t TDAlignOffset(const TD* td, int32_t offset, int32_t mode) {
    (void)mode;
    return AlignDatum(td, offset);
}
inline int32_t DataSizeEx(const TD* td, int32_t mode) {
    (void)mode;
    return DataSize(td);
}

int32_t TDHasHandles(TDPtr td);      // 0 none, 1 below it, 2 the datum is a handle
int32_t TDHasDataHandles(TDPtr td);  // the same, every refnum 0
bool TDIsSlice(TDPtr td);
bool TDIsArray(TDPtr td);
bool TDIsStringOrSlice(TDPtr td);
bool TDIsFixedSize(TDPtr td);
bool TDIsWellFormed(TDPtr td);
bool TDHasPrealloc(TDPtr td);
bool TDContainsBoolean(TDPtr td);
bool TDContainsEXT(TDPtr td);
// Whether td or an inner TD that the Boolean search walks matches.
bool TDContainsMatch(TDPtr td, bool (*match)(const TD*));
bool TDSetBooleanCode(TD* td, uint8_t code);
int32_t TDArrayFixedElems(TDPtr td);
int32_t TDArrayPreallocElems(TDPtr td);
bool TDEnumItemsDiffer(TDPtr a, TDPtr b);
int16_t TDEnumFindItem(ConstPStr name, TDPtr td);
// The i-th item name of an enum TD (named wrappers already skipped; i below
// its count): the names are packed short strings from byte 6.
ConstPStr TDEnumItem(const TD* td, int32_t i);

// ---- refnums (named wrappers skipped) ----
bool TDIsRefnumKind7(TDPtr td);
bool TDIsKind7ClassRefnum(TDPtr td);
bool TDIsRefnumKind8(TDPtr td);
bool TDIsAutoRefnumWithConPane(TDPtr td);
bool TDIsKind15Type1Refnum(TDPtr td);
// The class record of a refnum TD: its kind word, 4 bytes in.
const uint8_t* TDGetOMId(TDPtr td);
// An automation refnum: kind 8 with class word 2; its class block is 8 bytes in.
int32_t IsAutoRefnumTD(TDPtr td);
const uint8_t* AutoRefnumTDClassInfo(TDPtr td);
// The refnum kinds whose class field is a padded short string at 6.
inline bool RefnumKindHasString(uint32_t kind) {
    return kind == 6 || kind == 7 || kind == 10 || kind == 11 || kind == 14 || kind == 15;
}
inline bool RefnumKindHasInner(uint32_t kind) { return kind == 1 || kind == 17 || kind == 18; }

// ---- labels ----
// The label (no skipping), or null when the flag is clear; an empty label or
// one that cannot be found is reported and gives null.
ConstPStr TDGetName(const TD* td);
// Where the label of a flagged TD starts, by its code and fields: the offset
// from td, or -1 for a code that places no label. Empty labels count.
int32_t TDLabelOffset(const TD* td);
bool SetPadBytesToNULL(TD* td);
void PStrCopyPadded(PStr dst, ConstPStr src);

// The exported entries: data size and alignment, elements.
extern const ExportSection kTypeDescExports;
