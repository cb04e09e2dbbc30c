// Numeric kinds and conversion.
#include "mgsource/numkind.h"

// Clamps into [low, high]; an empty range gives low.
extern "C" int32_t Pin(int32_t value, int32_t low, int32_t high) {
    if (high <= low || value < low) return low;
    return value < high ? value : high;
}
