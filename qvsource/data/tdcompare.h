// Operations on whole TDs: the comparison of two TDs, which answers a mask
// of the kinds of difference so that the caller can decide whether data of
// one type can be copied, coerced or not used for the other; the copy of a
// TD with its label dropped and its named wrappers normalised; the size of
// a type map whose stored size overflowed; the detection and conversion of
// the older TD form (string TDs without a length word, two-byte Booleans);
// and small operations for chart TDs and class refnums inside a TD.
#pragma once
#include "qvsource/data/datatype.h"

// Comparison options (may be combined).
enum : int32_t {
    kTDCmpLabels = 0x0001,         // labels count (0x8000 when they differ)
    kTDCmpNestedLabels = 0x0002,   // labels count below the top level
    kTDCmpNamedIncompat = 0x0004,  // named wrappers that differ are incompatible
    kTDCmpIgnoreNamed = 0x0008,    // differences of named wrappers are ignored
    kTDCmpIgnoreLength = 0x0010,   // length and dimension words, slice against whole, do not count
    kTDCmpLoosePanes = 0x0020,     // connector panes: no code words, flags only in 0x1100
    kTDCmpRefnumU32 = 0x0100,      // a Refnum and a U32 are interchangeable; a String for kinds 17, 18
    kTDCmpBooleanU8 = 0x1000,      // a Boolean compares as a U8
    kTDCmpVariantOK = 0x2000,      // a variant accepts anything; waveforms compare with arrays
    kTDCmpIgnoreNamedWord = 0x4000,  // the i32 word of named wrappers is not compared
};

// Difference mask (0: the same as far as the options ask).
enum : int32_t {
    kTDDiffMinor = 0x0001,
    kTDDiffStringDAQ = 0x0002,
    kTDDiffLength = 0x0008,
    kTDDiffCoercible = 0x0010,
    kTDDiffClass7 = 0x0040,
    kTDDiffEnumNames = 0x0080,
    kTDDiffIncompatible = 0x0100,
    kTDDiffDims = 0x0200,
    kTDDiffUnits = 0x0800,
    kTDDiffCount = 0x1000,
    kTDDiffPane = 0x2000,
    kTDDiffRefnum = 0x4000,
    kTDDiffLabel = 0x8000,
};

int32_t TDCompareEx(const TD* a, const TD* b, int32_t options);
int32_t TDCompare(const TD* a, const TD* b);
int32_t TDCompareVariantOK(const TD* a, const TD* b);
int32_t TDCompareNoNames(const TD* a, const TD* b);
int32_t TDCompareNoNamesLoose(const TD* a, const TD* b);
// 0 when neither has a label or both have equal ones, 1 when only one has a
// label, 2 when both have labels that differ (an empty label is a label).
int32_t TDLabelCmp(const TD* a, const TD* b);
int32_t TDCompareWDT(const TD* a, const TD* b, int32_t options);

// Writes the copy to dest (td itself copies in place; null only measures)
// and answers its size: with strip the top label goes, and every named
// wrapper inside keeps its own label while its inner TD loses its label.
uint16_t TDCopyStripName(const TD* td, TD* dest, int32_t strip);

// The size of the type map in the AZ handle: its size word, or for 0xFFFF
// (a map larger than 65534 bytes) 6 plus the sizes of its elements. 0; 1 and
// size 0 when that map is not a cluster (or the handle is null).
MgErr TDMapSize(UHandle h, int32_t* size);

// The older or current string form of a TD held as 16-bit words in host
// order: 1 older, 2 current, 3 undecided, 4 malformed.
enum : int32_t { kTDFormOlder = 1, kTDFormCurrent = 2, kTDFormUndecided = 3, kTDFormMalformed = 4 };
int32_t TDStringFormOf(const uint8_t* bytes, int32_t length);
// Adds (toOlder 0) or removes the length words of the string TDs of the TD
// held in the array handle of 16-bit words, adjusting its count; 0 or 2.
MgErr TDConvertStringForm(UHandle h, int32_t toOlder);

// Stores in *out the offset, in the TD block, of the element TD of a chart's
// history array (element 3 of element 0 of the chart TD at tdOffset). With
// a data-space handle the block and offset come from the control's record
// at recordOffset in it. 0, or 1 when neither can be had.
MgErr ChartDataPtr(UHandle dataSpace, int32_t recordOffset, int32_t* out, const TD* block, int32_t tdOffset);
// The bounded length of a chart's history array.
int32_t ChartHistoryLength(const TD* chart);
// 1 when the TD (in standard order when bigEndian) holds a kind-7 class
// refnum of an object class, else 0.
int32_t TDContainsClassRefnum(const TD* td, int32_t bigEndian);
