// The small string primitives (see strgprims.h).
#include "qvsource/exec/strgprims.h"

#include "mgsource/mgstring.h"

// 0-8 control, 9-13 blank, 14-31 control, 32 blank, then digits, letters
// and punctuation as mgstring's IsDigit, IsUpper, IsLower and IsPunct
// judge them; 127 control.
const uint8_t kCharClassTable[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1,  // 0-15
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 16-31
    2, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,  // ' ' to '/'
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6,  // '0' to '?'
    6, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // '@' to 'O'
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6,  // 'P' to '_'
    6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,  // '`' to 'o'
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 1,  // 'p' to DEL
};

extern "C" int32_t CharClassOf(int32_t c) {
    c &= 0xFF;
    return c < 128 ? static_cast<int32_t>(kCharClassTable[c]) : static_cast<int32_t>(kCharOther);
}

bool StrHasPrefix(const uint8_t* text, int32_t n, const uint8_t* prefix, int32_t m) {
    if (m <= 0) return true;
    return n >= m && BlockCmp(text, prefix, m) == 0;
}
