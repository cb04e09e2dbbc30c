// Generic lists: growable arrays of fixed-size elements kept by value in
// one DS handle. The GenericList calls take the handle and may grow it; the
// FixedGenericList calls work on the record in place and never grow it. A
// record is always the block of a list's handle (*h): every call checks the
// counts against the block's size in the zone's header in front of it.
#pragma once
#include "mgsource/mgtypes.h"

// The record at the start of a list's block; the elements follow it packed.
struct FixedGenericList {
    int32_t capacity;  // element slots in the block
    int32_t nElts;     // elements in use, 0..capacity
    int32_t eltSize;   // bytes per element, fixed at creation
};
static_assert(sizeof(FixedGenericList) == 12);
static_assert(offsetof(FixedGenericList, capacity) == 0 && offsetof(FixedGenericList, nElts) == 4 &&
              offsetof(FixedGenericList, eltSize) == 8);
typedef FixedGenericList** GenericList;

// Compare routine of the search-ex pair: 0 means the element matches.
typedef int32_t (*GenericListCompareProc)(const void* element, const void* candidate);

extern "C" {
GenericList GenericListNew(int32_t capacity, int32_t eltSize);
MgErr GenericListDispose(GenericList h);
int32_t GenericListInsert(GenericList h, const void* element, int32_t eltSize, int32_t growBy, int32_t index);
int32_t FixedGenericListInsert(FixedGenericList* r, const void* element, int32_t eltSize, int32_t index);
int32_t GenericListDelete(GenericList h, void* out, int32_t eltSize, int32_t index);
int32_t FixedGenericListDelete(FixedGenericList* r, void* out, int32_t eltSize, int32_t index);
int32_t GenericListNElts(GenericList h, int32_t eltSize);
int32_t GenericListRetrieveElt(GenericList h, void* out, int32_t eltSize, int32_t index);
int32_t FixedGenericListRetrieveElt(FixedGenericList* r, void* out, int32_t eltSize, int32_t index);
void* GenericListEltPtr(GenericList h, int32_t eltSize, int32_t index);
void* FixedGenericListEltPtr(FixedGenericList* r, int32_t eltSize, int32_t index);
int32_t GenericListSearch(GenericList h, const void* element, int32_t eltSize);
int32_t FixedGenericListSearch(FixedGenericList* r, const void* element, int32_t eltSize);
int32_t GenericListSearchEx(GenericList h, const void* candidate, int32_t eltSize, GenericListCompareProc compare);
int32_t FixedGenericListSearchEx(FixedGenericList* r, const void* candidate, int32_t eltSize,
                                 GenericListCompareProc compare);
int32_t GenericListSearchDelete(GenericList h, const void* element, int32_t eltSize);
int32_t FixedGenericListSearchDelete(FixedGenericList* r, const void* element, int32_t eltSize);
}
