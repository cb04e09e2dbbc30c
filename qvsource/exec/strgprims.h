// The small string primitives that compiled code calls: numbers as text of
// a minimum width, a line picked out of a text, the comparison of two
// string slices, the recognition of a leading string or of a true/false
// word, the class of a character, and the copies between long strings and
// C or short strings. Results go into long-string handles passed by
// address (a null one is allocated); remainders follow the destination
// convention of StoreScanRemainder.
#pragma once
#include "mgsource/mgtypes.h"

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

extern "C" {

// 563: the class of the low 8 bits of c.
int32_t CharClassOf(int32_t c);

}  // extern "C"

// Whether the n bytes at text begin with the m bytes of prefix.
bool StrHasPrefix(const uint8_t* text, int32_t n, const uint8_t* prefix, int32_t m);
