// TEMPORARY until the type-descriptor layer lands: the one routine of it
// that the callback table holds (slot 491). Replace with that layer's.
#pragma once
#include <cstdint>

extern "C" int32_t AlignDatum(const void* td, int32_t offset);
