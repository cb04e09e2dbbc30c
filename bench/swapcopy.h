// The plain work that flattened forms of DBL arrays are measured against:
// every 64-bit element byte-swapped from one buffer into another.
#pragma once
#include <cstdint>
#include <cstring>

inline void SwapCopy64(const uint8_t* src, uint8_t* dst, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        uint64_t v;
        memcpy(&v, src + 8 * i, 8);
        v = __builtin_bswap64(v);
        memcpy(dst + 8 * i, &v, 8);
    }
}
