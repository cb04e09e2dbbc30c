// Object-manager class ids as the type layer meets them.
#include "qvsource/loader/omclassid.h"

#include "mgsource/support.h"
#include "qvsource/data/standard.h"

// ---- Stand-in until the class registry exists ----
// A class record is compared as its bytes: the kind word and the class field
// (the class string of the string kinds, the class word and block of kind 8).

namespace {
int32_t ClassFieldSize(const uint8_t* id) {
    uint32_t kind = TDGetU16(id, 0);
    if (RefnumKindHasString(kind)) return 1 + id[2];
    if (kind == 8) return TDGetU16(id, 2) == 1 ? 2 : 2 + TDGetU16(id, 4);
    return 0;
}
}  // namespace

int32_t OMIdCmpExact(const uint8_t* a, const uint8_t* b) {
    if (TDGetU16(a, 0) != TDGetU16(b, 0)) return 0x4000;
    int32_t n = ClassFieldSize(a);
    if (n != ClassFieldSize(b) || memcmp(a + 2, b + 2, static_cast<size_t>(n)) != 0) return 0x4000;
    return 0;
}

int32_t OMIdCmpCompat(const uint8_t* a, const uint8_t* b, int32_t allowDerived) {
    (void)allowDerived;  // no class derives from another yet
    return OMIdCmpExact(a, b);
}

int32_t OMIdHasClass1Member(const uint8_t* id) {
    (void)id;
    return 0;
}

int32_t OMIsFlaggedParentOf(const TD* a, const TD* b) {
    (void)a;
    (void)b;
    return 0;
}

// ---- the class record's byte order ----

bool OMIdBlockIsTD(const uint8_t* block, bool standardOrder) {
    uint32_t size = standardOrder ? (block[0] << 8 | block[1]) : TDGetU16(block, 0);
    uint32_t code = standardOrder ? block[3] : block[2];
    return size >= 4 && size % 2 == 0 && TDIsKnownCode(code);
}

void OMIdStandardize(uint8_t* id, int32_t direction, uint32_t version) {
    if (direction == 0) {
        SwapBW(id);
        SwapBW(id + 2);
    }
    if (TDGetU16(id, 2) != 1) {  // native by now in both directions
        uint8_t* block = id + 4;
        if (OMIdBlockIsTD(block, direction == 0))
            TDStandardizeEx(block, direction, version);
        else
            SwapBW(block);
    }
    if (direction != 0) {
        SwapBW(id);
        SwapBW(id + 2);
    }
}
