// Spreadsheet strings: arrays of any number of dimensions as delimited
// text and back. A row is the elements of the last dimension separated by
// the delimiter (a tab by default) and ended by CR LF; a one-dimensional
// array is one row; from three dimensions on, each two-dimensional page
// starts with a header line "[i0, i1, ..., 0, 0]" and ends with an empty
// line. Elements are numbers or strings, written with a format of the
// formatting engine and read with the scanning engine ("%s" for strings,
// "%g" for numbers when none is given).
//
// Sizes are worked out in 64 bits: a text or an array too large to be had
// is refused with 2 before anything is allocated.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {

// 539: 0; 1 for an element type that is neither a number nor a string; 2
// when out of memory or when the element count overflows; the sizing
// error.
MgErr ArrayToSpreadsheetString(const ArraySlice* array, const TD* arrayTD, int32_t fmtLen, const uint8_t* fmt,
                               LStrHandle* result, int32_t delimLen, const uint8_t* delim);
// 540: 0 (an empty text leaves a null array); 1 as for 539 (the array
// untouched); 2 when the array the text needs cannot be had; the resize
// error.
MgErr SpreadsheetStringToArray(int32_t textLen, const uint8_t* text, int32_t fmtLen, const uint8_t* fmt,
                               const TD* arrayTD, ArrayHandle* array, int32_t delimLen, const uint8_t* delim);

}  // extern "C"
