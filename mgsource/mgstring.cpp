// Short, C and long strings.
#include "mgsource/mgstring.h"

// The difference of the first differing bytes, as unsigned values.
extern "C" int32_t BlockCmp(const void* a, const void* b, int32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(a);
    const uint8_t* q = static_cast<const uint8_t*>(b);
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return static_cast<int32_t>(p[i]) - static_cast<int32_t>(q[i]);
    }
    return 0;
}
