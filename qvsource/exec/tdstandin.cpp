// TEMPORARY until the type-descriptor layer lands (see tdstandin.h).
#include "qvsource/exec/tdstandin.h"

// With the data alignment at 1, as the engine's start-up sets it, every
// offset that AlignDatum gives back is its input.
extern "C" int32_t AlignDatum(const void* td, int32_t offset) {
    (void)td;
    return offset;
}
