// Random values made from a TD, and a deep comparison of two values, for
// the tests of the data operations and of the flattened form.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Whether values of the TD can be made here: no connector pane or CodeF2,
// no refnum of kind 14 or 15 (they name RefObjs) and no OLE variant of a
// kind other than 1, looked for through every inner TD.
bool DataGenUsable(const TD* td);

// Sets data (DataSize(td) bytes) to a random value of its type: InitData
// first, then every part filled. Strings up to maxText characters, array
// dimensions up to maxDim each. 0, or the error of an allocation.
MgErr RandomData(const TD* td, void* data, std::mt19937& rng, int32_t maxText = 12, int32_t maxDim = 3);

// Whether the two values of the TD are equal part by part: numbers and
// blocks by their bytes, strings by count and text (a null handle equals
// an empty text), arrays by sizes and live elements, paths by their
// records, unions by selector and selected element. On a difference, *why
// (when given) says where.
bool DataEqual(const TD* td, const void* a, const void* b, std::string* why = nullptr);

// A zeroed buffer for one value of the TD (never empty), 8-byte aligned.
struct DataBuffer {
    explicit DataBuffer(const TD* td);
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    const uint8_t* end() { return data() + size; }
    int32_t size;
    std::vector<uint64_t> words;
};
