// Conversion of a TD and its flattened data between the current form and
// the older one (string TDs without a length word, two-byte Booleans), as
// the VI server does for peers of older versions. The TD travels in flat
// form (TDToFlatForm) in an array handle of 16-bit words; the data is a
// long string of flattened bytes. Both come from peers: the TD is checked
// (TDValidate, FlatTDRefused) before it drives any conversion or reader.
#pragma once
#include "mgsource/mgtypes.h"

// The layout the older form converts to and from.
constexpr uint32_t kOlderFlatFormVersion = 0x04002000;

extern "C" {
// tdIn: the TD's words; tdOut, dataIn, dataOut: addresses of handles, each
// may be null. 0; 1 when there is nothing to do in that direction, the TD
// is malformed or refused, or data comes without a TD or does not read; 2
// when memory cannot be had. Nothing allocated here outlives a failure.
MgErr ConvertFlatDataForm(UHandle tdIn, UHandle* tdOut, LStrHandle* dataIn, LStrHandle* dataOut, int32_t toOlder);
}
