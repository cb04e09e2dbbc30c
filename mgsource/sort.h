// Sorting, searching and object lists: the in-place quicksort of fixed-size
// elements, the binary search that also tells where a missing key belongs,
// and the object list, an AZ handle of 32-bit items kept in insertion order.
#pragma once
#include "mgsource/mgtypes.h"

// Comparison routines answer negative, zero or positive as a sorts before,
// equal to or after b. Binary search calls them as (key, element).
typedef int32_t (*CompareProcPtr)(const void* a, const void* b);
typedef int32_t (*CompareCtxProcPtr)(const void* a, const void* b, void* context);

// The data of an object-list handle: a count and that many items. The block
// holds at least count x 4 + 4 bytes; an item 0 is an empty slot.
struct ObjListHead {
    int32_t count;
    uint32_t items[1];  // count of them
};
static_assert(offsetof(ObjListHead, count) == 0 && offsetof(ObjListHead, items) == 4);
static_assert(sizeof(ObjListHead) == 8);

// An object list is an AZ handle whose data is an ObjListHead.
typedef UHandle HObjList;

// Room of the quicksort's range stack. Sorting the shorter side first keeps
// it at most log2 of the count deep, so a 32-bit count never comes near it.
constexpr int32_t kQSortStackRanges = 63;

extern "C" {

void QSort(void* base, int32_t count, int32_t elemSize, CompareProcPtr compare);
// Elements lie stride bytes apart; only their first exchSize bytes move.
void QSort2(void* base, int32_t count, int32_t exchSize, int32_t stride, CompareProcPtr compare);
void QSortCtx(void* base, int32_t count, int32_t elemSize, CompareCtxProcPtr compare, void* context);
// The index of an element equal to the key, else the complement of the index
// at which the key would be inserted.
int32_t BinSearch(const void* base, int32_t count, int32_t elemSize, const void* key, CompareProcPtr compare);

MgErr HObjListInsert(HObjList h, uint32_t item, int32_t index);
uint32_t HObjListDelete(HObjList h, int32_t index);
int32_t HObjListSearch(HObjList h, uint32_t item);
Bool32 HObjListSearchDelete(HObjList h, uint32_t item);
Bool32 HObjListBringToFront(HObjList h, uint32_t item);
void HCompactObjList(HObjList h);

}  // extern "C"

// Test hook: the deepest the range stack went during the calling thread's
// last QSort, QSort2 or QSortCtx.
int32_t QSortLastMaxDepth();
