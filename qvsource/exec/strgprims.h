// The small string primitives that compiled code calls: numbers as text of
// a minimum width, a line picked out of a text, the comparison of two
// string slices, the recognition of a leading string or of a true/false
// word, the class of a character, and the copies between long strings and
// C or short strings. Results go into long-string handles passed by
// address (a null one is allocated); remainders follow the destination
// convention of StoreScanRemainder. Bytes still to be read may lie in a
// destination: they are read before it changes.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"
#include "qvsource/data/datatype.h"

// The classes of CharClassOf.
enum : int32_t {
    kCharOther = 0,  // codes 128-255
    kCharControl = 1,
    kCharBlank = 2,
    kCharDigit = 3,
    kCharUpper = 4,
    kCharLower = 5,
    kCharPunct = 6,
};

// One class per 7-bit code.
extern const uint8_t kCharClassTable[128];

// Flags of SetLStrFromStr and SetStrFromLStr.
enum : int32_t {
    kStrFlagPStr = 1,    // a short string, else a C string
    kStrFlagDirect = 2,  // 508: the source itself, else the address of a pointer to it;
                         // 507: a caller buffer, else the address of an AZ handle
};

// Widths and precisions are signed 16-bit: the low half of the word.
extern "C" {

// 576, 577: decimal text right-aligned in blanks to the width.
MgErr NumToDecString(int32_t width, int32_t value, LStrHandle* result);
MgErr NumToUDecString(int32_t width, uint32_t value, LStrHandle* result);
// 580, 581: upper-case hexadecimal or octal text right-aligned in '0's; a
// value size of 1 or 2 keeps only the low 8 or 16 bits.
MgErr NumToHexString(int32_t width, uint32_t value, LStrHandle* result, int32_t valueSize);
MgErr NumToOctString(int32_t width, uint32_t value, LStrHandle* result, int32_t valueSize);
// 578, 579, 582: the value of the numeric kind at value (null: 0) in
// exponent, fixed or engineering form with the precision's digits, right-
// aligned in blanks; the decimal point is the system's when the flag is
// set, else '.'.
MgErr NumToExpString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                     const void* value);
MgErr NumToFracString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                      const void* value);
MgErr NumToEngString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                     const void* value);

// 573: the prefix followed by line n of the text (CR, LF or CR LF end a
// line; n < 0: the empty line).
MgErr PickLine(int32_t prefixLen, const uint8_t* prefix, int32_t n, int32_t textLen, const uint8_t* text,
               LStrHandle* result);
// 552: 0 when equal, else negative or positive as a sorts before or after
// b (unsigned bytes, then lengths); only bytes and length are read.
int32_t StrSliceCompare(const StrSlice* a, const StrSlice* b);
// 574: the index of the first element (a null one is the empty string)
// that the input begins with, or -1; the rest of the input after it as
// remainder.
MgErr MatchFirstString(int32_t inputLen, const uint8_t* input, const ArraySlice* strings, int32_t* index,
                       uint32_t remainder);
// 575: true when the input begins with the true string, false otherwise;
// the matched string is consumed.
MgErr MatchTrueFalseString(int32_t inputLen, const uint8_t* input, int32_t trueLen, const uint8_t* trueBytes,
                           int32_t falseLen, const uint8_t* falseBytes, uint8_t* result, uint32_t remainder);
// 563: the class of the low 8 bits of c.
int32_t CharClassOf(int32_t c);
// 508: the C or short string (null: empty) into *dest.
MgErr SetLStrFromStr(const void* source, LStrHandle* dest, int32_t flags);
// 507: the long string (null: empty) as a short string (at most 255 bytes)
// or C string into a caller buffer, which must hold it (compiled code
// sizes it: no capacity is passed), or into an AZ handle.
MgErr SetStrFromLStr(LStrHandle source, void* dest, int32_t flags);

}  // extern "C"

// Whether the n bytes at text begin with the m bytes of prefix.
bool StrHasPrefix(const uint8_t* text, int32_t n, const uint8_t* prefix, int32_t m);
